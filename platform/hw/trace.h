// The board's trace port: lines that help people follow the board (the
// start chain, channel events), apart from the product's console.  A
// channel writes only when the board's description turns it on (the trace
// key); its lines go to the board process's standard error as
// "[channel] text".
#pragma once

namespace hw::trace {

bool on(const char* channel);
void line(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace hw::trace

// The board's trace port: lines that help people follow the board (the
// start chain, channel events), apart from the product's console.  A
// channel writes only when the board's description turns it on (the trace
// key); its lines go to the board process's standard error as
// "[channel] text".
#pragma once

namespace hw::trace {

bool on(const char* channel);
void line(const char* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Counters of the image's own that people and benchmarks read from outside
// the board (board-ctl's "counters"), such as what a layer dropped: a
// source writes its line, "NAME key=value ...", into out (size bytes, with
// its end).  Sources run on the CPU's thread between two image operations,
// so they may read image state.  Adding a source twice adds it once.
using CountersFn = void (*)(char* out, unsigned size);
void add_counters(CountersFn fn);

}  // namespace hw::trace

// The TCP console's share of the telnet protocol.  A telnet client sends
// commands among the characters, each after the byte IAC (255): "send brk"
// is IAC BRK, a data byte 255 is IAC IAC, and option requests (IAC WILL,
// WONT, DO, DONT and an option; IAC SB ... IAC SE) may come at any time.
// The console takes the commands out of the input, makes IAC BRK a break
// on the line and IAC IAC the byte 255, and sends a 255 of the board's
// doubled.  No option is asked for or agreed to (nothing is answered): the
// client stays in its default mode.  A client that speaks no telnet (nc, a
// test) sees no difference unless it sends the byte 255, which it then
// doubles as a telnet client does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hw/uart1.h"

namespace bootloader::telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kBrk = 243;

// Where the decoder stands between two chunks of input.
struct Decoder {
  enum class At : uint8_t { Data, Iac, Option, Sub, SubIac } at = At::Data;
};

// Decodes n bytes of input into out (room for n); the bytes for the line.
size_t decode(Decoder* d, const uint8_t* in, size_t n, hw::uart1::LineByte* out);
// Writes the wire form of n bytes into out (room for 2n); its length.
size_t encode(const uint8_t* in, size_t n, uint8_t* out);

}  // namespace bootloader::telnet

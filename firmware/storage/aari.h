// Node data compression: an adaptive integer arithmetic coder with 16-bit
// code values and a move-to-front frequency model.  The FFS form codes
// every byte as two 4-bit symbols (high half first); the byte form (one
// symbol per byte) is kept for completeness.  Stored nodes can only be read
// by a decoder that reproduces the model and the bit packing exactly.
//
// The number of symbols is not coded; the reader knows the decoded length
// from the node header.  Each call builds and frees its own model, so calls
// are independent.
#pragma once

#include <cstdint>

// Model of an alphabet of up to 256 characters, symbols 1 .. N (N + 1 is
// the never-coded bottom symbol), and the coder state.
struct AariModel {
  int n;                       // characters in the alphabet (16 or 256)
  int char_to_index[256];
  int index_to_char[258];
  int freq[258];
  int cum_freq[258];
  // coder state
  int32_t low, high, bits_to_follow;
  // output side
  uint8_t* out;
  uint32_t out_room, out_len;
  bool out_overflow;
  int out_buffer, out_bits;
  // input side
  const uint8_t* in;
  uint32_t in_len, in_pos;
  int in_buffer, in_bits, garbage_bits;
  int32_t value;
};

// Codes `length` bytes into at most `room` output bytes.  Returns the bytes
// written, or 0 when the coded form does not fit the room (it is then of no
// use, being longer than the input).
uint32_t aari_encode(uint8_t* output, uint32_t room, const uint8_t* input, uint32_t length);
// Decodes 2 x (skip + count) symbols, drops the first 2 x skip and writes
// the next `count` bytes.  Returns the bytes written (fewer when the input
// is exhausted beyond recovery or is not a coded stream).
uint32_t aari_decode(uint8_t* output, const uint8_t* input, uint32_t input_length, uint32_t skip, uint32_t count);

uint32_t aari8_encode(uint8_t* output, uint32_t room, const uint8_t* input, uint32_t length);
uint32_t aari8_decode(uint8_t* output, const uint8_t* input, uint32_t input_length, uint32_t skip,
                      uint32_t count);

// The coding steps shared by both forms.
void encode_symbol(AariModel* m, int symbol);
// The symbol, or -1 on exhausted or invalid input.
int decode_symbol(AariModel* m);

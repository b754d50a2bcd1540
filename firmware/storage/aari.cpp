/*
 * Compresses and expands byte strings with adaptive arithmetic coding. Each symbol narrows the
 * interval low..high to its share of the cumulative counts, settled leading bits are shifted out,
 * and update_model then raises that symbol's count. The decoder repeats the same narrowing and the
 * same updates, so a change to rounding, counts or swap order on one side makes existing data
 * unreadable. encode_common and decode_common run the loops, and the public functions choose the
 * alphabet and whether a byte is split. All state lives in the model, which is why data can only
 * be decoded from its start.
 */
#include "firmware/storage/aari.h"

#include <cstdlib>

namespace {

constexpr int32_t kTop = 0xFFFF;
constexpr int32_t kFirstQtr = 0x4000;
constexpr int32_t kHalf = 0x8000;
constexpr int32_t kThirdQtr = 0xC000;
// Bounds the total count so that range * count fits 32 signed bits: 65536 * 16383 is 1073676288.
// It also stays below the smallest interval left after scaling, which is wider than a quarter, so
// each symbol keeps a nonempty slice.
constexpr int kMaxFreq = 16383;
constexpr int kMaxGarbage = 14;  // code value bits - 2

AariModel* model_new(int n) {
  // Zeroed memory matters: in_bits 0 makes the first input_bit load a byte, and both positions
  // start at 0.
  auto* m = static_cast<AariModel*>(std::calloc(1, sizeof(AariModel)));
  if (m == nullptr) return nullptr;
  m->n = n;
  for (int c = 0; c < n; ++c) m->char_to_index[c] = c + 1;
  for (int s = 0; s < n + 2; ++s) m->index_to_char[s] = s - 1;
  // freq[0] is 0 while real symbols have at least 1, so the search for equal counts in
  // update_model stops at index 1.
  m->freq[0] = 0;
  for (int s = 1; s <= n; ++s) m->freq[s] = 1;
  m->freq[n + 1] = 0;
  // Cumulative counts run downwards: with n = 16, cum_freq[0] is 17 and cum_freq[16] is 1, which
  // leaves one count to the bottom symbol.
  for (int i = 0; i <= n; ++i) m->cum_freq[i] = n + 1 - i;
  m->cum_freq[n + 1] = 0;
  m->low = 0;
  m->high = kTop;
  m->bits_to_follow = 0;
  m->out_bits = 8;
  return m;
}

// Must run after the symbol is coded, with the same symbol on both sides, since coding uses the
// counts from before the update.
void update_model(AariModel* m, int symbol) {
  if (m->cum_freq[0] == kMaxFreq) {
    int cum = 0;
    for (int i = m->n; i >= 0; --i) {
      m->cum_freq[i] = cum;
      // Halving rounds up, so a count of 1 stays 1 and no symbol loses its slice, while freq[0]
      // stays 0.
      m->freq[i] = (m->freq[i] + 1) / 2;
      cum += m->freq[i];
    }
  }
  // Goes to the front of the run of equal counts, so that adding 1 there keeps the counts in
  // descending order. In a fresh model symbol 6 swaps with symbol 1, freq[1] becomes 2 and
  // cum_freq[0] 18.
  int i = symbol;
  while (i > 0 && m->freq[i] == m->freq[i - 1]) --i;
  if (i < symbol) {
    int ch_i = m->index_to_char[i];
    int ch_s = m->index_to_char[symbol];
    m->index_to_char[i] = ch_s;
    m->index_to_char[symbol] = ch_i;
    m->char_to_index[ch_i] = symbol;
    m->char_to_index[ch_s] = i;
  }
  m->freq[i] += 1;
  while (i > 0) {
    --i;
    m->cum_freq[i] += 1;
  }
}

void put_bit(AariModel* m, int bit) {
  // Bits enter at the top and move down, so the first of eight ends in bit 0, where input_bit
  // takes it first.
  m->out_buffer >>= 1;
  if (bit) m->out_buffer |= 0x80;
  if (--m->out_bits == 0) {
    if (m->out_len < m->out_room) {
      m->out[m->out_len] = uint8_t(m->out_buffer);
    } else {
      m->out_overflow = true;
    }
    ++m->out_len;
    m->out_bits = 8;
  }
}

// Pending bits are the opposite of the bit that settles them: with two pending, a 1 goes out as 1,
// 0, 0.
void bit_plus_follow(AariModel* m, int bit) {
  put_bit(m, bit);
  while (m->bits_to_follow > 0) {
    put_bit(m, !bit);
    --m->bits_to_follow;
  }
}

// The next input bit, or -1 when the input is exhausted beyond recovery.
int input_bit(AariModel* m) {
  if (m->in_bits == 0) {
    if (m->in_pos < m->in_len) {
      m->in_buffer = m->in[m->in_pos++];
    } else {
      // The decoder reads ahead of the coded data, so zero bytes are supplied past its end. The
      // counter rises once per byte: 14 are allowed and the 15th fails.
      m->in_buffer = 0;
      if (++m->garbage_bits > kMaxGarbage) return -1;
    }
    m->in_bits = 8;
  }
  int bit = m->in_buffer & 1;
  m->in_buffer >>= 1;
  --m->in_bits;
  return bit;
}

void done_encoding(AariModel* m) {
  // One more pending bit makes at least two bits go out, 01 or 10, enough to name a quarter lying
  // inside the final interval.
  m->bits_to_follow += 1;
  bit_plus_follow(m, m->low < kFirstQtr ? 0 : 1);
  if (m->out_len < m->out_room) {
    // Moves the unfinished byte's bits down to bit 0. Empty input sends 0 then 1 and leaves
    // out_bits at 6, so the single byte is 0x02.
    m->out[m->out_len] = uint8_t(m->out_buffer >> m->out_bits);
  } else {
    m->out_overflow = true;
  }
  ++m->out_len;
}

bool start_decoding(AariModel* m, const uint8_t* input, uint32_t input_length) {
  m->in = input;
  m->in_len = input_length;
  m->value = 0;
  // Fills the 16-bit code value, first bit highest. Input shorter than two bytes is padded by
  // input_bit.
  for (int i = 0; i < 16; ++i) {
    int b = input_bit(m);
    if (b < 0) return false;
    m->value = 2 * m->value + b;
  }
  return true;
}

// Encodes `length` bytes: with `nibbles` each byte is two symbols.
uint32_t encode_common(int n, bool nibbles, uint8_t* output, uint32_t room, const uint8_t* input,
                       uint32_t length) {
  AariModel* m = model_new(n);
  if (m == nullptr) return 0;
  m->out = output;
  m->out_room = room;
  for (uint32_t i = 0; i < length && !m->out_overflow; ++i) {
    if (nibbles) {
      int s = m->char_to_index[input[i] >> 4];
      encode_symbol(m, s);
      update_model(m, s);
      s = m->char_to_index[input[i] & 0x0F];
      encode_symbol(m, s);
      update_model(m, s);
    } else {
      int s = m->char_to_index[input[i]];
      encode_symbol(m, s);
      update_model(m, s);
    }
  }
  if (!m->out_overflow) done_encoding(m);
  // 0 stands for lack of room as well as for a failed allocation.
  uint32_t result = m->out_overflow ? 0 : m->out_len;
  std::free(m);
  return result;
}

uint32_t decode_common(int n, bool nibbles, uint8_t* output, const uint8_t* input, uint32_t input_length,
                       uint32_t skip, uint32_t count) {
  if (count == 0) return 0;
  AariModel* m = model_new(n);
  if (m == nullptr) return 0;
  uint32_t written = 0;
  if (start_decoding(m, input, input_length)) {
    // Skipped bytes are decoded too, because they shape the counts for what follows. The 64-bit
    // sum keeps skip + count from wrapping.
    uint64_t total = uint64_t(skip) + count;
    for (uint64_t i = 0; i < total; ++i) {
      int ch = 0;
      bool ok = true;
      for (int part = 0; part < (nibbles ? 2 : 1); ++part) {
        int s = decode_symbol(m);
        if (s < 0) {
          ok = false;
          break;
        }
        // The high half comes first: symbols for 0xA and 0x5 make 0xA5.
        ch = nibbles ? (ch << 4) | m->index_to_char[s] : m->index_to_char[s];
        update_model(m, s);
      }
      // A byte whose second half fails is dropped, so written counts whole bytes.
      if (!ok) break;
      if (i >= skip) output[written++] = uint8_t(ch);
    }
  }
  std::free(m);
  return written;
}

}  // namespace

void encode_symbol(AariModel* m, int symbol) {
  int32_t range = m->high - m->low + 1;
  // high is set first because both lines need the old low. In a fresh 16-character model symbol 1
  // gets 0xF0F0..0xFFFF, and the loop then sends four 1 bits.
  m->high = m->low + (range * m->cum_freq[symbol - 1]) / m->cum_freq[0] - 1;
  m->low = m->low + (range * m->cum_freq[symbol]) / m->cum_freq[0];
  for (;;) {
    if (m->high < kHalf) {
      bit_plus_follow(m, 0);
    } else if (m->low >= kHalf) {
      bit_plus_follow(m, 1);
      m->low -= kHalf;
      m->high -= kHalf;
    } else if (m->low >= kFirstQtr && m->high < kThirdQtr) {
      // The interval straddles the middle, so the next bit is not known yet. It is counted and
      // sent later by bit_plus_follow, once a side is settled.
      m->bits_to_follow += 1;
      m->low -= kFirstQtr;
      m->high -= kFirstQtr;
    } else {
      break;
    }
    m->low = 2 * m->low;
    m->high = 2 * m->high + 1;
  }
}

int decode_symbol(AariModel* m) {
  int32_t range = m->high - m->low + 1;
  // Turns the code value back into a cumulative count; the +1 and -1 undo the rounding down of the
  // encoder's slices.
  int32_t cum = ((m->value - m->low + 1) * m->cum_freq[0] - 1) / range;
  int s = 1;
  while (s <= m->n && m->cum_freq[s] > cum) ++s;
  // The bottom symbol is never coded: a stream that decodes to it (or past
  // it) is not one this coder wrote.
  if (s > m->n) return -1;
  m->high = m->low + (range * m->cum_freq[s - 1]) / m->cum_freq[0] - 1;
  m->low = m->low + (range * m->cum_freq[s]) / m->cum_freq[0];
  for (;;) {
    if (m->high < kHalf) {
      // nothing to subtract
    } else if (m->low >= kHalf) {
      // The same scaling as in encode_symbol, with value moved along so that it keeps its place
      // inside low..high.
      m->value -= kHalf;
      m->low -= kHalf;
      m->high -= kHalf;
    } else if (m->low >= kFirstQtr && m->high < kThirdQtr) {
      m->value -= kFirstQtr;
      m->low -= kFirstQtr;
      m->high -= kFirstQtr;
    } else {
      break;
    }
    m->low = 2 * m->low;
    m->high = 2 * m->high + 1;
    int b = input_bit(m);
    if (b < 0) return -1;
    m->value = 2 * m->value + b;
  }
  return s;
}

uint32_t aari_encode(uint8_t* output, uint32_t room, const uint8_t* input, uint32_t length) {
  return encode_common(16, true, output, room, input, length);
}

uint32_t aari_decode(uint8_t* output, const uint8_t* input, uint32_t input_length, uint32_t skip, uint32_t count) {
  return decode_common(16, true, output, input, input_length, skip, count);
}

// One symbol of 256 per byte, so its output cannot be read by aari_decode.
uint32_t aari8_encode(uint8_t* output, uint32_t room, const uint8_t* input, uint32_t length) {
  return encode_common(256, false, output, room, input, length);
}

uint32_t aari8_decode(uint8_t* output, const uint8_t* input, uint32_t input_length, uint32_t skip,
                      uint32_t count) {
  return decode_common(256, false, output, input, input_length, skip, count);
}

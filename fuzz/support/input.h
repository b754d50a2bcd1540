// Reading a fuzz input from the front: fixed-size fields, then byte
// strings.  Past the end every field reads as 0 and every string as empty,
// so any input is a valid sequence of fields.  The seed makers write their
// seeds with Writer in the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzzin {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  size_t left() const { return n_; }
  uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  // Up to n bytes (fewer at the end).
  std::span<const uint8_t> bytes(size_t n) {
    if (n > n_) n = n_;
    std::span<const uint8_t> s(p_, n);
    p_ += n;
    n_ -= n;
    return s;
  }
  // A string of at most max bytes: a length byte (or word when max > 255)
  // and the bytes.
  std::span<const uint8_t> chunk(size_t max) { return bytes((max > 255 ? u16() : u8()) % (max + 1)); }
  std::span<const uint8_t> rest() { return bytes(n_); }
  std::string text(size_t max) {
    auto s = chunk(max);
    return std::string(s.begin(), s.end());
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

class Writer {
 public:
  Writer& u8(uint8_t v) {
    out.push_back(v);
    return *this;
  }
  Writer& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Writer& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
  Writer& bytes(std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Writer& chunk(std::span<const uint8_t> b, size_t max) {
    if (max > 255) {
      u16(uint16_t(b.size()));
    } else {
      u8(uint8_t(b.size()));
    }
    return bytes(b);
  }
  Writer& text(const std::string& s, size_t max) {
    return chunk(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), max);
  }
  std::vector<uint8_t> out;
};

}  // namespace fuzzin

// Byte-vector helpers of the tests.  Ranges are appended byte by byte:
// vector::insert of a range, inlined at -O2, draws false out-of-bounds
// warnings from GCC 12 in every fixture that builds a frame from parts.
#pragma once

#include <cstdint>
#include <vector>

namespace testbytes {

template <typename It>
void append(std::vector<uint8_t>& to, It first, It last) {
  for (; first != last; ++first) to.push_back(uint8_t(*first));
}

template <typename Bytes>
void append(std::vector<uint8_t>& to, const Bytes& from) {
  to.reserve(to.size() + from.size());
  for (auto b : from) to.push_back(uint8_t(b));
}

}  // namespace testbytes

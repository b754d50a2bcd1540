// Helpers of the CEA-852 tests: byte strings written as hex, the message
// pool opened for one test, and the consistency lines a call prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"

namespace cniptest {

using Bytes = std::vector<uint8_t>;

// "00 1a ff" -> {0x00, 0x1a, 0xff}; blanks are ignored.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i + 1 < n ? "%02x " : "%02x", p[i]);
    s += b;
  }
  return s;
}
inline std::string to_hex(const Bytes& v) { return to_hex(v.data(), v.size()); }

// The packet of a message (header to the end of the payload).
inline Bytes packet(const cnip_msg* m) {
  return Bytes(m->pkt, m->pkt + cnip_rd16(m->pkt));
}
inline Bytes payload(const cnip_msg* m) { return Bytes(m->payload, m->payload + m->payload_len); }

// The message pool for one test: every module state put back first, the
// pool opened, and at the end every message returned.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bsp_reset_modules();
    ASSERT_EQ(cnip_msg_pool_init(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(cnip_msg_alloc_cnt, 0u) << "messages left in use";
    bsp_reset_modules();
  }
};

// Runs f and returns what it wrote to standard error.
template <typename F>
std::string stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

// The number of consistency lines in a capture.
inline int asserts_in(const std::string& err) {
  int n = 0;
  for (size_t at = err.find("ASSERT FAILED: "); at != std::string::npos; at = err.find("ASSERT FAILED: ", at + 1)) ++n;
  return n;
}

}  // namespace cniptest

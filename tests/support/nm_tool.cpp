/*
 * Carries the request and response exchange over a single wire. ask completes a head with a TID
 * and the APDU, send adds the CRC, and recv supplies the frames from which ask picks its answer.
 * The head builders and hex conversions make the byte vectors that callers pass in and compare. A
 * successful open must come before any exchange.
 */
#include "tests/support/nm_tool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tests/support/bytes.h"

namespace nmtool {

Tool::~Tool() {
  if (open_) media::cea709::wire_close(&wire_);
}

bool Tool::open(const std::string& channel, testenv::BoardProcess* by) {
  if (open_) media::cea709::wire_close(&wire_);
  by_ = by;
  std::string error;
  open_ = media::cea709::wire_open(&wire_, channel, &error);
  return open_;
}

bool Tool::recv(Bytes* f, int ms) {
  if (by_ == nullptr || ms <= 0) return media::cea709::wire_recv(&wire_, f, ms);
  using Clock = std::chrono::steady_clock;
  constexpr auto kGrace = std::chrono::milliseconds(500);
  // Behind it: a board whose clock stands still.
  constexpr auto kStill = std::chrono::seconds(100);
  const auto wall0 = Clock::now();
  // A negative reading means the board has no clock yet; counting then starts at the first reading
  // that is not negative.
  int64_t t0 = by_->clock_ms(), last = t0;
  auto moved = wall0;
  Clock::time_point up{};
  for (;;) {
    // Waits in short slices so that the board's clock is looked at again between them.
    if (media::cea709::wire_recv(&wire_, f, 5)) return true;
    // Takes in what the board printed meanwhile; a board that has ended
    // (or has no clock) leaves the wall clock.
    const bool gone = by_->ended();
    const int64_t now = by_->clock_ms();
    if (t0 < 0) t0 = last = now;
    if (now != last) {
      last = now;
      moved = Clock::now();
    }
    if ((gone || t0 < 0) && Clock::now() - wall0 >= std::chrono::milliseconds(ms)) return false;
    // With ms 2000 and a start at 10000, time is up at 12000; the grace period then runs on the
    // wall clock.
    if (up == Clock::time_point{} && t0 >= 0 && now - t0 >= ms) up = Clock::now();
    if (up != Clock::time_point{} && Clock::now() - up >= kGrace) return false;
    if (Clock::now() - moved >= kStill) return false;
  }
}

bool Tool::send(const Bytes& frame) {
  Bytes w = frame;
  const uint16_t crc = media::cea709::crc16(w.data(), w.size());
  w.push_back(uint8_t(crc >> 8));
  w.push_back(uint8_t(crc));
  return media::cea709::wire_send(&wire_, w.data(), w.size()) > 0;
}

std::vector<Bytes> Tool::frames(int ms) {
  std::vector<Bytes> out;
  Bytes f;
  // Each frame starts the wait anew, so ms bounds the silence and not the total time. With 0 this
  // only drains what is waiting.
  while (recv(&f, ms)) {
    if (f.size() >= 2) f.resize(f.size() - 2);
    out.push_back(f);
  }
  return out;
}

Bytes Tool::ask(const Bytes& head, const Bytes& apdu, int ms) {
  // TIDs run from 1 to 15 and wrap to 1, never using 0.
  tid_ = uint8_t(tid_ % 15 + 1);
  Bytes f = head;
  f.push_back(tid_);
  testbytes::append(f, apdu);
  // Old frames go first, since a late answer to an earlier request could carry the same TID after
  // a wrap.
  frames(0);
  if (!send(f)) return {};
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  Bytes r;
  // Frames that do not match are dropped, and each one restarts the wait of ms.
  while (recv(&r, ms)) {
    if (r.size() < 4) continue;
    r.resize(r.size() - 2);
    if (((r[1] >> 4) & 3) != 1) continue;
    // Subnet/node addressing with a one-byte domain puts the session header at 2 + 4 + 1 = 7.
    uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    if (((r[1] >> 2) & 3) == 2 && !(r[3] & 0x80)) off += 2;  // a group response
    if (r.size() <= off || (r[off] >> 4) != 2 || (r[off] & 0x0F) != tid_) continue;
    return Bytes(r.begin() + off + 1, r.end());
  }
  return {};
}

Bytes to_node(uint8_t src_subnet, uint8_t subnet, uint8_t node, uint8_t domain) {
  // 0x94 is 0x80 | 20, the tool's node number.
  return {0x01, 0x19, src_subnet, 0x94, subnet, uint8_t(0x80 | node), domain};
}

Bytes to_id(uint8_t src_subnet, const Bytes& unique_id) {
  // Domain code 0 in 0x1C means that no domain byte follows the id.
  Bytes h = {0x01, 0x1C, src_subnet, 0x94, 0x00};
  testbytes::append(h, unique_id);
  return h;
}

Bytes to_all(uint8_t src_subnet, uint8_t domain) { return {0x01, 0x11, src_subnet, 0x94, 0x00, domain}; }

Bytes query_id_head() { return {0x0F, 0x10, 0x01, 0x94, 0x00}; }

Bytes hex(const std::string& text) {
  Bytes v;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  // Digits are taken in pairs once the spaces are gone; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) v.push_back(uint8_t(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return v;
}

std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(x, sizeof x, i == 0 ? "%02X" : " %02X", b[i]);
    s += x;
  }
  return s;
}

}  // namespace nmtool

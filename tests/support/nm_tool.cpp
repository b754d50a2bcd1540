#include "tests/support/nm_tool.h"

#include <cstdio>
#include <cstdlib>

#include "tests/support/bytes.h"

namespace nmtool {

Tool::~Tool() {
  if (open_) media::cea709::wire_close(&wire_);
}

bool Tool::open(const std::string& channel) {
  std::string error;
  open_ = media::cea709::wire_open(&wire_, channel, &error);
  return open_;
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
  while (media::cea709::wire_recv(&wire_, &f, ms)) {
    if (f.size() >= 2) f.resize(f.size() - 2);
    out.push_back(f);
  }
  return out;
}

Bytes Tool::ask(const Bytes& head, const Bytes& apdu, int ms) {
  tid_ = uint8_t(tid_ % 15 + 1);
  Bytes f = head;
  f.push_back(tid_);
  testbytes::append(f, apdu);
  frames(0);
  if (!send(f)) return {};
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  Bytes r;
  while (media::cea709::wire_recv(&wire_, &r, ms)) {
    if (r.size() < 4) continue;
    r.resize(r.size() - 2);
    if (((r[1] >> 4) & 3) != 1) continue;
    uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    if (((r[1] >> 2) & 3) == 2 && !(r[3] & 0x80)) off += 2;  // a group response
    if (r.size() <= off || (r[off] >> 4) != 2 || (r[off] & 0x0F) != tid_) continue;
    return Bytes(r.begin() + off + 1, r.end());
  }
  return {};
}

Bytes to_node(uint8_t src_subnet, uint8_t subnet, uint8_t node, uint8_t domain) {
  return {0x01, 0x19, src_subnet, 0x94, subnet, uint8_t(0x80 | node), domain};
}

Bytes to_id(uint8_t src_subnet, const Bytes& unique_id) {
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

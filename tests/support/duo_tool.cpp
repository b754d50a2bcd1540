/*
 * Plays two roles on the ring: nodes that answer status requests, and the installer who sets
 * boards up. ring_nodes turns a button press into unique ids, commission uses an id to give its
 * node a subnet/node, and bridge, bind_twins and fetch then address the node by that pair, so they
 * come after it. Stations are added first and then started, because start makes threads only for
 * those already in the list.
 */
#include "tests/support/duo_tool.h"

#include <algorithm>
#include <cstdio>

#include "tests/support/frame_parts.h"
#include "tests/support/board_process.h"

namespace duotool {
namespace {

namespace ch = media::cea709;

constexpr uint8_t kProgramIdTail = 0x10;  // the diagnostic node's program id ends so

bool send_frame(ch::Wire* w, const Bytes& f) {
  const Bytes c = ch::with_crc(f.data(), f.size());
  return ch::wire_send(w, c.data(), c.size()) >= 0;
}

Bytes to(uint8_t subnet, uint8_t node) { return nmtool::to_node(subnet, subnet, node, kDomain); }

}  // namespace

Stations::~Stations() {
  // The threads use the wires, so they are joined before any wire is closed.
  stop();
  for (auto& s : stations_) ch::wire_close(&s->wire);
}

bool Stations::add(const std::string& channel, uint16_t position, uint8_t subnet, uint8_t node) {
  auto s = std::make_unique<Station>();
  std::string error;
  if (!ch::wire_open(&s->wire, channel, &error) || !ch::wire_at(&s->wire, position, &error)) return false;
  s->subnet = subnet;
  s->node = node;
  stations_.push_back(std::move(s));
  return true;
}

void Stations::start() {
  stop_ = false;
  for (auto& station : stations_) {
    // The thread holds a plain pointer to its Station, which stays valid if the vector reallocates
    // because each Station is a heap object.
    threads_.emplace_back([this, s = station.get()] {
      Bytes f;
      while (!stop_) {
        // The short timeout lets the thread notice stop_ on a quiet channel, so stop() can join
        // it.
        if (!ch::wire_recv(&s->wire, &f, 5) || f.size() < 2) continue;
        f.resize(f.size() - 2);
        frames::Parts p{};
        if (!frames::parse(f, &p) || p.pdu_format != 1 || f.size() < p.pdu + 2) continue;
        // Bits 4-6 of the session header give the message type: 0 is a request, and the answer
        // below carries 2.
        if ((f[p.pdu] >> 4 & 7) != 0 || f[p.pdu + 1] != 0x51) continue;
        if (p.addr_format != 2 || p.dst_subnet != s->subnet || p.dst_node != s->node) continue;
        Bytes r = frames::head(1, s->subnet, s->node, p.src_subnet, p.src_node, p.domain, p.domain_code);
        // The request's TID is echoed, since Tool::ask matches on it: a request header of 0x05 is
        // answered with 0x25.
        r.push_back(uint8_t(0x20 | (f[p.pdu] & 0x0F)));
        const Bytes status = {0x31, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0x02, 0x04, 0x80, 0, 0x0B};
        r.insert(r.end(), status.begin(), status.end());
        send_frame(&s->wire, r);
      }
    });
  }
}

void Stations::stop() {
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

RingNodes ring_nodes(nmtool::Tool* t, const std::string& state_dir) {
  RingNodes n;
  // Drains frames already waiting, so that an older service pin message is not taken for this
  // press.
  t->frames(0);
  if (testenv::control(state_dir, "button press; wait 200; button release").empty()) return n;
  for (const Bytes& f : t->frames(1500)) {
    frames::Parts p{};
    // Up to index 14 the PDU holds the code, six id bytes and eight program id bytes, hence the
    // minimum of 15.
    if (!frames::parse(f, &p) || f.size() < p.pdu + 15 || f[p.pdu] != 0x7F) continue;
    const Bytes id(f.begin() + long(p.pdu) + 1, f.begin() + long(p.pdu) + 7);
    (f[p.pdu + 14] == kProgramIdTail ? n.diag : n.router) = id;
  }
  return n;
}

bool bridge(nmtool::Tool* t, uint8_t subnet, uint8_t node) {
  return t->ask(to(subnet, node), nmtool::hex("74 02")) == nmtool::hex("34");
}

bool commission(nmtool::Tool* t, const Bytes& id, uint8_t subnet, uint8_t node) {
  // Bytes 8 and 9 are filled in below; node 5, for example, becomes 0x85.
  Bytes dom = nmtool::hex("63 00 4B 00 00 00 00 00 00 80 01 00 00 00 00 00 00");
  dom[8] = subnet;
  dom[9] = uint8_t(0x80 | node);
  const Bytes head = nmtool::to_id(subnet, id);
  // Both requests go by unique id, and the second is sent only if the first was accepted.
  return t->ask(head, dom) == nmtool::hex("23") && t->ask(head, nmtool::hex("6C 03 04")) == nmtool::hex("2C");
}

bool bind_twins(nmtool::Tool* t, uint8_t subnet, uint8_t node_a, uint8_t node_b) {
  const uint8_t kOut = 32, kIn = 33;
  struct Side {
    uint8_t node, twin;
    uint16_t out_sel, in_sel;
  };
  // The selectors are crossed: node_a sends on 0x100, which node_b receives, and node_b sends on
  // 0x101, which node_a receives.
  for (const Side& s : {Side{node_a, node_b, 0x100, 0x101}, Side{node_b, node_a, 0x101, 0x100}}) {
    const Bytes h = to(subnet, s.node);
    // Address entry 0: the twin, unacknowledged.
    const Bytes addr = {0x66, 0x00, 0x01, s.twin, 0x03, 0x05, subnet};
    const Bytes out = {0x6B, kOut, uint8_t(0x40 | s.out_sel >> 8), uint8_t(s.out_sel), 0x40};
    const Bytes in = {0x6B, kIn, uint8_t(s.in_sel >> 8), uint8_t(s.in_sel), 0x0F};
    for (const Bytes* req : {&addr, &out, &in}) {
      const Bytes r = t->ask(h, *req);
      // Success is a single byte, the request code less 0x40: 0x66 is answered by 0x26, 0x6B by
      // 0x2B.
      if (r != Bytes{uint8_t((*req)[0] - 0x40)}) {
        std::fprintf(stderr, "duotool: %s to node %u answered %s\n", nmtool::hex(*req).c_str(), unsigned(s.node),
                     nmtool::hex(r).c_str());
        return false;
      }
    }
  }
  return true;
}

Bytes fetch(nmtool::Tool* t, uint8_t subnet, uint8_t node, uint8_t nv) {
  const Bytes r = t->ask(to(subnet, node), {0x73, nv});
  if (r.size() < 2 || r[0] != 0x33 || r[1] != nv) return {};
  return Bytes(r.begin() + 2, r.end());
}

}  // namespace duotool

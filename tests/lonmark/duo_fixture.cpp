/*
 * Starts the product on a simulated board, attaches a probe and optional stations to its ring, and
 * runs a test body against the diagnostic node. All helpers reach the current run through one
 * global pointer, so they work only while the body runs. Frames from the probe go through send(),
 * and whatever it hears collects in one log that the reading helpers scan, each from its own
 * position. Stations are answered by a separate task that polls their taps, so the body has to let
 * simulated time pass before it sees a reply. A test normally calls commission() before it binds
 * NVs or sends requests, because that sets the address the probe writes to.
 */
#include "tests/lonmark/duo_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>

#include "firmware/lonmark/redbackup.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/ossi/ossi.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "tests/app/app_fixture.h"
#include "platform/hw/trace_model.h"
#include "tests/support/frame_parts.h"
#include "tests/tavro/tavro_fixture.h"

namespace duotest {
namespace {

namespace ch = media::cea709;

// The public part that a test changes, together with the tap that carries its traffic.
struct StationRec {
  Station s;
  ch::Tap tap;
};

// State of one run. The three seen counters are separate positions in the same probe log, so
// reading updates doesn't use up requests or raw frames.
struct Fixture {
  ch::Tap probe;
  size_t probe_seen = 0;  // frames handed out by frames()
  size_t updates_seen = 0;
  size_t requests_seen = 0;
  // A list, since tests hold pointers to stations and the channel works with their taps: adding a
  // station must not move the earlier ones.
  std::list<StationRec> stations;
  OssiThreadId server = 0;
  volatile bool stop = false;
  uint8_t tid = 0;
  uint8_t diag_node = kDiagNode;
};

// Points to the fixture on the stack of on_board() and is null again once the run has been torn
// down.
Fixture* g_f;

using ::frames::head;
using ::frames::parse;
using Parsed = ::frames::Parts;

Bytes without_crc(Bytes f) {
  if (f.size() >= 2) f.resize(f.size() - 2);
  return f;
}

// Matches subnet/node addressing (format 2) or the Neuron ID (format 3). Broadcast and group
// addresses never match, so stations stay silent on them.
bool to_station(const Parsed& p, const Station& s) {
  return (p.addr_format == 2 && p.dst_subnet == s.subnet && p.dst_node == s.node) ||
         (p.addr_format == 3 && std::memcmp(p.nid, s.nid.data(), 6) == 0);
}

// Source and destination are swapped against the request. The header carries 2 in bits 4 to 6 for
// a response and repeats the low four bits, the transaction number: a request header of 0x05 is
// answered with 0x25.
void respond(StationRec& r, const Parsed& p, uint8_t spdu, const Bytes& apdu) {
  const Station& s = r.s;
  Bytes resp = head(1, s.subnet, s.node, p.src_subnet, p.src_node, p.domain, p.domain_code);
  resp.push_back(uint8_t(0x20 | (spdu & 0x0F)));
  resp.insert(resp.end(), apdu.begin(), apdu.end());
  ch::tap_send(&r.tap, resp);
}

// A request of the parameter copy, answered as a twin's stack would.
void twin_request(StationRec& r, const Parsed& p, uint8_t spdu, const Bytes& a) {
  // Response codes keep the low five bits of the request code and add 0x20 for success: 0x68 gives
  // 0x28, or 0x08 when refused. For NV 5 the selector is 0x2005, sent as A0 05. Other requests get
  // no answer.
  Station& s = r.s;
  if (a[0] == 0x68 && a.size() == 2) {
    if (s.refuses_query) return respond(r, p, spdu, {0x08});
    const uint16_t sel = uint16_t(0x2000 + a[1]);
    return respond(r, p, spdu, {0x28, uint8_t(0x80 | sel >> 8), uint8_t(sel), 0x00});
  }
  if (a[0] == 0x70 && a.size() == 5 && a[1] == 0x26 && a[2] == 5) {
    const uint16_t nv = uint16_t((a[3] << 8 | a[4]) + s.enum_offset);
    const uint16_t sel = uint16_t(0x2000 + nv);
    return respond(r, p, spdu, {0x30, uint8_t(nv >> 8), uint8_t(nv), uint8_t(sel >> 8), uint8_t(sel), 0, 0, 0, 0, 0, 0});
  }
}

// A station answers the requests addressed to it.
void serve(StationRec& r) {
  // The log is emptied after each pass so that no request is answered twice.
  const std::vector<Bytes> all = ch::tap_frames(&r.tap);
  ch::tap_clear(&r.tap);
  for (const Bytes& raw : all) {
    const Bytes f = without_crc(raw);
    Parsed p{};
    Station& s = r.s;
    // The length check guarantees a header byte and at least one APDU byte, which the apdu[0]
    // accesses below rely on.
    if (!parse(f, &p) || f.size() < p.pdu + 2 || !to_station(p, s) || !s.answers) continue;
    const uint8_t hdr = f[p.pdu];
    const Bytes apdu(f.begin() + long(p.pdu) + 1, f.end());
    if (p.pdu_format == 0 && (hdr >> 4 & 7) == 0) {  // an acknowledged message
      if (!s.twin) continue;
      Bytes ack = head(0, s.subnet, s.node, p.src_subnet, p.src_node, p.domain, p.domain_code);
      ack.push_back(uint8_t(0x20 | (hdr & 0x0F)));
      ch::tap_send(&r.tap, ack);
      // The top two bits 10 mark an NV update; the remaining 14 bits are the selector, so A0 05 is
      // recorded as 0x2005. Other messages are acknowledged but not kept.
      if ((apdu[0] & 0xC0) == 0x80 && apdu.size() >= 2) {
        s.got.push_back({uint16_t((apdu[0] & 0x3F) << 8 | apdu[1]), Bytes(apdu.begin() + 2, apdu.end())});
      }
      continue;
    }
    if (p.pdu_format != 1 || (hdr >> 4 & 7) != 0) continue;  // requests only
    // A twin answers only the configuration requests, so Query Status gets no reply from it and
    // its queried count stays 0.
    if (s.twin) {
      twin_request(r, p, hdr, apdu);
      continue;
    }
    if (apdu[0] != 0x51) continue;  // Query Status
    if (s.bad_answer) {
      respond(r, p, hdr, {0x11});
    } else {
      // Five 16-bit counters with the values 1 to 5 come first, each different so that a mix-up
      // shows, and then the reset cause and the node state.
      respond(r, p, hdr, {0x31, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0x02, s.node_state, 0x80, 0, 0x0B});
    }
    ++s.queried;
  }
}

void server(uintptr_t, uintptr_t) {
  while (!g_f->stop) {
    for (StationRec& r : g_f->stations) serve(r);
    _OssiThreadDelay(1);
  }
  // The task parks itself instead of returning, and on_board() deletes it. From here on it no
  // longer touches the fixture.
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
}

// Returns what was logged since *seen and moves *seen to the end of the log; the log itself is
// left alone for the other readers.
std::vector<Bytes> probe_frames(size_t* seen) {
  std::vector<Bytes> all = ch::tap_frames(&g_f->probe);
  std::vector<Bytes> out;
  for (; *seen < all.size(); ++*seen) out.push_back(without_crc(all[*seen]));
  return out;
}

// Writes the 12-byte header that stored_area() strips again: a fixed word, the running build's id
// and the data length, each low byte first, so the first word is stored as 01 CD 51 05.
void write_stored(uint32_t id, const Bytes& data) {
  uint32_t build = 0;
  OssiGetBuildId(&build);
  Bytes file;
  for (uint32_t w : {0x0551CD01u, build, uint32_t(data.size())}) {
    for (int i = 0; i < 4; ++i) file.push_back(uint8_t(w >> (8 * i)));
  }
  file.insert(file.end(), data.begin(), data.end());
  tavrotest::write_file(id, file);
}

}  // namespace

void sleep_ms(uint32_t ms) { tavrotest::sleep_ms(ms); }

namespace {

apptest::Board board_of(const Options& o) {
  apptest::Board b;
  b.device_id = 16;
  b.platform = 7;
  b.channel = kRing;
  b.ring = true;
  b.port2_fitted = o.port2;
  // Runs after the defaults are set, so a test can override any of them.
  if (o.prepare) o.prepare(b);
  if (const char* t = std::getenv("DUO_TRACE")) hw::trace::enable(t);
  return b;
}

// The order matters: the probe is attached and the stored area written before the product starts,
// so that the first frames are heard and the start finds the data. The station task comes last,
// when the node is already running unless the options say otherwise.
void on_board(const std::function<void()>& body, const Options& o) {
  Fixture f;
  g_f = &f;
  ch::tap_attach(&f.probe, kRing, "probe");
  if (!o.stored_770.empty()) write_stored(RED_NODE_NV_AREA, o.stored_770);
  lonmark_redbackup_register();  // the backup file's calls into the node
  ASSERT_TRUE(o.start ? o.start() : apptest::start_product());
  if (o.wait_running) {
    // Waits at most 600 times 100 ms, one minute of simulated time.
    for (int i = 0; i < 600 && RedNodeState() != RED_NODE_RUNNING; ++i) sleep_ms(100);
    ASSERT_EQ(RedNodeState(), RED_NODE_RUNNING);
  }
  ASSERT_EQ(_OssiThreadCreate(&f.server, 20, 16384, server, 0, 0), OSSI_OK);
  ASSERT_EQ(_OssiThreadStart(f.server), OSSI_OK);
  // A fatal assertion inside the body returns from the body only, so the teardown below still
  // takes place.
  body();
  f.stop = true;
  // Gives the station task time to see the flag and leave its loop before it is deleted and the
  // taps it reads are detached.
  sleep_ms(5);
  _OssiThreadDelete(f.server);
  for (StationRec& r : f.stations) ch::tap_detach(&r.tap);
  ch::tap_detach(&f.probe);
  g_f = nullptr;
}

}  // namespace

void run(const std::function<void()>& body, const Options& o) {
  apptest::run(board_of(o), [&] { on_board(body, o); });
}

int run_child(const std::function<void()>& body, const Options& o, std::string* out) {
  return apptest::run_child(board_of(o), [&] { on_board(body, o); }, out);
}

KdiHandle diag() { return RedNodeGetHandle(); }

void address(int32_t index, uint8_t subnet, uint8_t node) {
  // The node number sits above the lowest bit: node 20 is stored as 0x28.
  const uint8_t entry[8] = {0x01, uint8_t(node << 1), 0x30, 0xB0, subnet, 0, 0, 0};
  ASSERT_EQ(TavroUpdateAddress(diag(), index, entry), 0);
}

void commission(uint8_t node) {
  // Set first, because ask() and update() address the node by it and the reading helpers filter on
  // it.
  g_f->diag_node = node;
  uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
  e[0] = kDomain;
  e[6] = kSubnet;
  e[7] = uint8_t(node << 1);
  e[8] = 1;
  ASSERT_EQ(TavroUpdateDomain(diag(), 0, e), 0);
  address(0, kSubnet, kProbeNode);
  ASSERT_EQ(TavroGoConfiguredNode(diag()), 0);
  // Online by network management, as a tool does it: the blocks hear of it.
  ASSERT_EQ(ask({0x6C, 0x01}, 100), Bytes{0x2C}) << "set node mode";
}

void commission_router() {
  const int32_t ip = PortGetClassPort(PORT_CLASS_IP, 0);
  ASSERT_GE(ip, 0);
  const struct {
    KdiHandle h;
    uint8_t subnet, node;
  } nodes[2] = {{Port2Qn(0), kSubnet, kRouterNode}, {Port2Qn(ip), 2, 1}};
  for (const auto& n : nodes) {
    ASSERT_NE(n.h, 0u);
    uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
    e[0] = kDomain;
    e[6] = n.subnet;
    e[7] = uint8_t(n.node << 1);
    e[8] = 1;
    ASSERT_EQ(TavroUpdateDomain(n.h, 0, e), 0);
    ASSERT_EQ(TavroGoConfiguredNode(n.h), 0);
  }
  sleep_ms(20);
}

void bind(int32_t nv, uint16_t selector, bool output, int16_t address_index) {
  TavroNvConfig cfg{};
  // The selector fills the upper 14 bits and bit 1 marks an output: selector 0x300 as an output
  // gives 0x0C02. Inputs need no address entry and get -1.
  cfg.word = uint16_t(selector << 2 | (output ? 2 : 0));
  cfg.flags = output ? uint8_t(2 << 1) : 0;  // unacknowledged
  cfg.addr_index = output ? address_index : -1;
  ASSERT_EQ(TavroUpdateNv(diag(), nv, &cfg), 0);
}

void unbind(int32_t nv, bool output) {
  TavroNvConfig cfg{};
  // Counting down from 0x3FFF gives each unbound NV a selector of its own: NV 43 gets 0x3FD4.
  cfg.word = uint16_t((0x3FFF - nv) << 2 | (output ? 2 : 0));
  cfg.addr_index = -1;
  ASSERT_EQ(TavroUpdateNv(diag(), nv, &cfg), 0);
}

void send(const Bytes& frame) { ASSERT_TRUE(ch::tap_send(&g_f->probe, frame)); }

void update(uint16_t selector, const Bytes& data, uint8_t src_node, uint32_t ms, uint8_t src_subnet) {
  Bytes f = head(3, src_subnet, src_node, kSubnet, g_f->diag_node, {kDomain}, 1);
  // Format 3 has no transport header, so the selector follows the address directly: 0x350 is sent
  // as 83 50.
  f.push_back(uint8_t(0x80 | (selector >> 8)));
  f.push_back(uint8_t(selector));
  f.insert(f.end(), data.begin(), data.end());
  send(f);
  sleep_ms(ms);
}

Bytes ask(const Bytes& apdu, uint32_t ms) {
  // Transaction numbers run from 1 to 15 and then start again at 1; 0 is never used.
  g_f->tid = uint8_t(g_f->tid % 15 + 1);
  Bytes f = head(1, kSubnet, kProbeNode, kSubnet, g_f->diag_node, {kDomain}, 1);
  f.push_back(g_f->tid);
  f.insert(f.end(), apdu.begin(), apdu.end());
  // The log length is taken before sending, so older responses with the same number can't match,
  // and the positions of the other readers stay where they are.
  size_t seen = ch::tap_frames(&g_f->probe).size();
  send(f);
  sleep_ms(ms);
  for (const Bytes& r : probe_frames(&seen)) {
    Parsed p{};
    if (!parse(r, &p) || p.pdu_format != 1 || r.size() <= p.pdu + 1) continue;
    // Accepts only a response (type 2) from the diagnostic node with this transaction number,
    // which also rules out the probe's own request in the log.
    if (p.src_node != g_f->diag_node || (r[p.pdu] >> 4 & 7) != 2 || (r[p.pdu] & 0x0F) != g_f->tid) continue;
    return Bytes(r.begin() + long(p.pdu) + 1, r.end());
  }
  return {};
}

Bytes fetch(int32_t nv) {
  // The reply is 0x33, the index and then the value. The index travels in one byte, and a failure
  // code yields an empty result just like silence.
  Bytes r = ask({0x73, uint8_t(nv)});
  if (r.size() < 2 || r[0] != 0x33) return {};
  return Bytes(r.begin() + 2, r.end());
}

std::vector<Update> updates() {
  std::vector<Update> out;
  for (const Bytes& f : probe_frames(&g_f->updates_seen)) {
    Parsed p{};
    if (!parse(f, &p) || p.src_subnet != kSubnet || p.src_node != g_f->diag_node) continue;
    size_t at = p.pdu;
    if (p.pdu_format == 0 || p.pdu_format == 1) ++at;  // the transport or session header
    // Format 2 is passed over, and the mask requires the top bits 10, so explicit messages are
    // dropped.
    if (p.pdu_format == 2 || f.size() < at + 2 || (f[at] & 0xC0) != 0x80) continue;
    out.push_back({uint16_t((f[at] & 0x3F) << 8 | f[at + 1]), Bytes(f.begin() + long(at) + 2, f.end())});
  }
  return out;
}

std::vector<Request> requests() {
  std::vector<Request> out;
  for (const Bytes& f : probe_frames(&g_f->requests_seen)) {
    Parsed p{};
    if (!parse(f, &p) || p.pdu_format != 1 || p.src_node != g_f->diag_node || f.size() < p.pdu + 2) continue;
    // Keeps requests only, not the node's own responses. Transaction numbers aren't compared, so a
    // repeated request is listed again.
    if ((f[p.pdu] >> 4 & 7) != 0) continue;
    out.push_back({f[p.pdu + 1], p.dst_subnet, p.dst_node});
  }
  return out;
}

std::vector<Bytes> frames() { return probe_frames(&g_f->probe_seen); }

// The address is filled in before the tap is attached. The pointer stays valid until the run ends,
// and tests set the behaviour flags through it.
Station* station(uint16_t position, uint8_t subnet, uint8_t node) {
  g_f->stations.emplace_back();
  StationRec& r = g_f->stations.back();
  r.s.position = position;
  r.s.subnet = subnet;
  r.s.node = node;
  r.s.nid = {0x00, 0x0C, 0x4A, 0x00, 0x00, node};
  ch::tap_attach_at(&r.tap, kRing, position, "station");
  return &r.s;
}

void place_probe(uint16_t position) {
  ch::tap_detach(&g_f->probe);
  ch::tap_attach_at(&g_f->probe, kRing, position, "probe");
  // The positions count into the old tap's log, so they have to start over with the new
  // attachment.
  g_f->probe_seen = g_f->updates_seen = g_f->requests_seen = 0;
}

// Spaces are skipped between bytes only; the digits must come in pairs, since each step takes two
// characters.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; p[0] != 0;) {
    if (p[0] == ' ') {
      ++p;
      continue;
    }
    char pair[3] = {p[0], p[1], 0};
    out.push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
    p += 2;
  }
  return out;
}

Bytes stored_area(uint32_t id) {
  Bytes f = tavrotest::read_file(id);
  if (f.size() < 12) return {};
  return Bytes(f.begin() + 12, f.end());
}

std::vector<uint32_t> error_codes() {
  std::vector<uint32_t> out;
  const uint32_t n = GetErrorLogSize();
  for (uint32_t i = 0; i < n; ++i) {
    ErrorLogEntry e{};
    // Entries that can't be read are left out, so the result may be shorter than the log size.
    if (ReadErrorLogEntry(i, &e) == 0) out.push_back(e.code);
  }
  return out;
}

std::string nv_name(int32_t nv) {
  TavroNvAttributes attr = 0;
  TavroNvConfig cfg{};
  TavroNvSnvtInfo info = 0;
  TavroNvExtension ext{};
  if (TavroGetNvInfo(diag(), nv, &attr, &cfg, &info, &ext) != 0) return "";
  return ext.name;
}

}  // namespace duotest

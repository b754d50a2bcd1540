/*
 * Runs two nodes on one simulated channel with a tap beside them, so that tests can exchange raw
 * frames with the nodes or send through the API and watch the wire. One of the start functions
 * comes first, as it starts the stack, configures both ports and attaches the tap that the frame
 * functions use. Requests and plain messages sent by the tap draw their TIDs from one shared
 * counter, and a reply is recognised by its TID. Code that must run inside the stack goes through
 * an extension handler, which is registered when a call finds none.
 */
#include "tests/tavro/wire_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/support/bytes.h"
#include "tests/tavro/tavro_fixture.h"

namespace wiretest {
namespace {

constexpr uint32_t kRunCode = 0x7E57;

// Returning 0 passes on an event or a code that is not ours; 1 marks the call as handled. The
// argument points at the caller's own function object, which must exist until the call is over.
int run_handler(uint32_t event, void* arg, uintptr_t) {
  if (event != TAVRO_EXT_API) return 0;
  auto* a = static_cast<TavroExtApiArgs*>(arg);
  if (a->code != kRunCode) return 0;
  (*static_cast<const std::function<void()>*>(a->in))();
  return 1;
}

int register_runner(uint32_t event, void*, uintptr_t) {
  if (event == TAVRO_EXT_INIT) TavroExtModuleRegisterGlobal(run_handler, 0);
  return 0;
}

}  // namespace

// A start that failed before its last step never attached the tap, and then there is nothing to
// detach.
Nodes::~Nodes() {
  if (tap.ep != nullptr) media::cea709::tap_detach(&tap);
}

void configure(KdiHandle h, const NodeCfg& c) {
  uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
  std::memcpy(e, c.domain.data(), 6);
  e[6] = c.subnet;
  // The node number takes the upper seven bits, so node 9 is stored as 0x12.
  e[7] = uint8_t(c.node << 1);
  e[8] = c.domain_length;
  std::memcpy(e + 9, c.key.data(), 6);
  ASSERT_EQ(TavroUpdateDomain(h, 0, e), 0);
  if (c.configured) {
    ASSERT_EQ(TavroGoConfiguredNode(h), 0);
  }
}

namespace {

// Does nothing when called; being passed to TavroInit in place of null is all that sets the
// listening start apart.
void listener(TavroUnitCtx*) {}

void start_with(Nodes* n, const NodeCfg& a, const NodeCfg& b, TavroSignalFunc signal) {
  TavroInitParams p;
  TavroInitStackInitStruct(&p);
  int32_t devices = 2;
  ASSERT_EQ(TavroInit(&devices, &p, signal), 0);
  n->a = tavrotest::start_port("KdiPort1");
  n->b = tavrotest::start_port("KdiPort2");
  ASSERT_NE(n->a, 0u);
  ASSERT_NE(n->b, 0u);
  configure(n->a, a);
  configure(n->b, b);
  // Attached last, so the tap records nothing of what the ports send while they are started and
  // configured. A failed assertion above returns early and leaves it unattached.
  media::cea709::tap_attach(&n->tap, "tv");
}

// Keeps its value from one test to the next, so a test cannot count on a particular TID.
uint8_t g_tid;

}  // namespace

void start_nodes(Nodes* n, const NodeCfg& a, const NodeCfg& b) { start_with(n, a, b, nullptr); }
void start_listening_nodes(Nodes* n, const NodeCfg& a, const NodeCfg& b) { start_with(n, a, b, listener); }

// From node 20 of subnet 1 to node 2 of subnet 1, in the one-byte domain 0x4B. Node bytes carry a
// set top bit: 0x94 is 20 and 0x82 is 2. The TID byte follows.
Bytes to_b() { return {0x01, 0x19, 0x01, 0x94, 0x01, 0x82, 0x4B}; }
// The same sender, but with a zero-length domain and the destination given as subnet 0 and a
// six-byte unique id.
Bytes to_id(const uint8_t* id) {
  Bytes h = {0x01, 0x1C, 0x01, 0x94, 0x00};
  testbytes::append(h, id, id + 6);
  return h;
}

Bytes ask(Nodes* n, const Bytes& head, const Bytes& apdu, uint32_t ms) {
  // Steps through 1 to 15 and back to 1, so 0 is never used.
  g_tid = uint8_t(g_tid % 15 + 1);
  Bytes f = head;
  f.push_back(g_tid);
  testbytes::append(f, apdu);
  // Clears earlier frames so that an old response with the same TID cannot be taken for the
  // answer.
  take_frames(n);
  send(n, f);
  tavrotest::sleep_ms(ms);
  // Address bytes by address format and domain bytes by length code. A reply whose second byte is
  // 0x19 has format 2 and length code 1, so its TID byte is at 2 + 4 + 1 = 7.
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  for (const Bytes& r : take_frames(n)) {
    if (r.size() < 2 || ((r[1] >> 4) & 3) != 1) continue;
    uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    if (((r[1] >> 2) & 3) == 2 && !(r[3] & 0x80)) off += 2;  // a group response
    if (r.size() <= off || (r[off] >> 4) != 2 || (r[off] & 0x0F) != g_tid) continue;
    return Bytes(r.begin() + off + 1, r.end());
  }
  // An empty result can mean no matching response within ms or a response without data.
  return {};
}

void tell(Nodes* n, const Bytes& head, const Bytes& apdu, uint32_t ms) {
  g_tid = uint8_t(g_tid % 15 + 1);
  Bytes f = head;
  // Clears the two PDU type bits, turning 0x19 into 0x09, so the same headers serve for requests
  // and messages.
  f[1] = uint8_t(f[1] & 0xCF);  // a TPDU
  f.push_back(g_tid);
  testbytes::append(f, apdu);
  send(n, f);
  tavrotest::sleep_ms(ms);
}

std::vector<Bytes> frames(Nodes* n) {
  std::vector<Bytes> out;
  for (Bytes f : media::cea709::tap_frames(&n->tap)) {
    // The last two bytes of a tapped frame are cut off, so tests compare only what comes before
    // them.
    if (f.size() >= 2) f.resize(f.size() - 2);
    out.push_back(f);
  }
  return out;
}

std::vector<Bytes> take_frames(Nodes* n) {
  std::vector<Bytes> out = frames(n);
  media::cea709::tap_clear(&n->tap);
  return out;
}

void send(Nodes* n, const Bytes& frame) { ASSERT_TRUE(media::cea709::tap_send(&n->tap, frame)); }

void on_stack(const std::function<void()>& fn) {
  auto* arg = const_cast<std::function<void()>*>(&fn);
  // The call returns 0 when the handler took it. Otherwise the runner is registered and the call
  // made once more.
  if (TavroExtModuleAPICall(kRunCode, arg, nullptr) == 0) return;
  // A stack started since: the runner registers again.
  ASSERT_EQ(TavroExtModuleRegister(register_runner, 0, 0), 0);
  ASSERT_EQ(TavroExtModuleAPICall(kRunCode, arg, nullptr), 0);
}

void* next_packet(uint32_t ms) {
  // Looks at least once, even with ms at 0, and returns as soon as a packet is there.
  for (uint32_t waited = 0;; ++waited) {
    if (void* p = TavroReceivePacket()) return p;
    if (waited >= ms) return nullptr;
    tavrotest::sleep_ms(1);
  }
}

std::vector<void*> packets(uint32_t ms) {
  std::vector<void*> out;
  // Unlike next_packet, collects for the whole time, so an empty result means that nothing came
  // during it.
  for (uint32_t waited = 0; waited <= ms; ++waited) {
    while (void* p = TavroReceivePacket()) out.push_back(p);
    tavrotest::sleep_ms(1);
  }
  return out;
}

namespace {

TavroMsgOut* fill(TavroMsgOut* m, uint8_t subnet, uint8_t node, const Bytes& data, uint8_t retry, uint8_t timer) {
  if (m == nullptr) return nullptr;
  m->dest[0] = 1;
  m->dest[1] = uint8_t(node << 1);
  // Retry count and timer each sit in the upper half of their byte: 3 retries give 0x30.
  m->dest[2] = uint8_t(retry << 4);
  m->dest[3] = uint8_t(timer << 4);
  m->dest[4] = subnet;
  if (!data.empty()) std::memcpy(TavroGetDataPointer(m), data.data(), data.size());
  EXPECT_EQ(TavroSendPacket(m), 0);
  TavroFlushPackets();
  return m;
}

}  // namespace

TavroMsgOut* send_msg(KdiHandle h, uint8_t service, uint8_t subnet, uint8_t node, uint8_t code, const Bytes& data,
                      uint8_t retry, uint8_t timer, uint8_t priority, uint8_t auth) {
  // With -1 no address table entry is used; the destination is the one that fill writes into the
  // message.
  TavroMsgOut* m = TavroInitMsgOut(h, nullptr, int32_t(data.size()), -1, priority, auth, code, service);
  return fill(m, subnet, node, data, retry, timer);
}

TavroMsgOut* send_req(KdiHandle h, uint8_t subnet, uint8_t node, uint8_t code, const Bytes& data, uint8_t retry,
                      uint8_t timer) {
  TavroMsgOut* m = TavroInitReqOut(h, nullptr, int32_t(data.size()), -1, 0, 0, code);
  return fill(m, subnet, node, data, retry, timer);
}

TavroMsgOut* send_to(KdiHandle h, uint8_t service, const Bytes& dest, uint8_t code, const Bytes& data,
                     uint8_t priority, uint8_t auth) {
  TavroMsgOut* m = service == TAVRO_SVC_REQUEST
                       ? TavroInitReqOut(h, nullptr, int32_t(data.size()), -1, priority, auth, code)
                       : TavroInitMsgOut(h, nullptr, int32_t(data.size()), -1, priority, auth, code, service);
  if (m == nullptr) return nullptr;
  // Cleared first, so a destination shorter than the field ends in zeros; a longer one is cut.
  std::memset(m->dest, 0, sizeof m->dest);
  std::memcpy(m->dest, dest.data(), std::min(dest.size(), sizeof m->dest));
  if (!data.empty()) std::memcpy(TavroGetDataPointer(m), data.data(), data.size());
  EXPECT_EQ(TavroSendPacket(m), 0);
  TavroFlushPackets();
  return m;
}

namespace {

// The selector starts at bit 2 and bit 1 marks an output: selector 5 as an output gives 22.
uint16_t config_word(const NvSpec& s) { return uint16_t(s.selector << 2 | (s.output ? 2 : 0)); }
uint8_t config_flags(const NvSpec& s) {
  return uint8_t((s.turnaround ? 1 : 0) | s.service << 1 | (s.auth ? 8 : 0));
}

}  // namespace

int32_t make_nv(KdiHandle h, const NvSpec& s) {
  // Creation replaces the -1 with the index of the new NV. Selector and address index are set by a
  // separate update, which needs that index.
  int32_t index = -1;
  TavroNvAttributes attr = uint32_t(s.service | (s.auth ? 4 : 0) | (s.output ? 16 : 0) | (s.sync ? 32 : 0) |
                                    uint32_t(s.length) << 6);
  TavroNvSnvtInfo info = 0;
  TavroNvExtension ext{};
  int r = TavroCreateDynamicNv(h, &index, 0, &attr, &info, &ext);
  EXPECT_EQ(r, 0);
  if (r != 0) return -1;
  TavroNvConfig c{};
  c.word = config_word(s);
  c.flags = config_flags(s);
  c.addr_index = s.addr_index;
  EXPECT_EQ(TavroUpdateNv(h, index, &c), 0);
  return index;
}

void make_alias(KdiHandle h, int32_t index, int32_t primary, const NvSpec& s) {
  TavroAliasConfig c{};
  c.word = config_word(s);
  c.flags = config_flags(s);
  c.addr_index = s.addr_index;
  c.primary = int16_t(primary);
  ASSERT_EQ(TavroUpdateAliasNv(h, index, &c), 0);
}

void make_address(KdiHandle h, int32_t index, const Bytes& entry) {
  // The update gets a bare pointer without a length, so the size is checked here.
  ASSERT_EQ(entry.size(), 8u);
  ASSERT_EQ(TavroUpdateAddress(h, index, entry.data()), 0);
}

// Returns a copy, which stays usable after the packet has been confirmed.
Bytes data_of(const TavroMsgIn* in) { return Bytes(in->data, in->data + in->length); }

Bytes hex(const char* text) {
  Bytes out;
  std::string digits;
  for (const char* p = text; *p != '\0'; ++p) {
    // Characters that are not hex digits are skipped, so spaces are free; an odd digit at the end
    // is dropped.
    if (std::isxdigit(static_cast<unsigned char>(*p))) digits.push_back(*p);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(uint8_t(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

}  // namespace wiretest

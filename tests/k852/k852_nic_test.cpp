// The remote network interface server against a scripted exporter and
// tools: the interface records, the log peers and their data messages over
// TCP, the port operations and their answers, the RAM snapshot, the lock,
// and frames mirrored while the back-end shuts down.
#include <cstring>
#include <memory>

#include "firmware/cnip/cnip_demux.h"
#include "firmware/k852/k852_be_wendelr.h"
#include "platform/bsdnet/socket.h"
#include "platform/executive/libio.h"
#include "tests/k852/k852_fixture.h"

namespace k852test {
namespace {

using cniptest::to_hex;
using devtest::sleep_ms;

// ---------------------------------------------------------------- the scripted exporter

struct Exporter {
  // The callbacks count and record what reaches them, so a test can tell a request refused by the
  // server from one that got as far as the port.
  int counters_calls = 0;
  std::vector<std::pair<int, uint32_t>> configs;  // interface, first word
  int32_t config_result = 0;
  std::vector<std::pair<int, uint32_t>> leds;
  int reg_reads = 0, ram_reads = 0;
  std::vector<std::pair<uint32_t, Bytes>> writes;
  bool fail = false;  // register and RAM operations fail
  // Each successful RAM read takes the next fill value, so the data in an answer tells which read
  // it came from: 0x10 the first, 0x11 the second.
  uint8_t ram_fill = 0x10;
};
// One global instance, since the callbacks receive the back-end and the interface but nothing of
// the test's own. SetUp resets it before each test.
Exporter g_exp;

// Fills only the first 11 counters, interface 1 getting 200 to 210, and leaves the remaining ones
// as the server prepared them, which the counters test looks at.
int32_t ex_counters(k852_bectx*, uint8_t iface, uint32_t* c, uint32_t) {
  ++g_exp.counters_calls;
  for (uint32_t i = 0; i < 11; ++i) c[i] = 100 * (iface + 1u) + i;
  return 0;
}
// The call is recorded before the scripted result is returned, so a configuration that fails is
// seen in the list as well.
int32_t ex_config(k852_bectx*, uint8_t iface, const k852_nic_config* c, uint32_t) {
  g_exp.configs.emplace_back(iface, c->flags);
  return g_exp.config_result;
}
int32_t ex_led(k852_bectx*, uint8_t iface, const uint32_t* mode, uint32_t) {
  g_exp.leds.emplace_back(iface, *mode);
  return 0;
}
// The count goes up before the failure check, so failed attempts are counted too. Each byte is the
// low byte of its own address: three from 0x20 read 20 21 22. A success returns the number of
// bytes.
int32_t ex_reg_read(k852_bectx*, uint8_t, uint32_t first, uint8_t* d, uint32_t n, uint32_t) {
  ++g_exp.reg_reads;
  if (g_exp.fail) return -1;
  for (uint32_t i = 0; i < n; ++i) d[i] = uint8_t(first + i);
  return int32_t(n);
}
// A failed write leaves no record, so an entry in the list means that the exporter reported
// success.
int32_t ex_reg_write(k852_bectx*, uint8_t, uint32_t first, const uint8_t* d, uint32_t n, uint32_t) {
  if (g_exp.fail) return -1;
  g_exp.writes.emplace_back(first, Bytes(d, d + n));
  return int32_t(n);
}
int32_t ex_ram(k852_bectx*, uint8_t, uint32_t, uint8_t* d, uint32_t n, uint32_t) {
  ++g_exp.ram_reads;
  if (g_exp.fail) return -1;
  // The fill value advances only here, past the failure check, so failed reads do not use one up.
  std::memset(d, g_exp.ram_fill++, n);
  return int32_t(n);
}

// The table has three entries. A larger count may be passed with it only where the start is
// expected to be refused.
const k852_nic_il_item kItems[3] = {{4, 0, "Port 1"}, {4, 1, "Port 2"}, {3, 2, "Port 3"}};

// Without operations the six callbacks stay null, which is how an exporter says that it offers
// none of them.
k852_be_nic_ops ops_of(uint32_t count, bool with_ops = true) {
  k852_be_nic_ops o{count, count, kItems, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  if (with_ops) {
    o.query_counters = ex_counters;
    o.set_config = ex_config;
    o.set_led_mode = ex_led;
    o.read_register = ex_reg_read;
    o.write_register = ex_reg_write;
    o.read_ram = ex_ram;
  }
  return o;
}

// ---------------------------------------------------------------- requests and answers

uint16_t g_req_id = 0x100;

// A remote interface request: its header and body.
Bytes nic_request(uint8_t op, uint8_t index, const Bytes& body = {}, uint16_t id = 0) {
  // An id of 0 stands for the next unused one. Fresh ids matter because a RAM read that repeats
  // its peer's last id is answered from the snapshot; a test that wants the repetition passes the
  // id itself.
  k852_nic_req r{0x11223344, CNIP_REQ_ALL_SEGS, 0, id != 0 ? id : ++g_req_id, op, 0x5A, index};
  Bytes b(K852_NIC_REQ_SIZE);
  k852_nic_req_to_buffer(&r, b.data(), K852_NIC_REQ_SIZE);
  b.insert(b.end(), body.begin(), body.end());
  return k852_pkt(K852_PKT_NIC_REQ, b);
}
// The four-byte body of the log and button requests: 1 attaches or subscribes, 0 takes it back.
Bytes action(uint8_t a) { return Bytes{a, 0, 0, 0}; }
// The length is written as given and not derived from the data, so a test can build a write that
// promises more than it carries.
Bytes regram(uint16_t address, uint16_t length, const Bytes& data = {}) {
  Bytes b{uint8_t(address >> 8), uint8_t(address), uint8_t(length >> 8), uint8_t(length)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The status of the peer's last ACK, or -1 when none came.
int last_ack(const Peer& p) {
  // The status is byte 4 of the ACK's payload; the id of the request it answers follows in bytes 5
  // and 6.
  std::vector<Pkt> a = p.of(K852_PKT_ACK);
  return a.empty() ? -1 : a.back().payload()[4];
}

// Sends and waits for one more ACK or response: the ACK's status, 256 for
// a response, -1 for nothing within 300 ms.
int ask(Peer& p, cnip_addr to, const Bytes& pkt) {
  // Both counts are taken before the send, so an answer that arrives at once is still seen as new.
  // The peer should have no other request open, as any later ACK or response counts as the answer
  // to this one.
  const size_t acks = p.count(K852_PKT_ACK), res = p.count(K852_PKT_NIC_RES);
  p.send(pkt, to);
  for (int t = 0; t < 300; t += 5) {
    if (p.count(K852_PKT_ACK) > acks) return last_ack(p);
    if (p.count(K852_PKT_NIC_RES) > res) return 256;
    sleep_ms(5);
  }
  return -1;
}

// There must have been a response already: back() on an empty list is undefined. The tests call it
// after ask has returned 256.
Bytes last_res(const Peer& p) { return p.of(K852_PKT_NIC_RES).back().payload(); }
// The last response's bytes from `from` on.
Bytes res_from(const Peer& p, size_t from) {
  Bytes b = last_res(p);
  // An offset past the end gives no bytes instead of an invalid range, so a response that is too
  // short shows up as a failed comparison.
  return from <= b.size() ? Bytes(b.begin() + long(from), b.end()) : Bytes{};
}

// The server's module is recognised in the registry by its event callback, since its state is kept
// as that entry's user pointer. Null means that no server is registered with this back-end.
k852_nic_module* module_of(k852_bectx* be) {
  cnip_mod_registry* reg = k852_be_module_ctx(be);
  for (uint32_t i = 0; reg != nullptr && i < reg->count; ++i) {
    if (reg->modules[i].cb == k852_be_nic_process_event) return static_cast<k852_nic_module*>(reg->modules[i].user);
  }
  return nullptr;
}

// The ports come in table order, so the tests can check not only who is attached but also that the
// entries move up when one leaves.
std::vector<uint16_t> log_ports(k852_bectx* be, int i) {
  std::vector<uint16_t> out;
  k852_nic_module* m = module_of(be);
  if (m == nullptr) return out;
  for (uint32_t k = 0; k < m->ifaces[i].num_logs; ++k) out.push_back(m->ifaces[i].logs[k].port);
  return out;
}

const uint8_t kFrame[12] = {0x00, 0x09, 0x01, 0x81, 0x05, 0x87, 0x11, 0x34, 1, 2, 3, 4};
const uint8_t kTrailer[6] = {0xAB, 0xCD, 0, 1, 0, 0};

// The last byte of the frame carries the mark, by which a receiver can tell one mirrored frame
// from another and check their order.
int32_t mirror(k852_bectx* be, uint8_t iface, uint8_t mark) {
  uint8_t f[12];
  std::memcpy(f, kFrame, sizeof f);
  f[11] = mark;
  return k852_be_nic_rcv(be, iface, f, sizeof f, kTrailer, sizeof kTrailer, nullptr, 0);
}

class Nic : public K852Test {
 protected:
  void SetUp() override {
    K852Test::SetUp();
    // Counts, failure switch and fill value start afresh, since the tests compare them with
    // absolute numbers.
    g_exp = Exporter{};
  }
  // A device with TCP on its port and the back-end with the server of
  // `count` interfaces, each given its record.
  cnip_ccrtr_inst* tcp_device() { return registered(CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS | CNIP_IF_TCP); }
  // The server has to be started before an interface can be given its record. The last address
  // byte, 6 + i, and the second transceiver's id, 20 + i, differ by interface. The count must stay
  // within the three descriptions of kItems.
  k852_bectx* serving(cnip_ccrtr_inst* h, uint32_t count = 2, bool with_ops = true) {
    k852_bectx* be = start_be(h);
    const k852_be_nic_ops o = ops_of(count, with_ops);
    EXPECT_EQ(k852_be_nic_init(be, &o), 0);
    for (uint32_t i = 0; i < count; ++i) {
      const k852_nic_xcvr_item x[2] = {{10, 0x02}, {uint32_t(20 + i), 0x05}};
      k852_nic_iface_rec rec{};
      rec.fixed = k852_nic_fixed{{1, 2, 3, 4, 5, uint8_t(6 + i)}, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
      rec.xcvr_count = 2;
      rec.xcvr_capacity = 2;
      rec.xcvrs = x;
      EXPECT_EQ(k852_be_nic_set_iface(be, uint8_t(i), &rec), 0);
    }
    return be;
  }
  // Reads the flags out of the device configuration, where the server shows its presence with the
  // bit K852_FF2_NIC.
  uint8_t ff2(k852_bectx* be) {
    k852_dc dc{};
    EXPECT_EQ(k852_be_config_get(be, &dc), 0);
    return dc.feature_flags2;
  }
};

TEST_F(Nic, TheStartRecordTheInterfacesAndTheirRecords) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = start_be(h);
    ASSERT_NE(be, nullptr);
    struct Bad {
      const char* what;
      k852_bectx* be;
      uint32_t count;
      bool descriptions;
    };
    // The address of a plain int poses as a back-end: the start has to recognise that it is none
    // and return -22.
    int stranger = 0;
    const Bad bad[] = {
        {"not a back-end", reinterpret_cast<k852_bectx*>(&stranger), 1, true},
        {"no interfaces", be, 0, true},
        {"five interfaces", be, 5, true},
        {"no descriptions", be, 1, false},
    };
    // Each case spoils one argument and leaves the others valid. The flag check after the loop
    // makes sure that none of the failed starts announced the server.
    for (const Bad& b : bad) {
      k852_be_nic_ops o = ops_of(b.count);
      if (!b.descriptions) o.descriptions = nullptr;
      EXPECT_EQ(k852_be_nic_init(b.be, &o), -22) << b.what;
    }
    EXPECT_EQ(k852_be_nic_init(be, nullptr), -22);
    EXPECT_EQ(ff2(be) & K852_FF2_NIC, 0);
    const k852_be_nic_ops o = ops_of(2);
    ASSERT_EQ(k852_be_nic_init(be, &o), 0);
    EXPECT_EQ(ff2(be) & K852_FF2_NIC, K852_FF2_NIC);
    {
      Peer tool(cstest::addr(3), 0);
      // The list as described; fixed information and transceivers read 0
      // until the exporter gives the interface's record.
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_IL, 0)), 256);
      Bytes il = last_res(tool);
      // From byte 8 on: the operation, the tag 5a and the index, then two entries with 0x0c = 12
      // name bytes. The second name, also 6 long, starts at offset 6.
      EXPECT_EQ(to_hex(Bytes(il.begin() + 8, il.end())),
                "00 00 5a 00 00 02 00 0c 00 06 00 00 00 00 00 04 00 00 00 00 00 06 00 06 00 00 00 04 00 01 00 00 "
                "50 6f 72 74 20 31 50 6f 72 74 20 32");
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_FIXED, 1)), 256);
      EXPECT_EQ(to_hex(res_from(tool, 12)),
                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_XCVR, 1)), 256);
      // The 12-byte header and a count of zero: an interface without a record gets a regular empty
      // answer, not an error.
      EXPECT_EQ(last_res(tool).size(), 16u);
      const k852_nic_xcvr_item x[1] = {{1214, 0x04}};
      k852_nic_iface_rec rec{};
      rec.fixed = k852_nic_fixed{{9, 8, 7, 6, 5, 4}, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
      rec.xcvr_count = 1;
      rec.xcvr_capacity = 1;
      rec.xcvrs = x;
      // Two interfaces were started, so 1 is the highest valid index. This call and the one
      // without a record must fail before the good record is set.
      EXPECT_EQ(k852_be_nic_set_iface(be, 2, &rec), -1);
      EXPECT_EQ(k852_be_nic_set_iface(be, 1, nullptr), -1);
      ASSERT_EQ(k852_be_nic_set_iface(be, 1, &rec), 0);
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_FIXED, 1)), 256);
      EXPECT_EQ(to_hex(res_from(tool, 12)),
                "09 08 07 06 05 04 66 11 22 33 44 55 00 00 00 00");
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_XCVR, 1)), 256);
      EXPECT_EQ(to_hex(res_from(tool, 12)),
                "00 00 00 01 00 00 04 be 00 00 00 04");
    }
    // The server is stopped on its own while the back-end still runs, because the flag can only be
    // read from a living back-end.
    EXPECT_EQ(k852_be_nic_shutdown(be), 0);
    EXPECT_EQ(ff2(be) & K852_FF2_NIC, 0);
    stop_be(be);
    stop(h);
  });
}

TEST_F(Nic, RequestsThatDoNotFitAreRefusedOrDropped) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = serving(h, 2);
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      // One byte less than the 16 of a request header, so there is no complete request to answer.
      Bytes short_req = k852_pkt(K852_PKT_NIC_REQ, Bytes(15, 0));
      struct Case {
        const char* what;
        Bytes pkt;
        int answer;  // ACK status, 256 a response, -1 none
      };
      // A request without a full header or without its four action bytes is dropped in silence;
      // the others get a status. The index is checked before the operation: operation 9 is
      // unsupported on interface 0 but malformed on interface 7. Only the list ignores the index,
      // and K852_NIC_ALL is no interface to attach to, though it serves for a detach.
      const Case cases[] = {
          {"shorter than its header", short_req, -1},
          {"an attach without its action", nic_request(K852_NIC_OP_LOG, 0), -1},
          {"a subscription without its flag", nic_request(K852_NIC_OP_BUTTON, 0), -1},
          {"the list on any index", nic_request(K852_NIC_OP_IL, 9), 256},
          {"an attach to no interface", nic_request(K852_NIC_OP_LOG, 2, action(1)), K852_ACK_MALFORMED},
          {"an attach to all", nic_request(K852_NIC_OP_LOG, K852_NIC_ALL, action(1)), K852_ACK_MALFORMED},
          {"an unknown action", nic_request(K852_NIC_OP_LOG, 0, action(2)), K852_ACK_MALFORMED},
          {"fixed information of no interface", nic_request(K852_NIC_OP_FIXED, 2), K852_ACK_MALFORMED},
          {"the log poll", nic_request(K852_NIC_OP_LOG_POLL, 0), K852_ACK_NOT_SUPPORTED},
          {"an undefined operation", nic_request(9, 0), K852_ACK_NOT_SUPPORTED},
          {"an undefined operation on no interface", nic_request(9, 7), K852_ACK_MALFORMED},
          {"a short configuration", nic_request(K852_NIC_OP_CONFIG, 0, Bytes(135, 0)), K852_ACK_MALFORMED},
          {"a short LED mode", nic_request(K852_NIC_OP_LED, 0, Bytes(7, 0)), K852_ACK_MALFORMED},
          {"a register read without its head", nic_request(K852_NIC_OP_REG_READ, 0, Bytes(3, 0)), K852_ACK_MALFORMED},
          {"a write with less data than it says", nic_request(K852_NIC_OP_REG_WRITE, 0, regram(0x60, 4, {1, 2, 3})),
           K852_ACK_MALFORMED},
          {"a RAM read without its head", nic_request(K852_NIC_OP_RAM_READ, 0, Bytes(3, 0)), K852_ACK_MALFORMED},
      };
      for (const Case& c : cases) EXPECT_EQ(ask(tool, dev(), c.pkt), c.answer) << c.what;
      // The refusals must come from the server itself, before a callback is called.
      EXPECT_TRUE(g_exp.writes.empty());
      EXPECT_TRUE(g_exp.configs.empty());
      EXPECT_TRUE(g_exp.leds.empty());
      // The ACK carries the request's id.
      tool.send(nic_request(9, 0, {}, 0x0ABC), dev());
      ASSERT_TRUE(wait_count(tool, K852_PKT_ACK, tool.count(K852_PKT_ACK) + 1));
      EXPECT_EQ(cnip_rd16(tool.of(K852_PKT_ACK).back().payload().data() + 5), 0x0ABC);
    }
    stop_be(be);
    // The first back-end is stopped before this one starts on the same device, now with the six
    // callbacks null.
    k852_bectx* bare = serving(h, 1, false);
    {
      // Every request here has a valid index and a complete body, so nothing but the absent
      // callback can explain the status.
      Peer tool(cstest::addr(3), 0);
      // An exporter without operations: those requests are not supported.
      const Bytes none[] = {nic_request(K852_NIC_OP_CONFIG, 0, Bytes(136, 0)),
                            nic_request(K852_NIC_OP_COUNTERS, 0),
                            nic_request(K852_NIC_OP_LED, 0, Bytes(8, 0)),
                            nic_request(K852_NIC_OP_REG_READ, 0, regram(0, 1)),
                            nic_request(K852_NIC_OP_REG_WRITE, 0, regram(0, 1, {1})),
                            nic_request(K852_NIC_OP_RAM_READ, 0, regram(0, 1))};
      for (const Bytes& b : none) EXPECT_EQ(ask(tool, dev(), b), K852_ACK_NOT_SUPPORTED);
    }
    stop_be(bare);
    stop(h);
  });
}

TEST_F(Nic, LogPeersAttachOnceUpToFourAndLeaveInOrder) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = serving(h, 2);
    ASSERT_NE(be, nullptr);
    {
      std::vector<std::unique_ptr<Peer>> tools;
      // Six tools for a table of four: one to be turned away at first, and one that never
      // attaches.
      for (int i = 0; i < 6; ++i) tools.push_back(std::make_unique<Peer>(cstest::addr(uint8_t(10 + i)), 0));
      auto attach = [&](int t, uint8_t i, uint8_t a = 1) {
        return ask(*tools[size_t(t)], dev(), nic_request(K852_NIC_OP_LOG, i, action(a)));
      };
      auto port = [&](int t) { return tools[size_t(t)]->port(); };
      EXPECT_EQ(attach(0, 0), K852_ACK_OK);
      // A repeated attach is confirmed like the first but adds no second entry. A tool whose ACK
      // was lost can therefore simply ask again.
      EXPECT_EQ(attach(0, 0), K852_ACK_OK);
      EXPECT_EQ(log_ports(be, 0), (std::vector<uint16_t>{port(0)}));
      for (int t = 1; t < 4; ++t) EXPECT_EQ(attach(t, 0), K852_ACK_OK);
      EXPECT_EQ(attach(4, 0), K852_ACK_REFUSED);
      // The back-end keeps a peer count per interface beside the module's table, and the two have
      // to agree after each change.
      EXPECT_EQ(be->nic_logs[0], 4);
      // A detach closes the gap; the next one comes last.
      EXPECT_EQ(attach(1, 0, 0), K852_ACK_OK);
      EXPECT_EQ(attach(4, 0), K852_ACK_OK);
      // Tool 1 left the second place, so 2 and 3 moved up and 4 was added behind them.
      EXPECT_EQ(log_ports(be, 0), (std::vector<uint16_t>{port(0), port(2), port(3), port(4)}));
      // Detaching what is not attached changes nothing.
      EXPECT_EQ(attach(5, 0, 0), K852_ACK_OK);
      EXPECT_EQ(be->nic_logs[0], 4);
      // Index 255 detaches from every interface.
      EXPECT_EQ(attach(2, 1), K852_ACK_OK);
      // Tool 2 is attached to both interfaces at this point, and the single request has to take it
      // off each of them and lower both counts.
      EXPECT_EQ(attach(2, K852_NIC_ALL, 0), K852_ACK_OK);
      EXPECT_EQ(log_ports(be, 0), (std::vector<uint16_t>{port(0), port(3), port(4)}));
      EXPECT_TRUE(log_ports(be, 1).empty());
      EXPECT_EQ(be->nic_logs[0], 3);
      EXPECT_EQ(be->nic_logs[1], 0);
      // Leaving the channel drops every peer.
      ASSERT_EQ(k852_bectx_leave_chnl(be), 0);
      // The pause gives the server time to take in the event before its table is read.
      sleep_ms(50);
      EXPECT_TRUE(log_ports(be, 0).empty());
      EXPECT_EQ(be->nic_logs[0], 0);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(Nic, EveryFrameGoesToEveryTcpPeerOfItsInterfaceNumberedPerInterface) {
  run([&] {
    cnip_ccrtr_inst* h = tcp_device();
    k852_bectx* be = serving(h, 2);
    ASSERT_NE(be, nullptr);
    const uint32_t session = stat_of(h).session_id;
    {
      TcpTool a(cstest::addr(20), host_, devtest::kDevPort);
      TcpTool b(cstest::addr(21), host_, devtest::kDevPort);
      Peer udp(cstest::addr(22), 0);
      // Nobody listens: nothing is built.
      const uint32_t before = cnip_msg_alloc_cnt;
      EXPECT_EQ(mirror(be, 0, 0), 0);
      EXPECT_EQ(cnip_msg_alloc_cnt, before);
      a.send(nic_request(K852_NIC_OP_LOG, 0, action(1)));
      b.send(nic_request(K852_NIC_OP_LOG, 0, action(1)));
      // Tool b listens on both interfaces and a on the first alone. Three frames on interface 0
      // and one on interface 1 thus make 3 messages for a and 4 for b.
      b.send(nic_request(K852_NIC_OP_LOG, 1, action(1)));
      ASSERT_TRUE(a.wait(K852_PKT_ACK, 1));
      ASSERT_TRUE(b.wait(K852_PKT_ACK, 2));
      EXPECT_EQ(log_ports(be, 0), (std::vector<uint16_t>{a.address().port, b.address().port}));
      // A peer attached over UDP has no connection: its first data message
      // fails and it is detached.
      EXPECT_EQ(ask(udp, dev(), nic_request(K852_NIC_OP_LOG, 0, action(1))), K852_ACK_OK);
      for (uint8_t k = 0; k < 3; ++k) EXPECT_EQ(mirror(be, 0, k), 0);
      EXPECT_EQ(mirror(be, 1, 9), 0);
      EXPECT_EQ(mirror(be, 7, 9), 0);  // no such interface: nothing
      ASSERT_TRUE(a.wait(K852_PKT_DATA, 3));
      ASSERT_TRUE(b.wait(K852_PKT_DATA, 4));
      sleep_ms(50);
      EXPECT_EQ(udp.count(K852_PKT_DATA), 0u);
      EXPECT_EQ(log_ports(be, 0), (std::vector<uint16_t>{a.address().port, b.address().port}));
      for (const TcpTool* t : {&a, &b}) {
        std::vector<uint32_t> seq0, seq1;
        // In the packet header the session id is at bytes 8-11 and the sequence number at 12-15.
        // In the payload, byte 26 is the interface and byte 27 the tail length 14.
        for (const Pkt& p : t->of(K852_PKT_DATA)) {
          EXPECT_EQ(p.vendor(), k852_vendor_code);
          EXPECT_EQ(cnip_rd32(p.bytes.data() + 8), session);
          Bytes d = p.payload();
          ASSERT_EQ(d.size(), 28u);
          EXPECT_EQ(to_hex(Bytes(d.begin(), d.begin() + 11)), to_hex(Bytes(kFrame, kFrame + 11)));
          EXPECT_EQ(to_hex(Bytes(d.begin() + 12, d.begin() + 18)), "ab cd 00 01 00 00");
          EXPECT_EQ(d[27], 14);
          (d[26] == 0 ? seq0 : seq1).push_back(cnip_rd32(p.bytes.data() + 12));
          if (d[26] == 0) {
            // The mark equals the number of frames of this interface that came before, so the
            // frames arrived complete and in the order they were mirrored.
            EXPECT_EQ(d[11], seq0.size() - 1);
          }
        }
        // Both tools see the same numbers for the same frames, as the count belongs to the
        // interface and not to the peer. Interface 1 starts at 0 on its own.
        EXPECT_EQ(seq0, (std::vector<uint32_t>{0, 1, 2}));
        if (t == &b) {
          EXPECT_EQ(seq1, (std::vector<uint32_t>{0}));
        }
      }
      // Log polls every 10 s to each peer of each interface.
      const size_t polls = b.count(K852_PKT_NIC_REQ);
      sleep_ms(20000);
      // In 20 seconds there are two rounds, and b is a peer of two interfaces: 2 * 2 = 4 polls.
      // They come from the device, as requests to the tool.
      EXPECT_EQ(b.count(K852_PKT_NIC_REQ) - polls, 4u);
      EXPECT_EQ(a.of(K852_PKT_NIC_REQ).back().payload()[9], K852_NIC_OP_LOG_POLL);
      // A peer whose connection is gone is detached by a send that fails
      // (the first may find the new connection still being made).
      a.close();
      sleep_ms(50);
      EXPECT_EQ(mirror(be, 0, 3), 0);
      sleep_ms(20);
      EXPECT_EQ(mirror(be, 0, 4), 0);
      // Four messages from before and the two just mirrored. A peer whose send fails must not keep
      // the frame from the others.
      ASSERT_TRUE(b.wait(K852_PKT_DATA, 6));
      sleep_ms(50);
      EXPECT_EQ(log_ports(be, 0), (std::vector<uint16_t>{b.address().port}));
      // Marks 3 and 4 carried the numbers 3 and 4, so the lost peer left no gap in the numbering
      // for b.
      EXPECT_EQ(cnip_rd32(b.of(K852_PKT_DATA).back().bytes.data() + 12), 4u);
      // After the channel is left nothing goes out until a new attach.
      ASSERT_EQ(k852_bectx_leave_chnl(be), 0);
      sleep_ms(50);
      // Having no peers is not an error: the call still returns 0 and b's count stays at 6.
      EXPECT_EQ(mirror(be, 0, 5), 0);
      sleep_ms(50);
      EXPECT_EQ(b.count(K852_PKT_DATA), 6u);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(Nic, PortOperationsReachTheExporterAndTheirResultsTheTool) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = serving(h, 2);
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      // Counters: what the exporter leaves is all ones.
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_COUNTERS, 1)), 256);
      Bytes c = last_res(tool);
      ASSERT_EQ(c.size(), 68u);
      // Interface 1 starts at 100 * 2 = 200, and the eleventh counter, 40 bytes further on, is
      // 210. The three that the exporter did not touch fill the last 12 bytes.
      EXPECT_EQ(cnip_rd32(c.data() + 12), 200u);
      EXPECT_EQ(cnip_rd32(c.data() + 12 + 40), 210u);
      EXPECT_EQ(to_hex(Bytes(c.begin() + 56, c.end())), "ff ff ff ff ff ff ff ff ff ff ff ff");
      // The configuration and its result.
      k852_nic_config cfg{};
      cfg.flags = 0xCAFE0001;
      Bytes body(136);
      k852_nic_config_to_buffer(&cfg, body.data(), 136);
      // An operation that was carried out but failed is reported inside a regular response, -21 as
      // ff ff ff eb, and not by the status of an ACK.
      g_exp.config_result = -21;
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_CONFIG, 1, body)), 256);
      EXPECT_EQ(to_hex(res_from(tool, 12)), "ff ff ff eb 00 00 00 00");
      EXPECT_EQ(g_exp.configs, (std::vector<std::pair<int, uint32_t>>{{1, 0xCAFE0001}}));
      // The LED mode.
      EXPECT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_LED, 0, {0, 0, 0, 3, 0, 0, 0, 0})), K852_ACK_OK);
      EXPECT_EQ(g_exp.leds, (std::vector<std::pair<int, uint32_t>>{{0, 3}}));
      // Registers: read, write; failures answer 3.
      ASSERT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_REG_READ, 0, regram(0x20, 3))), 256);
      // From byte 9 on: operation 20, tag 5a and interface 0, then the address 00 20, the length
      // 00 03 and the three bytes read.
      EXPECT_EQ(to_hex(res_from(tool, 9)), "20 5a 00 00 20 00 03 20 21 22");
      // A write has nothing to return, so an ACK alone confirms it.
      EXPECT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_REG_WRITE, 0, regram(0x60, 2, {7, 8}))), K852_ACK_OK);
      ASSERT_EQ(g_exp.writes.size(), 1u);
      EXPECT_EQ(g_exp.writes[0].first, 0x60u);
      EXPECT_EQ(g_exp.writes[0].second, (Bytes{7, 8}));
      // From here on the exporter fails on well-formed requests, which gives the status refused,
      // as distinct from malformed or not supported.
      g_exp.fail = true;
      EXPECT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_REG_READ, 0, regram(0x20, 3))), K852_ACK_REFUSED);
      EXPECT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_REG_WRITE, 0, regram(0x60, 1, {7}))), K852_ACK_REFUSED);
      EXPECT_EQ(ask(tool, dev(), nic_request(K852_NIC_OP_RAM_READ, 0, regram(0x100, 4))), K852_ACK_REFUSED);
      // An owner address of 0 means that no snapshot is held. A failed RAM read must not leave one
      // behind, or other peers would be kept waiting for data that does not exist.
      EXPECT_EQ(module_of(be)->snapshot.owner.ip, 0u);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(Nic, ARamReadRepeatedWithItsIdIsAnsweredFromItsSnapshot) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = serving(h, 1);
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      Peer other(cstest::addr(4), 0);
      // The address is the same each time; the tests vary the peer, the id and the length, which
      // decide between snapshot, silence and a new read.
      auto read = [&](Peer& p, uint16_t id, uint16_t len = 4) {
        return ask(p, dev(), nic_request(K852_NIC_OP_RAM_READ, 0, regram(0x4000, len), id));
      };
      ASSERT_EQ(read(tool, 0x0701), 256);
      const Bytes first = last_res(tool);
      EXPECT_EQ(to_hex(Bytes(first.begin() + 12, first.end())), "40 00 00 04 10 10 10 10");
      // The time stamp at bytes 4-7 of the response tells the tool which snapshot the data belongs
      // to.
      const uint32_t stamp = cnip_rd32(first.data() + 4);
      // Again with the id, shorter: the snapshot's bytes and stamp, no read.
      ASSERT_EQ(read(tool, 0x0701, 2), 256);
      EXPECT_EQ(to_hex(res_from(tool, 12)), "40 00 00 02 10 10");
      EXPECT_EQ(cnip_rd32(last_res(tool).data() + 4), stamp);
      EXPECT_EQ(g_exp.ram_reads, 1);
      // Another peer meanwhile: no answer.
      EXPECT_EQ(read(other, 0x0801), -1);
      // A new id: read again, a larger stamp.
      ASSERT_EQ(read(tool, 0x0702), 256);
      EXPECT_EQ(to_hex(res_from(tool, 16)), "11 11 11 11");
      EXPECT_GT(cnip_rd32(last_res(tool).data() + 4), stamp);
      EXPECT_EQ(g_exp.ram_reads, 2);
      // Once the snapshot has expired the other peer is served.
      EXPECT_EQ(read(other, 0x0801), -1);
      // The pause outlasts the life of the snapshot. The other tool then succeeds with the id that
      // was ignored twice, so an ignored request leaves nothing behind.
      sleep_ms(3000);
      ASSERT_EQ(read(other, 0x0801), 256);
      EXPECT_EQ(g_exp.ram_reads, 3);
    }
    stop_be(be);
    stop(h);
  });
}

// A read of more than a CEA-852 packet can answer is refused at once: no
// port access, no snapshot that holds the other peers off, no check line
// and no pause; twenty of them do not delay another peer's DC.
TEST_F(Nic, AReadWhoseAnswerNoPacketHoldsIsRefusedAndHoldsNoOneUp) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = serving(h, 1);
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      Peer other(cstest::addr(4), 0);
      // The first two ask for the largest length the field can express, the third for a single
      // byte over the limit, which pins the boundary itself.
      const Bytes too_long[] = {nic_request(K852_NIC_OP_RAM_READ, 0, regram(0, 0xFFFF), 0x0901),
                                nic_request(K852_NIC_OP_REG_READ, 0, regram(0, 0xFFFF), 0x0902),
                                nic_request(K852_NIC_OP_RAM_READ, 0, regram(0, K852_NIC_REGRAM_RES_DATA_MAX + 1))};
      ::testing::internal::CaptureStderr();
      for (const Bytes& b : too_long) EXPECT_EQ(ask(tool, dev(), b), K852_ACK_MALFORMED);
      // These are sent without waiting, so they stand in the queue ahead of the other peer's
      // request. A pause on each refusal would add up and show in the time measured below.
      for (int i = 0; i < 20; ++i) tool.send(too_long[0], dev());
      const uint32_t t0 = rtems_clock_ticks_since_boot();
      other.send(k852_pkt(K852_PKT_DC_REQ, req(0x0A01)), dev());
      ASSERT_TRUE(wait_count(other, K852_PKT_DC, 1));
      // The arrival tick is compared with the tick taken just before the request went out;
      // unsigned subtraction stays right if the tick counter wraps.
      EXPECT_LT(other.of(K852_PKT_DC)[0].tick - t0, 50u);
      // This read is the proof that no snapshot was taken: one owned by the first tool would have
      // left the other peer without an answer.
      EXPECT_EQ(ask(other, dev(), nic_request(K852_NIC_OP_RAM_READ, 0, regram(0x4000, 4), 0x0A02)), 256);
      // Three refusals from the loop and twenty from the burst: each request was answered, none
      // dropped.
      ASSERT_TRUE(wait_count(tool, K852_PKT_ACK, 23));
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(err.find("ASSERT FAILED"), std::string::npos) << err;
      // The single read is the other peer's; the oversized ones never reached the exporter.
      EXPECT_EQ(g_exp.ram_reads, 1);
      EXPECT_EQ(g_exp.reg_reads, 0);
    }
    stop_be(be);
    stop(h);
  });
}

// A lock callback that reports the configuration as locked at all times.
int locked() { return 1; }

TEST_F(Nic, WhileTheConfigurationIsLockedOnAChannelWithoutMd5NobodyTakesAPort) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = serving(h, 1);
    ASSERT_NE(be, nullptr);
    // The lock callback is set without naming a back-end, so it has to be taken out again below,
    // or it would stay in force for the tests that follow.
    k852_be_set_config_lock(locked);
    {
      Peer tool(cstest::addr(3), 0);
      // The bodies are complete and the indexes valid, and the exporter offers all operations, so
      // the lock alone accounts for the refusals.
      const Bytes refused[] = {
          nic_request(K852_NIC_OP_LOG, 0, action(1)),         nic_request(K852_NIC_OP_CONFIG, 0, Bytes(136, 0)),
          nic_request(K852_NIC_OP_LED, 0, Bytes(8, 0)),       nic_request(K852_NIC_OP_BUTTON, 0, action(1)),
          nic_request(K852_NIC_OP_REG_READ, 0, regram(0, 1)), nic_request(K852_NIC_OP_REG_WRITE, 0, regram(0, 1, {1})),
          nic_request(K852_NIC_OP_RAM_READ, 0, regram(0, 1))};
      for (const Bytes& b : refused) EXPECT_EQ(ask(tool, dev(), b), K852_ACK_REFUSED);
      EXPECT_TRUE(g_exp.configs.empty() && g_exp.leds.empty() && g_exp.writes.empty());
      EXPECT_EQ(g_exp.reg_reads + g_exp.ram_reads, 0);
      EXPECT_EQ(be->nic_logs[0], 0);
      // These operations only report and change nothing at the port, so the lock leaves them open.
      for (uint8_t op : {K852_NIC_OP_IL, K852_NIC_OP_FIXED, K852_NIC_OP_XCVR, K852_NIC_OP_COUNTERS}) {
        EXPECT_EQ(ask(tool, dev(), nic_request(op, 0)), 256) << int(op);
      }
    }
    k852_be_set_config_lock(nullptr);
    stop_be(be);
    stop(h);
  });
}

TEST_F(Nic, TheButtonMessageGoesToTheLastSubscriber) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = serving(h, 2);
    ASSERT_NE(be, nullptr);
    {
      Peer a(cstest::addr(3), 0);
      Peer b(cstest::addr(4), 0);
      // Without a subscriber the call succeeds and sends nothing.
      EXPECT_EQ(k852_be_nic_send_button_msg(be, 1), 0);
      EXPECT_EQ(ask(a, dev(), nic_request(K852_NIC_OP_BUTTON, 0, action(1))), K852_ACK_OK);
      // There is a single place for a subscriber: b takes it over from a, and a is not told.
      EXPECT_EQ(ask(b, dev(), nic_request(K852_NIC_OP_BUTTON, 0, action(1))), K852_ACK_OK);
      // Only the subscriber unsubscribes.
      EXPECT_EQ(ask(a, dev(), nic_request(K852_NIC_OP_BUTTON, 0, action(0))), K852_ACK_OK);
      // The request of a was confirmed but had no effect, so the message still has to reach b and
      // nobody else.
      EXPECT_EQ(k852_be_nic_send_button_msg(be, 1), 0);
      ASSERT_TRUE(wait_count(b, K852_PKT_BUTTON, 1));
      EXPECT_EQ(to_hex(b.of(K852_PKT_BUTTON)[0].payload()), "01 00 00 00 00 00 00 00");
      EXPECT_EQ(a.count(K852_PKT_BUTTON), 0u);
      EXPECT_EQ(ask(b, dev(), nic_request(K852_NIC_OP_BUTTON, 0, action(0))), K852_ACK_OK);
      // An address of 0 means that nobody is subscribed; this time the request came from the
      // subscriber itself.
      EXPECT_EQ(module_of(be)->button.ip, 0u);
    }
    stop_be(be);
    stop(h);
  });
}

// Frames mirrored from a port's task while the back-end goes.
k852_bectx* g_mirror_be;
// These are globals because the task's entry is a lambda without captures. The flag is volatile so
// that the task's loop reads it anew on each pass and sees the test clear it.
volatile bool g_mirroring;
int g_mirrored, g_refused;

TEST_F(Nic, FramesMirroredDuringAndAfterTheShutdownTouchNoFreedMemory) {
  run([&] {
    cnip_ccrtr_inst* h = tcp_device();
    g_mirror_be = serving(h, 1);
    ASSERT_NE(g_mirror_be, nullptr);
    g_mirrored = g_refused = 0;
    {
      TcpTool t(cstest::addr(20), host_, devtest::kDevPort);
      t.send(nic_request(K852_NIC_OP_LOG, 0, action(1)));
      ASSERT_TRUE(t.wait(K852_PKT_ACK, 1));
      // The flag must be set before the task starts, or its loop would end at once.
      g_mirroring = true;
      rtems_id id = 0;
      ASSERT_EQ(rtems_task_create(rtems_build_name('M', 'I', 'R', 'R'), 70, 16384, RTEMS_PREEMPT, 0, &id),
                RTEMS_SUCCESSFUL);
      ASSERT_EQ(rtems_task_start(
                    id,
                    [](rtems_task_argument) {
                      while (g_mirroring) {
                        if (mirror(g_mirror_be, 0, 0) == 0) {
                          // A return of 0 means that the back-end took the frame, any other value
                          // that it is going or gone. The two counters keep these phases apart.
                          ++g_mirrored;
                        } else {
                          ++g_refused;
                        }
                        // One tick of sleep per frame lets the other tasks run; without it the
                        // loop would never block.
                        rtems_task_wake_after(1);
                      }
                      // An RTEMS task must not return from its entry function, so it deletes
                      // itself.
                      rtems_task_delete(RTEMS_SELF);
                    },
                    0),
                RTEMS_SUCCESSFUL);
      // Twenty messages at the tool show that frames really flow before the shutdown begins, so
      // that it meets a task in the middle of its work.
      ASSERT_TRUE(t.wait(K852_PKT_DATA, 20));
      // The task keeps mirroring through the whole shutdown and for 50 ms after it, still with the
      // old pointer. Those late calls have to be turned away with an error.
      stop_be(g_mirror_be);
      sleep_ms(50);
      const int refused = g_refused;
      EXPECT_GT(refused, 0);
      g_mirroring = false;
      // The task needs a moment to see the flag and end before the device is stopped.
      sleep_ms(10);
    }
    EXPECT_GT(g_mirrored, 0);
    stop(h);
  });
}

}  // namespace
}  // namespace k852test

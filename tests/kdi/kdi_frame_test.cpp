// The frame path: frames between two chip ports on one channel, the receive
// ring and its trailer, the address filter on the chip path, transmit
// buffers and software queues, event registrations and chip errors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_l3.h"
#include "firmware/kdi/kdi_mni.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;

// Bit 10 takes the node's unique id in any domain. kUnconfigured adds bits 0 and 1, which take
// broadcasts in any domain and to any subnet.
constexpr uint32_t kConfigured = 0x20010400;
constexpr uint32_t kUnconfigured = 0x20010403;
// Bit 12 accepts frames whatever their address. Bit 16 is clear here, so the test of injected
// frames adds it for its long ones.
constexpr uint32_t kPromiscuous = 0x20001000;

const std::vector<uint8_t> kDomain = {0x11};
const std::vector<uint8_t> kOther = {0x22};

// Sums up the callbacks since the last reset: events are collected with OR, while handle and user
// are those of the latest call. Tests clear it before they register.
struct Calls {
  int n = 0;
  uint32_t events = 0;
  KdiHandle handle = 0;
  KdiUser user = 0;
};
Calls g_calls;
void record_call(KdiHandle h, uint32_t events, KdiUser user) {
  ++g_calls.n;
  g_calls.events |= events;
  g_calls.handle = h;
  g_calls.user = user;
}

// Port 2 as node 5/7 in domain 0x11.
void make_node(KdiHandle h) {
  auto e = domain_entry(kDomain, 5, 7);
  ASSERT_EQ(KdiSetDomainTE(h, 0, e.data()), KDI_OK);
}

// The receiver's ring should be empty at the start, since read_record() takes the oldest record.
// An empty result means that nothing arrived within 20 ticks.
std::vector<uint8_t> send_and_take(KdiHandle from, KdiHandle to, const std::vector<uint8_t>& f) {
  uint32_t written = 0;
  EXPECT_EQ(KdiWritePacket(from, f.data(), uint32_t(f.size()), &written, 0, 8), KDI_OK);
  EXPECT_EQ(written, f.size());
  if (!wait_record(to, 20)) return {};
  return read_record(to);
}

class KdiFrames : public ::testing::TestWithParam<int> {};

// Revision 4 filters in the controller, revision 3 in the driver after
// reception, and -1 stands for a chip port configured to filter in software.
TEST_P(KdiFrames, AFrameArrivesWithItsTrailer) {
  BoardSetup s;
  // The value -1 runs on a revision 4 controller too; what sets it apart is bit 0 of b[0], set
  // below before the configuration is applied.
  s.revision = GetParam() < 0 ? 4 : uint8_t(GetParam());
  run_board(s, [&] {
    media::cea709::Tap tap;
    media::cea709::tap_attach(&tap, "c1");
    KdiHandle a = open_port("KdiPort1", kUnconfigured);
    KdiHandle b = KdiOpen("KdiPort2");
    KdiConfig c = config_for(10, 1, kConfigured);
    if (GetParam() < 0) c.b[0] |= 1;
    ASSERT_EQ(KdiSetConfig(b, &c, nullptr), KDI_OK);
    make_node(b);
    g_calls = {};
    // Registered before the frame is sent, so the callback comes from reception itself and not
    // from a record already present. Timeout 0 makes it a single call.
    ASSERT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE, nullptr, record_call, 77, 0), KDI_OK);
    auto f = frame_broadcast(1, 1, 0, kDomain, 4);
    auto rec = send_and_take(a, b, f);
    // The trailer is two CRC bytes, high byte first, and four status bytes. The CRC covers the
    // frame alone.
    ASSERT_EQ(rec.size(), f.size() + 6);
    EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.begin() + long(f.size())), f);
    uint16_t crc = L2CRC(f.data(), f.size());
    EXPECT_EQ(rec[f.size()], crc >> 8);
    EXPECT_EQ(rec[f.size() + 1], crc & 0xFF);
    const uint8_t* st = &rec[f.size() + 2];
    // Works out to 0x92. The header length in the next byte counts two leading bytes, source
    // subnet and node, destination subnet and one domain byte: 6, stored as 0x30.
    EXPECT_EQ(st[0], 0x02 | 0x10 | (4 << 5));  // accepted, addressed in domain 0, broadcast
    EXPECT_EQ(st[1], (6 << 3));                // APDU, header of 6 bytes
    EXPECT_EQ(st[2], (1 << 2) | 0x40);         // 1-byte domain, domain 0 matches
    EXPECT_EQ(st[3], 0);                       // destination subnet 0
    EXPECT_EQ(g_calls.n, 1);
    EXPECT_EQ(g_calls.events, KDI_EVENT_RECEIVE);
    EXPECT_EQ(g_calls.handle, b);
    EXPECT_EQ(g_calls.user, 77u);
    auto seen = media::cea709::tap_frames(&tap);
    // Exactly one frame went over the channel, with its CRC but without the status bytes, which
    // exist on the receiving side only.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], media::cea709::with_crc(f.data(), f.size()));
    // Starts at a value that cannot be right, so the 0 below proves that the call wrote it.
    uint32_t len = 99;
    EXPECT_EQ(KdiGetPacketLength(b, &len), KDI_OK);
    EXPECT_EQ(len, 0u);
    media::cea709::tap_detach(&tap);
  });
}

// A frame with the expected outcome under kConfigured, kUnconfigured and filter word 0, in that
// order.
struct FilterCase {
  const char* what;
  std::vector<uint8_t> frame;
  bool configured, unconfigured, disabled;
};

TEST_P(KdiFrames, FilterWordsAndAddressTablesDecide) {
  static const uint8_t kId[6] = {0x00, 0x0C, 0x4A, 0x10, 0x20, 0x31};  // port 2's unique id
  static const uint8_t kOtherId[6] = {0x00, 0x0C, 0x4A, 0x10, 0x20, 0x99};
  // Word 0 still takes frames that match the tables: broadcasts in the domain, the unique id, the
  // node's address and its group. The other words only widen broadcasts and the unique id, so a
  // foreign node, group or unique id is rejected in all three columns.
  const FilterCase cases[] = {
      {"broadcast in the domain", frame_broadcast(1, 1, 0, kDomain), true, true, true},
      {"broadcast to the subnet", frame_broadcast(1, 1, 5, kDomain), true, true, true},
      {"broadcast to another subnet", frame_broadcast(1, 1, 6, kDomain), false, true, false},
      {"broadcast in another domain", frame_broadcast(1, 1, 0, kOther), false, true, false},
      {"unique id in another domain", frame_unique(1, 1, 0, kId, kOther), true, true, false},
      {"unique id in the domain", frame_unique(1, 1, 0, kId, kDomain), true, true, true},
      {"another unique id", frame_unique(1, 1, 0, kOtherId, kDomain), false, false, false},
      {"subnet/node of the node", frame_subnet_node(1, 1, 5, 7, kDomain), true, true, true},
      {"another node", frame_subnet_node(1, 1, 5, 8, kDomain), false, false, false},
      // Unconfigured, domain 1 (unused) takes broadcasts from anywhere.
      {"own source", frame_broadcast(5, 7, 0, kDomain), false, true, false},
      {"member group", frame_group(1, 1, 3, kDomain), true, true, true},
      {"other group", frame_group(1, 1, 4, kDomain), false, false, false},
  };
  BoardSetup s;
  s.revision = GetParam() < 0 ? 4 : uint8_t(GetParam());
  run_board(s, [&] {
    KdiHandle a = open_port("KdiPort1", kUnconfigured);
    KdiHandle b = KdiOpen("KdiPort2");
    KdiConfig c = config_for(10, 1, 0);
    if (GetParam() < 0) c.b[0] |= 1;
    ASSERT_EQ(KdiSetConfig(b, &c, nullptr), KDI_OK);
    uint8_t id[6];
    ASSERT_EQ(KdiSetNodeId(b, kId), KDI_OK);
    ASSERT_EQ(KdiGetNodeId(b, id), KDI_OK);
    EXPECT_EQ(std::memcmp(id, kId, 6), 0);
    make_node(b);
    // Group 3 in domain 0 is the one membership set here; group 4 is therefore the foreign group
    // of the table.
    ASSERT_EQ(KdiSetGroup(b, 0, 3, 1), KDI_OK);
    for (uint32_t filter : {kConfigured, kUnconfigured, 0u}) {
      ASSERT_EQ(KdiSetFilter(b, filter), KDI_OK);
      // Read back after each change, so a wrong outcome below can be told from a filter word that
      // was not stored.
      uint32_t back = 0;
      ASSERT_EQ(KdiGetFilter(b, &back), KDI_OK);
      EXPECT_EQ(back, filter);
      for (const FilterCase& fc : cases) {
        bool want = filter == kConfigured ? fc.configured : filter == kUnconfigured ? fc.unconfigured : fc.disabled;
        uint32_t written = 0;
        ASSERT_EQ(KdiWritePacket(a, fc.frame.data(), uint32_t(fc.frame.size()), &written, 0, 8), KDI_OK);
        // A rejected frame costs the whole wait, since silence is the only sign of rejection.
        bool got = wait_record(b, 5);
        EXPECT_EQ(got, want) << fc.what << " with filter 0x" << std::hex << filter;
        // Empties the ring, so that a record from this case cannot answer for the next one.
        while (!read_record(b).empty()) {
        }
      }
    }
    // Promiscuous: even the node's own frames.
    ASSERT_EQ(KdiSetFilter(b, kPromiscuous), KDI_OK);
    auto own = frame_broadcast(5, 7, 0, kDomain);
    EXPECT_FALSE(send_and_take(a, b, own).empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Revisions, KdiFrames, ::testing::Values(4, 3, -1));

// The header with an empty domain takes 5 bytes, so n - 5 are data and f[5] is the first of them.
// n must be at least 6, or there is no byte for the tag.
std::vector<uint8_t> sized(size_t n, uint8_t tag) {
  auto f = frame_broadcast(1, 1, 0, {}, n - 5);
  f[5] = tag;
  return f;
}

// Records of 64 bytes fill the 2048-byte ring; a frame that does not fit
// stays in the controller until a read makes room, and records wrap.
TEST(KdiRing, AFrameThatDoesNotFitWaitsAndRecordsWrap) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    std::vector<std::vector<uint8_t>> sent;
    // The two ticks let the frame cross the unpaced channel and reach the driver before the ring
    // is examined or the next frame goes out.
    auto put = [&](size_t n, uint8_t tag) {
      auto f = sized(n, tag);
      uint32_t w = 0;
      ASSERT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
      rtems_task_wake_after(2);
      sent.push_back(f);
    };
    // A record takes 2 bytes of length, the frame and 6 trailer bytes: 2 + 10 + 6 = 18 here and 64
    // for a 56-byte frame. 18 + 31 * 64 = 2002 leaves 46 of the 2048.
    put(10, 0);                                       // record of 18 bytes
    for (uint8_t i = 1; i <= 31; ++i) put(56, i);     // 31 x 64: 46 bytes stay free
    EXPECT_EQ(KdiDevices[1].ring_free, 46u);
    put(39, 32);                                      // needs 47: one byte more than free
    EXPECT_EQ(KdiDevices[1].ring_free, 46u);
    // The length of the waiting frame counts frame and trailer without the 2 length bytes: 39 + 6
    // = 45.
    EXPECT_EQ(KdiDevices[1].pending_len, 45u);
    EXPECT_EQ(read_record(b).size(), 16u);            // frees 18: the waiting frame moves in
    EXPECT_EQ(KdiDevices[1].pending_len, 0u);
    EXPECT_EQ(KdiDevices[1].ring_free, 64u - 47u);
    // An exact fit is accepted and the ring may become completely full: 2 + 9 + 6 = 17.
    put(9, 33);                                       // needs exactly the 17 left
    EXPECT_EQ(KdiDevices[1].ring_free, 0u);
    put(9, 34);                                       // waits again
    EXPECT_EQ(KdiDevices[1].pending_len, 15u);
    // Starts at 1 because the first record has been read. Frame 34 is still in the controller at
    // this point and moves in as reads free space, so arrival order must hold across the wait.
    // Record 32 starts 46 bytes before the end and needs 47, so its last byte wraps.
    for (size_t i = 1; i < sent.size(); ++i) {
      auto rec = read_record(b);
      ASSERT_EQ(rec.size(), sent[i].size() + 6) << i;
      EXPECT_EQ(std::vector<uint8_t>(rec.begin(), rec.end() - 6), sent[i]) << i;  // also the wrapped one
    }
    EXPECT_TRUE(read_record(b).empty());
  });
}

// A read into a buffer shorter than the record takes what fits, also
// across the ring's end, and the rest of the record is lost.
TEST(KdiRing, AShortReadCutsARecordThatWraps) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    auto put = [&](size_t n, uint8_t tag) {
      auto f = sized(n, tag);
      uint32_t w = 0;
      EXPECT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
      rtems_task_wake_after(2);
      return f;
    };
    put(10, 0);                                    // record of 18 bytes
    for (uint8_t i = 1; i <= 31; ++i) put(56, i);  // 31 x 64: the next record starts 46 bytes before the end
    EXPECT_EQ(read_record(b).size(), 16u);
    // The rest of the test depends on this position, so it stops here if the layout of the records
    // ever changes.
    ASSERT_EQ(KdiDevices[1].ring_wr, KDI_RING_SIZE - 46);
    const auto wrapped = put(40, 32);              // 2 + 46 bytes: 44 of them before the end
    for (int i = 0; i < 31; ++i) EXPECT_EQ(read_record(b).size(), 62u) << i;
    // One byte more than the 44 that lie before the end and one less than the full 46, so the read
    // both crosses the wrap and cuts the record.
    uint8_t buf[45];
    uint32_t len = 0;
    ASSERT_EQ(KdiReadPacket(b, buf, sizeof buf, &len), KDI_OK);
    ASSERT_EQ(len, 45u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 40), wrapped);
    EXPECT_TRUE(read_record(b).empty()) << "the rest of the record is gone";
  });
}

TEST(KdiTransmit, ArgumentsAndTheBufferOfAFrame) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    const int port = port_ids()[0];
    std::vector<uint8_t> big(8192, 0);
    uint32_t w = 123;
    // Two bytes are below the shortest frame. The count is set to 0 on an error as well, so the
    // old 123 must be gone.
    EXPECT_EQ(KdiWritePacket(a, big.data(), 2, &w, 0, 8), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(KdiWritePacket(a, big.data(), 8192, &w, 0, 8), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiWritePacket(a, nullptr, 0, &w, 0, 8), KDI_OK);  // only starts what the chip holds
    EXPECT_EQ(KdiWritePacket(a, big.data(), 3, &w, KDI_XMT_WAIT_SENT, 8), KDI_ERROR_NOT_SUPPORTED);
    // The normal buffer has 260 bytes: a record must stay below that.
    EXPECT_EQ(KdiWritePacket(a, big.data(), 258, &w, 0, 8), KDI_ERROR_BUFFER_SIZE);
    EXPECT_EQ(KdiWritePacket(a, big.data(), 257, &w, 0, 8), KDI_OK);
    EXPECT_EQ(w, 257u);
    // Gives the long frame time to leave, so that the buffer has room for the cases below.
    rtems_task_wake_after(2);  // sent
    struct Case {
      uint8_t byte0;
      uint32_t flags;
      bool priority;
    };
    // Without flags, bit 7 of the first byte selects the priority buffer. One flag forces that
    // buffer for a frame without the bit, another disregards the bit.
    const Case cases[] = {{0x00, 0, false}, {0x80, 0, true}, {0x00, KDI_XMT_PRIORITY, true},
                          {0x80, KDI_XMT_IGNORE_PRIORITY_BIT, false}, {0x80, 3, true}};
    // Joins two neighbouring registers, high byte first, into a 16-bit pointer.
    auto ptr = [&](unsigned r) { return uint32_t(hw::quenel::reg(port, r)) << 8 | hw::quenel::reg(port, r + 1); };
    for (const Case& c : cases) {
      uint32_t prio0 = ptr(150);
      uint32_t norm0 = ptr(154);
      uint8_t f[5] = {c.byte0, 0, 1, 0x81, 0};
      // Not starting the transmitter keeps the frame in the chip, so a pointer that moves shows
      // which buffer the write went into. Exactly one of the two must move.
      ASSERT_EQ(KdiWritePacket(a, f, 5, &w, c.flags | KDI_XMT_NO_START, 8), KDI_OK);
      EXPECT_EQ(ptr(150) != prio0, c.priority) << int(c.byte0) << " " << c.flags;
      EXPECT_EQ(ptr(154) != norm0, !c.priority) << int(c.byte0) << " " << c.flags;
    }
  });
}

TEST(KdiTransmit, QueuedFramesKeepTheirOrderPerBuffer) {
  BoardSetup s;
  // At this rate a 200-byte frame with its CRC takes 202 * 8 / 78125 s, about 20.7 ms, which is
  // ample time to fill the queue behind it.
  s.bit_rate = 78125;  // the chip buffer stays busy while a frame is on the wire
  run_board(s, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    auto big1 = sized(200, 1);
    auto big2 = sized(200, 2);
    auto small = sized(20, 3);
    const uint64_t t0 = cpu::now_ns();
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(a, big1.data(), 200, &w, 0, 8), KDI_OK);
    ASSERT_EQ(KdiWritePacket(a, big2.data(), 200, &w, 0, 8), KDI_OK);  // no room in the chip: queued
    ASSERT_EQ(KdiWritePacket(a, small.data(), 20, &w, 0, 8), KDI_OK);  // would fit, but must not overtake
    auto big3 = sized(200, 4);
    ASSERT_EQ(KdiWritePacket(a, big3.data(), 200, &w, 0, 8), KDI_OK);
    // One frame is in the chip and three are queued (big2, small and big3), so a fifth is refused
    // and reports 0 bytes written.
    EXPECT_EQ(KdiWritePacket(a, big3.data(), 200, &w, 0, 8), KDI_ERROR_QUEUE_FULL);
    EXPECT_EQ(w, 0u);
    for (const auto* f : {&big1, &big2, &small, &big3}) {
      ASSERT_TRUE(wait_record(b, 200));
      auto rec = read_record(b);
      ASSERT_EQ(rec.size(), f->size() + 6);
      // The tag in the first data byte identifies the frame; three of the four have the same size,
      // so the size alone would not prove the order.
      EXPECT_EQ(rec[5], (*f)[5]);
    }
    // Back to back on the wire: 3 x 202 and 22 bytes (CRC included) at 78125 bit/s.
    EXPECT_EQ(media::cea709::busy_until_ns("c1") - t0 >= (3ull * 202 + 22) * 8 * 1000000000ull / 78125, true);
  });
}

// A second set of counters, so a test can tell which of two registrations was called.
Calls g_other;
void other_call(KdiHandle, uint32_t events, KdiUser) {
  ++g_other.n;
  g_other.events |= events;
}

// Carries the arguments into the helper task and its result back. The task has to make the call
// itself, because a registration belongs to the task that makes it.
struct RegArgs {
  KdiHandle h;
  KdiEventCallback cb;
  uint32_t result;
};
void register_from_task(rtems_task_argument arg) {
  auto* r = reinterpret_cast<RegArgs*>(arg);
  r->result = KdiWaitForEvent(r->h, KDI_EVENT_RECEIVE, nullptr, r->cb, 0, 0);
}
uint32_t register_in_new_task(KdiHandle h, KdiEventCallback cb, char tag) {
  static RegArgs args;
  // 99 is none of the results expected by the tests, so it would show that the task had not run.
  args = {h, cb, 99};
  rtems_id id = 0;
  rtems_task_create(rtems_build_name('R', 'E', 'G', tag), 1, 4096, 0, 0, &id);
  rtems_task_start(id, register_from_task, reinterpret_cast<rtems_task_argument>(&args));
  return args.result;  // the new task is more urgent: it has run already
}

TEST(KdiEvents, RegistrationRules) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    uint32_t ev = 0;
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_NORMAL_FREE, &ev, record_call, 0, 0), KDI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_PRIORITY_FREE | 4, &ev, record_call, 0, 0), KDI_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(KdiWaitForEvent(b, 0, &ev, record_call, 0, 0), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiWaitForEvent(b, 0x1, &ev, record_call, 0, 0), KDI_ERROR_OUT_OF_RANGE);  // no accepted bit
    // A task's second registration replaces its first.
    g_calls = {};
    // The two calls differ in the user value only. Were the second stored beside the first, both
    // slots of the device would be taken and the first helper task below would find none.
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE, nullptr, record_call, 1, 0), KDI_OK);
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE, nullptr, record_call, 2, 0), KDI_OK);
    // This task holds one slot and the first helper takes the other, so the second helper is
    // turned away.
    EXPECT_EQ(register_in_new_task(b, other_call, '1'), KDI_OK);
    EXPECT_EQ(register_in_new_task(b, other_call, '2'), KDI_ERROR_NO_SLOT);
    // Mask 0 removes this task's registration.
    EXPECT_EQ(KdiWaitForEvent(b, 0, nullptr, record_call, 0, 0), KDI_OK);
    g_other = {};
    auto f = frame_broadcast(1, 1, 0, {});
    EXPECT_FALSE(send_and_take(a, b, f).empty());
    EXPECT_EQ(g_calls.n, 0);
    EXPECT_EQ(g_other.n, 1);  // one-shot
    EXPECT_FALSE(send_and_take(a, b, f).empty());
    EXPECT_EQ(g_other.n, 1);
  });
}

TEST(KdiEvents, PresentEventsAnswerAtOnce) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    auto f = frame_broadcast(1, 1, 0, {});
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
    // Looks at the length without reading, so the record is still there when the waits below ask
    // for it.
    ASSERT_TRUE(wait_record(b));
    g_calls = {};
    uint32_t ev = 0;
    // The callback runs inside this call, which also reports the event in ev. Since the request is
    // then satisfied, neither slot may stay occupied.
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE, &ev, record_call, 5, 0), KDI_OK);
    EXPECT_EQ(g_calls.n, 1);
    EXPECT_EQ(ev, KDI_EVENT_RECEIVE);
    EXPECT_EQ(KdiDevices[1].reg[0].mask | KdiDevices[1].reg[1].mask, 0u);  // not registered
    // Without a callback the present events come back in the word.
    ev = 0;
    // Both events are already present, so the call returns them together and does not block for
    // the 1000 ticks it was given.
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE | KDI_EVENT_CHANGED, &ev, nullptr, 0, 1000), KDI_OK);
    EXPECT_EQ(ev, KDI_EVENT_RECEIVE | KDI_EVENT_CHANGED);
    // A persistent registration is called at once and stays.
    g_calls = {};
    // The largest timeout value makes the registration persistent. The record still in the ring
    // gives the first call, and the three frames below give one each, which makes 4.
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE, nullptr, record_call, 5, 0xFFFFFFFFu), KDI_OK);
    EXPECT_EQ(g_calls.n, 1);
    read_record(b);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(send_and_take(a, b, f).empty());
    EXPECT_EQ(g_calls.n, 4);
  });
}

// Handed over through a global, since the task below does not use its argument.
struct Sender {
  KdiHandle h;
  std::vector<uint8_t> f;
};
Sender g_sender;
void send_later(rtems_task_argument) {
  // Sleeps first, so that the test task is already blocked in its wait when the frame goes out.
  rtems_task_wake_after(30);
  uint32_t w = 0;
  KdiWritePacket(g_sender.h, g_sender.f.data(), uint32_t(g_sender.f.size()), &w, 0, 8);
}

TEST(KdiEvents, BlockingWaitsEndOnTheEventOrOnTheTimeout) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    // Starts at a nonzero value, so the check below shows that a timeout clears the event word.
    uint32_t ev = 7;
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE, &ev, nullptr, 0, 50), KDI_ERROR_TIMEOUT);
    EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, 50u);
    EXPECT_EQ(ev, 0u);
    // A wait that times out must give its slot back, or two of them would leave no room for
    // further registrations.
    EXPECT_EQ(KdiDevices[1].reg[0].mask | KdiDevices[1].reg[1].mask, 0u);
    g_sender = {a, frame_broadcast(1, 1, 0, {})};
    rtems_id id = 0;
    // Priority 5 is more urgent than the test's 10, so the task runs at once and its 30 ticks
    // begin before the wait does. The bounds below allow two ticks for the delivery.
    rtems_task_create(rtems_build_name('S', 'E', 'N', 'D'), 5, 4096, 0, 0, &id);
    rtems_task_start(id, send_later, 0);
    t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_RECEIVE, &ev, nullptr, 0, 1000), KDI_OK);
    EXPECT_EQ(ev, KDI_EVENT_RECEIVE);
    uint32_t waited = rtems_clock_ticks_since_boot() - t0;
    EXPECT_GE(waited, 30u);
    EXPECT_LE(waited, 32u);
    // A wait that ends on its event must clear its waiting mark in both slots.
    EXPECT_EQ(KdiDevices[1].reg[0].waiting | KdiDevices[1].reg[1].waiting, 0);
  });
}

TEST(KdiEvents, ChipErrorsAreSignalledOnceUntilRead) {
  run_board(BoardSetup{}, [] {
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    const int port = port_ids()[1];
    g_calls = {};
    // The registration is persistent, so a missing second call comes from the unread error and not
    // from a spent registration.
    ASSERT_EQ(KdiWaitForEvent(b, KDI_EVENT_CHIP_ERROR, nullptr, record_call, 0, 0xFFFFFFFFu), KDI_OK);
    hw::quenel::raise_xmt_buffer_error(port);
    rtems_task_wake_after(1);
    hw::quenel::raise_xmt_buffer_error(port);
    rtems_task_wake_after(1);
    EXPECT_EQ(g_calls.n, 1);
    EXPECT_EQ(g_calls.events, KDI_EVENT_CHIP_ERROR);
    // Reading returns the error and clears it, as the second read shows with 0. After that a new
    // error is signalled again and brings the count to 2.
    uint32_t e = 0;
    EXPECT_EQ(KdiGetLastError(b, &e), KDI_OK);
    EXPECT_EQ(e, KDI_LAST_ERROR_XMT_BUFFER);
    EXPECT_EQ(KdiGetLastError(b, &e), KDI_OK);
    EXPECT_EQ(e, 0u);
    hw::quenel::raise_xmt_buffer_error(port);
    rtems_task_wake_after(1);
    EXPECT_EQ(g_calls.n, 2);
  });
}

// A record longer than the whole ring could never be taken: it is a receive
// buffer error at once, not a frame that waits for ever.
TEST(KdiEvents, AFrameLongerThanTheRingIsAReceiveBufferError) {
  BoardSetup s;
  // Gives the controller room for the 2100-byte frame, so that the 2048-byte ring is what stops
  // it. The default of 1024 bytes could not hold the frame at all.
  s.mem_size = 16384;
  run_board(s, [] {
    KdiHandle b = KdiOpen("KdiPort2");
    KdiConfig c = config_for(10, 1, kPromiscuous);
    c.W(13) = 16384;
    c.W(15) = 8192;
    ASSERT_EQ(KdiSetConfig(b, &c, nullptr), KDI_OK);
    g_calls = {};
    ASSERT_EQ(KdiWaitForEvent(b, KDI_EVENT_CHIP_ERROR, nullptr, record_call, 0, 0), KDI_OK);
    media::cea709::Tap tap;
    media::cea709::tap_attach(&tap, "c1");
    // Sent from the tap straight onto the channel, which needs neither a second port nor its
    // transmit limits.
    ASSERT_TRUE(media::cea709::tap_send(&tap, sized(2100, 1)));
    rtems_task_wake_after(2);
    EXPECT_EQ(g_calls.n, 1);
    uint32_t e = 0;
    EXPECT_EQ(KdiGetLastError(b, &e), KDI_OK);
    EXPECT_EQ(e, KDI_LAST_ERROR_RCV_BUFFER);
    EXPECT_EQ(KdiGetLastError(b, &e), KDI_OK);
    EXPECT_EQ(e, 0u);
    // Nothing may stay pending: no read could ever free enough space for this frame, and it would
    // hold up those behind it.
    EXPECT_EQ(KdiDevices[1].pending_len, 0u);
    media::cea709::tap_detach(&tap);
  });
}

TEST(KdiEvents, TheServicePinReachesTheRegistrations) {
  run_board(BoardSetup{}, [] {
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    g_calls = {};
    // The mask names several events, but the callback must report only the one that happened.
    ASSERT_EQ(KdiWaitForEvent(b, 0x01000006, nullptr, record_call, 0, 0), KDI_OK);
    hw::quenel::press_service_pin(port_ids()[1]);
    rtems_task_wake_after(1);
    EXPECT_EQ(g_calls.n, 1);
    EXPECT_EQ(g_calls.events, KDI_EVENT_SERVICE_PIN);
    EXPECT_EQ(hw::quenel::reg(port_ids()[1], 0) & 0x02, 0);
  });
}

// ---- virtual devices --------------------------------------------------------------------

TEST(KdiVirtual, InjectedFramesFillTheRingOrAreCountedAsMissed) {
  run_board(BoardSetup{}, [] {
    KdiHandle n = KdiOpen("KdiNull1");
    ASSERT_NE(n, 0u);
    KdiConfig c = config_for(3001, 0, kPromiscuous);
    ASSERT_EQ(KdiSetConfig(n, &c, nullptr), KDI_OK);
    KdiDevice* d = &KdiDevices[KDI_INDEX_NULL];
    // The first two bytes are not the CRC of the frames. They must come out of the record
    // unchanged, which shows that the trailer is stored as given.
    const uint8_t trailer[6] = {0xAB, 0xCD, 0, 0, 0, 0};
    std::vector<uint8_t> one(1, 0);
    EXPECT_EQ(KdiL2Receive(d, one.data(), trailer, 1), 2u);
    auto f254 = sized(254, 9);
    // 254 bytes are too long without filter bit 16; the same frame is accepted further down, once
    // the bit is set.
    EXPECT_EQ(KdiL2Receive(d, f254.data(), trailer, 254), KDI_ERROR_OUT_OF_RANGE);
    // Records of 64 bytes: 31 fit and leave 64; then 65 does not fit.
    auto f56 = sized(56, 1);
    for (int i = 0; i < 31; ++i) ASSERT_EQ(KdiL2Receive(d, f56.data(), trailer, 56), KDI_OK);
    auto f57 = sized(57, 2);
    // The call succeeds although the record needs 2 + 57 + 6 = 65 bytes and only 64 are free: the
    // loss shows in the counters, not in the result. The next record needs exactly 64 and still
    // fits.
    EXPECT_EQ(KdiL2Receive(d, f57.data(), trailer, 57), KDI_OK);
    EXPECT_EQ(d->ring_free, 64u);
    EXPECT_EQ(KdiL2Receive(d, f56.data(), trailer, 56), KDI_OK);
    EXPECT_EQ(d->ring_free, 0u);
    uint32_t counters[11] = {};
    ASSERT_EQ(KdiGetCounters(n, counters), KDI_OK);
    // 31 + 1 + 1 = 33 frames of a good length, of which the 57-byte one was missed, so 32 were
    // stored. The frames of 1 and 254 bytes are counted by their own errors.
    EXPECT_EQ(counters[0], 33u);  // every injected frame of a good length
    EXPECT_EQ(counters[1], 32u);  // stored
    EXPECT_EQ(counters[5], 1u);   // too short
    EXPECT_EQ(counters[6], 1u);   // too long
    EXPECT_EQ(counters[8], 1u);   // missed
    EXPECT_EQ(counters[9], 1u);
    auto rec = read_record(n);
    ASSERT_EQ(rec.size(), 62u);
    EXPECT_EQ(rec[56], 0xAB);
    EXPECT_EQ(rec[57], 0xCD);
    // Index 59 is the second status byte: 56 frame bytes, two of CRC and the first status byte
    // come before it.
    EXPECT_EQ(rec[59] & 1, 1);  // produced, not received from a chip
    // Long frames with filter bit 16.
    ASSERT_EQ(KdiSetFilter(n, kPromiscuous | 0x10000), KDI_OK);
    while (!read_record(n).empty()) {
    }
    EXPECT_EQ(KdiL2Receive(d, f254.data(), trailer, 254), KDI_OK);
    // A frame longer than the whole ring is missed like any that does not
    // fit, and raises no receive event.
    read_record(n);
    g_calls = {};
    ASSERT_EQ(KdiWaitForEvent(n, KDI_EVENT_RECEIVE, nullptr, record_call, 0, 0), KDI_OK);
    auto f2100 = sized(2100, 3);
    EXPECT_EQ(KdiL2Receive(d, f2100.data(), trailer, 2100), KDI_OK);
    EXPECT_EQ(g_calls.n, 0);
    EXPECT_EQ(d->ring_free, KDI_RING_SIZE);
    uint32_t more[11] = {};
    ASSERT_EQ(KdiGetCounters(n, more), KDI_OK);
    // One, not two: reading the counters above cleared them, so only the frame longer than the
    // ring is counted here.
    EXPECT_EQ(more[8], 1u);
    // What is written to the null port is dropped.
    uint32_t w = 0;
    // The full length is reported as written although nothing is sent, so a caller sees the same
    // result as from a chip port.
    EXPECT_EQ(KdiWritePacket(n, f56.data(), 56, &w, 0, 8), KDI_OK);
    EXPECT_EQ(w, 56u);
  });
}

}  // namespace

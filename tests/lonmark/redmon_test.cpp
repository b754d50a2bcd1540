// The device monitor on the ring of a Brisa Duo: the poll round, devices
// that stop answering or answer in another state, the two devices next to
// a break, the list's checks, the file "Node Mon Cfg", and a new list that
// leaves monitoring as the twin router set it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/lonmark/redalarm.h"
#include "firmware/lonmark/redfile.h"
#include "firmware/lonmark/redmon.h"
#include "tests/lonmark/duo_fixture.h"

namespace {

using duotest::Bytes;
using duotest::hex;
namespace ch = media::cea709;

// In the alarm and receive bitmaps below, the first list entry is the top bit of the first byte,
// so 40 means entry 2. The last-node NVs hold a list position counted from 1, high byte first, and
// 0 while the ring is closed.
constexpr int32_t kAlarm0 = 19, kStatus = 21, kLastA = 22, kLastB = 23, kRecvA0 = 24, kRecvB0 = 26;

// The entry keeps the node number shifted left by one, so node 31 is stored as 0x3E and code that
// reads the list back must compare with node << 1. A name that fills the field gets no terminator.
RedMonNodeEntry by_node(uint8_t subnet, uint8_t node, const char* name = "") {
  RedMonNodeEntry e{};
  e.type = RED_MON_SUBNET_NODE;
  e.subnet = subnet;
  e.node = uint8_t(node << 1);
  std::strncpy(reinterpret_cast<char*>(e.name), name, sizeof e.name);
  return e;
}

RedMonNodeEntry by_id(uint8_t last) {
  RedMonNodeEntry e{};
  e.type = RED_MON_NEURON_ID;
  const uint8_t id[6] = {0x00, 0x0C, 0x4A, 0x00, 0x00, last};
  std::memcpy(e.nid, id, 6);
  return e;
}

// The monitor takes a full array, in which zeroed entries are empty. The array is static, so
// without the memset a shorter list would keep the tail of a longer one set before. At most
// RED_MON_ENTRIES entries may be passed. Returns 0 when the list is taken, 22 when it is refused.
int set_list(std::initializer_list<RedMonNodeEntry> entries) {
  static RedMonNodeEntry list[RED_MON_ENTRIES];
  std::memset(list, 0, sizeof list);
  size_t i = 0;
  for (const RedMonNodeEntry& e : entries) list[i++] = e;
  return RedMonObjSetNodeList(list);
}

void ping_every_second() {
  const SNVT_elapsed_tm one{0, 0, 0, 1, 0};
  ASSERT_EQ(RedMonObjSetMinMonSndT(&one), 0);
}

// A clear time of 0 marks an alarm as still open. The text may fill its 22 bytes without a
// terminator, hence strnlen. The log's own order is kept, and the callers compare against it.
std::vector<std::string> open_device_alarms() {
  std::vector<RedAlarmLogRec> all(RED_ALARM_COUNT);
  RedAlarmLogGet(all.data(), int32_t(all.size()));
  std::vector<std::string> out;
  for (const RedAlarmLogRec& r : all) {
    if (r.code == RED_ALARM_DEVICE && r.clear.tv_sec == 0) {
      out.emplace_back(reinterpret_cast<const char*>(r.text), strnlen(reinterpret_cast<const char*>(r.text), 22));
    }
  }
  return out;
}

// The nodes the Query Status requests of the last ms went to.
std::vector<int> polled(uint32_t ms) {
  // Drops the requests recorded so far, so that only those of the coming wait are counted.
  duotest::requests();
  duotest::sleep_ms(ms);
  std::vector<int> out;
  for (const auto& r : duotest::requests()) {
    if (r.code == 0x51) out.push_back(r.node);
  }
  return out;
}

TEST(DeviceMonitor, PollsTheListOneDevicePerInterval) {
  duotest::run([] {
    duotest::commission();
    for (uint8_t n : {31, 32, 33}) duotest::station(uint16_t(1000 * (n - 30)), 1, n);
    ping_every_second();
    EXPECT_TRUE(polled(3000).empty());  // an empty list polls nothing
    ASSERT_EQ(set_list({by_node(1, 31), by_node(1, 32), by_node(1, 33)}), 0);
    // Moves the window off the moment the list was set, so that its edges do not fall on a poll.
    // Six intervals of 1 s then hold exactly two rounds of three devices.
    duotest::sleep_ms(100);
    EXPECT_EQ(polled(6000), (std::vector<int>{31, 32, 33, 31, 32, 33}));
    EXPECT_EQ(duotest::fetch(kStatus), hex("00 00 00 00 00 00 00 00"));  // polling runs
    RedMonNodeStatus st{};
    const RedMonNodeEntry second = by_node(1, 32);
    ASSERT_EQ(RedMonObjGetNodeStatus(&second, &st), 0);
    EXPECT_EQ(st.state, RED_MON_ANSWERED);
    EXPECT_EQ(st.status.node_state, 4);
    EXPECT_EQ(st.status.missed_msgs, 5);
    EXPECT_TRUE(st.side_a && st.side_b);  // a closed ring
    // A well-formed address that is not in the list is refused like a bad argument.
    const RedMonNodeEntry other = by_node(1, 99);
    EXPECT_EQ(RedMonObjGetNodeStatus(&other, &st), 22);
    // A ping interval below a second is refused.
    const SNVT_elapsed_tm half{0, 0, 0, 0, 500};
    EXPECT_EQ(RedMonObjSetMinMonSndT(&half), 22);
  });
}

TEST(DeviceMonitor, ASilentDeviceOrOneNotConfiguredIsInAlarm) {
  duotest::run([] {
    duotest::commission();
    duotest::Station* named = duotest::station(1000, 1, 31);
    duotest::Station* unnamed = duotest::station(2000, 1, 32);
    ping_every_second();
    // The alarm text uses the entry's name if it has one, otherwise its position from 1: "Pump
    // error" against "Dev No 2 error".
    ASSERT_EQ(set_list({by_node(1, 31, "Pump"), by_node(1, 32)}), 0);
    duotest::sleep_ms(4000);
    EXPECT_TRUE(open_device_alarms().empty());
    EXPECT_EQ(duotest::fetch(kAlarm0), hex("00 00 00 00 00 00 00 00"));

    struct Step {
      bool answers;
      uint8_t state;
      std::vector<std::string> alarms;
      Bytes bitmap;
    };
    // The rows build on each other: the second has to close the alarm of the first, so that the
    // third shows an alarm raised by the state alone.
    const Step steps[] = {
        {false, 4, {"Dev No 2 error"}, hex("40 00 00 00 00 00 00 00")},  // silent: bit 1
        {true, 4, {}, hex("00 00 00 00 00 00 00 00")},                  // back, configured
        {true, 6, {"Dev No 2 error"}, hex("40 00 00 00 00 00 00 00")},  // answers, not configured
    };
    for (const Step& s : steps) {
      unnamed->answers = s.answers;
      unnamed->node_state = s.state;
      // With two devices and one poll a second, 6 s gives each device three polls.
      duotest::sleep_ms(6000);
      EXPECT_EQ(open_device_alarms(), s.alarms);
      EXPECT_EQ(duotest::fetch(kAlarm0), s.bitmap);
    }
    named->answers = false;
    duotest::sleep_ms(6000);
    EXPECT_EQ(open_device_alarms(), (std::vector<std::string>{"Dev No 2 error", "Pump error"}));
    // C0 is 1100 0000: entry 1 joins entry 2, which still answers as not configured.
    EXPECT_EQ(duotest::fetch(kAlarm0), hex("C0 00 00 00 00 00 00 00"));
    // A bad answer is a state of its own, not an alarm.
    named->answers = true;
    named->bad_answer = true;
    duotest::sleep_ms(6000);
    RedMonNodeStatus st{};
    // The lookup goes by type and address; the entry is found although the name "Pump" is left out
    // here.
    const RedMonNodeEntry pump = by_node(1, 31);
    ASSERT_EQ(RedMonObjGetNodeStatus(&pump, &st), 0);
    EXPECT_EQ(st.state, RED_MON_BAD_ANSWER);
    EXPECT_EQ(open_device_alarms(), std::vector<std::string>{"Dev No 2 error"});
  });
}

// Devices 1 and 2 on port 1's half, 3 and 4 on port 2's: a break between 2
// and 3 names 2 and 3 as the last nodes of the two halves.
TEST(DeviceMonitor, ABreakNamesTheTwoDevicesNextToIt) {
  duotest::run([] {
    duotest::commission();
    // The stations sit at 800, 1600, 2400 and 3200, so the break at 2000 leaves two on each half.
    for (uint8_t n = 1; n <= 4; ++n) duotest::station(uint16_t(800 * n), 1, uint8_t(30 + n));
    ping_every_second();
    // The third device is listed by its Neuron ID and still counts as position 3 in the bitmaps
    // and the last-node NVs.
    ASSERT_EQ(set_list({by_node(1, 31), by_node(1, 32), by_id(33), by_node(1, 34)}), 0);
    duotest::sleep_ms(6000);
    EXPECT_EQ(duotest::fetch(kLastA), hex("0000"));
    EXPECT_EQ(duotest::fetch(kLastB), hex("0000"));
    EXPECT_EQ(duotest::fetch(kRecvA0), hex("F0 00 00 00 00 00 00 00"));
    EXPECT_EQ(duotest::fetch(kRecvB0), hex("F0 00 00 00 00 00 00 00"));

    ASSERT_TRUE(ch::ring_break(duotest::kRing, 2000));
    // Three rounds of four devices at one poll a second.
    duotest::sleep_ms(12000);
    // These are list positions, not node numbers: 2 and 3 stand for nodes 32 and 33.
    EXPECT_EQ(duotest::fetch(kLastA), hex("0002"));
    EXPECT_EQ(duotest::fetch(kLastB), hex("0003"));
    // C0 is 1100 0000, entries 1 and 2; 30 is 0011 0000, entries 3 and 4. Each device is now heard
    // on one side only.
    EXPECT_EQ(duotest::fetch(kRecvA0), hex("C0 00 00 00 00 00 00 00"));
    EXPECT_EQ(duotest::fetch(kRecvB0), hex("30 00 00 00 00 00 00 00"));

    ASSERT_TRUE(ch::ring_mend(duotest::kRing, 2000));
    duotest::sleep_ms(12000);
    EXPECT_EQ(duotest::fetch(kLastA), hex("0000"));
    EXPECT_EQ(duotest::fetch(kLastB), hex("0000"));
  });
}

TEST(DeviceMonitor, AListIsCheckedWholeAndLeavesMonitoringAsItWas) {
  duotest::run([] {
    duotest::commission();
    ASSERT_EQ(set_list({by_node(1, 5, "Fan")}), 0);
    RedMonNodeEntry unknown = by_node(1, 6);
    unknown.type = 3;
    struct Case {
      const char* what;
      std::vector<RedMonNodeEntry> list;
    };
    // Some lists start with a valid entry, so a check that applied entries as it went would leave
    // 1/7 or 1/4 in place of "Fan".
    const Case bad[] = {
        {"the same subnet/node twice", {by_node(1, 7), by_node(1, 5), by_node(1, 5)}},
        {"the same Neuron ID twice", {by_id(9), by_id(9)}},
        {"node 0", {by_node(1, 0)}},
        {"subnet 0", {by_node(0, 4)}},
        {"an unknown type", {by_node(1, 4), unknown}},
    };
    for (const Case& c : bad) {
      static RedMonNodeEntry list[RED_MON_ENTRIES];
      std::memset(list, 0, sizeof list);
      for (size_t i = 0; i < c.list.size(); ++i) list[i] = c.list[i];
      EXPECT_EQ(RedMonObjSetNodeList(list), 22) << c.what;
    }
    static RedMonNodeEntry now[RED_MON_ENTRIES];
    ASSERT_EQ(RedMonObjGetNodeList(now), 0);
    EXPECT_EQ(now[0].node, 5 << 1);
    EXPECT_EQ(now[1].type, 0);

    // The twin router switched monitoring off: a new list keeps it off.
    ASSERT_EQ(RedMonObjDisableMonitor(), 0);
    ASSERT_EQ(set_list({by_node(1, 8)}), 0);
    RedMonObjStatus st{};
    ASSERT_EQ(RedMonObjGetStatus(&st), 0);
    EXPECT_EQ(st.running, 0u);
    // No shorter interval is set in this test, so the wait has to outlast the default of 15 s;
    // otherwise silence would prove nothing.
    EXPECT_TRUE(polled(20000).empty());
    ASSERT_EQ(RedMonObjEnableMonitor(), 0);
    // The counterpart: with monitoring on beforehand, the same list leaves it running.
    ASSERT_EQ(set_list({by_node(1, 8)}), 0);
    ASSERT_EQ(RedMonObjGetStatus(&st), 0);
    EXPECT_EQ(st.running, 1u);
  });
}

// "Node Mon Cfg" through the node's file directory, as file transfer
// writes it.
TEST(DeviceMonitor, TheNodeFileTakesAListOnlyWhileTheBlockIsDisabled) {
  duotest::run([] {
    duotest::commission();
    ASSERT_EQ(set_list({by_node(1, 5, "Fan")}), 0);
    // Returns -100 if the file does not open, the write's own code if that is negative, otherwise
    // the code of the close. A positive code such as 22 can therefore only come from the close,
    // where the list as a whole is judged.
    auto write_file = [](const Bytes& data) {
      void* f = RedFileOpen(nullptr, RED_FILE_NODE_MON_CFG, 1, 0);
      if (f == nullptr) return -100;
      const int n = RedFileWrite(f, data.data(), int(data.size()), 0);
      const int r = RedFileClose(f, n < 0 ? 1 : 0, 0);
      return n < 0 ? n : r;
    };
    // A record has 24 bytes: the type, then subnet and node or, from byte 2, the Neuron ID, and
    // from byte 8 a name of 16 bytes. The file holds the node number plain, 07, while the list
    // read back below holds 7 << 1.
    const Bytes two = hex(
        "01 02 07 00 00 00 00 00 4C 69 67 68 74 00 00 00 00 00 00 00 00 00 00 00"   // 2/7 "Light"
        "02 00 00 0C 4A 00 00 21 44 6F 6F 72 00 00 00 00 00 00 00 00 00 00 00 00");  // Neuron ID "Door"
    EXPECT_EQ(write_file(two), -1);  // enabled: refused
    ASSERT_EQ(RedMonObjDisableObj(), 0);
    // The names differ, "A" and "B", but the address is the same: a name does not make an entry
    // distinct.
    const Bytes twice = hex(
        "01 02 07 00 00 00 00 00 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
        "01 02 07 00 00 00 00 00 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(write_file(twice), 22);  // a duplicate: the old list stays
    static RedMonNodeEntry list[RED_MON_ENTRIES];
    ASSERT_EQ(RedMonObjGetNodeList(list), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list[0].name)), "Fan");
    EXPECT_EQ(write_file(two), 0);
    ASSERT_EQ(RedMonObjGetNodeList(list), 0);
    EXPECT_EQ(list[0].type, RED_MON_SUBNET_NODE);
    EXPECT_EQ(list[0].subnet, 2);
    EXPECT_EQ(list[0].node, 7 << 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(list[0].name)), "Light");
    EXPECT_EQ(list[1].type, RED_MON_NEURON_ID);
    EXPECT_EQ(list[1].nid[5], 0x21);
    EXPECT_EQ(list[2].type, RED_MON_EMPTY);
    // Read back, record by record.
    void* f = RedFileOpen(nullptr, RED_FILE_NODE_MON_CFG, 0, 0);
    ASSERT_NE(f, nullptr);
    uint8_t buf[RED_MON_FILE_SIZE];
    int got = 0;
    // 100 is no multiple of 24, so a read can end inside a record and the next one goes on from
    // there. The loop ends on 0 as well as on an error; the size check after it tells a complete
    // read from one cut short.
    for (int n; (n = RedFileRead(f, buf + got, 100, 0)) > 0;) got += n;
    RedFileClose(f, 0, 0);
    ASSERT_EQ(got, int(RED_MON_FILE_SIZE));
    EXPECT_EQ(Bytes(buf, buf + 48), two);
    EXPECT_EQ(buf[48], 0);
  });
}

}  // namespace

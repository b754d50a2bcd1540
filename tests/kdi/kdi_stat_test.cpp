// Counters, status records, registers and frame memory of a device, and the
// node ids and fixed transceivers that the system tags give the ports.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_io.h"
#include "platform/hw/quenel.h"
#include "tests/kdi/kdi_fixture.h"

namespace {

using namespace kditest;

// The tests reach a device through KDI's calls and compare the answers with the registers and
// memory of the simulated chip behind it, which hw::quenel also lets them alter. Each test sets up
// its own board through run_board, whose tags supply node ids and fixed transceivers and whose
// revision decides how the filter is kept. Where traffic is needed, port 1 sends and port 2 is
// examined. The null device stands beside the chip ports to show which answers need no chip. The
// value on this line sets bits 12 and 29 of W8.
constexpr uint32_t kPromiscuous = 0x20001000;

TEST(KdiCounters, EachCountIsSeenOnce) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    const int p = port_ids()[1];
    // Chip counter register -> counter word.
    const std::pair<unsigned, unsigned> map[] = {{48, 2}, {49, 3}, {50, 4}, {51, 5}, {52, 6},
                                                 {53, 7}, {54, 8}, {55, 9}, {56, 10}};
    // The counters get 1 to 9 in turn, so register 48 + k holds k + 1 and word i is expected to
    // read i - 1. Different values make a swapped pair visible.
    uint8_t n = 1;
    for (auto [reg, word] : map) hw::quenel::add_count(p, reg, n++);
    rtems_task_wake_after(1);  // the interrupt adds some; the read takes the rest
    // Ten more arrive after the interrupt had time to collect, so word 2 has to join two portions:
    // 1 + 10 = 11.
    hw::quenel::add_count(p, 48, 10);
    auto f = frame_broadcast(1, 1, 0, {});
    uint32_t w = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
    rtems_task_wake_after(2);
    uint32_t c[11] = {};
    // The record starts at zero because the call adds to what it finds there.
    ASSERT_EQ(KdiGetCounters(b, c), KDI_OK);
    EXPECT_EQ(c[0], 3u);
    EXPECT_EQ(c[1], 3u);
    EXPECT_EQ(c[2], 11u);
    for (unsigned i = 3; i <= 10; ++i) EXPECT_EQ(c[i], i - 1) << i;
    uint32_t again[11] = {};
    ASSERT_EQ(KdiGetCounters(b, again), KDI_OK);
    for (uint32_t x : again) EXPECT_EQ(x, 0u);  // nothing new
    ASSERT_EQ(KdiGetCounters(b, c), KDI_OK);
    EXPECT_EQ(c[2], 11u);                        // the record is added to
    EXPECT_EQ(KdiGetCounters(b, nullptr), KDI_ERROR_POINTER_NULL);
    // The counter read clears what announced new counts.
    while (!read_record(b).empty()) {
    }
    uint32_t ev = 0;
    EXPECT_EQ(KdiWaitForEvent(b, KDI_EVENT_CHANGED, &ev, nullptr, 0, 5), KDI_ERROR_TIMEOUT);
  });
}

TEST(KdiStatusTest, RecordsOfEachType) {
  BoardSetup s;
  // Tag 49 gives port 2 its node id and tag 72 the null device. Port 1 has no tag and falls back
  // to the id in its chip.
  s.tags = {{49, {0x00, 0x0C, 0x4A, 0xAA, 0xBB, 0xCC}}, {72, {0x00, 0x0C, 0x4A, 0x00, 0x00, 0x72}}};
  run_board(s, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    KdiHandle b = open_port("KdiPort2", kPromiscuous);
    KdiHandle n = KdiOpen("KdiNull1");
    KdiStatus st{};
    st.type = KDI_STATUS_IDENT;
    ASSERT_EQ(KdiGetStatus(a, &st), KDI_OK);
    const uint8_t id_a[6] = {0x00, 0x0C, 0x4A, 0x10, 0x20, 0x30};
    EXPECT_EQ(std::memcmp(st.data, id_a, 6), 0);
    EXPECT_EQ(st.data[6], 1);  // registers 22-24, 25 >> 3, the revision
    EXPECT_EQ(st.data[7], 2);
    EXPECT_EQ(st.data[8], 3);
    EXPECT_EQ(st.data[9], 4);
    EXPECT_EQ(st.data[10], 4);
    // Clearing the record also sets its type to 0, and the call below still returns the
    // identification.
    st = {};
    ASSERT_EQ(KdiGetStatus(b, &st), KDI_OK);  // the tag's id wins
    const uint8_t id_b[6] = {0x00, 0x0C, 0x4A, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(std::memcmp(st.data, id_b, 6), 0);
    // With an id from a tag the chip's own identity bytes are not reported; these read 0xFF
    // instead.
    EXPECT_EQ(st.data[6], 0xFF);
    EXPECT_EQ(st.data[7], 0xFF);
    st = {};
    ASSERT_EQ(KdiGetStatus(n, &st), KDI_OK);
    EXPECT_EQ(st.data[5], 0x72);
    st.type = KDI_STATUS_LINE;
    ASSERT_EQ(KdiGetStatus(a, &st), KDI_OK);
    EXPECT_EQ(st.data[0], 0x03);  // both buffers empty, bits reversed
    // The null device has no line to report on, which is a different answer from the one for an
    // unknown type below.
    EXPECT_EQ(KdiGetStatus(n, &st), KDI_ERROR_NOT_SUPPORTED);
    st.type = 5;
    EXPECT_EQ(KdiGetStatus(a, &st), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiGetStatus(a, nullptr), KDI_ERROR_POINTER_NULL);
    // Type 2 rearranges the status of the last frame.
    auto f = frame_broadcast(1, 1, 0, {});
    uint32_t w = 0;
    ASSERT_EQ(KdiWritePacket(a, f.data(), uint32_t(f.size()), &w, 0, 8), KDI_OK);
    ASSERT_TRUE(wait_record(b));
    st.type = KDI_STATUS_LAST_RCV;
    // The pattern shows which bits the call leaves alone: the upper half of byte 3 must still be
    // 0xF when it returns.
    std::memset(st.data, 0xF0, sizeof st.data);
    ASSERT_EQ(KdiGetStatus(b, &st), KDI_OK);
    const int p = port_ids()[1];
    uint8_t r36 = hw::quenel::reg(p, 36), r37 = hw::quenel::reg(p, 37), r38 = hw::quenel::reg(p, 38),
            r39 = hw::quenel::reg(p, 39);
    auto bit = [](uint8_t x, int k) { return (x >> k) & 1; };
    // Register 36 = 0x90 gives 4 from its top three bits, and bit 4 moves to bit 3, so the byte is
    // 0x0C. The low five bits end up in reverse order.
    EXPECT_EQ(st.data[0], ((r36 >> 5) & 7) | bit(r36, 4) << 3 | bit(r36, 3) << 4 | bit(r36, 2) << 5 |
                              bit(r36, 1) << 6 | bit(r36, 0) << 7);
    // Register 37 = 0x0B gives 1 from the upper five bits, 1 << 5 from bits 1 and 2, and 0x80 from
    // bit 0: 0xA1 together.
    EXPECT_EQ(st.data[1], ((r37 >> 3) & 0x1F) | ((r37 >> 1) & 3) << 5 | bit(r37, 0) << 7);
    // This byte draws on two registers: 38 = 0x09 gives 2 | 1 << 2 = 6, and 39 = 0x3C adds 0xF0,
    // which makes 0xF6.
    EXPECT_EQ(st.data[2], ((r38 >> 2) & 3) | (r38 & 3) << 2 | ((r39 >> 2) & 0x0F) << 4);
    EXPECT_EQ(st.data[3], 0xF0 | ((r39 >> 6) & 3) | bit(r39, 1) << 2 | bit(r39, 0) << 3);
    EXPECT_EQ(r36 >> 5, 4);  // a broadcast
  });
}

TEST(KdiStatusTest, IdentificationWaitsForTheController) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    const int p = port_ids()[0];
    hw::quenel::set_ident_valid(p, false);
    KdiStatus st{};
    uint32_t t0 = rtems_clock_ticks_since_boot();
    EXPECT_EQ(KdiGetStatus(a, &st), KDI_OK);  // a timeout is accepted
    // The call waits about 500 ticks for the controller and then goes on with what the registers
    // hold. The upper bound shows that it waits once and not again for another part.
    EXPECT_GE(rtems_clock_ticks_since_boot() - t0, 500u);
    EXPECT_LE(rtems_clock_ticks_since_boot() - t0, 502u);
    // Without a node id at all: 19.
    for (unsigned r = 16; r <= 21; ++r) hw::quenel::set_reg(p, r, 0xFF);
    hw::quenel::set_ident_valid(p, true);
    rtems_task_wake_after(1);
    st = {};
    EXPECT_EQ(KdiGetStatus(a, &st), KDI_ERROR_NO_NODE_ID);
    // The null device has no chip to ask, and this board has no tag 72 for it.
    KdiHandle n = KdiOpen("KdiNull1");
    st = {};
    EXPECT_EQ(KdiGetStatus(n, &st), KDI_ERROR_NO_NODE_ID);
  });
}

TEST(KdiRegisters, RangesImagesAndDataRegisters) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    const int p = port_ids()[0];
    uint8_t buf[300];
    uint32_t done = 0;
    // 0xFFF0 + 0x11 ends one byte past 64 KB; with 0x10 on the next line the read ends exactly at
    // the limit and is allowed.
    EXPECT_EQ(KdiReadRam(a, buf, 0xFFF0, 0x11, &done), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiReadRam(a, buf, 0xFFF0, 0x10, &done), KDI_OK);
    EXPECT_EQ(done, 0x10u);
    EXPECT_EQ(KdiReadRam(a, nullptr, 0, 1, &done), KDI_ERROR_POINTER_NULL);
    EXPECT_EQ(KdiReadRegister(a, 250, buf, 7), KDI_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(KdiReadRegister(a, 250, buf, 6), KDI_OK);
    EXPECT_EQ(KdiWriteRegister(a, 0, nullptr, 1), KDI_ERROR_POINTER_NULL);
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_EQ(KdiWriteRam(a, data, 0x80000200, 4, &done), KDI_OK);  // bit 31 is ignored on a chip port
    EXPECT_EQ(hw::quenel::mem(p, 0x203), 4);
    ASSERT_EQ(KdiReadRam(a, buf, 0x200, 4, nullptr), KDI_OK);
    EXPECT_EQ(std::memcmp(buf, data, 4), 0);
    // Reading several registers never touches the data registers.
    std::memset(buf, 0x77, sizeof buf);
    ASSERT_EQ(KdiReadRegister(a, 126, buf, 12), KDI_OK);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[10], hw::quenel::reg(p, 136));
    ASSERT_EQ(KdiReadRegister(a, 30, buf, 1), KDI_OK);
    EXPECT_EQ(buf[0], 4);
    // Comm-port pins and SPROM.
    ASSERT_EQ(KdiSetCommPortDir(a, 0x5A5), KDI_OK);
    EXPECT_EQ(hw::quenel::reg(p, 74) & 7, 5);
    EXPECT_EQ(hw::quenel::reg(p, 75), 0xA5);
    uint32_t v = 0;
    ASSERT_EQ(KdiGetCommPortDir(a, &v), KDI_OK);
    EXPECT_EQ(v, 0x5A5u);
    hw::quenel::set_reg(p, 29, 1);
    // The value is shifted down by one on its way to register 65: 0x7E >> 1 = 0x3F. Reading back
    // gives 0x3F << 1 with the 1 set in register 29 as the lowest bit, hence 0x7F.
    ASSERT_EQ(KdiSetSprom(a, 0x7E), KDI_OK);
    EXPECT_EQ(hw::quenel::reg(p, 65), 0x3F);
    ASSERT_EQ(KdiGetSprom(a, &v), KDI_OK);
    EXPECT_EQ(v, 0x7Fu);
    // Sixteen bits are kept, so the leading 1 of 0x12345 is dropped.
    ASSERT_EQ(KdiSetNodeLed(a, 0x12345), KDI_OK);
    ASSERT_EQ(KdiGetNodeLed(a, &v), KDI_OK);
    EXPECT_EQ(v, 0x2345u);
  });
}

TEST(KdiRegisters, OlderRevisionsAndSoftwareFilteringKeepImages) {
  BoardSetup s;
  s.revision = 3;
  run_board(s, [] {
    KdiHandle a = open_port("KdiPort1", 0x20010400);
    const int p = port_ids()[0];
    EXPECT_EQ(hw::quenel::reg(p, 96), 0x04 | 0x10);  // the chip takes every frame
    // The chip must keep its added bit 0x10 whatever is written: 0x20 becomes 0x30 in the chip,
    // while a read through KDI returns the 0x20 that was asked for.
    uint8_t v = 0x20;
    ASSERT_EQ(KdiWriteRegister(a, 96, &v, 1), KDI_OK);
    EXPECT_EQ(hw::quenel::reg(p, 96), 0x30);
    ASSERT_EQ(KdiReadRegister(a, 96, &v, 1), KDI_OK);
    EXPECT_EQ(v, 0x20);
    KdiHandle b = KdiOpen("KdiPort2");
    KdiConfig c = config_for(10, 1, 0x20010400);
    c.b[0] |= 1;  // filter in software
    ASSERT_EQ(KdiSetConfig(b, &c, nullptr), KDI_OK);
    const int q = port_ids()[1];
    // With filtering in software the chip's filter is opened wide, and the configured 0x04
    // survives in the copy that reads are answered from.
    EXPECT_EQ(hw::quenel::reg(q, 96), 0xBF);
    EXPECT_EQ(hw::quenel::reg(q, 97), 0xFF);
    ASSERT_EQ(KdiReadRegister(b, 96, &v, 1), KDI_OK);
    EXPECT_EQ(v, 0x04);
    // The address table lives in the software copy only.
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(KdiSetNodeId(b, id), KDI_OK);
    // The first byte of the id is 1, so a 0 here shows that the chip's memory was not written,
    // although the read through KDI returns the id.
    EXPECT_EQ(hw::quenel::mem(q, 8), 0);
    uint8_t back[6] = {};
    ASSERT_EQ(KdiReadRam(b, back, 8, 6, nullptr), KDI_OK);
    EXPECT_EQ(std::memcmp(back, id, 6), 0);
  });
}

TEST(KdiRam, TheMemoryTestFindsTheSizeAndKeepsTheTable) {
  run_board(BoardSetup{}, [] {
    KdiHandle a = open_port("KdiPort1", kPromiscuous);
    // The id is stored before the memory test because that test works on the same memory; it must
    // be put back afterwards.
    const uint8_t id[6] = {9, 8, 7, 6, 5, 4};
    ASSERT_EQ(KdiSetNodeId(a, id), KDI_OK);
    KdiRamInfo info{};
    ASSERT_EQ(KdiGetRamInfo(a, &info), KDI_OK);
    EXPECT_EQ(info.size, 1024u);
    EXPECT_EQ(info.passed, 1u);
    uint8_t back[6] = {};
    ASSERT_EQ(KdiGetNodeId(a, back), KDI_OK);
    EXPECT_EQ(std::memcmp(back, id, 6), 0);
    EXPECT_EQ(hw::quenel::reg(port_ids()[0], 103), 4);  // the page register as it was
    hw::quenel::set_answering(port_ids()[0], false);
    info = {};
    EXPECT_EQ(KdiGetRamInfo(a, &info), KDI_ERROR_NO_CHIP);
    KdiHandle n = KdiOpen("KdiNull1");
    info = {};
    // The null device reports the full 64 KB as passed, with no chip taking part.
    ASSERT_EQ(KdiGetRamInfo(n, &info), KDI_OK);
    EXPECT_EQ(info.size, 0x10000u);
    EXPECT_EQ(info.passed, 1u);
  });
}

TEST(KdiPortTags, NodeIdsAndFixedTransceivers) {
  BoardSetup s;
  s.tags = {
      {48, {0x00, 0x0C, 0x4A, 0x00, 0x00, 0xFF, 2, 0}},  // port 1 and two sub-ports, carrying
      {49, {0x00, 0x0C, 0x4A, 0x00, 0x01, 0x10, 1, 0}},  // port 2, only sub-port 000
      {50, {0x00, 0x0C, 0x4A, 0x00, 0x02, 0x10, 0}},     // 7 bytes: ignored
      {64, {0x00, 0x0C, 0x4A, 0x00, 0x03, 0x10}},        // CN/IP, 6 bytes
      {72, {0x00, 0x0C, 0x4A, 0x00, 0x04, 0x10, 255, 0}},
      {2048, {0, 1, 0x0A, 0, 0, 0}},                     // port 1: power line on port 1
      {2050, {0, 1, 4, 0, 0}},                           // 5 bytes: ignored
  };
  run_board(s, [] {
    // The tags are turned into node ids and transceiver settings while the lock is set up, so this
    // comes before the tables are read.
    ASSERT_EQ(KdiCreateEnterInitLock(), 1);
    ASSERT_TRUE(KdiLeaveInitLock());
    // The six bytes are joined with the first as the highest, so an id can be compared as one
    // number.
    auto id = [](uint32_t i) {
      uint64_t v = 0;
      for (int k = 0; k < 6; ++k) v = v << 8 | KdiNids[i][k];
      return v;
    };
    // Devices 0 and 7 are port 1 and its sub-port 000, and they share one id. Counting up starts
    // with the next sub-port, device 8.
    EXPECT_EQ(id(0), 0x000C4A0000FFull);
    EXPECT_EQ(id(7), 0x000C4A0000FFull);
    EXPECT_EQ(id(8), 0x000C4A000100ull);  // + 1 carries
    EXPECT_EQ(id(1), 0x000C4A000110ull);
    EXPECT_EQ(id(9), 0x000C4A000110ull);
    // A count of 1 covers sub-port 000 alone, so the next one keeps the all-ones value that stands
    // for no id.
    EXPECT_EQ(id(10), 0xFFFFFFFFFFFFull);
    EXPECT_EQ(id(2), 0xFFFFFFFFFFFFull);
    EXPECT_EQ(id(5), 0x000C4A000310ull);
    EXPECT_EQ(id(17), 0xFFFFFFFFFFFFull);
    EXPECT_EQ(id(6), 0x000C4A000410ull);
    EXPECT_EQ(id(20), 0xFFFFFFFFFFFFull);
    uint32_t type = 0, port = 0;
    KdiIOGetQns(0, &type, &port);
    // Type 10 and port 1 are the bytes 0x0A and 1 of tag 2048. Devices 1 and 2 report type 0, the
    // first without a tag and the second with one that is too short.
    EXPECT_EQ(type, 10u);
    EXPECT_EQ(port, 1u);
    KdiIOGetQns(1, &type, &port);
    EXPECT_EQ(type, 0u);
    KdiIOGetQns(2, &type, &port);
    EXPECT_EQ(type, 0u);
    KdiStatus st{};
    std::memset(st.data, 0x55, sizeof st.data);
    // The call answers 1 when the device has an id from the tags. The 0x55 fill shows that the
    // zeros checked below were written and not left over.
    EXPECT_EQ(KdiIOGetFixed(8, &st), 1);
    EXPECT_EQ(st.data[5], 0x00);
    EXPECT_EQ(st.data[6], 0xFF);
    EXPECT_EQ(st.data[8], 0);
    EXPECT_EQ(st.data[10], 0);
    // Device 10 has no id, so the answer is 0 and the caller has to look elsewhere.
    EXPECT_EQ(KdiIOGetFixed(10, &st), 0);
  });
}

}  // namespace

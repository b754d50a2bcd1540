// The memory image of node B: Read and Write Memory in every address
// mode, the memory form of Query ID, the self-documentation summary and
// the classic SNVT structure.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/tavro/unitmem.h"
#include "tests/support/bytes.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;
using tavrotest::run;
using tavrotest::sleep_ms;

TavroUnitCtx* dev_b(const Nodes& n) { return GetQnCtxFromHandle(n.b); }

// Builds the expected data through the same mapping function for the tests below, so the
// comparisons check addressing, ranges and framing of Read Memory rather than the byte values
// themselves.
Bytes read_only(TavroUnitCtx* b, uint32_t first, uint32_t count) {
  Bytes v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(MapFixedStructInternalToNet(b, first + i));
  return v;
}

Bytes answer(uint8_t code, const Bytes& data) {
  Bytes v{code};
  testbytes::append(v, data);
  return v;
}

TEST(Mem, ReadMemoryInEveryMode) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroUnitCtx* b = dev_b(n);
    // F024 and F020 both read up to F027 here, yet only the read that starts at F020 is answered:
    // the start address decides whether the range is allowed, not just the end.
    EXPECT_EQ(ask(&n, to_b(), hex("6D 00 F0 24 04")), hex("0D"));
    // Mode 0 maps the read-only structure at F000, so F020 is its byte 32.
    EXPECT_EQ(ask(&n, to_b(), hex("6D 00 F0 20 08")), answer(0x2D, read_only(b, 32, 8)));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 00 F0 22 04")), answer(0x2D, read_only(b, 34, 4)));
    // Four bytes from F048 are the most that fit; asking for a fifth gets the refusal code, not a
    // shortened answer.
    EXPECT_EQ(ask(&n, to_b(), hex("6D 00 F0 48 04")), hex("2D 00 00 00 00"));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 00 F0 48 05")), hex("0D"));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 00 EF FF 01")), hex("0D"));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 00 00 00 03")), hex("2D 80 00 00"));
    // Mode 1 takes an offset into the read-only structure. Count 29 is 41, so offset 0 passes,
    // while the same count from offset 1 ends one byte later and is refused.
    EXPECT_EQ(ask(&n, to_b(), hex("6D 01 00 00 29")), answer(0x2D, read_only(b, 0, 41)));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 01 00 01 29")), hex("0D"));
    Bytes cfg;
    for (uint32_t i = 0; i < 25; ++i) cfg.push_back(MapConfigStructInternalToNet(b, i));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 02 00 00 19")), answer(0x2D, cfg));
    EXPECT_EQ(cfg[24], 0x50);  // the non-group timer 5
    EXPECT_EQ(ask(&n, to_b(), hex("6D 02 00 01 19")), hex("0D"));
    // Set to a value with two different bytes so that the byte order in the answer shows.
    on_stack([&] { b->stats.counters[1] = 0x0203; });
    Bytes stats = ask(&n, to_b(), hex("6D 03 00 00 1C"));
    ASSERT_EQ(stats.size(), 29u);
    // The answer begins with its code, so data bytes 2 and 3, which hold counter 1, are at
    // positions 3 and 4, high byte first.
    EXPECT_EQ(Bytes(stats.begin() + 3, stats.begin() + 5), hex("02 03"));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 03 00 01 1C")), hex("0D"));
    EXPECT_EQ(ask(&n, to_b(), hex("6D 07 00 00 02")), hex("2D 00 00"));
  });
}

// The part of B's unit file that holds its chip configuration record.
Bytes kdi_record() {
  std::vector<uint8_t> f = tavrotest::read_file(UNITMEM_FILE_BASE + 1);
  // A short file gives an empty result, which the caller must rule out first: two empty records
  // would compare as equal.
  if (f.size() < UNITMEM_AT_KDICFG + UNITMEM_LEN_KDICFG) return {};
  return Bytes(f.begin() + UNITMEM_AT_KDICFG, f.begin() + UNITMEM_AT_KDICFG + UNITMEM_LEN_KDICFG);
}

TEST(Mem, WriteMemoryReachesWhatAToolMayWriteAndNothingElse) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroUnitCtx* b = dev_b(n);
    EXPECT_EQ(ask(&n, to_b(), hex("6E 01 00 0C 01 00 55")), hex("0E"));
    // Offset 1C is byte 28 of the read-only structure, which accepts a write although byte 12
    // above does not.
    EXPECT_EQ(ask(&n, to_b(), hex("6E 01 00 1C 01 00 55")), hex("2E"));
    EXPECT_EQ(MapFixedStructInternalToNet(b, 28), 0x55);
    EXPECT_EQ(ask(&n, to_b(), hex("6E 03 00 00 01 00 55")), hex("0E"));
    // In absolute addresses the configuration structure follows the read-only one at F024, so F03C
    // is its byte 24 (F024 + 18 hex). F03D is one past its end and F023 one before its start; both
    // are refused.
    EXPECT_EQ(ask(&n, to_b(), hex("6E 00 F0 3C 01 00 51")), hex("2E"));
    EXPECT_EQ(MapConfigStructInternalToNet(b, 24), 0x51);
    EXPECT_EQ(ask(&n, to_b(), hex("6E 00 F0 3D 01 00 51")), hex("0E"));
    EXPECT_EQ(ask(&n, to_b(), hex("6E 00 F0 23 01 00 51")), hex("0E"));
    // Unchanged configuration bytes leave the chip configuration record
    // alone; a changed one writes it.
    Bytes before = kdi_record();
    ASSERT_FALSE(before.empty());
    // Makes memory and file differ, so that a write of the record would show even if the requested
    // byte itself does not change.
    on_stack([&] { b->node.kdi.cfg.W(5) ^= 0x5A5A; });  // in memory only
    const uint8_t b10 = MapConfigStructInternalToNet(b, 10);
    EXPECT_EQ(ask(&n, to_b(), Bytes{0x6E, 0x02, 0x00, 0x0A, 0x01, 0x00, b10}), hex("2E"));
    EXPECT_EQ(kdi_record(), before);
    // Now the byte differs, the whole record is written, and the word flipped above reaches the
    // file with it.
    EXPECT_EQ(ask(&n, to_b(), Bytes{0x6E, 0x02, 0x00, 0x0A, 0x01, 0x04, uint8_t(b10 + 1)}), hex("2E"));
    EXPECT_NE(kdi_record(), before);
    // Form 8: written, then the device resets; nothing is answered.
    EXPECT_EQ(ask(&n, to_b(), hex("6E 02 00 00 02 08 12 34")), Bytes{});
    EXPECT_EQ(b->node.flags.reset_cause, TAVRO_RESET_CAUSE_SOFTWARE);
    EXPECT_EQ(MapConfigStructInternalToNet(b, 0), 0x12);
    // The node answers under the same address after its reset, so its domain entry survived.
    EXPECT_EQ(ask(&n, to_b(), hex("6E 02 00 00 01 04 13")), hex("2E"));
  });
}

TEST(Mem, QueryIdComparesMemory) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    NodeCfg unconfigured{1, 2};
    // An unconfigured node is reached by its unique id instead of subnet and node, hence the
    // different header below.
    unconfigured.configured = false;
    start_nodes(&n, {}, unconfigured);
    TavroUnitCtx* b = dev_b(n);
    const Bytes head = to_id(b->node.mem.ro);
    Bytes id = hex("21");
    testbytes::append(id, b->node.mem.ro, b->node.mem.ro + 6);
    id.resize(id.size() + 8, 0x00);
    EXPECT_EQ(ask(&n, head, hex("61 00 01 00 3C 01 00")), id);  // read-only byte 60: 0
    // A mismatch is met with silence, not with a refusal code, and so are the bad ranges below.
    EXPECT_EQ(ask(&n, head, hex("61 00 01 00 3C 01 01")), Bytes{});
    // 4C is 76, and two bytes from there would end at 78.
    EXPECT_EQ(ask(&n, head, hex("61 00 01 00 4C 02 00 00")), Bytes{});  // past 77
    EXPECT_EQ(ask(&n, head, hex("61 00 02 00 18 01 50")), id);  // the non-group timer
    EXPECT_EQ(ask(&n, head, hex("61 00 00 F0 06 01 82")), id);  // the model number
    EXPECT_EQ(ask(&n, head, hex("61 00 00 F0 23 02 00 00")), Bytes{});  // across both structures
    EXPECT_EQ(ask(&n, head, hex("61 00 03 00 00 01 00")), Bytes{});
    EXPECT_EQ(ask(&n, head, hex("61 00 01 00 00 00")), id);  // count 0 matches
  });
}

TEST(Mem, TheSelfDocumentationSummary) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    EXPECT_EQ(ask(&n, to_b(), hex("72 00 00 23")),
              hex("32 00 23 3E 02 00 00 00 00 00 00 FF FF 00 3E 00 00 C0 00 12 01 00 01 03 01 00 00 00 00 00 00 02 "
                  "00 0F 00 00"));
    // 03DE is 990, and 30 bytes from there end at 1020; from 03E8, which is 1000, they would end
    // at 1030.
    EXPECT_EQ(ask(&n, to_b(), hex("72 03 DE 1E")), answer(0x32, Bytes(30, 0)));  // up to byte 1023
    EXPECT_EQ(ask(&n, to_b(), hex("72 03 E8 1E")), hex("12"));                    // beyond
    // FFF0 plus 20 hex exceeds 16 bits. The sum must not wrap to a low offset and pass.
    EXPECT_EQ(ask(&n, to_b(), hex("72 FF F0 20")), hex("12"));
  });
}

TEST(Mem, TheClassicSnvtStructure) {
  run(tavrotest::ports_board(), [] {
    // The stack and the port are started by hand because the classic option has to be in the
    // parameters when the port starts. Node A is not needed, and the tap is attached last.
    ASSERT_EQ(tavrotest::start_stack(2), 0);
    TavroQnInitParams p = tavrotest::port_params();
    p.w[TAVRO_QN_ALIASES] = 63;
    p.w[TAVRO_QN_CLASSIC] = 1;
    KdiHandle h = tavrotest::start_port("KdiPort2", &p);
    ASSERT_NE(h, 0u);
    Nodes n;
    n.b = h;
    configure(h, {1, 2});
    media::cea709::tap_attach(&n.tap, "tv");
    NvSpec out;
    out.output = true;
    ASSERT_EQ(make_nv(h, out), 0);
    Bytes head = ask(&n, to_b(), hex("72 00 00 08"));
    ASSERT_EQ(head.size(), 9u);
    // The structure begins with its own length, high byte first; the sum below makes it 13.
    const uint32_t total = uint32_t(head[1]) << 8 | head[2];
    // Header, one descriptor, the empty string, one extension flag byte,
    // the alias bytes.
    EXPECT_EQ(total, 6u + 2 + 1 + 1 + 3);
    EXPECT_EQ(Bytes(head.begin() + 3, head.end()), hex("01 01 00 00 00 00"));
    // Reads from offset 10. The last two bytes, 00 3F, are the 63 aliases asked for in the
    // parameters.
    Bytes tail = ask(&n, to_b(), Bytes{0x72, 0x00, uint8_t(total - 3), 0x03});
    EXPECT_EQ(tail, hex("32 FF 00 3F"));
    // A read ending on the structure's last byte (1036 + 2 + 1) passes.
    EXPECT_EQ(ask(&n, to_b(), hex("72 04 0E 01")), hex("32 00"));
    // 040F is 1039, so even a single byte lies past the end.
    EXPECT_EQ(ask(&n, to_b(), hex("72 04 0F 01")), hex("12"));
  });
}

}  // namespace

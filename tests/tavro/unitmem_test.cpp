// The unit memory file: its layout by its bytes after a rewrite, every
// field across a restart, files that are discarded, the compaction of
// superseded NV texts, a configured node across a reset and a kill, and a
// write that cannot be made.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/tavro/unitmem.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::le16;
using tavrotest::le32;
using tavrotest::port_params;
using tavrotest::ports_board;
using tavrotest::read_file;
using tavrotest::run;
using tavrotest::start_stack;

// These tests read, and one overwrites, the file of KdiPort1 directly through this id.
constexpr uint32_t kFile0 = UNITMEM_FILE_BASE;

// Copies twelve bytes starting at offset at without a bounds check, so the caller must first know
// that the file reaches that far.
std::vector<uint8_t> header_of(const std::vector<uint8_t>& f, size_t at) {
  return std::vector<uint8_t>(f.begin() + long(at), f.begin() + long(at) + 12);
}

// Built with the stack's own encoder, so a comparison checks that the right length and type stand
// at a given offset, not how the encoder lays out a header.
std::vector<uint8_t> rec_header(uint32_t length, uint32_t type) {
  std::vector<uint8_t> h(12);
  CfgRecHeaderToBuffer(length, type, h.data());
  return h;
}

// The records of a file: their types, in order.
std::vector<uint32_t> record_types(const std::vector<uint8_t>& f) {
  std::vector<uint32_t> types;
  // Records start at byte 20, after the file header, and each length counts its own 12-byte
  // header. A length below 12 ends the walk, since a length of 0 would otherwise keep it at the
  // same offset for ever. After a rewrite the walk visits 20, 40, 120, 248, 1332 and so on.
  for (size_t at = 20; at + 12 <= f.size();) {
    uint32_t length = le32(f, at);
    if (length < 12) break;
    types.push_back(le32(f, at + 4));
    at += length;
  }
  return types;
}

// Opens port 1 with its stored configuration, or a new one.
KdiHandle reopen(TavroQnInitParams* p = nullptr) {
  TavroQnInitParams local = port_params();
  if (p == nullptr) p = &local;
  KdiHandle h = TavroOpenQn("KdiPort1");
  int r = TavroConfigInterface(h, 0, p, 1);
  // Only result 18 leads to the second try with a new configuration. Any other error is left alone
  // and comes back as handle 0.
  if (r == 18) r = TavroConfigInterface(h, 10, p, 0);
  return r == 0 ? h : 0;
}

// The offsets below form a chain in which each record starts where the one before it ends: 20 + 20
// = 40, + 80 = 120, + 128 = 248, + 1084 = 1332. A change in the size of one record therefore moves
// every offset after it.
TEST(UnitFile, LayoutAfterARewriteByItsBytes) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::start_port("KdiPort1");  // the start writes the file
    ASSERT_NE(h, 0u);
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    std::vector<uint8_t> f = read_file(kFile0);
    // 1332 bytes of fixed records, then 64 for domains, 360 for addresses, 1984 for aliases and
    // 4464 for NVs, 8204 in all. The sum leaves no room for NV text records, as this node has no
    // texts.
    ASSERT_EQ(f.size(), 1332u + 2 * 32 + 15 * 24 + 62 * 32 + 62 * 72);
    uint32_t build = 0;
    OssiGetBuildId(&build);
    EXPECT_EQ(le32(f, 0), CFG_FILE_MAGIC);
    EXPECT_EQ(le32(f, 4), 2u);
    EXPECT_EQ(le32(f, 8), 0xFFFFFFFFu);
    EXPECT_EQ(le32(f, 12), build);
    EXPECT_EQ(header_of(f, 20), rec_header(20, 1));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 32, f.begin() + 40), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(header_of(f, 40), rec_header(80, 2));
    EXPECT_EQ(le32(f, 40 + 12), 62u);  // NV-table size
    EXPECT_EQ(f[40 + 22], 0x23);        // read-only byte 21, held: two domains, state 2
    EXPECT_EQ(f[40 + 30], 62 << 2);     // the alias count
    EXPECT_EQ(f[40 + 50], 130);         // the model number
    // The read-only bytes are not stored as one run: bytes 0 to 5 start at 32 of the record, while
    // byte 21 stands before them at 22. Each piece has to be checked at its own place.
    EXPECT_EQ(std::memcmp(f.data() + 40 + 32, dev->node.mem.ro, 6), 0);
    EXPECT_EQ(f[40 + 54], 0x05);  // configuration byte 24, held: the non-group timer
    EXPECT_EQ(header_of(f, 120), rec_header(128, 3));
    const KdiConfig& c = dev->node.kdi.cfg;
    // The transceiver configuration is split in the same way: b[0] to b[5] at 12 of the record,
    // W(1) to W(8) from 20 to 51, b[6] at 96 and the e bytes from 111.
    EXPECT_EQ(std::memcmp(f.data() + 120 + 12, c.b, 6), 0);
    EXPECT_EQ(f[120 + 96], c.b[6]);
    EXPECT_EQ(le32(f, 120 + 20), c.W(1));
    EXPECT_EQ(le32(f, 120 + 20 + 4 * 7), c.W(8));
    EXPECT_EQ(std::memcmp(f.data() + 120 + 100 + 11, c.e, 16), 0);
    EXPECT_EQ(header_of(f, 248), rec_header(1084, 4));
    EXPECT_EQ(le16(f, 248 + 12), 31);
    EXPECT_EQ(f[248 + 14], 2);
    EXPECT_EQ(le16(f, 248 + 16), 62);  // alias count
    EXPECT_EQ(le16(f, 248 + 22), 2);   // domains
    EXPECT_EQ(le16(f, 248 + 24), 15);  // addresses
    EXPECT_EQ(le16(f, 248 + 30), 18);
    EXPECT_EQ(f[248 + 34], 3);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 248 + 35, f.begin() + 248 + 40), (std::vector<uint8_t>{1, 0, 1, 1, 0}));
    EXPECT_EQ(f[248 + 44], 3);  // capability byte 4
    // Domains from 1332, then the addresses, aliases and NVs.
    for (uint32_t i = 0; i < 2; ++i) {
      size_t at = 1332 + 32 * i;
      EXPECT_EQ(header_of(f, at), rec_header(32, 5));
      EXPECT_EQ(f[at + 12], i);
      EXPECT_EQ(f[at + 15], 255);  // unused
      EXPECT_EQ(f[at + 16], 1);    // not a clone
    }
    // The tables start at 1396 for addresses, 1756 for aliases and 3740 for NVs. Checking the
    // index in the last address and the last NV as well as the first header shows that the stride
    // of the table is right.
    size_t addrs = 1332 + 64, aliases = addrs + 15 * 24, nvs = aliases + 62 * 32;
    EXPECT_EQ(header_of(f, addrs), rec_header(24, 6));
    EXPECT_EQ(le32(f, addrs + 24 * 14 + 12), 14u);
    EXPECT_EQ(header_of(f, aliases), rec_header(32, 7));
    EXPECT_EQ(le16(f, aliases + 20), 0x3FFF);  // unbound selector
    EXPECT_EQ(le16(f, aliases + 22), 15);      // address index 15
    EXPECT_EQ(le16(f, aliases + 26), 0xFFFF);  // no primary
    EXPECT_EQ(header_of(f, nvs), rec_header(72, 8));
    EXPECT_EQ(le32(f, nvs + 72 * 61 + 12), 61u);
    // An entry in memory carries the file position of its own record, and it must agree with the
    // bytes just checked.
    EXPECT_EQ(dev->node.domains[0].offset, 1332u);
    EXPECT_EQ(dev->node.nvs[0].offset, nvs);
  });
}

// The stored parts of a node, without places in the file or pointers.
struct Snapshot {
  TavroFlagsRec flags;
  // Only the held bytes are kept here, the part of the read-only data that the file carries; the
  // same goes for the configuration bytes below.
  uint8_t ro[TAVRO_RO_HELD];
  uint8_t cfg[TAVRO_CFG_HELD];
  uint32_t nv_count;
  KdiConfig kdi;
  TavroSelfDocRec sd;
  std::vector<TavroDomainEntry> domains;
  std::vector<TavroAddrEntry> addrs;
  std::vector<TavroAliasEntry> aliases;
  std::vector<TavroNvEntry> nvs;
  std::vector<std::string> texts;
};

// Makes a copy that can be compared byte by byte between two runs. File offsets are set to 0
// because a record may lie elsewhere after a restart without its content being different.
Snapshot snapshot(const TavroUnitCtx* dev) {
  Snapshot s{};
  const TavroNode& n = dev->node;
  s.flags = n.flags;
  s.flags.offset = 0;
  std::memcpy(s.ro, n.mem.ro, sizeof s.ro);
  std::memcpy(s.cfg, n.mem.cfg, sizeof s.cfg);
  s.nv_count = n.mem.nv_count;
  s.kdi = n.kdi.cfg;
  s.sd = n.sd;
  s.sd.offset = 0;
  // The sizes of the domain, address and alias tables come from the parameters of the device,
  // while the NV table below has its size in the node memory.
  for (int i = 0; i < dev->params.w[0]; ++i) s.domains.push_back(n.domains[i]), s.domains.back().offset = 0;
  for (int i = 0; i < dev->params.w[1]; ++i) s.addrs.push_back(n.addrs[i]), s.addrs.back().offset = 0;
  for (int i = 0; i < dev->params.w[3]; ++i) s.aliases.push_back(n.aliases[i]), s.aliases.back().offset = 0;
  for (uint32_t i = 0; i < n.mem.nv_table_size; ++i) {
    TavroNvEntry e = n.nvs[i];
    e.offset = 0;
    // The text is copied into a string and the pointer cleared, because an address from one run
    // says nothing in the next. The texts are then compared on their own.
    s.texts.push_back(e.text != nullptr ? e.text : "");
    e.text = nullptr;
    s.nvs.push_back(e);
  }
  return s;
}

// Compares raw bytes, so T must hold no pointers or file offsets; snapshot clears both. A size
// mismatch ends only this helper, and the test goes on to the next table.
template <typename T>
void expect_same(const std::vector<T>& a, const std::vector<T>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << what << " " << i;
}

// The first run gives fields distinct values, writes them and takes a snapshot; the second starts
// from the same state file and compares. The snapshot lives outside both runs, so nothing but the
// file links the two nodes.
TEST(UnitFile, EveryFieldComesBackAfterARestart) {
  std::string file = tavrotest::state_file("unit-fields");
  Snapshot before;
  TavroQnInitParams p = port_params();
  p.w[TAVRO_QN_CAPABILITY] = 0x1234;
  KdiConfig given{};
  run(ports_board(file), [&] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = TavroOpenQn("KdiPort1");
    KdiSelection sel{};
    sel.id[1] = 10;
    sel.port = 1;
    KdiXcvrInfo info{};
    ASSERT_EQ(KdiSelect(h, &sel, &info, &given, nullptr), KDI_OK);
    // Bytes 5 and 6 get values that the second run looks for by number, besides comparing the
    // whole configuration with the snapshot.
    given.b[5] = 0xA4;
    given.b[6] = 0x5A;
    // The call takes the parameters through a non-const pointer, so it gets a copy and p stays the
    // same for both runs.
    TavroQnInitParams q = p;
    ASSERT_EQ(TavroDownloadQnConfig(h, &given, &q, 0), 0);
    // Service 2 in the low bits, output in bit 4, synchronized in bit 5 and the length 3 from bit
    // 6: 2 + 16 + 32 + 192 = 242.
    TavroNvAttributes attr = 2 | 1u << 4 | 1u << 5 | 3u << 6;
    TavroNvSnvtInfo info_ext = 1 | 0x7E | 200u << 7;
    TavroNvExtension ext{};
    // The four low bits are flags, the maximum rate 0x12 starts at bit 4 and the rate 0x34 at bit
    // 12, which gives 0x3412F. The two rates are checked separately in the snapshot below.
    ext.flags = 0xF | 0x12u << 4 | 0x34u << 12;
    std::strcpy(ext.name, "nviSetpoint");
    std::strcpy(ext.description, "@1|2 a text");
    int32_t index = 5;
    ASSERT_EQ(TavroCreateNv(h, &index, 2, &attr, &info_ext, &ext), 0);
    ASSERT_EQ(TavroStart(h, 0), 0);
    // Six bytes of domain id, subnet 3, node 0x11 shifted left by one to 0x22, id length 6 and
    // then the six key bytes.
    uint8_t d[16] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 3, 0x11 << 1, 6, 9, 8, 7, 6, 5, 4, 0};
    ASSERT_EQ(TavroUpdateDomain(h, 1, d), 0);
    // A group entry: member 3 of group 33, which has 6 members, in domain 1. The group index check
    // after the restart depends on these numbers and on address index 7.
    const uint8_t a[8] = {128, 0x03 << 2 | 1, 0x5A, 0xA5, 33, 6, 1, 0};
    ASSERT_EQ(TavroUpdateAddress(h, 7, a), 0);
    // The selector starts at bit 2 of the first word: 0x0321 << 2 is 0x0C84, and the two low bits
    // make it 0x0C87.
    TavroAliasConfig al{uint16_t(0x0321 << 2 | 3), uint8_t(1 << 1 | 1 | 8), 0, 7, 6};
    ASSERT_EQ(TavroUpdateAliasNv(h, 9, &al), 0);
    ASSERT_EQ(TavroSetChannelId(h, 0xBEEF), 0);
    ASSERT_EQ(TavroNMRequiresAuth(h, 1), 0);
    ASSERT_EQ(TavroGoConfiguredNode(h), 0);
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    // Both bits of read-only byte 35 and the last error, written by hand.
    dev->node.mem.ro[35] = 0xC0;
    UpdateLastError(dev, 0xA0);
    // Bytes changed directly in memory do not pass through an API call that stores them, so they
    // are written here before the snapshot is taken. Otherwise the snapshot could hold values that
    // the file lacks.
    ASSERT_EQ(WriteNodeMemRecSync(dev), 0);
    before = snapshot(dev);
    EXPECT_EQ(before.nvs[5].max_rate, 0x12);
    EXPECT_EQ(before.nvs[5].rate, 0x34);
    EXPECT_EQ(before.sd.capability, 0x1234);
  });
  tavrotest::Board b = ports_board(file);
  b.write_boot_flash = false;
  run(b, [&] {
    ASSERT_EQ(start_stack(2), 0);
    TavroQnInitParams q = p;
    KdiHandle h = reopen(&q);
    ASSERT_NE(h, 0u);
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    // Shows that the node was loaded from the file; a discarded file gives 0 here.
    EXPECT_EQ(dev->stored, 1u);
    Snapshot after = snapshot(dev);
    EXPECT_EQ(std::memcmp(&before.flags, &after.flags, sizeof after.flags), 0);
    EXPECT_EQ(std::memcmp(before.ro, after.ro, sizeof after.ro), 0);
    EXPECT_EQ(std::memcmp(before.cfg, after.cfg, sizeof after.cfg), 0);
    EXPECT_EQ(before.nv_count, after.nv_count);
    EXPECT_EQ(std::memcmp(&before.kdi, &after.kdi, sizeof after.kdi), 0);
    EXPECT_EQ(after.kdi.b[5], 0xA4);
    EXPECT_EQ(after.kdi.b[6], 0x5A);
    EXPECT_EQ(std::memcmp(&before.sd, &after.sd, sizeof after.sd), 0);
    expect_same(before.domains, after.domains, "domain");
    expect_same(before.addrs, after.addrs, "address");
    expect_same(before.aliases, after.aliases, "alias");
    expect_same(before.nvs, after.nvs, "nv");
    EXPECT_EQ(before.texts, after.texts);
    EXPECT_EQ(after.texts[5], "@1|2 a text");
    // The index tables are rebuilt from the tables.
    EXPECT_EQ(dev->group_index[256 * 1 + 33], 7);
    EXPECT_EQ(dev->sel_count, 3u);  // two NVs and the alias
  });
  std::remove(file.c_str());
}

TEST(UnitFile, FilesOfAnotherKindAnUnfinishedRewriteOrDamageAreDiscarded) {
  // Puts a file in place, starts the stack on it and expects a fresh, unconfigured node. The flag
  // is compared in both directions, so a message where none is due fails as well. The stack is
  // stopped at the end so that the next case can replace the file and start again.
  auto check_discarded = [](std::vector<uint8_t> f, bool reported) {
    tavrotest::write_file(kFile0, f);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = reopen();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(h, 0u);
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    EXPECT_EQ(dev->stored, 0u);
    EXPECT_EQ(dev->node.flags.reset_cause, 1);
    EXPECT_EQ(TavroNodeState(dev), TAVRO_NODE_UNCONFIGURED);
    EXPECT_EQ(out.find("Damaged node data discarded") != std::string::npos, reported) << out;
    tavrotest::stop_stack();
  };
  run(ports_board(), [&] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::start_port("KdiPort1");
    // The node is configured before its file is saved, so finding it unconfigured later proves
    // that nothing of the file was used.
    ASSERT_EQ(TavroGoConfiguredNode(h), 0);
    tavrotest::stop_stack();
    const std::vector<uint8_t> good = read_file(kFile0);
    std::vector<uint8_t> f = good;
    f.at(4) = 1;  // the kind of an error log
    check_discarded(f, false);
    f = good;
    f[0] = f[1] = f[2] = f[3] = 0;  // a rewrite that never reached its commit
    check_discarded(f, false);
    f = good;
    // This record has a valid length and type and follows intact ones, so only the index inside it
    // is wrong: the node has domains 0 and 1. One such record is enough to discard the whole file,
    // and this case is reported.
    std::vector<uint8_t> dom(32, 0);
    CfgRecHeaderToBuffer(32, UNITMEM_REC_DOMAIN, dom.data());
    dom[12] = 2;  // domain index 2 of a two-domain node
    f.insert(f.end(), dom.begin(), dom.end());
    check_discarded(f, true);
  });
}

// n text updates of one NV after a rewrite, then a restart.
std::vector<uint32_t> texts_after_updates(int n) {
  std::vector<uint32_t> types;
  run(ports_board(), [&] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::open_port("KdiPort1");
    TavroNvAttributes attr = 2 | 1u << 6;
    TavroNvSnvtInfo info = 1 | 0x38;
    TavroNvExtension ext{};
    ext.flags = 0x8;
    std::strcpy(ext.description, "first");
    int32_t index = 0;
    ASSERT_EQ(TavroCreateNv(h, &index, 0, &attr, &info, &ext), 0);
    ASSERT_EQ(TavroStart(h, 0), 0);  // the rewrite, with the text
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    for (int i = 0; i < n; ++i) {
      std::string text = "update " + std::to_string(i);
      // The block only points at the characters, so the string must outlive the call; it is
      // declared first in the same pass of the loop.
      TavroNvExtBlock b{0x18, 0, 0, {}, 0, text.c_str()};
      ASSERT_EQ(UpdateSnvtExtEntry(dev, 0, &b, 1), 1);  // as the stack task would
    }
    // The file is read from outside the stack, so the updates have to be in it before the count.
    // An update appends a record and leaves the old ones, which gives n + 1 with the text from the
    // rewrite.
    ASSERT_EQ(UnitMemFileSync(dev), 0);
    std::vector<uint8_t> f = read_file(kFile0);
    std::vector<uint32_t> before = record_types(f);
    EXPECT_EQ(std::count(before.begin(), before.end(), UNITMEM_REC_NVTEXT), n + 1);
    tavrotest::stop_stack();
    ASSERT_EQ(start_stack(2), 0);
    h = reopen();
    ASSERT_NE(h, 0u);
    // The newest text must win over those it replaced: with n = 10 that is "update 9". This needs
    // n to be at least 1.
    EXPECT_STREQ(GetQnCtxFromHandle(h)->node.nvs[0].text, ("update " + std::to_string(n - 1)).c_str());
    // Read only after the reopening, so the list shows what the start made of the replaced texts.
    types = record_types(read_file(kFile0));
  });
  return types;
}

// Pins both sides of the limit. Ten updates leave 11 text records, 10 of them replaced, and the
// start reduces them to 1. Nine updates leave 10 records, 9 of them replaced, and all 10 stay.
TEST(UnitFile, TenSupersededTextsMakeTheFileCompactNineDoNot) {
  std::vector<uint32_t> ten = texts_after_updates(10);
  EXPECT_EQ(std::count(ten.begin(), ten.end(), UNITMEM_REC_NVTEXT), 1);
  std::vector<uint32_t> nine = texts_after_updates(9);
  EXPECT_EQ(std::count(nine.begin(), nine.end(), UNITMEM_REC_NVTEXT), 10);
}

void configure_node(KdiHandle h, uint8_t node, int address) {
  // A one-byte domain id 0x21, subnet 4 and the node number shifted left by one, so node 9 is
  // stored as 18.
  uint8_t d[16] = {0x21, 0, 0, 0, 0, 0, 4, uint8_t(node << 1), 1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(TavroUpdateDomain(h, 0, d), 0);
  // A subnet/node destination: type 1, node 0x22 shifted left by one, and subnet 4.
  const uint8_t a[8] = {1, uint8_t(0x22 << 1), 0x31, 0x42, 4, 0, 0, 0};
  ASSERT_EQ(TavroUpdateAddress(h, address, a), 0);
  ASSERT_EQ(TavroGoConfiguredNode(h), 0);
}

void expect_configured(KdiHandle h, const std::vector<int>& addresses) {
  uint32_t filter = 0, led = 0xFF;
  // The filter and the LED are asked of the driver, so a node that restored its tables without
  // taking up its configured state again would fail here.
  ASSERT_EQ(KdiGetFilter(h, &filter), KDI_OK);
  ASSERT_EQ(KdiGetNodeLed(h, &led), KDI_OK);
  EXPECT_EQ(filter, TAVRO_FILTER_CONFIGURED);
  EXPECT_EQ(led, TAVRO_LED_CONFIGURED);
  uint8_t d[16] = {};
  ASSERT_EQ(TavroAccessDomain(h, 0, d), 0);
  EXPECT_EQ(d[0], 0x21);
  // The node number 9 is fixed, so this check fits only a node set up by configure_node with 9.
  EXPECT_EQ(d[7] >> 1, 9);
  for (int i : addresses) {
    uint8_t a[8] = {};
    ASSERT_EQ(TavroAccessAddress(h, i, a), 0);
    EXPECT_EQ(a[0], 1) << i;
    EXPECT_EQ(a[1] >> 1, 0x22) << i;
  }
}

// Three starts share one state file: the first ends in a reset, the second in a kill, the third
// checks what both left. The first two run in a child process because they do not return.
TEST(UnitFile, AConfiguredNodeComesBackAfterAResetAndAKill) {
  std::string file = tavrotest::state_file("unit-kill");
  tavrotest::Board b = ports_board(file);
  int r = tavrotest::run_child(b, [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::start_port("KdiPort1");
    configure_node(h, 9, 3);
    _ErrorFunctionLong(0x03000001, "reset");  // the board resets here
  });
  ASSERT_EQ(r, tavrotest::kChildReset);
  b.write_boot_flash = false;
  r = tavrotest::run_child(b, [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = reopen();
    ASSERT_EQ(TavroStart(h, 0), 0);
    expect_configured(h, {3});
    const uint8_t a[8] = {1, uint8_t(0x22 << 1), 0x31, 0x42, 4, 0, 0, 0};
    ASSERT_EQ(TavroUpdateAddress(h, 11, a), 0);
    // SIGKILL leaves no chance to write anything on the way out, so the new address must have
    // reached the state file before it.
    tavrotest::flush();
    kill(getpid(), SIGKILL);
  });
  // A child ended by a signal is reported as the negative signal number.
  ASSERT_EQ(r, -SIGKILL);
  run(b, [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = reopen();
    ASSERT_EQ(TavroStart(h, 0), 0);
    expect_configured(h, {3, 11});
  });
  std::remove(file.c_str());
}

TEST(UnitFile, AWriteThatCannotBeMadeIsReportedAndTheValueKept) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::start_port("KdiPort1");
    CfgFileShutdown();  // nothing takes writes any more
    ::testing::internal::CaptureStdout();
    // The call returns an error, yet the new value stays in memory: the high byte of 0x4321 is
    // read back as 0x43 below. Once the file layer runs again, the same call succeeds.
    EXPECT_EQ(TavroSetChannelId(h, 0x4321), 8);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Warning 0x70004: Could not sync configuration data"), std::string::npos) << out;
    EXPECT_EQ(MapConfigStructInternalToNet(GetQnCtxFromHandle(h), 0), 0x43);
    ASSERT_EQ(CfgFileInit(), 0);
    EXPECT_EQ(TavroSetChannelId(h, 0x4321), 0);
  });
}

}  // namespace

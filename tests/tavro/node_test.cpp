// The node data model and the mailbox requests on it: read-only bytes,
// the held and network forms, NV counts, groups, interface resets, and
// the table, state and identity requests with their results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/ossi/ossi_wdt.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::port_params;
using tavrotest::ports_board;
using tavrotest::run;
using tavrotest::start_stack;

// A handle in the usual number range that no port here is given, so that the lookup has to fail
// and not some earlier check on the value.
constexpr KdiHandle kUnknown = KDI_HANDLE_BASE + 9;

TEST(NodeData, ReadOnlyBytesOnTheNetwork) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    TavroQnInitParams p = port_params();
    p.w[TAVRO_QN_ADDRESSES] = 16;
    p.w[TAVRO_QN_ALIASES] = 63;
    p.w[TAVRO_QN_TAGS] = 20;
    p.w[TAVRO_QN_NO_SELFDOC] = 1;
    // The port is opened but not started: these bytes have to be right from the parameters alone.
    KdiHandle h = tavrotest::open_port("KdiPort1", &p);
    ASSERT_NE(h, 0u);
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    // Byte numbers with the values a reader on the network gets. Byte 7 is compared with the held
    // byte masked to its low half, since the high half is not shown there.
    struct {
      uint32_t byte;
      uint8_t value;
    } const want[] = {{6, 130}, {7, uint8_t(dev->node.mem.ro[7] & 0x0F)}, {8, 0}, {10, 0x80}, {11, 0}, {12, 0},
                      {21, 0xE2}, {22, 0xF0}, {23, 0x0F}, {24, 0}, {25, 0}, {26, 0xFF}, {28, 0xFF},
                      {35, 0x02}, {36, 0}, {37, 0xF8}, {41, 0}};
    for (const auto& w : want) EXPECT_EQ(MapFixedStructInternalToNet(dev, w.byte), w.value) << w.byte;
    uint8_t id[6];
    ASSERT_EQ(TavroGetNodeId(h, id), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(MapFixedStructInternalToNet(dev, uint32_t(i)), id[i]);
    // With no NV made there is no highest index, and FFFF stands for that.
    EXPECT_EQ(GetMaxNvIndex(dev), 0xFFFF);
    EXPECT_EQ(MapConfigStructInternalToNet(dev, 24), 0x50);  // the non-group timer 5
  });
}

TEST(NodeData, HeldAndNetworkFormsAreExactInverses) {
  // A zeroed context is enough, as the two mapping functions work on the structure alone; no board
  // or stack has to run.
  TavroUnitCtx dev{};
  // Tries all 256 values on bytes whose held form may differ from the network form. A bit lost or
  // moved in either direction would show as a value that does not come back.
  for (uint32_t k : {8u, 9u, 17u, 18u, 24u, 3u}) {
    for (uint32_t v = 0; v < 256; ++v) {
      MapConfigStructNetToInternal(&dev, k, uint8_t(v));
      ASSERT_EQ(MapConfigStructInternalToNet(&dev, k), v) << k << " " << v;
    }
  }
  // The filter field of byte 17 (bits 4-3) keeps both its bits.
  MapConfigStructNetToInternal(&dev, 17, 0x08);
  // 08 has bit 3 set and bit 4 clear, so the two-bit field must read 1.
  EXPECT_EQ((MapConfigStructInternalToNet(&dev, 17) >> 3) & 3, 1);
  // Only bytes from 8 on report a change.
  EXPECT_EQ(MapConfigStructNetToInternal(&dev, 2, 0x55), 0);
  // The first write changes 0 to 55 and reports it; the same write again reports nothing. Byte 2
  // above did change as well, but lies below the range that is reported.
  EXPECT_EQ(MapConfigStructNetToInternal(&dev, 12, 0x55), 1);
  EXPECT_EQ(MapConfigStructNetToInternal(&dev, 12, 0x55), 0);
}

TEST(NodeData, TheNvCountFieldAndTheGroupIndex) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    TavroQnInitParams p = port_params();
    // More than 62, because the test has to go one past that count and come back.
    p.w[TAVRO_QN_NVS] = 64;
    KdiHandle h = tavrotest::start_port("KdiPort1", &p);
    ASSERT_NE(h, 0u);
    TavroUnitCtx* dev = GetQnCtxFromHandle(h);
    // The length field starts at bit 6, so these NVs have one byte.
    TavroNvAttributes attr = 2 | 1u << 6;
    TavroNvSnvtInfo info = 0;
    for (int i = 0; i < 62; ++i) {
      int32_t index = -1;
      ASSERT_EQ(TavroCreateNv(h, &index, 0, &attr, &info, nullptr), 0);
    }
    // The six-bit count depends on the way it was reached: growing to 62 shows 0, while going back
    // from 63 to 62, further down, shows 62.
    EXPECT_EQ(MapFixedStructInternalToNet(dev, 10) & 0x3F, 0);  // 62 after adding
    int32_t index = -1;
    ASSERT_EQ(TavroCreateNv(h, &index, 0, &attr, &info, nullptr), 0);
    EXPECT_EQ(index, 62);
    // Static NVs come first in the table and dynamic ones after them, so the border may move by
    // one at a time. NV 61 is refused while 62 is still static.
    ASSERT_EQ(TavroMakeNvDynamic(h, 61), 5);  // only the last static NV
    ASSERT_EQ(TavroMakeNvDynamic(h, 62), 0);
    EXPECT_EQ(MapFixedStructInternalToNet(dev, 10) & 0x3F, 62);  // 62 after removing
    // NV 61 is static already; 62 is the one at the border and may go back.
    EXPECT_EQ(TavroMakeNvStatic(h, 61), 5);
    EXPECT_EQ(TavroMakeNvStatic(h, 62), 0);
    // The change of kind moves no NV, so the highest index is what it was.
    EXPECT_EQ(GetMaxNvIndex(dev), 62);
    // Two address entries of one group: the index names the later one, and
    // the other again when that one goes.
    const uint8_t group5[8] = {128, 0x01 << 2, 0x31, 0x02, 5, 4, 0, 0};
    ASSERT_EQ(TavroUpdateAddress(h, 0, group5), 0);
    // Entry 3 names group 5 too, in byte 4 of the record, and takes over the group's index.
    ASSERT_EQ(TavroUpdateAddress(h, 3, group5), 0);
    EXPECT_EQ(dev->group_index[5], 3);
    const uint8_t unbound[8] = {};
    // A record of zeros unbinds the entry. The index must then be searched anew, or it would point
    // to an entry that no longer belongs to the group.
    ASSERT_EQ(TavroUpdateAddress(h, 3, unbound), 0);
    EXPECT_EQ(dev->group_index[5], 0);
    ASSERT_EQ(TavroUpdateAddress(h, 0, unbound), 0);
    // FFFF means that no entry has this group.
    EXPECT_EQ(dev->group_index[5], 0xFFFF);
  });
}

// Filled by a plain callback function, hence global; the test has to clear it before use.
std::vector<uint32_t> g_resets;
int on_reset(uint32_t event, void*, uintptr_t) {
  if (event == TAVRO_EXT_RESET) g_resets.push_back(event);
  return 1;
}
// Registers for device 1 alone once the module is initialised, so resets of the other device must
// not be counted.
int register_reset(uint32_t event, void*, uintptr_t) {
  if (event == TAVRO_EXT_INIT) TavroExtModuleRegisterDevice(1, on_reset, 0);
  return 0;
}
// Does nothing when called. Having a callback registered is what makes the port count as
// listening.
void wake(KdiHandle, uintptr_t) {}

TEST(NodeData, AnInterfaceResetTellsOnlyThoseWhoListen) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    g_resets.clear();
    ASSERT_EQ(TavroExtModuleRegister(register_reset, 0, 0), 0);
    KdiHandle quiet = tavrotest::start_port("KdiPort1");
    KdiHandle heard = tavrotest::open_port("KdiPort2");
    // Registered between opening and starting, so the port listens from its start.
    ASSERT_EQ(TavroRegisterCallback(heard, wake, 0), 0);
    ASSERT_EQ(TavroStart(heard, 0), 0);
    // The fill level against which both resets are measured: the first must take no buffer, the
    // second must give back what it took.
    uint32_t pool = OssiBufferPoolUsage(msgInBuffer);
    ASSERT_EQ(TavroResetEx(quiet), 0);
    // An indication that nobody fetches would hold its buffer for good, so none may be made for
    // this port.
    EXPECT_EQ(OssiBufferPoolUsage(msgInBuffer), pool);  // nobody listens: nothing kept
    EXPECT_EQ(TavroReceivePacket(), nullptr);
    uint8_t status[TAVRO_STATUS_SIZE];
    ASSERT_EQ(TavroRetrieveStatus(quiet, status), 0);
    EXPECT_EQ(status[1], 0x14);
    EXPECT_EQ(status[0], TAVRO_NODE_UNCONFIGURED);
    ASSERT_EQ(TavroReset(), 0);  // every running device
    // The two indications have to be fetched in order, begin first, and come from the listening
    // port although both devices were reset.
    auto* a = static_cast<TavroIndication*>(TavroReceivePacketEx(heard));
    auto* b = static_cast<TavroIndication*>(TavroReceivePacketEx(heard));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->head.kind, TAVRO_PK_RESET_BEGIN);
    EXPECT_EQ(b->head.kind, TAVRO_PK_RESET_DONE);
    EXPECT_EQ(a->handle, heard);
    EXPECT_EQ(TavroConfirmPacket(a), 0);
    EXPECT_EQ(TavroConfirmPacket(b), 0);
    // The first port was reset twice and the second once. A count of one shows that the extension
    // heard only the device it registered for.
    EXPECT_EQ(g_resets.size(), 1u);
    EXPECT_EQ(OssiBufferPoolUsage(msgInBuffer), pool);
  });
}

// ---- requests ------------------------------------------------------------------------------

TEST(Requests, AnUnknownHandleIsAnsweredWithOne) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    // A running port exists, so the results come from the unknown handle and not from a stack
    // without devices.
    ASSERT_NE(tavrotest::start_port("KdiPort1"), 0u);
    // The records are real ones: a null pointer would be refused with 12 before the handle is
    // looked at.
    uint8_t buf[TAVRO_STATUS_SIZE] = {};
    TavroNvConfig nvc{};
    TavroAliasConfig ac{};
    TavroNvAttributes attr = 0;
    TavroNvSnvtInfo info = 0;
    TavroNvExtension ext{};
    TavroNvResourceInfo res{};
    int32_t index = -1;
    uint32_t x = 0;
    KdiConfig cfg{};
    TavroQnInitParams p = port_params();
    const KdiHandle u = kUnknown;
    // The calls run in the order listed, and the index in the message below names the one that
    // failed.
    const int results[] = {
        TavroCloseQn(u), TavroAccessNv(u, 0, &nvc), TavroAccessAddress(u, 0, buf), TavroUpdateAddress(u, 0, buf),
        TavroAccessDomain(u, 0, buf), TavroUpdateDomain(u, 0, buf), TavroCreateNv(u, &index, 0, &attr, &info, nullptr),
        TavroUpdateNv(u, 0, &nvc), TavroUpdateCloneDomain(u, 0, buf), TavroAccessAliasNv(u, 0, &ac),
        TavroUpdateAliasNv(u, 0, &ac), TavroGoConfiguredNode(u), TavroGoUnconfiguredNode(u),
        TavroRetrieveStatus(u, buf), TavroSetChannelId(u, 1), TavroSetLocationString(u, buf),
        TavroSetNonGroupTimer(u, 1), TavroNMRequiresAuth(u, 1), TavroSetSdString(u, "x"), TavroSetProgIdString(u, buf),
        TavroGetNodeId(u, buf), TavroCreateDynamicNv(u, &index, 0, &attr, &info, &ext), TavroDeleteDynamicNv(u, 0),
        TavroGetNvInfo(u, 0, nullptr, nullptr, nullptr, nullptr), TavroMakeNvStatic(u, 0), TavroMakeNvDynamic(u, 0),
        TavroDownloadQnConfig(u, &cfg, &p, 0), TavroStart(u, 0), TavroStop(u, 0), TavroGetLocationString(u, buf),
        TavroResetEx(u), TavroGetCurrentXcvr(u, &x), TavroGetNvResourceInfo(u, &res)};
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) EXPECT_EQ(results[i], 1) << "call " << i;
    // This call returns a size, so 1 would be a valid answer; 255 tells the failure instead.
    EXPECT_EQ(TavroGetNvSize(u, 0), 255);
    // Opening gives a handle and not a result code, so here 0 is the failure.
    EXPECT_EQ(TavroOpenQn("KdiNoSuch1"), 0u);
    EXPECT_EQ(TavroReset(), 0);
    // Null output records are refused before the mailbox.
    EXPECT_EQ(TavroGetNodeId(KDI_HANDLE_BASE, nullptr), 12);
    EXPECT_EQ(TavroAccessNv(KDI_HANDLE_BASE, 0, nullptr), 12);
    EXPECT_EQ(TavroCreateDynamicNv(KDI_HANDLE_BASE, &index, 0, &attr, nullptr, &ext), 12);
    EXPECT_EQ(TavroCreateDynamicNv(KDI_HANDLE_BASE, &index, 0, nullptr, &info, &ext), 12);
  });
}

TEST(Requests, AddressAndDomainTables) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::start_port("KdiPort1");
    uint8_t e[8] = {1, 0x05 << 1, 0x31, 0x42, 7, 0, 0, 0};
    // A negative index is a bad parameter, 12, while 15 is well formed but past the table, 3. The
    // table has entries 0 to 14.
    EXPECT_EQ(TavroAccessAddress(h, -1, e), 12);
    EXPECT_EQ(TavroUpdateAddress(h, -1, e), 12);
    EXPECT_EQ(TavroAccessAddress(h, 15, e), 3);
    EXPECT_EQ(TavroUpdateAddress(h, 15, e), 3);
    ASSERT_EQ(TavroUpdateAddress(h, 14, e), 0);
    uint8_t back[8] = {};
    ASSERT_EQ(TavroAccessAddress(h, 14, back), 0);
    EXPECT_EQ(std::memcmp(e, back, 8), 0);
    // Six id bytes, subnet 9, node 7 shifted by one, the id length and the key. Bit 0 of the node
    // byte is left clear on purpose, to see the update set it.
    uint8_t d[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 9, 0x07 << 1, 2, 1, 2, 3, 4, 5, 6, 0};
    EXPECT_EQ(TavroUpdateDomain(h, 0, d), 12);  // length 2
    // With length 3 the same record is valid, so the refusal below is due to index 2 alone.
    d[8] = 3;
    EXPECT_EQ(TavroUpdateDomain(h, 2, d), 4);
    ASSERT_EQ(TavroUpdateDomain(h, 0, d), 0);
    uint8_t out[16] = {};
    ASSERT_EQ(TavroAccessDomain(h, 0, out), 0);
    // The node byte goes in as 0E and comes back as 0F, because the ordinary update sets bit 0.
    const uint8_t want[16] = {0x11, 0x22, 0x33, 0, 0, 0, 9, 0x0F, 3, 1, 2, 3, 4, 5, 6, 0};
    EXPECT_EQ(std::memcmp(out, want, 16), 0);  // id bytes beyond the length cleared, normal domain
    ASSERT_EQ(TavroUpdateCloneDomain(h, 1, d), 0);
    ASSERT_EQ(TavroAccessDomain(h, 1, out), 0);
    // The clone update leaves that bit clear, given the same record.
    EXPECT_EQ(out[7] & 1, 0);  // a clone domain
    EXPECT_EQ(TavroAccessDomain(h, 2, out), 4);
    // Stopping the port makes its tables unreachable, but the calls do not agree on the code: the
    // ordinary domain update gives 4, the others 1.
    ASSERT_EQ(TavroStop(h, 0), 0);
    EXPECT_EQ(TavroAccessDomain(h, 0, out), 1);
    EXPECT_EQ(TavroUpdateDomain(h, 0, d), 4);
    EXPECT_EQ(TavroUpdateCloneDomain(h, 0, d), 1);
    EXPECT_EQ(TavroAccessAddress(h, 0, out), 1);
  });
}

TEST(Requests, NvTablesAndAliases) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    // Static NVs are made between opening and starting the port.
    KdiHandle h = tavrotest::open_port("KdiPort1");
    TavroNvAttributes out_attr = 1 | 1u << 4 | 2u << 6;  // repeated output, 2 bytes
    TavroNvAttributes in_attr = 0 | 4u << 6;             // acknowledged input, 4 bytes
    TavroNvSnvtInfo info = 0x38 | 40u << 7;
    int32_t index = -1;
    // An array of three takes three indexes in a row, and the first is returned.
    ASSERT_EQ(TavroCreateNv(h, &index, 3, &out_attr, &info, nullptr), 0);
    EXPECT_EQ(index, 0);
    for (int32_t i = 0; i < 3; ++i) {
      TavroNvExtension ext{};
      TavroNvConfig c{};
      ASSERT_EQ(TavroGetNvInfo(h, i, nullptr, &c, nullptr, &ext), 0);
      // The selector stands above the two low bits of the word. New NVs get one each, counted down
      // from 3FFF: index 1 has 3FFE, index 2 has 3FFD.
      EXPECT_EQ(c.word >> 2, 0x3FFF - i);
      EXPECT_EQ(ext.element, i);
    }
    EXPECT_EQ(TavroGetNvSize(h, 1), 2);
    index = 1;
    EXPECT_EQ(TavroCreateNv(h, &index, 0, &in_attr, &info, nullptr), 5);  // taken
    // Index 1 is still taken, yet the result is 12 and not 5: the parameters are checked before
    // the table.
    EXPECT_EQ(TavroCreateNv(h, &index, 0, &in_attr, nullptr, nullptr), 12);  // no self-documentation
    index = -1;
    ASSERT_EQ(TavroCreateNv(h, &index, 0, &in_attr, &info, nullptr), 0);
    // With -1 the next free index is chosen, here the one after the array.
    EXPECT_EQ(index, 3);
    // A dynamic NV with its extension.
    TavroNvExtension ext{};
    ext.flags = 0x1 | 0x2 | 0x4 | 0x8 | 7u << 4 | 9u << 12;
    std::strcpy(ext.name, "nvoTemp");
    std::strcpy(ext.description, "@0|1");
    // Bit 0 says that an extension goes with the NV.
    TavroNvSnvtInfo with_ext = 1 | 0x38 | 105u << 7;
    index = -1;
    ASSERT_EQ(TavroCreateDynamicNv(h, &index, 0, &out_attr, &with_ext, &ext), 0);
    EXPECT_EQ(index, 4);
    TavroNvExtension got{};
    TavroNvSnvtInfo got_info = 0;
    TavroNvAttributes got_attr = 0;
    // Everything given at creation must come back unchanged. The configuration is passed as null,
    // since it is not wanted here.
    ASSERT_EQ(TavroGetNvInfo(h, 4, &got_attr, nullptr, &got_info, &got), 0);
    EXPECT_EQ(got_attr, out_attr);
    EXPECT_EQ(got_info, with_ext);
    EXPECT_EQ(got.flags, ext.flags);
    EXPECT_STREQ(got.name, "nvoTemp");
    EXPECT_STREQ(got.description, "@0|1");
    EXPECT_EQ(TavroDeleteDynamicNv(h, 3), 5);  // static
    TavroNvResourceInfo res{};
    ASSERT_EQ(TavroGetNvResourceInfo(h, &res), 0);
    EXPECT_EQ(res.nv_table_size, 62u);
    // The array counts with each of its elements: three and the single input make four.
    EXPECT_EQ(res.static_nvs, 4u);
    EXPECT_EQ(res.dynamic_nvs, 1u);
    ASSERT_EQ(TavroStart(h, 0), 0);
    // Update: an input NV always gets request service, an output NV never.
    TavroNvConfig c{uint16_t(0x0123 << 2 | 1), uint8_t(3 << 1 | 1), 0, 5, 0};
    ASSERT_EQ(TavroUpdateNv(h, 3, &c), 0);
    TavroNvConfig r{};
    ASSERT_EQ(TavroAccessNv(h, 3, &r), 0);
    // Bit 1 of the word is the direction. It is clear in the record given, which agrees with this
    // input NV.
    EXPECT_EQ(r.word, uint16_t(0x0123 << 2 | 1));  // input stays input
    EXPECT_EQ((r.flags >> 1) & 3, 3);
    EXPECT_EQ(r.addr_index, 5);
    // The same record now goes to an output NV. Its service of 3 is turned into 0 and its clear
    // direction bit is ignored, since an update may not turn an output into an input.
    ASSERT_EQ(TavroUpdateNv(h, 0, &c), 0);
    ASSERT_EQ(TavroAccessNv(h, 0, &r), 0);
    EXPECT_EQ((r.flags >> 1) & 3, 0);
    EXPECT_EQ(r.word & 2, 2);  // output stays output
    EXPECT_EQ(TavroAccessNv(h, 10, &r), 5);
    // Aliases.
    TavroAliasConfig a{uint16_t(0x0200 << 2 | 2), uint8_t(3 << 1), 0, -1, 0};
    EXPECT_EQ(TavroUpdateAliasNv(h, 0, &a), 12);  // an output alias with request service
    a.flags = 1 << 1;
    // Aliases 0 to 61 exist, so 62 is the first index refused.
    EXPECT_EQ(TavroUpdateAliasNv(h, 62, &a), 15);
    ASSERT_EQ(TavroUpdateAliasNv(h, 2, &a), 0);
    TavroAliasConfig ra{};
    ASSERT_EQ(TavroAccessAliasNv(h, 2, &ra), 0);
    EXPECT_EQ(ra.primary, 0);
    EXPECT_EQ(ra.word, a.word);
    // For aliases a negative index has the same result as one past the end, unlike in the address
    // table.
    EXPECT_EQ(TavroAccessAliasNv(h, -1, &ra), 15);
    ASSERT_EQ(TavroGetNvResourceInfo(h, &res), 0);
    EXPECT_EQ(res.aliases_in_use, 1u);
    ASSERT_EQ(TavroDeleteDynamicNv(h, 4), 0);
    // Deletion is possible while the port runs, and the freed index then reads like one never
    // used.
    EXPECT_EQ(TavroGetNvSize(h, 4), 255);
    // The table full.
    for (int i = 0; i < 58; ++i) {
      // Each call writes the chosen index back. Without this reset the next call would ask for
      // that same index and find it taken.
      index = -1;
      ASSERT_EQ(TavroCreateDynamicNv(h, &index, 0, &out_attr, &with_ext, &ext), 0) << i;
    }
    index = -1;
    EXPECT_EQ(TavroCreateDynamicNv(h, &index, 0, &out_attr, &with_ext, &ext), 7);
  });
}

TEST(Requests, NodeStateAndIdentity) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    TavroQnInitParams p = port_params();
    KdiHandle h = tavrotest::open_port("KdiPort1", &p);
    // The handle is known, so the result differs from the 1 of an unknown one.
    EXPECT_EQ(TavroGoConfiguredNode(h), 16);  // opened, not started
    uint8_t status[TAVRO_STATUS_SIZE];
    EXPECT_EQ(TavroRetrieveStatus(h, status), 16);
    std::string long_text(1100, 'x');
    ASSERT_EQ(TavroSetSdString(h, long_text.c_str()), 0);
    // The text is cut to 1023 characters, and the stored length of 1024 includes the closing zero.
    EXPECT_EQ(std::strlen(GetQnCtxFromHandle(h)->node.sd.sd), 1023u);
    EXPECT_EQ(GetQnCtxFromHandle(h)->node.sd.sd_length, 1024);
    const uint8_t prog[8] = {0x9F, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(TavroSetProgIdString(h, prog), 0);
    // The program id fills bytes 13 to 20 of the read-only structure.
    EXPECT_EQ(std::memcmp(GetQnCtxFromHandle(h)->node.mem.ro + 13, prog, 8), 0);
    EXPECT_EQ(TavroSetNonGroupTimer(h, 16), 12);
    // Set before the timer because both share configuration byte 24: the timer is in the high
    // half, so 15 gives F0, and 08 is the authentication bit that must remain.
    ASSERT_EQ(TavroNMRequiresAuth(h, 2), 0);
    ASSERT_EQ(TavroSetNonGroupTimer(h, 15), 0);
    EXPECT_EQ(MapConfigStructInternalToNet(GetQnCtxFromHandle(h), 24), 0xF8);  // timer 15, authentication kept
    ASSERT_EQ(TavroSetChannelId(h, 0x1234), 0);
    const uint8_t loc[6] = {'R', 'o', 0, 'm', '1', '2'};
    ASSERT_EQ(TavroSetLocationString(h, loc), 0);
    // Filled with 9 so that a byte the call leaves alone would be seen.
    uint8_t got[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(TavroGetLocationString(h, got), 0);
    // The location ends at its first zero. The bytes after it, m12, are dropped and read back as
    // zeros.
    EXPECT_EQ(std::vector<uint8_t>(got, got + 6), (std::vector<uint8_t>{'R', 'o', 0, 0, 0, 0}));
    EXPECT_EQ(MapConfigStructInternalToNet(GetQnCtxFromHandle(h), 0), 0x12);
    ASSERT_EQ(TavroStart(h, 0), 0);
    // Once the port has been started, its self-documentation and program id are fixed.
    EXPECT_EQ(TavroSetSdString(h, "later"), 11);
    EXPECT_EQ(TavroSetProgIdString(h, prog), 11);
    ASSERT_EQ(TavroGoConfiguredNode(h), 0);
    ASSERT_EQ(TavroRetrieveStatus(h, status), 0);
    EXPECT_EQ(status[0], TAVRO_NODE_CONFIGURED);
    EXPECT_EQ(status[1], 1);  // reset cause of new node memory
    ASSERT_EQ(TavroGoUnconfiguredNode(h), 0);
    ASSERT_EQ(TavroRetrieveStatus(h, status), 0);
    EXPECT_EQ(status[0], TAVRO_NODE_UNCONFIGURED);
    // With the no-self-documentation option the string is refused.
    TavroQnInitParams q = port_params();
    q.w[TAVRO_QN_NO_SELFDOC] = 1;
    KdiHandle h2 = tavrotest::open_port("KdiPort2", &q);
    EXPECT_EQ(TavroSetSdString(h2, "x"), 12);
  });
}

// Keeps the stack's scheduler busy for longer than a request waits. The watchdog is served on each
// round, or the long stay would count as a hang.
int32_t busy_row(uint32_t) {
  for (int i = 0; i < 65; ++i) {
    OssiWdtTickle();
    _OssiThreadDelay(1000);
  }
  return 1;
}

// The first port, with the stack's task then kept busy past a request's
// timeout by one of its scheduler rows.
KdiHandle start_port_of_a_busy_stack() {
  KdiHandle h = tavrotest::start_port("KdiPort1");
  tavroSchedData.rows[TAVRO_ROW_CLEANUP_TIMER].fn = busy_row;
  TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);
  tavrotest::sleep_ms(1);
  return h;
}

TEST(Requests, AnAnswerAfterTheTimeoutReachesNobody) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = start_port_of_a_busy_stack();
    uint8_t id[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_EQ(TavroGetNodeId(h, id), 20);
    tavrotest::sleep_ms(10000);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 6), std::vector<uint8_t>(6, 1));
    uint8_t mine[6] = {};
    ASSERT_EQ(TavroGetNodeId(h, mine), 0);
    EXPECT_EQ(mine[1], 0x0C);
  });
}

// A batch answers each of its requests as the request alone would, in one
// hold of the API lock; a list the block cannot hold, or a request that is
// not a read, is refused before anything is asked.
TEST(Requests, ABatchAnswersEachRequestAsAlone) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = tavrotest::start_port("KdiPort1");
    TavroQnInitParams p = port_params();
    KdiHandle opened = tavrotest::open_port("KdiPort2", &p);
    ASSERT_EQ(TavroGoConfiguredNode(h), 0);
    // The records of the two requests meant to fail hold 7, so that a copy made in spite of the
    // failure would show.
    uint8_t id[6] = {}, state = 0, status[TAVRO_STATUS_SIZE] = {}, none[6] = {7, 7, 7, 7, 7, 7}, closed = 7;
    // Each result starts at 99, a value no call gives, so an item left out would be noticed. The
    // second item asks for one byte of the status: a record may be shorter than the full answer.
    TavroApiBatchItem items[] = {
        {TAVRO_API_GET_NODE_ID, h, id, 6, 99},
        {TAVRO_API_RETRIEVE_STATUS, h, &state, 1, 99},
        {TAVRO_API_RETRIEVE_STATUS, h, status, TAVRO_STATUS_SIZE, 99},
        {TAVRO_API_GET_NODE_ID, kUnknown, none, 6, 99},
        {TAVRO_API_RETRIEVE_STATUS, opened, &closed, 1, 99},
    };
    // The return value speaks for the batch as a whole and is 0 although two items fail; their own
    // codes are in the items.
    ASSERT_EQ(TavroApiBatch(items, 5), 0);
    uint8_t alone_id[6] = {}, alone_status[TAVRO_STATUS_SIZE] = {};
    ASSERT_EQ(TavroGetNodeId(h, alone_id), 0);
    ASSERT_EQ(TavroRetrieveStatus(h, alone_status), 0);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 6), std::vector<uint8_t>(alone_id, alone_id + 6));
    EXPECT_EQ(state, TAVRO_NODE_CONFIGURED);
    EXPECT_EQ(std::vector<uint8_t>(status, status + 2), std::vector<uint8_t>(alone_status, alone_status + 2));
    std::vector<int> results;
    for (const TavroApiBatchItem& it : items) results.push_back(it.result);
    // 1 is the unknown handle, and 16 the port that is open but not started. A failure does not
    // stop the items after it.
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 1, 16}));
    EXPECT_EQ(std::vector<uint8_t>(none, none + 6), std::vector<uint8_t>(6, 7));  // failed: nothing copied
    EXPECT_EQ(closed, 7);

    // Refused: no list, too long a list, another request, no record, a
    // record longer than the request's, more records than the block holds.
    std::vector<TavroApiBatchItem> many(TAVRO_API_BATCH_MAX + 1, TavroApiBatchItem{TAVRO_API_GET_NODE_ID, h, id, 6, 0});
    std::vector<TavroApiBatchItem> statuses(TAVRO_API_BATCH_MAX,
                                            TavroApiBatchItem{TAVRO_API_RETRIEVE_STATUS, h, status, TAVRO_STATUS_SIZE, 0});
    TavroApiBatchItem other{TAVRO_API_GET_LOCATION, h, id, 6, 0};
    TavroApiBatchItem no_record{TAVRO_API_GET_NODE_ID, h, nullptr, 6, 0};
    // The buffer behind it is large enough; it is the stated length of 7 that exceeds the six
    // bytes of a node id.
    TavroApiBatchItem too_long{TAVRO_API_GET_NODE_ID, h, status, 7, 0};
    EXPECT_EQ(TavroApiBatch(nullptr, 1), 12);
    EXPECT_EQ(TavroApiBatch(many.data(), 0), 12);
    EXPECT_EQ(TavroApiBatch(many.data(), TAVRO_API_BATCH_MAX + 1), 12);
    EXPECT_EQ(TavroApiBatch(many.data(), TAVRO_API_BATCH_MAX), 0);
    EXPECT_EQ(TavroApiBatch(&other, 1), 12);
    EXPECT_EQ(TavroApiBatch(&no_record, 1), 12);
    EXPECT_EQ(TavroApiBatch(&too_long, 1), 12);
    // The number of items is not the only limit: six full status records fit into the block, but
    // the greatest number of items with such records does not.
    EXPECT_EQ(TavroApiBatch(statuses.data(), 6), 0);
    EXPECT_EQ(TavroApiBatch(statuses.data(), TAVRO_API_BATCH_MAX), 12);
  });
}

// A batch the stack does not take in time is dropped whole: every item
// gets 20 and no record is written later.
TEST(Requests, ABatchThatTimesOutGivesEveryItemTwenty) {
  run(ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    KdiHandle h = start_port_of_a_busy_stack();
    uint8_t id[6] = {1, 1, 1, 1, 1, 1}, state = 1;
    TavroApiBatchItem items[] = {{TAVRO_API_GET_NODE_ID, h, id, 6, 0}, {TAVRO_API_RETRIEVE_STATUS, h, &state, 1, 0}};
    EXPECT_EQ(TavroApiBatch(items, 2), 20);
    EXPECT_EQ(items[0].result, 20);
    EXPECT_EQ(items[1].result, 20);
    tavrotest::sleep_ms(10000);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 6), std::vector<uint8_t>(6, 1));
    EXPECT_EQ(state, 1);
    ASSERT_EQ(TavroApiBatch(items, 2), 0);
    EXPECT_EQ(id[1], 0x0C);
  });
}

}  // namespace

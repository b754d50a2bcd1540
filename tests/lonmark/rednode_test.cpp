// The diagnostic node of a Brisa Duo: the redundant port, the start of the
// node and its blocks, its configuration in NV area 770, the node-level
// NVs and packets, and the backup section 1536.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "firmware/app/backup.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_rdnt.h"
#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/redbackup.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "tests/lonmark/duo_fixture.h"

namespace {

using duotest::Bytes;
using duotest::hex;

// NV area 770 of a new board: the defaults, in the host's byte order.
const Bytes kDefaults = [] {
  Bytes b = hex(
      "0000 00 00 00 00 0000"  // max status send time 0
      "01 01 0000"             // loop and twin enabled
      "0000 00 00 0F 00 0000"  // min redundant send time 15 s
      "0200 0300 B036 0500"    // retries 2, history 3, warning 14000, min messages 5
      "01 000000"              // device monitor enabled
      "0000 00 00 0F 00 0000"  // polling interval 15 s
      "0000 0000 0000"         // maximum send times 0
      "0101 8C8C 0A0A"         // channel monitors enabled, band 140, CRC 10
      "00000000 00000000"      // missed preambles 0
      "0000 00 00 02 00 0000"  // channel monitor interval 2 s
  );
  b.resize(260, 0);
  return b;
}();

// Section 1536 of the defaults.
const Bytes kSection = hex(
    "0600 003B"
    "0000 00 00 00 0000"
    "01 01"
    "0000 00 00 0F 0000"
    "0002 0003 36B0 0005"
    "01"
    "0000 00 00 0F 0000"
    "0000 0000 0000"
    "01 8C 0A 00000000"
    "01 8C 0A 00000000"
    "0000 00 00 02 0000");

bool logged(uint32_t code) {
  const std::vector<uint32_t> codes = duotest::error_codes();
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(DiagNode, FirstStartWritesTheDefaultsAndTheNvsTheWebPagesName) {
  duotest::run([] {
    EXPECT_EQ(duotest::stored_area(RED_NODE_NV_AREA), kDefaults);
    EXPECT_TRUE(logged(0x01100501));
    // The redundant port replaces both chip ports; the second's LED is free.
    EXPECT_EQ(std::string(PortGetDeviceName(0)), "KdiPortR1R2-000");
    EXPECT_EQ(std::string(PortGetDisplayName(0)), "Port R1R2");
    EXPECT_TRUE(PortRedundant(0) && PortMNI(0));
    EXPECT_FALSE(PortPresent(1));
    // The configuration NVs at the indices the parameter copy names.
    const struct {
      int32_t nv;
      const char* name;
    } nvs[] = {{7, "nciMaxStsSendT"},   {16, "nciMaxSendTime"},  {28, "nciMaxSendTime"},   {29, "nciPingInterval"},
               {35, "nciMaxSendTime"},  {36, "nciMinRedSndT"},   {37, "nciMaxRetries"},    {38, "nciHistorySize"},
               {39, "nciWarningLimit"}, {40, "nciMinMsgs"},      {64, "nciBandUtilLimit"}, {65, "nciCrcErrorLimit"},
               {66, "nciMissPreaLimit"}, {88, "nciBandUtilLimit"}, {89, "nciCrcErrorLimit"}, {90, "nciMissPreaLimit"},
               {93, "nciMonitorIval"},  {0, "nviRequest"},       {3, "nvoFileStat"},       {12, "nvoSystemTemp"}};
    for (const auto& n : nvs) EXPECT_EQ(duotest::nv_name(n.nv), n.name) << n.nv;
    TavroNvResourceInfo res{};
    ASSERT_EQ(TavroGetNvResourceInfo(duotest::diag(), &res), 0);
    EXPECT_EQ(res.static_nvs, 94u);
  });
}

TEST(DiagNode, AStoredAreaOfAnotherSizeStopsTheNodeAndTheRouterRunsOn) {
  duotest::Options o;
  o.stored_770 = Bytes(100, 0x5A);
  o.wait_running = false;
  duotest::run(
      [] {
        for (int i = 0; i < 100 && RedNodeState() == RED_NODE_STARTING; ++i) duotest::sleep_ms(100);
        EXPECT_EQ(RedNodeState(), RED_NODE_FAILED);
        EXPECT_TRUE(logged(0x00100507));
        EXPECT_EQ(duotest::stored_area(RED_NODE_NV_AREA), Bytes(100, 0x5A));  // left as it was
        // A restore finds no area to take it: a failure, and nothing written.
        const Bytes body(kSection.begin() + 4, kSection.end());
        EXPECT_EQ(RedNodeRestore(body.data(), uint32_t(body.size())), 2);
        EXPECT_EQ(duotest::stored_area(RED_NODE_NV_AREA), Bytes(100, 0x5A));
        uint8_t status[TAVRO_STATUS_SIZE] = {};
        EXPECT_EQ(TavroRetrieveStatus(Port2Qn(0), status), 0);  // the router's node runs
      },
      o);
}

// Both chip ports with equal transceivers make one pair of both chips;
// a single port makes a pair of that chip alone.
TEST(DiagNode, ThePairTakesBothChipsOnlyWhenBothPortsAreFitted) {
  for (bool port2 : {true, false}) {
    duotest::Options o;
    o.port2 = port2;
    duotest::run(
        [port2] {
          uint32_t a = 0, b = 0;
          EXPECT_EQ(KdiRdntGetIndices(KdiDeviceOf(KDI_HANDLE_BASE + 0), &a, &b) != 0, port2);
          EXPECT_EQ(PortGetXcver(0), 4u);  // port 1's, FT-10
          EXPECT_EQ(RedNodeState(), RED_NODE_RUNNING);
        },
        o);
  }
}

TEST(DiagNode, BackupWritesTheSectionFieldByField) {
  duotest::run([] {
    uint8_t buf[80];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(RedNodeBackup(buf, 62), -1);
    EXPECT_EQ(buf[0], 0xEE);
    ASSERT_EQ(RedNodeBackup(buf, 63), 63);
    EXPECT_EQ(Bytes(buf, buf + 63), kSection);
    // A missed-preamble limit of 1000 for the CEA-709 side.
    SNVT_elapsed_tm ival{};
    TavroChannelObjLimits lim[2];
    ASSERT_EQ(TavroChannelObjGetConfigProps(duotest::diag(), &ival, lim, 2), 0);
    lim[0].preambles = 1000;
    ASSERT_EQ(TavroChannelObjSetConfigProps(duotest::diag(), &ival, lim, 2), 0);
    ASSERT_EQ(RedNodeBackup(buf, sizeof buf), 63);
    EXPECT_EQ(Bytes(buf + 4 + 41, buf + 4 + 45), hex("000003E8"));
    EXPECT_EQ(duotest::stored_area(RED_NODE_NV_AREA)[52], 0xE8);  // persisted at once
  });
}

TEST(DiagNode, RestoreChecksEveryValueBeforeAnythingChanges) {
  duotest::run([] {
    const Bytes good(kSection.begin() + 4, kSection.end());
    struct Bad {
      const char* what;
      size_t at;
      Bytes value;
    };
    const Bad bad[] = {
        {"short body", 58, {}},          {"enabled 2", 7, {2}},            {"minute 60", 2, {0, 60}},
        {"redundant 0.5 s", 9, hex("0000 00 00 00 01F4")}, {"retries 0", 16, {0, 0}}, {"history 11", 18, {0, 11}},
        {"polling 0.5 s", 25, hex("0000 00 00 00 01F4")},  {"loop send 36001", 32, {0x8C, 0xA1}},
        {"band 201", 39, {201}},         {"preambles 1001", 41, {0, 0, 3, 0xE9}},
        {"interval 0", 52, hex("0000 00 00 00 0000")},
    };
    const Bytes before = duotest::stored_area(RED_NODE_NV_AREA);
    for (const Bad& b : bad) {
      Bytes body = good;
      if (b.value.empty()) {
        body.resize(b.at);
      } else {
        std::copy(b.value.begin(), b.value.end(), body.begin() + long(b.at));
      }
      EXPECT_EQ(RedNodeRestore(body.data(), uint32_t(body.size())), 1) << b.what;
      EXPECT_EQ(duotest::stored_area(RED_NODE_NV_AREA), before) << b.what;
    }
    // A good body replaces the whole record and reaches the blocks.
    Bytes body = good;
    body[7] = 0;                                           // bus-loop monitor disabled
    body[33] = 50;                                         // its send time 5 s
    std::copy_n(hex("0000 00 00 05 0000").begin(), 7, body.begin() + 25);  // polling every 5 s
    body[39] = 180;                                        // band limit 90 %
    EXPECT_EQ(RedNodeRestore(body.data(), uint32_t(body.size())), 0);
    RedNodeCfg c{};
    RedNodeGetCfg(&c);
    EXPECT_EQ(c.loop_enabled, 0);
    EXPECT_EQ(c.loop_max_send_time, 50);
    EXPECT_TRUE(std::all_of(c.reserved, c.reserved + sizeof c.reserved, [](uint8_t v) { return v == 0; }));
    RedLoopObjStatus ls{};
    ASSERT_EQ(RedLoopObjGetStatus(&ls), 0);
    EXPECT_EQ(ls.enabled, 0u);
    uint16_t t = 0;
    ASSERT_EQ(RedLoopObjGetMaxSendTime(&t), 0);
    EXPECT_EQ(t, 50);
    SNVT_elapsed_tm ping{};
    ASSERT_EQ(RedMonObjGetMinMonSndT(&ping), 0);
    EXPECT_EQ(ping.second, 5);
    SNVT_elapsed_tm ival{};
    TavroChannelObjLimits lim[2];
    ASSERT_EQ(TavroChannelObjGetConfigProps(duotest::diag(), &ival, lim, 2), 0);
    EXPECT_EQ(lim[0].band, 180);
    // And it is what a backup gives back.
    uint8_t buf[63];
    ASSERT_EQ(RedNodeBackup(buf, sizeof buf), 63);
    EXPECT_EQ(Bytes(buf + 4, buf + 63), body);
  });
}

// The sections of a backup file.
struct Section {
  uint16_t type;
  size_t at;  // of the body
  size_t length;
};
std::vector<Section> sections(const Bytes& file) {
  std::vector<Section> out;
  for (size_t at = 6; at + 4 <= file.size();) {
    const uint16_t type = uint16_t(file[at] << 8 | file[at + 1]);
    const size_t length = size_t(file[at + 2] << 8 | file[at + 3]);
    out.push_back({type, at + 4, length});
    at += 4 + length;
  }
  return out;
}

Bytes backup_file() {
  BackupFile f{};
  EXPECT_EQ(BackupBuildFile(&f), 0);
  Bytes file(f.data, f.data + f.length);
  BackupFreeFile(&f);
  return file;
}

// The node's sections in the whole file, and a file that holds a section
// the node would refuse is refused whole before anything is applied.
TEST(DiagNode, BackupFileCarriesTheNodeAndItsListAndIsCheckedWhole) {
  duotest::run([] {
    static RedMonNodeEntry list[RED_MON_ENTRIES];
    std::memset(list, 0, sizeof list);
    list[0] = RedMonNodeEntry{1, 31 << 1, 0, 0, 1, {}, 0, {'P', 'u', 'm', 'p'}};
    list[1] = RedMonNodeEntry{2, 0, 0, 0, 0, {0x00, 0x0C, 0x4A, 0x00, 0x00, 0x07}, 0, {}};
    ASSERT_EQ(RedMonObjSetNodeList(list), 0);
    const Bytes file = backup_file();
    const auto parts = sections(file);
    ASSERT_GE(parts.size(), 3u);
    const auto [node_type, node_at, node_length] = parts[parts.size() - 2];
    const auto [list_type, list_at, list_length] = parts.back();
    ASSERT_EQ(parts[1].type, 512);
    // The last byte of the IP section's host name (before its media type).
    const size_t host_end = parts[1].at + parts[1].length - 6;
    ASSERT_EQ(file[host_end + 1], 0x2A);
    ASSERT_NE(file[host_end], 0);
    EXPECT_EQ(node_type, 1536);
    EXPECT_EQ(Bytes(file.begin() + long(node_at) - 4, file.begin() + long(node_at) + 59), kSection);
    EXPECT_EQ(list_type, 1792);
    EXPECT_EQ(Bytes(file.begin() + long(list_at) - 4, file.end()),
              hex("0700 0034 00000002"
                  "01 01 1F 0000000000 50756D70 000000000000000000000000"
                  "02 00 000C4A000007 00000000000000000000000000000000"));

    struct Bad {
      const char* what;
      std::function<void(Bytes&)> spoil;
    };
    const Bad bad[] = {
        {"band limit 201", [&, at = node_at](Bytes& b) { b[at + 39] = 201; }},
        {"the same device twice",
         [&, at = list_at](Bytes& b) { std::copy_n(file.begin() + long(at) + 4, 24, b.begin() + long(at) + 28); }},
    };
    for (const Bad& x : bad) {
      // With a new host name, so that an IP section applied shows.
      Bytes b = file;
      b[host_end] = 'X';
      x.spoil(b);
      BackupRestoreReport report{};
      EXPECT_EQ(BackupRestoreFile(b.data(), uint32_t(b.size()), &report), BACKUP_INVALID) << x.what;
      EXPECT_EQ(backup_file(), file) << x.what;
    }
    // A good file: its list replaces the monitor's.
    Bytes good = file;
    good[list_at + 4 + 8] = 'J';
    BackupRestoreReport report{};
    ASSERT_EQ(BackupRestoreFile(good.data(), uint32_t(good.size()), &report), BACKUP_APPLIED);
    EXPECT_EQ(report.duo_missing, 0);
    ASSERT_EQ(RedMonObjGetNodeList(list), 0);
    EXPECT_EQ(list[0].name[0], 'J');
    EXPECT_EQ(list[0].node, 31 << 1);
    EXPECT_EQ(list[1].type, 2);
    EXPECT_EQ(list[2].type, 0);
  });
}

TEST(DiagNode, ServicePinOfTheRedundantPortIsTheNodesOwn) {
  duotest::run([] {
    uint8_t id[6] = {};
    ASSERT_EQ(TavroGetNodeId(duotest::diag(), id), 0);
    auto carries_id = [&id](const std::vector<Bytes>& frames) {
      for (const Bytes& f : frames) {
        if (std::search(f.begin(), f.end(), id, id + 6) != f.end()) return true;
      }
      return false;
    };
    duotest::frames();
    EXPECT_EQ(RedNodeServbtnDeliver(2), 0);
    duotest::sleep_ms(200);
    EXPECT_FALSE(carries_id(duotest::frames()));
    EXPECT_EQ(RedNodeServbtnDeliver(0), 0);
    duotest::sleep_ms(200);
    EXPECT_TRUE(carries_id(duotest::frames()));
  });
}

// A reset of the node by network management: the blocks start over, the
// node goes on serving, nothing is reported.
TEST(DiagNode, AResetOfTheNodeLeavesItServing) {
  duotest::run([] {
    duotest::commission();
    ASSERT_EQ(duotest::fetch(16), hex("0000"));
    const size_t errors = duotest::error_codes().size();
    ASSERT_EQ(TavroResetEx(duotest::diag()), 0);
    duotest::sleep_ms(200);
    EXPECT_EQ(duotest::fetch(16), hex("0000"));
    EXPECT_EQ(duotest::fetch(10), Bytes{1});  // nciDevMajVer
    EXPECT_EQ(duotest::error_codes().size(), errors);
    EXPECT_EQ(RedNodeState(), RED_NODE_RUNNING);
  });
}

TEST(DiagNode, NodeLevelNvsAnswerPolls) {
  duotest::run([] {
    duotest::commission();
    EXPECT_EQ(duotest::fetch(10), Bytes{1});
    EXPECT_EQ(duotest::fetch(11), Bytes{0});
    EXPECT_EQ(duotest::fetch(12).size(), 2u);
    EXPECT_EQ(duotest::fetch(13).size(), 2u);
    EXPECT_EQ(duotest::nv_name(13), "nvoSupplyVolt");
  });
}

}  // namespace

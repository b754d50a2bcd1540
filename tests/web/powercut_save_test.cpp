// One save, power cut at every program and erase of the flash it makes:
// after the next start the stored settings are those from before the save
// or those after it, whole, never a mix.  One save from each face: the
// console's system menu, the web's system page, the Brisa configuration
// module's switch settings (0x90 command 4), and a restore of a backup
// (the device, switch and web settings, the IP configuration and the
// CEA-852 device's own, in another NV area of its own).  And two saves of
// the configuration server's channel list (its channel file, put in steps
// under the journal): a member added on the page, two deleted and one
// renamed in one change.
//
// Each cut: the flash goes back to its image before the save, the board
// starts, the save runs with power cut after the bus writes that led the
// reference save to that program or erase (plus one, inside it), and the
// board starts again on what is left and shows what it stores.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "firmware/app/backup.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/app/console.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/swcfg.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/web/webcfg.h"
#include "tests/app/mgmt_fixture.h"
#include "tests/web/powercut_fixture.h"
#include "tests/web/web_fixture.h"

namespace {

using powercuttest::Bytes;

template <typename T>
void add(Bytes* out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out->insert(out->end(), p, p + sizeof v);
}

// The configuration server's channel and members as it runs after a start
// (empty when it does not run), and no change left waiting to be put.
Bytes server_stored() {
  Bytes s;
  add(&s, CfgPending());
  ServerSettings* now = static_cast<ServerSettings*>(std::calloc(1, sizeof(ServerSettings)));
  if (pCsCtx != nullptr && now != nullptr && CsCfgRead(pCsCtx, now) == 0) {
    add(&s, now->count);
    add(&s, now->channel.name);
    for (uint32_t i = 0; i < now->count; ++i) add(&s, now->members[i]);
  }
  std::free(now);
  return s;
}

// What the product stores of the settings these saves change, as it runs
// with them after a start.
Bytes stored() {
  Bytes s;
  add(&s, deviceConfig);
  add(&s, WebConfig);
  add(&s, CnipConfig);
  SwitchSettings sw{};
  kSwitchSettingsRecord.get(&sw);
  add(&s, sw);
  // The device's server port as the device stores it.
  cnip_dc dc{};
  if (pCnipCtx != nullptr && cnip_ccrtr_config_get(pCnipCtx, &dc) == 0) add(&s, dc.cs_port);
  return s;
}

struct Face {
  const char* name;
  apptest::Board board;
  std::function<void()> save;  // on the started product
  std::function<Bytes()> read = stored;
  std::function<void()> prepare = [] {};  // at the first start
};

// The board's flash before the save: a start that made every record.
void first_start(const Face& f, const std::string& file) {
  apptest::Board b = f.board;
  b.backing_file = file;
  b.write_boot_flash = true;
  apptest::run(b, [&] {
    ASSERT_TRUE(webtest::start());
    f.prepare();
  });
}

void sweep(const Face& f) {
  const std::string file = tavrotest::state_file((std::string("powercut-save-") + f.name).c_str());
  first_start(f, file);
  apptest::Board b = f.board;
  b.backing_file = file;
  b.write_boot_flash = false;
  powercuttest::sweep({
      .name = f.name,
      .file = file,
      .start_on =
          [&b](const std::function<void()>& body) {
            apptest::run(b, [&] {
              ASSERT_TRUE(webtest::start());
              body();
            });
          },
      .start_child =
          [&b](const std::function<void()>& body, std::string* out) {
            apptest::run_child(b, [&] {
              if (!webtest::start()) std::_Exit(3);
              body();
            }, out);
          },
      .stored = f.read,
      .before_save = {},
      .save =
          [&f] {
            f.save();
            return true;
          },
  });
}

// The J3 chip programs 32 bytes at a time: a save is a few dozen programs.
apptest::Board j3(apptest::Board b) {
  b.flash_manufacturer = 0x89;
  b.flash_device = 0x0016;
  return b;
}

apptest::Board switch_board() {
  apptest::Board b = j3(webtest::board());
  b.dips = 0x01;          // a switch, learning as the switches choose
  b.channel2 = "app-2";   // a switch between two ports of one channel would loop
  return b;
}

TEST(PowerCutSave, ConsoleSystemMenu) {
  sweep({"console", j3(webtest::board()), [] {
           // Smart switch mode, subnet learning, another web port.
           apptest::type_on_console("2\n2\n3\n2\n0\n8081\nx\n\n");
           ConsoleSystemMenu();
         }});
}

TEST(PowerCutSave, WebSystemPage) {
  sweep({"web", j3(webtest::board()), [] {
           const std::string cookie = webtest::admin_login();
           webtest::post("/config/system",
                         {{"save", "Save Settings"},
                          {"web_port", "8082"},
                          {"csv_delim", ";"},
                          {"router_mode", "Smart Switch Mode"},
                          {"sn_learning", "subnet"},
                          {"g_learning", "disabled"}},
                         cookie);
         }});
}

TEST(PowerCutSave, BrisaModuleSwitchSettings) {
  sweep({"module", switch_board(), [] {
           mgmttest::attach();
           // Group and subnet/node learning on, flooding off: the switches
           // no longer decide.
           mgmttest::ask(1, mgmttest::esc(0x90, {0x04, 0xC0, 0x05}));
           mgmttest::detach();
         }});
}

// A backup of the board with its settings changed in place (the same
// lengths): the web port, the host name and the configuration server's
// port of the CEA-852 device, restored as one change.
TEST(PowerCutSave, RestoreOfABackup) {
  sweep({"restore", j3(webtest::board()), [] {
           BackupFile f{};
           ASSERT_EQ(BackupBuildFile(&f), 0);
           Bytes b(f.data, f.data + f.length);
           BackupFreeFile(&f);
           std::vector<std::pair<uint16_t, size_t>> bodies;  // type, where the body starts
           for (size_t at = sizeof BACKUP_HEADER; at + 4 <= b.size(); at += 4 + size_t(b[at + 2] << 8 | b[at + 3])) {
             bodies.push_back({uint16_t(b[at] << 8 | b[at + 1]), at + 4});
           }
           ASSERT_EQ(bodies.size(), 3u);  // 256, 512, 768
           // 256: 0x27, the web port, the router flag, 0x2B, the delimiter
           const size_t end256 = bodies[1].second - 4;
           ASSERT_EQ(b[end256 - 6], 0x27);
           b[end256 - 5] = 0x1F;
           b[end256 - 4] = 0x92;  // 8082
           for (size_t at = bodies[1].second; at + 8 <= bodies[2].second; ++at) {
             if (std::memcmp(&b[at], "newbrisa", 8) == 0) b[at + 7] = 'z';
           }
           b[bodies[2].second + 5] = 0x07;  // the server's port: 0x07xx
           BackupRestoreReport r{};
           EXPECT_EQ(BackupRestoreFile(b.data(), uint32_t(b.size()), &r), BACKUP_APPLIED);
         }});
}

// The server with ten members; a save of the channel list's pages: one
// member added, or two deleted and the name of another changed.
void serve_ten() {
  const std::string cookie = webtest::admin_login();
  webtest::post("/config/eia852serv", {{"save", "Save Settings"}, {"cs_stat", "enabled"}, {"cs_port", ""}}, cookie);
  ASSERT_NE(pCsCtx, nullptr);
  CfgChange change;
  ServerSettings* s = CsCfgEdit(change);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 10; ++i) {
    CsMemberEntry* m = CsCfgAdd(s);
    ASSERT_NE(m, nullptr);
    m->ip = 0x0A010001u + uint32_t(i);
    m->port = 1628;
    std::snprintf(m->name, sizeof m->name, "member%d", i);
  }
  ASSERT_EQ(change.commit(), CFG_OK);
}

TEST(PowerCutSave, ChannelListMemberAdded) {
  sweep({"chlist-add", j3(webtest::board()),
         [] {
           webtest::post("/config/eia852chlist",
                         {{"page_type", "dev_edit"}, {"uid_edit", "0"}, {"page_post", "-1"}, {"dev_name", "added"},
                          {"ip_addr", "10.2.0.1"}, {"port", "1628"}, {"save", "Save"}},
                         webtest::admin_login());
         },
         server_stored, serve_ten});
}

TEST(PowerCutSave, ServerMembersDeletedAndOneRenamed) {
  sweep({"chlist-del", j3(webtest::board()),
         [] {
           CfgChange change;
           ServerSettings* s = CsCfgEdit(change);
           ASSERT_NE(s, nullptr);
           ASSERT_EQ(s->count, 11u);
           std::snprintf(s->members[9].name, sizeof s->members[9].name, "renamed");
           CsCfgRemove(s, &s->members[5]);
           CsCfgRemove(s, &s->members[2]);
           ASSERT_EQ(change.commit(), CFG_OK);
         },
         server_stored, serve_ten});
}

}  // namespace

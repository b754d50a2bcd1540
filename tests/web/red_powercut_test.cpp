// One save of the diagnostic node's parameters page on a Brisa Duo, power
// cut at the programs and erases of the flash it makes: after the next
// start the node runs with the parameters from before the save or with
// those after it, whole, never a mix of the two.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "firmware/lonmark/redbackup.h"
#include "platform/webs/webs_model.h"
#include "tests/lonmark/duo_fixture.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/web/powercut_fixture.h"
#include "tests/web/web_fixture.h"

namespace {

using powercuttest::Bytes;

// What the node runs with: its parameters as its backup section gives them.
Bytes parameters() {
  Bytes b(RED_NODE_BACKUP_SIZE);
  EXPECT_EQ(RedNodeBackup(b.data(), uint32_t(b.size())), int(RED_NODE_BACKUP_SIZE));
  return b;
}

// The Brisa Duo with the web server, its flash in the file (written new
// when `fresh`), on the J3 chip, which programs 32 bytes at a time.
duotest::Options duo(const std::string& file, bool fresh) {
  duotest::Options o;
  o.prepare = [file, fresh](apptest::Board& b) {
    b.tags.push_back({80, {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56}});
    b.backing_file = file;
    b.write_boot_flash = fresh;
    b.flash_manufacturer = 0x89;
    b.flash_device = 0x0016;
  };
  o.start = [] { return webtest::start(); };
  return o;
}

// A run on the board, the web server's model reset afterwards.
void on_duo(const std::string& file, bool fresh, const std::function<void()>& body) {
  duotest::run(body, duo(file, fresh));
  webs_model::reset();
}

// Every block's values changed, every box kept: true when the page says
// it saved them.
bool save(const std::string& cookie) {
  const webtest::Response r = webtest::post(
      "/red/parameters",
      {{"save", "Save Settings"},       {"node_nciMaxStsSndT", "60"},   {"loop_enabled", "checked"},
       {"loop_nciMaxSendTime", "120"},  {"twin_enabled", "checked"},    {"twin_nciMaxSendTime", "30"},
       {"twin_nciMinRedSndT", "20"},    {"twin_nciMaxRetries", "4"},    {"twin_nciHistorySize", "5"},
       {"twin_nciWarningLimit", "99"},  {"twin_nciMinMsgs", "9"},       {"mon_enabled", "checked"},
       {"mon_nciMaxSendTime", "45"},    {"mon_nciMinMonSndT", "3661"},  {"ch_nciMonitorIval", "7"},
       {"ch0_enabled", "checked"},      {"ch0_nciBandUtilLimit", "33"}, {"ch0_nciCrcErrorLimit", "11"},
       {"ch0_nciMissPreaLimit", "500"}, {"ch1_enabled", "checked"},     {"ch1_nciBandUtilLimit", "44"},
       {"ch1_nciCrcErrorLimit", "12"},  {"ch1_nciMissPreaLimit", "600"}},
      cookie);
  return r.body.find("Successfully saved settings") != std::string::npos;
}

TEST(RedParametersPowerCut, ASaveComesBackOldOrNewWhole) {
  const std::string file = tavrotest::state_file("red-parameters-powercut");
  on_duo(file, true, [] {});
  std::string cookie;
  powercuttest::sweep({
      .name = "red parameters",
      .file = file,
      .start_on = [&file](const std::function<void()>& body) { on_duo(file, false, body); },
      .start_child =
          [&file](const std::function<void()>& body, std::string* out) {
            duotest::run_child(body, duo(file, false), out);
          },
      .stored = parameters,
      .before_save = [&cookie] { cookie = webtest::admin_login(); },
      .save = [&cookie] { return save(cookie); },
  });
}

}  // namespace

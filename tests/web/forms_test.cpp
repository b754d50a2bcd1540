// The configuration pages' form handling fed with random forms (seeded):
// each page's own variable names with values from numbers at and past
// their limits, addresses, long texts, markup and control bytes.  No
// request may crash the board (the sanitizer build runs this too), every
// one is answered, and a form a page refuses ("Error: ...") changes no
// stored setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/k852/k852_be.h"
#include "tests/web/web_fixture.h"

namespace {

using webtest::Fields;
using webtest::Response;

// Every stored setting a configuration page may change, as bytes.
std::string settings() {
  // The snapshot is only ever compared with another one from the same process, so raw struct
  // bytes, padding included, serve as well as a field by field comparison.
  std::string s(reinterpret_cast<const char*>(&deviceConfig), sizeof deviceConfig);
  s.append(reinterpret_cast<const char*>(&CnipConfig), sizeof CnipConfig);
  // Zeroed first, so bytes the getter leaves alone are equal in both snapshots. A part whose
  // context is null or whose getter fails is left out, so a context that appears or goes away also
  // shows as a difference.
  cnip_dc dc{};
  if (pCnipCtx != nullptr && cnip_ccrtr_config_get(pCnipCtx, &dc) == 0) {
    s.append(reinterpret_cast<const char*>(&dc), sizeof dc);
  }
  k852_dc k{};
  if (cnipBeCtx != nullptr && k852_be_config_get(cnipBeCtx, &k) == 0) s += k.location;
  if (pCsCtx != nullptr) {
    cnip_cs_chnl_info c{};
    cnip_cs_config cfg{};
    if (cnip_cs_chnl_get(pCsCtx, 0, &c) >= 0) s.append(reinterpret_cast<const char*>(&c), sizeof c);
    if (cnip_cs_config_get(pCsCtx, &cfg) >= 0) s += std::to_string(cfg.flags);
    cnip_cs_member_index* list = nullptr;
    // Members are read through the index list, which is released below. A member that cannot be
    // read is skipped, and a null list adds no rows.
    BuildChnlList(&list);
    for (uint16_t i = 0; list != nullptr && i < list->count; ++i) {
      cnip_cs_member_info m{};
      if (cnip_cs_member_get(pCsCtx, list->entries[i].uid, &m) < 0) continue;
      char row[96];
      // CNIP_CSDEV_NO_EXTNAT is masked out, so a change of that bit alone does not count as a
      // changed setting.
      std::snprintf(row, sizeof row, "|%u %08x:%u %08x %s %x", unsigned(m.uid), unsigned(m.ip), unsigned(m.port),
                    unsigned(m.nat_ip), m.name, unsigned(m.flags & ~CNIP_CSDEV_NO_EXTNAT));
      s += row;
    }
    FreeChnlList(&list);
  }
  return s;
}

struct Page {
  const char* path;
  std::vector<std::string> names;  // "%d" for rows 0 .. 19
};

// The order matters: feed() walks the pages as listed and what one form changes stays in place for
// the next.
std::vector<Page> pages() {
  return {
      {"/config/eia709", {"bitrate%d", "dev_id%d", "restart%d"}},
      {"/config/ip",
       {"auto_ip", "ip_addr", "ip_netmask", "ip_gateway", "domainname", "hostname", "dns_server_1", "dns_server_2",
        "dns_server_3", "auto_nat", "nat_addr", "mac_addr", "fac_default", "mcast_addr", "keep_alive",
        "keep_alive_ip", "ping_int", "media_type"}},
      {"/config/eia852dev",
       {"cs_addr", "cs_port", "cc_port", "dev_name", "escrow_to", "agg_to", "md5_auth", "md5_secret", "location"}},
      {"/config/eia852chlist",
       {"ip_addr", "port", "dev_name", "add", "reload", "recontact", "execute", "select", "page_type", "cancel",
        "save_nat", "cancel_nat", "uid_edit", "page_post", "uid%d", "checkbox%d", "new_nat%d", "edit%d",
        "edit_nat%d", "stats%d"}},
      // Last: it may switch the server off.
      {"/config/eia852serv",
       {"cs_stat", "cs_port", "ch_name", "pri_sntp_serv_addr", "pri_sntp_serv_port", "sec_sntp_serv_addr",
        "sec_sntp_serv_port", "ch_to", "md5_auth", "md5_secret", "auto_mem", "roaming_mem"}},
  };
}

std::string random_value(std::mt19937& rng) {
  // Numbers sit on both sides of 8, 16 and 32 bit limits, and one is too large even for 64 bits.
  // Button and option texts are included so that forms also get past the first checks.
  static const char* const kValues[] = {
      "", "0", "1", "-1", "15", "16", "127", "128", "255", "256", "1628", "1629", "65535", "65536",
      "4294967295", "99999999999999999999", "12abc", " 7", "x", "on", "off", "enabled", "disabled", "dev_edit",
      "nat_edit", "Delete", "Enable", "Disable", "Assign to NAT", "Remove from NAT", "39 kBit", "78 kBit",
      "Autodetect", "Backbone Mode", "1.2.3.4", "10.0.0.1", "192.168.1.254", "0.0.0.0", "255.255.255.255",
      "224.0.0.1", "1.2.3", "1.2.3.4.5", "256.1.1.1", "00112233445566778899aabbccddeeff", "00:0c:4a:00:00:01",
      "<script>alert(1)</script>", "\"'&<>", "%s%n%d", "a\r\nb", "\x01\x02\xff",
  };
  // The upper bound is inclusive, so the pick can be one past the table. With 50 entries, 50 means
  // the long text: 15 to 600 times 'y', as 50 % 26 is 24.
  std::uniform_int_distribution<int> pick(0, int(std::size(kValues)));
  const int i = pick(rng);
  if (i < int(std::size(kValues))) return kValues[i];
  // A long text of one character.
  return std::string(size_t(std::uniform_int_distribution<int>(15, 600)(rng)), char('a' + i % 26));
}

// Three of four forms carry the save button. Names are drawn independently, so a form may repeat a
// field, contradict itself or be empty.
Fields random_form(const Page& p, std::mt19937& rng) {
  Fields f;
  if (std::uniform_int_distribution<int>(0, 3)(rng) != 0) f.emplace_back("save", "Save Settings");
  // The channel list's saves: a device row or a NAT router row, of a
  // member that may exist.
  if (std::strcmp(p.path, "/config/eia852chlist") == 0 && std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
    // These two come before the random fields, which may add the same names again with other
    // values.
    f.emplace_back("page_type", std::uniform_int_distribution<int>(0, 1)(rng) == 0 ? "dev_edit" : "nat_edit");
    f.emplace_back("uid_edit", std::to_string(std::uniform_int_distribution<int>(0, 30)(rng)));
  }
  const int n = std::uniform_int_distribution<int>(0, 8)(rng);
  for (int k = 0; k < n; ++k) {
    std::string name = p.names[size_t(std::uniform_int_distribution<int>(0, int(p.names.size()) - 1)(rng))];
    const size_t at = name.find("%d");
    if (at != std::string::npos) {
      // Goes one below and two past the rows 0 to 19: "uid%d" can become "uid-1" or "uid21".
      name.replace(at, 2, std::to_string(std::uniform_int_distribution<int>(-1, 21)(rng)));
    }
    f.emplace_back(name, random_value(rng));
  }
  return f;
}

// The generator is passed by reference, so a second call continues the sequence with new forms. A
// failed ASSERT leaves only this function, not the test that called it.
void feed(const std::string& admin, std::mt19937& rng, int forms) {
  for (const Page& p : pages()) {
    for (int i = 0; i < forms; ++i) {
      const Fields form = random_form(p, rng);
      // Taken anew for every form, because accepted forms may change settings and only a refused
      // one must leave them equal.
      const std::string before = settings();
      Response r = webtest::post(p.path, form, admin);
      std::string what = p.path;
      // Values are cut to 40 characters to keep failure messages readable.
      for (const auto& [k, v] : form) what += " " + k + "=" + v.substr(0, 40);
      ASSERT_EQ(r.status, 200) << what;
      if (r.body.find("Error: ") != std::string::npos) {
        EXPECT_EQ(settings(), before) << what << "\n" << r.body;
      }
    }
  }
}

TEST(WebForms, RandomFormsAreAnsweredAndARefusedOneChangesNothing) {
  webtest::on_board(webtest::board(), [] {
    const std::string admin = webtest::admin_login();
    // A fixed seed lets a failing form be reproduced with the same standard library.
    std::mt19937 rng(20261227);
    feed(admin, rng, 60);
    // Again with the configuration server running and members on its
    // channel.
    webtest::post("/config/eia852serv", {{"save", "Save Settings"}, {"cs_stat", "enabled"}, {"cs_port", ""}}, admin);
    // The first round ends with the server's own page and may leave it on or off, hence the post
    // that enables it before members are added.
    ASSERT_NE(pCsCtx, nullptr);
    for (uint32_t i = 0; i < 25; ++i) {
      cnip_cs_member_info m{};
      m.ip = 0x0A4D0100 + i;
      m.port = uint16_t(1628 + i);
      // Members 0, 5, 10, 15 and 20 share one NAT address, so the list holds both grouped and
      // plain devices.
      m.nat_ip = i % 5 == 0 ? 0x51000001 : 0;
      std::snprintf(m.name, sizeof m.name, "m%u", unsigned(i));
      ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0) << i << " of " << GetNumChnlMembers();
    }
    feed(admin, rng, 60);
  });
}

}  // namespace

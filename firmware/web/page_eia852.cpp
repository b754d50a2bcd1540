#include "firmware/web/page_eia852.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/app/chnllist.h"
#include "firmware/app/ccdevcfg.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/k852cfg.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_tools.h"
#include "firmware/k852/k852_be.h"
#include "firmware/util/iph.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"
#include "firmware/web/webtmpl.h"

const CfgStateDescription cfgstate_description[6] = {
    {"sym_cross.gif", "unregistered"},   {"sym_quest.gif", "not contacted"}, {"sym_check.gif", "registered"},
    {"sym_excla.gif", "not responding"}, {"sym_nonat.gif", "no ext. NAT"},   {"sym_disab.gif", "disabled"},
};

const CfgStateDescription& cfgstate_of(uint32_t cfg_state, uint16_t flags) {
  switch (cfg_state) {
    case CNIP_CS_CFG_UNREGISTERED: return cfgstate_description[0];
    case CNIP_CS_CFG_NOT_CONTACTED: return cfgstate_description[1];
    case CNIP_CS_CFG_REGISTERED: return cfgstate_description[2];
    case CNIP_CS_CFG_DISABLED:
      return (flags & CNIP_CSDEV_NO_EXTNAT) ? cfgstate_description[4] : cfgstate_description[5];
    default: return cfgstate_description[3];
  }
}

void CnipStat2String(const cnip_stat* stat, char* buffer) {
  static constexpr int kWords[CNIP_STAT_TEXTS] = {
      CNIP_STW_SECS_CLEARED, CNIP_STW_MEMBERS,    CNIP_STW_LT_RCVD,    6,
      CNIP_STW_LT_SENT,      8,                   CNIP_STW_IP_SENT,    CNIP_STW_IP_BYTES_SENT,
      CNIP_STW_IP_RCVD,      CNIP_STW_IP_BYTES_RCVD, CNIP_STW_IP_DATA_SENT, CNIP_STW_IP_DATA_RCVD,
      CNIP_STW_LT_STALE,     CNIP_STW_RFC_SENT,   CNIP_STW_RFC_RCVD,   CNIP_STW_AGG_TO_IP,
      CNIP_STW_AGG_FROM_IP,  CNIP_STW_UDP_SENT,   CNIP_STW_TCP_SENT,   CNIP_STW_MCAST_SENT,
  };
  for (int i = 0; i < CNIP_STAT_TEXTS; ++i) {
    const uint32_t v = stat->body[kWords[i]];
    char* slot = buffer + size_t(i) * CNIP_STAT_SLOT;
    if (v == CNIP_STAT_UNKNOWN) {
      snprintfz(slot, CNIP_STAT_SLOT, "unknown");
    } else {
      snprintfz(slot, CNIP_STAT_SLOT, "%u", unsigned(v));
    }
  }
}

void CnipStatClearText(const cnip_stat* stat, char* buffer, size_t size) {
  if (stat->body[CNIP_STW_SECS_CLEARED] == CNIP_STAT_UNKNOWN) {
    strncpyz(buffer, "unknown", size);
    return;
  }
  // Seconds since 1900 to seconds since 1970.
  web_ctime(stat->body[CNIP_STW_CLEAR_TIME] + 2085978496u, buffer, size);
}

namespace {

constexpr char kNoMemory[] = "Error: Not enough memory";
constexpr char kInternalError[] = "Error: Internal error";
constexpr uint16_t kDevPort = CNIP_DEV_PORT_DEFAULT;
constexpr uint16_t kCsPort = CNIP_CS_PORT_DEFAULT;
constexpr uint16_t kSntpPort = 123;

const char* sel(bool on) { return on ? "selected" : ""; }

bool parse_ip(const char* text, uint32_t* addr) { return ui_get_ip_addr(text, addr) == 0; }

void ip_or_empty(uint32_t addr, char out[16]) {
  if (addr == 0) {
    out[0] = '\0';
    return;
  }
  iph_iptostr(addr, out, 16);
}

// Texts written into a page, escaped and freed together.
class Escaped {
 public:
  explicit Escaped(std::initializer_list<const char*> texts) {
    for (const char* t : texts) {
      char* e = webhtmlesc(t != nullptr ? t : "");
      if (e == nullptr) ok_ = false;
      out_.push_back(e);
    }
  }
  ~Escaped() {
    for (char* e : out_) std::free(e);
  }
  Escaped(const Escaped&) = delete;
  Escaped& operator=(const Escaped&) = delete;
  bool ok() const { return ok_; }
  const char* operator[](size_t i) const { return out_[i] != nullptr ? out_[i] : ""; }

 private:
  std::vector<char*> out_;
  bool ok_ = true;
};

// The MD5 fields of the device and server pages: what they ask for, with
// the three messages.  An empty secret keeps the stored one.
struct Md5Choice {
  bool on;
  bool new_secret;
  uint8_t secret[16];
};

void check_md5(WebErrors* e, const char* auth, const char* secret, bool was_on, Md5Choice* out) {
  *out = Md5Choice{};
  if (std::strcmp(auth, "off") == 0) {
    out->on = false;
    if (secret[0] != '\0') e->add("Cannot set MD5 secret with MD5 authentication disabled!");
    return;
  }
  out->on = true;
  if (secret[0] != '\0') {
    if (std::strlen(secret) > 47 || ui_get_hex_addr(secret, out->secret, sizeof out->secret) != 0) {
      e->add("MD5 secret invalid!");
    } else {
      out->new_secret = true;
    }
  } else if (!was_on) {
    e->add("Cannot enable MD5 authentication without setting MD5 secret!");
  }
}

// ---- the device page ----

constexpr char config_eia852dev[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852dev\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Device</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server Address:</td>"
    "<td><input type=\"text\" name=\"cs_addr\" size=\"16\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td>"
    "<td><input type=\"text\" name=\"cs_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Client Port:</td>"
    "<td><input type=\"text\" name=\"cc_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Device Name:</td>"
    "<td><input type=\"text\" name=\"dev_name\" size=\"16\" maxlength=\"15\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Mode:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Primary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Secondary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Timeout [ms]:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Escrow Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"escrow_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Aggregation Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"agg_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Authentication:</td><td><select name=\"md5_auth\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Secret:</td>"
    "<td><input type=\"password\" name=\"md5_secret\" size=\"40\" maxlength=\"47\" value=\"\"> "
    "(16 bytes hex, empty: keep)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Location:</td>"
    "<td><input type=\"text\" name=\"location\" size=\"40\" maxlength=\"255\" value=\"%s\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

constexpr char config_eia852dev_serv[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852dev\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Device</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server Address:</td><td>local</td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Client Port:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Device Name:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Mode:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Primary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Secondary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Timeout [ms]:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Escrow Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"escrow_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Aggregation Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"agg_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Authentication:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Location:</td>"
    "<td><input type=\"text\" name=\"location\" size=\"40\" maxlength=\"255\" value=\"%s\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "<tr><td colspan=\"2\">The router is the configuration server of its channel: the server's settings are on "
    "the <a href=\"eia852serv\">EIA-852 Server</a> page.</td></tr>\n"
    "</table>\n"
    "</form>\n";

constexpr char success_saved_reset_txt[] =
    "<span class=\"std\"><strong>Successfully saved settings<br>\nChanges will take effect after \n"
    "<a href=\"/reset/reset\">reset</a></strong></span>\n";
constexpr char success_saved_txt[] = "<span class=\"std\"><strong>Successfully saved settings</strong></span>\n";
constexpr char failed_saved_txt[] = "<span class=\"warning\"><strong>Could not save settings!</strong></span>\n";

// The device page's fields as texts: the stored values, or the posted ones.
struct DevFields {
  const char* cs_addr;
  const char* cs_port;
  const char* cc_port;
  const char* dev_name;
  const char* escrow_to;
  const char* agg_to;
  const char* md5_auth;
  const char* location;
};

void sntp_text(uint32_t ip, uint16_t port, char out[32]) {
  if (ip == 0) {
    strncpyz(out, "none", 32);
    return;
  }
  char a[16];
  iph_iptostr(ip, a, sizeof a);
  snprintfz(out, 32, "%s:%d", a, int(port != 0 ? port : kSntpPort));
}

void print_config_eia852dev_curr(webs_t wp, const WebSession* session, const char* message, const cnip_dc& dc,
                                 const k852_dc& k, const DevFields* posted) {
  char cs_addr[16], cs_port[8], cc_port[8], escrow[8], agg[8];
  ip_or_empty(dc.cs_ip, cs_addr);
  snprintfz(cs_port, sizeof cs_port, "%u", unsigned(dc.cs_port != 0 ? dc.cs_port : kCsPort));
  snprintfz(cc_port, sizeof cc_port, "%u", unsigned(CnipDevPort(CnipConfig)));
  escrow[0] = agg[0] = '\0';
  if ((dc.dev_flags & CNIP_DEV_ESCROW) && dc.eto != 0) snprintfz(escrow, sizeof escrow, "%u", unsigned(dc.eto));
  if ((dc.dev_flags & CNIP_DEV_AGGREGATION) && dc.ato != 0) snprintfz(agg, sizeof agg, "%u", unsigned(dc.ato));
  char name[CNIP_DC_NAME_MAX + 1];
  strncpyz(name, dc.name, sizeof name);
  DevFields f{cs_addr, cs_port, cc_port, name, escrow, agg, (dc.dev_flags & CNIP_DEV_MD5) ? "on" : "off", k.location};
  if (posted != nullptr) f = *posted;
  char sntp1[32], sntp2[32], cto[12];
  sntp_text(dc.ts_ip[0], dc.ts_port[0], sntp1);
  sntp_text(dc.ts_ip[1], dc.ts_port[1], sntp2);
  if (dc.cto == 0) {
    strncpyz(cto, "off", sizeof cto);
  } else {
    snprintfz(cto, sizeof cto, "%u", unsigned(dc.cto));
  }
  Escaped esc({f.cs_addr, f.cs_port, f.cc_port, f.dev_name, f.escrow_to, f.agg_to, f.location, GetCCChnlModeStr()});
  if (!esc.ok()) return print_error_page(wp, kNoMemory);
  const bool md5_off = std::strcmp(f.md5_auth, "off") == 0;
  if (pCsCtx != nullptr) {
    print_page(wp, session, 0, nullptr, 0, "Config EIA-852 Device", nullptr, WEB_TMPL(config_eia852dev_serv), message,
               esc[1], esc[2], esc[3], esc[7], sntp1, sntp2, cto, esc[4], esc[5], md5_off ? "off" : "on", esc[6]);
    return;
  }
  print_page(wp, session, 0, nullptr, 0, "Config EIA-852 Device", nullptr, WEB_TMPL(config_eia852dev), message, esc[0],
             esc[1], esc[2], esc[3], esc[7], sntp1, sntp2, cto, esc[4], esc[5], sel(!md5_off), sel(md5_off), esc[6]);
}

// ---- the server page ----

constexpr char config_eia852serv_on_load[] =
    "if (document.config_eia852serv.cs_stat.selectedIndex == 0) xShow('ChnlConfig'); else xHide('ChnlConfig');";

constexpr char config_eia852serv[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852serv\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Configuration Server</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server:</td><td><select name=\"cs_stat\" onChange=\""
    "if (this.selectedIndex == 0) xShow('ChnlConfig'); else xHide('ChnlConfig');\">\n"
    "<option value=\"enabled\" %s>enabled</option>\n<option value=\"disabled\" %s>disabled</option>\n"
    "</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td>"
    "<td><input type=\"text\" name=\"cs_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "</table>\n"
    "<div id=\"ChnlConfig\" style=\"visibility: hidden\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Channel</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Channel Name:</td>"
    "<td><input type=\"text\" name=\"ch_name\" size=\"16\" maxlength=\"15\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Number of Members:</td><td>%u (<a href=\"eia852chlist\">Channel List</a>)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Mode:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Pri. SNTP Server:</td>"
    "<td><input type=\"text\" name=\"pri_sntp_serv_addr\" size=\"16\" value=\"%s\"> Port: "
    "<input type=\"text\" name=\"pri_sntp_serv_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Sec. SNTP Server:</td>"
    "<td><input type=\"text\" name=\"sec_sntp_serv_addr\" size=\"16\" value=\"%s\"> Port: "
    "<input type=\"text\" name=\"sec_sntp_serv_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Timeout [ms]:</td>"
    "<td><input type=\"text\" name=\"ch_to\" size=\"6\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Auto Members:</td><td><select name=\"auto_mem\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Roaming Members:</td><td><select name=\"roaming_mem\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Authentication:</td><td><select name=\"md5_auth\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Secret:</td>"
    "<td><input type=\"password\" name=\"md5_secret\" size=\"40\" maxlength=\"47\" value=\"\"> "
    "(16 bytes hex, empty: keep)</td></tr>\n"
    "</table>\n"
    "</div>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td width=\"200\"></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

constexpr char config_eia852serv_off[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852serv\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Configuration Server</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server:</td><td><select name=\"cs_stat\">\n"
    "<option value=\"enabled\" %s>enabled</option>\n<option value=\"disabled\" %s>disabled</option>\n"
    "</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td>"
    "<td><input type=\"text\" name=\"cs_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

constexpr char kChnlReadError[] = "Error: Could not read channel configuration from CNIP device";
constexpr char kLocalAccess[] = "Error: Could not access locale client!";
constexpr char kLocalUpdate[] = "Error: Could not update locale client!";

struct ServFields {
  const char* cs_stat;
  const char* cs_port;
  const char* ch_name;
  const char* pri_addr;
  const char* pri_port;
  const char* sec_addr;
  const char* sec_port;
  const char* ch_to;
  const char* auto_mem;
  const char* roaming_mem;
  const char* md5_auth;
};

void print_config_eia852serv_curr(webs_t wp, const WebSession* session, const char* message,
                                  const ServFields* posted) {
  char cs_port[8];
  snprintfz(cs_port, sizeof cs_port, "%u", unsigned(CnipCsPort(CnipConfig)));
  if (pCsCtx == nullptr) {
    const bool on = posted != nullptr && std::strcmp(posted->cs_stat, "enabled") == 0;
    Escaped esc({posted != nullptr ? posted->cs_port : cs_port});
    if (!esc.ok()) return print_error_page(wp, kNoMemory);
    print_page(wp, session, 0, nullptr, 0, "Config EIA-852 Server", nullptr, WEB_TMPL(config_eia852serv_off), message,
               sel(on), sel(!on), esc[0]);
    return;
  }
  cnip_cs_chnl_info chnl{};
  cnip_cs_config cfg{};
  if (cnip_cs_chnl_get(pCsCtx, 0, &chnl) < 0 || cnip_cs_config_get(pCsCtx, &cfg) < 0) {
    return print_error_page(wp, kChnlReadError);
  }
  char name[16], pri[16], pri_port[8], sec[16], sec_port[8], cto[12];
  strncpyz(name, chnl.name, sizeof name);
  ip_or_empty(chnl.ts_ip[0], pri);
  ip_or_empty(chnl.ts_ip[1], sec);
  snprintfz(pri_port, sizeof pri_port, "%u", unsigned(chnl.ts_port[0] != 0 ? chnl.ts_port[0] : kSntpPort));
  snprintfz(sec_port, sizeof sec_port, "%u", unsigned(chnl.ts_port[1] != 0 ? chnl.ts_port[1] : kSntpPort));
  cto[0] = '\0';
  if (chnl.cto != 0) snprintfz(cto, sizeof cto, "%u", unsigned(chnl.cto));
  ServFields f{"enabled", cs_port, name, pri, pri_port, sec, sec_port, cto,
               (cfg.flags & CNIP_CS_AUTO_ADD) ? "on" : "off", (cfg.flags & CNIP_CS_ROAMING) ? "on" : "off",
               (chnl.md5 & 1) ? "on" : "off"};
  if (posted != nullptr) f = *posted;
  Escaped esc({f.cs_port, f.ch_name, f.pri_addr, f.pri_port, f.sec_addr, f.sec_port, f.ch_to, GetCSChnlModeStr()});
  if (!esc.ok()) return print_error_page(wp, kNoMemory);
  const bool on = std::strcmp(f.cs_stat, "enabled") == 0;
  const bool auto_on = std::strcmp(f.auto_mem, "on") == 0;
  const bool roam_on = std::strcmp(f.roaming_mem, "on") == 0;
  const bool md5_on = std::strcmp(f.md5_auth, "on") == 0;
  print_page(wp, session, 0, WEB_TMPL(config_eia852serv_on_load), "Config EIA-852 Server", nullptr,
             WEB_TMPL(config_eia852serv), message, sel(on), sel(!on), esc[0], esc[1], unsigned(GetNumChnlMembers()),
             esc[7], esc[2], esc[3], esc[4], esc[5], esc[6], sel(auto_on), sel(!auto_on), sel(roam_on), sel(!roam_on),
             sel(md5_on), sel(!md5_on));
}

// ---- the channel list ----

constexpr char eia852serv_devlist_on_load[] =
    "var f = document.eia852serv_devlist; if (f) { if (f.dev_name) f.dev_name.focus(); "
    "else if (f.ip_addr) f.ip_addr.focus(); else if (f.add) f.add.focus(); }";

constexpr char chlist_disabled[] =
    "<p>The configuration server is not enabled: the channel list is kept by the router only while it is its "
    "channel's configuration server. Enable it on the <a href=\"eia852serv\">EIA-852 Server</a> page.</p>\n";

constexpr char template_eia852serv_devlist_0[] =
    "<p>%s</p>\n"
    "<form name=\"eia852serv_devlist\" method=\"post\" action=\"eia852chlist\">\n"
    "<input type=\"hidden\" name=\"page_type\" value=\"%s\">\n"
    "<input type=\"hidden\" name=\"dummy\" value=\"\">\n"
    "<table width=\"650\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"std\">\n"
    "<tr><td colspan=\"9\"><input type=\"submit\" name=\"add\" value=\"Add Device\">\n"
    "<input type=\"submit\" name=\"reload\" value=\"Reload\">\n"
    "<input type=\"submit\" name=\"recontact\" value=\"Recontact\">\n"
    "&nbsp;&nbsp;<select name=\"select\">\n"
    "<option value=\"\">Action on Selected</option>\n"
    "<option value=\"Disable\">Disable</option>\n"
    "<option value=\"Enable\">Enable</option>\n"
    "<option value=\"Delete\">Delete</option>\n"
    "<option value=\"Assign to NAT\">Assign to NAT</option>\n"
    "<option value=\"Remove from NAT\">Remove from NAT</option>\n"
    "</select>\n"
    "<input type=\"submit\" name=\"execute\" value=\"Execute\"></td></tr>\n"
    "<tr><td class=\"tabhead1\">No</td><td class=\"tabhead1\"></td><td class=\"tabhead1\">Name</td>"
    "<td class=\"tabhead1\">IP Address</td><td class=\"tabhead1\" colspan=\"2\">Stat</td>"
    "<td class=\"tabhead1\">Flags</td><td class=\"tabhead1\"></td>"
    "<td class=\"tabhead1\"><input type=\"checkbox\" name=\"checkbox_all\" onClick=\""
    "for (var i = 0; i < 20; ++i) { var b = document.eia852serv_devlist['checkbox' + i]; "
    "if (b) b.checked = this.checked; }\"></td></tr>\n";

constexpr char template_eia852serv_devlist_row[] =
    "<tr><td>%u</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td>"
    "<td><a href=\"http://%s/\">%s:%s</a></td>"
    "<td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td><td>%s</td>"
    "<td><input type=\"submit\" name=\"edit%d\" value=\"Edit\"> <input type=\"submit\" name=\"stats%d\" "
    "value=\"Stats\"></td>"
    "<td><input type=\"checkbox\" name=\"checkbox%d\" value=\"on\">"
    "<input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"new_nat%d\" value=\"%s\">"
    "</td></tr>\n";

constexpr char template_eia852serv_devlist_row_local[] =
    "<tr><td>%u</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td>"
    "<td>%s:%s</td>"
    "<td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td><td>%s</td>"
    "<td><input type=\"submit\" name=\"edit%d\" value=\"Edit\"></td>"
    "<td><input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"new_nat%d\" value=\"%s\">"
    "</td></tr>\n";

constexpr char template_eia852serv_devlist_row_edit[] =
    "<tr><td>%s</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td>"
    "<td><input type=\"text\" name=\"dev_name\" size=\"15\" maxlength=\"15\" value=\"%s\"></td>"
    "<td colspan=\"4\"><input type=\"text\" name=\"ip_addr\" size=\"16\" value=\"%s\">:"
    "<input type=\"text\" name=\"port\" size=\"6\" value=\"%s\"></td>"
    "<td><input type=\"submit\" name=\"save\" value=\"Save\"> <input type=\"submit\" name=\"cancel\" "
    "value=\"Cancel\"></td>"
    "<td><input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"uid_edit\" value=\"%u\">"
    "</td></tr>\n";

constexpr char template_eia852serv_devlist_row_edit_name[] =
    "<tr><td>%s</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td>"
    "<td><input type=\"text\" name=\"dev_name\" size=\"15\" maxlength=\"15\" value=\"%s\"></td>"
    "<td colspan=\"4\">%s:%s</td>"
    "<td><input type=\"submit\" name=\"save\" value=\"Save\"> <input type=\"submit\" name=\"cancel\" "
    "value=\"Cancel\"></td>"
    "<td><input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"uid_edit\" value=\"%u\">"
    "</td></tr>\n";

constexpr char template_eia852serv_devlist_row_nat[] =
    "<tr><td></td><td colspan=\"2\" class=\"tabhead2\">NAT Router</td><td colspan=\"4\">%s</td>"
    "<td><input type=\"submit\" name=\"edit_nat%d\" value=\"Edit\"></td><td></td></tr>\n";

constexpr char template_eia852serv_devlist_row_edit_nat[] =
    "<tr><td></td><td colspan=\"2\" class=\"tabhead2\">NAT Router</td>"
    "<td colspan=\"4\"><input type=\"text\" name=\"ip_addr\" size=\"16\" value=\"%s\"></td>"
    "<td><input type=\"submit\" name=\"save_nat\" value=\"Save\"> <input type=\"submit\" name=\"cancel_nat\" "
    "value=\"Cancel\"></td>"
    "<td><input type=\"hidden\" name=\"uid_edit\" value=\"%u\"></td></tr>\n";

constexpr char template_eia852serv_devlist_1[] = "<tr><td colspan=\"9\">";
constexpr char template_eia852serv_devlist_page[] = "<a href=\"eia852chlist?page_get=%d\">%s</a> ";
constexpr char template_eia852serv_devlist_page_bold[] = "<a href=\"eia852chlist?page_get=%d\"><b>%s</b></a> ";

constexpr char template_eia852serv_devlist_2[] =
    "</td></tr>\n"
    "<tr><td colspan=\"9\"><hr></td></tr>\n"
    "<tr><td colspan=\"9\">"
    "<img src=\"../images/sym_cross.gif\" width=\"8\" height=\"8\" alt=\"\"> unregistered &nbsp; "
    "<img src=\"../images/sym_quest.gif\" width=\"8\" height=\"8\" alt=\"\"> not contacted &nbsp; "
    "<img src=\"../images/sym_check.gif\" width=\"8\" height=\"8\" alt=\"\"> registered &nbsp; "
    "<img src=\"../images/sym_excla.gif\" width=\"8\" height=\"8\" alt=\"\"> not responding &nbsp; "
    "<img src=\"../images/sym_nonat.gif\" width=\"8\" height=\"8\" alt=\"\"> no ext. NAT &nbsp; "
    "<img src=\"../images/sym_disab.gif\" width=\"8\" height=\"8\" alt=\"\"> disabled<br>\n"
    "Flags: A = added automatically</td></tr>\n";

constexpr char template_eia852serv_devlist_3[] =
    "</table>\n"
    "<input type=\"hidden\" name=\"page_post\" value=\"%d\">\n"
    "</form>\n";

constexpr char nat_router_edit_success_local[] =
    "<strong>NAT router successfully updated</strong><br>\n"
    "The NAT address of the router itself is set on the <a href=\"ip\">IP configuration</a> page.";

// What print_page hands the member list.
struct ListRequest {
  int page;              // -1: the last page
  const char* message;
  uint32_t edit_uid;     // the member whose row is edited, 0 none
  uint32_t nat_uid;      // a member of the NAT group whose router is edited, 0 none
  bool add;              // an empty edit row for a new device
  bool assign;           // the selected members form a new NAT group
  const char* name;      // posted texts shown in an edit row (null: the stored ones)
  const char* ip;
  const char* port;
  const uint32_t* selected;  // zero-terminated
};

bool in_list(const uint32_t* list, uint32_t uid) {
  for (const uint32_t* p = list; p != nullptr && *p != 0; ++p) {
    if (*p == uid) return true;
  }
  return false;
}

// The NAT group of an entry: 0 outside groups, 1 the group being assigned,
// else its NAT address (the grouped list keeps each group together).
uint32_t group_of(const cnip_cs_member_index_entry& e, const ListRequest& q) {
  if (q.assign && in_list(q.selected, e.uid)) return 1;
  return e.nat_ip;
}

int print_devlist(webs_t wp, va_list args) {
  const ListRequest& q = *va_arg(args, const ListRequest*);
  cnip_cs_member_index* list = nullptr;
  BuildChnlList(&list);
  std::vector<cnip_cs_member_index_entry> e;
  if (list != nullptr) e.assign(list->entries, list->entries + list->count);
  FreeChnlList(&list);
  if (q.assign) {
    // The selected members behind the first of them, the order kept.
    std::vector<cnip_cs_member_index_entry> out;
    bool placed = false;
    for (const auto& x : e) {
      if (!in_list(q.selected, x.uid)) {
        out.push_back(x);
      } else if (!placed) {
        for (const auto& y : e) {
          if (in_list(q.selected, y.uid)) out.push_back(y);
        }
        placed = true;
      }
    }
    e.swap(out);
  }
  const int count = int(e.size());
  const int pages = count == 0 ? 1 : (count + WEB_CHLIST_ROWS - 1) / WEB_CHLIST_ROWS;
  int page = q.page < 0 || q.add ? pages - 1 : q.page;
  auto page_of = [&](uint32_t uid) {
    for (int i = 0; i < count; ++i) {
      if (e[size_t(i)].uid == uid) return i / WEB_CHLIST_ROWS;
    }
    return -1;
  };
  int p = -1;
  if (q.assign) {
    for (int i = 0; i < count && p < 0; ++i) {
      if (in_list(q.selected, e[size_t(i)].uid)) p = i / WEB_CHLIST_ROWS;
    }
  } else if (q.edit_uid != 0) {
    p = page_of(q.edit_uid);
  } else if (q.nat_uid != 0) {
    p = page_of(q.nat_uid);
  }
  if (p >= 0) page = p;
  if (page >= pages) page = pages - 1;
  if (page < 0) page = 0;
  // The NAT group being edited.
  uint32_t nat_group = 0;
  for (const auto& x : e) {
    if (q.nat_uid != 0 && x.uid == q.nat_uid) nat_group = x.nat_ip;
  }
  if (q.assign) nat_group = 1;

  const bool editing_row = q.add || q.edit_uid != 0;
  const bool editing_nat = q.assign || (q.nat_uid != 0 && nat_group != 0);
  if (webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_0), q.message,
                    editing_row ? "dev_edit" : editing_nat ? "nat_edit" : "") < 0) {
    return -1;
  }
  const int first = page * WEB_CHLIST_ROWS;
  const int last = first + WEB_CHLIST_ROWS < count ? first + WEB_CHLIST_ROWS : count;
  for (int i = first; i < last; ++i) {
    const cnip_cs_member_index_entry& x = e[size_t(i)];
    const int row = i - first;
    const uint32_t g = group_of(x, q);
    const bool starts = g != 0 && (i == 0 || group_of(e[size_t(i - 1)], q) != g || i == first);
    const bool continues = g != 0 && i + 1 < count && group_of(e[size_t(i + 1)], q) == g;
    // The group's router row before its first member (again at the top
    // of a page).
    if (starts) {
      char nat[16];
      if (g == nat_group && editing_nat) {
        const char* typed = q.ip;
        if (typed == nullptr) {
          ip_or_empty(q.assign ? 0 : x.nat_ip, nat);
          typed = nat;
        }
        WebFree t(webhtmlesc(typed));
        if (t.p == nullptr ||
            webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit_nat), t.get(),
                          unsigned(q.assign ? 0 : q.nat_uid)) < 0) {
          return -1;
        }
      } else {
        ip_or_empty(x.nat_ip, nat);
        if (webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_nat), nat, row) < 0) return -1;
      }
    }
    cnip_cs_member_info m{};
    if (cnip_cs_member_get(pCsCtx, x.uid, &m) < 0) {
      m = cnip_cs_member_info{};
      m.uid = x.uid;
      m.ip = x.ip;
      m.port = x.port;
      m.cfg_state = CNIP_CS_CFG_INTERNAL_ERROR;
    }
    const char* tree = g == 0 ? "tree_view_none.gif" : continues ? "tree_view_middle.gif" : "tree_view_bottom.gif";
    const bool local = (m.flags & CNIP_CSDEV_LOCAL) != 0;
    char ip[16], port[8], no[8];
    iph_iptostr(m.ip, ip, sizeof ip);
    snprintfz(port, sizeof port, "%u", unsigned(m.port));
    snprintfz(no, sizeof no, "%u", unsigned(i));
    char name[16];
    strncpyz(name, m.name, sizeof name);
    if (q.edit_uid != 0 && m.uid == q.edit_uid) {
      Escaped esc({q.name != nullptr ? q.name : name, q.ip != nullptr ? q.ip : ip, q.port != nullptr ? q.port : port,
                   ip, port});
      if (!esc.ok()) return -1;
      const int r = local ? webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit_name), no, tree, esc[0],
                                          esc[3], esc[4], row, unsigned(m.uid), unsigned(m.uid))
                          : webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit), no, tree, esc[0],
                                          esc[1], esc[2], row, unsigned(m.uid), unsigned(m.uid));
      if (r < 0) return -1;
      continue;
    }
    Escaped esc({name[0] != '\0' ? name : "(no name)"});
    if (!esc.ok()) return -1;
    const CfgStateDescription& st = cfgstate_of(m.cfg_state, m.flags);
    const char* flags = (m.flags & CNIP_CSDEV_AUTO) ? "A" : "";
    const char* new_nat = q.assign && in_list(q.selected, m.uid) ? "1" : "";
    const int r = local ? webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_local), unsigned(i), tree, esc[0],
                                        ip, port, st.image, st.text, flags, row, row, unsigned(m.uid), row, new_nat)
                        : webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row), unsigned(i), tree, esc[0], ip, ip,
                                        port, st.image, st.text, flags, row, row, row, row, unsigned(m.uid), row,
                                        new_nat);
    if (r < 0) return -1;
  }
  if (q.add) {
    Escaped esc({q.name != nullptr ? q.name : "", q.ip != nullptr ? q.ip : "", q.port != nullptr ? q.port : "1628"});
    char no[8];
    snprintfz(no, sizeof no, "%d", count);
    if (!esc.ok() || webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit), no, "tree_view_none.gif", esc[0],
                                   esc[1], esc[2], last - first, 0u, 0u) < 0) {
      return -1;
    }
  }
  if (webtmplprint(wp, WEB_TMPL(template_eia852serv_devlist_1)) < 0) return -1;
  if (count > WEB_CHLIST_ROWS) {
    if (page > 0 && webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page), page - 1, "&lt;&lt;") < 0) return -1;
    for (int k = 0; k < pages; ++k) {
      char text[24];
      const int lo = k * WEB_CHLIST_ROWS;
      const int hi = lo + WEB_CHLIST_ROWS - 1 < count - 1 ? lo + WEB_CHLIST_ROWS - 1 : count - 1;
      snprintfz(text, sizeof text, "%d-%d", lo, hi);
      const int r = k == page ? webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page_bold), k, text)
                              : webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page), k, text);
      if (r < 0) return -1;
    }
    if (page < pages - 1 && webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page), page + 1, "&gt;&gt;") < 0) {
      return -1;
    }
  }
  if (webtmplprint(wp, WEB_TMPL(template_eia852serv_devlist_2)) < 0) return -1;
  return webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_3), page);
}

void show_list(webs_t wp, const WebSession* session, const ListRequest& q) {
  print_page(wp, session, 0, WEB_TMPL(eia852serv_devlist_on_load), "Config Channel List", print_devlist, nullptr, 0,
             &q);
}

// A hidden number of the form: false when it is there and not a number.
bool hidden_uint(const char* text, uint32_t* value) {
  *value = 0;
  if (text[0] == '\0') return true;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFul) return false;
  *value = uint32_t(v);
  return true;
}

// ---- the member statistics ----

constexpr char config_eia852chlist_stats[] =
    "<form name=\"config_eia852chlist_stats\" method=\"post\">\n"
    "<input type=\"hidden\" name=\"member_post\" value=\"%u\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\"><a href=\"eia852chlist\">Back</a></td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Device Statistics of %s (%s:%u)</td></tr>\n"
    WEB_EIA852_STAT_ROWS
    "</table>\n"
    "</form>\n";

constexpr char eia852chlist_stats_timeout[] =
    "<p><a href=\"eia852chlist\">Back</a></p>\n"
    "<p class=\"warning\">The device %s (%s:%u) did not answer the statistics request.</p>\n";

}  // namespace

// ---- the pages ----

const char* eia852serv_device_auth(cnip_cs_ctx* cs, cnip_ccrtr_inst* device, const cnip_cs_chnl_info* old_chnl) {
  cnip_cs_chnl_info chnl{};
  cnip_dc own{};
  const char* failure = nullptr;
  if (cnip_cs_chnl_get(cs, 0, &chnl) < 0 || device == nullptr || cnip_ccrtr_config_get(device, &own) != 0) {
    failure = kLocalAccess;
  } else {
    own.dev_flags = uint8_t((own.dev_flags & ~CNIP_DEV_MD5) | ((chnl.md5 & 1) ? CNIP_DEV_MD5 : 0));
    std::memcpy(own.secret, chnl.secret, sizeof own.secret);
    if (cnip_ccrtr_config_set(device, &own) != 0) failure = kLocalUpdate;
  }
  if (failure != nullptr && cnip_cs_chnl_get(cs, 0, &chnl) >= 0) {
    chnl.md5 = old_chnl->md5;
    std::memcpy(chnl.secret, old_chnl->secret, sizeof chnl.secret);
    cnip_cs_chnl_set(cs, 0, &chnl);
  }
  return failure;
}


void print_config_eia852dev(webs_t wp, const WebSession* session) {
  if (pCnipCtx == nullptr) return print_error_page(wp, "Error: CNIP module not started! No EIA-852 configuration possible!");
  cnip_dc dc{};
  k852_dc k{};
  if (cnip_ccrtr_config_get(pCnipCtx, &dc) != 0 || k852_be_config_get(cnipBeCtx, &k) != 0) {
    return print_error_page(wp, "Error: Could not read device configuration from CNIP device");
  }
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  if (var("save")[0] == '\0') return print_config_eia852dev_curr(wp, session, "", dc, k, nullptr);

  const DevFields posted{var("cs_addr"),   var("cs_port"), var("cc_port"),  var("dev_name"),
                         var("escrow_to"), var("agg_to"),  var("md5_auth"), var("location")};
  const cnip_dc old_dc = dc;
  CnipConfigRecord copy = CnipConfig;
  WebErrors e;
  if (pCsCtx == nullptr) {
    uint32_t cs = 0;
    if (posted.cs_addr[0] != '\0' && (!parse_ip(posted.cs_addr, &cs) || (cs != 0 && !iph_verify_ip_addr(cs)))) {
      e.add("Config Server address invalid!");
    }
    dc.cs_ip = cs;
    int port = 0;
    if (!web_read_range(posted.cs_port, 0, 65535, &port)) {
      e.add("Config Server Port invalid!");
    } else {
      dc.cs_port = uint16_t(port != 0 ? port : kCsPort);
    }
    if (!web_read_range(posted.cc_port, 0, 65535, &port)) {
      e.add("Config Client Port invalid!");
    } else if (port != 0) {
      copy.dev_port = uint16_t(port);
      copy.flags |= CNIPCFG_OWN_DEV_PORT;
    } else {
      copy.flags &= uint8_t(~CNIPCFG_OWN_DEV_PORT);
    }
    if (std::strlen(posted.dev_name) > CNIP_DC_NAME_MAX) {
      e.add("Device Name too long!");
    } else {
      strncpyz(dc.name, posted.dev_name, sizeof dc.name);
    }
    Md5Choice md5{};
    check_md5(&e, posted.md5_auth, var("md5_secret"), (dc.dev_flags & CNIP_DEV_MD5) != 0, &md5);
    dc.dev_flags = uint8_t((dc.dev_flags & ~CNIP_DEV_MD5) | (md5.on ? CNIP_DEV_MD5 : 0));
    if (md5.new_secret) std::memcpy(dc.secret, md5.secret, sizeof dc.secret);
  }
  int to = 0;
  if (!web_read_range(posted.escrow_to, 0, 255, &to)) {
    e.add("Escrow time-out invalid!");
  } else if (to != 0) {
    dc.eto = uint8_t(to);
    dc.dev_flags |= CNIP_DEV_ESCROW;
  } else {
    dc.dev_flags &= uint8_t(~CNIP_DEV_ESCROW);
  }
  if (!web_read_range(posted.agg_to, 0, 255, &to)) {
    e.add("Aggregation time-out invalid!");
  } else if (to != 0) {
    dc.ato = uint8_t(to);
    dc.dev_flags |= CNIP_DEV_AGGREGATION;
  } else {
    dc.dev_flags &= uint8_t(~CNIP_DEV_AGGREGATION);
  }
  if (std::strlen(posted.location) > K852_LOCATION_MAX) {
    e.add("Location String too long!");
  } else {
    strncpyz(k.location, posted.location, sizeof k.location);
  }
  if (e.any()) {
    if (e.oom) return print_error_page(wp, kNoMemory);
    return print_config_eia852dev_curr(wp, session, e.get(), old_dc, k, &posted);
  }
  const char* message = std::memcmp(&copy, &CnipConfig, sizeof copy) != 0 ? success_saved_reset_txt : success_saved_txt;
  // The device's part, its K852 part and the IP configuration are one
  // change: a save that fails stores none of them.  The K852 part goes
  // first: a device that took its part and has to give it back would keep
  // the time stamp of that change.
  CfgChange change;
  k852_dc* k_copy = K852CfgEdit(change);
  cnip_dc* dc_copy = CcCfgEdit(change);
  CnipConfigRecord* ip_copy = CnipCfgEdit(change);
  bool ok = dc_copy != nullptr && k_copy != nullptr && ip_copy != nullptr;
  if (ok) {
    *dc_copy = dc;
    *k_copy = k;
    *ip_copy = copy;
    ok = change.commit() == CFG_OK;
  }
  if (!ok) message = failed_saved_txt;
  // The page shows what the device holds now.
  cnip_dc shown{};
  if (cnip_ccrtr_config_get(pCnipCtx, &shown) == 0) dc = shown;
  k852_dc now{};
  if (k852_be_config_get(cnipBeCtx, &now) == 0) k = now;
  print_config_eia852dev_curr(wp, session, message, dc, k, nullptr);
}

namespace {

// The IP configuration as the page changed it, one change of its own:
// false when it could not be stored.
bool store_ip(const CnipConfigRecord& copy) {
  CfgChange change;
  CnipConfigRecord* c = CnipCfgEdit(change);
  if (c == nullptr) return false;
  *c = copy;
  return change.commit() == CFG_OK;
}

}  // namespace

void print_config_eia852serv(webs_t wp, const WebSession* session) {
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  if (var("save")[0] == '\0') return print_config_eia852serv_curr(wp, session, "", nullptr);

  const ServFields posted{var("cs_stat"),           var("cs_port"),           var("ch_name"),
                          var("pri_sntp_serv_addr"), var("pri_sntp_serv_port"), var("sec_sntp_serv_addr"),
                          var("sec_sntp_serv_port"), var("ch_to"),             var("auto_mem"),
                          var("roaming_mem"),        var("md5_auth")};
  const CnipConfigRecord before = CnipConfig;
  CnipConfigRecord copy = CnipConfig;
  const uint16_t client_port = CnipDevPort(copy);
  cnip_dc dc{};
  if (pCnipCtx == nullptr || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0) return print_error_page(wp, kLocalAccess);
  WebErrors e;
  int port = 0;
  if (!web_read_range(posted.cs_port, 0, 65535, &port)) {
    e.add("Config Server Port invalid!");
  } else if (port == 0 || port == kCsPort) {
    if (client_port == kCsPort || dc.port == kCsPort) {
      e.add("Config Server Port invalid! CC port identical to CS default port!");
    } else {
      copy.flags &= uint8_t(~CNIPCFG_OWN_CS_PORT);
    }
  } else if (port == client_port || port == dc.port) {
    e.add("Config Server Port invalid! CS port identical to CC port!");
  } else {
    copy.cs_port = uint16_t(port);
    copy.flags |= CNIPCFG_OWN_CS_PORT;
  }
  const bool running = pCsCtx != nullptr;
  cnip_cs_chnl_info chnl{};
  cnip_cs_config cfg{};
  Md5Choice md5{};
  if (running) {
    if (cnip_cs_chnl_get(pCsCtx, 0, &chnl) < 0 || cnip_cs_config_get(pCsCtx, &cfg) < 0) {
      return print_error_page(wp, kChnlReadError);
    }
    if (std::strlen(posted.ch_name) > 15) {
      e.add("Channel Name too long!");
    } else {
      strncpyz(chnl.name, posted.ch_name, sizeof chnl.name);
    }
    const char* addr[2] = {posted.pri_addr, posted.sec_addr};
    const char* ports[2] = {posted.pri_port, posted.sec_port};
    const char* bad_addr[2] = {"Pri. SNTP Server address invalid!", "Sec. SNTP Server address invalid!"};
    const char* bad_port[2] = {"Pri. SNTP Server port invalid!", "Sec. SNTP Server port invalid!"};
    for (int k = 0; k < 2; ++k) {
      if (addr[k][0] == '\0') {
        chnl.ts_ip[k] = 0;
        chnl.ts_port[k] = 0;
        continue;
      }
      uint32_t a = 0;
      if (!parse_ip(addr[k], &a) || !iph_verify_ip_addr(a)) e.add(bad_addr[k]);
      int p = 0;
      if (!web_read_range(ports[k], 0, 65535, &p)) e.add(bad_port[k]);
      chnl.ts_ip[k] = a;
      chnl.ts_port[k] = uint32_t(p != 0 ? p : kSntpPort);
    }
    int cto = 0;
    if (!web_read_range(posted.ch_to, 0, 65535, &cto)) {
      e.add("Channel timeout invalid!");
    } else if (cto != 0 && chnl.ts_ip[0] == 0 && chnl.ts_ip[1] == 0) {
      e.add("Cannot enable channel timeout! Please specify an SNTP server first!");
    } else {
      chnl.cto = uint32_t(cto);
    }
    check_md5(&e, posted.md5_auth, var("md5_secret"), (chnl.md5 & 1) != 0, &md5);
    cfg.flags = uint16_t((cfg.flags & ~CNIP_CS_API_FLAGS) | (std::strcmp(posted.auto_mem, "on") == 0 ? CNIP_CS_AUTO_ADD : 0) |
                         (std::strcmp(posted.roaming_mem, "on") == 0 ? CNIP_CS_ROAMING : 0));
  }
  if (e.any()) {
    if (e.oom) return print_error_page(wp, kNoMemory);
    return print_config_eia852serv_curr(wp, session, e.get(), &posted);
  }

  const bool enable = std::strcmp(posted.cs_stat, "enabled") == 0;
  const char* message = nullptr;
  if (running && !enable) {
    copy.flags &= uint8_t(~CNIPCFG_CS);
    store_ip(copy);
    CSStop();
  } else if (running) {
    cnip_cs_chnl_info stored{};
    cnip_cs_chnl_get(pCsCtx, 0, &stored);
    const bool md5_changed = (stored.md5 & 1) != (md5.on ? 1 : 0) || md5.new_secret;
    chnl.md5 = md5.on ? 1 : 0;
    if (md5.new_secret) std::memcpy(chnl.secret, md5.secret, sizeof chnl.secret);
    if (cnip_cs_chnl_set(pCsCtx, 0, &chnl) < 0 || cnip_cs_config_set(pCsCtx, &cfg) < 0) {
      return print_config_eia852serv_curr(wp, session, "<strong>Could not set channel configuration!</strong>",
                                          nullptr);
    }
    if (md5_changed) {
      const char* failure = eia852serv_device_auth(pCsCtx, pCnipCtx, &stored);
      if (failure != nullptr) return print_error_page(wp, failure);
    }
    store_ip(copy);
  } else if (enable) {
    copy.flags |= CNIPCFG_CS;
    if (copy.flags & CNIPCFG_AUTO_NAT) {
      k852_be_options opts{};
      if (cnipBeCtx == nullptr || k852_be_options_get(cnipBeCtx, &opts) != 0) {
        message = "<strong>Could not disable auto NAT!</strong>";
      } else {
        opts.flags &= ~(K852_BEF_PROBING | K852_BEF_NAT_IP_ONLY);
        if (k852_be_options_set(cnipBeCtx, &opts) != 0) message = "<strong>Could not disable auto NAT!</strong>";
      }
      if (message != nullptr) {
        // Nothing changes while automatic NAT stays on.
        return print_config_eia852serv_curr(wp, session, message, nullptr);
      }
      copy.nat_ip = 0;
      copy.flags &= uint8_t(~CNIPCFG_AUTO_NAT);
    }
    store_ip(copy);
    CSStart();
    if (pCsCtx == nullptr) {
      copy.flags &= uint8_t(~CNIPCFG_CS);
      store_ip(copy);
      return print_config_eia852serv_curr(wp, session, "<strong>Could not start configuration server!</strong>",
                                          nullptr);
    }
  } else {
    store_ip(copy);
  }
  const bool port_changed = (CnipConfig.flags & CNIPCFG_OWN_CS_PORT) != (before.flags & CNIPCFG_OWN_CS_PORT) ||
                            CnipCsPort(CnipConfig) != CnipCsPort(before);
  message = port_changed ? "<strong>Successfully saved configuration<br>Changed CS port will take effect after "
                           "restarting the configuration server (disable/enable)!</strong>"
                         : "<strong>Successfully saved configuration</strong>";
  print_config_eia852serv_curr(wp, session, message, nullptr);
}

void print_config_eia852chlist(webs_t wp, const WebSession* session) {
  if (pCsCtx == nullptr) {
    print_page(wp, session, 0, nullptr, 0, "Config Channel List", nullptr, WEB_TMPL(chlist_disabled));
    return;
  }
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  ListRequest q{};
  q.message = "";
  // The page: from a link, else from the form.
  const char* page_text = websGetVar(wp, "page_get", nullptr);
  if (page_text == nullptr) page_text = var("page_post");
  int page = 0;
  if (!web_read_int(page_text, &page)) return print_error_page(wp, kInternalError);
  q.page = page;

  uint32_t selected[WEB_CHLIST_ROWS + 1] = {};
  uint32_t new_nat[WEB_CHLIST_ROWS + 1] = {};
  int n_sel = 0, n_nat = 0;
  uint32_t target = 0;
  int target_row = -1;
  enum class Button { None, Edit, EditNat, Stats } button = Button::None;
  for (int row = 0; row < WEB_CHLIST_ROWS; ++row) {
    char name[24];
    snprintfz(name, sizeof name, "uid%d", row);
    uint32_t uid = 0;
    if (!hidden_uint(var(name), &uid)) return print_error_page(wp, kInternalError);
    auto pressed = [&](const char* prefix) {
      char n[24];
      snprintfz(n, sizeof n, "%s%d", prefix, row);
      return var(n)[0] != '\0';
    };
    if (pressed("checkbox") && uid != 0) selected[n_sel++] = uid;
    if (pressed("new_nat") && uid != 0) new_nat[n_nat++] = uid;
    if (button == Button::None) {
      Button b = pressed("edit") ? Button::Edit : pressed("edit_nat") ? Button::EditNat
                 : pressed("stats")                                     ? Button::Stats
                                                                          : Button::None;
      if (b != Button::None) {
        if (uid == 0) return print_error_page(wp, kInternalError);
        button = b;
        target = uid;
        target_row = row;
      }
    }
  }
  (void)target_row;
  q.selected = selected;

  const char* select = var("select");
  if (var("execute")[0] != '\0' && n_sel > 0) {
    if (std::strcmp(select, "Disable") == 0 || std::strcmp(select, "Enable") == 0) {
      const int on = std::strcmp(select, "Enable") == 0 ? 1 : 0;
      bool ok = true;
      for (int k = 0; k < n_sel; ++k) ok = cnip_cs_member_enable(pCsCtx, selected[k], on) >= 0 && ok;
      if (!ok) q.message = on ? "<strong>Could not enable all selected devices!</strong>"
                              : "<strong>Could not disable all selected devices!</strong>";
      q.selected = nullptr;
      return show_list(wp, session, q);
    }
    if (std::strcmp(select, "Delete") == 0) {
      bool ok = true;
      for (int k = 0; k < n_sel; ++k) ok = cnip_cs_member_del(pCsCtx, selected[k]) >= 0 && ok;
      q.message = ok ? "<strong>Devices successfully deleted</strong>"
                     : "<strong>Could not delete all selected devices!</strong>";
      q.selected = nullptr;
      return show_list(wp, session, q);
    }
    if (std::strcmp(select, "Assign to NAT") == 0) {
      q.assign = true;
      return show_list(wp, session, q);
    }
    if (std::strcmp(select, "Remove from NAT") == 0) {
      bool ok = true;
      for (int k = 0; k < n_sel; ++k) {
        cnip_cs_member_info m{};
        if (cnip_cs_member_get(pCsCtx, selected[k], &m) < 0) {
          ok = false;
          continue;
        }
        m.nat_ip = 0;
        m.nat_port = 0;
        m.cr = nullptr;
        ok = cnip_cs_member_set(pCsCtx, &m) >= 0 && ok;
      }
      q.message = ok ? "<strong>Devices successfully removed from NAT router</strong>"
                     : "<strong>Could not remove all selected devices from NAT router!</strong>";
      q.selected = nullptr;
      return show_list(wp, session, q);
    }
  }
  q.selected = nullptr;
  if (var("add")[0] != '\0') {
    q.add = true;
    return show_list(wp, session, q);
  }
  if (button == Button::Edit) {
    q.edit_uid = target;
    return show_list(wp, session, q);
  }
  if (button == Button::EditNat) {
    q.nat_uid = target;
    return show_list(wp, session, q);
  }
  if (button == Button::Stats) {
    char url[64];
    snprintfz(url, sizeof url, "/config/eia852chlist_stats?member_get=%u", unsigned(target));
    websRedirect(wp, url);
    return;
  }
  if (var("recontact")[0] != '\0') {
    cnip_cs_chnl_refresh(pCsCtx, 0);
    return show_list(wp, session, q);
  }
  if (var("cancel")[0] != '\0' || var("cancel_nat")[0] != '\0' || var("reload")[0] != '\0') {
    return show_list(wp, session, q);
  }

  const char* page_type = var("page_type");
  uint32_t uid_edit = 0;
  if (!hidden_uint(var("uid_edit"), &uid_edit)) return print_error_page(wp, kInternalError);
  if (std::strcmp(page_type, "dev_edit") == 0) {
    cnip_cs_member_info m{};
    if (uid_edit != 0 && cnip_cs_member_get(pCsCtx, uid_edit, &m) < 0) {
      q.message = "<strong>Could not retrieve member info!</strong>";
      return show_list(wp, session, q);
    }
    const bool local = uid_edit != 0 && (m.flags & CNIP_CSDEV_LOCAL) != 0;
    WebErrors e;
    const char* name = var("dev_name");
    const char* ip_text = var("ip_addr");
    const char* port_text = var("port");
    if (!local) {
      uint32_t ip = 0;
      if (!parse_ip(ip_text, &ip) || !iph_verify_ip_addr(ip)) e.add("IP address invalid!");
      int p = 0;
      if (!web_read_range(port_text, 0, 65535, &p)) e.add("Port invalid!");
      m.ip = ip;
      m.port = uint16_t(p != 0 ? p : kDevPort);
    }
    if (std::strlen(name) > 15) e.add("Device Name too long!");
    if (e.any()) {
      if (e.oom) return print_error_page(wp, kNoMemory);
      q.message = e.get();
      q.add = uid_edit == 0;
      q.edit_uid = uid_edit;
      q.name = name;
      q.ip = ip_text;
      q.port = port_text;
      return show_list(wp, session, q);
    }
    strncpyz(m.name, name, sizeof m.name);
    m.nat_port = 0;
    m.cr = nullptr;
    int r = uid_edit == 0 ? cnip_cs_member_add(pCsCtx, 0, &m) : cnip_cs_member_set(pCsCtx, &m);
    q.message = r >= 0 ? "<strong>Device successfully saved</strong>" : "<strong>Could not save device!</strong>";
    if (q.page == -1) q.page = int(GetNumChnlMembers() / WEB_CHLIST_ROWS);
    return show_list(wp, session, q);
  }
  if (std::strcmp(page_type, "nat_edit") == 0) {
    const char* ip_text = var("ip_addr");
    uint32_t nat = 0;
    if (!parse_ip(ip_text, &nat) || (nat != 0 && !iph_verify_ip_addr(nat))) {
      WebErrors e;
      e.add("NAT address invalid!");
      if (e.oom) return print_error_page(wp, kNoMemory);
      q.message = e.get();
      q.ip = ip_text;
      if (uid_edit != 0) {
        q.nat_uid = uid_edit;
      } else {
        q.assign = true;
        q.selected = new_nat;
      }
      return show_list(wp, session, q);
    }
    auto set_nat = [nat](uint32_t uid) {
      cnip_cs_member_info m{};
      if (cnip_cs_member_get(pCsCtx, uid, &m) < 0) return false;
      m.nat_ip = nat;
      m.nat_port = 0;
      m.cr = nullptr;
      return cnip_cs_member_set(pCsCtx, &m) >= 0;
    };
    bool ok = true;
    bool local_met = false;
    if (uid_edit != 0) {
      cnip_cs_member_index* list = nullptr;
      BuildChnlList(&list);
      uint32_t group = 0;
      bool found = false;
      if (list != nullptr) {
        for (uint16_t i = 0; i < list->count; ++i) {
          if (list->entries[i].uid == uid_edit) {
            group = list->entries[i].nat_ip;
            found = true;
          }
        }
      }
      if (!found || group == 0) {
        FreeChnlList(&list);
        q.message = "<strong>Could not update NAT router!</strong>";
        return show_list(wp, session, q);
      }
      for (uint16_t i = 0; i < list->count; ++i) {
        if (list->entries[i].nat_ip != group) continue;
        cnip_cs_member_info m{};
        if (cnip_cs_member_get(pCsCtx, list->entries[i].uid, &m) >= 0 && (m.flags & CNIP_CSDEV_LOCAL)) {
          local_met = true;
          continue;
        }
        ok = set_nat(list->entries[i].uid) && ok;
      }
      FreeChnlList(&list);
    } else {
      for (int k = 0; k < n_nat; ++k) ok = set_nat(new_nat[k]) && ok;
    }
    q.message = !ok       ? "<strong>Could not update NAT router for some devices!</strong>"
                : local_met ? nat_router_edit_success_local
                            : "<strong>NAT router successfully updated</strong>";
    return show_list(wp, session, q);
  }
  show_list(wp, session, q);
}

void print_config_eia852chlist_stats(webs_t wp, const WebSession* session) {
  const char* member_text = websGetFormVar(wp, "member_post", nullptr);
  if (member_text == nullptr) member_text = websGetVar(wp, "member_get", "");
  uint32_t uid = 0;
  cnip_cs_member_info m{};
  if (pCsCtx == nullptr || !hidden_uint(member_text, &uid) || uid == 0 || cnip_cs_member_get(pCsCtx, uid, &m) < 0) {
    return print_error_page(wp, "Error: Member does not exist!");
  }
  cnip_tool* tool = cnip_tool_init();
  cnip_dc dc{};
  if (tool == nullptr || pCnipCtx == nullptr || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0 ||
      cnip_tool_set_security(tool, (dc.dev_flags & CNIP_DEV_MD5) ? 1 : 0, dc.secret, sizeof dc.secret) != 0) {
    if (tool != nullptr) cnip_tool_shutdown(tool);
    return print_error_page(wp, "Error: Internal error!");
  }
  cnip_addr peer{};
  peer.ip = m.dest_ip;
  peer.port = m.dest_port;
  const uint32_t half_second = time_ticks_per_second() / 2;
  cnip_stat st{};
  int r = 0;
  if (websGetFormVar(wp, "clear", "")[0] != '\0') r = cnip_tool_query_stat(tool, &peer, &st, CNIP_STAT_CLEAR, half_second);
  if (r >= 0) r = cnip_tool_query_stat(tool, &peer, &st, 0, half_second);
  cnip_tool_shutdown(tool);

  char name[16], ip[16];
  strncpyz(name, m.name, sizeof name);
  iph_iptostr(m.dest_ip, ip, sizeof ip);
  WebFree esc(webhtmlesc(name));
  if (esc.p == nullptr) return print_error_page(wp, kNoMemory);
  if (r < 0) {
    print_page(wp, session, 0, nullptr, 0, "Config EIA-852 Client Stats", nullptr, WEB_TMPL(eia852chlist_stats_timeout),
               esc.get(), ip, unsigned(m.dest_port));
    return;
  }
  char values[CNIP_STAT_TEXTS * CNIP_STAT_SLOT];
  CnipStat2String(&st, values);
  char cleared[32];
  CnipStatClearText(&st, cleared, sizeof cleared);
  auto v = [&values](int i) { return values + size_t(i) * CNIP_STAT_SLOT; };
  print_page(wp, session, 0, nullptr, 0, "Config EIA-852 Client Stats", nullptr, WEB_TMPL(config_eia852chlist_stats),
             unsigned(uid), esc.get(), ip, unsigned(m.dest_port), v(0), cleared, v(1), v(2), v(3), v(4), v(5), v(6),
             v(7), v(8), v(9), v(10), v(11), v(12), v(13), v(14), v(15), v(16), v(17), v(18), v(19));
}

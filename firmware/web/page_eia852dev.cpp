/*
 * Shows and saves the settings of the router's own CEA-852 device. A request loads the device part
 * and its K852 part; without "save" they are simply printed, otherwise the posted fields are
 * checked into local copies, committed together and read back for display. The state of pCsCtx
 * steers both directions: while the router runs its own configuration server, the page prints the
 * reduced form and the save leaves the server address, ports, name and MD5 settings alone. The
 * global CnipConfig supplies the client port and is compared with its edited copy to tell whether
 * a reset is needed.
 */
#include "firmware/web/page_eia852dev.h"

#include <cstring>

#include "firmware/app/ccdevcfg.h"
#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/k852cfg.h"
#include "firmware/k852/k852_be.h"
#include "firmware/util/iph.h"
#include "firmware/web/page_eia852.h"
#include "firmware/web/page_eia852dev_text.h"
#include "firmware/web/webtmpl.h"

namespace {

using namespace eia852;
using namespace eia852dev_text;

constexpr uint16_t kCsPort = CNIP_CS_PORT_DEFAULT;

// The form's editable texts as borrowed pointers, either into local buffers and the loaded
// settings or to the request's form variables. Nothing is copied, so the sources must live until
// the page is printed. The MD5 secret is left out, so it is not sent back to the browser.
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

// Prints one of the two forms. With posted null the fields come from dc, k and CnipConfig;
// otherwise posted replaces all of them at once, so rejected input can be corrected. Channel mode,
// SNTP servers and channel timeout are not in DevFields and come from the device in both cases.
void print_config_eia852dev_curr(webs_t wp, const WebSession* session, const char* message, const cnip_dc& dc,
                                 const k852_dc& k, const DevFields* posted) {
  char cs_addr[16], cs_port[8], cc_port[8], escrow[8], agg[8];
  ip_or_empty(dc.cs_ip, cs_addr);
  snprintfz(cs_port, sizeof cs_port, "%u", unsigned(dc.cs_port != 0 ? dc.cs_port : kCsPort));
  snprintfz(cc_port, sizeof cc_port, "%u", unsigned(CnipDevPort(CnipConfig)));
  escrow[0] = agg[0] = '\0';
  // A time-out is shown only when its flag is set and its value is not 0, since a save that
  // disables it clears the flag and leaves the old number in place.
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
  // The position in this list is the index used below: esc[0] is the server address, esc[6] the
  // location and esc[7] the channel mode. A field inserted in the middle shifts the arguments of
  // both print calls. md5_auth is missing because it is only compared, not printed.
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

}  // namespace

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
  // The checks below write into dc, so the stored state is kept for showing the form again after
  // an error.
  const cnip_dc old_dc = dc;
  CnipConfigRecord copy = CnipConfig;
  WebErrors e;
  // The form for a router with its own server has none of these inputs, and a missing one reads as
  // an empty string; handling them here would overwrite the stored values.
  if (pCsCtx == nullptr) {
    uint32_t cs = 0;
    // An empty field leaves cs at 0, and 0 skips the address check, so a configuration without a
    // server can be saved.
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
      // An own port needs both the number and the flag. Entering 0 only clears the flag; the
      // number in the record stays as it was.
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
    // Replaces just the MD5 bit; the other device flags keep their values. The secret is
    // overwritten only when check_md5 reports a new one.
    dc.dev_flags = uint8_t((dc.dev_flags & ~CNIP_DEV_MD5) | (md5.on ? CNIP_DEV_MD5 : 0));
    if (md5.new_secret) std::memcpy(dc.secret, md5.secret, sizeof dc.secret);
  }
  int to = 0;
  // The limit of 255 is what the uint8_t field holds. Entering 64 stores 64 and sets the flag;
  // entering 0 then clears the flag, while eto remains 64 and the page shows an empty field.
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
  // Tested after all the fields, so one answer lists every error found. Nothing has been changed
  // outside the local copies at this point.
  if (e.any()) {
    if (e.oom) return print_error_page(wp, kNoMemory);
    return print_config_eia852dev_curr(wp, session, e.get(), old_dc, k, &posted);
  }
  // Has to be compared before the commit, because CnipConfig may equal the copy afterwards. A
  // changed client port or port flag selects the text that asks for a reset.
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
  // If reading back fails, dc keeps the submitted values, and the page is still printed.
  if (cnip_ccrtr_config_get(pCnipCtx, &shown) == 0) dc = shown;
  k852_dc now{};
  if (k852_be_config_get(cnipBeCtx, &now) == 0) k = now;
  print_config_eia852dev_curr(wp, session, message, dc, k, nullptr);
}

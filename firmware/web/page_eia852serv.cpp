/*
 * Draws the configuration server's page and stores its form. A request without the Save button
 * goes straight to print_config_eia852serv_curr, which picks one of two forms by whether pCsCtx is
 * set. A save gathers the posted texts in ServFields, checks them against copies of the stored
 * settings and collects the errors; if there are some, the form comes back with what the user
 * typed. Otherwise the edits go into one CfgChange, which takes effect with commit(), and the form
 * is drawn again from the stored values.
 */
#include "firmware/web/page_eia852serv.h"

#include <cstring>

#include "firmware/app/ccdevcfg.h"
#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/k852/k852_be.h"
#include "firmware/util/iph.h"
#include "firmware/web/page_eia852.h"
#include "firmware/web/page_eia852serv_text.h"
#include "firmware/web/webtmpl.h"

namespace {

using namespace eia852;
using namespace eia852serv_text;

// A posted port of 0 or of this value counts as no own port: the save then clears
// CNIPCFG_OWN_CS_PORT.
constexpr uint16_t kCsPort = CNIP_CS_PORT_DEFAULT;

// The fields as text, still unchecked. The pointers own nothing: they lead to form variables or to
// stack buffers of print_config_eia852serv_curr. Both places that fill the struct do so by
// position, so a new member has to go into both lists at the same place.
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

// With posted null the fields show the stored values, after a rejected save the posted ones. The
// message does not pass through Escaped, because callers hand in texts with markup; user input
// must therefore stay out of it.
void print_config_eia852serv_curr(webs_t wp, const WebSession* session, const char* message,
                                  const ServFields* posted) {
  char cs_port[8];
  snprintfz(cs_port, sizeof cs_port, "%u", unsigned(CnipCsPort(CnipConfig)));
  if (pCsCtx == nullptr) {
    // With no posted values, a server that does not run is shown as disabled.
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
  // The sizes leave room for the terminator: a dotted address has up to 15 characters, a port 5
  // digits, a 32-bit timeout 10.
  char name[16], pri[16], pri_port[8], sec[16], sec_port[8], cto[12];
  strncpyz(name, chnl.name, sizeof name);
  ip_or_empty(chnl.ts_ip[0], pri);
  ip_or_empty(chnl.ts_ip[1], sec);
  // A port stored as 0 is shown as kSntpPort, the same value that a save puts in for 0.
  snprintfz(pri_port, sizeof pri_port, "%u", unsigned(chnl.ts_port[0] != 0 ? chnl.ts_port[0] : kSntpPort));
  snprintfz(sec_port, sizeof sec_port, "%u", unsigned(chnl.ts_port[1] != 0 ? chnl.ts_port[1] : kSntpPort));
  // A timeout of 0 means off and leaves the field empty, as the form's hint says.
  cto[0] = '\0';
  if (chnl.cto != 0) snprintfz(cto, sizeof cto, "%u", unsigned(chnl.cto));
  ServFields f{"enabled", cs_port, name, pri, pri_port, sec, sec_port, cto,
               (cfg.flags & CNIP_CS_AUTO_ADD) ? "on" : "off", (cfg.flags & CNIP_CS_ROAMING) ? "on" : "off",
               (chnl.md5 & 1) ? "on" : "off"};
  // Replaces all fields at once, so a rejected form does not come back mixed with stored values.
  if (posted != nullptr) f = *posted;
  // The indexes of esc follow this list and not the form: the channel mode is esc[7] but is
  // printed right after the member count, before the SNTP fields.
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

}  // namespace



// After the checks there are four cases: a running server is stopped or gets its new channel
// settings, a stopped one is started or has just its port stored.
void print_config_eia852serv(webs_t wp, const WebSession* session) {
  // A missing field reads as an empty string. The short form of a stopped server, which sends only
  // status and port, can so be read with the same list as the long one.
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  if (var("save")[0] == '\0') return print_config_eia852serv_curr(wp, session, "", nullptr);

  const ServFields posted{var("cs_stat"),           var("cs_port"),           var("ch_name"),
                          var("pri_sntp_serv_addr"), var("pri_sntp_serv_port"), var("sec_sntp_serv_addr"),
                          var("sec_sntp_serv_port"), var("ch_to"),             var("auto_mem"),
                          var("roaming_mem"),        var("md5_auth")};
  // The first record stays untouched for the port comparison after the commit; the second takes
  // the new port.
  const CnipConfigRecord before = CnipConfig;
  CnipConfigRecord copy = CnipConfig;
  // The router's own device port is taken from the stored configuration here and from the device's
  // settings in dc below; the server's port must differ from both.
  const uint16_t client_port = CnipDevPort(copy);
  cnip_dc dc{};
  if (pCnipCtx == nullptr || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0) return print_error_page(wp, kLocalAccess);
  WebErrors e;
  int port = 0;
  if (!web_read_range(posted.cs_port, 0, 65535, &port)) {
    e.add("Config Server Port invalid!");
  } else if (port == 0 || port == kCsPort) {
    // Falling back to the default port is refused while the device itself uses that port.
    if (client_port == kCsPort || dc.port == kCsPort) {
      e.add("Config Server Port invalid! CC port identical to CS default port!");
    } else {
      copy.flags &= uint8_t(~CNIPCFG_OWN_CS_PORT);
    }
  } else if (port == client_port || port == dc.port) {
    e.add("Config Server Port invalid! CS port identical to CC port!");
  } else {
    // Number and flag are set together. The branch for the default port only clears the flag and
    // leaves the old number in cs_port.
    copy.cs_port = uint16_t(port);
    copy.flags |= CNIPCFG_OWN_CS_PORT;
  }
  const bool running = pCsCtx != nullptr;
  cnip_cs_chnl_info chnl{};
  cnip_cs_config cfg{};
  Md5Choice md5{};
  // Channel fields are checked only for a running server. Starting from its current values keeps
  // whatever the form does not carry.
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
      // An empty address removes this SNTP server together with its port; the posted port is then
      // not even checked.
      if (addr[k][0] == '\0') {
        chnl.ts_ip[k] = 0;
        chnl.ts_port[k] = 0;
        continue;
      }
      uint32_t a = 0;
      // A bad address or port still ends up in chnl, but the error makes the save return before
      // chnl is stored.
      if (!parse_ip(addr[k], &a) || !iph_verify_ip_addr(a)) e.add(bad_addr[k]);
      int p = 0;
      if (!web_read_range(ports[k], 0, 65535, &p)) e.add(bad_port[k]);
      chnl.ts_ip[k] = a;
      chnl.ts_port[k] = uint32_t(p != 0 ? p : kSntpPort);
    }
    int cto = 0;
    // Has to follow the loop, as it looks at the new addresses: 1500 with both addresses empty is
    // refused, while 0 with both empty passes and turns the timeout off.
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
  // The checks run to their end first, so one answer can name several errors.
  if (e.any()) {
    if (e.oom) return print_error_page(wp, kNoMemory);
    return print_config_eia852serv_curr(wp, session, e.get(), &posted);
  }

  // The IP configuration, the server and (when the channel's security
  // changes) the router's own device, which signs as its channel does, as
  // one change.
  const bool enable = std::strcmp(posted.cs_stat, "enabled") == 0;
  CfgChange change;
  // The whole record is assigned first and the branches below then change single flags through ip;
  // the other way round the assignment would wipe them out.
  CnipConfigRecord* ip = CnipCfgEdit(change);
  ServerSettings* server = CsCfgEdit(change);
  if (ip == nullptr || server == nullptr) return print_error_page(wp, kNoMemory);
  *ip = copy;
  const char* failed = "<strong>Could not set channel configuration!</strong>";
  // A stop ignores the posted channel fields: only the port and the stopped state are stored.
  if (running && !enable) {
    ip->flags &= uint8_t(~CNIPCFG_CS);
    server->running = 0;
  } else if (running) {
    // Has to be worked out before server->channel is overwritten below. MD5 on before and after
    // with no new secret gives false and leaves the router's own device alone; off to on, or a new
    // secret, gives true.
    const bool md5_changed = (server->channel.md5 & 1) != (md5.on ? 1 : 0) || md5.new_secret;
    chnl.md5 = md5.on ? 1 : 0;
    if (md5.new_secret) std::memcpy(chnl.secret, md5.secret, sizeof chnl.secret);
    server->channel = chnl;
    server->flags = uint16_t(cfg.flags & CNIP_CS_API_FLAGS);
    if (md5_changed) {
      cnip_dc* own = CcCfgEdit(change);
      if (own == nullptr) return print_error_page(wp, kLocalAccess);
      own->dev_flags = uint8_t((own->dev_flags & ~CNIP_DEV_MD5) | ((chnl.md5 & 1) ? CNIP_DEV_MD5 : 0));
      std::memcpy(own->secret, chnl.secret, sizeof own->secret);
    }
  } else if (enable) {
    ip->flags |= CNIPCFG_CS;
    if (ip->flags & CNIPCFG_AUTO_NAT) {
      // Automatic NAT discovery goes off first, in the back-end; nothing
      // changes while it stays on.
      k852_be_options opts{};
      const char* message = nullptr;
      if (cnipBeCtx == nullptr || k852_be_options_get(cnipBeCtx, &opts) != 0) {
        message = "<strong>Could not disable auto NAT!</strong>";
      } else {
        opts.flags &= ~(K852_BEF_PROBING | K852_BEF_NAT_IP_ONLY);
        if (k852_be_options_set(cnipBeCtx, &opts) != 0) message = "<strong>Could not disable auto NAT!</strong>";
      }
      // Leaves before the commit, so neither the new port nor the start is stored.
      if (message != nullptr) return print_config_eia852serv_curr(wp, session, message, nullptr);
      ip->nat_ip = 0;
      ip->flags &= uint8_t(~CNIPCFG_AUTO_NAT);
    }
    server->running = 1;
    failed = "<strong>Could not start configuration server!</strong>";
  }
  if (change.commit() != CFG_OK) return print_config_eia852serv_curr(wp, session, failed, nullptr);
  // Compares the configuration after the commit with the one before it. Going from the default to
  // an own port changes the flag; going from own port 2000 to 2001 changes just the number.
  const bool port_changed = (CnipConfig.flags & CNIPCFG_OWN_CS_PORT) != (before.flags & CNIPCFG_OWN_CS_PORT) ||
                            CnipCsPort(CnipConfig) != CnipCsPort(before);
  const char* message = port_changed ? "<strong>Successfully saved configuration<br>Changed CS port will take effect after "
                           "restarting the configuration server (disable/enable)!</strong>"
                         : "<strong>Successfully saved configuration</strong>";
  print_config_eia852serv_curr(wp, session, message, nullptr);
}

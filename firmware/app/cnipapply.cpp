/*
 * Applies an edited IP record to the running system and then stores it. The copy is compared with
 * CnipConfig to find which of the link and host name steps to run, and after a failed commit the
 * same helpers run again with the values of CnipConfig. The comparisons need CnipConfig unchanged
 * until commit(), so nothing before that line may write to it.
 */
#include "firmware/app/cnipapply.h"

#include <cstring>

#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/keepalive.h"
#include "firmware/k852/k852_be.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"

namespace {

constexpr uint32_t kAutoNatOptions = K852_BEF_PROBING | K852_BEF_NAT_IP_ONLY;

bool set_link(uint32_t link) {
  int32_t media = int32_t(link);
  return rtems_bsdnet_ifconfig("eth0", BSD_SIOCSIFMEDIA, &media) == 0;
}

bool set_host_name(const char* name) { return bsd_sethostname(name, strnlen(name, CNIPCFG_TEXT_MAX)) == 0; }

// The back-end's automatic NAT discovery as the flag says: false when it
// does not run or refuses.
bool set_auto_nat(bool on) {
  if (cnipBeCtx == nullptr) return false;
  k852_be_options o{};
  if (k852_be_options_get(cnipBeCtx, &o) != 0) return false;
  // The options are read first so that flags outside the two automatic NAT bits go back as they
  // were.
  o.flags = on ? (o.flags | kAutoNatOptions) : (o.flags & ~kAutoNatOptions);
  return k852_be_options_set(cnipBeCtx, &o) == 0;
}

}  // namespace

int CnipCfgApply(CfgChange& change, uint32_t how, uint32_t* failed) {
  *failed = 0;
  CnipConfigRecord* w = CnipCfgEdit(change);
  if (w == nullptr) return CFG_NO_RECORD;
  const CnipConfigRecord& now = CnipConfig;
  const bool keep_refused = (how & CNIPAPPLY_KEEP_REFUSED) != 0;
  const bool link_changed = w->link != now.link;
  if (link_changed && !set_link(w->link)) {
    *failed |= CNIPAPPLY_LINK;
    if (keep_refused) w->link = now.link;
  }
  const bool name_changed = std::strncmp(w->host_name, now.host_name, sizeof w->host_name) != 0;
  if (name_changed && !set_host_name(w->host_name)) *failed |= CNIPAPPLY_HOSTNAME;
  const bool auto_nat = (w->flags & CNIPCFG_AUTO_NAT) != 0;
  // A missing back-end makes set_auto_nat fail, but that is not reported as a failed step. With
  // CNIPAPPLY_KEEP_REFUSED and no back-end, flags 0xC0 are stored as 0x40 and *failed stays 0.
  if (cnipBeCtx != nullptr || keep_refused) {
    if (!set_auto_nat(auto_nat)) {
      if (cnipBeCtx != nullptr) *failed |= CNIPAPPLY_AUTO_NAT;
      if (keep_refused) w->flags = uint8_t(w->flags & ~CNIPCFG_AUTO_NAT);
    }
  }
  const bool ping_was_on = (now.flags & CNIPCFG_KEEPALIVE) != 0;
  if (ping_was_on) StopPing();
  const int r = change.commit();
  if (r != CFG_OK) {
    // Nothing was stored: the running system goes back to the stored
    // settings.
    if (link_changed) set_link(now.link);
    if (name_changed) set_host_name(now.host_name);
    if (cnipBeCtx != nullptr) set_auto_nat((now.flags & CNIPCFG_AUTO_NAT) != 0);
  }
  // Tests CnipConfig and not the copy, so the ping follows what the commit left in force.
  if (CnipConfig.flags & CNIPCFG_KEEPALIVE) StartPing();
  return r;
}

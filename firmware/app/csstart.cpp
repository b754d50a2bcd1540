/*
 * Runs a configuration server on the router's own address and ties the router's CN/IP device to it
 * for as long as it runs. CSStart points the device at the server, creates the server, opens its
 * first channel and copies the channel's security into the device; CSStop releases the device
 * again. pCsCtx is the shared sign that a server runs, and the hooks, the shutdown entry and the
 * ping source test it before they act. A device created after CSStart gets its security through
 * CSDeviceAuth instead.
 */
#include "firmware/app/csstart.h"

#include <cstdio>
#include <cstring>

#include "firmware/app/boot.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csrecord.h"
#include "firmware/app/ident.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/drivers/led.h"
#include "firmware/k852/k852_cs_ext.h"
#include "firmware/ossi/cbm.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/tavro_stack.h"

cnip_cs_ctx* pCsCtx = nullptr;
int (*cnipCsPingAddrFn)(uint32_t* address) = nullptr;

namespace {

constexpr uint32_t kCsLed = 8;
constexpr uint32_t kOptFixedCs = 0x08;
// Cleared before the device is pointed at the local server, and set again by CSStop.
constexpr uint32_t kOptCrFile = 0x80;
constexpr uint32_t kMemberLimit = 32;

// The member CnipCsPingAddrFn looked at last, from which its next call goes on; 0 makes it start
// at the channel's first member.
uint32_t uid = 0;

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

// Options of the running device with `set` bits set and `clear` bits
// cleared.
bool change_options(uint32_t set, uint32_t clear, const char* get_text, const char* set_text) {
  cnip_ccrtr_options o{};
  if (cnip_ccrtr_options_get(pCnipCtx, &o) != 0) {
    report(0x6b, get_text);
    return false;
  }
  // Clearing comes last, so a bit named in both masks ends up cleared. Flags 0x88 with set 0 and
  // clear 0x08 give 0x80.
  o.flags = (o.flags | set) & ~clear;
  if (cnip_ccrtr_options_set(pCnipCtx, &o) != 0) {
    report(0x6b, set_text);
    return false;
  }
  return true;
}

void reset_csstart() {
  pCsCtx = nullptr;
  cnipCsPingAddrFn = nullptr;
  uid = 0;
}

}  // namespace

int CSStart() {
  pCsCtx = nullptr;
  cnipCsPingAddrFn = nullptr;
  const uint32_t own = CnipEth0Address();
  if (own == 0) return -1;
  const uint16_t cs_port = CnipCsPort(CnipConfig);
  const uint16_t dev_port = CnipDevPort(CnipConfig);
  if (cs_port == dev_port) return -1;

  // The device's settings from before the change, put back if the server cannot be created.
  // have_copy needs all three reads to work, so a partly read copy is not written back.
  cnip_ccrtr_options opt_copy{};
  cnip_ccrtr_nat nat_copy{};
  cnip_dc dc_copy{};
  bool have_copy = false;
  if (pCnipCtx != nullptr) {
    if (cnip_ccrtr_options_get(pCnipCtx, &opt_copy) != 0 || cnip_ccrtr_nat_get(pCnipCtx, &nat_copy) != 0 ||
        cnip_ccrtr_config_get(pCnipCtx, &dc_copy) != 0) {
      report(0x6b, "Could not get CC configs");
    } else {
      have_copy = true;
      cnip_ccrtr_options o = opt_copy;
      o.flags &= ~kOptCrFile;
      if (cnip_ccrtr_options_set(pCnipCtx, &o) != 0) report(0x6b, "Could not clear store CR flag");
      o.flags |= kOptFixedCs;
      o.cs_ip = own;
      o.cs_port = cs_port;
      cnip_ccrtr_nat nat{CnipConfig.nat_ip, 0, 0};
      cnip_dc dc = dc_copy;
      dc.cs_ip = own;
      dc.cs_port = cs_port;
      if (cnip_ccrtr_options_set(pCnipCtx, &o) != 0 || cnip_ccrtr_nat_set(pCnipCtx, &nat) != 0 ||
          cnip_ccrtr_config_set(pCnipCtx, &dc) != 0) {
        report(0x6b, "Could not lock local CC");
      }
    }
  }

  // Registered before the server exists: CSShutdown tests pCsCtx, so a shutdown in between does
  // nothing, and a failed init takes the entry out again.
  if (cbm_add_to_list("shutdown", "cnip_cs", CSShutdown, nullptr, "cnip_cc") != 0) {
    report(0x6d, "Could not register shutdown for CS");
  }
  cnip_cs_init_cfg cfg{};
  cfg.ip = own;
  cfg.port = cs_port;
  cfg.nat_ip = CnipConfig.nat_ip;
  cfg.member_port = dev_port;
  cfg.max_dcbufs = kMemberLimit;
  cnip_cs_ctx* cs = nullptr;
  if (cnip_cs_init(&cfg, &cs) < 0 || cs == nullptr) {
    // The device goes back to what it was.
    if (pCnipCtx != nullptr && have_copy) {
      cnip_ccrtr_options_set(pCnipCtx, &opt_copy);
      cnip_ccrtr_nat_set(pCnipCtx, &nat_copy);
      cnip_ccrtr_config_set(pCnipCtx, &dc_copy);
    }
    cbm_remove_from_list("shutdown", "cnip_cs", 0);
    return -1;
  }
  pCsCtx = cs;
  if (k852_cs_ext_register(pCsCtx, GetDeviceId()) < 0) report(0x6c, "Error registering CS Plug-In");
  // The own member carries the device's port, not the server's. The result is a set of bits, since
  // several steps can fail in one call, hence the separate tests below.
  const int opened = CsCfgOpen(pCsCtx, {own, dev_port, CnipConfig.nat_ip});
  if (opened & CSCFG_OPEN_NO_DEFAULT) report(0x68, "Error adding default channel to CS");
  cnip_cs_chnl_info chnl{};
  if ((opened & CSCFG_OPEN_NO_CHANNEL) || cnip_cs_chnl_get(pCsCtx, 0, &chnl) < 0) {
    report(0x63, "Error updating local CC device to CS");
  } else {
    if (opened & CSCFG_OPEN_NOT_MARKED) report(0x63, "Error updating local CC device to CS");
    if (opened & CSCFG_OPEN_NOT_ADDED) report(0x62, "Error adding local CC device to CS");
    if (pCnipCtx != nullptr && have_copy) {
      cnip_dc dc{};
      if (cnip_ccrtr_config_get(pCnipCtx, &dc) == 0) {
        dc.dev_flags = uint8_t((dc.dev_flags & ~CNIP_DEV_MD5) | ((chnl.md5 & 1) ? CNIP_DEV_MD5 : 0));
        std::memcpy(dc.secret, chnl.secret, sizeof chnl.secret);
      }
      if (cnip_ccrtr_config_set(pCnipCtx, &dc) != 0) report(0x6b, "Could not set security in CC");
    }
  }
  // Set last, so the ping finds this source only after the channel has been dealt with.
  cnipCsPingAddrFn = CnipCsPingAddrFn;
  BoardLedDirect(kCsLed, LED_FIRST);
  return 0;
}

void CSDeviceAuth(cnip_ccrtr_init_cfg* start) {
  if (pCsCtx == nullptr || start == nullptr) return;
  cnip_cs_chnl_info chnl{};
  if (cnip_cs_chnl_get(pCsCtx, 0, &chnl) < 0) {
    report(0x6b, "Could not set security in CC");
    return;
  }
  start->auth_known = 1;
  start->auth_md5 = (chnl.md5 & 1) ? 1 : 0;
  std::memcpy(start->auth_secret, chnl.secret, sizeof start->auth_secret);
}

// The result is that of cnip_cs_shutdown, or 0 without a server; pCsCtx is cleared either way, and
// the other steps run in both cases.
int CSStop() {
  cnipCsPingAddrFn = nullptr;
  if (pCnipCtx != nullptr) change_options(0, kOptFixedCs, "Could not unlock local CC", "Could not unlock local CC");
  cbm_remove_from_list("shutdown", "cnip_cs", 0);
  int r = pCsCtx != nullptr ? cnip_cs_shutdown(pCsCtx) : 0;
  pCsCtx = nullptr;
  BoardLedDirect(kCsLed, LED_OFF);
  if (pCnipCtx != nullptr) change_options(kOptCrFile, 0, "Could not set store CR flag", "Could not set stroe CR flag");
  return r;
}

int CSShutdown(const char*, void*, void*, void*) {
  if (pCsCtx != nullptr) CSStop();
  return 0;
}

int CNIPServerStart(int quiet) {
  if (!(CnipConfig.flags & CNIPCFG_CS)) return 0;
  int printed = 0;
  if (!quiet) {
    printed = std::printf("Starting configuration server ");
    std::fflush(stdout);
  }
  // The result can be dropped: pCsCtx is non-null afterwards exactly when the start worked. A
  // failed server shows in the printed status, not in the return value.
  CSStart();
  if (!quiet) PrintTestStatus(printed, pCsCtx != nullptr ? 1 : 0);
  return 0;
}

void CNIPServerStop() {
  if (pCsCtx != nullptr) CSStop();
}

int CnipCsPingAddrFn(uint32_t* address) {
  if (pCsCtx == nullptr) return -1;
  cnip_cs_member_info m{};
  if (uid == 0) {
    cnip_cs_chnl_info chnl{};
    // A channel with one member holds at most the router itself, so there is nothing to ping.
    if (cnip_cs_chnl_get(pCsCtx, 0, &chnl) < 0 || chnl.members <= 1 || chnl.first_uid == 0) return -1;
    if (cnip_cs_member_get(pCsCtx, chnl.first_uid, &m) < 0) return -1;
  } else if (cnip_cs_member_get_next(pCsCtx, uid, 1, &m) < 0 || m.uid == 0) {
    uid = 0;
    return -1;
  }
  // The cursor moves before the test for the own member; otherwise each later call would stop at
  // that member again. With members 5 (own), 7 and 9 in that order, the calls give -1, the address
  // of 7, the address of 9, then -1 at the end, which sets the cursor back to 0.
  uid = m.uid;
  if (m.flags & CNIP_CSDEV_LOCAL) return -1;
  *address = m.ip;
  return 0;
}

BSP_STARTUP_ENTRY(app_csstart, "csstart", 90, nullptr, reset_csstart);

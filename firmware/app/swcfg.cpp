#include "firmware/app/swcfg.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/tavro/cfgfile.h"

namespace {

int g_failure = 0;

constexpr TavroSwDomain kZeroDomain{0, {}, 0};

bool zero_domain_blocked() {
  for (int32_t i = 0; i < TAVRO_SW_LOCKED_DOMAINS; ++i) {
    TavroSwDomain d{};
    if (TavroSwGetLockedDomain(i, &d) == 0 && d.length == 0) return true;
  }
  return false;
}

int get_record(void* copy) {
  SwitchSettings s{};
  if (TavroSwGetConfig(&s.config) != 0) return -1;
  // A router runs no switch: it has no locked domains to read.
  s.zero_domain_blocked = zero_domain_blocked() ? 1 : 0;
  std::memcpy(copy, &s, sizeof s);
  return 0;
}

int put_record(const void* copy) {
  SwitchSettings s{};
  std::memcpy(&s, copy, sizeof s);
  g_failure = 0;
  if (TavroSwSetConfig(&s.config) != 0) {
    g_failure = SWCFG_FAILED_CONFIG;
  } else if ((s.zero_domain_blocked != 0) != zero_domain_blocked()) {
    if (s.zero_domain_blocked != 0) {
      if (TavroSwAddLockedDomain(&kZeroDomain) != 0) g_failure = SWCFG_FAILED_ADD_DOMAIN;
    } else if (TavroSwDeleteLockedDomain(&kZeroDomain) != 0) {
      g_failure = SWCFG_FAILED_DEL_DOMAIN;
    }
  }
  // The switch's writes are queued: they are on flash once its writer has
  // done them (a board whose switch does not run writes the file itself).
  CfgFileFlush(OSSI_WAIT_FOREVER);
  return g_failure == 0 ? 0 : -1;
}

void reset_swcfg() { g_failure = 0; }

}  // namespace

const CfgRecord kSwitchSettingsRecord{CFGREC_SWITCH, sizeof(SwitchSettings), 0, CFGREC_IN_STEPS, get_record,
                                      put_record};

SwitchSettings* SwCfgEdit(CfgChange& change) {
  return static_cast<SwitchSettings*>(change.edit(kSwitchSettingsRecord));
}

int SwCfgFailure() { return g_failure; }

void SwCfgReady() { CfgReplay(kSwitchSettingsRecord); }

BSP_STARTUP_ENTRY(app_swcfg, "swcfg", 90, nullptr, reset_swcfg);

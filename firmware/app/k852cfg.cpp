#include "firmware/app/k852cfg.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/k852/k852_be.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/util/timeh.h"

namespace {

// How long a put waits for the back-end's area to reach the flash.
constexpr uint32_t kSettleMs = 30000;

// Where the running one is kept (its owner's variable): one home for it.
k852_bectx* const* g_be = nullptr;

k852_bectx* running() { return g_be != nullptr ? *g_be : nullptr; }

int get_record(void* copy) {
  k852_dc k{};
  if (running() == nullptr || k852_be_config_get(running(), &k) != 0) return -1;
  std::memcpy(copy, &k, sizeof k);
  return 0;
}

int put_record(const void* copy) {
  k852_dc k{};
  std::memcpy(&k, copy, sizeof k);
  if (running() == nullptr || k852_be_config_set(running(), &k) != 0) return -1;
  return OssiNvMemSettle(uint32_t(time_ms_to_ticks(kSettleMs))) == OSSI_OK ? 0 : -1;
}

void reset_k852cfg() { g_be = nullptr; }

}  // namespace

const CfgRecord kK852ConfigRecord{CFGREC_K852, sizeof(k852_dc), 0, CFGREC_REPLAY_MERGE, get_record, put_record};

k852_dc* K852CfgEdit(CfgChange& change) { return static_cast<k852_dc*>(change.edit(kK852ConfigRecord)); }

void K852CfgAttach(k852_bectx* const* where) {
  g_be = where;
  if (running() != nullptr) CfgReplay(kK852ConfigRecord);
}

BSP_STARTUP_ENTRY(app_k852cfg, "k852cfg", 90, nullptr, reset_k852cfg);

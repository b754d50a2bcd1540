// The statistics module's object and what its parts share: the port items
// and their reset, and the reset handlers that the API and management
// modules 0x87 and 0x88 both call.  Everything here runs on the stack task.
#include "firmware/routing/stat_core.h"

TavroStat* pTavroStat = nullptr;

TavroStatPortItem* stat_item_of_handle(KdiHandle h) {
  if (pTavroStat == nullptr || h == 0) return nullptr;
  for (int32_t i = 0; i < pTavroStat->port_count; ++i) {
    if (pTavroStat->items[i].handle == h) return &pTavroStat->items[i];
  }
  return nullptr;
}

int32_t stat_index_of(const TavroStatPortItem* it) { return int32_t(it - pTavroStat->items); }

void stat_reset_item(TavroStatPortItem& it) {
  it.status = 0;
  it.totals = {};
  it.last = {};
  it.maxima = {};
  it.reset_pending = 1;
  if (pTavroStat->status_cb != nullptr) pTavroStat->status_cb(stat_index_of(&it), 0, pTavroStat->user);
}

int StatResetChannelStatsHandler(KdiHandle handle) {
  TavroStat* s = pTavroStat;
  if (handle != 0) {
    TavroStatPortItem* it = stat_item_of_handle(handle);
    if (it == nullptr) return 1;
    stat_reset_item(*it);
    return 0;
  }
  for (int32_t i = 0; i < s->port_count; ++i) {
    if (s->items[i].handle != 0 && s->items[i].active) stat_reset_item(s->items[i]);
  }
  return 0;
}

int StatResetSysStatsHandler() {
  TavroStat* s = pTavroStat;
  s->peak_memory = s->memory = 0;
  s->peak_cpu = s->cpu = 0;
  return 0;
}

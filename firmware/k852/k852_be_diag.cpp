#include "firmware/k852/k852_be_diag.h"

#include "firmware/board/startup.h"
#include "platform/executive/executive.h"

namespace {

bool g_locked = false;

void reset_k852_be_diag() { g_locked = false; }

}  // namespace

int32_t k852_be_diag_init(k852_bectx* be) { return be != nullptr ? 0 : -22; }

int32_t k852_be_diag_comm_lock(k852_bectx* be) {
  if (be == nullptr) return -22;
  _Thread_Disable_dispatch();
  const bool taken = !g_locked;
  g_locked = true;
  _Thread_Enable_dispatch();
  return taken ? 0 : -16;
}

int32_t k852_be_diag_comm_unlock(k852_bectx* be) {
  if (be == nullptr) return -22;
  g_locked = false;
  return 0;
}

int32_t k852_be_diag_nat_exec(k852_bectx* be, const cnip_addr* peer, k852_be_diag_nat_res* res) {
  if (be == nullptr || peer == nullptr || res == nullptr) return -22;
  *res = k852_be_diag_nat_res{K852_NAT_NO_ANSWER, -1, 0};
  return 0;
}

BSP_STARTUP_ENTRY(k852_be_diag, "k852_be_diag", 60, nullptr, reset_k852_be_diag);

#include "firmware/k852/k852_be_wendelr.h"

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_rmtbe.h"

namespace {

const KdiRmtBeNic kNic = {
    .init = k852_be_nic_init,
    .set_iface = k852_be_nic_set_iface,
    .rcv = k852_be_nic_rcv,
    .send_button_msg = k852_be_nic_send_button_msg,
    .shutdown = k852_be_nic_shutdown,
};

}  // namespace

int32_t k852_be_nic_init(k852_bectx*, const k852_be_nic_ops* ops) {
  if (ops == nullptr || ops->count == 0 || ops->descriptions == nullptr) return -22;
  return 0;
}

int32_t k852_be_nic_set_iface(k852_bectx*, uint8_t, const k852_nic_iface_rec* rec) { return rec != nullptr ? 0 : -1; }

int32_t k852_be_nic_rcv(k852_bectx*, uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                        uint32_t) {
  return 0;  // nobody listens
}

int32_t k852_be_nic_send_button_msg(k852_bectx*, uint8_t) { return 0; }

int32_t k852_be_nic_shutdown(k852_bectx*) { return 0; }

void k852_be_wendelr_startup() { KdiRmtBeRegisterNic(&kNic); }

BSP_STARTUP_ENTRY(k852_be_wendelr, "k852_be_wendelr", 61, k852_be_wendelr_startup, nullptr);

// The data path until it is built: frames are queued and freed on the
// device's thread, received data packets are freed.
#include "firmware/cnip/cnip_core.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cc_rtr.h"
#include "platform/executive/executive.h"

int32_t cnip_core_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb callback, void* user) {
  return cnip_ccrtr_register_cn_cb(handle, callback, user);
}

int32_t cnip_core_rcv_cn(cnip_ccrtr_inst* handle, const uint8_t* frame, uint32_t length, const uint16_t* crc) {
  if (handle == nullptr || handle->tag != CNIP_CCRTR_TAG || frame == nullptr || crc == nullptr) return -1;
  if (length + 2 > uint32_t(CNIP_PAYLOAD_MAX)) return -1;
  cnip_msg* msg = cnip_alloc_msg(CNIP_PKT_DATA, int(length + 2));
  if (msg == nullptr) {
    CNIP_DBG(CNIP_DBG_CORE, ": *** can't alloc msg.\n");
    return -1;
  }
  std::memcpy(msg->payload, frame, length);
  msg->payload[length] = uint8_t(*crc >> 8);
  msg->payload[length + 1] = uint8_t(*crc);
  ++handle->stat[CNIP_STW_LT_RCVD];
  evqueue_event ev{0, CNIP_EV_KDI_RCV, 0, msg};
  int left = evqueue_add(handle->cn_queue, &ev);
  if (left < 0) {
    ++handle->cn_queue_fail;
    cnip_free_msg(msg);
    return -1;
  }
  ++handle->cn_queued;
  if (left <= 15) {
    ++handle->cn_yields;
    rtems_task_wake_after(0);
  }
  return 0;
}

int32_t cnip_core_get_stat(cnip_ccrtr_inst*, uint32_t* words) {
  if (words != nullptr) {
    words[0] = 0;
    words[1] = 0;
  }
  return 0;
}

const char* cnip_core_str_mode(uint32_t mode) {
  static constexpr const char* kNames[] = {"offline", "CM", "CR", "SL"};
  return mode < 4 ? kNames[mode] : "err";
}

void cnip_core_route_cn_msg(cnip_ccrtr_inst*, cnip_msg* msg) { cnip_free_msg(msg); }

int cnip_core_rcv_ip(cnip_ccrtr_inst*, cnip_msg* msg) {
  cnip_free_msg(msg);
  return 0;
}

void cnip_core_eto(cnip_ccrtr_inst*) {}

uint32_t cnip_core_routing_mode_update(cnip_ccrtr_inst* inst) { return inst->routing_mode; }

void cnip_core_reset_session(cnip_ccrtr_inst* inst, uint32_t step, bool) {
  CNIP_DBG(CNIP_DBG_CORE, ": Reset CNIP session.\n");
  uint32_t id;
  if (inst->session_id == 0) {
    std::srand(OssiSeed());
    id = uint32_t(std::rand());
    if (id == 0) id = step;
  } else {
    id = inst->session_id + step;
  }
  inst->session_id = id != 0 ? id : 1;
  inst->next_seq = 1;
  CNIP_DBG(CNIP_DBG_CORE, ": new session with ID = 0x%08x\n", unsigned(inst->session_id));
}

void cnip_core_prune_seq_rec(cnip_ccrtr_inst*, const cnip_addr*) {}

// The CN/IP device: its creation, lookup and shutdown, the calls made
// straight on its transport, and its services to the chip interface.
#include "firmware/cnip/cnip_cc_rtr.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_thread.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/kdi/kdi_cnip.h"
#include "platform/executive/executive.h"

// ---------------------------------------------------------------- creation, lookup, shutdown

int32_t cnip_ccrtr_init(int32_t number, const cnip_ccrtr_init_cfg* start, cnip_ccrtr_inst** handle) {
  if (start == nullptr || handle == nullptr) return -1;
  // A negative number is allowed for a volatile device alone. Such a device skips the table below,
  // so cnip_ccrtr_open cannot find it and the handle returned here is the way to reach it.
  if (number < 0 && (start->flags & CNIP_IF_VOLATILE) == 0) return -1;
  if (_OssiExec(nullptr, 0, 0, nullptr, 0) != OSSI_OK) {
    cnip_ccrtr_say("ERR: can't init OSSI!\n");
    return -1;
  }
  auto* inst = static_cast<cnip_ccrtr_inst*>(std::calloc(1, sizeof(cnip_ccrtr_inst)));
  if (inst == nullptr) return -1;
  inst->number = number;
  inst->tag = CNIP_CCRTR_TAG;
  if (number >= 0) {
    // 1 means placed, 0 that the number is taken, negative that no place was found. Nothing but
    // the record exists yet, so a plain free is enough here; later failures go through undo.
    int placed = cnip_ccrtr_table_place(inst);
    if (placed == 0) CNIP_DBG(CNIP_DBG_DEVICE, ": CC instance %d already started.\n", int(number));
    if (placed != 1) {
      if (placed < 0) CNIP_DBG(CNIP_DBG_DEVICE, ": Cannot allocate instance %d.\n", int(number));
      std::free(inst);
      return -1;
    }
  }
  inst->own_ip = start->ip;
  inst->own_port = start->port;
  // Without a NAT port the own port is used on the NAT address too: port 5000 with nat_port 0
  // gives nat_port 5000.
  if (start->nat_ip != 0) {
    inst->nat_ip = start->nat_ip;
    inst->nat_port = start->nat_port != 0 ? start->nat_port : start->port;
  }
  inst->dc.ip = start->ip;
  inst->dc.port = start->port;
  inst->dc.node_type = start->node_type != 0 ? start->node_type : 1;
  inst->own_cr.node_type = inst->dc.node_type;
  inst->fixed_cs_ip = start->cs_ip;
  inst->fixed_cs_port = start->cs_port;
  inst->dc.cnip_flags = CNIP_CF_START;
  if (start->flags & CNIP_IF_TCP) inst->dc.cnip_flags |= CNIP_CF_TCP;
  if (start->mcast_cnt != 0) {
    inst->dc.cnip_flags |= CNIP_CF_MCAST;
    inst->dc.mcast_cnt = 1;
    inst->dc.mcast = start->mcast;
  }
  inst->dc.dev_flags = 0;
  inst->flags = start->flags;
  inst->member_limit = start->member_limit;
  inst->clock_cb = start->clock_cb;
  inst->clock_user = start->clock_user;
  // Has to follow the copy of the flags, which would set the bit again. A starter that brings its
  // own clock callback thereby overrides the flag.
  if (inst->clock_cb != nullptr) inst->flags &= ~CNIP_IF_SNTP_SET_CLOCK;
  inst->auth_known = start->auth_known;
  inst->auth_md5 = start->auth_md5 != 0 ? 1 : 0;
  std::memcpy(inst->auth_secret, start->auth_secret, sizeof inst->auth_secret);
  for (cnip_cri& s : inst->cri) cnip_cri_mark_free(&s);

  // Takes back what has been made so far; the two arguments tell whether the message pool and the
  // timer service were already up. The start semaphore is not covered, so each failure after its
  // creation deletes it first.
  auto undo = [&](bool pool, bool rto) {
    if (rto) cnip_rto_shutdown();
    if (pool) cnip_msg_pool_free();
    if (inst->cri_sem != 0) _OssiSemDelete(inst->cri_sem);
    cnip_ccrtr_table_remove(inst);
    std::free(inst);
    return -1;
  };
  if (_OssiSemCreate(&inst->cri_sem, 1) != OSSI_OK) {
    // undo deletes the semaphore when the id is not 0, so a failed create must leave 0 here.
    inst->cri_sem = 0;
    return undo(false, false);
  }
  // This record and argv lie on the caller's stack, and the new thread reads them through the
  // pointer it is given. The function must therefore not return before the thread has reported on
  // start_sem, which is why that wait has no time limit.
  cnip_ccrtr_start_arg sa{inst, 0, -1};
  if (_OssiSemCreate(&sa.start_sem, 0) != OSSI_OK) return undo(false, false);
  if (cnip_msg_pool_init() != 0) {
    _OssiSemDelete(sa.start_sem);
    return undo(false, false);
  }
  if (cnip_rto_init() != 0) {
    _OssiSemDelete(sa.start_sem);
    return undo(true, false);
  }
  void* argv[1] = {&sa};
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, CNIP_CCRTR_PRIORITY, CNIP_CCRTR_STACK, cnip_ccrtr_process, 1,
                        reinterpret_cast<uintptr_t>(argv)) != OSSI_OK) {
    _OssiSemDelete(sa.start_sem);
    return undo(true, true);
  }
  // Stored before the thread is started, so that the record already holds the id when the thread
  // first runs.
  inst->tid = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    _OssiSemDelete(sa.start_sem);
    return undo(true, true);
  }
  _OssiSemObtain(sa.start_sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(sa.start_sem);
  // A failed start: the thread has released the instance, the message
  // pool and the timer service.
  if (sa.result != 0) return sa.result;
  *handle = inst;
  return 0;
}

int32_t cnip_ccrtr_open(int32_t number, cnip_ccrtr_inst** handle) {
  _OssiExec(nullptr, 0, 0, nullptr, 0);
  cnip_ccrtr_inst* found = number >= 0 ? cnip_ccrtr_table_find(number) : nullptr;
  // Written on failure as well, so a caller that ignores the result holds null and not an old
  // handle.
  if (handle != nullptr) *handle = found;
  if (found == nullptr) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": instance %d not found.\n", int(number));
    return -22;
  }
  return 0;
}

int32_t cnip_ccrtr_close(int32_t value) { return value; }

int32_t cnip_ccrtr_shutdown(cnip_ccrtr_inst* handle) {
  if (!cnip_ccrtr_valid(handle)) return 0;
  // On the heap because the owner thread may still use it after this caller has timed out. Without
  // memory or a semaphore the shutdown is still posted, with a null pointer.
  auto* s = static_cast<cnip_ccrtr_shdn*>(std::calloc(1, sizeof(cnip_ccrtr_shdn)));
  if (s != nullptr && _OssiSemCreate(&s->sem, 0) != OSSI_OK) {
    std::free(s);
    s = nullptr;
  }
  // One deadline covers both the posting and the wait for the end. The signed difference stays
  // right when the tick counter wraps: with deadline 5 and now 0xFFFFFFFB, 10 ticks are left.
  uint32_t deadline = rtems_clock_ticks_since_boot() + cnip_ccrtr_ticks(CNIP_CCRTR_SHDN_MS);
  // One reference is for this caller and one for the thread. Both are set before the post, since
  // the thread may take the event at once.
  if (s != nullptr) s->refs = 2;
  // A full control queue is drained by the thread: try again until the
  // time is up.
  bool posted = false;
  while (!(posted = cnip_ccrtr_post(handle, CNIP_EV_SHDN, s) >= 0)) {
    if (int32_t(deadline - rtems_clock_ticks_since_boot()) <= 0) break;
    rtems_task_wake_after(cnip_ccrtr_ticks(10));
  }
  if (s == nullptr) return -1;  // the thread ends, but nothing tells when
  // The thread never got the pointer, so its reference will not be released by anyone; the record
  // is freed directly.
  if (!posted) {
    _OssiSemDelete(s->sem);
    std::free(s);
    return -62;
  }
  int32_t left = int32_t(deadline - rtems_clock_ticks_since_boot());
  // The sign is tested before the cast: -3 would become a wait of 4294967293 ticks.
  if (left <= 0 || _OssiSemObtain(s->sem, uint32_t(left)) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: CC shutdown timed out. Keeping sem!\n");
    // Gives up this caller's reference only. The thread keeps its own and can still signal the
    // semaphore when it ends late.
    cnip_ccrtr_shdn_release(s);
    return -62;
  }
  cnip_ccrtr_shdn_release(s);
  return 0;
}

// ---------------------------------------------------------------- direct calls

int32_t cnip_cc_register_vendor(cnip_ccrtr_inst* handle, uint16_t vendor, cnip_demux_rcv_cb cb, void* user) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  return cnip_demux_register_vendor(handle->demux, vendor, cb, user);
}

int32_t cnip_cc_register_nonauth_msg(cnip_ccrtr_inst* handle, uint16_t vendor, uint8_t type) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  return cnip_demux_register_nonauth_msg(handle->demux, vendor, type);
}

int32_t cnip_cc_xmt_vendor_msg(cnip_ccrtr_inst* handle, cnip_msg* msg) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  return cnip_demux_xmt_msg(handle->demux, msg);
}

// The handle is neither used nor checked: the SNTP setting takes no instance, so a call through
// one device is not limited to that device.
void cnip_ccrtr_set_clock_change(cnip_ccrtr_inst*, int32_t step_ms) { sntp_set_clock_change(step_ms); }

// ---------------------------------------------------------------- the chip interface's CN/IP port

namespace {

// Registered by address, so the table needs static storage. The chip interface reaches the device
// through these pointers.
const KdiCnipServices kServices = {
    .ccrtr_open = cnip_ccrtr_open,
    .cri_register = cnip_cc_cri_register,
    .cri_set = cnip_cc_cri_set,
    .cri_release = cnip_cc_cri_release,
    .register_from_channel = cnip_core_register_cn_cb,
    .send_to_channel = cnip_core_rcv_cn,
    .get_stat = cnip_core_get_stat,
    .options_get = cnip_ccrtr_options_get,
    .options_set = cnip_ccrtr_options_set,
};

// Between test runs in one process: no instance is left over.
void reset_cc_rtr() { cnip_ccrtr_table_reset(); }

}  // namespace

void cnip_cc_rtr_startup() { KdiCnipRegister(&kServices); }

BSP_STARTUP_ENTRY(cnip_cc_rtr, "cnip_cc_rtr", 60, cnip_cc_rtr_startup, reset_cc_rtr);

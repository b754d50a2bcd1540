// The device's synchronous configuration calls.
#include "firmware/cnip/cnip_cc_call.h"

#include <cstdlib>
#include <cstring>

// Hands configuration reads, writes and callback registrations from a calling thread to the owner
// thread in a heap-allocated request, and copies the answer back. A request starts with two
// references, is filled, posted with an event type and waited for on its own semaphore; whichever
// side lets go last frees it. After the post the caller reads the request only once the wait has
// succeeded, since until then the owner thread may still be working on it. The public calls check
// their arguments first and leave a failed allocation to run_request, which turns it into -1.
void cnip_ccrtr_req_release(cnip_ccrtr_cfg_req* req) {
  int32_t left;
  {
    // Dispatching is off for the countdown because the caller and the owner thread may let go at
    // the same time. The count is kept in a local, as the other side may free the request as soon
    // as this block ends.
    CnipDispatchOff off;
    left = --req->refs;
  }
  if (left != 0) return;
  std::free(req->cm.entries);
  std::free(req->sl.entries);
  cri_clear(&req->cr.cri);
  if (req->sem != 0) _OssiSemDelete(req->sem);
  std::free(req);
}

// The owner thread is done with the request.
void cnip_ccrtr_req_done(cnip_ccrtr_cfg_req* req) {
  // The caller is woken before the reference goes: if it has already timed out, this is the last
  // reference, and letting go first would free the semaphore along with the request.
  _OssiSemRelease(req->sem);
  cnip_ccrtr_req_release(req);
}


namespace {

cnip_ccrtr_cfg_req* new_req(uint16_t items) {
  // Zeroed memory gives null list pointers and semaphore 0, which the release relies on for
  // requests that carry no lists.
  auto* req = static_cast<cnip_ccrtr_cfg_req*>(std::calloc(1, sizeof(cnip_ccrtr_cfg_req)));
  if (req == nullptr) return nullptr;
  req->items = items;
  // Both references are counted before the post, so that a quick answer cannot free the request
  // while the caller still waits.
  req->refs = 2;
  return req;
}

// Posts the request and waits for the owner thread: 0 when it answered
// (its result in the request, which the caller then releases); -62 after
// the time-out and -1 when it could not be posted, the caller's part of
// the request released in both cases.
int32_t cnip_ccrtr_config_event_sync(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req, uint8_t type) {
  // The semaphore starts at 0, so the wait blocks until the answer; an answer that comes before
  // the wait is kept in the count.
  if (_OssiSemCreate(&req->sem, 0) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: can't create semaphore.\n");
    std::free(req);
    return -1;
  }
  if (cnip_ccrtr_post(inst, type, req) < 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: control queue full.\n");
    // The owner thread never got this request, so it is freed outright instead of being counted
    // down from 2.
    _OssiSemDelete(req->sem);
    std::free(req);
    return -1;
  }
  if (_OssiSemObtain(req->sem, cnip_ccrtr_ticks(CNIP_CCRTR_API_MS)) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": ERROR: operation timed out. Keeping wait sem!\n");
    // Only the caller's reference goes. The semaphore must outlive the time-out, because the owner
    // thread still releases it when it finishes.
    cnip_ccrtr_req_release(req);
    return -62;
  }
  return 0;
}

// Runs the request; the handler's result, -62 or -1.  `out` copies what
// the request carries back while the request is still held.
template <typename F>
int32_t run_request(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req, uint8_t type, F&& out) {
  // A null request is accepted here so that callers can pass the result of new_req straight in.
  if (req == nullptr) return -1;
  int32_t s = cnip_ccrtr_config_event_sync(inst, req, type);
  if (s != 0) return s;
  // The copy runs before the release, since the request's arrays may be freed by it.
  int32_t r = out(req);
  cnip_ccrtr_req_release(req);
  return r;
}

int32_t result_of(const cnip_ccrtr_cfg_req* req) { return req->result; }

template <typename E>
bool grow_list(E** entries, uint16_t* capacity, uint16_t wanted) {
  // The array never shrinks, and wanting 0 entries succeeds without an allocation, even with a
  // null array.
  if (*capacity >= wanted) return true;
  void* grown = std::realloc(*entries, size_t(wanted) * sizeof(E));
  // A failed realloc leaves the old block alone, so the caller's array and capacity still match.
  if (grown == nullptr) return false;
  *entries = static_cast<E*>(grown);
  *capacity = wanted;
  return true;
}

// Registers a callback of the owner thread: `put` stores it in the
// request, beside the user value.
template <typename F>
int32_t set_callback(cnip_ccrtr_inst* handle, uint16_t item, void* user, F&& put) {
  if (!cnip_ccrtr_valid(handle)) return -1;
  cnip_ccrtr_cfg_req* req = new_req(item);
  if (req != nullptr) {
    put(req);
    req->user = user;
  }
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

}  // namespace

int32_t cnip_ccrtr_config_get(cnip_ccrtr_inst* handle, cnip_dc* dc) {
  if (!cnip_ccrtr_valid(handle) || dc == nullptr) return -1;
  return run_request(handle, new_req(CNIP_CFG_DC), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    *dc = req->dc;
    return req->result;
  });
}

int32_t cnip_ccrtr_config_set(cnip_ccrtr_inst* handle, const cnip_dc* dc) {
  if (!cnip_ccrtr_valid(handle) || dc == nullptr) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_DC);
  if (req != nullptr) req->dc = *dc;
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_ccrtr_options_get(cnip_ccrtr_inst* handle, cnip_ccrtr_options* options) {
  if (!cnip_ccrtr_valid(handle) || options == nullptr) return -1;
  return run_request(handle, new_req(CNIP_CFG_OPTIONS), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    *options = req->options;
    return req->result;
  });
}

int32_t cnip_ccrtr_options_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_options* options) {
  if (!cnip_ccrtr_valid(handle) || options == nullptr) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_OPTIONS);
  if (req != nullptr) req->options = *options;
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_ccrtr_cm_get(cnip_ccrtr_inst* handle, cnip_cm* cm) {
  if (!cnip_ccrtr_valid(handle) || cm == nullptr) return -1;
  // Array and capacity must agree, because the array is passed to realloc and the capacity decides
  // whether it is large enough.
  if ((cm->capacity == 0) != (cm->entries == nullptr)) return -1;
  return run_request(handle, new_req(CNIP_CFG_CM), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    const cnip_cm& in = req->cm;
    cm->datetime = in.datetime;
    cm->sl_datetime = in.sl_datetime;
    cm->reserved = in.reserved;
    // Room is made for the device's capacity, not its count: a caller with room for 10 asking a
    // device with capacity 40 and 12 entries ends up with room for 40 and count 12.
    if (req->result < 0 || !grow_list(&cm->entries, &cm->capacity, in.capacity)) {
      cm->count = 0;
      return int32_t(-1);
    }
    cm->count = in.count;
    // An empty list may have a null array, which memcpy must not be given even for 0 bytes.
    if (in.count != 0) std::memcpy(cm->entries, in.entries, size_t(in.count) * sizeof(cnip_cm_entry));
    return req->result;
  });
}

int32_t cnip_ccrtr_sl_get(cnip_ccrtr_inst* handle, cnip_sl* sl) {
  if (!cnip_ccrtr_valid(handle) || sl == nullptr) return -1;
  if ((sl->capacity == 0) != (sl->entries == nullptr)) return -1;
  return run_request(handle, new_req(CNIP_CFG_SL), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    const cnip_sl& in = req->sl;
    sl->datetime = in.datetime;
    // Count 0 on failure keeps the caller from reading entries that were not copied; its array
    // stays its own to free.
    if (req->result < 0 || !grow_list(&sl->entries, &sl->capacity, in.capacity)) {
      sl->count = 0;
      return int32_t(-1);
    }
    sl->count = in.count;
    if (in.count != 0) std::memcpy(sl->entries, in.entries, size_t(in.count) * sizeof(cnip_sl_entry));
    return req->result;
  });
}

int32_t cnip_ccrtr_nat_get(cnip_ccrtr_inst* handle, cnip_ccrtr_nat* nat) {
  if (!cnip_ccrtr_valid(handle) || nat == nullptr) return -1;
  return run_request(handle, new_req(CNIP_CFG_NAT), CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* req) {
    *nat = req->nat;
    return req->result;
  });
}

int32_t cnip_ccrtr_nat_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_nat* nat) {
  if (!cnip_ccrtr_valid(handle) || nat == nullptr) return -1;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_NAT);
  if (req != nullptr) req->nat = *nat;
  return run_request(handle, req, CNIP_EV_CC_SET, result_of);
}

int32_t cnip_ccrtr_cr_get(cnip_ccrtr_inst* handle, const cnip_ccrtr_dev_addr* device, cnip_cr* cr) {
  if (!cnip_ccrtr_valid(handle) || cr == nullptr) return -1;
  cr->ucast_ip = device != nullptr ? device->ip : 0;
  // A port without an IP is dropped, so IP 0 with any port asks for 0:0.
  cr->ucast_port = device != nullptr && device->ip != 0 ? device->port : 0;
  cnip_ccrtr_cfg_req* req = new_req(CNIP_CFG_CR);
  if (req != nullptr) {
    req->cr.ucast_ip = cr->ucast_ip;
    req->cr.ucast_port = cr->ucast_port;
  }
  return run_request(handle, req, CNIP_EV_CC_QRY, [&](cnip_ccrtr_cfg_req* r) {
    // Not found (0) and a failed copy on the owner thread (-1) both end here, so old routing
    // information is not taken for an answer.
    if (r->result != 1) {
      cri_clear(&cr->cri);
      return r->result;
    }
    // The caller's arrays are held aside while the plain fields are assigned; otherwise its
    // pointers would be lost and replaced by those of the request, which is about to be freed.
    cnip_cri routing = cr->cri;
    *cr = r->cr;
    cr->cri = routing;
    return cri_copy(&cr->cri, &r->cr.cri) == 0 ? int32_t(1) : int32_t(-1);
  });
}

int32_t cnip_cc_register_opstate_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_opstate_cb cb, void* user) {
  return set_callback(handle, CNIP_CFG_OPSTATE_CB, user, [&](cnip_ccrtr_cfg_req* req) { req->opstate_cb = cb; });
}

int32_t cnip_cc_register_cfgupd_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user) {
  return set_callback(handle, CNIP_CFG_CFGUPD_CB, user, [&](cnip_ccrtr_cfg_req* req) { req->dc_cb = cb; });
}

int32_t cnip_cc_register_newcs_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user) {
  // Uses the same dc_cb field as the cfgupd registration; the item bit tells the owner thread
  // which callback is meant.
  return set_callback(handle, CNIP_CFG_NEWCS_CB, user, [&](cnip_ccrtr_cfg_req* req) { req->dc_cb = cb; });
}

int32_t cnip_ccrtr_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb cb, void* user) {
  return set_callback(handle, CNIP_CFG_CN_CB, user, [&](cnip_ccrtr_cfg_req* req) { req->cn_cb = cb; });
}

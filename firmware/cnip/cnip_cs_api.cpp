// The server's synchronous calls.
#include "firmware/cnip/cnip_cs_api.h"

#include <cstdlib>
#include <cstring>

#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

namespace {

// Each call here allocates a zeroed record, fills it with an operation code, up to three arguments
// and copies of the caller's input, and posts it to the owner thread's API queue. The caller then
// sleeps on the record's semaphore, and a reference count settles which side finishes last. Only a
// caller that finished last copies results into its own records, so the owner thread never sees
// those pointers. Sending a vendor message and reading the counters bypass the queue.
constexpr const char* kSrc = "cnip_cs_api";

const char* cnip_cs_op_name(uint32_t op) {
  static const char* const names[] = {"CS",         "CHNL",           "CHNL_ADD",       "CHNL_DEL",
                                      "CHNL_INDEX", "CHNL_REG_CB",    "MEMBER_ADD",     "MEMBER_GET",
                                      "MEMBER_SET", "MEMBER_DEL",     "MEMBER_MOVE",    "MEMBER_ENABLE",
                                      "MEMBER_DISABLE", "MEMBER_RESTART", "PROPAGATE",  "ACC_DCUPD",
                                      "VNDR_CB",    "NONAUTH_MSG",    "FLUSH",          "MEMBER_LIST"};
  return op < 20 ? names[op] : "???";
}


// What the caller's records receive once the request is done.
struct call_out {
  // A field left null means nothing of that kind is copied back. The struct stays on the caller's
  // stack and is not put in the call record.
  cnip_cs_config* cfg = nullptr;
  cnip_cs_chnl_info* chnl = nullptr;
  cnip_cs_member_info* member = nullptr;
  cnip_cr* cr = nullptr;
  cnip_cs_member_index** list = nullptr;
  uint32_t* acc = nullptr;
};

cnip_cs_call* call_new(uint32_t op) {
  // Zeroing matters beyond the inputs: a zero sem marks a call that was never posted, null entries
  // and rows can be freed as they are, and a false stop keeps cnip_cs_call_free from shutting down
  // the shared timer and packet pool.
  auto* c = static_cast<cnip_cs_call*>(std::calloc(1, sizeof(cnip_cs_call)));
  if (c == nullptr) return nullptr;
  c->req.op = op;
  return c;
}

// Hands the owner thread's results to the caller's records; the result of
// the request (or -12 when the caller's list cannot take the members).
int call_copy_out(cnip_cs_call* c, const call_out& out) {
  // Runs on the caller's thread after it has become the sole holder of the record, so nothing here
  // needs a lock.
  int r = c->req.result;
  if (r < 0 && c->req.op != CNIP_CS_OP_CHNL_INDEX) return r;
  if (out.cfg != nullptr) *out.cfg = c->cfg;
  if (out.chnl != nullptr) *out.chnl = c->chnl;
  if (out.member != nullptr) {
    // The cr pointer in the copy is null or points into the call record, which is freed right
    // after this, so the caller's own pointer is put back.
    cnip_cr* keep = out.member->cr;
    *out.member = c->member;
    out.member->cr = keep;
  }
  if (out.cr != nullptr) {
    // The caller's CR record must be initialised, since its old contents are cleared before they
    // are overwritten.
    cri_clear(&out.cr->cri);
    *out.cr = c->cr;
    // The decoded list now belongs to the caller. Zeroing the source leaves cnip_cs_call_free
    // nothing to clear, which would otherwise destroy the list just handed over.
    std::memset(&c->cr, 0, sizeof c->cr);
  }
  if (out.acc != nullptr) *out.acc = c->acc;
  if (out.list != nullptr && r >= 0) {
    cnip_cs_member_index* list = *out.list;
    uint32_t count = c->index.count;
    // The caller passes either null, to get a new list, or a list from an earlier call, which is
    // reused. Its entries must come from the C heap because they may be reallocated.
    if (list == nullptr) {
      list = static_cast<cnip_cs_member_index*>(std::calloc(1, sizeof(cnip_cs_member_index)));
      if (list == nullptr) return -12;
      list->entries = static_cast<cnip_cs_member_index_entry*>(
          std::calloc(count + 32, sizeof(cnip_cs_member_index_entry)));
      if (list->entries == nullptr) {
        std::free(list);
        return -12;
      }
      // The 32 spare entries let a reused list absorb some growth: 10 members give a capacity of
      // 42, so a later read of up to 42 needs no allocation.
      list->capacity = uint16_t(count + 32);
    } else if (list->capacity < count) {
      auto* e = static_cast<cnip_cs_member_index_entry*>(
          std::realloc(list->entries, sizeof(cnip_cs_member_index_entry) * (count + 32)));
      // On failure realloc leaves the old block alone, so the caller's list stays valid with its
      // former contents.
      if (e == nullptr) return -12;
      list->entries = e;
      list->capacity = uint16_t(count + 32);
    }
    // An empty channel may leave the source pointer null, which memcpy must not be given even for
    // zero bytes.
    if (count > 0) std::memcpy(list->entries, c->index.entries, sizeof(cnip_cs_member_index_entry) * count);
    list->count = uint16_t(count);
    *out.list = list;
  }
  return r;
}

// Posts the call and waits; the result, -1 when it could not be posted,
// -62 after the time-out.
int call_run(cnip_cs_ctx* cs, cnip_cs_call* c, uint8_t kind, const call_out& out) {
  int r = cnip_cs_config_event_sync(cs, &c->req, kind);
  if (r == -62) return r;  // the owner thread frees the call
  // An operation may itself end in -1, so the result alone does not show whether the request was
  // posted. A zero sem does: the owner thread never had the record, and it holds no further
  // allocations on this path.
  if (c->req.sem == 0 && r == -1) {
    std::free(c);
    return r;
  }
  int result = call_copy_out(c, out);
  cnip_cs_call_free(c);
  return result;
}

bool handle_ok(const cnip_cs_ctx* cs) { return cnip_cs_check_ctx(cs) == 0; }

}  // namespace

// The request must be the req member of a heap-allocated cnip_cs_call. cnip_cs_call_of casts the
// pointer back to the whole record, which works only while req is its first member.
int cnip_cs_config_event_sync(cnip_cs_ctx* cs, cnip_cs_api_req* req, uint8_t kind) {
  CNIP_CHECK(kSrc, cnip_cs_check_ctx(cs) == 0);
  CNIP_CHECK(kSrc, req != nullptr);
  CNIP_CHECK(kSrc, kind == CNIP_CS_EV_SET || kind == CNIP_CS_EV_QRY);
  if (cnip_cs_check_ctx(cs) != 0 || req == nullptr) return -1;
  cnip_cs_call* c = cnip_cs_call_of(req);
  CNIP_DBG(CNIP_DBG_CS, ": config event requested: %s (%d).\n", cnip_cs_op_name(req->op), int(req->op));
  if (_OssiSemCreate(&req->sem, 0) != OSSI_OK) {
    // The callers read a zero sem together with -1 as "not posted" and free the record themselves.
    req->sem = 0;
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: can't create semaphore.\n");
    return -1;
  }
  // One reference is for the caller and one for the owner thread. The count must be set before the
  // event is queued, because the owner thread may finish and drop its reference before evqueue_add
  // returns here.
  c->refs = 2;
  evqueue_event ev{0, kind, 0, req};
  if (evqueue_add(cs->api_queue, &ev) < 0) {
    _OssiSemDelete(req->sem);
    // Clearing the handle also keeps a later cnip_cs_call_free from deleting the semaphore twice.
    req->sem = 0;
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: API queue add failed.\n");
    return -1;
  }
  // The outcome of the wait is not examined; the reference count below decides, so a request
  // finished just as the time ran out still counts as done.
  _OssiSemObtain(req->sem, CNIP_CS_API_TIMEOUT_S * time_ticks_per_second());
  bool last;
  {
    CnipDispatchOff off;
    // If the owner thread finished first, it took the count from 2 to 1 and this makes it 0. After
    // a time-out this takes it from 2 to 1, and cnip_cs_call_done later reaches 0 and frees the
    // record. Dispatching is off so the two decrements cannot interleave.
    last = --c->refs == 0;
  }
  if (!last) {
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: operation timed out. Keep sem!\n");
    // From here the owner thread may free the record at any moment, so neither req nor c may be
    // touched.
    return -62;
  }
  CNIP_DBG(CNIP_DBG_CS, ": config event has been processed, rc = %d.\n", int(req->result));
  return req->result;
}

int cnip_cs_config_get(cnip_cs_ctx* cs, cnip_cs_config* cfg) {
  if (!handle_ok(cs) || cfg == nullptr) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CS);
  if (c == nullptr) return -1;
  c->req.data = &c->cfg;
  call_out out;
  out.cfg = cfg;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_config_set(cnip_cs_ctx* cs, const cnip_cs_config* cfg) {
  if (!handle_ok(cs) || cfg == nullptr) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CS);
  if (c == nullptr) return -1;
  c->cfg = *cfg;
  c->req.data = &c->cfg;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_add(cnip_cs_ctx* cs, const char* name) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CHNL_ADD);
  if (c == nullptr) return -1;
  cnip_cs_take_name(c->chnl.name, name);
  c->req.data = &c->chnl;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_del(cnip_cs_ctx* cs, uint32_t index) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CHNL_DEL);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_info* info) {
  if (!handle_ok(cs) || info == nullptr) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CHNL);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.data = &c->chnl;
  call_out out;
  out.chnl = info;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_chnl_set(cnip_cs_ctx* cs, uint32_t index, const cnip_cs_chnl_info* info) {
  if (!handle_ok(cs) || info == nullptr) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CHNL);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->chnl = *info;
  c->req.data = &c->chnl;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_chnl_index_get(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_index** list) {
  if (!handle_ok(cs) || list == nullptr) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CHNL_INDEX);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.data = &c->index;
  call_out out;
  out.list = list;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_chnl_index_free(cnip_cs_member_index* list) {
  if (list == nullptr) return 0;
  std::free(list->entries);
  std::free(list);
  return 0;
}

int cnip_cs_chnl_register_cb(cnip_cs_ctx* cs, uint32_t index, cnip_cs_chnl_cb cb, uint32_t user) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_CHNL_REG_CB);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.arg2 = user;
  // Here data carries the function pointer itself, not the address of a copy in the record.
  c->req.data = reinterpret_cast<void*>(cb);
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

namespace {

int acc_dcupd(cnip_cs_ctx* cs, uint32_t index, uint32_t* sum) {
  cnip_cs_call* c = call_new(CNIP_CS_OP_ACC_DCUPD);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->req.data = &c->acc;
  call_out out;
  out.acc = sum;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

}  // namespace

// Reads the channel's settings, writes them back unchanged, then polls until the update sum has
// risen by the number of members.
int cnip_cs_chnl_refresh(cnip_cs_ctx* cs, uint32_t index) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_chnl_info info{};
  if (cnip_cs_chnl_get(cs, index, &info) != 0) return -1;
  // The starting sum must be read before the set, or updates the set brings about could already be
  // included in it.
  uint32_t s0 = 0;
  if (acc_dcupd(cs, index, &s0) != 0) return -1;
  if (cnip_cs_chnl_set(cs, index, &info) != 0) return -1;
  for (int i = 0; i < 16; ++i) {
    _OssiThreadDelay(time_ticks_per_second() / 2);
    uint32_t s = 0;
    // With 5 members and a starting sum of 100, the loop ends at 105. The unsigned difference
    // stays right if the sum wraps, and a failed poll just leads to the next try. After 16
    // half-second pauses the loop ends anyway, so a result of 0 does not prove that the sum was
    // reached.
    if (acc_dcupd(cs, index, &s) == 0 && s - s0 >= info.members) break;
  }
  return 0;
}

int cnip_cs_member_add(cnip_cs_ctx* cs, uint32_t index, cnip_cs_member_info* member) {
  if (!handle_ok(cs) || member == nullptr) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_MEMBER_ADD);
  if (c == nullptr) return -1;
  c->req.arg1 = index;
  c->member = *member;
  // The copied pointer would lead the owner thread to the caller's memory, which may be gone after
  // a time-out.
  c->member.cr = nullptr;
  c->req.data = &c->member;
  int r = cnip_cs_config_event_sync(cs, &c->req, CNIP_CS_EV_SET);
  if (r == -62) return r;
  if (c->req.sem == 0 && r == -1) {
    std::free(c);
    return r;
  }
  // Only the new UID goes back, and only on success; the caller's other fields stay as passed.
  // That is why this does not go through call_run.
  if (r == 0) member->uid = c->member.uid;
  cnip_cs_call_free(c);
  return r;
}

int cnip_cs_member_get_ex(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member, cnip_cr* cr) {
  if (!handle_ok(cs) || member == nullptr || uid == 0) return -22;
  cnip_cs_call* c = call_new(CNIP_CS_OP_MEMBER_GET);
  if (c == nullptr) return -22;
  c->req.arg1 = uid;
  c->req.arg3 = offset;
  // The owner thread decodes into the record's own CR, and call_copy_out moves it to the caller
  // afterwards. Null asks for no CR.
  c->member.cr = cr != nullptr ? &c->cr : nullptr;
  c->req.data = &c->member;
  call_out out;
  out.member = member;
  out.cr = cr;
  return call_run(cs, c, CNIP_CS_EV_QRY, out);
}

int cnip_cs_member_get_list(cnip_cs_ctx* cs, const uint32_t* uids, uint32_t count, cnip_cs_member_info* members) {
  if (!handle_ok(cs) || count > CNIP_CS_MEMBER_LIST_MAX || (count != 0 && (uids == nullptr || members == nullptr))) {
    return -22;
  }
  if (count == 0) return 0;
  cnip_cs_call* c = call_new(CNIP_CS_OP_MEMBER_LIST);
  if (c == nullptr) return -22;
  // The rows are allocated apart, so only this operation pays for 64 members. They are not zeroed,
  // so the members mean nothing until the request has succeeded.
  c->rows = static_cast<cnip_cs_member_rows*>(std::malloc(sizeof(cnip_cs_member_rows)));
  if (c->rows == nullptr) {
    std::free(c);
    return -12;
  }
  c->rows->count = count;
  std::memcpy(c->rows->uids, uids, count * sizeof *uids);
  c->req.data = c->rows;
  int r = cnip_cs_config_event_sync(cs, &c->req, CNIP_CS_EV_QRY);
  if (r == -62) return r;  // the owner thread frees the call
  if (r == 0) std::memcpy(members, c->rows->members, count * sizeof *members);
  if (c->req.sem == 0 && r == -1) {
    // The plain free of the record does not release the rows, so they go first.
    std::free(c->rows);
    std::free(c);
    return r;
  }
  cnip_cs_call_free(c);
  return r;
}

int cnip_cs_member_get(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member) {
  return cnip_cs_member_get_ex(cs, uid, 0, member, nullptr);
}

int cnip_cs_member_get_cri(cnip_cs_ctx* cs, uint32_t uid, cnip_cs_member_info* member, cnip_cr* cr) {
  return cnip_cs_member_get_ex(cs, uid, 0, member, cr);
}

int cnip_cs_member_get_next(cnip_cs_ctx* cs, uint32_t uid, int32_t offset, cnip_cs_member_info* member) {
  return cnip_cs_member_get_ex(cs, uid, offset, member, nullptr);
}

int cnip_cs_member_set(cnip_cs_ctx* cs, const cnip_cs_member_info* member) {
  if (!handle_ok(cs) || member == nullptr) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_MEMBER_SET);
  if (c == nullptr) return -1;
  c->member = *member;
  c->member.cr = nullptr;
  c->req.data = &c->member;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_del(cnip_cs_ctx* cs, uint32_t uid) {
  if (!handle_ok(cs) || uid == 0) return -22;
  cnip_cs_call* c = call_new(CNIP_CS_OP_MEMBER_DEL);
  if (c == nullptr) return -22;
  c->req.arg1 = uid;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_move(cnip_cs_ctx* cs, uint32_t uid, uint32_t index) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_MEMBER_MOVE);
  if (c == nullptr) return -1;
  c->req.arg1 = uid;
  // The UID takes arg1, so the target channel index travels in arg3.
  c->req.arg3 = int32_t(index);
  c->req.data = &c->member;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_enable(cnip_cs_ctx* cs, uint32_t uid, int on) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(on != 0 ? CNIP_CS_OP_MEMBER_ENABLE : CNIP_CS_OP_MEMBER_DISABLE);
  if (c == nullptr) return -1;
  c->req.arg1 = uid;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_member_restart(cnip_cs_ctx* cs, uint32_t uid) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_MEMBER_RESTART);
  if (c == nullptr) return -1;
  c->req.arg1 = uid;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_propagate_now(cnip_cs_ctx* cs) {
  if (!handle_ok(cs)) return -22;
  cnip_cs_call* c = call_new(CNIP_CS_OP_PROPAGATE);
  if (c == nullptr) return -22;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_flush(cnip_cs_ctx* cs, uint32_t ticks) {
  if (!handle_ok(cs)) return -22;
  cnip_cs_call* c = call_new(CNIP_CS_OP_FLUSH);
  if (c == nullptr) return -22;
  // The ticks limit each store's wait in the owner thread, while the caller's own 15 s limit still
  // covers the whole request.
  c->req.arg1 = ticks;
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_register_vendor(cnip_cs_ctx* cs, uint16_t vendor, cnip_cs_vendor_cb cb, uint32_t user) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_VNDR_CB);
  if (c == nullptr) return -1;
  c->req.arg1 = vendor;
  c->req.arg2 = user;
  c->req.data = reinterpret_cast<void*>(cb);
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

int cnip_cs_register_nonauth_msg(cnip_cs_ctx* cs, uint16_t vendor, uint8_t type) {
  if (!handle_ok(cs)) return -1;
  cnip_cs_call* c = call_new(CNIP_CS_OP_NONAUTH_MSG);
  if (c == nullptr) return -1;
  // The vendor code fills the low 16 bits and the packet type bits 16 to 23: vendor 0x0105 with
  // type 0x20 gives 0x00200105.
  c->req.arg1 = uint32_t(vendor) | (uint32_t(type) << 16);
  return call_run(cs, c, CNIP_CS_EV_SET, {});
}

// The handle is dereferenced unchecked, so it must be valid. Code already running in the owner
// thread can use this, whereas a queued call from there would wait for itself until the time-out.
int cnip_cs_xmt_vendor_msg(cnip_cs_ctx* cs, cnip_msg* msg) { return cnip_demux_xmt_msg(cs->demux, msg); }

int cnip_cs_counters_get(const cnip_cs_ctx* cs, cnip_cs_counters* out) {
  if (cnip_cs_check_ctx(cs) != 0 || out == nullptr) return -1;
  // Turning dispatching off keeps other threads from changing counters halfway through the copy,
  // so the values belong together.
  CnipDispatchOff off;
  *out = cs->cnt;
  return 0;
}

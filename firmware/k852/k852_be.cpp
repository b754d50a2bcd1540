// The K852 back-end: its context and owner thread, the dispatcher, the
// synchronous requests, the module interface, the sending operations, the
// core answers and the stored extended configuration.
#include "firmware/k852/k852_be.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/cnip/cnip_sar.h"
#include "firmware/ossi/ossi_guard.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/libc/libc.h"

namespace {

// No numbered code precedes this constant. It names the source in CNIP_CHECK reports.
constexpr const char* kSrc = "k852_be.cpp";
// The queue raises this bit towards the owner thread and the dispatcher waits for the same one, so
// both uses have to stay in step.
constexpr uint32_t kEvBit = 0x1;
// One slot for each possible device instance. When the table is full, add_live fails and the start
// of a further back-end is reported as failed.
constexpr int kLiveMax = CNIP_CCRTR_INSTANCES;
// Fills the code field of a shutdown request. Dispatch goes by the event type K852_EV_SHUTDOWN, so
// process_config_event never switches on this value.
constexpr uint32_t kShutdownCode = 0xFFFFFFFF;

// The thread's start record.
struct StartRec {
  // This record lives on the stack of k852_be_init, which waits on sem. The thread writes result
  // before releasing sem and must not touch the record afterwards.
  k852_bectx* be;
  OssiSemId sem;
  int32_t result;
};

// The running back-ends, looked up without touching a context that may
// have gone (the endpoint's threads and the device call in with a handle).
k852_bectx* g_live[kLiveMax];
// Shared by all back-ends, not held per context. A non-zero return means the configuration is
// locked; without a function nothing is locked.
k852_be_lock_fn g_lock = nullptr;

uint32_t ms_ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Compares addresses first and reads the tag only of an entry found in the table, so a stale
// handle is never dereferenced. The caller must hold dispatching off, or the context could be
// freed between the match and the tag read.
bool live_locked(const k852_bectx* be) {
  if (be == nullptr) return false;
  for (k852_bectx* l : g_live) {
    if (l == be) return l->tag == K852_BECTX_TAG;
  }
  return false;
}

bool add_live(k852_bectx* be) {
  OssiDispatchOff off;
  for (k852_bectx*& l : g_live) {
    if (l == nullptr) {
      l = be;
      return true;
    }
  }
  return false;
}

// Once this returns, post and k852_be_valid refuse the context. The owner thread calls it before
// it takes anything down, which is why the later draining of the queue is final.
void drop_live(k852_bectx* be) {
  OssiDispatchOff off;
  for (k852_bectx*& l : g_live) {
    if (l == be) l = nullptr;
  }
}

// Posts an event to a running back-end: the free entries left, or -1.
int post(k852_bectx* be, uint8_t type, void* ptr, uint16_t aux = 0) {
  // Dispatching stays off across both the lookup and the add. Otherwise the owner could drop out
  // of the table and free the queue between the two.
  OssiDispatchOff off;
  if (!live_locked(be)) return -1;
  evqueue_event ev{0, type, aux, ptr};
  return evqueue_add(be->queue, &ev);
}

// The destination list points at the message's own peer field, so the caller's address need not
// outlive the call. A plain structure copy of the message would still point into the original.
void set_dest(cnip_msg* m, const cnip_addr& dest) {
  m->peer = dest;
  m->dest_cnt = 1;
  m->dest_list = &m->peer;
}

// Only forgets the entries. Contexts are owned and freed by their threads.
void reset_k852_be() {
  for (k852_bectx*& l : g_live) l = nullptr;
  g_lock = nullptr;
}

// ---------------------------------------------------------------- stored extended configuration

uint32_t rd32le(const uint8_t* p) {
  // Each byte is widened before it is shifted, so the top byte cannot run into a sign bit. Bytes
  // 78 56 34 12 in hex give 0x12345678, whatever the byte order of the processor.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void wr32le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The vendor directory of block 1; false when it cannot be read.
bool read_dir(cnip_nvm* nv, uint8_t** out, int* size) {
  // The directory is a 32-bit count followed by 8-byte entries of vendor and block, so anything
  // below 4 bytes has no usable count. On success the caller owns the buffer and frees it; on
  // failure nothing is handed over.
  int n = cnip_nvm_sizeof(nv, K852_NV_DIR_BLOCK);
  if (n < 4) return false;
  auto* buf = static_cast<uint8_t*>(std::malloc(size_t(n)));
  if (buf == nullptr) return false;
  if (cnip_nvm_read(nv, K852_NV_DIR_BLOCK, buf, uint32_t(n)) != n) {
    std::free(buf);
    return false;
  }
  *out = buf;
  *size = n;
  return true;
}

// The block of the vendor's entry in a directory, 0 when there is none.
// A count larger than the directory holds is taken as far as it goes.
uint16_t dir_find(const uint8_t* dir, int size, uint16_t vendor) {
  uint32_t count = rd32le(dir);
  // The size test keeps a stored count from leading past the buffer. With 20 bytes, entries 0 and
  // 1 end at 12 and 20 and are read, while entry 2 would end at 28 and stops the loop even if the
  // count says 5.
  for (uint32_t i = 0; i < count && 4 + 8 * (i + 1) <= uint32_t(size); ++i) {
    const uint8_t* e = dir + 4 + 8 * i;
    if (rd32le(e) == vendor) {
      // Block numbers are 16 bits wide in the store's calls. A larger value is treated like a
      // missing entry instead of being cut down to some other block.
      uint32_t block = rd32le(e + 4);
      return block <= 0xFFFF ? uint16_t(block) : 0;
    }
  }
  return 0;
}

void use_defaults(k852_dc* dc) {
  dc->stored_word = 0;
  dc->dev_flags = 0;
  dc->cfg_byte = K852_CFG_BYTE_DEFAULT;
  std::snprintf(dc->location, sizeof dc->location, "%s", K852_LOCATION_DEFAULT);
}

int k852_bectx_nvctx_read(k852_bectx* be) {
  const bool vol = (be->flags & K852_BEF_VOLATILE) != 0;
  // Each instance has its own file, four ids apart: instance 2 uses K852_NV_BASE + 8. The instance
  // and the volatile flag must therefore be set before this runs, as k852_bectx_start does.
  const int32_t id = vol ? CNIP_NVM_RAM_ONLY : 4 * be->instance + K852_NV_BASE;
  if (vol) {
    CNIP_DBG(CNIP_DBG_K852, ": read ext'd CC config in volatile mode\n");
  } else {
    CNIP_DBG(CNIP_DBG_K852, ": read ext'd CC config from NVM ID 0x%x\n", unsigned(id));
  }
  be->nv = cnip_nvm_open(id);
  if (be->nv == nullptr) {
    CNIP_DBG(CNIP_DBG_K852, ": ext'd CC %d read: cannot open NV file.\n", int(be->instance));
    return -1;
  }
  // The defaults go in first, so that a store with no directory or no entry for this vendor still
  // leaves a complete configuration.
  use_defaults(&be->own_dc);
  uint8_t* dir = nullptr;
  int size = 0;
  uint16_t block = 0;
  if (cnip_nvm_sizeof(be->nv, K852_NV_DIR_BLOCK) > 0) {
    if (!read_dir(be->nv, &dir, &size)) {
      cnip_nvm_close(be->nv);
      be->nv = nullptr;
      return -1;
    }
    block = dir_find(dir, size, k852_vendor_code);
    std::free(dir);
  }
  // Having no entry is not an error. The file stays open and nv_block stays 0, which tells
  // k852_bectx_nvctx_sync to create the entry at the first save.
  if (block == 0) {
    CNIP_DBG(CNIP_DBG_K852, ": ext'd CC %d: use default config\n", int(be->instance));
    return 0;
  }
  // Starts as zeros, so fields that the read does not fill are zero and not stack contents.
  uint8_t rec[K852_NV_RECORD_SIZE] = {};
  if (cnip_nvm_read(be->nv, block, rec, sizeof rec) < 0) {
    cnip_nvm_close(be->nv);
    be->nv = nullptr;
    return -1;
  }
  // Ends the record with a zero whatever was stored, before the location text is copied out of it.
  rec[K852_NV_RECORD_SIZE - 1] = 0;
  be->own_dc.stored_word = rd32le(rec);
  be->own_dc.dev_flags = rec[4];
  be->own_dc.cfg_byte = rec[5];
  std::memset(be->own_dc.location, 0, sizeof be->own_dc.location);
  std::memcpy(be->own_dc.location, rec + K852_NV_LOCATION_OFS, K852_LOCATION_MAX);
  // Set only after a successful read. Later saves then overwrite this block and do not look up the
  // directory again.
  be->nv_block = block;
  return 0;
}

// Finds or makes the K852 entry of the directory; its block, or 0.
uint16_t k852_ext_nvctx_add_vendor(k852_bectx* be) {
  cnip_nvm* nv = be->nv;
  const uint8_t zero[4] = {};
  // A new file gets an empty directory first, four zero bytes being a count of 0. The write with
  // block 0 reports the block it chose, and the directory is usable only if that is
  // K852_NV_DIR_BLOCK, where every lookup expects it.
  if (cnip_nvm_sizeof(nv, K852_NV_DIR_BLOCK) <= 0) {
    uint16_t rec = 0;
    if (cnip_nvm_write(nv, &rec, zero, sizeof zero) != int(sizeof zero) || rec != K852_NV_DIR_BLOCK) return 0;
    if (cnip_nvm_sync(nv, false) != 0) return 0;
  }
  uint8_t* dir = nullptr;
  int size = 0;
  if (!read_dir(nv, &dir, &size)) return 0;
  uint16_t block = dir_find(dir, size, k852_vendor_code);
  if (block != 0) {
    std::free(dir);
    return block;
  }
  // Reserves a block for the vendor's data with four placeholder bytes; k852_bectx_nvctx_sync then
  // writes the real record there. The block is obtained before the directory names it, so an entry
  // never refers to a block that was not allotted.
  uint16_t rec = 0;
  if (cnip_nvm_write(nv, &rec, zero, sizeof zero) != int(sizeof zero) || rec == 0) {
    std::free(dir);
    return 0;
  }
  // The entries the directory really holds, then the new one.
  uint32_t count = rd32le(dir);
  uint32_t held = uint32_t(size - 4) / 8;
  if (count > held) count = held;
  // With one entry held, the old directory has 12 bytes and the new one 4 + 8 * 2 = 20. The new
  // vendor goes to offset 12 and its block to offset 16.
  const int grown = 4 + 8 * int(count + 1);
  auto* out = static_cast<uint8_t*>(std::calloc(1, size_t(grown)));
  if (out == nullptr) {
    std::free(dir);
    return 0;
  }
  // Copies only the entries counted above, so a stored count that was too large is corrected by
  // this rewrite.
  std::memcpy(out + 4, dir + 4, size_t(8 * count));
  std::free(dir);
  wr32le(out, count + 1);
  wr32le(out + 4 + 8 * count, k852_vendor_code);
  wr32le(out + 8 + 8 * count, rec);
  uint16_t dir_rec = K852_NV_DIR_BLOCK;
  int w = cnip_nvm_write(nv, &dir_rec, out, uint32_t(grown));
  std::free(out);
  if (w != grown || cnip_nvm_sync(nv, false) != 0) return 0;
  return rec;
}

// Writes the own DC to the vendor's block, creating the directory entry at the first save. A
// failed creation leaves nv_block at 0, so the next save tries again.
int k852_bectx_nvctx_sync(k852_bectx* be) {
  if (be->nv == nullptr) {
    say("ERR: cannot save K-852 configuration.\n");
    return -1;
  }
  if (be->nv_block == 0) be->nv_block = k852_ext_nvctx_add_vendor(be);
  if (be->nv_block == 0) {
    say("ERR: cannot save K-852 configuration.\n");
    return -1;
  }
  // The record is zeroed first, so the space behind a short location is stored as zeros and not as
  // leftovers of a longer, earlier text.
  uint8_t rec[K852_NV_RECORD_SIZE] = {};
  wr32le(rec, be->own_dc.stored_word);
  rec[4] = be->own_dc.dev_flags;
  rec[5] = be->own_dc.cfg_byte;
  std::memcpy(rec + K852_NV_LOCATION_OFS, be->own_dc.location, strnlen(be->own_dc.location, K852_LOCATION_MAX));
  uint16_t block = be->nv_block;
  if (cnip_nvm_write(be->nv, &block, rec, sizeof rec) != int(sizeof rec) || cnip_nvm_sync(be->nv, false) != 0) {
    say("ERR: cannot save K-852 configuration.\n");
    return -1;
  }
  return 0;
}

// Takes the configurable part of a DC and stores it: 0, or -1.
int k852_bectx_dc_set(k852_bectx* be, const k852_dc* dc) {
  // Identity fields, addresses and time-outs in the given DC are ignored here. The own DC changes
  // before the store is attempted, so a caller that needs the old values after a failure must keep
  // a copy, as k852_bectx_process_dc_msg does.
  be->own_dc.dc_flags = dc->dc_flags;
  be->own_dc.dev_flags = dc->dev_flags;
  be->own_dc.cfg_byte = dc->cfg_byte;
  // The text may fill the field without a terminator. The length is capped at K852_LOCATION_MAX
  // and the zero is added explicitly.
  size_t n = strnlen(dc->location, K852_LOCATION_MAX);
  std::memcpy(be->own_dc.location, dc->location, n);
  be->own_dc.location[n] = '\0';
  return k852_bectx_nvctx_sync(be);
}

// The time-outs and the MD5 flag of the device into the own DC.
int k852_bectx_update_dc_from_cc(k852_bectx* be) {
  // The device is the authority for these three values. They are refreshed at start and before
  // each DC answer, and a failed read leaves the own DC as it was.
  cnip_dc d{};
  if (cnip_ccrtr_config_get(be->device, &d) != 0) return -1;
  be->own_dc.ato = d.ato;
  be->own_dc.eto = d.eto;
  if (d.dev_flags & CNIP_DEV_MD5) {
    be->own_dc.dev_flags |= K852_DEVF_MD5;
  } else {
    be->own_dc.dev_flags &= uint8_t(~K852_DEVF_MD5);
  }
  return 0;
}

// ---------------------------------------------------------------- core answers

void k852_bectx_send_response(k852_bectx* be, cnip_msg* msg) {
  // Answers the requests that process_rcv sends here. Refusals and plain confirmations go out as
  // ACKs and return at once; requests with data leave their message in answer, and the common tail
  // completes and sends it.
  const uint8_t type = k852_msg_type(msg);
  const cnip_addr src = msg->peer;
  CNIP_DBG(CNIP_DBG_K852, ": BE: REQUEST (0x%0x) from 0x%08x:%d\n", unsigned(type), unsigned(src.ip),
           int(src.port));
  cnip_req req{};
  // A request too short to name its id is not acted on.
  if (cnip_buffer_to_req(msg->payload, msg->payload_len, &req) == 0) return;
  cnip_msg* answer = nullptr;
  switch (type) {
    case K852_PKT_REBOOT:
      if (k852_bectx_config_locked(be)) {
        k852_bectx_send_ack(be, &src, K852_ACK_REFUSED, &req);
        return;
      }
      // The acknowledgement is sent before the delay so that it has time to leave the unit; after
      // the reset nothing could answer. The owner thread handles no other event during the delay.
      k852_bectx_send_ack(be, &src, K852_ACK_OK, &req);
      _OssiThreadDelay(ms_ticks(K852_BE_REBOOT_DELAY_MS));
      // A non-zero return means the application takes care of the restart itself. Zero, or no
      // callback, leads to the immediate reset.
      if (be->reboot_cb != nullptr && be->reboot_cb(be, be->reboot_user) != 0) {
        CNIP_DBG(CNIP_DBG_K852, ": BE: app handles REBOOT.\n");
        return;
      }
      CNIP_DBG(CNIP_DBG_K852, ": BE: accept REBOOT request and reset now ...\n");
      OssiReset();
    case K852_PKT_NATPROBE:
      answer = k852_alloc_nat_probe_response(&src, be->nat_ip, &req);
      break;
    case K852_PKT_DEVSIGNAL: {
      k852_devsignal sig{};
      // Each outcome has its own status: a body that does not parse is malformed, a missing
      // callback is not supported, and OK is sent only after the callback has returned.
      if (k852_buffer_to_devsignal(msg->payload, msg->payload_len, &sig) == 0) {
        k852_bectx_send_ack(be, &src, K852_ACK_MALFORMED, &req);
      } else if (be->devsignal_cb == nullptr) {
        k852_bectx_send_ack(be, &src, K852_ACK_NOT_SUPPORTED, &req);
      } else {
        CNIP_DBG(CNIP_DBG_K852, ": BE: received devsignal, mode = 0x%02x.\n", unsigned(sig.mode));
        be->devsignal_cb(be, &sig, be->devsignal_user);
        k852_bectx_send_ack(be, &src, K852_ACK_OK, &req);
      }
      return;
    }
    case K852_PKT_DC_REQ:
      k852_bectx_update_dc_from_cc(be);
      answer = k852_alloc_dc_response(&be->own_dc);
      break;
    default:
      return;
  }
  if (answer == nullptr) return;
  // The id of the request goes into bytes 1 and 2 of the answer's payload, which is how the sender
  // matches the two. The transport flags of the request are carried over as well.
  cnip_wr16(answer->payload + 1, req.req_id);
  answer->xport_flags |= msg->xport_flags;
  k852_bectx_xmt_response_msg(be, &req, &src, 0, answer);
}

void k852_bectx_process_nonauth_diag(k852_bectx* be, const cnip_msg* msg) {
  k852_nonauth_diag head{};
  // Serves the authentication and NAT queries. Any other sub-code leaves answer null, so the
  // packet gets no reply.
  if (k852_buffer_to_nonauth_diag(msg->payload, msg->payload_len, &head) == 0) return;
  CNIP_DBG(CNIP_DBG_K852, ": process non-auth diagnostics 0x%02x\n", unsigned(head.sub));
  cnip_addr dest = msg->peer;
  cnip_msg* answer = nullptr;
  if (head.sub == K852_DIAG_AUTH_REQ) {
    cnip_dc d{};
    if (cnip_ccrtr_config_get(be->device, &d) != 0) return;
    k852_diag_auth_res res{};
    res.flags = (d.dev_flags & CNIP_DEV_MD5) ? K852_AUTHF_ON : uint8_t(0);
    res.device_id = be->own_dc.device_id;
    answer = k852_alloc_diag_auth_response(&res, head.req_id, d.secret);
  } else if (head.sub == K852_DIAG_NAT_REQ) {
    k852_diag_nat in{};
    if (msg->payload_len < K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE ||
        k852_buffer_to_diag_nat_req(msg->payload + K852_DIAG_HEAD_SIZE, msg->payload_len - K852_DIAG_HEAD_SIZE,
                                    &in) == 0) {
      return;
    }
    k852_diag_nat out{in.ticks, {be->own_ip, be->own_port}, {msg->peer.ip, msg->peer.port}};
    answer = k852_alloc_diag_nat_response(&out, head.req_id);
    // The reply-to port is honoured (a test of the return path needs it);
    // another address is not, so nobody aims the answer at a third host.
    if (in.second.port != 0) dest.port = in.second.port;
  }
  if (answer == nullptr) return;
  set_dest(answer, dest);
  k852_bectx_xmt_msg(be, answer);
}

void k852_bectx_process_dc_msg(k852_bectx* be, const cnip_msg* msg) {
  const cnip_addr src = msg->peer;
  CNIP_DBG(CNIP_DBG_K852, ": K852 DC from 0x%08x:%d\n", unsigned(src.ip), int(src.port));
  cnip_req ack_req{};
  // The id occupies payload bytes 1 and 2, so at least 3 bytes are needed. A shorter packet is
  // acknowledged with id 0.
  if (msg->payload_len >= 3) ack_req.req_id = cnip_rd16(msg->payload + 1);
  cnip_dc dev{};
  if (cnip_ccrtr_config_get(be->device, &dev) == 0) {
    // Both address and port must match the configured server. The test for zero matters after
    // k852_bectx_leave_chnl, which clears cs_ip: with no server set, no sender counts as one.
    const bool from_cs = dev.cs_ip != 0 && dev.cs_ip == src.ip && dev.cs_port == src.port;
    k852_dc dc{};
    // The lock is consulted only when the device runs without MD5. With MD5 on, a DC from the
    // server is accepted even while the lock is set.
    if (!from_cs || ((dev.dev_flags & CNIP_DEV_MD5) == 0 && g_lock != nullptr && g_lock() != 0)) {
      k852_bectx_send_ack(be, &src, K852_ACK_REFUSED, &ack_req);
    } else if (k852_buffer_to_dc(msg->payload, msg->payload_len, &dc) == 0) {
      k852_bectx_send_ack(be, &src, K852_ACK_MALFORMED, &ack_req);
    } else {
      // k852_bectx_dc_set overwrites the own DC before it stores it, so this copy is what a failed
      // save is undone from.
      const k852_dc before = be->own_dc;
      if (k852_bectx_dc_set(be, &dc) != 0) {
        // Not stored: nothing is taken, and the sender is told.
        be->own_dc = before;
        k852_bectx_send_ack(be, &src, K852_ACK_REFUSED, &ack_req);
      } else {
        if (be->cfgupd_cb != nullptr) {
          CNIP_DBG(CNIP_DBG_K852, ": calling CFGUPD callback.\n");
          be->cfgupd_cb(be, &be->own_dc, be->cfgupd_user);
        }
        // MD5 is switched on in the device only if the DC asks for it and at least one byte of the
        // key is non-zero. Otherwise the flag is cleared, even when the DC asked for it.
        bool secret = false;
        for (uint8_t b : dev.secret) secret = secret || b != 0;
        dev.ato = dc.ato;
        dev.eto = dc.eto;
        if ((dc.dev_flags & K852_DEVF_MD5) != 0 && secret) {
          dev.dev_flags |= CNIP_DEV_MD5;
        } else {
          dev.dev_flags &= uint8_t(~CNIP_DEV_MD5);
        }
        CNIP_DBG(CNIP_DBG_K852, ": setting CC's DC: ato=%d, eto=%d, dev_flags=0x%02x\n", int(dev.ato),
                 int(dev.eto), unsigned(dev.dev_flags));
        // The OK is sent only once the device has taken the new values, not merely after they were
        // stored.
        if (cnip_ccrtr_config_set(be->device, &dev) == 0) k852_bectx_send_ack(be, &src, K852_ACK_OK, &ack_req);
      }
    }
  }
  // A one-shot request: the flag is cleared before the poll is triggered, so the next DC message
  // does not repeat it. The trigger only queues an event, which is handled after this message.
  if (be->own_dc.dc_flags & K852_DCF_POLL_NAT) {
    be->own_dc.dc_flags &= uint8_t(~K852_DCF_POLL_NAT);
    k852_bectx_trigger_natpoll(be);
  }
}

void process_rcv(k852_bectx* be, evqueue_event* ev) {
  auto* msg = static_cast<cnip_msg*>(ev->ptr);
  // With the pointer cleared, the dispatcher will not try to free something that is not a valid
  // message.
  if (!CNIP_CHECK(kSrc, msg != nullptr && msg->tag == CNIP_MSG_TAG)) {
    ev->ptr = nullptr;
    return;
  }
  // On return the dispatcher frees the message if ev->ptr is still set. A handler that wants to
  // keep it must clear the pointer.
  if (!k852_is_vendor_msg(msg)) return;
  switch (k852_msg_type(msg)) {
    case K852_PKT_ACK:
      return;
    case K852_PKT_REBOOT:
    case K852_PKT_NATPROBE:
    case K852_PKT_DEVSIGNAL:
    case K852_PKT_DC_REQ:
      k852_bectx_send_response(be, msg);
      return;
    case K852_PKT_NONAUTH_DIAG:
      // The response bit separates the two directions: queries are answered here, while responses
      // belong to whichever module asked and go on to the modules.
      if (msg->payload_len >= 1 && (msg->payload[0] & K852_DIAG_RESPONSE) != 0) break;
      k852_bectx_process_nonauth_diag(be, msg);
      return;
    case K852_PKT_DC:
      k852_bectx_process_dc_msg(be, msg);
      return;
    default:
      break;
  }
  k852_bectx_offer_modules(be, ev);
}

// ---------------------------------------------------------------- configuration events

template <typename Cb>
int32_t set_callback(Cb* slot, void** slot_user, const k852_be_cfg_event* ev, const char* what) {
  // A callback already in place is not replaced by another. It has to be removed first by
  // registering null, which is accepted at any time.
  const auto* reg = static_cast<const k852_be_cb_reg*>(ev->data);
  Cb cb = reinterpret_cast<Cb>(reg->fn);
  if (*slot != nullptr && cb != nullptr) return -1;
  *slot = cb;
  *slot_user = reg->user;
  CNIP_DBG(CNIP_DBG_K852, ": BE: set %s callback to %p\n", what, reg->fn);
  return 0;
}

// Runs on the owner thread, so callers on other threads never touch the context directly. Each
// path ends in k852_be_config_event_done, which wakes the caller, except when a module has taken
// the event.
void process_config_event(k852_bectx* be, evqueue_event* ev) {
  auto* cfg = static_cast<k852_be_cfg_event*>(ev->ptr);
  if (!CNIP_CHECK(kSrc, cfg != nullptr)) return;
  int32_t r = -1;
  switch (cfg->code) {
    case K852_CFG_DC_SET:
      r = k852_bectx_dc_set(be, static_cast<const k852_dc*>(cfg->data)) == 0 ? 0 : -1;
      break;
    case K852_CFG_DC_GET:
      *static_cast<k852_dc*>(cfg->data) = be->own_dc;
      r = 0;
      break;
    case K852_CFG_CFGUPD_CB:
      r = set_callback(&be->cfgupd_cb, &be->cfgupd_user, cfg, "cfgupd");
      // A newly registered callback is called at once with the current configuration, so the
      // application need not ask for it separately.
      if (r == 0 && be->cfgupd_cb != nullptr) be->cfgupd_cb(be, &be->own_dc, be->cfgupd_user);
      break;
    case K852_CFG_DEVSIGNAL_CB:
      r = set_callback(&be->devsignal_cb, &be->devsignal_user, cfg, "devsig");
      break;
    case K852_CFG_REBOOT_CB:
      r = set_callback(&be->reboot_cb, &be->reboot_user, cfg, "reboot");
      break;
    case K852_CFG_OPTIONS_SET: {
      const auto* o = static_cast<const k852_be_options*>(cfg->data);
      be->probe[0] = o->probe[0];
      be->probe[1] = o->probe[1];
      // Only the NAT_IP_ONLY bit is taken from the caller. Volatile mode is fixed at start, and
      // the probing bit is compared below but not written.
      be->flags = (be->flags & ~K852_BEF_NAT_IP_ONLY) | (o->flags & K852_BEF_NAT_IP_ONLY);
      CNIP_DBG(CNIP_DBG_K852, ": BE: OPT SET: be_flags=0x%08x\n", unsigned(be->flags));
      // Whether probing runs is the probe module's to say.
      const bool running = (be->flags & K852_BEF_PROBING) != 0;
      const bool wanted = (o->flags & K852_BEF_PROBING) != 0;
      if (running != wanted) {
        evqueue_event e{0, wanted ? K852_EV_PROBE_START : K852_EV_PROBE_STOP, 0, nullptr};
        k852_bectx_offer_modules(be, &e);
      }
      r = 0;
      break;
    }
    case K852_CFG_OPTIONS_GET: {
      auto* o = static_cast<k852_be_options*>(cfg->data);
      o->flags = be->flags;
      o->probe[0] = be->probe[0];
      o->probe[1] = be->probe[1];
      r = 0;
      break;
    }
    default:
      // A module's code: it completes the event, now or later.
      if (k852_bectx_offer_modules(be, ev) > 0) return;
      r = -1;
      break;
  }
  k852_be_config_event_done(cfg, r);
}

// Handles one event: the new state.
uint32_t k852_bectx_process_event(k852_bectx* be, evqueue_event* ev) {
  switch (ev->type) {
    case K852_EV_SHUTDOWN:
      CNIP_DBG(CNIP_DBG_K852, ": BE: process SHDN event.\n");
      // The request is only remembered here. The thread completes it as its very last act, so the
      // waiting caller learns of the shutdown after the context is gone.
      be->shutdown = static_cast<k852_be_cfg_event*>(ev->ptr);
      return K852_BE_SHUTTING_DOWN;
    case K852_EV_CONFIG:
      process_config_event(be, ev);
      return K852_BE_READY;
    case K852_EV_RCV:
      process_rcv(be, ev);
      return K852_BE_READY;
    default:
      // A frame for the remote interfaces that no module takes is dropped.
      if (k852_bectx_offer_modules(be, ev) <= 0 && ev->type == K852_EV_NIC_DATA && ev->ptr != nullptr) {
        cnip_free_msg(static_cast<cnip_msg*>(ev->ptr));
      }
      return K852_BE_READY;
  }
}

void k852_bectx_sdl_dispatcher(k852_bectx* be) {
  while (be->state != K852_BE_SHUTTING_DOWN) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: Waiting for event...\n");
    uint32_t got = 0;
    // One bit can stand for several posts, so the inner loop empties the queue before waiting
    // again; handling one event per wake-up would leave the others lying there.
    int w = _OssiEventWait(kEvBit, &got, OSSI_EVENT_ANY, OSSI_WAIT_FOREVER);
    if (w != OSSI_OK) {
      CNIP_DBG(CNIP_DBG_K852, ": BE: OssiEventWait failed: %d\n", w);
      break;
    }
    evqueue_event ev{};
    while (be->state != K852_BE_SHUTTING_DOWN) {
      int pending = evqueue_get(be->queue, &ev);
      if (pending == 0) break;
      CNIP_DBG(CNIP_DBG_K852, ": BE: %d events were pending, got type %d\n", pending, int(ev.type));
      be->state = k852_bectx_process_event(be, &ev);
      CNIP_DBG(CNIP_DBG_K852, ": BE: new state = %d\n", int(be->state));
      // Frees the packet here for all receive paths. Handlers therefore read a message without
      // freeing it, unless they have cleared the pointer.
      if (ev.type == K852_EV_RCV && ev.ptr != nullptr) cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
    }
    evqueue_unsave_all(be->queue);
  }
  evqueue_unsave_all(be->queue);
}

// What is still queued when the thread ends: packets freed, callers told.
void drain_queue(k852_bectx* be) {
  evqueue_event ev{};
  // Runs after the context has left the live table, so nothing new can arrive. A pending
  // configuration request fails with -1, while a further shutdown request gets 0, since what it
  // asked for is happening.
  while (evqueue_get(be->queue, &ev) > 0) {
    if ((ev.type == K852_EV_RCV || ev.type == K852_EV_NIC_DATA) && ev.ptr != nullptr) {
      cnip_free_msg(static_cast<cnip_msg*>(ev.ptr));
    } else if (ev.type == K852_EV_CONFIG || ev.type == K852_EV_SHUTDOWN) {
      k852_be_config_event_done(static_cast<k852_be_cfg_event*>(ev.ptr), ev.type == K852_EV_CONFIG ? -1 : 0);
    }
  }
}

void k852_bectx_probe_cc_trigger_cb(cnip_ccrtr_inst*, const cnip_dc*, void* user) {
  CNIP_DBG(CNIP_DBG_K852, ": BE: CS changed, trigger NATPOLL\n");
  // Only queues the poll, so the work itself is done on the owner thread and not in the device's
  // callback.
  k852_bectx_trigger_natpoll(static_cast<k852_bectx*>(user));
}

bool k852_be_attach_demux(k852_bectx* be) {
  if (be->device == nullptr) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: error: needs a CC to attach to.\n");
    return false;
  }
  if (cnip_cc_register_vendor(be->device, k852_vendor_code, k852_be_rcv_msg, be) != 0) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: error: can't register vendor messages in CC.\n");
    return false;
  }
  if (cnip_cc_register_nonauth_msg(be->device, k852_vendor_code, K852_PKT_NONAUTH_DIAG) != 0) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: can't register non-auth message code.\n");
    // Takes back the first registration, so a failed attach leaves no handler pointing at a
    // context about to be freed.
    cnip_cc_register_vendor(be->device, k852_vendor_code, nullptr, nullptr);
    return false;
  }
  return true;
}

void k852_be_detach_demux(k852_bectx* be) {
  if (cnip_cc_register_vendor(be->device, k852_vendor_code, nullptr, nullptr) != 0) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: error: deregister vendor messages in CC.\n");
  }
  if (cnip_cc_register_nonauth_msg(be->device, 0, 0) != 0) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: error: deregister non-auth message code.\n");
  }
}

int k852_bectx_start(k852_bectx* be) {
  cnip_ccrtr_options o{};
  if (cnip_ccrtr_options_get(be->device, &o) != 0) {
    say("ERR: cannot read CC's options.\n");
    return -1;
  }
  be->instance = o.instance;
  if (o.flags & CNIP_IF_VOLATILE) {
    be->flags |= K852_BEF_VOLATILE;
    CNIP_DBG(CNIP_DBG_K852, ": BE: using volatile config mode.\n");
  }
  if (k852_bectx_nvctx_read(be) != 0) {
    say("ERR: cannot read ext'd CC configuration.\n");
    return -1;
  }
  // Comes last because the stored record also sets dev_flags. The device's MD5 state thus
  // overrides the stored bit.
  return k852_bectx_update_dc_from_cc(be);
}

void k852_bectx_process(uintptr_t arg, uintptr_t) {
  auto* start = reinterpret_cast<StartRec*>(arg);
  k852_bectx* be = start->be;
  // The thread id must be known before the queue is made, because the queue signals that thread.
  be->tid = rtems_task_self();
  cnip_serves_peers();
  be->queue = evqueue_alloc(K852_BE_QUEUE_ORDER, be->tid, kEvBit);
  // These flags record how far the start got. A failed step skips the later ones, and the common
  // teardown below undoes only what was done.
  bool newcs = false, attached = false, ok = be->queue != nullptr;
  if (ok) ok = newcs = cnip_cc_register_newcs_cb(be->device, k852_bectx_probe_cc_trigger_cb, be) == 0;
  if (ok) ok = attached = k852_be_attach_demux(be);
  if (ok) {
    cnip_stat st{};
    ok = cnip_ccrtr_stat_get(be->device, &st, 0) == 0;
    be->session_id = st.session_id;
  }
  if (ok) ok = cnip_mod_init(be, &be->modules) == 0;
  if (ok) ok = k852_bectx_start(be) == 0;
  be->state = ok ? K852_BE_READY : K852_BE_FAILED;
  // Entered in the table last, so nobody can post to a half-built context. Packets the device
  // delivers earlier are refused by post and freed in k852_be_rcv_msg.
  if (ok) ok = add_live(be);
  if (ok) {
    start->result = 0;
    _OssiSemRelease(start->sem);
    start = nullptr;  // the caller's record is gone from here on
    k852_bectx_sdl_dispatcher(be);
  }
  // Normal end and failed start share this path. New posts are cut off first, then the modules go
  // while the queue still exists, then the device's callbacks, and only then are the queue and the
  // context freed.
  drop_live(be);
  if (be->modules != nullptr) {
    evqueue_event e{0, K852_EV_MOD_SHUTDOWN, 0, nullptr};
    cnip_mod_shutdown(be->modules, &e);
    be->modules = nullptr;
  }
  if (attached) k852_be_detach_demux(be);
  if (newcs) cnip_cc_register_newcs_cb(be->device, nullptr, nullptr);
  if (be->queue != nullptr) {
    drain_queue(be);
    evqueue_free(be->queue);
  }
  if (be->nv != nullptr) cnip_nvm_close(be->nv);
  // Saved in a local because the context is freed before the waiting caller is told.
  k852_be_cfg_event* shutdown = be->shutdown;
  be->tag = 0;
  std::free(be);
  CNIP_DBG(CNIP_DBG_K852, ": BE: EXIT\n");
  if (start != nullptr) {
    // Reached only when the start failed. The context is already freed, which is why k852_be_init
    // must not free it again.
    start->result = -1;
    _OssiSemRelease(start->sem);
  }
  if (shutdown != nullptr) k852_be_config_event_done(shutdown, 0);
}

// A synchronous call of the application with a record to fill or take.
int32_t sync_call(k852_bectx* be, uint32_t code, const void* in, void* out, uint32_t size, uintptr_t user = 0) {
  if (!k852_be_valid(be)) return -1;
  k852_be_cfg_event* ev = k852_be_cfg_event_alloc(code, user, in, size);
  if (ev == nullptr) return -1;
  int32_t r = k852_be_config_event_sync(be, ev);
  // Copied only on success. After a time-out the owner may still be writing to the record, so the
  // caller's buffer is left untouched.
  if (r >= 0 && out != nullptr) std::memcpy(out, ev->data, size);
  k852_be_cfg_event_release(ev);
  return r;
}

int32_t register_cb(k852_bectx* be, uint32_t code, void* fn, void* user) {
  // The record is on this stack, but sync_call copies it into the event, so a late owner never
  // reads a frame that is gone.
  k852_be_cb_reg reg{fn, user};
  return sync_call(be, code, &reg, nullptr, sizeof reg);
}

}  // namespace

// ---------------------------------------------------------------- requests

k852_be_cfg_event* k852_be_cfg_event_alloc(uint32_t code, uintptr_t user, const void* in, uint32_t size) {
  // The event and its data are one allocation, with the data directly behind the structure, so a
  // single free releases both. The data starts as zeros when no input is given.
  auto* ev = static_cast<k852_be_cfg_event*>(std::calloc(1, sizeof(k852_be_cfg_event) + size));
  if (ev == nullptr) return nullptr;
  ev->code = code;
  ev->user = user;
  ev->result = -1;
  ev->size = size;
  ev->data = size != 0 ? static_cast<void*>(ev + 1) : nullptr;
  if (in != nullptr && size != 0) std::memcpy(ev->data, in, size);
  // One hold for the caller and one for the owner. Whoever lets go last frees the event, so either
  // side may finish first.
  ev->refs = 2;
  return ev;
}

void k852_be_cfg_event_release(k852_be_cfg_event* ev) {
  if (ev == nullptr) return;
  bool last = false;
  {
    // Decrement and test must not be split by a task switch, so that exactly one of the two
    // holders sees zero. The semaphore is deleted outside this section.
    OssiDispatchOff off;
    last = --ev->refs == 0;
  }
  if (!last) return;
  if (ev->sem != 0) _OssiSemDelete(ev->sem);
  std::free(ev);
}

void k852_be_config_event_done(k852_be_cfg_event* ev, int32_t result) {
  if (ev == nullptr) return;
  // The result is written before the semaphore is released, since the caller may read it at once.
  // This also gives up the owner's hold, so the event must not be used after this call.
  ev->result = result;
  if (ev->sem != 0) _OssiSemRelease(ev->sem);
  k852_be_cfg_event_release(ev);
}

int32_t k852_be_config_event_sync(k852_bectx* be, k852_be_cfg_event* ev) {
  // The caller keeps its own hold in every outcome and must release it. Never call this on the
  // owner thread: it would wait for a request that only that thread can handle, until the
  // time-out.
  if (ev == nullptr) return -1;
  if (!k852_be_valid(be) || _OssiSemCreate(&ev->sem, 0) != OSSI_OK) {
    ev->sem = 0;
    k852_be_cfg_event_release(ev);  // the owner's hold: it never gets the request
    return -1;
  }
  ev->result = -1;
  if (post(be, K852_EV_CONFIG, ev) < 0) {
    k852_be_cfg_event_release(ev);
    return -1;
  }
  if (_OssiSemObtain(ev->sem, ms_ticks(K852_BE_CONFIG_MS)) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_K852, "ERR: BE: app event sync timed out. Keeping sem!\n");
    // The request is still with the owner, which keeps its hold and will signal the semaphore
    // later. Deleting either here would leave it a dangling pointer.
    return -62;
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE config event has been processed, rc = %d.\n", int(ev->result));
  return ev->result;
}

// ---------------------------------------------------------------- the application's calls

bool k852_be_valid(const k852_bectx* be) {
  OssiDispatchOff off;
  // The answer holds only for the moment of the call, which is why post checks again with
  // dispatching off.
  return live_locked(be);
}

int32_t k852_be_init(cnip_ccrtr_inst* device, const k852_be_init_cfg* cfg, k852_bectx** out) {
  if (device == nullptr || cfg == nullptr || out == nullptr) return -22;
  k852_vendor_code_load();
  if (_OssiExec(nullptr, 0, 0, nullptr, 0) != OSSI_OK) {
    say("ERR: can't init OSSI!\n");
    return -1;
  }
  auto* be = static_cast<k852_bectx*>(std::calloc(1, sizeof(k852_bectx)));
  if (be == nullptr) return -1;
  be->tag = K852_BECTX_TAG;
  be->device = device;
  be->flags = cfg->flags;
  be->own_ip = cfg->ip;
  be->own_port = cfg->port;
  be->max_log_peers = cfg->max_log_peers;
  // Request ids (NAT probes, diagnostics) start where no one can guess them.
  if (!libc_random_bytes(&be->req_id, sizeof be->req_id)) be->req_id = uint16_t(OssiSeed());
  k852_dc& dc = be->own_dc;
  dc.device_id = cfg->device_id;
  dc.platform_id = cfg->platform_id;
  std::memcpy(dc.fmw_version, cfg->fmw_version, sizeof dc.fmw_version);
  dc.vendor_id = cfg->vendor_id;
  dc.ip = cfg->ip;
  dc.port = cfg->port;
  dc.feature_flags1 = cfg->feature_flags1;
  dc.feature_flags2 = cfg->feature_flags2;
  std::memcpy(dc.serial, cfg->serial, sizeof dc.serial);
  StartRec start{be, 0, -1};
  // Undoes the steps before the thread runs; the arguments say whether the pool and the
  // retransmission part were started. From a successful thread start on, the context belongs to
  // the thread and this must not be used.
  auto undo = [&](bool pool, bool rto) {
    if (start.sem != 0) _OssiSemDelete(start.sem);
    if (rto) cnip_rto_shutdown();
    if (pool) cnip_msg_pool_free();
    be->tag = 0;
    std::free(be);
    return -1;
  };
  if (_OssiSemCreate(&start.sem, 0) != OSSI_OK) {
    start.sem = 0;
    return undo(false, false);
  }
  if (cnip_msg_pool_init() != 0) return undo(false, false);
  if (cnip_rto_init() != 0) return undo(true, false);
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, K852_BE_PRIORITY, K852_BE_STACK, k852_bectx_process, reinterpret_cast<uintptr_t>(&start),
                        0) != OSSI_OK) {
    return undo(true, true);
  }
  if (_OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    return undo(true, true);
  }
  // Waits without limit because start is on this stack and the thread still refers to it until it
  // releases the semaphore.
  _OssiSemObtain(start.sem, OSSI_WAIT_FOREVER);
  _OssiSemDelete(start.sem);
  if (start.result != 0) {
    // The thread has freed the context.
    cnip_rto_shutdown();
    cnip_msg_pool_free();
    _OssiCleanup();
    return -1;
  }
  *out = be;
  return 0;
}

int32_t k852_be_shutdown(k852_bectx* be) {
  // A handle that is no longer live counts as already shut down, so a repeated call returns 0.
  if (!k852_be_valid(be)) return 0;
  k852_be_cfg_event* ev = k852_be_cfg_event_alloc(kShutdownCode, 0, nullptr, 0);
  if (ev == nullptr) return -1;
  if (_OssiSemCreate(&ev->sem, 0) != OSSI_OK) {
    ev->sem = 0;
    std::free(ev);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE: enqueue SHUTDOWN event\n");
  if (post(be, K852_EV_SHUTDOWN, ev) < 0) {
    _OssiSemDelete(ev->sem);
    // The owner never received the event, so no second hold is outstanding and it can be freed
    // directly.
    std::free(ev);
    return -1;
  }
  CNIP_DBG(CNIP_DBG_K852, ": BE: waiting for back-end to shut down...\n");
  if (_OssiSemObtain(ev->sem, ms_ticks(K852_BE_SHUTDOWN_MS)) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_K852, ": BE: shutdown failed. Keeping sem!\n");
    // Only the caller's hold is dropped. The message pool and the other shared parts stay up,
    // because the thread may still be using them.
    k852_be_cfg_event_release(ev);
    return -62;
  }
  k852_be_cfg_event_release(ev);
  cnip_rto_shutdown();
  cnip_msg_pool_free();
  _OssiCleanup();
  return 0;
}

int32_t k852_be_config_get(k852_bectx* be, k852_dc* dc) {
  if (dc == nullptr) return -1;
  return sync_call(be, K852_CFG_DC_GET, nullptr, dc, sizeof *dc);
}

int32_t k852_be_config_set(k852_bectx* be, const k852_dc* dc) {
  if (dc == nullptr) return -1;
  // Only the fields that k852_bectx_dc_set takes have an effect; the rest of the record is
  // ignored.
  return sync_call(be, K852_CFG_DC_SET, dc, nullptr, sizeof *dc);
}

int32_t k852_be_options_get(k852_bectx* be, k852_be_options* options) {
  if (options == nullptr) return -1;
  return sync_call(be, K852_CFG_OPTIONS_GET, nullptr, options, sizeof *options);
}

int32_t k852_be_options_set(k852_bectx* be, const k852_be_options* options) {
  if (options == nullptr) return -1;
  return sync_call(be, K852_CFG_OPTIONS_SET, options, nullptr, sizeof *options);
}

int32_t k852_be_register_cfgupd_cb(k852_bectx* be, k852_be_cfgupd_cb cb, void* user) {
  return register_cb(be, K852_CFG_CFGUPD_CB, reinterpret_cast<void*>(cb), user);
}

int32_t k852_be_register_devsignal_cb(k852_bectx* be, k852_be_devsignal_cb cb, void* user) {
  return register_cb(be, K852_CFG_DEVSIGNAL_CB, reinterpret_cast<void*>(cb), user);
}

int32_t k852_be_register_reboot_cb(k852_bectx* be, k852_be_reboot_cb cb, void* user) {
  return register_cb(be, K852_CFG_REBOOT_CB, reinterpret_cast<void*>(cb), user);
}

void k852_be_set_config_lock(k852_be_lock_fn fn) { g_lock = fn; }

// ---------------------------------------------------------------- modules and receiving

void k852_be_rcv_msg(cnip_msg* msg, void* user) {
  auto* be = static_cast<k852_bectx*>(user);
  CNIP_DBG(CNIP_DBG_K852, ": BE: enqueue message 0x%0x\n", msg != nullptr ? unsigned(k852_msg_type(msg)) : 0u);
  // On success the message belongs to the queue and is freed by the owner thread. It must not be
  // touched here afterwards, except on refusal, when it is still ours to free.
  int left = post(be, K852_EV_RCV, msg);
  if (left < 0) {
    cnip_free_msg(msg);
    return;
  }
  // A burst: let the owner catch up.
  if (left <= K852_BE_YIELD_FREE) rtems_task_wake_after(0);
}

int k852_be_post(k852_bectx* be, uint8_t type, void* ptr, uint16_t aux) { return post(be, type, ptr, aux); }

cnip_mod_registry* k852_be_module_ctx(k852_bectx* be) { return k852_be_valid(be) ? be->modules : nullptr; }

evqueue* k852_be_module_evq(k852_bectx* be) { return k852_be_valid(be) ? be->queue : nullptr; }

int k852_bectx_offer_modules(k852_bectx* be, evqueue_event* ev) {
  // Returns 0 when there are no modules, which callers treat like an event nobody took; a positive
  // result means a module took it.
  if (be->modules == nullptr) return 0;
  return cnip_mod_process_event(be->modules, ev);
}

// ---------------------------------------------------------------- sending

int32_t k852_bectx_xmt_msg(k852_bectx* be, cnip_msg* msg) { return cnip_cc_xmt_vendor_msg(be->device, msg); }

int32_t k852_bectx_xmt_response_msg(k852_bectx* be, const cnip_req* req, const cnip_addr* dest, uint32_t datetime,
                                    cnip_msg* msg) {
  cnip_wr32(msg->pkt + CNIP_HDR_SESSION_OFS, be->session_id);
  cnip_wr32(msg->pkt + CNIP_HDR_SEQ_OFS, 0);
  msg->reply_req_id = req->req_id;
  msg->reply_flags = req->flags;
  msg->reply_seg = req->seg;
  set_dest(msg, *dest);
  CNIP_DBG(CNIP_DBG_K852, ": BE: send response 0x%02x, len=%d to 0x%08x:%d.\n", unsigned(k852_msg_type(msg)),
           int(msg->payload_len), unsigned(dest->ip), int(dest->port));
  // Segmenting may replace msg with a chain of messages, so the flags are saved first and then put
  // on each segment.
  const uint32_t xport = msg->xport_flags;
  if (cnip_sar_build_segments_datetime(&msg, req, datetime) < 0) return -1;
  while (msg != nullptr) {
    // The link is read and cut before sending, because the segment is handed over by the send and
    // must not be read afterwards.
    cnip_msg* next = msg->next;
    msg->next = nullptr;
    msg->xport_flags |= xport;
    k852_bectx_xmt_msg(be, msg);
    msg = next;
  }
  return 0;
}

cnip_msg* k852_bectx_alloc_ack(k852_bectx* be, const cnip_addr* dest, uint8_t status, const cnip_req* req) {
  // Without a request, segment and id are acknowledged as 0.
  cnip_ack a{0, status, req != nullptr ? req->seg : uint8_t(0), req != nullptr ? req->req_id : uint16_t(0)};
  cnip_msg* m = k852_alloc_acknowledge(&a);
  if (m == nullptr) return nullptr;
  cnip_wr32(m->pkt + CNIP_HDR_SESSION_OFS, be->session_id);
  set_dest(m, *dest);
  return m;
}

int32_t k852_bectx_send_ack(k852_bectx* be, const cnip_addr* dest, uint8_t status, const cnip_req* req) {
  cnip_msg* m = k852_bectx_alloc_ack(be, dest, status, req);
  if (m == nullptr) return -1;
  CNIP_DBG(CNIP_DBG_K852, ": send ACK (%d) to 0x%08x:%d\n", int(status), unsigned(dest->ip), int(dest->port));
  return k852_bectx_xmt_msg(be, m);
}

bool k852_bectx_config_locked(k852_bectx* be) {
  if (g_lock == nullptr || g_lock() == 0) return false;
  cnip_dc d{};
  // If the device's configuration cannot be read, the state of MD5 is unknown and the lock is
  // taken to apply. With MD5 on, the lock does not count.
  if (cnip_ccrtr_config_get(be->device, &d) != 0) return true;
  return (d.dev_flags & CNIP_DEV_MD5) == 0;
}

uint16_t k852_bectx_new_request_id(k852_bectx* be) {
  // Id 0 is never handed out: after 0xFFFF the 16-bit counter wraps to 0 and is moved on to 1.
  if (++be->req_id == 0) be->req_id = 1;
  return be->req_id;
}

int32_t k852_bectx_leave_chnl(k852_bectx* be) {
  if (be->device == nullptr) return 0;
  cnip_dc d{};
  int32_t r = cnip_ccrtr_config_get(be->device, &d);
  if (r != 0) return r;
  // Clearing the server address is what leaves the channel. The modules are told by an event only
  // after the device has accepted the change.
  d.cs_ip = 0;
  CNIP_DBG(CNIP_DBG_K852, ": BE: make CC leave channel\n");
  r = cnip_ccrtr_config_set(be->device, &d);
  if (r != 0) return r;
  post(be, K852_EV_CHNL_LEFT, nullptr);
  return 0;
}

// Can be called from any thread that may post, the owner included. The event carries the context
// itself as its pointer, which drain_queue leaves alone.
int32_t k852_bectx_trigger_natpoll(k852_bectx* be) { return post(be, K852_EV_NATPOLL, be); }

BSP_STARTUP_ENTRY(k852_be, "k852_be", 60, nullptr, reset_k852_be);

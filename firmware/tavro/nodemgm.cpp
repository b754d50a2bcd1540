/*
 * Carries out network management commands received by a device and sends its service pin message.
 * ProcessNmRequestMessage has ExecuteNmRequest pick a handler by code, then answers, stays silent
 * or leaves the packet to the application, as the handler's NmWork says. ProcessNmMessage runs the
 * unanswered form, which accepts fewer codes. Handlers change the held node tables directly or
 * through shared update functions. Where a handler syncs a record itself, a failed sync is
 * reported and the command still succeeds.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/nodemgm.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_buffer.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/enm.h"
#include "firmware/tavro/errreport.h"
#include "firmware/tavro/nmmem.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodeform.h"
#include "firmware/tavro/nvapi.h"
#include "firmware/tavro/nvindex.h"
#include "firmware/tavro/nvtables.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/snd.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_mbox.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/unitmem.h"

namespace {

constexpr uint8_t kServicePinCode = 0x7F;
constexpr uint32_t kServicePinLength = 15;
constexpr uint32_t kMemoryWarning = 0x00070002;

// The service pin message goes back to its pool when it has left.
int free_when_done(TavroMsgOut* m, TavroMsgIn* response, uintptr_t) {
  // A call that brings a response leaves the buffer alone; the call without one frees it.
  if (response == nullptr) OssiBufferPoolFree(m);
  return 1;
}

void warn_sync() { TavroSyncFailed(); }
// A failed sync is reported and not returned, since the held tables already carry the change.
void sync_file(TavroUnitCtx* dev) {
  if (UnitMemFileSync(dev) < 0) warn_sync();
}


// While this is set, the handlers that test it refuse the plain commands; InitNodeMemory clears
// it.
bool ext_used(const TavroUnitCtx* dev) { return dev->node.flags.ecs_used != 0; }

void fail(NmWork* w, uint8_t cmd) {
  w->code = cmd;
  w->length = 0;
}
// Success adds 0x20 to the low five bits of the request: 0x6A is answered with 0x2A, and its
// failure with plain 0x0A.
void succeed(NmWork* w, uint8_t cmd) { w->code = uint8_t(0x20 | cmd); }

// ---- the commands ------------------------------------------------------------------

void query_id(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length < 1) return fail(w, 0x01);
  const uint8_t selector = r->data[0];
  if (selector > 2) return fail(w, 0x01);
  // A node whose memory does not match stays silent instead of failing, so only matching nodes are
  // heard.
  if (r->length > 1 && !NmQueryIdMatches(dev, r->data + 1, r->length - 1u)) {
    w->send = 0;
    return;
  }
  const bool unconfigured = !NodeConfigured(dev);
  const bool rtq = dev->node.flags.respond_to_query == 1;
  const bool answer = selector == 0 ? unconfigured : selector == 1 ? rtq : unconfigured && rtq;
  if (!answer) {
    w->send = 0;
    return;
  }
  succeed(w, 0x01);
  NmPutBytes(w, dev->node.mem.ro, 6);
  NmPutBytes(w, dev->node.mem.ro + 13, 8);
}

void respond_to_query(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length < 1) return fail(w, 0x02);
  // The byte is stored as received, but query_id tests for exactly 1, so another value counts as
  // off.
  dev->node.flags.respond_to_query = r->data[0];
  if (WriteFlagsRecSync(dev) < 0) warn_sync();
  succeed(w, 0x02);
}

bool domain_length_ok(uint8_t length) {
  return length == 0 || length == 1 || length == 3 || length == 6 || length == 255;
}

// Update Domain (and extended Create/Update of a domain): the 15 network
// bytes after the index.  -1 refused, 0 answered, 1 not answered.
int update_domain(TavroMsgIn* r, int32_t index, const uint8_t* n, bool change) {
  TavroUnitCtx* dev = r->dev;
  if (index >= TavroDomainCount(dev)) {
    UpdateLastError(dev, NM_ERR_DOMAIN);
    return -1;
  }
  const uint8_t length = n[8];
  if (!domain_length_ok(length)) return -1;
  uint8_t e[TAVRO_DOMAIN_ENTRY] = {};
  std::memcpy(e, n, 6);
  e[6] = n[6];
  // The top bit of the network byte is the non-clone flag and picks the update function below. The
  // seven node bits move up by one: 0x85 means non-clone, node 5, and gives 0x0A here.
  e[7] = uint8_t((n[7] & 0x7F) << 1);
  e[8] = length;
  std::memcpy(e + 9, n + 9, 6);
  const bool non_clone = (n[7] & 0x80) != 0;
  int res = non_clone ? UpdateDomainInternal(dev, index, e) : UpdateCloneDomainInternal(dev, index, e);
  if (res != 0 && res != 8) return -1;  // 8: stored, its record could not be synced (reported)
  const int32_t reception = NmReceptionDomain(r);
  // The request came in on the domain that has just been given length 255, so it gets no answer.
  if (length == 255 && index == reception) return 1;
  // The request form passes change as true and the message form false, so the packet is adjusted
  // only where an answer follows.
  if (change && index == reception && !(r->addr_byte & TAVRO_AB_FLEX)) ChangeDomain(&dev->node.domains[index], r);
  return 0;
}

void update_key(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length < 7) return fail(w, 0x05);
  const int32_t index = r->data[0];
  // Only a domain the node has: nothing is written outside the table.
  if (index >= TavroDomainCount(dev) || dev->node.domains == nullptr) {
    UpdateLastError(dev, NM_ERR_DOMAIN);
    return fail(w, 0x05);
  }
  TavroDomainEntry& d = dev->node.domains[index];
  // The six bytes are increments, each added modulo 256 without a carry: 0xF0 plus 0x20 gives
  // 0x10. Running the same command twice therefore adds twice.
  for (int i = 0; i < 6; ++i) d.key[i] = uint8_t(d.key[i] + r->data[1 + i]);
  if (WriteDomRecSync(dev, index) < 0) warn_sync();
  succeed(w, 0x05);
}

// Index 15 is refused even in a larger table, because the four-bit address field of an NV
// configuration uses 15 for no address.
bool address_index_ok(TavroUnitCtx* dev, uint32_t index) {
  if (index >= 15 || int32_t(index) >= TavroAddressCount(dev) || dev->node.addrs == nullptr) {
    UpdateLastError(dev, NM_ERR_ADDRESS);
    return false;
  }
  return true;
}

void update_address(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length < 6 || ext_used(dev)) return fail(w, 0x06);
  const uint32_t index = r->data[0];
  if (!address_index_ok(dev, index)) return fail(w, 0x06);
  const uint8_t* n = r->data + 1;
  uint8_t e[TAVRO_ADDR_BYTES] = {};
  const uint8_t domain = n[1] >> 7;
  // A set top bit means a group entry, and the other seven bits of that byte go to e[5]. The
  // domain bit moves to bit 0 of e[1]: network bytes 0x85 and 0x83 give e[5] = 5 and e[1] = 0x0D.
  if (n[0] & 0x80) {
    e[0] = TAVRO_ADDR_GROUP;
    e[5] = n[0] & 0x7F;
    e[1] = uint8_t((n[1] & 0x3F) << 2 | domain);
  } else {
    e[0] = n[0];
    switch (n[0]) {
      case TAVRO_ADDR_SUBNET_NODE:
        e[1] = uint8_t((n[1] & 0x7F) << 1 | domain);
        break;
      case TAVRO_ADDR_BROADCAST:
        e[1] = uint8_t((n[1] & 0x3F) << 2 | domain);
        break;
      case TAVRO_ADDR_UNBOUND:
        e[1] = n[1];
        break;
      default:
        // For other types only the domain bit is kept from this byte.
        e[1] = domain;
        break;
    }
  }
  e[2] = TavroSwapNibbles(n[2]);
  e[3] = TavroSwapNibbles(n[3]);
  e[4] = n[4];
  int res = UpdateAddress(dev, int32_t(index), e, TAVRO_UPD_WRITE | TAVRO_UPD_SYNC);
  // Result 8 counts as success, as in update_domain.
  if (res != 0 && res != 8) return fail(w, 0x06);
  succeed(w, 0x06);
}

void query_address(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length < 1 || ext_used(dev)) return fail(w, 0x07);
  const uint32_t index = r->data[0];
  if (!address_index_ok(dev, index)) return fail(w, 0x07);
  const uint8_t* b = dev->node.addrs[index].b;
  // Undoes the packing of update_address: a held b[1] of 0x0D in a group entry goes out as 0x83
  // again.
  const uint8_t domain = uint8_t((b[1] & 1) << 7);
  succeed(w, 0x07);
  if (b[0] == TAVRO_ADDR_GROUP) {
    NmPut(w, uint8_t(0x80 | (b[5] & 0x7F)));
    NmPut(w, uint8_t(domain | ((b[1] >> 2) & 0x3F)));
  } else {
    NmPut(w, b[0]);
    // The shift differs because a subnet/node entry has seven bits here and a broadcast entry six;
    // other types report only the domain bit.
    uint8_t low = b[0] == TAVRO_ADDR_SUBNET_NODE ? uint8_t(b[1] >> 1) : b[0] == TAVRO_ADDR_BROADCAST ? uint8_t(b[1] >> 2) : 0;
    NmPut(w, uint8_t(domain | low));
  }
  NmPut(w, TavroSwapNibbles(b[2]));
  NmPut(w, TavroSwapNibbles(b[3]));
  NmPut(w, b[4]);
}

// The three network bytes of an NV configuration block.
void config_bytes(const TavroNvCfgBlock& c, uint8_t* out) {
  // The selector has 14 bits, six of them in this byte: c0 = 3 with selector 0x1234 gives 0xD2,
  // then 0x34.
  out[0] = uint8_t((c.c0 & 1) << 7 | ((c.c0 >> 1) & 1) << 6 | ((c.selector >> 8) & 0x3F));
  out[1] = uint8_t(c.selector);
  // The 16-bit mark for no address shrinks to 15 in the four-bit field; block_of turns it back.
  uint8_t addr = c.addr_index == TAVRO_NONE16 ? 15 : uint8_t(c.addr_index & 0x0F);
  out[2] = uint8_t((c.c1 & 1) << 7 | ((c.c2 >> 1) & 3) << 5 | ((c.c1 >> 1) & 1) << 4 | addr);
}

// The inverse of config_bytes, so the two have to change together. Three network bytes have no
// room for ext_value, which starts at 0.
TavroNvCfgBlock block_of(const uint8_t* n) {
  TavroNvCfgBlock c{};
  c.c0 = uint8_t((n[0] >> 7) | ((n[0] >> 6) & 1) << 1);
  c.c1 = uint8_t((n[2] >> 7) | ((n[2] >> 4) & 1) << 1);
  c.c2 = uint8_t(((n[2] >> 5) & 3) << 1);
  c.selector = uint16_t((n[0] & 0x3F) << 8 | n[1]);
  c.addr_index = (n[2] & 0x0F) == 15 ? TAVRO_NONE16 : uint16_t(n[2] & 0x0F);
  c.ext_value = 0;
  return c;
}

uint32_t nv_size(const TavroUnitCtx* dev) { return dev->node.mem.nv_table_size; }

void query_nv_config(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  uint32_t index = 0, used = 0;
  if (ext_used(dev) || !NmIndex(r->data, r->length, &index, &used)) return fail(w, 0x08);
  // Aliases are numbered directly behind the whole NV table: with 10 NVs and 5 aliases, index 12
  // is alias 2 and index 15 is refused.
  if (index >= nv_size(dev) + uint32_t(TavroAliasCount(dev))) {
    UpdateLastError(dev, NM_ERR_NV);
    return fail(w, 0x08);
  }
  uint8_t out[6] = {};
  if (index < nv_size(dev)) {
    TavroNvEntry* e = GetNvTabEntry(dev, int32_t(index));
    if (e == nullptr) {
      UpdateLastError(dev, NM_ERR_NV);
      return fail(w, 0x08);
    }
    config_bytes(e->cfg, out);
    succeed(w, 0x08);
    NmPutBytes(w, out, 3);
    return;
  }
  const TavroAliasEntry& a = dev->node.aliases[index - nv_size(dev)];
  config_bytes(a.cfg, out);
  // A primary below 255 fits one byte; otherwise 255 announces a 16-bit value, so 300 goes out as
  // 255, 1, 44. Six bytes are sent in both cases, with zeros behind the short form.
  if (a.primary < 255) {
    out[3] = uint8_t(a.primary);
  } else {
    out[3] = 255;
    out[4] = uint8_t(a.primary >> 8);
    out[5] = uint8_t(a.primary);
  }
  succeed(w, 0x08);
  NmPutBytes(w, out, 6);
}

void update_group_address(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length < 5 || ext_used(dev)) return fail(w, 0x09);
  const uint8_t* n = r->data;
  const uint32_t domain = n[1] >> 7;
  // The minimum of one domain mirrors the size that AllocIndexTables gives the group table, which
  // keeps the lookup below inside it.
  if (int32_t(domain) >= std::max(1, TavroDomainCount(dev)) || dev->group_index == nullptr) return fail(w, 0x09);
  const uint16_t index = dev->group_index[256 * domain + n[4]];
  // A group without an address entry: nothing to change.
  if (index == TAVRO_NONE16 || int32_t(index) >= TavroAddressCount(dev)) return fail(w, 0x09);
  uint8_t* b = dev->node.addrs[index].b;
  b[5] = n[0] & 0x7F;
  // The domain bit is kept from the entry, which was found through that domain. Byte 4 is not
  // written either, so the group index table needs no rebuild.
  b[1] = uint8_t((n[1] & 0x3F) << 2 | (b[1] & 1));
  b[2] = TavroSwapNibbles(n[2]);
  b[3] = TavroSwapNibbles(n[3]);
  if (WriteAddrRecSync(dev, index) < 0) warn_sync();
  succeed(w, 0x09);
}

void query_domain(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  if (r->length < 1 || ext_used(dev)) return fail(w, 0x0A);
  const int32_t index = r->data[0];
  // This command reaches the first two domains only, even when the table is larger.
  if (index >= 2 || index >= TavroDomainCount(dev)) {
    UpdateLastError(dev, NM_ERR_DOMAIN);
    return fail(w, 0x0A);
  }
  uint8_t out[15];
  _QueryDomain(dev, index, out);
  succeed(w, 0x0A);
  NmPutBytes(w, out, 15);
}

// 1 success, 0 failure.
int nm_update_nv_config(TavroMsgIn* r) {
  TavroUnitCtx* dev = r->dev;
  uint32_t index = 0, used = 0;
  // Three configuration bytes must follow the index, whose own length varies and is returned in
  // used.
  if (!NmIndex(r->data, r->length, &index, &used) || r->length < used + 3) return 0;
  if (index >= nv_size(dev) + uint32_t(TavroAliasCount(dev))) {
    UpdateLastError(dev, NM_ERR_NV);
    return 0;
  }
  const uint8_t* n = r->data + used;
  TavroNvCfgBlock c = block_of(n);
  int ok = 1;
  if (index < nv_size(dev)) {
    TavroNvEntry* e = GetNvTabEntry(dev, int32_t(index));
    if (e != nullptr) UpdateNv(&c, int32_t(index), dev);
  } else {
    // The alias: its place after the whole NV table.
    const int32_t alias = int32_t(index - nv_size(dev));
    uint16_t primary = TAVRO_NONE16;
    const uint32_t at = used + 3;
    // The primary is optional and uses the same one-byte or 255-escaped form that query_nv_config
    // sends: 255, 1, 44 means 300. If it is absent or cut short, TAVRO_NONE16 is passed on.
    if (r->length > at) {
      if (r->data[at] != 255) {
        primary = r->data[at];
      } else if (r->length >= at + 3) {
        primary = uint16_t(r->data[at + 1] << 8 | r->data[at + 2]);
      }
    }
    ok = UpdateAlias(&c, primary, alias, dev);
  }
  sync_file(dev);
  return ok;
}

void nv_fetch(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  uint32_t index = 0, used = 0;
  // The range test has to precede the table lookup and the direct access to nvs[index] further
  // down.
  if (!NmIndex(r->data, r->length, &index, &used) || NodeApplLess(dev) || index >= nv_size(dev) ||
      GetNvTabEntry(dev, int32_t(index)) == nullptr) {
    return fail(w, 0x13);
  }
  // The request is turned into an NV poll for the application. All fields must be set, and the
  // index bytes stripped, before the packet is queued, because the receiver may take it from then
  // on.
  r->head.kind = TAVRO_PK_NVPOLL_IN;
  r->nm = 1;
  r->nv_index = int16_t(index);
  r->nv_selector = int16_t(dev->node.nvs[index].cfg.selector);
  IncPDUPtr(r, used);
  QueueIncomingPacket(dev, r);
  SignalIncomingPacket(dev);
  w->code = 0x33;
  // Keeps the caller from answering or confirming a packet that now belongs to the queue.
  w->handed = 1;
}

// Wink, or an extended command.
void wink(TavroMsgIn* r, NmWork* w, bool request) {
  TavroUnitCtx* dev = r->dev;
  // An empty request or a first byte of 0 is the plain wink. It becomes an indication for the
  // application and is not answered, unless no indication can be had; then failure code 0x10 goes
  // back.
  if (r->length == 0 || r->data[0] == 0) {
    TavroIndication* ind = NmTakeIndication(dev);
    w->send = 0;
    if (ind == nullptr) {
      _ErrorFunctionLong(kMemoryWarning, "Could not get memory for wink message!");
      w->send = 1;
      w->code = 0x10;
      return;
    }
    NmGiveIndication(dev, ind, TAVRO_PK_WINK);
    return;
  }
  if (EnmKnows(r->data[0])) {
    NmWink(r, w, request);
    return;
  }
  // Not a command of this stack: the application's message.
  r->head.kind = TAVRO_PK_MSG_IN;
  // Cleared here, unlike in nv_fetch, so the packet reaches the application as an ordinary
  // message.
  r->nm = 0;
  QueueIncomingPacket(dev, r);
  SignalIncomingPacket(dev);
  w->send = 0;
  w->handed = 1;
}

// Acknowledges a command for which nothing needs doing, provided the request has its minimum
// length.
void simple(TavroMsgIn* r, NmWork* w, uint8_t cmd, uint32_t min) {
  if (r->length < min) return fail(w, cmd);
  succeed(w, cmd);
}

}  // namespace

// ---- requests and messages --------------------------------------------------------------------

void ExecuteNmRequest(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  const uint8_t cmd = r->code & 0x1F;
  switch (r->code) {
    case 0x61:
      return query_id(r, w);
    case 0x62:
      return respond_to_query(r, w);
    case 0x63: {
      if (r->length < 16 || ext_used(dev)) return fail(w, cmd);
      int res = update_domain(r, r->data[0], r->data + 1, true);
      if (res < 0) return fail(w, cmd);
      // Clearing send wins over the success code set next: the command is done, but nothing goes
      // out.
      if (res == 1) w->send = 0;
      return succeed(w, cmd);
    }
    case 0x64: {
      if (r->length < 1 || ext_used(dev)) return fail(w, cmd);
      int res = LeaveDomain(dev, r->data[0], NmReceptionDomain(r), 1);
      if (res < 0) return fail(w, cmd);
      if (res == 1) w->send = 0;
      return succeed(w, cmd);
    }
    case 0x65:
      return update_key(r, w);
    case 0x66:
      return update_address(r, w);
    case 0x67:
      return query_address(r, w);
    case 0x68:
      return query_nv_config(r, w);
    case 0x69:
      return update_group_address(r, w);
    case 0x6A:
      return query_domain(r, w);
    case 0x6B:
      if (r->length < 4 || ext_used(dev) || !nm_update_nv_config(r)) return fail(w, cmd);
      return succeed(w, cmd);
    case 0x6C: {
      uint8_t code = 0;
      // A zero result means the mode change is not answered; otherwise the callee supplies the
      // complete response code.
      if (!NmSetNodeMode(dev, r->data, r->length, &code, r)) {
        w->send = 0;
        return;
      }
      w->code = code;
      return;
    }
    case 0x6D:
      if (r->length < 4 || !NmReadMemory(dev, r->data, r->length, w)) return fail(w, cmd);
      return succeed(w, cmd);
    case 0x6E: {
      if (r->length < 5) return fail(w, cmd);
      int res = NmWriteMemory(dev, r->data, r->length, r);
      if (res == 0) return fail(w, cmd);
      // Result 2 counts as success but suppresses the answer.
      if (res == 2) w->send = 0;
      return succeed(w, cmd);
    }
    case 0x6F:
      return simple(r, w, cmd, 1);
    case 0x70:
      return wink(r, w, true);
    case 0x71:
      return simple(r, w, cmd, 4);
    case 0x72:
      if (r->length < 3 || !NmQuerySNVT(dev, r->data, r->length, w)) return fail(w, cmd);
      return succeed(w, cmd);
    case 0x73:
      return nv_fetch(r, w);
    default:
      return fail(w, cmd);
  }
}

// Failures are silent here, because the caller looks only at w->handed. Pure queries have no case,
// as their result could not be returned.
void ExecuteNmMessage(TavroMsgIn* r, NmWork* w) {
  TavroUnitCtx* dev = r->dev;
  switch (r->code) {
    case 0x62:
      return respond_to_query(r, w);
    case 0x63:
      if (r->length >= 16 && !ext_used(dev)) update_domain(r, r->data[0], r->data + 1, false);
      return;
    case 0x64:
      if (r->length >= 1 && !ext_used(dev)) LeaveDomain(dev, r->data[0], NmReceptionDomain(r), 1);
      return;
    case 0x65:
      return update_key(r, w);
    case 0x66:
      return update_address(r, w);
    case 0x69:
      return update_group_address(r, w);
    case 0x6B:
      if (r->length >= 4 && !ext_used(dev)) nm_update_nv_config(r);
      return;
    case 0x6C: {
      uint8_t code = 0;
      NmSetNodeMode(dev, r->data, r->length, &code, r);
      return;
    }
    case 0x6E:
      if (r->length >= 5) NmWriteMemory(dev, r->data, r->length, r);
      return;
    case 0x70:
      return wink(r, w, false);
    default:
      return;  // Checksum Recalculate, Memory Refresh and the rest: nothing to do
  }
}

void ProcessNmRequestMessage(TavroMsgIn* r) {
  const uint8_t cmd = r->code & 0x1F;
  // Query ID and Respond to Query skip the authentication check. Any other command that is refused
  // is confirmed without an answer.
  if (cmd != 1 && cmd != 2 && NmAuthRefused(r)) {
    TavroConfirmPacket(r);
    return;
  }
  NmWork w{};
  w.send = 1;
  ExecuteNmRequest(r, &w);
  // Must come before the send test: wink sets handed and clears send together, and the packet
  // would otherwise be confirmed while it is queued for the application.
  if (w.handed) return;  // the application answers
  if (!w.send) {
    TavroConfirmPacket(r);
    return;
  }
  // A failure carries the code only.
  if (!(w.code & 0x30)) w.length = 0;
  // Without a response buffer the request is still confirmed, so it does not stay open.
  TavroRespOut* resp = TavroAllocRespOut(r, w.length, w.code);
  if (resp == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, "Could not get memory for resp message!");
    TavroConfirmPacket(r);
    return;
  }
  std::memcpy(resp->data, w.data, w.length);
  SndResponseWithCode(resp);
}

int ProcessNmMessage(TavroMsgIn* r) {
  // Returns 1 with the packet neither executed nor confirmed, which leaves it to the caller; 0
  // means it was dealt with here or handed on.
  if (NmAuthRefused(r)) return 1;
  NmWork w{};
  ExecuteNmMessage(r, &w);
  if (!w.handed) TavroConfirmPacket(r);
  return 0;
}

// ---- the service pin message ---------------------------------------------------------------------

int32_t NmServicePinMessage(uint32_t device) {
  if (unitCtx == nullptr || int32_t(device) >= iNumQnRequested) return 1;
  TavroUnitCtx* dev = &unitCtx[device];
  if (dev->state != TAVRO_DEV_RUNNING) return 1;
  RegisterKdiEvents(dev);
  TavroMsgOut* m = TavroInitMsgOut(dev->handle, nullptr, int32_t(kServicePinLength), -1, 0, 0, kServicePinCode,
                                   TAVRO_SVC_UNACKD);
  if (m == nullptr) {
    _ErrorFunctionLong(kMemoryWarning, "Could not allocate memory for NP message");
    return 1;
  }
  iNmInstallUnitIndex = 0;
  m->completion = free_when_done;
  std::memset(m->dest, 0, sizeof m->dest);
  // A broadcast in the zero-length domain with source 0/0 needs no assigned address, so an
  // unconfigured node can send it too.
  m->dest[0] = TAVRO_AT_BROADCAST;
  m->domain_length = 0;
  m->src_subnet = 0;
  m->src_node = 0;
  uint8_t* d = m->data;
  // The code, six id bytes and the eight bytes from read-only byte 13 make up the 15 bytes of
  // kServicePinLength.
  d[0] = kServicePinCode;
  std::memcpy(d + 1, dev->node.mem.ro, 6);
  std::memcpy(d + 7, dev->node.mem.ro + 13, 8);
  m->status = TAVRO_ST_TAKEN;
  // The completion callback frees a message that was accepted; one that was refused has to be
  // freed here.
  if (SndMessage(m) < 0) OssiBufferPoolFree(m);
  return 1;
}

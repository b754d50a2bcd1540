// The switch's management modules: 0x85 (configuration: learned tables,
// masks, locked domains) and 0x86 (statistics), escape-coded requests
// registered on the side-0 device of every started switch port.
#include "firmware/routing/switch_mgmt.h"

#include <cstring>

#include "firmware/routing/switch_cfg.h"
#include "firmware/routing/switch_core.h"
#include "firmware/routing/switch_file.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/tavro_pkt.h"

namespace {

// Answers management requests that read and change the switch's tables, masks, locked domains and
// counters. A request passes the checks in ours, then SwitchMgmtCommand picks the module's command
// function, which builds an Answer, and send returns it. Throughout, 0 means answered, even if the
// answer is a failure, and 1 leaves the request to others. Changes are made directly in sw and
// then saved through the table, file or locked domain functions.
constexpr uint8_t kConfigModule = 0x85;
constexpr uint8_t kConfigVersion = 2;
constexpr uint8_t kStatModule = 0x86;
constexpr uint8_t kStatVersion = 1;
struct Answer : SwMgmtAnswer {
  Answer() {
    code = ESC_OK;
    length = 0;
  }
  // Bytes beyond SW_MGMT_ANSWER_MAX are dropped, so a long read comes back cut short and not as a
  // failure.
  void put(uint8_t b) {
    if (length < SW_MGMT_ANSWER_MAX) data[length++] = b;
  }
  // Highest byte first: 0x12345678 goes out as 12 34 56 78.
  void put32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) put(uint8_t(v >> s));
  }
};

// 0: answered; 1: not this module's.
int done(SwMgmtAnswer* out, const Answer& a) {
  *out = a;
  // A refused command carries its code alone, even if data was already put.
  if (out->code != ESC_OK) out->length = 0;
  return 0;
}

// Returns 0 because the refusal is itself the answer; 1 would hand the request on.
int failed(SwMgmtAnswer* out) {
  Answer a;
  a.code = ESC_FAILED;
  return done(out, a);
}

// Sends the answer and releases the packet: 0, or 1 when no response
// could be made (the request is left to the stack).
int send(TavroMsgIn* r, const SwMgmtAnswer& a) {
  TavroRespOut* resp = TavroAllocRespOut(r, int32_t(a.length), a.code);
  if (resp == nullptr) return 1;
  if (a.length != 0) std::memcpy(resp->data, a.data, a.length);
  TavroConfirmPacket(r);
  return 0;
}

bool ours(TavroMsgIn* r, uint8_t module) {
  // The length is tested before data[0] is read, and authentication is checked last, for requests
  // that are really this module's.
  return sw != nullptr && r != nullptr && r->code == ESC_CODE && r->length >= 3 && ChecksumOk(r) &&
         r->data[0] == module && ESCCheckAuth(r);
}

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Without a callback writes are allowed.
bool writes_allowed() { return sw->write_allowed_cb == nullptr || sw->write_allowed_cb(sw->user) != 0; }

// Byte k of the domain headers: byte k mod 8 of slot k / 8's header.
uint8_t& header_byte(uint32_t k) {
  SwDomainSlot& d = sw->slots[k / 8];
  // Byte 0 is the length, 1 to 6 the id, 7 the fixed flag, so k = 15 is the fixed flag of slot 1.
  // The caller checks the range.
  const uint32_t i = k % 8;
  return i == 0 ? d.length : i == 7 ? d.fixed : d.id[i - 1];
}
// Byte k of the node tables: entry k / 4 of slot k mod 4.
uint8_t& node_byte(uint32_t k) {
  // For k = 1030 the slot is 2 and the entry 257, which is subnet 2, node 1.
  const uint32_t e = k / 4;
  return sw->slots[k % 4].node[e / SW_NODES][e % SW_NODES];
}
// Slots alternate as in the node tables: k = 9 is group 2 of slot 1.
uint8_t& group_byte(uint32_t k) { return sw->slots[k % 4].group[k / 4]; }

// Takes the length and all six id bytes, whatever the length says.
void copy_domain(const uint8_t* d, TavroSwDomain* out) {
  out->length = d[0];
  std::memcpy(out->id, d + 1, 6);
  out->spare = 0;
}

// Checks a request in order: its size, the permission to write, then its range. An unknown command
// or wrong size returns 1 before anything has changed; a refused write or a bad range is answered
// as failed.
int config_command(const uint8_t* d, uint32_t len, SwMgmtAnswer* out) {
  const uint8_t cmd = d[1];
  Answer a;
  const bool write = cmd == 2 || cmd == 4 || cmd == 6 || cmd == 8 || cmd == 10 || cmd == 12 || cmd == 13;
  // Lengths count the module, the command and the sum byte; a write
  // carries exactly its count of data bytes.
  switch (cmd) {
    case 1:
    case 5:
      if (len != 6) return 1;
      break;
    case 2:
    case 6:
      // The lower limit comes first because d[4] is the count; a write of 3 bytes must be 9 long.
      if (len < 6 || len != 6u + d[4]) return 1;
      break;
    case 3:
      if (len != 8) return 1;
      break;
    case 4:
      if (len < 8 || len != 8u + d[6]) return 1;
      break;
    case 7:
    case 9:
      if (len != 3) return 1;
      break;
    case 8:
    case 10:
      // Eight port masks and the three fixed bytes.
      if (len != 11) return 1;
      break;
    case 11:
      if (len != 4) return 1;
      break;
    case 12:
    case 13:
      if (len != 10) return 1;
      break;
    default:
      return 1;
  }
  if (write && !writes_allowed()) return failed(out);
  switch (cmd) {
    case 1:
    case 2: {
      const uint32_t off = be16(d + 2), n = d[4];
      if (off + n > 32) return failed(out);
      if (cmd == 1) {
        for (uint32_t k = 0; k < n; ++k) a.put(header_byte(off + k));
        break;
      }
      // The old headers are kept so that each slot is compared once after the whole write and
      // saved at most once, however many of its bytes changed.
      uint8_t before[SW_SLOTS][8];
      for (int32_t s = 0; s < SW_SLOTS; ++s) {
        for (uint32_t i = 0; i < 8; ++i) before[s][i] = header_byte(uint32_t(s) * 8 + i);
      }
      for (uint32_t k = 0; k < n; ++k) header_byte(off + k) = d[5 + k];
      for (int32_t s = 0; s < SW_SLOTS; ++s) {
        uint8_t now[8];
        for (uint32_t i = 0; i < 8; ++i) now[i] = header_byte(uint32_t(s) * 8 + i);
        // The first seven bytes are length and id. If they differ, the slot now stands for another
        // domain and is reset before it is saved.
        if (std::memcmp(before[s], now, 7) != 0) {
          ResetDomain(s);
          WriteSwitchDomTable(s);
        } else if (before[s][7] != now[7]) {
          // Only the fixed flag changed: the record still follows it.
          WriteSwitchDomTable(s);
        }
      }
      break;
    }
    case 3:
    case 4: {
      const uint32_t off = be32(d + 2), n = d[6];
      // Subtracting avoids a wrap: with an offset near 2^32, off + n could come out small and
      // pass.
      if (off > 0x20000 || n > 0x20000 - off) return failed(out);
      if (cmd == 3) {
        for (uint32_t k = 0; k < n; ++k) a.put(node_byte(off + k));
        break;
      }
      for (uint32_t k = 0; k < n; ++k) {
        uint8_t& b = node_byte(off + k);
        // Equal bytes are skipped, so writing the same table again causes no file writes.
        if (b == d[7 + k]) continue;
        b = d[7 + k];
        WriteSwitchSnTable(int32_t((off + k) % 4), ((off + k) / 4) / SW_NODES);
      }
      break;
    }
    case 5:
    case 6: {
      const uint32_t off = be16(d + 2), n = d[4];
      if (off + n > 0x400) return failed(out);
      if (cmd == 5) {
        for (uint32_t k = 0; k < n; ++k) a.put(group_byte(off + k));
        break;
      }
      for (uint32_t k = 0; k < n; ++k) {
        uint8_t& b = group_byte(off + k);
        if (b == d[5 + k]) continue;
        b = d[5 + k];
        WriteSwitchGpTable(int32_t((off + k) % 4));
      }
      break;
    }
    case 7:
      // Reads return the masks in use, which the recalculation derives, while command 8 sets the
      // configured ones.
      for (uint8_t m : sw->fw_mask) a.put(m);
      break;
    case 9:
      for (uint8_t m : sw->fl_mask) a.put(m);
      break;
    case 8:
    case 10: {
      uint8_t* cfg = cmd == 8 ? sw->cfg.forward : sw->cfg.flood;
      bool changed = false;
      for (int32_t p = 0; p < SW_PORTS; ++p) {
        if (cfg[p] == d[2 + p]) continue;
        cfg[p] = d[2 + p];
        // A failed save is reported as a switch error, but the new mask stays in effect and the
        // request is answered as done.
        if (SwitchFileWriteInstCfgRec(p, 0) != 0) SwitchError(-1, 8);
        changed = true;
      }
      if (changed && SwitchFileSync(&sw->file, 0) != 0) SwitchError(-1, 8);
      // The masks used for forwarding are recalculated after the configured ones are stored, since
      // forward reads only the former.
      if (cmd == 8) {
        SwitchRecalcFwMask();
      } else {
        SwitchRecalcFlMask();
      }
      break;
    }
    case 11: {
      if (d[2] > 7) return failed(out);
      const SwLockedDomain& l = sw->locked[d[2]];
      a.put(l.length);
      for (uint8_t b : l.id) a.put(b);
      break;
    }
    case 12:
    case 13: {
      TavroSwDomain dom{};
      copy_domain(d + 2, &dom);
      const int res = cmd == 12 ? SwitchAddLockedDomainHandler(&dom) : SwitchDeleteLockedDomainHandler(&dom);
      if (res != 0) return failed(out);
      break;
    }
    default:
      return 1;
  }
  return done(out, a);
}

// Reads and clears the counters. Table answers begin with the number of entries that follow.
int stat_command(const uint8_t* d, uint32_t len, SwMgmtAnswer* out) {
  Answer a;
  SwStatistics& st = sw->stats;
  switch (d[1]) {
    case 1:
      if (len != 4) return 1;
      a.put(4);
      for (int32_t s = 0; s < SW_SLOTS; ++s) a.put(st.group[d[2]][s]);
      break;
    case 2:
      if (len != 3) return 1;
      std::memset(st.group, 0, sizeof st.group);
      break;
    case 3:
      if (len != 4) return 1;
      if (d[2] >= SW_PORTS) return failed(out);
      a.put(8);
      // One count byte and eight 4-byte counters make 33 bytes. The entry for the port itself
      // counts frames it received that were not forwarded.
      for (uint32_t v : st.forwarded[d[2]]) a.put32(v);
      break;
    case 4:
      if (len != 3) return 1;
      std::memset(st.forwarded, 0, sizeof st.forwarded);
      break;
    case 5:
      if (len != 3) return 1;
      a.put(8);
      for (uint32_t v : st.received) a.put32(v);
      break;
    case 6:
      if (len != 3) return 1;
      std::memset(st.received, 0, sizeof st.received);
      break;
    default:
      return 1;
  }
  return done(out, a);
}

// Plain messages are declined; these two exist because registration takes a message handler beside
// the request handler.
int ProcessSwitchMgmtMessage(TavroMsgIn*) { return 1; }
int ProcessSwitchStatMgmtMessage(TavroMsgIn*) { return 1; }

// Returns 1 for requests that are not ours, not understood or could not be answered, so the stack
// still deals with them.
int request(TavroMsgIn* r, uint8_t module) {
  if (!ours(r, module)) return 1;
  SwMgmtAnswer a;
  if (SwitchMgmtCommand(r->data, r->length, &a) != 0) return 1;
  return send(r, a);
}

int ProcessSwitchMgmtRequest(TavroMsgIn* r) { return request(r, kConfigModule); }
int ProcessSwitchStatMgmtRequest(TavroMsgIn* r) { return request(r, kStatModule); }

}  // namespace

// Runs a command without needing a packet. The length includes the trailing sum byte, but the sum
// and the authentication are checked in ours, not here.
int SwitchMgmtCommand(const uint8_t* data, uint32_t length, SwMgmtAnswer* out) {
  if (sw == nullptr || data == nullptr || length < 3) return 1;
  if (data[0] == kConfigModule) return config_command(data, length, out);
  if (data[0] == kStatModule) return stat_command(data, length, out);
  return 1;
}

int RegisterSwitchConfigMgmtModuleEx(KdiHandle handle) {
  return ESCRegisterNmModuleEx(kConfigModule, kConfigVersion, ProcessSwitchMgmtMessage, ProcessSwitchMgmtRequest, handle);
}
// Names the same module and handlers as the registration above; the two must be kept in step.
int DeregisterSwitchConfigMgmtModuleEx(KdiHandle handle) {
  return ESCDeregisterNmModuleEx(kConfigModule, ProcessSwitchMgmtMessage, ProcessSwitchMgmtRequest, handle);
}
int RegisterSwitchStatMgmtModuleEx(KdiHandle handle) {
  return ESCRegisterNmModuleEx(kStatModule, kStatVersion, ProcessSwitchStatMgmtMessage, ProcessSwitchStatMgmtRequest, handle);
}
int DeregisterSwitchStatMgmtModuleEx(KdiHandle handle) {
  return ESCDeregisterNmModuleEx(kStatModule, ProcessSwitchStatMgmtMessage, ProcessSwitchStatMgmtRequest, handle);
}

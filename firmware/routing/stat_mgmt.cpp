// The statistics' management modules: channel statistics (0x87) and
// system statistics (0x88), escape-coded requests registered on the device
// of every running port.
#include "firmware/routing/stat_mgmt.h"

#include <cstdio>
#include <cstring>

#include "firmware/routing/stat_core.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/tavro_pkt.h"

namespace {

// Answers the escape-coded requests that read or clear the statistics held in pTavroStat. A
// request passes ours first and then the command function of its module, which collects an Answer;
// send turns that into the response packet. Nothing is measured here: values are copied from the
// port items and the system counters, and resets go to the shared handlers of stat_core. A handler
// that returns 1 has sent no answer.
constexpr uint8_t kChannelModule = 0x87;
constexpr uint8_t kSystemModule = 0x88;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kAllPorts = 255;
constexpr uint32_t kMaxAnswer = 256;

struct Answer {
  uint8_t code = ESC_OK;
  uint32_t length = 0;
  uint8_t data[kMaxAnswer];
  // Bytes past kMaxAnswer are dropped and length stops there, so a long answer cannot write beyond
  // data.
  void put(uint8_t b) {
    if (length < kMaxAnswer) data[length++] = b;
  }
  // High byte first: 0x1234 goes out as 12 34.
  void put16(uint32_t v) {
    put(uint8_t(v >> 8));
    put(uint8_t(v));
  }
  void put32(uint32_t v) {
    put16(v >> 16);
    put16(v);
  }
};

int send(TavroMsgIn* r, const Answer& a) {
  // Any code other than ESC_OK sends a response without data, whatever was collected.
  const uint32_t n = a.code == ESC_OK ? a.length : 0;
  TavroRespOut* resp = TavroAllocRespOut(r, int32_t(n), a.code);
  if (resp == nullptr) return 1;
  if (n != 0) std::memcpy(resp->data, a.data, n);
  TavroConfirmPacket(r);
  return 0;
}

// The length is tested before the data is read. It counts one byte more than the data bytes used
// here: 3 is a module and a command, 4 adds a port.
bool ours(TavroMsgIn* r, uint8_t module) {
  return pTavroStat != nullptr && r != nullptr && r->code == ESC_CODE && r->length >= 3 && ChecksumOk(r) &&
         r->data[0] == module && ESCCheckAuth(r);
}

int unknown(uint8_t cmd) {
  std::printf("Code was %02X, failed\n", cmd);
  return 1;
}

// Rounds to the nearest percent: 994 gives 99, 995 gives 100.
uint16_t percent(uint16_t per_mille) { return uint16_t((per_mille + 5) / 10); }

// Value of command 1-12 for one port.
uint16_t value(const TavroStatPortItem& it, uint8_t cmd) {
  // Odd commands read the maxima, even ones the last interval, in pairs per quantity: 3 and 4 both
  // reach case 2, since (3 + 1) / 2 and (4 + 1) / 2 are 2.
  const TavroStatIval& v = cmd % 2 == 1 ? it.maxima : it.last;
  switch ((cmd + 1) / 2) {
    case 1:
      return uint16_t(v.frames_per_s);
    case 2:
      return percent(v.utilisation);
    case 3:
      return uint16_t(v.collisions_per_s);
    case 4:
      return uint16_t(v.crc_per_s);
    case 5:
      return uint16_t(v.preambles_per_s);
    default:
      return uint16_t(v.alt_path_per_s);
  }
}

int channel_command(TavroMsgIn* r) {
  const uint8_t* d = r->data;
  const uint32_t len = r->length;
  const uint8_t cmd = d[1];
  TavroStat* s = pTavroStat;
  Answer a;
  if (cmd >= 1 && cmd <= 12) {
    if (len != 4) return 1;
    const uint8_t port = d[2];
    if (port == kAllPorts) {
      a.put(uint8_t(s->port_count));
      // Free items are included, so a value's position is its port index. Three ports make 1 + 3 *
      // 2 = 7 bytes.
      for (int32_t i = 0; i < s->port_count; ++i) a.put16(value(s->items[i], cmd));
    } else if (port < s->port_count) {
      a.put(1);
      a.put16(value(s->items[port], cmd));
    } else {
      // An index without a port still gets a response, while a wrong length gets none.
      a.code = ESC_FAILED;
    }
    return send(r, a);
  }
  if (cmd == 13) {
    if (len != 3) return 1;
    // Handle 0 resets the active ports only.
    StatResetChannelStatsHandler(0);
    return send(r, a);
  }
  if (cmd == 14) {
    if (len != 3) return 1;
    for (int32_t i = 0; i < s->port_count; ++i) a.put(s->items[i].totals.overload_ratio);
    return send(r, a);
  }
  return unknown(cmd);
}

int system_command(TavroMsgIn* r) {
  const uint8_t cmd = r->data[1];
  TavroStat* s = pTavroStat;
  if (cmd < 1 || cmd > 5) return unknown(cmd);
  if (r->length != 3) return 1;
  Answer a;
  switch (cmd) {
    case 1:
      a.put32(s->peak_memory);
      break;
    case 2:
      a.put32(s->memory);
      break;
    case 3:
      a.put(s->peak_cpu);
      break;
    case 4:
      a.put(s->cpu);
      break;
    default:
      StatResetSysStatsHandler();
      break;
  }
  return send(r, a);
}

int ProcessChannelStatMgmtMessage(TavroMsgIn*) { return 1; }
int ProcessChannelStatMgmtRequest(TavroMsgIn* r) { return ours(r, kChannelModule) ? channel_command(r) : 1; }
int ProcessSystemStatMgmtMessage(TavroMsgIn*) { return 1; }
int ProcessSystemStatMgmtRequest(TavroMsgIn* r) { return ours(r, kSystemModule) ? system_command(r) : 1; }

}  // namespace

int RegisterChannelStatMgmtModuleEx(KdiHandle handle) {
  return ESCRegisterNmModuleEx(kChannelModule, kVersion, ProcessChannelStatMgmtMessage, ProcessChannelStatMgmtRequest,
                               handle);
}
int DeregisterChannelStatMgmtModuleEx(KdiHandle handle) {
  return ESCDeregisterNmModuleEx(kChannelModule, ProcessChannelStatMgmtMessage, ProcessChannelStatMgmtRequest, handle);
}
int RegisterSystemStatMgmtModuleEx(KdiHandle handle) {
  return ESCRegisterNmModuleEx(kSystemModule, kVersion, ProcessSystemStatMgmtMessage, ProcessSystemStatMgmtRequest,
                               handle);
}
int DeregisterSystemStatMgmtModuleEx(KdiHandle handle) {
  return ESCDeregisterNmModuleEx(kSystemModule, ProcessSystemStatMgmtMessage, ProcessSystemStatMgmtRequest, handle);
}

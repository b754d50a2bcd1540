/*
 * Changes to an instance are made in its memory record first, then queued for its file by
 * RouterSyncConfig, and last turned into port status by RouterCalculateStatus, which reads the
 * flags just set. The persistent tables and algorithm reach the working copies through the two
 * copy functions, and RouterSyncRAM derives the CN/IP routing information from those working
 * copies. File failures go to the error callback, not back to the caller.
 */
#include "firmware/routing/router_cfg.h"

#include <cstring>

#include "firmware/routing/router_core.h"
#include "firmware/routing/router_file.h"

void RouterError(int32_t instance, uint32_t code) {
  if (rtrCtx != nullptr && rtrCtx->error_cb != nullptr) rtrCtx->error_cb(instance, code, rtrCtx->user);
}

void RouterSyncEEPROM(int32_t i, int direct) {
  if (!RtrInstanceOk(i)) return;
  // The sync is skipped when the write fails, so one failure gives one error report.
  int r = RouterFileWriteInstEEPROMRec(i, direct);
  if (r == 0) r = RouterFileSync(&rtrCtx->instances[i].file, direct);
  if (r != 0) RouterError(i, RTR_FILE_WRITE_ERROR);
}

void RouterSyncConfig(int32_t i, int direct) {
  if (!RtrInstanceOk(i)) return;
  int r = RouterFileWriteInstCntRec(i, direct);
  if (r == 0) r = RouterFileSync(&rtrCtx->instances[i].file, direct);
  if (r != 0) RouterError(i, RTR_FILE_WRITE_ERROR);
}

void RouterCopyRtrTable(int32_t i) {
  if (!RtrInstanceOk(i)) return;
  std::memcpy(rtrCtx->instances[i].ram.t, rtrCtx->instances[i].eeprom.t, RTR_TABLES_SIZE);
}

void RouterCopyRtrAlgorithm(int32_t i) {
  if (!RtrInstanceOk(i)) return;
  rtrCtx->instances[i].ram_alg = rtrCtx->instances[i].eeprom_alg;
}

void RouterSyncRAM(int32_t i) {
  if (!RtrInstanceOk(i)) return;
  RtrInstance& in = rtrCtx->instances[i];
  for (uint32_t s = 0; s < 2; ++s) {
    // Subnet 0 stays unset in all four subnet tables: configured forwarding takes an unset source
    // subnet as unknown and puts the router's own address in its place.
    for (uint32_t d = 0; d < 2; ++d) in.ram.t[rtr_table(s, 0, d)] = 0;
  }
  for (int32_t s = 0; s < 2; ++s) {
    const RtrSide& sd = in.side[s];
    if (sd.cnip == nullptr || rtrCnip.cri_set == nullptr) continue;
    cnip_cri cri{};
    cnip_dom doms[2]{};
    if (in.active && !in.disabled) {
      // Frames that leave on side s were received on side 1 - s, so that side's flood flag counts.
      // The value 3 equals TAVRO_RTR_REPEATER.
      cri.router_type = uint8_t(in.flood[1 - s] ? 3 : in.ram_alg);
      if (!RtrOnline(i)) {
        cri.flags = 1;
      } else if (in.ram_alg != TAVRO_RTR_LEARNING) {
        for (int32_t d = 0; d < 2; ++d) {
          uint8_t dom[16];
          RouterGetDomain(sd.dev, d, dom);
          if (dom[8] == 255) continue;
          // Used domains are packed while d still picks the table: with domain 0 unused, domain 1
          // goes to doms[0].
          cnip_dom& x = doms[cri.dom_cnt++];
          x.len = dom[8];
          std::memcpy(x.id, dom, 6);
          if (in.ram_alg == TAVRO_RTR_BRIDGE) {
            std::memset(x.subnet_mask, 0xFF, sizeof x.subnet_mask);
            std::memset(x.group_mask, 0xFF, sizeof x.group_mask);
          } else if (in.ram_alg == TAVRO_RTR_REPEATER) {
            cri.flags = CNIP_CRI_ALL_PACKETS;
          } else {
            const uint8_t* sn = in.ram.t + rtr_table(uint32_t(s), 0, uint32_t(d));
            const uint8_t* gr = in.ram.t + rtr_table(uint32_t(s), 1, uint32_t(d));
            for (uint32_t e = 0; e < RTR_TABLE_ENTRIES; ++e) {
              // Entry e becomes bit e % 8 of byte e / 8, so subnet 10 sets 0x04 in byte 1.
              if (sn[e]) x.subnet_mask[e / 8] = uint8_t(x.subnet_mask[e / 8] | 1u << (e % 8));
              if (gr[e]) x.group_mask[e / 8] = uint8_t(x.group_mask[e / 8] | 1u << (e % 8));
            }
          }
        }
      }
    }
    cri.doms = cri.dom_cnt != 0 ? doms : nullptr;
    // This also runs for an inactive or disabled instance, which hands over a zeroed record
    // without domains. doms is a local, so the pointer ends with this pass of the loop.
    rtrCnip.cri_set(sd.cnip, sd.cri_slot, &cri);
  }
}

void RouterCalculateStatus() {
  if (rtrCtx == nullptr) return;
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    const RtrInstance& in = rtrCtx->instances[i];
    if (!in.active) continue;
    for (int32_t s = 0; s < 2; ++s) {
      const int32_t p = in.side[s].port;
      if (p < 0 || p >= rtrCtx->port_count) continue;
      const uint32_t dis = in.disabled ? 1 : 0, fl = in.flood[1 - s] ? 1 : 0;
      if (rtrCtx->port_disabled[p] == dis && rtrCtx->port_flooded[p] == fl) continue;
      rtrCtx->port_disabled[p] = dis;
      rtrCtx->port_flooded[p] = fl;
      if (rtrCtx->status_cb != nullptr) rtrCtx->status_cb(p, fl | dis << 1, rtrCtx->user);
    }
  }
}

void RouterSetPortEnableMask(uint32_t mask) {
  if (rtrCtx == nullptr) return;
  // A port without a bit in the mask counts as enabled; the range test also keeps the shift below
  // 32.
  auto in_mask = [mask](int32_t p) { return p < 0 || p > 31 || (mask >> p & 1u) != 0; };
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    RtrInstance& in = rtrCtx->instances[i];
    in.disabled = in_mask(in.side[0].port) && in_mask(in.side[1].port) ? 0 : 1;
    RouterSyncConfig(i, 0);
  }
  RouterCalculateStatus();
}

// Both ports of a disabled instance read as off, so the mask set may not come back: with ports 0
// and 1 on one instance, 0xFFFFFFFE reads as 0xFFFFFFFC.
void RouterGetPortEnableMask(uint32_t* mask) {
  uint32_t off = 0;
  for (int32_t i = 0; rtrCtx != nullptr && i < rtrCtx->instance_count; ++i) {
    const RtrInstance& in = rtrCtx->instances[i];
    if (!in.disabled) continue;
    for (const RtrSide& s : in.side) {
      if (s.port >= 0 && s.port < 32) off |= 1u << s.port;
    }
  }
  *mask = ~off;
}

void RouterSetPortFloodMask(uint8_t m1, uint8_t m2) {
  if (rtrCtx == nullptr) return;
  auto has = [](uint8_t m, int32_t p) { return p >= 0 && p < 8 && (m >> p & 1u) != 0; };
  for (int32_t i = 0; i < rtrCtx->instance_count; ++i) {
    RtrInstance& in = rtrCtx->instances[i];
    if (!in.active) continue;
    in.flood[0] = in.flood[1] = 0;
    for (int32_t s = 0; s < 2; ++s) {
      if (in.side[s].group != -1) continue;
      if (has(m1, in.side[s].port)) in.flood[s] = 1;
      // m2 names the outer port but floods the other way, from the shared channel towards it. With
      // side 0 on port 3 and side 1 on a channel, m1 = 0x08 sets flood[0] and m2 = 0x08 sets
      // flood[1].
      if (has(m2, in.side[s].port) && in.side[1 - s].group != -1) in.flood[1 - s] = 1;
    }
    RouterSyncConfig(i, 0);
  }
  RouterCalculateStatus();
}

void RouterGetPortFloodMask(uint8_t* m1, uint8_t* m2) {
  uint8_t a = 0, b = 0;
  for (int32_t i = 0; rtrCtx != nullptr && i < rtrCtx->instance_count; ++i) {
    const RtrInstance& in = rtrCtx->instances[i];
    if (!in.active) continue;
    for (int32_t s = 0; s < 2; ++s) {
      const RtrSide& sd = in.side[s];
      if (!in.flood[s]) continue;
      if (sd.group == -1 && sd.port >= 0 && sd.port < 8) a = uint8_t(a | 1u << sd.port);
      const int32_t op = in.side[1 - s].port;
      if (sd.group != -1 && op >= 0 && op < 8) b = uint8_t(b | 1u << op);
    }
  }
  *m1 = a;
  *m2 = b;
}

// The router's decoders of outside input: received frames through the
// forwarding decision, and network-management requests and messages
// (router commands, the far-side escape, module 0x8F) through the router
// halves' handlers, on one active two-sided instance whose devices are
// records in memory (no chip behind them: writes fail and are counted).
//
// Input: items, each a kind byte (bits 0-1: 0 a frame, 1 a request, 2 a
// message; bits 2-3 the receiving side; bit 4 authenticated), then for a
// frame the three receive status bytes and the frame, for a request or a
// message its code and data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_buffer.h"
#include "firmware/routing/router.h"
#include "firmware/routing/router_fwd.h"
#include "firmware/routing/router_nm.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

TavroUnitCtx g_dev[2];
TavroDomainEntry g_domains[2][2];
RtrContext g_ctx;
RtrInstance g_inst;
RtrChannelEntry g_channels[1];
uint32_t g_port_flags[4];

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void setup() {
  bsp_reset_modules();
  fuzzexec::quiet_stdout();
}

// A fresh instance: CONFIGURED, both halves configured nodes in domain 4B
// (subnets 1 and 2), some table entries set.
void reset() {
  std::memset(g_dev, 0, sizeof g_dev);
  std::memset(g_domains, 0, sizeof g_domains);
  for (int s = 0; s < 2; ++s) {
    TavroUnitCtx& d = g_dev[s];
    d.handle = KDI_HANDLE_BASE + 100 + uint32_t(s);  // no such chip device
    d.index = s;
    d.state = TAVRO_DEV_RUNNING;
    d.params.w[0] = 2;
    d.node.domains = g_domains[s];
    g_domains[s][0] = TavroDomainEntry{0, {0x4B, 0, 0, 0, 0, 0}, uint8_t(s + 1), 0x03, 1, {}, 0};
    g_domains[s][1] = TavroDomainEntry{0, {}, 0, 0, 255, {}, 0};
    TavroSetNodeState(&d, TAVRO_NODE_CONFIGURED);
  }
  g_inst = RtrInstance{};
  g_inst.locked[TAVRO_RTR_LEARNING] = 1;
  for (int s = 0; s < 2; ++s) {
    g_inst.side[s] = RtrSide{g_dev[s].handle, s, &g_dev[s], -1, 1, nullptr, -1, 0};
    g_inst.stored_port[s] = s;
  }
  g_inst.active = 1;
  g_inst.ram.t[rtr_table(0, 0, 0) + 2] = 1;
  g_inst.ram.t[rtr_table(1, 0, 0) + 1] = 1;
  g_inst.ram.t[rtr_table(0, 1, 0) + 7] = 1;
  g_ctx = RtrContext{};
  g_ctx.instances = &g_inst;
  g_ctx.channels = g_channels;
  g_ctx.port_disabled = g_port_flags;
  g_ctx.port_flooded = g_port_flags + 2;
  g_ctx.port_count = 2;
  g_ctx.instance_count = 1;
  g_ctx.group_count = 0;
  rtrCtx = &g_ctx;
}

void one_input(const uint8_t* data, size_t size) {
  reset();
  respOutBuffer = OssiBufferPoolCreate(64, 16, 16);
  fuzzin::Reader in(data, size);
  std::vector<std::vector<uint8_t>> keep;
  std::vector<TavroMsgIn*> packets;  // queued when confirmed: freed after the queues
  for (int items = 0; !in.empty() && items < 16; ++items) {
    const uint8_t kind = in.u8();
    const int side = (kind >> 2) & 1;
    TavroMsgIn r{};
    r.dev = &g_dev[side];
    r.handle = g_dev[side].handle;
    r.dev_index = uint8_t(side);
    r.authenticated = (kind >> 4) & 1;
    if ((kind & 3) == 0) {
      r.status[0] = in.u8();
      r.status[1] = in.u8();
      r.status[2] = in.u8();
      auto f = in.chunk(300);
      // Exactly the frame's bytes, so that a read past them is seen.
      keep.emplace_back(f.begin(), f.end());
      r.frame = keep.back().empty() ? nullptr : keep.back().data();
      r.frame_length = uint16_t(keep.back().size());
      if (r.frame == nullptr) continue;
      RouterRcvHandler(&r);
      continue;
    }
    r.head.kind = (kind & 3) == 1 ? TAVRO_PK_REQ_IN : TAVRO_PK_MSG_IN;
    r.service = (kind & 3) == 1 ? TAVRO_SVC_REQUEST : TAVRO_SVC_UNACKD;
    r.addr_byte = uint8_t(in.u8() & 0x1F);
    r.code = in.u8();
    auto d = in.chunk(64);
    keep.emplace_back(d.begin(), d.end());
    r.data = keep.back().data();
    r.length = uint16_t(keep.back().size());
    auto* heap = static_cast<TavroMsgIn*>(std::malloc(sizeof(TavroMsgIn)));
    *heap = r;
    if (r.service == TAVRO_SVC_REQUEST) {
      ProcessRtrMgmtRequest(heap);
      ProcessRouterMgmtRequest(heap);
    } else {
      ProcessRtrMgmtMessage(heap);
    }
    packets.push_back(heap);
  }
  // What must hold: the instance's algorithms stay valid.
  if (g_inst.eeprom_alg > 3 || g_inst.ram_alg > 3) fail("an algorithm above 3");
  PacketQueueInit(&respQueue);
  PacketQueueInit(&confirmQueue);
  confirmCnt = 0;
  for (TavroMsgIn* p : packets) std::free(p);
  OssiBufferPoolDestroy(respOutBuffer);
  respOutBuffer = nullptr;
  rtrCtx = nullptr;
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto frame = [&](const char* name, uint8_t st0, uint8_t st1, uint8_t st2, const std::vector<uint8_t>& f) {
    fuzzin::Writer w;
    w.u8(0).u8(st0).u8(st1).u8(st2).chunk(f, 300);
    s.push_back({name, w.out});
  };
  auto nm = [&](const char* name, uint8_t kind, uint8_t code, const std::vector<uint8_t>& d) {
    fuzzin::Writer w;
    w.u8(kind).u8(0x08).u8(code).chunk(d, 64);
    s.push_back({name, w.out});
  };
  frame("subnet", 0xC0, 8 << 3, 0x40, {0x01, 0x39, 0x01, 0x94, 0x02, 0x85, 0x4B, 0x00, 0xAA});
  frame("group", 0xA0, 6 << 3, 0x40, {0x01, 0x35, 0x00, 0x94, 0x07, 0x4B, 0x00, 0xAA});
  frame("service pin", 0x80, 5 << 3, 0x00, {0x01, 0x30, 0x00, 0x80, 0x00, 0x7F, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 1});
  nm("download", 1, 0x76, {0x00, 1, 2, 3, 4, 5, 6, 7, 8});
  nm("report", 1, 0x7B, {0x20});
  nm("write memory", 1, 0x6E, {2, 0, 0x37, 1, 0, 2});
  nm("far side", 1, 0x7E, {0x7B, 0x20});
  nm("module 8f", 1, 0x7D, {0x8F, 0x04, 0x01, 0x00, 0x6C});
  nm("set node mode", 2, 0x6C, {0x03, 0x04});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}

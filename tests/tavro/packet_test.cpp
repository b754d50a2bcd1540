// Stack packets on a device made running by hand: the send and confirm
// checks, batched confirmations, NV fetch responses, callbacks, a full
// send-complete-confirm cycle and a size lookup that times out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "firmware/ossi/ossi_buffer.h"
#include "firmware/ossi/ossi_wdt.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"

namespace {

using tavrotest::run;
using tavrotest::sleep_ms;
using tavrotest::start_stack;

// fake_devices asserts that KdiPort1 and KdiPort2 get exactly these two handles, so the tests can
// use them as constants and form an unknown handle by adding to kDev0.
constexpr KdiHandle kDev0 = KDI_HANDLE_BASE;
constexpr KdiHandle kDev1 = KDI_HANDLE_BASE + 1;

// Port 1 running with 15 addresses and 62 NVs; port 2 opened.
void fake_devices() {
  // A failed ASSERT leaves only this helper, and the macro needs a function that returns void.
  ASSERT_EQ(tavrotest::start_port("KdiPort1"), kDev0);
  ASSERT_EQ(tavrotest::open_port("KdiPort2"), kDev1);
  ASSERT_EQ(unitCtx[0].state, TAVRO_DEV_RUNNING);
}

// A received packet as the receive side hands it out of its lists.
TavroMsgIn* received(uint8_t kind, TavroUnitCtx* dev) {
  // Eight payload bytes follow the record in the same block, and frame points at them. The memset
  // clears the record only, not those bytes.
  auto* in = static_cast<TavroMsgIn*>(OssiBufferPoolAlloc(msgInBuffer, sizeof(TavroMsgIn) + 8));
  std::memset(in, 0, sizeof *in);
  in->head.kind = kind;
  in->dev = dev;
  in->handle = dev->handle;
  in->frame = reinterpret_cast<uint8_t*>(in + 1);
  bool request = kind == TAVRO_PK_REQ_IN || kind == TAVRO_PK_NVPOLL_IN;
  // Requests and NV polls are owed a response, so they carry a different delivered state from
  // plain messages and updates.
  in->rcv_state = request ? TAVRO_RS_REQ_DELIVERED_OUT : TAVRO_RS_MSG_DELIVERED_OUT;
  return in;
}

// One message m is reused: each step breaks one thing and reads the result code. Its address index
// is bad from the start, so getting 9 and then 14 before the 3 also proves that kind and device
// state are checked ahead of the index.
TEST(Packets, SendChecksInTheirOrder) {
  run(tavrotest::ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    fake_devices();
    EXPECT_EQ(TavroSendPacket(nullptr), 12);
    EXPECT_EQ(TavroInitMsgOut(kDev0, nullptr, 2, -1, 0, 0, 0x10, 3), nullptr);  // service 3
    EXPECT_EQ(TavroInitMsgOut(kDev1, nullptr, 2, -1, 0, 0, 0x10, 0), nullptr);  // not running
    EXPECT_EQ(TavroInitMsgOut(kDev0 + 9, nullptr, 2, -1, 0, 0, 0x10, 0), nullptr);
    // With 15 addresses the valid indexes are 0 to 14. The initialiser accepts 15; the range is
    // checked only on sending.
    TavroMsgOut* m = TavroInitMsgOut(kDev0, nullptr, 2, 15, 0, 0, 0x10, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(TavroGetDataPointer(m), reinterpret_cast<uint8_t*>(m + 1));
    m->head.kind = TAVRO_PK_RESP_OUT;
    EXPECT_EQ(TavroSendPacket(m), 9);
    m->head.kind = TAVRO_PK_NVRESP_OUT;
    EXPECT_EQ(TavroSendPacket(m), 9);
    m->head.kind = TAVRO_PK_MSG_OUT;
    ASSERT_EQ(TavroStop(kDev0, 0), 0);
    EXPECT_EQ(TavroSendPacket(m), 14);
    ASSERT_EQ(TavroStart(kDev0, 0), 0);
    EXPECT_EQ(TavroSendPacket(m), 3);  // index = table size
    m->addr_index = -1;
    // The same boundary for NVs: with 62 of them, 62 is one past the end and -1 is below the
    // start. Both give 5.
    TavroMsgOut* nv = TavroInitNvOut(kDev0, nullptr, 4, 62);
    ASSERT_NE(nv, nullptr);
    EXPECT_EQ(TavroSendPacket(nv), 5);
    nv->nv_index = -1;
    EXPECT_EQ(TavroSendPacket(nv), 5);
    // A refused packet still belongs to the caller, who may free it.
    EXPECT_EQ(TavroFree(nv), 0);
    EXPECT_EQ(TavroInitReqOut(kDev0, nullptr, 1, -1, 0, 0, 0x20)->service, TAVRO_SVC_REQUEST);
    EXPECT_EQ(TavroSendPacket(m), 0);
    EXPECT_EQ(m->status, TAVRO_ST_QUEUED);
    // Sending only queues the packet and counts it in held_out. The cycle test below sees the
    // count return to 0 once the packet completes.
    EXPECT_EQ(unitCtx[0].stats.held_out, 1u);
    EXPECT_EQ(tavroSchedData.wake, 0);  // no wake before the flush
    uint32_t len = 0;
    // The length is the packet structure plus the payload, here sizeof(TavroMsgOut) + 5.
    EXPECT_EQ(TavroGetMsgOutLength(5, &len), 0);
    EXPECT_EQ(len, sizeof(TavroMsgOut) + 5);
    EXPECT_EQ(TavroGetNvReqOutLength(5, nullptr), 12);
  });
}

TEST(Packets, ConfirmResultsAndBatches) {
  run(tavrotest::ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    fake_devices();
    EXPECT_EQ(TavroConfirmPacket(nullptr), 12);
    // Records already in use are taken as the baseline, so the later checks measure only what this
    // test adds.
    uint32_t base = OssiBufferPoolUsage(msgInBuffer);
    std::vector<TavroMsgIn*> msgs;
    for (int i = 0; i < 20; ++i) msgs.push_back(received(TAVRO_PK_MSG_IN, &unitCtx[0]));
    for (int i = 0; i < 19; ++i) EXPECT_EQ(TavroConfirmPacket(msgs[size_t(i)]), 0);
    // The refused second confirm must not count towards the batch. If it did, it would be the 20th
    // and the usage check after the sleep would already find the records released.
    EXPECT_EQ(TavroConfirmPacket(msgs[0]), 21);  // twice
    sleep_ms(10);
    EXPECT_EQ(OssiBufferPoolUsage(msgInBuffer), base + 20);  // 19 wait for the batch
    EXPECT_EQ(TavroConfirmPacket(msgs[19]), 0);
    sleep_ms(10);
    EXPECT_EQ(OssiBufferPoolUsage(msgInBuffer), base);  // the 20th released all
    // Indications go back at once; a second confirm is refused.
    auto* ind = static_cast<TavroIndication*>(OssiBufferPoolAlloc(msgInBuffer, sizeof(TavroIndication)));
    std::memset(ind, 0, sizeof *ind);
    ind->head.kind = TAVRO_PK_RESET_DONE;
    EXPECT_EQ(TavroGetDataPointer(ind), nullptr);
    EXPECT_EQ(TavroConfirmPacket(ind), 0);
    EXPECT_EQ(TavroConfirmPacket(ind), 21);
    // There is no sleep before this check: the indication is back in the pool when the confirm
    // returns.
    EXPECT_EQ(OssiBufferPoolUsage(msgInBuffer), base);
    // Responses are not confirmed; a caller's completion buffer stays its own.
    TavroMsgIn* req = received(TAVRO_PK_REQ_IN, &unitCtx[0]);
    // The response is attached to its request and leaves with the request's confirm, which is why
    // confirming it by itself gives 9.
    TavroRespOut* resp = TavroAllocRespOut(req, 3, 0x21);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(req->response, resp);
    EXPECT_EQ(TavroConfirmPacket(resp), 9);
    std::vector<uint8_t> own(sizeof(TavroMsgOut) + 4, 0xAB);
    // A buffer passed in is used in place, so it must hold the structure and the 4 payload bytes.
    // The 0xAB fill means that the initialiser cannot rely on zeroed memory.
    TavroMsgOut* mine = TavroInitMsgOut(kDev0, own.data(), 4, -1, 0, 0, 1, 0);
    ASSERT_EQ(mine, reinterpret_cast<TavroMsgOut*>(own.data()));
    EXPECT_EQ(TavroConfirmPacket(mine), 0);
    EXPECT_EQ(TavroConfirmPacket(mine), 21);
    EXPECT_EQ(TavroFree(req), 8);  // a received packet is confirmed, not freed
    EXPECT_EQ(TavroConfirmPacket(req), 0);  // sends (here: releases) the response
    sleep_ms(10);
    EXPECT_EQ(OssiBufferPoolUsage(respOutBuffer), 0u);
    // A single confirmed request is released within the sleep, so requests do not wait for a batch
    // of 20 as messages do.
    EXPECT_EQ(OssiBufferPoolUsage(msgInBuffer), base);
  });
}

TEST(Packets, NvFetchResponsesCarryTheIndexInFront) {
  run(tavrotest::ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    fake_devices();
    TavroMsgIn* poll = received(TAVRO_PK_NVPOLL_IN, &unitCtx[0]);
    // With nm set the poll is answered by an ordinary response whose data begins with the NV
    // index.
    poll->nm = 1;
    poll->nv_index = 300;
    TavroRespOut* r = TavroAllocNvRespOut(poll, 2);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->head.kind, TAVRO_PK_RESP_OUT);
    EXPECT_EQ(r->code, 0x33);
    // The data pointer lies behind the index, so a caller writes the value the same way for either
    // kind of response.
    uint8_t* value = TavroGetDataPointer(r);
    value[0] = 0xAA;
    value[1] = 0xBB;
    // Index 300 is 0x012C, which does not fit in one byte: it is sent as 255, then 0x01 and 0x2C.
    // With the two value bytes, cur_length is 5.
    EXPECT_EQ(std::vector<uint8_t>(r->cur, r->cur + r->cur_length), (std::vector<uint8_t>{255, 0x01, 0x2C, 0xAA, 0xBB}));
    TavroMsgIn* poll2 = received(TAVRO_PK_NVPOLL_IN, &unitCtx[0]);
    poll2->nm = 1;
    poll2->nv_index = 254;
    TavroRespOut* r2 = TavroAllocNvRespOut(poll2, 1);
    ASSERT_NE(r2, nullptr);
    // Index 254 still fits in one byte, so the length is 1 + 1 = 2.
    EXPECT_EQ(r2->cur_length, 2);
    EXPECT_EQ(r2->cur[0], 254);
    // An ordinary poll gets a kind-5 response with its NV index.
    TavroMsgIn* poll3 = received(TAVRO_PK_NVPOLL_IN, &unitCtx[0]);
    poll3->nv_index = 7;
    TavroRespOut* r3 = TavroAllocNvRespOut(poll3, 1);
    ASSERT_NE(r3, nullptr);
    EXPECT_EQ(r3->head.kind, TAVRO_PK_NVRESP_OUT);
    EXPECT_EQ(r3->nv_index, 7);
    EXPECT_EQ(TavroFree(r3), 0);
    // Freeing a response also detaches it from its request, leaving no dangling pointer behind.
    EXPECT_EQ(poll3->response, nullptr);
  });
}

uint32_t g_callbacks;
// Counts only calls that bring back both the device handle and the user value given at
// registration.
void on_packet(KdiHandle h, uintptr_t user) {
  if (h == kDev0 && user == 77) ++g_callbacks;
}
uint32_t g_signals;
void on_signal(TavroUnitCtx*) { ++g_signals; }

TEST(Packets, CallbacksAndASendCompleteConfirmCycle) {
  run(tavrotest::ports_board(), [] {
    int32_t n = 2;
    TavroInitParams p;
    TavroInitStackInitStruct(&p);
    ASSERT_EQ(TavroInit(&n, &p, on_signal), 0);
    fake_devices();
    // Cleared after the devices are up, so that only signals from the cycle below are counted.
    g_signals = g_callbacks = 0;
    TavroMsgOut* m = TavroInitMsgOut(kDev0, nullptr, 4, -1, 1, 0, 0x10, 2);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(TavroSendPacket(m), 0);
    ASSERT_EQ(TavroFlushPackets(), 0);
    sleep_ms(5);
    EXPECT_EQ(g_signals, 1u);
    // Completion hands back the very packet that was sent. The caller reads its status and then
    // confirms it, which returns it to the pool.
    EXPECT_EQ(TavroReceivePacket(), m);
    EXPECT_EQ(m->status, TAVRO_ST_FAILED);  // nothing can send it yet
    EXPECT_EQ(unitCtx[0].stats.held_out, 0u);
    EXPECT_EQ(TavroConfirmPacket(m), 0);
    EXPECT_EQ(OssiBufferPoolUsage(msgOutBuffer), 0u);
    // With a device callback the completions go to the device's queue.
    EXPECT_EQ(TavroRegisterCallback(kDev0, nullptr, 0), 12);
    EXPECT_EQ(TavroRegisterCallback(kDev0 + 7, on_packet, 77), 1);
    EXPECT_EQ(TavroRegisterCallback(kDev0, on_packet, 77), 11);  // running
    // A callback can be registered only while the device is stopped, hence the stop and restart
    // around it.
    ASSERT_EQ(TavroStop(kDev0, 0), 0);
    EXPECT_EQ(TavroRegisterCallback(kDev0, on_packet, 77), 0);
    ASSERT_EQ(TavroStart(kDev0, 0), 0);
    m = TavroInitMsgOut(kDev0, nullptr, 4, -1, 1, 0, 0x10, 2);
    ASSERT_EQ(TavroSendPacket(m), 0);
    TavroFlushPackets();
    sleep_ms(5);
    EXPECT_EQ(g_callbacks, 1u);
    EXPECT_EQ(TavroReceivePacket(), nullptr);
    EXPECT_EQ(TavroReceivePacketEx(kDev0), m);
    EXPECT_EQ(TavroConfirmPacket(m), 0);
  });
}

// Occupies the stack task for longer than the 60000 ticks a size lookup waits. The watchdog is
// ticked on each pass so that the long stay is not taken for a hang.
int32_t busy_row(uint32_t) {
  for (int i = 0; i < 70; ++i) {
    OssiWdtTickle();
    _OssiThreadDelay(1000);
  }
  return 1;
}

TEST(Packets, AnNvSizeLookupThatTimesOutBuildsNothing) {
  run(tavrotest::ports_board(), [] {
    ASSERT_EQ(start_stack(2), 0);
    fake_devices();
    tavroSchedData.rows[TAVRO_ROW_CLEANUP_TIMER].fn = busy_row;
    TavroSchedSignal(TAVRO_ROW_CLEANUP_TIMER);
    sleep_ms(1);  // the stack task is in the busy row
    uint32_t t0 = rtems_clock_ticks_since_boot();
    // A length of -1 makes the initialiser ask the stack for the NV's size, and the stack cannot
    // answer while the row runs.
    EXPECT_EQ(TavroInitNvOut(kDev0, nullptr, -1, 3), nullptr);
    EXPECT_EQ(rtems_clock_ticks_since_boot() - t0, 60000u);
    EXPECT_EQ(OssiBufferPoolUsage(msgOutBuffer), 0u);
    // The request given up was dropped; the next one is answered.
    EXPECT_EQ(TavroGetNvSize(kDev0, 3), 255);
  });
}

}  // namespace

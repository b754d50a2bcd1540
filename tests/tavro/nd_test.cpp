// Network diagnostics of node B from the tap: Query Status, Clear Status,
// Query Transceiver Status and Proxy, executed on B or forwarded by B to
// node A and relayed back.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace wiretest;
using tavrotest::run;
using tavrotest::sleep_ms;

TEST(Nd, QueryAndClearStatus) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroUnitCtx* b = GetQnCtxFromHandle(n.b);
    EXPECT_EQ(ask(&n, to_b(), hex("51")), hex("31 00 00 00 00 00 00 00 00 00 00 01 04 80 00 82"));
    on_stack([&] {
      b->stats.counters[1] = 0x0102;
      b->stats.counters[4] = 7;
      b->node.flags.last_error = 141;
    });
    EXPECT_EQ(ask(&n, to_b(), hex("51")), hex("31 00 00 01 02 00 00 00 00 00 07 01 04 80 8D 82"));
    // Clear Status as a message: cleared, not answered.
    take_frames(&n);
    tell(&n, to_b(), hex("53"));
    EXPECT_EQ(take_frames(&n).size(), 1u);  // its acknowledgement
    EXPECT_EQ(ask(&n, to_b(), hex("51")), hex("31 00 00 00 00 00 00 00 00 00 00 00 04 80 8D 82"));
    EXPECT_EQ(ask(&n, to_b(), hex("53")), hex("33"));
    EXPECT_EQ(ask(&n, to_b(), hex("54")), hex("14"));
    EXPECT_EQ(ask(&n, to_b(), hex("55 01")), hex("15"));
  });
}

TEST(Nd, AProxyWithoutTargetIsExecutedByTheNode) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    NodeCfg unconfigured{1, 2};
    unconfigured.configured = false;
    start_nodes(&n, {}, unconfigured);
    TavroUnitCtx* b = GetQnCtxFromHandle(n.b);
    const Bytes head = to_id(b->node.mem.ro);
    Bytes id = hex("32");
    id.insert(id.end(), b->node.mem.ro, b->node.mem.ro + 6);
    id.insert(id.end(), 10, 0x00);
    EXPECT_EQ(ask(&n, head, hex("52 00")), id);
    Bytes status = hex("32 00 00 00 00 00 00 00 00 00 00 01 02");
    status.push_back(uint8_t(b->node.mem.ro[7] >> 4));
    status.insert(status.end(), {0x00, 0x82, 0x00});
    EXPECT_EQ(ask(&n, head, hex("52 01")), status);
    EXPECT_EQ(ask(&n, head, hex("52 02")), hex("12"));
    EXPECT_EQ(ask(&n, head, hex("52 03")), Bytes{});
    EXPECT_EQ(ask(&n, head, hex("52")), hex("12"));
    // A target needs its ten bytes.
    EXPECT_EQ(ask(&n, head, hex("52 01 01 03 05 01 00 0C")), hex("12"));
    // Configured, the node does not answer its identity.
    ASSERT_EQ(ask(&n, head, hex("62 01")), hex("22"));
    ASSERT_EQ(TavroGoConfiguredNode(n.b), 0);
    EXPECT_EQ(ask(&n, to_b(), hex("52 00")), Bytes{});
  });
}

// B forwards the proxy to node A (by its unique id) and relays A's answer
// as the answer of the tap's request.
TEST(Nd, AProxyWithATargetIsForwardedAndItsAnswerRelayed) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    TavroUnitCtx* a = GetQnCtxFromHandle(n.a);
    Bytes req = hex("52 01 01 03 05 01");
    req.insert(req.end(), a->node.mem.ro, a->node.mem.ro + 6);
    Bytes answer = ask(&n, to_b(), req, 50);
    Bytes status = hex("32 00 00 00 00 00 00 00 00 00 00 01 04");
    status.push_back(uint8_t(a->node.mem.ro[7] >> 4));
    status.insert(status.end(), {0x00, 0x82, 0x00});
    EXPECT_EQ(answer, status);
    // Nothing waits any more.
    sleep_ms(1000);
    EXPECT_TRUE(take_frames(&n).empty());
  });
}

TEST(Nd, AProxyWhoseTargetDoesNotAnswerFails) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // Node 1/9, one retry of 16 ms.
    EXPECT_EQ(ask(&n, to_b(), hex("52 01 09 01 00 01 00 00 00 00 00 00"), 60), hex("12"));
  });
}

}  // namespace

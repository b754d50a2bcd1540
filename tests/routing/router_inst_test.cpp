// Router instances: which side a port lands on and the reset of a stored
// configuration that no longer fits, the API's refusals, the table dump,
// the receive filter, and the routing information handed to the CN/IP
// device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/routing/router.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "tests/routing/router_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using namespace rtrtest;
using tavrotest::run;

// Reads the port number stored for one side of instance 0, on the stack task that owns the
// context.
int32_t stored(int side) {
  int32_t v = 0;
  on_stack([&] { v = rtrCtx->instances[0].stored_port[side]; });
  return v;
}

TEST(RouterInst, APortThatFitsNoStoredSideResetsTheInstance) {
  run(board(), [] {
    {
      // The first run leaves files in which port 0 is stored on side 0 and port 1 on side 1, with
      // a table entry and BRIDGE as marks that a reset must wipe out.
      Router r;
      start(&r, true, params(1, 0, 8));
      on_stack([] {
        rtrCtx->instances[0].eeprom.t[7] = 1;
        rtrCtx->instances[0].eeprom_alg = TAVRO_RTR_BRIDGE;
        // Stores the edits before the stack stops; without this the second start would have no
        // changed values to lose.
        RouterSyncEEPROM(0, 1);
      });
      tavrotest::stop_stack();
    }
    // Port 1 again, first: its stored side 1.  Then port 5, which was
    // never stored: side 0, the tables reset, code 2, both halves
    // unconfigured.
    errors.clear();
    // The counts must equal those of the first run, since other counts alone would discard the
    // instance files. A port count of 8 also keeps port 5 in range.
    TavroRtrInitParams p = params(1, 0, 8);
    start_stack();
    ASSERT_EQ(TavroRtrInit(&p), 0);
    const KdiHandle a = tavrotest::open_port("KdiPort1"), b = tavrotest::open_port("KdiPort2");
    // Adding port 1 first occupies the side it was stored on, so the only side left for port 5 is
    // the one stored for port 0.
    ASSERT_EQ(TavroRtrAddPort(b, 0, 1, TAVRO_RTR_PORT_PLAIN, 0), 0);
    EXPECT_EQ(stored(1), 1);
    EXPECT_EQ(TavroRtrGetFarSide(b), 0u);
    ASSERT_EQ(TavroRtrAddPort(a, 0, 5, TAVRO_RTR_PORT_PLAIN, 0), 0);
    EXPECT_EQ(errors, (std::vector<std::pair<int32_t, uint32_t>>{{0, 2}}));
    EXPECT_EQ(stored(0), 5);
    EXPECT_EQ(stored(1), 1);
    EXPECT_EQ(TavroRtrGetFarSide(a), b);
    EXPECT_EQ(TavroRtrGetFarSide(b), a);
    // Seeded with values the checks below reject, so a read that never ran can't pass for a reset.
    uint8_t entry = 1;
    uint32_t alg = 9, changed = 9;
    on_stack([&] {
      entry = rtrCtx->instances[0].eeprom.t[7];
      alg = rtrCtx->instances[0].eeprom_alg;
      changed = rtrCtx->instances[0].changed;
    });
    EXPECT_EQ(entry, 0);
    EXPECT_EQ(alg, TAVRO_RTR_CONFIGURED);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(TavroNodeState(GetQnCtxFromHandle(a)), TAVRO_NODE_UNCONFIGURED);
    EXPECT_EQ(TavroNodeState(GetQnCtxFromHandle(b)), TAVRO_NODE_UNCONFIGURED);
    // A device already in an instance is refused.
    EXPECT_EQ(TavroRtrAddPort(a, 0, 6, TAVRO_RTR_PORT_PLAIN, 0), 6);
  });
}

TEST(RouterInst, TheApiRefusesWhatDoesNotFit) {
  run(board(), [] {
    Router r;
    start(&r);
    TavroRtrInitParams p = params();
    EXPECT_EQ(TavroRtrInit(&p), 5);
    // The device is already in use and gives 6 when the other arguments fit. The three calls after
    // it use the same device yet give 3, so the arguments are checked before the device.
    EXPECT_EQ(TavroRtrAddPort(r.a, 0, 0, TAVRO_RTR_PORT_PLAIN, 0), 6);
    EXPECT_EQ(TavroRtrAddPort(r.a, 1, 4, TAVRO_RTR_PORT_PLAIN, 0), 3);  // no instance 1
    EXPECT_EQ(TavroRtrAddPort(r.a, 0, 2, TAVRO_RTR_PORT_CHANNEL, 0), 3);  // no groups
    EXPECT_EQ(TavroRtrAddPort(r.a, 0, 2, TAVRO_RTR_PORT_CNIP, 0), 3);     // port 2 >= port count
    EXPECT_EQ(TavroRtrEnableRtrAlgorithm(0, TAVRO_RTR_LEARNING), 3);
    EXPECT_EQ(TavroRtrDisableRtrAlgorithm(0, TAVRO_RTR_CONFIGURED), 3);  // in use
    EXPECT_EQ(TavroRtrDisableRtrAlgorithm(0, 4), 3);
    EXPECT_EQ(TavroRtrDisableRtrAlgorithm(1, TAVRO_RTR_BRIDGE), 3);
    EXPECT_EQ(TavroRtrDisableRtrAlgorithm(0, TAVRO_RTR_BRIDGE), 0);
    // The same request is refused while BRIDGE is disabled and succeeds once it is enabled again:
    // the algorithm switch also governs what can be chosen over the network.
    EXPECT_EQ(ask(&r.ta, to_a(), hex("6E 02 00 37 01 00 02")), hex("0E"));
    EXPECT_EQ(TavroRtrEnableRtrAlgorithm(0, TAVRO_RTR_BRIDGE), 0);
    EXPECT_EQ(ask(&r.ta, to_a(), hex("6E 02 00 37 01 00 02")), hex("2E"));
    EXPECT_EQ(TavroRtrRemovePort(r.a), 14);  // started
    // A shutdown with started sides changes nothing.
    EXPECT_EQ(TavroRtrShutdown(), 14);
    // The far side and the receive filter bit must both survive the refused shutdown.
    EXPECT_EQ(TavroRtrGetFarSide(r.a), r.b);
    uint32_t filter = 0;
    ASSERT_EQ(KdiGetFilter(r.a, &filter), KDI_OK);
    EXPECT_NE(filter & 0x1000u, 0u);
  });
}

TEST(RouterInst, TheTableDump) {
  run(board(), [] {
    Router r;
    start(&r);
    // Entry 33 falls in the dump's second row, which starts at 032, as its second column.
    on_stack([] { rtrCtx->instances[0].ram.t[rtr_table(0, 0, 0) + 33] = 1; });
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_EQ(TavroRtrDumpTables(out), 0);
    // Closing the stream completes text and size; the buffer then belongs to the test, which
    // copies and frees it.
    std::fclose(out);
    const std::string s(text, size);
    std::free(text);
    char head[256];
    std::snprintf(head, sizeof head,
                  "\nRouter Configuration\n====================\n\n"
                  "Router Instance 0 Side 0: Port 0 Handle %d Index 0\n"
                  "Router Instance 0 Side 1: Port 1 Handle %d Index 1\n",
                  int(r.a), int(r.b));
    // rfind with position 0 matches at the very start of the text or not at all.
    EXPECT_EQ(s.rfind(head, 0), 0u) << s.substr(0, 300);
    EXPECT_NE(s.find("Algorithm: RAM: CONFIGURED EEPROM: CONFIGURED\nStatus: ONLINE/ENABLED\n"
                     "Flood: Side 0: 0 Side 1: 0\n"
                     "Domain 0/Side 0: Len: 1 ID: 4b 00 00 00 00 00\n"
                     "Domain 1/Side 0: Len: 255 ID: unused\n"),
              std::string::npos);
    // Row 000 has 32 zeros; row 032 then starts with entry 32 = 0, entry 33 = 1, entry 34 = 0.
    std::string table = "Domain 0/Side 0 RAM SUBNET\n000:";
    for (int i = 0; i < 32; ++i) table += " 0";
    table += "\n032: 0 1 0";
    EXPECT_NE(s.find(table), std::string::npos);
    EXPECT_NE(s.find("Domain 0/Side 1 EEPROM GROUP\n000: 0"), std::string::npos);
    EXPECT_EQ(s.find("Domain 1/Side 0 RAM"), std::string::npos);  // unused domains have no tables
  });
}

// ---- the CN/IP device ------------------------------------------------------------

struct FakeCnip {
  int opened = 0;
  int32_t slot = -1;
  cnip_cri last{};
  // Copies of the domain entries, two at most. A call with dom_cnt 0 leaves the old ones in place,
  // so an empty list shows in last.dom_cnt and not here.
  cnip_dom doms[2]{};
  int sets = 0;
} g_fake;

// The handle is opaque: the fake calls ignore it and work on g_fake, so it is never used as a real
// instance.
cnip_ccrtr_inst* fake_inst() { return reinterpret_cast<cnip_ccrtr_inst*>(&g_fake); }

// The entries follow the member order of RtrCnipOps: open, register, which hands out slot 3, set,
// and release, which marks the slot -2. Lambdas without captures are needed to serve as plain
// function pointers, hence the global g_fake.
const RtrCnipOps kFakeOps = {
    [](int32_t, cnip_ccrtr_inst** h) {
      ++g_fake.opened;
      *h = fake_inst();
      return int32_t(0);
    },
    [](cnip_ccrtr_inst*) { return int32_t(3); },
    [](cnip_ccrtr_inst*, int32_t slot, const cnip_cri* cri) {
      g_fake.slot = slot;
      g_fake.last = *cri;
      for (int i = 0; i < cri->dom_cnt && i < 2; ++i) g_fake.doms[i] = cri->doms[i];
      ++g_fake.sets;
      return int32_t(0);
    },
    [](cnip_ccrtr_inst*, int32_t) { g_fake.slot = -2; },
};

// Edits the instance and syncs in one go on the stack task, so the router hands over the new
// routing information before the next check.
void sync_with(const std::function<void(RtrInstance&)>& edit) {
  on_stack([&] {
    edit(rtrCtx->instances[0]);
    RouterSyncRAM(0);
  });
}

// The edits add up from step to step: the flood step still runs under LEARNING, and the last one
// has both LEARNING and the flood flag set, yet disabled wins.
TEST(RouterInst, TheCnipSideGetsItsRoutingInformationPerAlgorithm) {
  run(board(), [] {
    g_fake = {};
    RouterSetCnipOps(&kFakeOps);
    TavroRtrInitParams p = params();
    start_stack();
    ASSERT_EQ(TavroRtrInit(&p), 0);
    const KdiHandle a = tavrotest::open_port("KdiPort1"), b = tavrotest::open_port("KdiPort2");
    ASSERT_EQ(TavroRtrAddPort(a, 0, 0, TAVRO_RTR_PORT_PLAIN, 0), 0);
    ASSERT_EQ(TavroRtrAddPort(b, 0, 1, TAVRO_RTR_PORT_CNIP, 0), 0);
    ASSERT_EQ(TavroStart(a, 0), 0);
    ASSERT_EQ(TavroStart(b, 0), 0);
    EXPECT_EQ(g_fake.opened, 1);
    EXPECT_EQ(g_fake.slot, 3);
    // Not online (the halves are unconfigured): flags 1, no domains.
    EXPECT_EQ(g_fake.last.flags, 1);
    EXPECT_EQ(g_fake.last.dom_cnt, 0);
    EXPECT_EQ(g_fake.last.router_type, TAVRO_RTR_CONFIGURED);
    wiretest::configure(a, {1, 1});
    wiretest::configure(b, {2, 1});
    // CONFIGURED: the CN/IP side's own tables (side 1) as masks.
    sync_with([](RtrInstance& in) {
      // Entry n becomes bit n % 8 of byte n / 8: 9 gives byte 1, value 0x02, and 255 gives byte
      // 31, value 0x80.
      in.ram.t[rtr_table(1, 0, 0) + 9] = 1;
      in.ram.t[rtr_table(1, 1, 0) + 255] = 1;
    });
    ASSERT_EQ(g_fake.last.dom_cnt, 1);
    EXPECT_EQ(g_fake.last.flags, 0);
    EXPECT_EQ(g_fake.doms[0].len, 1);
    EXPECT_EQ(g_fake.doms[0].id[0], 0x4B);
    EXPECT_EQ(g_fake.doms[0].subnet_mask[1], 0x02);
    EXPECT_EQ(g_fake.doms[0].group_mask[31], 0x80);
    EXPECT_EQ(g_fake.last.nid_cnt + g_fake.last.sn_cnt, 0);
    // BRIDGE ignores the two listed entries and fills the masks with ones.
    sync_with([](RtrInstance& in) { in.ram_alg = TAVRO_RTR_BRIDGE; });
    EXPECT_EQ(g_fake.doms[0].subnet_mask[0], 0xFF);
    EXPECT_EQ(g_fake.doms[0].group_mask[17], 0xFF);
    EXPECT_EQ(g_fake.last.router_type, TAVRO_RTR_BRIDGE);
    sync_with([](RtrInstance& in) { in.ram_alg = TAVRO_RTR_REPEATER; });
    EXPECT_EQ(g_fake.last.flags, 0x80);
    // The mask held 0xFF after the BRIDGE step, so the zero shows that the domain was written
    // anew.
    EXPECT_EQ(g_fake.doms[0].subnet_mask[0], 0x00);
    sync_with([](RtrInstance& in) { in.ram_alg = TAVRO_RTR_LEARNING; });
    EXPECT_EQ(g_fake.last.dom_cnt, 0);
    sync_with([](RtrInstance& in) { in.flood[0] = 1; });
    EXPECT_EQ(g_fake.last.router_type, 3);
    sync_with([](RtrInstance& in) { in.disabled = 1; });
    EXPECT_EQ(g_fake.last.router_type, 0);
    EXPECT_EQ(g_fake.last.flags, 0);
    EXPECT_EQ(g_fake.last.dom_cnt, 0);
    // The fake calls stay registered until the stack has stopped, because stopping is what
    // releases the slot.
    tavrotest::stop_stack();
    EXPECT_EQ(g_fake.slot, -2);  // released at the end
    RouterSetCnipOps(nullptr);
  });
}

}  // namespace

namespace {

// Needs no CN/IP calls registered at its start; the earlier test has to unregister its own for the
// first refusal to be 11.
TEST(RouterInst, AFailedCnipPortLeavesNoTrace) {
  run(board(), [] {
    g_fake = {};
    RtrCnipOps ops = kFakeOps;
    // Opening still succeeds and registering fails, so the port is refused halfway and the router
    // must undo what it had set up.
    ops.cri_register = [](cnip_ccrtr_inst*) { return int32_t(-1); };
    TavroRtrInitParams p = params();
    start_stack();
    ASSERT_EQ(TavroRtrInit(&p), 0);
    const KdiHandle a = tavrotest::open_port("KdiPort1"), b = tavrotest::open_port("KdiPort2");
    ASSERT_EQ(TavroRtrAddPort(a, 0, 0, TAVRO_RTR_PORT_PLAIN, 0), 0);
    EXPECT_EQ(TavroRtrAddPort(b, 0, 1, TAVRO_RTR_PORT_CNIP, 0), 11);  // no CN/IP calls registered
    RouterSetCnipOps(&ops);
    EXPECT_EQ(TavroRtrAddPort(b, 0, 1, TAVRO_RTR_PORT_CNIP, 0), 12);
    // The other half still sees no partner after both failures.
    EXPECT_EQ(TavroRtrGetFarSide(a), 0u);
    // The side is free again: the port goes in as a plain one.
    EXPECT_EQ(TavroRtrAddPort(b, 0, 1, TAVRO_RTR_PORT_PLAIN, 0), 0);
    EXPECT_EQ(TavroRtrGetFarSide(a), b);
    // ops is local to this lambda, so it is unregistered before it goes out of scope.
    RouterSetCnipOps(nullptr);
  });
}

}  // namespace

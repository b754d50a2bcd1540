// Escape requests (code 0x7D) to node B: the registry, the stack's module
// 0x80 and the chip's module 0x81, requests that are not theirs, and the
// proxy to another device's node.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tavro/escmod.h"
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

// An escape request: code 0x7D, the bytes, the byte that makes their sum 0.
Bytes esc(const Bytes& body) {
  Bytes a{0x7D};
  uint8_t sum = 0;
  for (uint8_t b : body) {
    a.push_back(b);
    sum = uint8_t(sum + b);
  }
  a.push_back(uint8_t(0x100 - sum));
  return a;
}

Bytes answer_of(uint8_t code, const Bytes& data) {
  Bytes v{code};
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

struct Case {
  const char* name;
  Bytes apdu;
  Bytes answer;
};

TEST(Esc, TheStacksModule) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    const Case cases[] = {
        {"command 1", esc(hex("80 01")), hex("3D 04 00 00 00")},
        {"module 1 without the sum", hex("7D 01 01"), hex("3D 80 00 01 00 00 00")},
        {"a bad sum: left to network management", hex("7D 80 01 00"), hex("1D")},
        {"a wrong length", esc(hex("80 01 00")), hex("1D")},
        {"an unknown command", esc(hex("80 0E")), hex("1D")},
        {"the module list", esc(hex("80 05")), hex("3D 02 80 08 81 02")},
        {"device index and count", esc(hex("80 06")), hex("3D 01 02 00 00")},
        {"counters past the 104 bytes", esc(hex("80 02 01 00 64 05")), hex("1D")},
        {"counters of a device that is not there", esc(hex("80 02 05 00 00 04")), hex("1D")},
        {"an error log entry past the log", esc(hex("80 03 00 40")), hex("1D")},
        {"reset 2", esc(hex("80 0A 02")), hex("1D")},
        {"the mask of a module not listed", esc(hex("80 0C 90")), hex("1D")},
        {"the mask of the chip's module", esc(hex("80 0C 81")), hex("3D FF FF FF FF")},
        {"the serial", esc(hex("80 08")), hex("3D 53 45 52 49 41 4C 2D 30 30 30 30 31")},
        {"a proxy of 3 bytes", esc(hex("80 07")), hex("1D")},
        {"a proxy of 4 bytes", esc(hex("80 07 00")), hex("1D")},
        {"a proxy to a device that is not there", esc(hex("80 07 05 51")), hex("1D")},
    };
    on_stack([] { ESCSetSerial(reinterpret_cast<const uint8_t*>("SERIAL-00001")); });
    for (const Case& c : cases) EXPECT_EQ(ask(&n, to_b(), c.apdu), c.answer) << c.name;
    Bytes counters = ask(&n, to_b(), esc(hex("80 02 01 00 00 68")));
    ASSERT_EQ(counters.size(), 105u);  // 26 counters
    EXPECT_EQ(counters[0], 0x3D);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 03 FF FF"))).size(), 9u);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 09"))).size(), 5u);
    Bytes info = ask(&n, to_b(), esc(hex("80 0B 01")));
    ASSERT_EQ(info.size(), 34u);
    EXPECT_EQ(info[1], 0x03);  // there and running
    EXPECT_EQ(std::string(info.begin() + 2, info.begin() + 10), "KdiPort2");
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 0B 07"))), answer_of(0x3D, Bytes(33, 0)));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 0D"))).size(), 21u);
    // The interface reset answers.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 0A 01"))), hex("3D"));
    EXPECT_EQ(GetQnCtxFromHandle(n.b)->node.flags.reset_cause, TAVRO_RESET_CAUSE_SOFTWARE);
  });
}

TEST(Esc, TheChipsModule) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 01 01"))).size(), 4u);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 01 02"))), hex("1D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 05 01 00 00 00 78"))), hex("1D"));  // register 120
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 05 01 00 00 00 9E"))), hex("1D"));  // 158
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 05 01 00 00 00 60"))).size(), 2u);
    // The 110-byte transfer form: its last two bytes, not one more.
    Bytes tail = ask(&n, to_b(), esc(hex("81 02 01 00 6C 02")));
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 02 01 00 6D 02"))), hex("1D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 03 01 00 6D 02 00 00"))), hex("1D"));
    // A write shorter than its count writes nothing.
    Bytes form = ask(&n, to_b(), esc(hex("81 02 01 00 07 04")));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 03 01 00 07 04 11 22"))), hex("1D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 02 01 00 07 04"))), form);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 03 01 00 07 04 00 00 00 10"))), hex("3D 00 00 00 10"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 02 01 00 07 04"))), hex("3D 00 00 00 10"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 04 01"))), hex("3D"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 06 01 00 00 00 00 04"))).size(), 5u);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("81 06 01 00 00 07 FE 02"))), hex("1D"));  // to 2048
  });
}

int handler(TavroMsgIn* r) {
  if (r->code != ESC_CODE || r->length < 1 || r->data[0] != 0x85) return 1;
  TavroRespOut* resp = TavroAllocRespOut(r, 1, ESC_OK);
  if (resp != nullptr) resp->data[0] = r->dev_index;
  TavroConfirmPacket(r);
  return 0;
}

TEST(Esc, AModuleRegisteredPerDevice) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    int r[4] = {};
    on_stack([&] {
      r[0] = ESCRegisterNmModuleEx(0x85, 3, nullptr, handler, n.a);
      r[1] = ESCRegisterNmModuleEx(0x85, 3, nullptr, handler, n.b);
      r[2] = ESCRegisterNmModuleEx(0x85, 3, handler, handler, n.b);  // other handlers
      r[3] = ESCRegisterNmModuleEx(0x86, 1, nullptr, handler, KDI_HANDLE_BASE + 20);  // no such device
    });
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 0C 85"))), hex("3D 00 00 00 03"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 05"))), hex("3D 03 80 08 81 02 85 03"));
    EXPECT_EQ(ask(&n, to_b(), esc(hex("85 01"))), hex("3D 01"));
    on_stack([&] { r[0] = ESCDeregisterNmModuleEx(0x85, nullptr, handler, n.b); });
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 0C 85"))), hex("3D 00 00 00 01"));
    // Not the module of this device any more: left to network management.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("85 01"))), hex("1D"));
    on_stack([&] { r[0] = ESCDeregisterNmModuleEx(0x85, nullptr, handler, n.a); });
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 05"))), hex("3D 02 80 08 81 02"));
  });
}

TEST(Esc, AProxyToAnotherDevicesNode) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    // Query Status of device 0 (node A), through B.
    Bytes a = ask(&n, to_b(), esc(hex("80 07 00 51")), 30);
    ASSERT_EQ(a.size(), 17u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 2), hex("3D 31"));
    EXPECT_EQ(a[14], 0x80);  // version 128
    // A request the node does not answer: the proxy fails.
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 07 00 61 00")), 30), hex("1D"));
    // The proxied request is not authenticated when the tool's was not: a
    // node that wants authenticated management refuses it.
    ASSERT_EQ(TavroNMRequiresAuth(n.a, 1), 0);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 07 00 6A 00")), 30), hex("1D"));
    EXPECT_EQ(GetQnCtxFromHandle(n.a)->node.flags.last_error, 160);
  });
}

// On a configured node that wants authenticated management neither the
// modules nor network management take an unauthenticated escape request.
TEST(Esc, UnauthenticatedEscapesAreRefusedWhereAuthenticationIsRequired) {
  run(tavrotest::ports_board(), [] {
    Nodes n;
    start_nodes(&n);
    ASSERT_EQ(TavroNMRequiresAuth(n.b, 1), 0);
    EXPECT_EQ(ask(&n, to_b(), esc(hex("80 01"))), Bytes{});
    EXPECT_EQ(GetQnCtxFromHandle(n.b)->node.flags.last_error, 160);
  });
}

}  // namespace

// Escape requests and messages from a tool on the channel (1/20) to the
// application's management modules on the stack's two nodes: 0x82 (the
// firmware download), 0x8D (system tags), 0x8E (the flash file system),
// 0x90 (the Brisa configuration, on node A) and 0x8C (the DravelRtr
// configuration, on node B), over a device configuration in its NV area.
// Every answer must be the success or the failure of the request's code,
// and no request may stop the board (the requests that reset it are not
// sent: the stack's board reset, the configuration modules' command 7;
// nor a download start, whose preparation rearranges the flash in a
// thread of its own).
//
// Input: requests, each a control byte, the module (its index in the list
// above), the download state to begin in, and the arguments (at most 200
// bytes, an 8-bit length).  Control bits 0-1: 0 to A, 1 to B by unique
// id; bit 2: as an acknowledged message; bit 3: with a wrong sum; bit 4:
// the device locked.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "firmware/app/applmgmt.h"
#include "firmware/app/boot.h"
#include "firmware/app/brisacfgmgmt.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/dravelrtrmgmt.h"
#include "firmware/app/ffsmgmt.h"
#include "firmware/app/product.h"
#include "firmware/app/systagmgmt.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "fuzz/support/tavro_nodes.h"
#include "platform/executive/executive.h"

namespace {

using fuzztavro::Bytes;

constexpr size_t kMaxArgs = 200;
constexpr uint8_t kModules[5] = {0x82, 0x8D, 0x8E, 0x90, 0x8C};

void setup() {
  fuzztavro::setup();
  // The device configuration in its NV area, as the main thread maps it.
  bootArg.uiDevCfgNvId = DEVCFG_NV_ID;
  bootArg.pDevCfg = &deviceConfig;
  bootArg.pXcvrCfg = &deviceConfig.xcvr_cfg;
  bootArg.pXcvrState = &deviceConfig.xcvr_state;
  bootArg.pXcvrSelect = &deviceConfig.xcvr_select;
  uint32_t size = 0;
  if (OssiNvMemCreate(DEVCFG_NV_ID, &size, 0) != OSSI_OK ||
      OssiNvMemMap(DEVCFG_NV_ID, &deviceConfig, sizeof deviceConfig, OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    fuzztavro::fail("no device configuration");
  }
  // Two chip ports in the port table; the product runs as a router.
  appConfig = {2, 0, 0, 0};
  if (PortMgmtInit(2) != 0) fuzztavro::fail("no port table");
  for (int32_t p = 0; p < 2; ++p) {
    PortDesc d{};
    std::snprintf(d.device_name, sizeof d.device_name, "KdiPort%d", int(p + 1));
    d.xcvr_type = p == 0 ? 1 : 3;
    d.port_class = PORT_CLASS_CHIP;
    PortAlloc(p, &d);
  }
  bEia709Rtr = 1;
}

Bytes head_for(unsigned to, bool message) {
  Bytes h = {0x01, uint8_t((message ? 0x00 : 0x10) | 0x0C), 0x01, 0x94, 0x00};
  h.insert(h.end(), fuzztavro::kUniqueId, fuzztavro::kUniqueId + 6);
  h.back() = uint8_t(h.back() + (to & 1));
  return h;
}

void check_answers(uint8_t tid) {
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  for (const Bytes& r : fuzztavro::take_frames()) {
    if (r.size() < 6 || ((r[1] >> 4) & 3) != 1 || ((r[1] >> 2) & 3) != 2) continue;
    if (r[4] != 0x01 || (r[5] & 0x7F) != 20) continue;
    const uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    if (r.size() <= off + 1 || (r[off] >> 4 & 7) != 2 || (r[off] & 0x0F) != tid) continue;
    if (r[off + 1] != 0x3D && r[off + 1] != 0x1D) fuzztavro::fail("an escape answer that is neither 3D nor 1D");
  }
}

bool refused_here(uint8_t module, const Bytes& args) {
  if (args.empty()) return false;
  if (module == 0x82 && args[0] == 1) return true;                      // a start: preparation in a thread
  if ((module == 0x90 || module == 0x8C) && args[0] == 7) return true;  // the switch reset resets the board
  return false;
}

void one_input(const uint8_t* data, size_t size) {
  fuzztavro::start();
  std::memset(&deviceConfig, 0, sizeof deviceConfig);
  if (!RegisterApplMgmtModule() || !RegisterFFSMgmtModule() || !RegisterSystagMgmtModule() ||
      !RegisterBrisaBConfigMgmtModuleEx(fuzztavro::node_a()) || !RegisterDravelRtrMgmtModuleEx(fuzztavro::node_b())) {
    fuzztavro::fail("a module does not register");
  }
  CfgMgmtLockForget();
  fuzzin::Reader in(data, size);
  uint8_t tid = 0;
  for (int requests = 0; !in.empty() && requests < 16; ++requests) {
    const uint8_t ctl = in.u8();
    const uint8_t module = kModules[in.u8() % 5];
    const uint8_t state = uint8_t(in.u8() % 9);
    auto bytes = in.chunk(kMaxArgs);
    Bytes args(bytes.begin(), bytes.end());
    if (refused_here(module, args)) continue;
    // The download in a state of the input's choice, without a context
    // (the two threads find none and fail), unless a commit runs.
    if (applDlCtrl.state.load() != APPL_DL_COMMITTING) {
      applDlCtrl.state.store(state == APPL_DL_COMMITTING ? APPL_DL_WRITING : state);
      applDlCtrl.window = 0x10000;
    }
    std::strcpy(deviceConfig.password, (ctl & 0x10) ? "pw" : "");
    Bytes apdu{0x7D, module};
    apdu.insert(apdu.end(), args.begin(), args.end());
    uint8_t sum = 0;
    for (size_t i = 1; i < apdu.size(); ++i) sum = uint8_t(sum + apdu[i]);
    apdu.push_back(uint8_t(-sum + ((ctl & 8) ? 1 : 0)));
    const bool message = (ctl & 4) != 0;
    tid = uint8_t(tid % 15 + 1);
    Bytes f = head_for(ctl & 3, message);
    f.push_back(tid);
    f.insert(f.end(), apdu.begin(), apdu.end());
    fuzztavro::take_frames();
    fuzztavro::send(f, 10);
    check_answers(tid);
  }
  fuzztavro::serve_application(20);
  // A commit thread of this input ends before the next begins.
  for (int i = 0; i < 1000 && applDlCtrl.state.load() == APPL_DL_COMMITTING; ++i) rtems_task_wake_after(1);
  fuzztavro::stop();
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, const std::vector<std::tuple<uint8_t, uint8_t, uint8_t, Bytes>>& requests) {
    fuzzin::Writer w;
    for (const auto& [ctl, module, state, args] : requests) w.u8(ctl).u8(module).u8(state).chunk(args, kMaxArgs);
    s.push_back({name, w.out});
  };
  seed("download", {{0, 0, 1, {0x02, 0, 0, 0, 0, 2, 0xAA, 0xBB}}, {0, 0, 2, {0x03}}, {0, 0, 4, {0x03}},
                    {0, 0, 5, {0x04}}, {0x10, 0, 0, {0x05}}, {0, 0, 0, {0x06}}, {0, 0, 0, {0x07}}});
  seed("systags", {{0, 1, 0, {0x01}}, {0, 1, 0, {0x03, 0, 0, 0, 2}}, {0, 1, 0, {0x04, 0x5A, 0x5A, 0x5A, 0x48, 0x6F, 0x5B, 0x2D}},
                   {0, 1, 0, {0x07, 2, 0, 0, 0, 0x12, 0x40, 1, 0x55}}, {0, 1, 0, {0x08, 2, 0, 0, 0x12, 0x40}},
                   {0x10, 1, 0, {0x08, 0, 0xFF, 0xFF, 0xFF, 0xFF}}});
  seed("ffs", {{0, 2, 0, {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}, {0, 2, 0, {0x02, 0, 0, 3, 0x10, 1, 5, 6}},
               {0, 2, 0, {0x03, 0, 0, 0, 0, 1, 5, 6, 16}}, {0, 2, 0, {0x04, 0, 0, 0, 0, 0, 0, 0, 0x39}},
               {0, 2, 0, {0x05, 0, 0, 0, 1, 0, 0, 0, 0, 0x20}}});
  seed("brisa", {{0, 3, 0, {0x08, 0x70, 0x77, 0}}, {0x10, 3, 0, {0x08, 0x78, 0}}, {0, 3, 0, {0x01, 0}},
                 {0, 3, 0, {0x02, 0, 5, 1, 0x0A}}, {0, 3, 0, {0x0A, 0}}, {0, 3, 0, {0x0C, 5, 4, 3, 2, 0, 0x82}},
                 {0, 3, 0, {0x0E, 0, 0, 10, 0, 0, 5, 255, 0, 0, 0, 10, 0, 0, 1, 0, 0, 0, 0}},
                 {0, 3, 0, {0x12, 0x72, 0x74}}, {0, 3, 0, {0x17, 3}}, {0, 3, 0, {0x18, 1}}, {4, 3, 0, {0x09}}});
  seed("dravel", {{1, 4, 0, {0x01, 1}}, {1, 4, 0, {0x02, 1, 1, 0, 5}}, {1, 4, 0, {0x0E, 1}}, {1, 4, 0, {0x0B, 0}},
                  {1, 4, 0, {0x0F}}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}

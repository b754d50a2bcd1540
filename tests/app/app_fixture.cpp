#include "tests/app/app_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "firmware/app/application.h"
#include "firmware/app/boot.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/product.h"
#include "firmware/app/sysmon.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/k852/k852_be_wendelr.h"
#include "firmware/k852/kdisco_be.h"
#include "firmware/drivers/dinput.h"
#include "firmware/drivers/led.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/lonmark/snvt.h"
#include "firmware/ossi/cbm.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/web/webserver.h"
#include "platform/bsdnet/netif_model.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/hw/adcs7477.h"
#include "platform/hw/csi.h"
#include "platform/hw/ds1340.h"
#include "platform/hw/i2c_bus.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/lm75.h"
#include "platform/hw/macb.h"
#include "platform/hw/mii_phy.h"
#include "platform/hw/quenel.h"
#include "platform/hw/switches.h"
#include "platform/media/cea709.h"
#include "platform/media/lan.h"
#include "tests/support/board_process.h"
#include "tests/support/net_env.h"
#include "tests/support/temp_dir.h"

namespace apptest {
namespace {

OssiSemId g_started = 0;
bool g_run_loop = true;

void test_application() {
  _OssiSemRelease(g_started);
  if (g_run_loop) Application();
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
}

void product_thread(uintptr_t arg, uintptr_t) { Boot(reinterpret_cast<const BootArg*>(arg)); }

bool has_ethernet(uint32_t platform) { return platform == 7 || platform == 11 || platform == 14 || platform == 18; }

// The test process's own loopback address, so that test processes running
// side by side do not meet on the CEA-852 ports.
uint32_t own_loopback() { return testenv::to_net(testenv::host_ip(2)); }

tavrotest::Board stack_board(const Board& b) {
  tavrotest::Board s = tavrotest::ports_board(b.backing_file);
  s.write_boot_flash = b.write_boot_flash;
  s.flash_manufacturer = b.flash_manufacturer;
  s.flash_device = b.flash_device;
  s.channel = b.channel;
  s.ring = b.ring;
  s.channel2 = b.channel2;
  uint32_t flags1 = (b.bootldr_flags & ~0x7F00u) | (b.dips & 0x7F) << 8;
  s.tags = {{2, u16v(b.device_id)}, {15, u16v(b.platform)}, {7, u32v({0, flags1})}};
  for (uint32_t k = 0; k < 2; ++k) {
    std::vector<uint8_t> x = {0, uint8_t(b.xcvr_port)};
    for (uint8_t c : u32v({k == 1 && b.xcvr_type2 != 0 ? b.xcvr_type2 : b.xcvr_type})) x.push_back(c);
    s.tags.push_back({2048 + k, x});
  }
  for (const auto& t : b.tags) s.tags.push_back(t);
  return s;
}

}  // namespace

std::vector<uint8_t> u16v(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

std::vector<uint8_t> u32v(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

// The simulated LAN's directory (and the channels beside it) of this test
// process alone, for every platform: its boards' IP addresses, and the
// stations a test puts on the LAN (the self-test's is on boards without an
// Ethernet port too), meet no other process's.  Made by the test process (a
// child's would outlive it).
namespace {
const std::string& lan_dir() {
  static const std::string dir = testenv::temp_dir("brisa-apptest");
  return dir;
}
}  // namespace

tavrotest::StopSeen run(const Board& b, const std::function<void()>& body) {
  media::cea709::set_runtime_dir(lan_dir());
  tavrotest::StopSeen stop = tavrotest::run(stack_board(b), [&] {
    hw::led_panel::attach(b.platform);
    hw::switches::attach();
    hw::switches::set_dips(uint8_t(b.dips));
    hw::i2c_bus::attach();
    hw::csi::attach();
    if (b.board_devices) {
      hw::lm75::attach();
      hw::ds1340::attach();
      hw::adcs7477::attach();
    }
    _OssiClockGetRTCHwutils(nullptr, OSSI_RTC_START, nullptr);
    if (!b.port2_fitted) hw::quenel::set_answering(tavrotest::port_id(1), false);
    const bool eth = has_ethernet(b.platform);
    if (eth) {
      hw::mii_phy::attach();
      hw::macb::attach();
      media::lan::reset();
      media::lan::connect_macb();
      bsdnet_set_host_address(own_loopback());
    }
    lonmark_snvt_register();
    lonmark_rednode_register();
    lonmark_redtwin_register();
    web_webserver_register();
    // The constructors of the image's start-up table that the product's
    // IP side needs (the test's init task runs none).
    cnip_cc_rtr_startup();
    k852_be_wendelr_startup();
    _OssiSemCreate(&g_started, 0);
    body();
    _OssiSemDelete(g_started);
    g_started = 0;
    SysMonClose();
    // The stack stops before the CN/IP device it sends through, as the
    // system's shutdown orders them.
    if (stackRunning) TavroShutdown();
    TavroWaitStackGone(OSSI_WAIT_FOREVER);
    CNIPServerStop();
    CNIPStop();
    // Nothing in the product stops KDISCO; the test does, before the
    // executive goes.
    if (kdiscoBeCtx != nullptr) kdisco_be_shutdown(kdiscoBeCtx);
    kdiscoBeCtx = nullptr;
    for (const char* name : {"tavro", "kdi_rmtbe", "test-a", "test-b"}) cbm_remove_from_list("shutdown", name, 0);
    led_shutdown();
    dinput_shutdown();
    _OssiClockGetRTCHwutils(nullptr, OSSI_RTC_STOP, nullptr);
    hw::switches::detach();
    hw::led_panel::detach();
  });
  // The devices go once the executive and the threads that read them have.
  if (b.board_devices) {
    hw::adcs7477::detach();
    hw::ds1340::detach();
    hw::lm75::detach();
  }
  hw::csi::detach();
  hw::i2c_bus::detach();
  // The Ethernet side goes once the executive and its driver task have.
  if (has_ethernet(b.platform)) {
    bsdnet_lan_leave();
    bsdnet_shutdown();
    media::lan::reset();
    hw::macb::detach();
    hw::mii_phy::detach();
  }
  return stop;
}

int run_child(const Board& b, const std::function<void()>& body, std::string* out) {
  lan_dir();
  testenv::BoardProcess p;
  if (!p.fork([&] { return tavrotest::child_code(run(b, body)); }, out != nullptr)) return -1000;
  const int r = tavrotest::child_result(p);
  if (out != nullptr) *out = p.output();
  return r;
}

bool start_product(const std::function<void(BootArg&)>& edit, bool run_loop, uint32_t timeout_ms) {
  return launch_product(edit, run_loop) && wait_started(timeout_ms);
}

bool wait_started(uint32_t timeout_ms) { return _OssiSemObtain(g_started, timeout_ms) == OSSI_OK; }

bool launch_product(const std::function<void(BootArg&)>& edit, bool run_loop) {
  static BootArg arg;
  FillBootArg(&arg);
  arg.pfnApplication = test_application;
  // The console's menus read the test process's standard input: a test
  // that wants them sets the hook again (after typing on the console).
  arg.pfnConsole = nullptr;
  if (edit) edit(arg);
  g_run_loop = run_loop;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, 128, 16384, product_thread, reinterpret_cast<uintptr_t>(&arg), 0) != OSSI_OK ||
      _OssiThreadStart(tid) != OSSI_OK) {
    return false;
  }
  return true;
}

void type_on_console(const std::string& text) {
  std::string file = testenv::temp_root() + "/apptest_console_XXXXXX";
  char* name = file.data();
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  ASSERT_NE(std::freopen(name, "rb", stdin), nullptr);
  std::remove(name);
}

void operate_dip_step(uint8_t pattern) {
  for (int waited = 0; waited < 60000; waited += 5) {
    unsigned state[hw::led_panel::kLeds] = {};
    bool red = false, over = false;
    for (const auto& c : hw::led_panel::changes()) {
      state[c.led] = c.state;
      if (state[0] == 2 && state[6] != 0) red = true;
      if (red && state[6] == 0 && state[0] == 0) over = true;
    }
    if (over) break;
    sleep_ms(5);
  }
  hw::switches::set_dips(pattern);
  sleep_ms(5);
  hw::switches::press_button(true);
  sleep_ms(100);
  hw::switches::press_button(false);
}

int quenel_port(int port) { return tavrotest::port_id(port - 1); }

void sleep_ms(uint32_t ms) { _OssiThreadDelay(ms); }

void store_ip_config(const Board& b, const std::function<void(CnipConfigRecord&)>& edit) {
  run(b, [&] {
    static CnipConfigRecord rec;
    bootArg.uiDefIpAddr = 0xC0A801FE;
    bootArg.uiDefNetmask = 0xFFFFFF00;
    bootArg.uiDefGateway = 0xC0A801FE;
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(512, &size, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemMap(512, &rec, sizeof rec, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
    CnipConfigDefaults(&rec);
    edit(rec);
    ASSERT_EQ(OssiNvMemSync(512), OSSI_OK);
  });
}

}  // namespace apptest

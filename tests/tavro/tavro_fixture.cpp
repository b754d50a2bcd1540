/*
 * Sets up a simulated board around one test body and takes it down again. run clears the globals
 * left by an earlier board, records how the CPU stops, builds flash and optional ports inside the
 * executive, calls the body, then ends the stack before it closes files and unmounts storage.
 * run_child does the same in a forked process and turns the recorded stop into an exit code. The
 * helpers that start the stack, open ports or touch OSSI files need the board that run has set up.
 * Board state lives in globals, so a process can hold one run at a time.
 */
#include "tests/tavro/tavro_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_file.h"
#include "firmware/ossi/ossi_hwinit.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/ossi/ossi_wdt.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/tavro_dev.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/support/board_process.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/temp_dir.h"

namespace tavrotest {
namespace {

StopSeen g_stop;
int g_port_ids[2] = {-1, -1};
hw::norflash::Chip* g_chip = nullptr;

// Keeps the first stop only: a later one, such as a shutdown after a reset, must not replace the
// reason the test asks about.
void on_stop(cpu::Stop why, uint32_t code) {
  if (g_stop.stopped) return;
  g_stop = {true, why, code};
}

// The watchdog list and flags are globals that outlive the executive, so run clears them before
// and after each board. Otherwise the next board would find entries for threads that are gone.
void forget_supervision() {
  while (hwWatchdogList != nullptr) {
    HwWatchdogEntry* next = hwWatchdogList->next;
    std::free(hwWatchdogList);
    hwWatchdogList = next;
  }
  hwWatchdogThread = 0;
  hwWatchdogHwStarted = 0;
  hwWatchdogBoost = 0;
}

void attach_ports(const Board& s) {
  hw::quenel::detach_all();
  media::cea709::reset();
  for (unsigned i = 0; i < 2; ++i) {
    hw::quenel::Options o;
    o.base = i == 0 ? hw::quenel::kOnChipBase0 : hw::quenel::kOnChipBase1;
    o.vector = i == 0 ? hw::quenel::kOnChipVector0 : hw::quenel::kOnChipVector1;
    o.unique_id = s.unique_id;
    // Port 2 differs in the last byte only: 0x30 on port 1 gives 0x31 here, and 0xFF would wrap to
    // 0x00 without a carry.
    o.unique_id[5] = uint8_t(o.unique_id[5] + i);
    int id = hw::quenel::attach(o);
    g_port_ids[i] = id;
    const std::string& ch = i == 1 && !s.channel2.empty() ? s.channel2 : s.channel;
    // On a ring both ports share the first channel, so channel2 has no effect.
    if (s.ring) {
      media::cea709::connect_quenel_at(id, s.channel.c_str(), i == 0 ? 0 : media::cea709::kRingEnd);
    } else {
      media::cea709::connect_quenel(id, ch.c_str());
    }
  }
}

void detach_ports() {
  for (uint32_t i = 0; i < KDI_DEVICE_COUNT; ++i) {
    // Closes the devices a body left open while their controllers are still attached; the models
    // go only afterwards.
    if (KdiDevices[i].open_count != 0 && KdiDevices[i].cs != nullptr) KdiClose(KDI_HANDLE_BASE + i);
  }
  media::cea709::reset();
  hw::quenel::detach_all();
}

}  // namespace

hw::norflash::Chip* flash_chip() { return g_chip; }

std::string state_file(const char* name) {
  static const std::string dir = testenv::temp_dir("tavro-state");
  return dir + "/" + name;
}

StopSeen run(const Board& s, const std::function<void()>& body, uint32_t priority) {
  g_stop = {};
  forget_supervision();
  bsp_reset_modules();
  cpu::set_stop_hook(on_stop);
  testenv::run_in_executive([&] {
    tagtest::BoardSetup bs;
    bs.backing_file = s.backing_file;
    bs.write_boot_flash = s.write_boot_flash;
    // Manufacturer 0 keeps the default chip, and flash_device is then ignored.
    if (s.flash_manufacturer != 0) {
      bs.chip = hw::norflash::Config{};
      bs.chip.manufacturer = s.flash_manufacturer;
      bs.chip.device = s.flash_device;
    }
    for (const auto& t : s.tags) bs.ram_overrides.push_back(t);
    tagtest::BoardScope board(bs);
    g_chip = board.b.chip;
    if (s.chip_ports) attach_ports(s);
    ASSERT_EQ(hw_init(), 0);
    // The test's task counts as the main thread of OSSI.
    ossiInitialized = 1;
    ++ossiThreadCnt;
    body();
    // The body may have stopped the stack itself. A shutdown can also time out with the task still
    // alive, so the endless wait follows in either case, before the files and partitions the task
    // may use go away.
    if (stackRunning) TavroShutdown();
    TavroWaitStackGone(OSSI_WAIT_FOREVER);
    CloseErrorLog();
    CfgFileShutdown();
    ossi_nvmem_exit();
    ffs_exit(PARTTAB_SYS0);
    ffs_exit(PARTTAB_USR1);
    if (s.chip_ports) detach_ports();
    ossiUserPartition = ossiSysPartition = PARTTAB_SYS0;
    g_chip = nullptr;
  }, {.priority = priority});
  cpu::set_stop_hook(nullptr);
  forget_supervision();
  ossiInitialized = 0;
  ossiThreadCnt = 0;
  ossiExecSyncWait = 0;
  return g_stop;
}

int child_code(const StopSeen& st) {
  if (!st.stopped || st.why == cpu::Stop::Shutdown) return 0;
  return st.why == cpu::Stop::Reset ? kChildReset : st.why == cpu::Stop::Halt ? kChildHalt : 12;
}

// A child killed by signal 9 gives -9; -1000 lies outside the signal numbers, so a timeout stays
// distinct. The child's output is printed only for the timeout.
int child_result(testenv::BoardProcess& p) {
  const int r = p.wait_exit(kChildLimitMs);
  if (r < 0) {
    std::fprintf(stderr, "%s\n", p.seen().c_str());
    return -1000;
  }
  return p.term_signal() != 0 ? -p.term_signal() : r;
}

// The body works on the child's copy of memory: what it writes to captured variables never reaches
// the parent, which sees only the exit code.
int run_child(const Board& s, const std::function<void()>& body) {
  testenv::BoardProcess p;
  if (!p.fork([&] { return child_code(run(s, body)); })) return -1000;
  return child_result(p);
}

uint8_t start_stack(int32_t n, const std::function<void(TavroInitParams&)>& edit) {
  TavroInitParams p;
  TavroInitStackInitStruct(&p);
  if (edit) edit(p);
  return TavroInit(&n, &p, nullptr);
}

TavroQnInitParams port_params() {
  TavroQnInitParams p{};
  const int32_t w[20] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32, 20000000, 6, 0xCAFE, 0, 0, -1, 0, 0};
  for (int i = 0; i < 20; ++i) p.w[i] = w[i];
  return p;
}

// result is written only once the device has opened, so a caller should preset it. When the
// configuration fails, 0 comes back and the device is not closed here.
KdiHandle open_port(const char* name, TavroQnInitParams* p, int* result) {
  TavroQnInitParams local = port_params();
  if (p == nullptr) p = &local;
  KdiHandle h = TavroOpenQn(name);
  if (h == 0) return 0;
  int r = TavroConfigInterface(h, 10, p, 0);
  if (result != nullptr) *result = r;
  return r == 0 ? h : 0;
}

KdiHandle start_port(const char* name, TavroQnInitParams* p) {
  KdiHandle h = open_port(name, p);
  if (h == 0 || TavroStart(h, 0) != 0) return 0;
  return h;
}

int port_id(int port) { return g_port_ids[port]; }

Board ports_board(const std::string& backing_file) {
  Board b;
  b.chip_ports = true;
  b.backing_file = backing_file;
  return b;
}

void stop_stack() {
  TavroShutdown();
  TavroWaitStackGone(OSSI_WAIT_FOREVER);
}

void flush() {
  _OssiThreadDelay(1);
  CfgFileFlush(OSSI_WAIT_FOREVER);
}

// A missing file and an empty one both give an empty vector; file_exists tells them apart.
std::vector<uint8_t> read_file(uint32_t id) {
  flush();
  OssiFileHandle* f = nullptr;
  if (OssiFileOpen(id, "rb", 0, 0, &f) != OSSI_OK) return {};
  uint32_t size = 0;
  OssiFileStat(f, &size);
  std::vector<uint8_t> v(size);
  uint32_t got = 0;
  if (size != 0) OssiFileRead(f, v.data(), size, &got);
  OssiFileClose(f);
  // Cuts the vector to what was really read, so a short read leaves no zero bytes at the end.
  v.resize(got);
  return v;
}

bool file_exists(uint32_t id) {
  OssiFileHandle* f = nullptr;
  if (OssiFileOpen(id, "rb", 0, 0, &f) != OSSI_OK) return false;
  OssiFileClose(f);
  return true;
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
// failure.
void write_file(uint32_t id, const std::vector<uint8_t>& data) {
  OssiFileHandle* f = nullptr;
  ASSERT_EQ(OssiFileOpen(id, "wb", 0, 0, &f), OSSI_OK);
  uint32_t done = 0;
  if (!data.empty()) {
    ASSERT_EQ(OssiFileWrite(f, data.data(), uint32_t(data.size()), &done), OSSI_OK);
  }
  ASSERT_EQ(OssiFileClose(f), OSSI_OK);
}

void remove_file(uint32_t id) { OssiFileRemove(id, 0, 0); }

// Zero returns at once without giving up the processor.
void sleep_ms(uint32_t ms) {
  if (ms != 0) _OssiThreadDelay(ms);
}

}  // namespace tavrotest

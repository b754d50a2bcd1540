/*
 * Implements the hidden debug menu and the EMC test thread behind it. The menu loop keeps a
 * selected chip port and passes its handle to the register and buffer functions. The EMC mode
 * lives in two bits of the device configuration: the menu steps and stores it, and the thread
 * reads it at the start of each pass, then sends, counts errors or ends. g_emc holds the thread's
 * id and is the sign that one runs, so the thread clears it as its last act before deleting
 * itself.
 */
#include "firmware/app/consoledebug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/app/boardstate.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/consoleio.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ffsmgmt.h"
#include "firmware/app/ident.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/drivers/led.h"
#include "firmware/drivers/rtc.h"
#include "firmware/kdi/kdi.h"
#include "firmware/ossi/ossi.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/router.h"
#include "firmware/routing/stat.h"
#include "firmware/storage/ffs.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"
#include "platform/executive/executive.h"
#include "platform/libc/libc.h"

namespace {

constexpr int kEmcPriority = 128;
constexpr uint32_t kEmcStack = 8192;
constexpr uint32_t kXmtPeriodMs = 200;
constexpr uint32_t kRcvPeriodMs = 2000;
// The longest an EMC thread takes to see a new mode: one RCV pass.
constexpr uint32_t kEmcGoneMs = 10000;
constexpr uint32_t kRedLevel = 6;
constexpr uint32_t kChipPorts = 5;
// Chip handles count up from here with the zero-based port: port 4 is 0x10000004.
constexpr KdiHandle kFirstChip = 0x10000000;
constexpr uint32_t kHeapLimit = 500;
constexpr uint32_t kFileChunk = 256;
constexpr unsigned int kNoFile = 0xFFFFFFFFu;
constexpr uint32_t kRamSize = 2048;
constexpr uint32_t kRamPiece = 16;

// Offsets in the node status record: the CRC error count and the layer-2
// received count (16 bits), the chip's incomplete-frame count (32 bits).
constexpr uint32_t kStatusCrc = 2;
constexpr uint32_t kStatusRcv = 12;
constexpr uint32_t kStatusIncomplete = 36 + 19 * 4;

OssiThreadId g_emc = 0;  // the running EMC thread, 0 none

uint32_t ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// One change of the device configuration (a store that fails is
// reported where it fails).
void store_emc_mode(uint32_t mode) {
  CfgChange change;
  if (DeviceConfig* d = DevCfgEdit(change)) {
    // Clears the two-bit field before setting it, since the old value would otherwise be mixed in:
    // 1 over an old 2 would give 3. The other mode bits stay.
    d->mode = uint8_t((d->mode & ~(3u << DEVCFG_MODE_EMC_SHIFT)) | (mode & 3) << DEVCFG_MODE_EMC_SHIFT);
  }
  change.commit();
}

bool active_chip(uint32_t port) { return PortActive(int32_t(port)) && PortGetClass(int32_t(port)) == PORT_CLASS_CHIP; }

// Capped at kChipPorts, because emc_thread() indexes its fixed arrays with port numbers below this
// count.
uint32_t chip_ports() { return appConfig.uiQnPorts < kChipPorts ? appConfig.uiQnPorts : kChipPorts; }

// Waits until no EMC thread runs, at most the time one takes to see a
// new mode.
void wait_emc_gone() {
  // Gives up after 200 polls of 50 ms, so a return does not prove that the thread has ended.
  for (uint32_t waited = 0; EmcThreadRunning() && waited < kEmcGoneMs; waited += 50) _OssiThreadDelay(ticks(50));
}

// ---- the debug menu's keys ----

void debug_mask() {
  if (!EthPresent()) {
    ConsoleLine("Debug option not enabled!");
    return;
  }
  const uint32_t old = cnip_get_dbg_mask();
  std::printf("Current CNIP debug mask is 0x%08X\nEnter new CNIP debug mask (4 byte hex): ", unsigned(old));
  char line[64];
  if (ui_scan_str(line, sizeof line) != 0 || line[0] == '\0') return;  // kept
  uint8_t b[4] = {};
  if (ui_get_hex_addr(line, b, sizeof b) != 0) {
    ConsoleLine("Invalid input!");
    return;
  }
  // The first byte entered is the most significant: 00 00 01 FF becomes 0x000001FF.
  const uint32_t mask = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  if (mask != 0) {
    std::printf("\nAre you sure you want to enable CNIP debug output (y/n)? ");
    if (ConsoleChoose() != 'y') return;
  }
  std::printf("\nSetting CNIP debug mask to 0x%08X...\n", unsigned(mask));
  std::fflush(stdout);
  cnip_set_dbg_mask(mask);
  CfgChange change;
  if (DeviceConfig* d = DevCfgEdit(change)) d->cnip_dbg_mask = mask;
  change.commit();
}

void dump_registers(KdiHandle h) {
  // Both ends of a range are included. A read error ends its own range only: the break leaves the
  // inner loop and the next range is still tried.
  static constexpr uint32_t kRanges[3][2] = {{0x00, 0x70}, {0x88, 0x9D}, {0xC0, 0xC2}};
  for (const auto& r : kRanges) {
    for (uint32_t reg = r[0]; reg <= r[1]; ++reg) {
      uint8_t v = 0;
      const uint32_t e = KdiReadRegister(h, reg, &v, 1);
      if (e != KDI_OK) {
        std::printf("KdiReadRegister error %u\n", unsigned(e));
        break;
      }
      std::printf("Reg 0x%02X: 0x%02X\n", unsigned(reg), unsigned(v));
    }
  }
}

void dump_ram(KdiHandle h) {
  for (uint32_t addr = 0; addr < kRamSize; addr += kRamPiece) {
    uint8_t b[kRamPiece] = {};
    uint32_t done = 0;
    const uint32_t e = KdiReadRam(h, b, addr, kRamPiece, &done);
    if (e != KDI_OK) {
      std::printf("KdiReadRam error %u\n", unsigned(e));
      return;
    }
    std::printf("Addr 0x%04X: ", unsigned(addr));
    for (uint32_t i = 0; i < kRamPiece; ++i) std::printf(i == 0 ? "%02X" : " %02X", unsigned(b[i]));
    std::printf("\n");
  }
}

void write_register(KdiHandle h) {
  std::printf("Enter Addr and Value in Hex (AAVV): ");
  char line[64];
  if (ui_scan_str(line, sizeof line) != 0 || line[0] == '\0') return;
  uint8_t b[2] = {};
  if (ui_get_hex_addr(line, b, sizeof b) != 0) {
    ConsoleLine("Invalid input!");
    return;
  }
  uint32_t e = KdiWriteRegister(h, b[0], &b[1], 1);
  if (e != KDI_OK) {
    std::printf("KdiWriteRegister error %u\n", unsigned(e));
    return;
  }
  // Reads the register back, so the value printed is what the chip reports and may differ from the
  // one entered.
  uint8_t v = 0;
  e = KdiReadRegister(h, b[0], &v, 1);
  if (e != KDI_OK) {
    std::printf("KdiReadRegister error %u\n", unsigned(e));
    return;
  }
  std::printf("Reg 0x%02X set to 0x%02X\n", unsigned(b[0]), unsigned(v));
}

void dump_rtc() {
  RtcHandle* h = rtc_open("rtc_0");
  const bool ok = h != nullptr && rtc_dump_regs(h) == 0;
  if (h != nullptr) rtc_close(h);
  ConsoleLine(ok ? "OK" : "FAIL");
}

void system_statistics() {
  TavroSysStats s{};
  if (TavroStatGetSysStats(&s) != 0) {
    ConsoleLine("FAILED!");
    return;
  }
  std::printf("\nMemory: %u/%u (Current/Peak)\nCPU   : %u/%u (Current/Peak)\n\n", unsigned(s.memory),
              unsigned(s.peak_memory), unsigned(s.cpu), unsigned(s.peak_cpu));
}

void next_emc_mode() {
  // Steps OFF, XMT, RCV and back to OFF. A stored 3, which is shown as OFF, goes on to XMT: (3 +
  // 1) % 3 = 1.
  const uint32_t mode = (EmcMode() + 1) % 3;
  // Stored before the thread is started, because its first pass reads the mode and would end at
  // once on OFF.
  store_emc_mode(mode);
  // RCV needs no branch: the thread already running for XMT picks up the new mode on its next
  // pass.
  if (mode == EMC_XMT) {
    // A thread told OFF a moment ago may still be in its last pass: XMT
    // starts a new one only once that one has ended.
    wait_emc_gone();
    if (EmcThreadStart() != 0) std::printf("\nCould not start EMC thread!");
  } else if (mode == EMC_OFF) {
    wait_emc_gone();
  }
}

void dump_file() {
  std::printf("Enter file number: ");
  // The preset tells an empty line, which leaves it alone, from a number; file 0xFFFFFFFF can
  // therefore not be chosen.
  unsigned int file = kNoFile;
  if (ui_scan_int(&file) != 0) {
    ConsoleLine("Invalid input!");
    return;
  }
  if (file == kNoFile) return;  // an empty line
  // The files that hold secrets are those the file system module
  // withholds too.
  if (FFSMgmtFileWithheld(file)) {
    std::printf("File %u holds secrets and is not shown!\n", file);
    return;
  }
  uint8_t b[kFileChunk];
  uint32_t at = 0;
  for (;;) {
    const int32_t n = ffs_read(FFS_PARTITION_SYS0, file, at, b, kFileChunk);
    for (int32_t i = 0; i < n; ++i) {
      if (at + uint32_t(i) != 0 && (at + uint32_t(i)) % 16 == 0) std::printf("\n");
      std::printf("%02x ", unsigned(b[i]));
    }
    // A read shorter than a chunk is the last one, so a file of 512 bytes takes three reads, the
    // third giving 0. The chunk size is cast to signed so that a negative result also ends the
    // loop; compared as unsigned it would look like a huge count.
    if (n < int32_t(kFileChunk)) break;
    at += kFileChunk;
  }
  std::printf("\n");
}

void print_debug_menu(uint32_t port) {
  std::printf("\nDebug Menu\n==========\n\n[1] Change CNIP debug mask\n[2] Enable/Disable router debugging\n"
              "[3] Show router tables\n[4] Show memory map\n[5] Enable/Disable switch debugging\n\n"
              "choose Quenel port to debug (%d):\n[6] Quenel port 1\n[7] Quenel port 2\n[8] Quenel port 3\n"
              "[9] Quenel port 4\n[0] Quenel port 5\n\n[a] Quenel registers\n[b] Quenel transfer buffer\n"
              "[c] Write Quenel register\n\n[d] Show ISR stack statistics\n[r] Dump RTC registers\n"
              "[l] System Statistics\n\n[e] EMC Testmode (%s)\n\n[f] Dump files\n\n[q] Quit\n\nPlease choose: ",
              int(port), EmcModeText(EmcMode()));
}

}  // namespace

uint32_t EmcMode() { return (deviceConfig.mode >> DEVCFG_MODE_EMC_SHIFT) & 3; }

// The two-bit field can hold 3, which has no text of its own and reads as OFF; emc_thread()
// likewise ends on it.
const char* EmcModeText(uint32_t mode) {
  static constexpr const char* kText[3] = {"OFF", "XMT", "RCV"};
  return mode < 3 ? kText[mode] : "OFF";
}

bool EmcThreadRunning() { return g_emc != 0; }

int EmcThreadStart() {
  _Thread_Disable_dispatch();
  const bool running = g_emc != 0;
  _Thread_Enable_dispatch();
  if (running) return 0;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kEmcPriority, kEmcStack, emc_thread, 0, 0) != OSSI_OK) return -1;
  // Set before the start: the new thread may run to its end and clear g_emc before
  // _OssiThreadStart() returns, and a later store would leave the id of a deleted thread.
  g_emc = tid;
  if (_OssiThreadStart(tid) != OSSI_OK) {
    g_emc = 0;
    _OssiThreadDelete(tid);
    return -1;
  }
  return 0;
}

// Rereads the mode on each pass, so a change is seen once the pass in progress and its delay are
// over. A mode other than XMT and RCV ends the loop; the tail then puts back the saved port
// states, releases the LEDs still held red and deletes the thread itself.
void emc_thread(uintptr_t, uintptr_t) {
  std::printf("\nEMC thread started");
  std::fflush(stdout);
  uint32_t saved[kChipPorts] = {};
  bool red[kChipPorts] = {};
  // These start at zero, so errors the chip had counted before the first RCV pass light the LED in
  // that pass; the next one releases it if nothing was added.
  uint16_t last_crc[kChipPorts] = {};
  uint32_t last_incomplete[kChipPorts] = {};
  const uint32_t n = chip_ports();
  // The port LED thread shows every chip port online meanwhile.
  if (port_status != nullptr) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!active_chip(i)) continue;
      saved[i] = port_status[i];
      port_status[i] = 1;
    }
  }
  for (;;) {
    const uint32_t mode = EmcMode();
    if (mode == EMC_XMT) {
      for (uint32_t i = 0; i < n; ++i) {
        if (active_chip(i)) TavroSPMessageSend(Port2Qn(int32_t(i)));
      }
      _OssiThreadDelay(ticks(kXmtPeriodMs));
      continue;
    }
    if (mode != EMC_RCV) break;
    for (uint32_t i = 0; i < n; ++i) {
      if (!active_chip(i)) continue;
      uint8_t s[TAVRO_STATUS_SIZE] = {};
      if (TavroRetrieveStatus(Port2Qn(int32_t(i)), s) != 0) continue;
      uint16_t crc = 0, rcv = 0;
      uint32_t incomplete = 0;
      std::memcpy(&crc, s + kStatusCrc, sizeof crc);
      std::memcpy(&rcv, s + kStatusRcv, sizeof rcv);
      std::memcpy(&incomplete, s + kStatusIncomplete, sizeof incomplete);
      if (crc != last_crc[i] || incomplete != last_incomplete[i]) {
        led_set(PortLed(int32_t(i)), kRedLevel, LED_SECOND);
        red[i] = true;
      } else {
        led_release(PortLed(int32_t(i)), kRedLevel);
        red[i] = false;
      }
      last_crc[i] = crc;
      last_incomplete[i] = incomplete;
      // 3 CRC errors against 200 received give 1.50%. With nothing received the division is
      // avoided: errors alone count as 100%, no errors as 0%.
      const double ratio = rcv != 0 ? 100.0 * crc / rcv : (crc != 0 ? 100.0 : 0.0);
      std::printf("%i: rcv=%u crc=%u incomplete=%u crc/rcv=%.2f%%\n", int(i), unsigned(rcv), unsigned(crc),
                  unsigned(incomplete), ratio);
    }
    std::fflush(stdout);
    _OssiThreadDelay(ticks(kRcvPeriodMs));
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (port_status != nullptr && active_chip(i)) port_status[i] = saved[i];
    if (red[i]) led_release(PortLed(int32_t(i)), kRedLevel);
  }
  std::printf("\nEMC thread terminated");
  std::fflush(stdout);
  // Cleared before the thread deletes itself, as nothing runs after that; from here
  // wait_emc_gone() and EmcThreadStart() see no thread.
  _Thread_Disable_dispatch();
  g_emc = 0;
  _Thread_Enable_dispatch();
  _OssiThreadDelete(rtems_task_self());
}

void print_heap(uint32_t limit) {
  // Allocated before the walk, so that the heap does not change while it is read; the list can
  // thus include this block, whose address the info line prints. At least one record is asked for,
  // because malloc(0) may return null.
  auto* rec = static_cast<libc_heap_block*>(std::malloc(sizeof(libc_heap_block) * (limit == 0 ? 1 : limit)));
  if (rec == nullptr) {
    ConsoleLine("print_heap: No memory");
    return;
  }
  bool more = false;
  // Dispatching is off so that no other thread can allocate or free during the walk; the printing
  // waits until it is on again.
  _Thread_Disable_dispatch();
  const long n = libc_heap_walk(rec, limit, &more);
  _Thread_Enable_dispatch();
  if (n < 0) {
    ConsoleLine("print_heap: The heap cannot be walked on this build");
    std::free(rec);
    return;
  }
  uint32_t used = 0;
  for (long i = 0; i < n; ++i) {
    std::printf("heap: %p %6i %c\n", rec[i].address, int(rec[i].size), rec[i].used ? '*' : ' ');
    if (rec[i].used) ++used;
  }
  if (more) std::printf("*** TRUNCATED ***\n");
  std::printf("info: %p\ncnt:  %u\nfree: %u\nused: %u\n", static_cast<void*>(rec), unsigned(n), unsigned(n - used),
              unsigned(used));
  std::fflush(stdout);
  std::free(rec);
}

void ConsoleDebug() {
  uint32_t port = 0;
  for (;;) {
    print_debug_menu(port);
    const int c = ConsoleChoose();
    const KdiHandle h = kFirstChip + port;
    switch (c) {
      case '1':
        debug_mask();
        break;
      case '2':
      case '5':
      case 'd':
        ConsoleLine("Debug option not enabled!");
        break;
      case '3':
        if (TavroRtrDumpTables(stdout) != 0) ConsoleLine("FAILED!");
        break;
      case '4':
        print_heap(kHeapLimit);
        break;
      case '6':
      case '7':
      case '8':
      case '9':
        // Keys 6 to 9 give ports 0 to 3, so key 8 gives 2; key 0 stands for the fifth port.
        port = uint32_t(c - '6');
        break;
      case '0':
        port = 4;
        break;
      case 'a':
        dump_registers(h);
        break;
      case 'b':
        dump_ram(h);
        break;
      case 'c':
        write_register(h);
        break;
      case 'e':
        next_emc_mode();
        break;
      case 'f':
        dump_file();
        break;
      case 'l':
        system_statistics();
        break;
      case 'q':
        return;
      case 'r':
        dump_rtc();
        break;
      default:
        if (ConsoleInputEnded()) return;
        ConsoleLine("Invalid choice!");
    }
    std::fflush(stdout);
  }
}

namespace {

// Run by the startup entry below, so that no thread id is left from an earlier run.
void reset_consoledebug() { g_emc = 0; }

}  // namespace

BSP_STARTUP_ENTRY(app_consoledebug, "consoledebug", 90, nullptr, reset_consoledebug);

/*
 * Brings the device from the init task to its running application, in a fixed order: early board
 * setup, port detection, device configuration, optional self-test, stack, ports, then console and
 * application. MainThread drives the sequence. Detection fills the port table, and the later steps
 * read that table together with the configuration blocks reached through bootArg. Each port is
 * opened, has its transceiver setup loaded, and is initialised and later activated. A port whose
 * bit rate is still unknown is handed to a thread of its own, which does these last steps itself.
 * The autodetection lock keeps that thread, the start and the stack's shutdown apart.
 */
#include "firmware/app/mainthread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "firmware/app/appevent.h"
#include "firmware/app/applmgmt.h"
#include "firmware/app/boardstate.h"
#include "firmware/app/bootsupport.h"
#include "firmware/app/cfgchange.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ffsmgmt.h"
#include "firmware/app/ident.h"
#include "firmware/app/karm.h"
#include "firmware/app/portstart.h"
#include "firmware/app/systagmgmt.h"
#include "firmware/app/upper.h"
#include "firmware/board/startup.h"
#include "firmware/drivers/dinput.h"
#include "firmware/drivers/led.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/ossi/cbm.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/hw/trace.h"

// Set when fewer ports were found than bootArg.uiMinPorts. MainThread then skips the self-test,
// the stack, the ports and their activation, but still runs the console and the application.
uint32_t bPostFailedCritical = 0;
// Set by a chip or transceiver that failed detection, or by CNIPDetect returning 0 or less. The
// start goes on as usual; only the closing message and the error signal differ.
uint32_t bPostFailedNonCritical = 0;

// The setups an operator may be offered. DetectQnPorts walks the whole chain a chip reports but
// adds only ids found here to the port's choices.
const uint32_t kodran_xcvr_list[17] = {9,    10,   14,   15,   114,  115,  154,  201, 210,
                                       1101, 1102, 1105, 1106, 1214, 1215, 2001, 3001};

namespace {

constexpr uint32_t kButtonWatchMs = 10000;
constexpr uint32_t kLedLevels = 11;
constexpr int kMainPriority = 128;
constexpr int kConsolePriority = 128;
constexpr uint32_t kConsoleStack = 8192;
constexpr int kDetectPriority = 253;
constexpr uint32_t kDetectStack = 1024;
constexpr uint32_t kDetectFilter = 0x20019000;
constexpr uint32_t kBackboneXcvr = 154;
constexpr uint32_t kVirtualXcvr = 3001;
constexpr uint8_t kInternalChannelType = 3;
constexpr uint32_t kProgIdChannelByte = 6;
// Bounds the walk along a chip's setup chain, so that a chain leading back into itself cannot hold
// up the start.
constexpr uint32_t kSetupChainLimit = 64;
constexpr const char* kContactLine = "Please contact the Kodran support.";

// The self-test request of this start.
uint32_t g_bist = 0;

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }
void tickle() { OssiWdtTickle(); }
uint32_t ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// A mark of the start's progress on the "steps" trace channel, with the
// milliseconds since power-on.
void step(const char* name) {
  // Checked first, so that the clock is not read while the channel is off.
  if (!hw::trace::on("steps")) return;
  rtems_interval now = 0;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &now);
  hw::trace::line("steps", "%lu %s", static_cast<unsigned long>(now), name);
}

// The program id is kept inside the init words and is edited there as bytes. The pointer leads
// into init and is good only as long as init is.
uint8_t* prog_id(TavroQnInitParams* init) { return reinterpret_cast<uint8_t*>(&init->w[TAVRO_QN_PROGRAM_ID]); }

DeviceConfig* devcfg() { return static_cast<DeviceConfig*>(bootArg.pDevCfg); }

bool listed(uint32_t id) {
  return std::find(std::begin(kodran_xcvr_list), std::end(kodran_xcvr_list), id) != std::end(kodran_xcvr_list);
}

// Until the stack's escape-module registry is in the image, the serial
// number the escape modules answer has nowhere to go.
void EscSetSerial(const uint8_t*) {}

void SetNodeSerial() {
  uint8_t serial[12];
  NodeSerial(GetSerialString(), serial);
  EscSetSerial(serial);
}

// Done: the chip is loaded and the caller goes on to InitPort. Left: an error was reported and the
// port stays down. Detecting: a thread now owns the rest of the port's start. InitPorts skips the
// port for both of the latter.
enum class Load { Done, Left, Detecting };

// Remembers the settings a port was last loaded with, so that LoadTransceiver can tell whether
// they have changed since. The id kept is the selected one, even where a fixed setup was loaded
// instead.
void set_applied(uint32_t port, uint32_t type, uint32_t selected) {
  XcvrAppliedEntry& app = bootArg.pXcvrApplied[port];
  const XcvrCfgBlock& cfg = *bootArg.pXcvrCfg;
  switch (type) {
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
      app.id = selected;
      break;
    case 1:
      app.flags = uint8_t((app.flags & ~1u) | ((cfg.auto_mask >> port) & 1));
      app.id = selected;
      break;
    case 3:
      // Bit 0 holds the backbone mode and bits 1 to 3 the backbone id; the upper four bits are
      // kept. Backbone on with id 5 gives 1 | 5 << 1 = 11.
      app.flags = uint8_t((app.flags & ~0x0Fu) | ((cfg.backbone_mask >> port) & 1) | (cfg.backbone_id[port] & 7) << 1);
      app.id = selected;
      break;
    default:
      report(0x300000b, "Unknown transceiver type");
  }
}

// Backbone mode of an XF/TP-1250 port: the real-time setup with its
// priority slots placed by the backbone id.  The timing words: W2 the
// preamble length, W5 the priority channel time, W6 the priority slot
// start, W7 the slot width; B4 bit 0 keeps the chip's mode.
Load LoadBackbone(uint32_t port, KdiHandle h, TavroQnInitParams* init) {
  uint32_t xport = PortGetXcverPort(int32_t(port));
  KdiSelection sel{};
  // xport indexes sel.id, so a number above 2 is taken as 0.
  if (xport > 2) xport = 0;
  sel.id[xport] = kBackboneXcvr;
  sel.port = xport;
  KdiConfig cfg{};
  // Nothing is loaded yet: this only fetches the setup's words into cfg, which are then adapted
  // and downloaded below.
  if (KdiSelect(h, &sel, nullptr, &cfg, nullptr) != KDI_OK) {
    report(0xe, "Could not download Quenel device");
    return Load::Left;
  }
  uint32_t t = cfg.W(7), k = cfg.W(2);
  uint32_t bbid = bootArg.pXcvrCfg->backbone_id[port] & 7;
  // Each id starts one slot width later, and W5 shrinks by the same amount, so W5 + W6 is equal
  // for all ids. With t = 4 and k = 2 the sum is 28 + 72 + 3 = 103: id 0 gets W6 = 3 and W5 = 100,
  // id 3 gets W6 = 15 and W5 = 88.
  cfg.W(6) = t * bbid + 3;
  cfg.W(5) = 7 * t + std::max(std::max(t, 3u), 8 * k + 56) + 3 - cfg.W(6);
  cfg.b[4] = uint8_t(cfg.b[4] & ~1u);
  if (TavroDownloadQnConfig(h, &cfg, init, 0) != 0) {
    report(0xe, "Could not download Quenel device");
    return Load::Left;
  }
  // Recorded only after the download succeeded; the error paths above leave the old entry as it
  // was.
  bootArg.pXcvrState->downloaded[port] = kBackboneXcvr;
  set_applied(port, 3, bootArg.pXcvrSelect->selected[port]);
  return Load::Done;
}

Load StartDetection(uint32_t port, KdiHandle h, const TavroQnInitParams* init, const char* sd) {
  // The settings are recorded here, before the thread runs; the thread itself adds only the
  // detected and downloaded ids.
  set_applied(port, 1, bootArg.pXcvrSelect->selected[port]);
  auto* ctx = static_cast<AutoDetectCtx*>(std::malloc(sizeof(AutoDetectCtx)));
  OssiThreadId tid = 0;
  if (ctx == nullptr) {
    report(0x300001f, "Could not start auto-detection thread");
    return Load::Left;
  }
  *ctx = {port, h, *init, sd};
  // From a successful start on, the thread owns ctx and frees it; on failure it is freed here.
  // Only the pointer sd is copied, so its string must outlive this call.
  if (_OssiThreadCreate(&tid, kDetectPriority, kDetectStack, BitrateAutoDetectionThread,
                        reinterpret_cast<uintptr_t>(ctx), 0) != OSSI_OK ||
      _OssiThreadStart(tid) != OSSI_OK) {
    std::free(ctx);
    report(0x300001f, "Could not start auto-detection thread");
    return Load::Left;
  }
  return Load::Detecting;
}

// Decides whether the port's transceiver configuration must be loaded into
// the chip, and loads it.
Load LoadTransceiver(uint32_t port, KdiHandle h, TavroQnInitParams* init, const char* sd) {
  const XcvrCfgBlock& cfg = *bootArg.pXcvrCfg;
  XcvrStateBlock& st = *bootArg.pXcvrState;
  const uint32_t sel = bootArg.pXcvrSelect->selected[port];
  const XcvrAppliedEntry& app = bootArg.pXcvrApplied[port];
  const uint32_t dl = st.downloaded[port];
  const uint32_t det = st.detected[port];
  const bool autod = (cfg.auto_mask >> port) & 1;
  const bool bb = (cfg.backbone_mask >> port) & 1;
  const uint32_t type = PortGetXcver(int32_t(port));

  // A downloaded id of 0 means that no load has been recorded for this port, so the comparisons
  // are skipped and a load is forced.
  bool changed = dl == 0;
  if (!changed) {
    switch (type) {
      case 2:
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
      case 10:
        changed = sel != app.id;
        break;
      case 1:
        // Reload when detection is on but has no result yet, when detection was switched on or
        // off, or when a fixed selection changed. While detection stays on with a result, a
        // different selection alone does not count.
        changed = (autod && det == 0) || (app.flags & 1) != uint32_t(autod) || (!autod && sel != app.id);
        break;
      case 3:
        // Backbone mode is loaded anew at every start, and once more after it was switched off,
        // because bit 0 of the applied flags still shows it then.
        changed = bb || (app.flags & 1) || sel != app.id;
        break;
      default:
        report(0x300000b, "Unknown transceiver type");
        return Load::Left;
    }
  }
  if (!changed) {
    // With nothing changed, id 0 is tried first. A result of 0 ends here with the records
    // untouched; 18 goes on to a full load as if something had changed; any other result leaves
    // the port down.
    int r = TavroConfigInterface(h, 0, init, 1);
    if (r == 0) return Load::Done;
    if (r != 18) {
      report(0xe, "Could not download Quenel device");
      return Load::Left;
    }
  }
  uint32_t id = 0;
  switch (type) {
    case 1:
      // Detection needs the port to itself for an open-ended time, so a start with a self-test
      // request loads a fixed setup instead. So does a port that already has a detected rate. A
      // selection not valid for this type is replaced by 9.
      if (autod && det == 0 && g_bist == 0) return StartDetection(port, h, init, sd);
      id = XcvrValidForType(1, sel) ? sel : 9;
      break;
    case 2:
      id = 110;
      break;
    case 3:
      // A self-test start loads the ordinary setup even when backbone mode is configured.
      if (bb && g_bist == 0) return LoadBackbone(port, h, init);
      id = XcvrValidForType(3, sel) ? sel : 114;
      break;
    case 4:
      id = 201;
      break;
    case 5:
      id = 210;
      break;
    case 6:
      id = XcvrValidForType(6, sel) ? sel : 1101;
      break;
    case 7:
      id = 1214;
      break;
    case 8:
      id = 2001;
      break;
    case 10:
      id = XcvrValidForType(10, sel) ? sel : 1105;
      break;
    default:
      report(0xb, "Unknown transceiver type");
      return Load::Left;
  }
  if (TavroConfigInterface(h, id, init, 0) != 0) {
    report(0xe, "Could not download Quenel device");
    return Load::Left;
  }
  // This is the id really loaded, whereas set_applied stores the selection. Type 4, for example,
  // records 201 here whatever is selected.
  st.downloaded[port] = id;
  set_applied(port, type, sel);
  return Load::Done;
}

// Internal ports take the indices after the chip and IP ports: with two chip ports and one IP
// port, internal port 0 becomes port 3. Without the board's availability function none is
// allocated.
void AllocInternalPorts() {
  for (uint32_t i = 0; i < appConfig.uiInternalPorts; ++i) {
    if (bootArg.pfnGetNDPortAvailable == nullptr || !bootArg.pfnGetNDPortAvailable(i)) continue;
    PortDesc d{};
    // At most a handful of internal ports: their numbers fit the names.
    std::snprintf(d.device_name, sizeof d.device_name, "KdiNull1-%03u", unsigned(i % 1000));
    std::snprintf(d.display_name, sizeof d.display_name, "Internal %u", unsigned(i % 1000));
    d.xcvr_type = 9;
    d.xcvr_port = 0;
    d.flags = PORT_FLAG_HIDDEN;
    d.port_class = PORT_CLASS_INTERNAL;
    PortAlloc(int32_t(appConfig.uiQnPorts + appConfig.uiIpPorts + i), &d);
  }
}

// Gives the board's self-test a table with one entry per chip port; absent ports keep an all-zero
// entry. The caller must have checked that pfnDefaultBist is set.
void RunSelfTest() {
  const uint32_t qn = appConfig.uiQnPorts;
  // One entry is allocated even for no ports, since calloc may return null for a size of zero and
  // that would be reported as a failure.
  auto* ports = static_cast<BistPortEntry*>(std::calloc(qn == 0 ? 1 : qn, sizeof(BistPortEntry)));
  if (ports == nullptr) {
    report(0x3000027, "Could not start BIST");
    return;
  }
  for (uint32_t i = 0; i < qn; ++i) {
    if (!PortPresent(int32_t(i))) continue;
    uint32_t type = PortGetXcver(int32_t(i)), xport = PortGetXcverPort(int32_t(i));
    // A redundant port stands for two chips, so both entries are filled with the same transceiver
    // data and the second index is skipped. Port 0 yields KdiPort1 and KdiPort2. The bound on i +
    // 1 keeps the pair inside the table.
    if (PortRedundant(int32_t(i)) && i + 1 < qn) {
      for (uint32_t j = i; j <= i + 1; ++j) {
        ports[j].present = 1;
        std::snprintf(ports[j].device_name, sizeof ports[j].device_name, "KdiPort%u", unsigned(j + 1));
        ports[j].xcvr_type = type;
        ports[j].xcvr_port = xport;
      }
      ++i;
      continue;
    }
    ports[i].present = 1;
    std::snprintf(ports[i].device_name, sizeof ports[i].device_name, "%s", PortGetDeviceName(int32_t(i)));
    ports[i].xcvr_type = type;
    ports[i].xcvr_port = xport;
  }
  BistParam param{};
  param.rtc_available = (devcfg()->flags & DEVCFG_FLAG_RTC) ? 1 : 0;
  param.default_dip_mask = bootArg.pfnGetDefaultDipMask != nullptr ? bootArg.pfnGetDefaultDipMask(g_bist) : 0;
  param.qn_ports = qn;
  param.ip_ports = appConfig.uiIpPorts;
  param.ports = ports;
  // A result of 0 means the test failed. That is shown and logged, but neither POST flag is set,
  // so the start continues.
  if (bootArg.pfnDefaultBist(&param) == 0) {
    PrintBootMsg();
    std::printf("System failed built-in self-test!!!\n%s\n", kContactLine);
    std::fflush(stdout);
    for (uint32_t j = 0; j < qn + appConfig.uiIpPorts; ++j) led_set(PortLed(int32_t(j)), 0, LED_SECOND);
    report(0x15, "BIST failed");
  }
  std::free(ports);
  tickle();
}

void StartStack() {
  // Registered before the stack is initialised, and dependent on "cnip_cc", so that karm_shutdown
  // stops the stack before it runs that entry.
  if (cbm_add_to_list("shutdown", "tavro", ShutdownTavro, nullptr, "cnip_cc") != 0) {
    report(0x29, "Could not register shutdown for TAVRO Stack");
  }
  TavroInitParams init;
  TavroInitStackInitStruct(&init);
  if (bootArg.pfnGetStackInit != nullptr) bootArg.pfnGetStackInit(&init);
  int32_t count = int32_t(AppPortCount());
  // A first failure is taken to mean that the stored configuration belongs to another number of
  // ports: it is cleared and the stack is tried once more.
  if (TavroInit(&count, &init, PacketRcvCallback) != 0) {
    report(0x25, "Number of ports changed - Deleting TAVRO configuration");
    int cleared = TavroClearNVMem(0);
    // The second attempt comes first in the condition, so it is made even when clearing failed;
    // either failure is then reported.
    if (TavroInit(&count, &init, PacketRcvCallback) != 0 || cleared != 0) {
      report(0x300000c, "Initialization of TAVRO Stack failed");
    }
  }
  hw::trace::line("boot", "TAVRO stack running");
  if (TavroSetApplDispName(GetProductCodeString()) != 0) report(0x26, "Registration of application name failed");
  // The chain stops at the first module that fails, so the modules after it are not registered.
  if (!RegisterApplMgmtModule() || !RegisterFFSMgmtModule() || !RegisterPortMgmtModule() ||
      !RegisterSystagMgmtModule()) {
    report(0x3000006, "Registration of TAVRO module failed");
  }
  SetNodeSerial();
}

// Runs after StartStack and prepares ports only; MainThread activates them later in a separate
// pass. A port that cannot be opened or loaded is reported and skipped, and the others still
// start.
void InitPorts() {
  const uint32_t external = appConfig.uiQnPorts + appConfig.uiIpPorts;
  for (uint32_t i = 0; i < AppPortCount(); ++i) {
    if (!PortPresent(int32_t(i))) continue;
    TavroQnInitParams init = DefaultQnInit();
    const char* sd = nullptr;
    if (bootArg.pfnGetQnInit != nullptr) bootArg.pfnGetQnInit(int32_t(i), &init, &sd);
    const bool ip = PortGetClass(int32_t(i)) == PORT_CLASS_IP;
    if (i < external) {
      // Ports beyond the transceiver table have no selection and are passed on as 0.
      uint32_t sel = i < APP_XCVR_PORTS ? bootArg.pXcvrSelect->selected[i] : 0;
      if (appUpper.TavroXcvrId2LonMarkChannelType != nullptr) {
        prog_id(&init)[kProgIdChannelByte] = uint8_t(appUpper.TavroXcvrId2LonMarkChannelType(sel));
      }
      // Under DHCP the IP port is left to IpAutoDetection, which receives the prepared init
      // values; MainThread likewise does not call CNIPStart in that case.
      if (ip && DhcpActive()) {
        IpAutoDetection(i, &init, sd);
        continue;
      }
    } else {
      prog_id(&init)[kProgIdChannelByte] = kInternalChannelType;
    }
    KdiHandle h = TavroOpenQn(PortGetDeviceName(int32_t(i)));
    if (h == 0) {
      if (ip) {
        report(13, "Could not open EIA852 port due to bad IP configuration");
      } else {
        report(0x300000d, "Could not open Quenel device");
      }
      continue;
    }
    if (i >= external) {
      if (TavroConfigInterface(h, kVirtualXcvr, &init, 0) != 0) report(0x300000e, "Could not download Quenel device");
    } else if (i >= APP_XCVR_PORTS || LoadTransceiver(i, h, &init, sd) != Load::Done) {
      // Detecting ends up here too: the detection thread calls InitPort and ActivatePort itself,
      // so doing it here as well would start the port twice.
      continue;
    }
    startup::InitPort(i, h, sd, prog_id(&init));
  }
}

}  // namespace

// Turns a serial string of the form digits, dash, hex pairs into twelve bytes.
// "012345-0A1B2C3D4E5F" gives 0, 1, 2, 3, 4, 5, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F. The first part
// is expected to be six digits; with "UNKNOWN" it stays zero, and missing hex pairs stay zero as
// well.
void NodeSerial(const char* s, uint8_t out[12]) {
  std::memset(out, 0, 12);
  if (std::strncmp(s, "UNKNOWN", 7) != 0) {
    for (int i = 0; i < 6 && s[i] != '\0'; ++i) out[i] = uint8_t(s[i] - '0');
  }
  if (const char* dash = std::strchr(s, '-')) {
    const char* p = dash + 1;
    for (int i = 0; i < 6 && *p != '\0'; ++i) {
      char pair[3] = {p[0], p[1], '\0'};
      out[6 + i] = uint8_t(std::strtol(pair, nullptr, 16));
      // A lone last digit is a value of its own, and stepping by one keeps p from passing the
      // terminator: "0A1" gives 0x0A and 0x01.
      p += p[1] == '\0' ? 1 : 2;
    }
  }
}

// The values every port starts from before the board's pfnGetQnInit may change them. Words beyond
// the first twenty are zero.
TavroQnInitParams DefaultQnInit() {
  TavroQnInitParams p{};
  const int32_t w[20] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32, 20000000, 6, TAVRO_INIT_MARKER, 0, 0, -1, 0, 0};
  for (int i = 0; i < 20; ++i) p.w[i] = w[i];
  return p;
}

namespace startup {

void InitSystemPre() {
  uint32_t flags[2];
  ReadBootLdrFlags(flags);
  // The factory reset by button comes before the watchdog is started, so the long wait cannot trip
  // it, and before led_init, which is why the LEDs are driven directly.
  if ((flags[1] & BOOTLDR_BUTTON_RESET) && _dinput_state(DINPUT_BUTTON)) {
    for (uint32_t led = 0; led <= 5; ++led) BoardLedDirect(led, LED_BOTH);
    bool released = false;
    // The button must be released within ten seconds for the erase to happen. If it is still held
    // at the end, the LEDs go off and the device starts normally with its configuration intact.
    const uint32_t limit = ticks(kButtonWatchMs);
    for (uint32_t t = 0; t < limit && !released; ++t) {
      _OssiThreadDelay(1);
      released = !_dinput_state(DINPUT_BUTTON);
    }
    for (uint32_t led = 0; led <= 5; ++led) BoardLedDirect(led, LED_OFF);
    if (released) {
      std::printf("Clearing configuration data...\n");
      std::fflush(stdout);
      if (karm_erase_all_ffs_partitions() != 0) std::printf("Failed to clear configuration data!\n");
      std::printf("Resetting device ...\n");
      std::fflush(stdout);
      _OssiThreadDelay(ticks(500));
      OssiReset();
    }
  }
  if (bootArg.pfnEvalFactoryShell != nullptr) bootArg.pfnEvalFactoryShell();
  // Has to precede the first report of this function; a failure here cannot be logged and goes to
  // FatalError.
  if (TavroInitErrorLog(0) != 0) FatalError("Cannot initialize error log!");
  // From here on the start must tickle the watchdog within MAIN_WATCHDOG_MS, hence the tickle
  // calls after the longer steps. A new slow step needs one too.
  if (OssiWdtStart(ticks(MAIN_WATCHDOG_MS), nullptr) != OSSI_OK) report(0x3000000, "Could not start watch dog");
  tickle();
  if (led_init(kLedLevels, bootArg.uiLedFlashMs) < 0) report(0x3000002, "Could not initialize LED library");
  if (dinput_init() < 0) report(0x3000023, "Could not initialize switch library");
  // The calling thread's id is registered for application events, so this function has to run in
  // the main thread.
  AppEventSetId(rtems_task_self());
  if (_OssiMutexCreate(&autodetectMutex, 0) != OSSI_OK) {
    report(0x3000022, "Could not create mutex for bit-rate auto-detection");
  }
  if (bootArg.pfnInitSystemPre != nullptr) bootArg.pfnInitSystemPre();
}

}  // namespace startup

// Returns 0, or -2 for a failed chip test, -3 for a failed transceiver detection and -1 for other
// errors. When several ports fail, the last failure is returned. An unexpected device error or a
// failed open ends the search at once, leaving later ports unprobed.
int DetectQnPorts(uint32_t count, uint32_t* found, uint8_t avail_mask, uint8_t mni_mask, char* code_string) {
  *found = 0;
  int result = 0;
  size_t len = 0;
  code_string[0] = '\0';
  // The limit is the size of sTransceiverCodeString, so code_string must point to a buffer at
  // least that large. Text that does not fit is cut and the string stays terminated.
  auto append = [&](const char* s) {
    while (*s != '\0' && len + 1 < sizeof sTransceiverCodeString) code_string[len++] = *s++;
    code_string[len] = '\0';
  };
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t port = int32_t(i);
    const unsigned n = (i + 1) % 100;  // at most five chip ports
    led_set(PortLed(port), 1, LED_FIRST);
    char name[PORT_NAME_SIZE];
    std::snprintf(name, sizeof name, "KdiPort%u", n);
    KdiDeviceInfo info{};
    uint32_t r = KdiGetDeviceInfo(name, nullptr, &info);
    // No chip at this position is not an error: it adds "0" to the code string and is not counted.
    if (r == KDI_ERROR_OUT_OF_RANGE) {
      led_release(PortLed(port), 1);
      append("0");
      continue;
    }
    if (r == KDI_ERROR_NO_CHIP) {
      PrintTestStatus(std::printf("Port %u detected (Quenel test failed)", n), 0);
      led_set(PortLed(port), 1, LED_SECOND);
      result = -2;
      continue;
    }
    if (r != KDI_OK) return -1;
    KdiHandle h = KdiOpen(name);
    if (h == 0) return -1;
    KdiSelection sel{};
    KdiXcvrInfo xcvr{};
    // The empty selection makes the chip report its transceiver type and, in next_id, the first
    // setup of its chain.
    if (KdiSelect(h, &sel, &xcvr, nullptr, nullptr) != KDI_OK) {
      KdiClose(h);
      PrintTestStatus(std::printf("Port %u detected (Transceiver detection failed)", n), 0);
      led_set(PortLed(port), 1, LED_SECOND);
      result = -3;
      continue;
    }
    const uint32_t first = xcvr.next_id;
    const uint32_t type = xcvr.type;
    const bool avail = (avail_mask >> i) & 1;
    if (avail) {
      uint32_t id = first;
      // Each answer names the next setup and 0 ends the chain. A failed query only cuts the list
      // of choices short; the port itself is still used.
      for (uint32_t steps = 0; id != 0 && steps < kSetupChainLimit; ++steps) {
        if (listed(id)) PortAddXcvrCfg(port, id);
        KdiSelection s{};
        s.id[0] = id;
        KdiXcvrInfo next{};
        if (KdiSelect(h, &s, &next, nullptr, nullptr) != KDI_OK) {
          report(36, "Could not store transceiver info");
          break;
        }
        id = next.next_id;
      }
    }
    // The first setup is queried again because the transceiver port chosen below must come from it
    // and not from the last setup of the chain.
    KdiSelection again{};
    again.id[0] = first;
    KdiXcvrInfo answer{};
    uint32_t rs = KdiSelect(h, &again, &answer, nullptr, nullptr);
    // Closed before the results are judged, so that a failed query does not leave the handle open.
    uint32_t rc = KdiClose(h);
    if (rs != KDI_OK || rc != KDI_OK) {
      led_set(PortLed(port), 1, LED_SECOND);
      result = -1;
      continue;
    }
    char code[4];
    // The code is in hexadecimal, so channel 10 adds "A" and channel 18 adds "12".
    std::snprintf(code, sizeof code, "%X", unsigned(Xcvr2Chnl(GetDefaultXcvr(type, i)) & 0xFF));
    append(code);
    if (avail) {
      PortDesc d{};
      d.port_class = PORT_CLASS_CHIP;
      d.xcvr_type = type;
      if (count > 1) {
        std::snprintf(d.display_name, sizeof d.display_name, "Port %u", n);
      } else {
        std::snprintf(d.display_name, sizeof d.display_name, "EIA709");
      }
      std::snprintf(d.device_name, sizeof d.device_name, "%s", name);
      // Such a port goes by the name of its first sub-device, which is then the name InitPorts
      // opens.
      if (((mni_mask >> i) & 1) && info.first_sub[0] != '\0') {
        std::snprintf(d.device_name, sizeof d.device_name, "%.15s", info.first_sub);
        d.flags |= PORT_FLAG_MNI;
      }
      if (answer.ports[0]) {
        d.xcvr_port = 0;
      } else if (answer.ports[1]) {
        d.xcvr_port = 1;
      } else {
        // The setup names neither transceiver port, so the port is neither allocated nor counted,
        // though its code is already in the string.
        result = -1;
        continue;
      }
      PortAlloc(port, &d);
    }
    // Ports outside avail_mask count as well, although they were not allocated, so hiding a port
    // does not make MainThread's minimum check fail.
    ++*found;
    PrintTestStatus(std::printf("Port %u detected (%s)", n, GetTransceiverName(type)), 1);
    led_release(PortLed(port), 1);
  }
  uint16_t platform = GetPlatformId();
  // On these boards a second character "0" cuts the string down to its first character: "70"
  // becomes "7".
  if ((platform == 7 || platform == 14) && GetDeviceId() == 10 && code_string[0] != '\0' && code_string[1] == '0') {
    code_string[1] = '\0';
  }
  return result;
}

// Tries the setups of the chain one after another on a listening port until a frame arrives, then
// finishes the port's start. The search has no time limit. The thread takes its values out of ctx
// and frees it at once.
void BitrateAutoDetectionThread(uintptr_t arg, uintptr_t) {
  auto* ctx = reinterpret_cast<AutoDetectCtx*>(arg);
  const uint32_t port = ctx->port;
  const KdiHandle h = ctx->handle;
  TavroQnInitParams init = ctx->init;
  const char* sd = ctx->sd;
  std::free(ctx);
  const uint32_t led = PortLed(int32_t(port));
  uint32_t xport = PortGetXcverPort(int32_t(port));
  if (xport > 2) xport = 0;
  uint32_t id = 0;
  uint32_t found = 0;
  bool tried = false;  // a setup was tried since the chain began again
  while (found == 0) {
    KdiXcvrInfo info{};
    // Id 0 is both where the search begins and the mark of the chain's end. A failed query leaves
    // info zeroed, so next_id is 0 and the chain begins again.
    bool exists = KdiSelectSetupInfo(id, &info) == KDI_OK;
    if (exists && info.ports[xport]) {
      tried = true;
      KdiSelection sel{};
      sel.id[xport] = id;
      sel.port = xport;
      KdiConfig cfg{};
      KdiSelect(h, &sel, nullptr, &cfg, nullptr);
      cfg.W(8) = kDetectFilter;  // receive every frame
      if (KdiSetConfig(h, &cfg, nullptr) != KDI_OK) {
        report(0xe, "Could not download Quenel device");
        led_set(led, 4, LED_SECOND);
        return;
      }
      led_set(led, 4, LED_BOTH);
      _OssiThreadDelay(ticks(1000));
      // One second lit and one dark: each setup listens for about two seconds before the packet
      // length is read.
      led_set(led, 4, LED_OFF);
      _OssiThreadDelay(ticks(1000));
      uint32_t length = 0;
      // A length other than 0 means a frame was received with this setup, so its bit rate fits.
      if (KdiGetPacketLength(h, &length) == KDI_OK && length != 0) {
        found = id;
        break;
      }
    }
    id = info.next_id;
    if (id == 0) {
      // A chain with nothing for this port would otherwise spin.
      if (!tried) _OssiThreadDelay(ticks(1000));
      tried = false;
    }
  }
  led_release(led, 4);
  // Detection listened with a receive-everything filter; it is taken back before the port goes
  // into normal use.
  if (KdiSetFilter(h, 0) != KDI_OK) report(0x300000e, "Could not download Quenel device");
  // Held until the port is active, so that storing the result and starting the port are not mixed
  // with the main start or with ShutdownTavro.
  LockAutodetection();
  // A detected id other than 0 spares the next start the search, and the sync below makes it
  // outlast a power loss.
  bootArg.pXcvrState->detected[port] = uint8_t(found);
  bootArg.pXcvrState->downloaded[port] = found;
  if (OssiNvMemSync(bootArg.uiDevCfgNvId) != OSSI_OK) {
    report(0x3000013, "Could not sync NV memory area for device configuration");
  }
  if (TavroConfigInterface(h, found, &init, 0) != 0) report(0x300000e, "Could not download Quenel device");
  startup::InitPort(port, h, sd, prog_id(&init));
  startup::ActivatePort(port);
  UnlockAutodetection();
  _OssiThreadDelete(rtems_task_self());
  // Reached only if the thread could not delete itself.
  report(0x400001e, "Passing end of bit-rate detection thread");
}

void ConsoleThread(uintptr_t, uintptr_t) {
  if (bootArg.pfnConsole != nullptr) bootArg.pfnConsole();
  report(0x3000012, "Passing end of console thread");
}

// The callback for the "shutdown" list. It takes its own entry off the list, then stops the stack,
// closes the initialised ports and shuts the stack down, in that order, so that no port is closed
// under a running stack.
int ShutdownTavro(const char*, void*, void*, void*) {
  cbm_remove_from_list("shutdown", "tavro", 0);
  // Not released here: a detection thread that finds its rate later stays blocked and cannot start
  // a port on the closed stack.
  if (_OssiMutexObtain(autodetectMutex, OSSI_WAIT_FOREVER) != OSSI_OK) report(0x3000020, "Could not obtain mutex");
  TavroStop(0, 1);
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) {
    if (PortInitialized(i)) TavroCloseQn(Port2Qn(i));
  }
  TavroShutdown();
  return 0;
}

// Most failures are reported and the start carries on, so later steps may run with parts missing.
// The console and the application start even after a failed POST, which keeps the device
// reachable.
int MainThread(uintptr_t, uintptr_t) {
  hw::trace::line("boot", "MainThread");
  step("MainThread");
  std::printf("\n");
  std::fflush(stdout);
  startup::InitSystemPre();
  tickle();
  uint32_t flags[2];
  ReadBootLdrFlags(flags);
  step("InitSystemPre");

  g_bist = bootArg.pfnDefaultDetermineBist != nullptr ? bootArg.pfnDefaultDetermineBist() : 0;
  // A self-test start treats all ports as available, so that hidden ones are tested too; so does a
  // board without a mask function.
  uint32_t avail = g_bist != 0                                  ? 0xFF
                   : bootArg.pfnGetPortAvailableMask != nullptr ? bootArg.pfnGetPortAvailableMask()
                                                                : 0xFF;
  uint32_t mni = bootArg.pfnGetPortMNIMask != nullptr ? bootArg.pfnGetPortMNIMask() : 0;

  // The port table must exist before DetectQnPorts, which allocates ports and adds setups to it.
  if (PortMgmtInit(AppPortCount()) < 0) report(0x3000003, "Could not allocate memory for Quenel detection");
  uint32_t ports = 0;
  int r = DetectQnPorts(appConfig.uiQnPorts, &ports, uint8_t(avail), uint8_t(mni), sTransceiverCodeString);
  if (r == -2) {
    bPostFailedNonCritical = 1;
    report(4, "Quenel test failed");
  } else if (r == -3) {
    bPostFailedNonCritical = 1;
    report(5, "Transceiver detection failed");
  } else if (r != 0) {
    report(0x3000007, "Some internal error occurred while detecting port");
  }
  step("DetectQnPorts");

  // A configuration change cut short by a power loss is finished first:
  // its NV areas are written before anything maps them.
  CfgRecoverAreas();
  // A size still 0 after the call marks an area that has just been created and needs defaults;
  // otherwise it is the size of the existing area.
  uint32_t size = 0;
  if (OssiNvMemCreate(bootArg.uiDevCfgNvId, &size, 0) != OSSI_OK) {
    report(0x3000009, "Could not create NV memory area for device configuration");
  }
  if (size != 0 && size != bootArg.uiDevCfgSize) {
    // Left as it is: only the button's factory reset takes it away.
    report(0x3000009, "Could not map NV memory area for device configuration");
  }
  if (OssiNvMemMap(bootArg.uiDevCfgNvId, bootArg.pDevCfg, bootArg.uiDevCfgSize, OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    report(0x3000009, "Could not map NV memory area for device configuration");
  }
  hw::trace::line("boot", "DeviceConfig %s", size == 0 ? "created" : "found");
  if (size == 0) {
    report(0x100000a, "");
    // The order matters: clear everything, switch bit-rate detection on for all ports, and let the
    // board's own defaults come last so that they win.
    std::memset(bootArg.pDevCfg, 0, bootArg.uiDevCfgSize);
    bootArg.pXcvrCfg->auto_mask = 0xFF;
    if (bootArg.pfnInitDevConfig != nullptr) bootArg.pfnInitDevConfig();
  }
  step("DeviceConfig");

  // The IP port's availability bit follows those of the chip ports: with two chip ports it is bit
  // 2.
  if (EthAvailable() && appConfig.uiIpPorts != 0 && ((avail >> appConfig.uiQnPorts) & 1)) {
    // The size of the result counts the ports and its sign tells failure: -1 adds one port but
    // sets the POST flag, 0 adds none and sets it as well.
    int n = CNIPDetect(uint8_t(mni));
    if (n <= 0) {
      bPostFailedNonCritical = 1;
      n = -n;
    }
    ports += uint32_t(n);
  }
  step("CNIPDetect");

  if (ports < bootArg.uiMinPorts) {
    std::printf("Not enough ports detected ...\n");
    std::fflush(stdout);
    report(8, "Quenel port detection failed");
    bPostFailedCritical = 1;
  }

  // A reference into the mapped configuration: these bits describe the present hardware and are
  // refreshed at each start, then stored by the sync further down.
  uint32_t& word = devcfg()->flags;
  word &= ~0x3u;
  // The board code goes into the top four bits and the other 28 are kept: a code of 3 gives 0x3 in
  // bits 28 to 31.
  word = (word & 0x0FFFFFFFu) | (flags[1] & BOOTLDR_BOARD_CODE) << 28;
  word = RtcAvailable() ? word | DEVCFG_FLAG_RTC : word & ~DEVCFG_FLAG_RTC;
  word = TempSensAvailable() ? word | DEVCFG_FLAG_TEMP_SENSOR : word & ~DEVCFG_FLAG_TEMP_SENSOR;

  // The switches are evaluated before the channel configuration is verified, so whatever they
  // change is covered by the check.
  if (bootArg.pfnEvalDip != nullptr) bootArg.pfnEvalDip(GetDIPSwitch());
  int verified = VerifyChannelConfig();
  if (bootArg.pfnVerifyDevConfig != nullptr) bootArg.pfnVerifyDevConfig(verified);
  AllocInternalPorts();
  tickle();
  step("VerifyDevConfig");

  if (!bPostFailedCritical) {
    // The test runs before the stack opens any port.
    if (g_bist != 0 && bootArg.pfnDefaultBist != nullptr) RunSelfTest();
    if (EthPresent() && !DhcpActive()) CNIPStart(0);
    StartStack();
    step("TavroInit");
    if (bootArg.pfnInitStack != nullptr) bootArg.pfnInitStack();
    InitPorts();
    step("InitPorts");

    tickle();
    if (bootArg.pfnProcessIncomingPacket != nullptr) packetRcvEvent = AppEventRegister(PacketRcvEventHandler);
    // Both handlers are needed, and the two events are registered before the callback, so that a
    // press arriving at once finds valid events.
    if (bootArg.pfnStatusButtonPressed != nullptr && bootArg.pfnStatusButtonReleased != nullptr) {
      buttonPressedEvent = AppEventRegister(StatusButtonEventHandler);
      buttonReleasedEvent = AppEventRegister(StatusButtonEventHandler);
      if (dinput_reg_cb(DINPUT_BUTTON, 1, StatusButtonCallback, 0) < 0) {
        report(0x3000018, "Could not register status button callback function");
      }
    }
    if (bootArg.pfnInitSystemPost != nullptr) bootArg.pfnInitSystemPost();
    tickle();

    // Activation waits until all ports are prepared and pfnInitSystemPost has run. A port still
    // under detection is not initialised yet and is activated by its own thread.
    for (uint32_t i = 0; i < AppPortCount(); ++i) {
      if (PortInitialized(int32_t(i))) startup::ActivatePort(i);
    }
    tickle();
    hw::trace::line("boot", "TAVRO nodes started");
    step("ActivatePorts");
  }

  // Stores the hardware flags and the transceiver records changed during the start, which the next
  // start compares against.
  if (OssiNvMemSync(bootArg.uiDevCfgNvId) != OSSI_OK) {
    report(0x3000013, "Could not sync NV memory area for device configuration");
  }
  // Comes after the ports are active and the configuration is stored; a detection thread with a
  // result may now finish its port.
  UnlockAutodetection();

  PrintBootMsg();
  if (bPostFailedCritical || bPostFailedNonCritical) {
    std::printf("System failed!!!\n%s\n", kContactLine);
    std::fflush(stdout);
    SignalError(5, ticks(500));
    if (bPostFailedCritical) {
      report(0x4000014, "POST failed");
    } else {
      report(0x14, "POST failed");
    }
  } else if (bootArg.pfnPrintBootFinalMsg != nullptr) {
    bootArg.pfnPrintBootFinalMsg();
  }
  step("PrintBootMsg");

  if (bootArg.pfnConsole != nullptr) {
    OssiThreadId tid = 0;
    if (_OssiThreadCreate(&tid, kConsolePriority, kConsoleStack, ConsoleThread, 0, 0) != OSSI_OK ||
        _OssiThreadStart(tid) != OSSI_OK) {
      report(0x3000016, "Could not start console thread");
    }
  }
  tickle();
  // The start is over: the main thread now runs at the same priority as the console thread.
  _OssiThreadSetPriority(rtems_task_self(), kMainPriority);
  if (bootArg.pfnInitDone != nullptr) bootArg.pfnInitDone();
  InitDoneNotificationIP();
  tickle();
  step("InitDone");
  // Expected to run for as long as the device does; its return is reported as an error.
  if (bootArg.pfnApplication != nullptr) bootArg.pfnApplication();
  report(0x3000017, "Passing end of application thread");
  return -1;
}

namespace {

// Clears the POST flags and the self-test request; bootArg and the registered event ids are not
// touched here.
void reset_mainthread() {
  bPostFailedCritical = bPostFailedNonCritical = 0;
  g_bist = 0;
}

}  // namespace

BSP_STARTUP_ENTRY(app_mainthread, "mainthread", 90, nullptr, reset_mainthread);

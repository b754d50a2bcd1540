/*
 * Supplies the product's side of the boot: FillBootArg puts these functions, limits and defaults
 * into the boot record, and the framework calls them between its own steps. VerifyDevConfig
 * settles bEia709Rtr, bRtrAvailable and bMPRouter, on which the later hooks branch, so it has to
 * run before them. InitStack sets up the statistics and either the router or the switch, InitPort
 * adds a port to them before its node starts, and ActivatePort connects the running node to
 * monitoring and the remote interfaces. From then on the status callbacks and PortLedThread turn
 * per-port tables into LED displays and the overload variable.
 */
#include "firmware/app/product.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/app/appevent.h"
#include "firmware/app/application.h"
#include "firmware/app/bist.h"
#include "firmware/app/boardstate.h"
#include "firmware/app/boot.h"
#include "firmware/app/bootsupport.h"
#include "firmware/app/brisacfgmgmt.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/app/console.h"
#include "firmware/app/consoledebug.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/dravelrtrmgmt.h"
#include "firmware/app/factoryshell.h"
#include "firmware/app/ident.h"
#include "firmware/app/swcfg.h"
#include "firmware/app/sysmon.h"
#include "firmware/app/upper.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/drivers/led.h"
#include "firmware/kdi/kdi_rmtbe.h"
#include "firmware/ossi/cbm.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/router.h"
#include "firmware/routing/stat.h"
#include "firmware/routing/switch.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"
#include "platform/hw/trace.h"

// VerifyDevConfig has a case for each of these ids; a new id needs one there too, and the count in
// FillBootArg has to follow.
const uint32_t uiDeviceIds[3] = {10, 11, 16};

namespace {

constexpr uint32_t kAvailTag = 519;
constexpr uint32_t kMniTag = 520;
// The flash, offline and disabled displays each have a level of their own, and a display is set
// and released by its level.
constexpr uint32_t kLedFlashLevel = 9;
constexpr uint32_t kLedFlashMs = 25;
constexpr uint32_t kIpLed = 5;
constexpr uint32_t kOfflineLevel = 8;
constexpr uint32_t kDisabledLevel = 6;
constexpr int kPortLedPriority = 64;
constexpr uint32_t kPortLedStack = 1024;
constexpr int kThreadPriority = 128;
constexpr uint32_t kThreadStack = 8192;
constexpr uint32_t kSysMonPeriodMs = 2000;
constexpr uint32_t kClock50MHz = 50000000;
constexpr uint32_t kClock60MHz = 60000000;

// The nodes' program ids: format 9, the maker's id, device class 0x0105,
// usage 0, the channel type (written per port) and the model.
constexpr uint8_t kProgramIds[5][8] = {
    {0x90, 0x01, 0xB3, 0x01, 0x05, 0x00, 0x00, 0x01},  // IP router with router function
    {0x90, 0x01, 0xB3, 0x01, 0x05, 0x00, 0x00, 0x02},  // IP router, routing only
    {0x90, 0x01, 0xB3, 0x01, 0x05, 0x00, 0x00, 0x03},  // two-port router
    {0x90, 0x01, 0xB3, 0x01, 0x05, 0x00, 0x00, 0x04},  // multi-port router with router function
    {0x90, 0x01, 0xB3, 0x01, 0x05, 0x00, 0x00, 0x05},  // multi-port router, routing only
};

// The five application network variables: name, self-documentation, SNVT
// and its size.
struct AppNv {
  const char* name;
  const char* sd;
  // InitPort keeps eight bits of it, so 255 is the largest type that fits.
  uint32_t snvt;
  // In bytes; InitPort keeps five bits of it, so 31 is the largest size that fits.
  uint32_t size;
};
// InitPort stores the index of entry k in nvIdx[k], so the order here has to agree with the NV_
// constants that index nvIdx.
constexpr AppNv kAppNvs[5] = {
    {"nvoSystemTemp", "system temperature", 39, 2},
    {"nvoSupplyVolt", "supply voltage", 44, 2},
    {"nvoUptime", "uptime", 87, 7},
    {"nvoOverload", "channel overload", 83, 2},
    {"nvoSystemTime", "system time", 84, 7},
};

// Set at the first attempt to build the remote list, even if that attempt fails, so it is not
// repeated before a reset.
bool g_rmt_built = false;
// Set only after KdiRmtBeInit has succeeded; until then a chip port must not register an
// interface.
bool g_rmt_ready = false;
OssiThreadId g_port_led_thread = 0;

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }
uint32_t ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }
// Port indices below this sum are external ports; InitPort treats those from here on as internal.
uint32_t external_ports() { return appConfig.uiQnPorts + appConfig.uiIpPorts; }
// Guards every access to the indicator tables. It also refuses all ports while the tables do not
// exist, because the count is then 0.
bool indicator(int32_t port) { return port >= 0 && uint32_t(port) < uiPortIndicators; }

// Reads a port mask from a tag record. A one-byte record is the mask itself; a longer one holds
// two masks, and element 6 of the DIP switches selects the second. A record 0F 03 gives 0x03 with
// that switch set and 0x0F without it. An empty or unreadable record gives the fallback.
uint32_t tag_mask(uint32_t tag, uint32_t fallback) {
  uint8_t b[8] = {};
  int n = _systag_read(tag, b, sizeof b);
  if (n <= 0) return fallback;
  if (n == 1) return b[0];
  return GetDIPSwitch()[6] ? b[1] : b[0];
}

void start_webserver() {
  if (appUpper.StartWebserver != nullptr) appUpper.StartWebserver();
}

// Also clears up after a partly failed allocation, since free accepts null. The pointers and the
// count are cleared so that a second call does no harm.
void free_indicators() {
  std::free(bPortDisabled);
  std::free(bPortFlooding);
  std::free(bPortOverload);
  std::free(bPortWarning);
  bPortDisabled = bPortFlooding = bPortOverload = bPortWarning = nullptr;
  uiPortIndicators = 0;
}

// The tables are sized by the port table, so every port index the routing
// modules report has its entry.
void make_indicators() {
  free_indicators();
  // A highest index of -1 means no ports, gives 0 here and leaves the tables absent.
  uint32_t n = uint32_t(PortMaxIdx() + 1);
  if (n == 0) return;
  bPortDisabled = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  bPortFlooding = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  bPortOverload = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  bPortWarning = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  if (bPortDisabled == nullptr || bPortFlooding == nullptr || bPortOverload == nullptr || bPortWarning == nullptr) {
    free_indicators();
    return;
  }
  // Set last, once all four tables exist, so a port that passes indicator() may index any of them.
  uiPortIndicators = n;
}

void set_rmt_ifc(uint32_t position, int32_t port) {
  // Ports beyond the transceiver table have no download record and pass 0.
  uint32_t dl = port < int32_t(APP_XCVR_PORTS) ? bootArg.pXcvrState->downloaded[port] : 0;
  if (KdiRmtBeSetIfc(uint8_t(position), Port2Qn(port), dl, uint8_t(PortGetXcverPort(port)), 0, nullptr, 0, nullptr,
                     0) != KDI_OK) {
    report(0x3000107, "Could not register remote KDI BE");
  }
}

// The position of a chip port among the present chip ports.
uint32_t chip_position(int32_t port) {
  // Absent ports and other classes are not counted: with chips at ports 0 and 2 and port 1 absent,
  // port 2 has position 1.
  uint32_t n = 0;
  for (int32_t i = 0; i < port; ++i) {
    if (PortPresent(i) && PortGetClass(i) == PORT_CLASS_CHIP) ++n;
  }
  return n;
}

// Called at every port's activation and does nothing until the IP port is active. The IP port's
// own activation builds the list, starts the back end and registers the chip ports already
// running; a chip port activated later registers itself. The ports may therefore come up in either
// order.
void ExportRemoteInterfaces(int32_t port) {
  const int32_t ip = PortGetClassPort(PORT_CLASS_IP, 0);
  const uint32_t cls = PortGetClass(port);
  if (ip < 0 || !PortActive(ip) || (cls != PORT_CLASS_CHIP && cls != PORT_CLASS_IP)) return;
  if (port != ip) {
    if (cls == PORT_CLASS_CHIP && g_rmt_ready) set_rmt_ifc(chip_position(port), port);
    return;
  }
  if (g_rmt_built) return;
  g_rmt_built = true;
  k852_nic_il_item list[8] = {};
  uint32_t count = 0;
  const uint16_t platform = GetPlatformId();
  // The list has eight entries, so the count is checked as well as the port number.
  for (int32_t i = 0; i < int32_t(appConfig.uiQnPorts) && count < 8; ++i) {
    if (!PortPresent(i) || PortGetClass(i) != PORT_CLASS_CHIP) continue;
    uint32_t kind = 3;
    if (platform == 7 || platform == 11 || platform == 14 || platform == 18) {
      // Only ports 0 and 1 depend on the CPU clock: 50 MHz changes their kind to 4, 60 MHz leaves
      // it at 3, and at another clock the port is left out of the list. Higher ports stay at 3.
      if (i <= 1) {
        uint32_t clk = qn7k_clk_get(0);
        if (clk == kClock50MHz) {
          kind = 4;
        } else if (clk != kClock60MHz) {
          report(0x110, "Unknown CPU frequency detected");
          continue;
        }
      }
    } else {
      report(0x3000108, "Illegal platform ID detected");
      continue;
    }
    list[count] = {kind, count, {}};
    std::snprintf(list[count].name, sizeof list[count].name, "%s", PortGetDisplayName(i));
    ++count;
  }
  if (count == 0) return;
  // The shutdown entry is made before the back end starts, so a started back end is already in the
  // list.
  if (cbm_add_to_list("shutdown", "kdi_rmtbe", ShutdownKdiRmtBe, nullptr, "cnip_cc|tavro") != 0) {
    report(0x115, "Could not register shutdown for KDI BE");
  }
  if (KdiRmtBeInit(cnipBeCtx, count, list) != KDI_OK) {
    report(0x300010f, "Could not init remote KDI BE");
    return;
  }
  g_rmt_ready = true;
  // Catches up on the chip ports that were active before the IP port; later ones take the branch
  // near the top.
  for (int32_t i = 0; i < int32_t(appConfig.uiQnPorts); ++i) {
    if (PortActive(i) && PortGetClass(i) == PORT_CLASS_CHIP) set_rmt_ifc(chip_position(i), i);
  }
}

// Returns the globals to their state before a boot. The two remote flags have to be cleared
// together with the rest, or the next start would skip building the interface list.
void reset_product() {
  bEia709Rtr = bRtrAvailable = bMPRouter = 0;
  free_indicators();
  nvoOverload[0] = nvoOverload[1] = 0;
  for (int32_t& i : nvIdx) i = -1;
  std::free(port_status);
  port_status = nullptr;
  g_rmt_built = g_rmt_ready = false;
  g_port_led_thread = 0;
}

}  // namespace

void FillBootArg(BootArg* arg) {
  // Has to come first, so that the assignments below have the last word on the fields they set.
  InitBootArg(arg);
  arg->pfnDefaultBist = DefaultBist;
  arg->pfnStatusButtonPressed = StatusButtonPressed;
  arg->pfnStatusButtonReleased = StatusButtonReleased;
  arg->pfnProcessIncomingPacket = ProcessIncomingPacket;
  arg->pfnApplication = Application;
  arg->pfnStartFactoryShell = StartFactoryShell;
  arg->pfnEvalFactoryShell = EvalFactoryShell;
  arg->pfnInitSystemPre = InitSystemPre;
  arg->pfnInitDevConfig = InitDevConfig;
  arg->pfnEvalDip = EvalDip;
  arg->pfnVerifyDevConfig = VerifyDevConfig;
  arg->pfnInitStack = InitStack;
  arg->pfnInitPort = InitPort;
  arg->pfnInitSystemPost = InitSystemPost;
  arg->pfnActivatePort = ActivatePort;
  arg->pfnPrintBootFinalMsg = PrintBootFinalMsg;
  arg->pfnConsole = Console;
  arg->pfnInitDone = InitDone;
  arg->pfnGetPortAvailableMask = GetPortAvailableMask;
  arg->pfnGetPortMNIMask = GetPortMNIMask;
  arg->pfnDefaultDetermineBist = DefaultDetermineBist;
  arg->pfnGetDefaultDipMask = GetDefaultDipMask;
  arg->pfnGetStackInit = GetStackInit;
  arg->pfnGetNDPortAvailable = GetNDPortAvailable;
  arg->pfnGetQnInit = GetQnInit;
  arg->pDeviceIds = uiDeviceIds;
  arg->uiDeviceIdCount = 3;
  arg->uiVendorId = 1;
  arg->uiMinPorts = 2;
  arg->uiDefXcvrRs485 = 9;
  arg->uiDefXcvrPlt22 = 1101;
  arg->uiDefXcvrTp1250 = 114;
  arg->uiDevCfgNvId = DEVCFG_NV_ID;
  arg->uiDevCfgSize = sizeof(DeviceConfig);
  arg->uiLedFlashMs = 25;
  // The transceiver pointers below lead into this same deviceConfig, so the framework and the
  // product work on one copy, and its size and NV id above must describe this object.
  arg->pDevCfg = &deviceConfig;
  arg->pXcvrCfg = &deviceConfig.xcvr_cfg;
  arg->pXcvrState = &deviceConfig.xcvr_state;
  arg->pXcvrSelect = &deviceConfig.xcvr_select;
  arg->pXcvrApplied = deviceConfig.applied;
  arg->uiCnipCfgNvId = CNIPCFG_NV_ID;
  arg->uiDefIpAddr = 0xC0A801FE;   // 192.168.1.254
  arg->uiDefNetmask = 0xFFFFFF00;  // 255.255.255.0
  // The same value as the default address, so by default the device names itself as its gateway.
  arg->uiDefGateway = 0xC0A801FE;
  // Covers the start with DHCP; InitDone starts the web server itself when DHCP is not active.
  arg->pfnPostDhcp = start_webserver;
  arg->pfnCnipPreStart = ServerPreStart;
  arg->pfnGetBeParam = GetBeParam;
  arg->pfnGetKDiscoParam = GetKDiscoParam;
  arg->pfnSetKDiscoCfg = SetKDiscoCfg;
}

void InitSystemPre() {
  // A failed read leaves a zero time instead of whatever the call may have written.
  if (_OssiClockGetTOD(&bootTOD) != OSSI_OK) bootTOD = OssiTimeval{};
}

// Without a record all eight ports count as available, whereas the MNI mask below falls back to
// none.
uint32_t GetPortAvailableMask() { return tag_mask(kAvailTag, 0xFF); }
uint32_t GetPortMNIMask() { return tag_mask(kMniTag, 0); }

// Answers 1 only for a present port of a multi-port device with router function, so the flags from
// VerifyDevConfig must be settled before it is asked.
int GetNDPortAvailable(uint32_t index) { return bMPRouter && bRtrAvailable && PortPresent(int32_t(index)) ? 1 : 0; }

void GetStackInit(TavroInitParams* init) {
  static constexpr int kFields[][2] = {{1, 8},    {2, 32}, {3, 8},      {4, 32}, {5, 64}, {6, 128},
                                       {7, 1024}, {8, 1},  {10, 20000}, {11, 0}, {15, 0}, {17, 0}};
  // The pairs hold a field number counted from 1 and its value, hence the minus one: {7, 1024}
  // writes w[6]. Fields without a pair keep what the caller put there.
  for (const auto& f : kFields) init->w[f[0] - 1] = f[1];
}

void GetQnInit(int32_t, TavroQnInitParams* init, const char** sd) {
  static constexpr int kFields[][2] = {{1, 2}, {2, 15}, {3, 5},  {4, 5},  {5, 0}, {8, 1},
                                       {9, 0}, {10, 1}, {11, 0}, {12, 0}, {18, 0}};
  // Numbered from 1 as in GetStackInit, so {18, 0} clears w[17]. The program id is copied
  // afterwards and wins where the two overlap.
  for (const auto& f : kFields) init->w[f[0] - 1] = f[1];
  // Stays -1 for an unknown platform, which then keeps the program id already in the record.
  int row = -1;
  switch (GetPlatformId()) {
    case 7:
    case 11:
    case 14:
    case 18:
      // On platform 7, for instance, a device with router function takes row 0 and one without it
      // row 1. This needs bRtrAvailable from VerifyDevConfig.
      row = bRtrAvailable ? 0 : 1;
      break;
    case 8:
    case 15:
      row = bRtrAvailable ? 3 : 4;
      break;
    case 9:
    case 16:
      row = 2;
      break;
    default:
      report(0x3000108, "Illegal platform ID detected");
  }
  // Copied as raw bytes, so the id keeps the byte order of the table.
  if (row >= 0) std::memcpy(&init->w[TAVRO_QN_PROGRAM_ID], kProgramIds[row], 8);
  *sd = nullptr;
}

void VerifyDevConfig(int) {
  // This one bit decides between router and switch for the whole run: InitStack, InitPort,
  // InitSystemPost and ActivatePort all branch on the flag.
  bEia709Rtr = (deviceConfig.mode & DEVCFG_MODE_ROUTER) ? 1 : 0;
  hw::trace::line("boot", "%s", bEia709Rtr ? "configured router" : "learning switch");
  if (appConfig.uiIpPorts != 0) cnip_set_dbg_mask(deviceConfig.cnip_dbg_mask);
  switch (GetDeviceId()) {
    case 10:
    case 11:
      bRtrAvailable = 1;
      break;
    case 16:
      // This device has no router function to offer, yet bEia709Rtr may still be 1, since that
      // comes from the mode alone.
      bRtrAvailable = 0;
      if (appUpper.RedNodeEnableIf != nullptr) {
        int r = appUpper.RedNodeEnableIf();
        if (r == -1) report(0x114, "Activating redundant mode failed");
        if (r == -2) report(0x3000114, "Activating redundant mode failed");
      }
      break;
    default:
      report(0x300010d, "Illegal device ID detected");
  }
  switch (GetPlatformId()) {
    case 2:
    case 7:
    case 8:
    case 11:
    case 14:
    case 15:
    case 18:
      // Three present ports make a multi-port device, two do not.
      bMPRouter = PortGetPresentCnt() > 2 ? 1 : 0;
      break;
    case 3:
    case 5:
    case 9:
    case 16:
      // These platforms are never multi-port, however many ports are present.
      bMPRouter = 0;
      break;
    default:
      report(0x3000108, "Illegal platform ID detected");
  }
}

void InitStack() {
  // The callbacks registered below use these tables, so they are built first. If memory runs out,
  // indicator() turns those callbacks away and the boot goes on without port indicators.
  make_indicators();
  nvoOverload[0] = nvoOverload[1] = 0;
  // Sized by the highest port index and not by the number of present ports, because InitPort adds
  // ports under their own index.
  TavroStatInitParams sp{PortMaxIdx() + 1, StatErrorCb, StatStatusCb, StatActivityCb, 0};
  switch (TavroStatInit(&sp)) {
    case 0:
      break;
    case 1:
    case 2:
      report(0x481, "Internal error when initializing statistics module");
      break;
    case 3:
      report(0x3000482, "Could not allocate system resources forEIA709 statistics module");
      break;
    case 4:
      report(0x3000480, "Could not allocate memory for EIA709 statistics module");
      break;
    case 5:
      report(0x483, "Statistics module already initialized");
      break;
    default:
      report(0x3000484, "Unknown error occured when initializing statistics module");
  }
  // Only one of the two routing modules is initialised, and InitPort picks its module by the same
  // flag, so the flag must not change in between.
  if (bEia709Rtr) {
    // The router reaches the CEA-852 device of its CN/IP port through these.
    static const RtrCnipOps kCnipOps{
        .open = cnip_ccrtr_open,
        .cri_register = cnip_cc_cri_register,
        .cri_set = cnip_cc_cri_set,
        .cri_release = cnip_cc_cri_release,
    };
    RouterSetCnipOps(&kCnipOps);
    // There are as many instances as external ports. On a multi-port device InitPort gives each
    // instance an external and an internal port.
    TavroRtrInitParams rp{
        int32_t(external_ports()), int32_t(bMPRouter), PortMaxIdx() + 1, RouterErrorCb, RouterStatusCb, nullptr, 0};
    switch (TavroRtrInit(&rp)) {
      case 0:
        break;
      case 3:
      case 4:
        report(0x386, "Internal error when initializing router module");
        break;
      case 5:
        report(0x396, "Router module already initialized");
        break;
      case 7:
        report(0x3000381, "Could not allocate memory for EIA709 router configurations");
        break;
      case 8:
        report(0x3000380, "Could not create NV memory area for EIA709 router configuration");
        break;
      case 9:
        report(0x3000384, "Could not sync NV memory area for EIA709 router configuration");
        break;
      default:
        report(0x3000393, "Unknown error occured when initializing router module");
    }
  } else {
    TavroSwInitParams wp{
        PortMaxIdx() + 1, int32_t(bMPRouter), SwitchErrorCb, SwitchStatusCb, nullptr, ValidatePwdFn, 0};
    switch (TavroSwInit(&wp)) {
      case 0:
        break;
      case 1:
      case 2:
        report(0x415, "Internal error when initializing switch module");
        break;
      case 3:
        report(0x419, "Sw module already initialized");
        break;
      case 5:
        report(0x3000413, "Could not allocate memory for switch configurations");
        break;
      case 7:
        report(0x300040b, "Could not create NV memory area for switch configuration");
        break;
      case 8:
        report(0x300040a, "Could not sync NV memory area for switch configuration");
        break;
      default:
        report(0x3000418, "Unknown error occured when initializing switch module");
    }
  }
}

// Prepares one port's node: the variables first, then statistics, then routing, then the device's
// management module. It has to run before the node is started, since the statistics, router and
// switch modules report a port that is already active as an error.
void InitPort(int32_t port) {
  const KdiHandle h = Port2Qn(port);
  // Every port gets the same five variables, but nvIdx has one slot per variable and not per port.
  // The code thus relies on each node giving a variable the same index.
  for (int k = 0; k < 5; ++k) {
    const AppNv& nv = kAppNvs[k];
    // A size of 2 gives 0x10 | 0x80 = 0x90, and a size of 7 gives 0x10 | 0x1C0 = 0x1D0.
    TavroNvAttributes attr = 1u << 4 | (nv.size & 0x1F) << 6;  // output, its length
    // Type 39 is 0x27, which shifted by seven is 0x1380, so the word becomes 0x1381.
    TavroNvSnvtInfo info = 1u | (nv.snvt & 0xFF) << 7;         // with the extension
    TavroNvExtension ext{};
    ext.flags = 0x4 | 0x8;  // name and description
    std::snprintf(ext.name, sizeof ext.name, "%s", nv.name);
    std::snprintf(ext.description, sizeof ext.description, "%s", nv.sd);
    if (TavroCreateNv(h, &nvIdx[k], 0, &attr, &info, &ext) != 0) {
      report(0x3000109, "Could not create network variable");
      // Stops at the first failure, so the variables after it are not created on this port; the
      // port itself is still added to the modules below.
      break;
    }
  }
  const bool internal = uint32_t(port) >= external_ports();
  // The internal ports of a multi-port device stay out of the statistics.
  if (!(bMPRouter && internal)) {
    switch (TavroStatAddPort(h, port, PortGetXcver(port))) {
      case 0:
        break;
      case 1:
      case 2:
        report(0x481, "Internal error when adding port to stat module");
        break;
      case 6:
        report(0x485, "Port already added to statistic module");
        break;
      case 7:
        report(0x486, "Port active before added to statistic module");
        break;
      default:
        report(0x3000484, "Unknown error occured when initializing statistic port");
    }
  }
  if (bEia709Rtr) {
    int32_t instance = 0, side = TAVRO_RTR_PORT_PLAIN;
    if (bMPRouter) {
      // Pairs the ports: with four external ports, port 2 and internal port 6 both belong to
      // instance 2, the first on the plain side and the second on the channel side.
      instance = internal ? port - int32_t(external_ports()) : port;
      side = internal ? TAVRO_RTR_PORT_CHANNEL : TAVRO_RTR_PORT_PLAIN;
    }
    // Overrides the side chosen above but leaves the instance as it is.
    if (PortGetClass(port) == PORT_CLASS_IP) side = TAVRO_RTR_PORT_CNIP;
    switch (TavroRtrAddPort(h, instance, port, side, 0)) {
      case 0:
        break;
      case 3:
      case 4:
        report(0x386, "Internal error when adding port to router");
        break;
      case 6:
        report(0x394, "Router port already added");
        break;
      case 11:
        report(0x3000382, "Could not access CNIP module");
        break;
      case 12:
        report(0x3000383, "Could not register CNIP instance");
        break;
      case 13:
        report(0x385, "Too many ports for router");
        break;
      case 14:
        report(0x395, "Port active before added to router");
        break;
      default:
        report(0x3000393, "Unknown error occured when initializing router instance");
    }
    // Device 16 must not run as bridge or repeater, so both algorithms are disabled for the
    // instance. If the first call fails, the second is not made.
    if (GetDeviceId() == 16 && (TavroRtrDisableRtrAlgorithm(instance, TAVRO_RTR_BRIDGE) != 0 ||
                                TavroRtrDisableRtrAlgorithm(instance, TAVRO_RTR_REPEATER) != 0)) {
      report(0x397, "Unable to lock router algorithm");
    }
  } else {
    TavroSwPortParams pp{port, TAVRO_SW_SIDE0, 0};
    int32_t slot = port;
    // The same pairing as for the router: with four external ports, port 6 goes to slot 2 on side
    // 1, opposite port 2. The parameters still carry the real port number.
    if (bMPRouter && internal) {
      slot = port - int32_t(external_ports());
      pp.type = TAVRO_SW_SIDE1;
    }
    switch (TavroSwAddPort(h, slot, &pp)) {
      case 0:
        break;
      case 1:
      case 2:
        report(0x415, "Internal error when adding port to switch");
        break;
      case 4:
        report(0x416, "Switch port already added");
        break;
      case 10:
        report(0x417, "Port active before added to switch");
        break;
      default:
        report(0x3000418, "Unknown error occured when initializing switch instance");
    }
  }
  // Only devices 10 and 11 have a management module of their own; other devices run without one.
  switch (GetDeviceId()) {
    case 10:
      RegisterBrisaBConfigMgmtModuleEx(h);
      break;
    case 11:
      RegisterDravelRtrMgmtModuleEx(h);
      break;
    default:
      break;
  }
}

void InitSystemPost() {
  // Switch settings of a configuration change cut short by a power loss
  // come before the switches override them.
  SwCfgReady();
  // Only the learning switch takes settings from the DIP switches here; a router keeps its
  // configuration. The configuration is read, changed and written back, so what the switches do
  // not govern survives.
  if (!bEia709Rtr) {
    TavroSwConfig sw{};
    if (TavroSwGetConfig(&sw) != 0) {
      report(0x112, "Could not override configuration");
    } else {
      ApplyDipOverride(&sw);
      if (TavroSwSetConfig(&sw) != 0) report(0x112, "Could not override configuration");
    }
  }
  statusButtonTimerEvent = AppEventRegister(StatusButtonTimerFired);
  if (_OssiTimerCreate(&statusButtonTimer) != OSSI_OK) report(0x3000101, "Could not create timer");
  SysMonParams sm{ticks(kSysMonPeriodMs)};
  if (SysMonStart(&sm) != 0) report(0x300001b, "Could not start monitor thread");
  // The offline display exists in router mode only, as ActivatePort records a port's state only
  // there.
  if (bEia709Rtr) {
    std::free(port_status);
    // At least one element is asked for, because calloc may return null for a size of 0 and that
    // would look like a lack of memory. The zeroed entries mean that no state is known yet.
    port_status = static_cast<uint32_t*>(std::calloc(external_ports() == 0 ? 1 : external_ports(), sizeof(uint32_t)));
    // The order matters: the thread reads port_status, so the table must exist first, and the
    // thread is started only if it could be created.
    if (port_status == nullptr ||
        _OssiThreadCreate(&g_port_led_thread, kPortLedPriority, kPortLedStack, PortLedThread, 0, 0) != OSSI_OK ||
        _OssiThreadStart(g_port_led_thread) != OSSI_OK) {
      report(0x10e, "Could not start port led thread");
    }
  }
}

void ActivatePort(int32_t port) {
  // By now the framework has marked the port active, which this call checks for the IP port.
  ExportRemoteInterfaces(port);
  const KdiHandle h = Port2Qn(port);
  if (SysMonAddIf(h, nvIdx[NV_SYSTEM_TEMP], nvIdx[NV_SUPPLY_VOLT]) != 0) {
    report(0x3000028, "Could not add interface for monitoring");
  }
  // Sends both values at once, so the network need not wait for the monitor's next round.
  SysMonSendNvoSystemTemp(h, nvIdx[NV_SYSTEM_TEMP]);
  SysMonSendNvoSupplyVolt(h, nvIdx[NV_SUPPLY_VOLT]);
  const uint32_t cls = PortGetClass(port);
  // Only external ports have an entry in port_status, and the table is null when its allocation
  // failed.
  if (bEia709Rtr && (cls == PORT_CLASS_CHIP || cls == PORT_CLASS_IP) && port_status != nullptr &&
      uint32_t(port) < external_ports()) {
    uint8_t status[TAVRO_STATUS_SIZE] = {};
    // The entry becomes 1 when the first status byte is 4 and 2 otherwise, which PortLedThread
    // shows as offline. If the status cannot be read, the entry stays as it was.
    if (TavroRetrieveStatus(h, status) == 0) port_status[port] = status[0] == 4 ? 1 : 2;
  }
}

void PrintBootFinalMsg() {
  std::printf("System has passed self-test and is active ...\n");
  std::fflush(stdout);
}

// CsCfgReady follows the start whether or not that succeeded, and the caller gets the result of
// the start.
int ServerPreStart(int quiet) {
  const int r = CNIPServerStart(quiet);
  // Server settings of a configuration change cut short by a power loss.
  CsCfgReady();
  return r;
}

void InitDone() {
  if (EthPresent()) {
    if (appUpper.InitWebserver != nullptr) appUpper.InitWebserver();
    // With DHCP active the start is left to the pfnPostDhcp hook, when an address is there to
    // serve on.
    if (!DhcpActive()) start_webserver();
  }
  if (EmcMode() != EMC_OFF && EmcThreadStart() != 0) {
    std::printf("\nCould not start EMC thread!");
    std::fflush(stdout);
  }
  // The thread comes from the upper layer and may be absent; the device id alone does not start
  // it.
  if (GetDeviceId() == 16 && appUpper.RedNodeThread != nullptr) {
    OssiThreadId tid = 0;
    if (_OssiThreadCreate(&tid, kThreadPriority, kThreadStack, appUpper.RedNodeThread, 0, 0) != OSSI_OK ||
        _OssiThreadStart(tid) != OSSI_OK) {
      report(0x3000111, "Could not start redundant mode hook thread");
    }
  }
}

void StatErrorCb(int32_t, uint32_t kind, uintptr_t) {
  if (kind == 2) {
    report(0x3000481, "Internal error occured in statistic module");
  } else {
    report(0x3000484, "Unknown error occured in statistic module");
  }
}

// Keeps the overload bitmap up to date and sends it from every active port's node, not just from
// the one that changed.
void StatStatusCb(int32_t port, uint32_t flags, uintptr_t) {
  if (!indicator(port) || PortHidden(port)) return;
  uint32_t overload = flags & 1;
  // Only a change goes further, so repeated reports of the same state cause no network traffic.
  if (bPortOverload[port] == overload) return;
  bPortOverload[port] = overload;
  uint8_t bytes[2] = {};
  for (int32_t i = 0; i <= PortMaxIdx() && i < 16; ++i) {
    // One bit per port, sixteen at most: port 2 sets 0x04 in the first byte and port 9 sets 0x02
    // in the second.
    if (indicator(i) && bPortOverload[i]) bytes[i / 8] = uint8_t(bytes[i / 8] | 1u << (i % 8));
  }
  nvoOverload[0] = bytes[0];
  nvoOverload[1] = bytes[1];
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) {
    if (!PortActive(i)) continue;
    TavroMsgOut* m = TavroInitNvOut(Port2Qn(i), nullptr, 2, nvIdx[NV_OVERLOAD]);
    if (m == nullptr) continue;
    uint8_t* d = TavroGetDataPointer(m);
    // The message carries the bytes after BitReverse, while nvoOverload keeps them in the plain
    // order.
    d[0] = BitReverse(bytes[0]);
    d[1] = BitReverse(bytes[1]);
    // A message that could not be sent is still ours and has to be freed; after a successful send
    // it must not be touched.
    if (TavroSendPacket(m) != 0) TavroFree(m);
  }
  // One flush after the loop serves the messages of all ports.
  TavroFlushPackets();
}

void StatActivityCb(int32_t port, uint32_t kind, uintptr_t) {
  // A disabled port does not flash, so its steady display from routing_status is not disturbed by
  // traffic.
  if (!indicator(port) || PortHidden(port) || bPortDisabled[port]) return;
  uint32_t state = LED_FIRST;
  // Flooding takes precedence over overload, warning and activity of kind 2, which share one
  // display; plain activity gets LED_FIRST.
  if (bPortFlooding[port]) {
    state = LED_BOTH;
  } else if (kind == 2 || bPortOverload[port] || bPortWarning[port]) {
    state = LED_SECOND;
  }
  if (PortGetClass(port) == PORT_CLASS_IP) {
    // The IP port's LED shows activity by going dark briefly, so the state chosen above plays no
    // part.
    led_flash(kIpLed, kLedFlashLevel, LED_OFF, kLedFlashMs);
  } else {
    led_flash(PortLed(port), kLedFlashLevel, state, kLedFlashMs);
  }
}

void RouterErrorCb(int32_t, uint32_t kind, uintptr_t) {
  switch (kind) {
    case 1:
      report(0x391, "Number of router instances was changed! Re-creating router configuration");
      break;
    case 2:
      report(0x392, "Router ports changed");
      break;
    case 4:
      report(0x3000386, "Internal error occured in router module");
      break;
    case 9:
      report(0x3000384, "Could not sync NV memory area for EIA709 router configuration");
      break;
    default:
      report(0x3000393, "Unknown error occured in router module");
  }
}

void SwitchErrorCb(int32_t, uint32_t kind, uintptr_t) {
  switch (kind) {
    case 2:
      report(0x3000415, "Internal error occured in switch module");
      break;
    case 8:
      report(0x300040a, "Could not sync NV memory area for switch configuration");
      break;
    default:
      report(0x3000418, "Unknown error occured in switch module");
  }
}

namespace {

// Common to router and switch. Bit 0 is flooding and bit 1 disabled: flags of 3 set both table
// entries and light both colours, while flags of 1 release the disabled display and mark flooding
// only, which StatActivityCb shows at the next activity.
void routing_status(int32_t port, uint32_t flags) {
  if (!indicator(port) || PortHidden(port)) return;
  if (flags & 2) {
    led_set(PortLed(port), kDisabledLevel, LED_BOTH);
  } else {
    led_release(PortLed(port), kDisabledLevel);
  }
  bPortFlooding[port] = flags & 1;
  bPortDisabled[port] = (flags >> 1) & 1;
}

}  // namespace

void RouterStatusCb(int32_t port, uint32_t flags, uintptr_t) { routing_status(port, flags); }
void SwitchStatusCb(int32_t port, uint32_t flags, uintptr_t) { routing_status(port, flags); }

void SetPortWarning(int32_t port, uint32_t value) {
  // Ports outside 0 to 7 or without an indicator are ignored silently.
  if (port < 0 || port > 7 || !indicator(port)) return;
  // Changes no LED by itself; a nonzero value alters the next activity flash.
  bPortWarning[port] = value;
}

// Polls port_status and blinks the LED of each offline port. It runs without end and is the only
// user of the offline level here.
void PortLedThread(uintptr_t, uintptr_t) {
  // The last state shown per port (at most five chip ports and the IP port).
  uint8_t shown[8] = {};
  // Bounded by the size of shown as well as by the number of ports.
  const uint32_t n = std::min<uint32_t>(external_ports(), sizeof shown);
  bool phase1 = true;
  for (;;) {
    for (uint32_t p = 0; p < n; ++p) {
      const int32_t port = int32_t(p);
      const bool ip = PortGetClass(port) == PORT_CLASS_IP;
      const uint32_t led = ip ? kIpLed : PortLed(port);
      // An entry of 2 alone is not enough: the port must also be active and not hidden. An entry
      // of 0 does not count as offline.
      const bool offline = PortActive(port) && !PortHidden(port) && port_status != nullptr && port_status[p] == 2;
      if (offline) {
        // The IP port alternates between its normal display and dark, whereas a chip port
        // alternates between LED_FIRST and dark.
        if (phase1 && ip) {
          led_release(led, kOfflineLevel);
        } else {
          led_set(led, kOfflineLevel, phase1 ? LED_FIRST : LED_OFF);
        }
        // Remembers that the offline level may be held, so it is released once when the port
        // recovers and not again in every round.
        shown[p] = 1;
      } else if (shown[p]) {
        led_release(led, kOfflineLevel);
        shown[p] = 0;
      }
    }
    phase1 = !phase1;
    // One second per phase, so a full blink takes about two seconds, and a change of state shows
    // after at most about one.
    _OssiThreadDelay(ticks(1000));
  }
}

int ShutdownKdiRmtBe(const char*, void*, void*, void*) {
  // Takes its own entry out of the list first, so a later pass does not shut the back end down
  // again.
  cbm_remove_from_list("shutdown", "kdi_rmtbe", 0);
  KdiRmtBeShutdown();
  return 0;
}

BSP_STARTUP_ENTRY(app_product, "product", 90, nullptr, reset_product);

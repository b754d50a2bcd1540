/*
 * Brings up the IP side of the router: the stored record, the TCP/IP stack, the IP ports, the
 * kdisco answers, and the CN/IP device with its K852 back-end. CNIPDetect runs first and fills
 * CnipConfig, which the later steps read. Under DHCP it also starts a thread that waits for both
 * the lease and InitDoneNotificationIP, then calls CNIPStart and opens the port that
 * IpAutoDetection left for it. CNIPStart creates pCnipCtx and then cnipBeCtx on top of it;
 * CNIPStop takes them down in reverse. A configuration set through kdisco is stored and followed
 * by a restart.
 */
#include "firmware/app/cnipstart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/app/boardstate.h"
#include "firmware/app/bootsupport.h"
#include "firmware/app/ccdevcfg.h"
#include "firmware/app/cfgchange.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/k852cfg.h"
#include "firmware/app/karm.h"
#include "firmware/app/keepalive.h"
#include "firmware/app/portstart.h"
#include "firmware/app/sysmon.h"
#include "firmware/app/wink.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/drivers/led.h"
#include "firmware/drivers/macb.h"
#include "firmware/k852/k852_be.h"
#include "firmware/k852/k852_be_diag.h"
#include "firmware/k852/k852_be_download.h"
#include "firmware/k852/k852_be_natprobe.h"
#include "firmware/k852/kdisco_be.h"
#include "firmware/ossi/cbm.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/ports.h"
#include "firmware/storage/fmw_update.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "firmware/util/iph.h"
#include "firmware/util/timeh.h"
#include "platform/bsdnet/dhcp.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"

// Filled by start_kdisco at the end of CNIPDetect; kdisco_dhcp_update uses it again once the lease
// is known.
kdisco_bectx* kdiscoBeCtx = nullptr;

namespace {

constexpr uint32_t kMacTag = 80;
constexpr uint32_t kCfgSize = sizeof(CnipConfigRecord);
constexpr int kDhcpPriority = 128;
constexpr int kBlinkPriority = 253;
constexpr uint32_t kThreadStack = 1024;
constexpr uint32_t kEvLease = 0x1;
constexpr uint32_t kEvInitDone = 0x2;
constexpr uint32_t kIpLedLevel = 10;
// The steady states use kIpLedLevel and the blinking uses this level on the same LED, so either
// can be released without touching the other.
constexpr uint32_t kBlinkLevel = 7;
constexpr uint32_t kCcFlags = 0x911;
constexpr uint32_t kCcFlagLocalCs = 0x08;
constexpr uint32_t kCcFlagCrFile = 0x80;

// The IP port's node kept for the post-DHCP thread.
struct IpAutoDetectArg {
  uint32_t port;
  TavroQnInitParams init;
  // Only the pointer is kept, unlike init, which is copied; the text must stay valid until
  // start_deferred_port has used it.
  const char* sd;
};

// Also tells whether the post-DHCP thread can take events: 0 before it runs and again once it is
// finishing.
OssiThreadId ossiIpConfigEvent = 0;
// At most one port is pending. IpAutoDetection allocates the record and start_deferred_port frees
// it.
IpAutoDetectArg* pIpAutoDetectArg = nullptr;
// Written by the operating state callback and read by the blink thread, so each test has to read
// memory again.
volatile int bCNIPBlink = 0;
OssiThreadId blinkThread = 0;

// Texts the stack's configuration points at; they stay for its lifetime.
bsdnet_ifconfig ifconfig;
rtems_bsdnet_config netconfig;
char ipText[16], maskText[16], gwText[16];
char dnsText[3][16];

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

uint32_t ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

DeviceConfig* devcfg() { return static_cast<DeviceConfig*>(bootArg.pDevCfg); }

uint32_t eth0_netmask() {
  uint32_t m = 0;
  if (rtems_bsdnet_ifconfig("eth0", BSD_SIOCGIFNETMASK, &m) != 0) return 0;
  return bsd_ntohl(m);
}

// Copies a text of the record into a field of `size` bytes, always
// terminated.
void copy_text(char* dst, size_t size, const char* src, size_t src_size) {
  size_t n = strnlen(src, src_size);
  // A text that does not fit is cut: 20 characters into a 16-byte field leave 15 and a zero. The
  // source need not be terminated, since strnlen stops at src_size, and the zero fill leaves
  // nothing of an earlier, longer text.
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

void read_mac(uint8_t mac[6]) {
  uint8_t tag[6] = {};
  // Reads into a local buffer so that a missing or short tag leaves the caller's address as it
  // was.
  if (_systag_read(kMacTag, tag, sizeof tag) == int(sizeof tag)) std::memcpy(mac, tag, sizeof tag);
}

void DhcpCallback(rtems_bsdnet_dhcp_event* info) {
  if (info == nullptr) return;
  if (info->state == 2) {
    // State 2 can be reported more than once; only the first one wakes the thread.
    if (bDhcpSuccess) return;
    bDhcpSuccess = 1;
    if (_OssiEventSend(ossiIpConfigEvent, kEvLease) != OSSI_OK) report(0x300004d, "Could not send DHCP event");
  } else if (info->state == 4) {
    report(0x300004a, "IP address changed by DHCP server");
  }
}

void kdisco_dhcp_update() {
  kdisco_cfg c{};
  c.kind = KDISCO_KIND_IP;
  kdisco_cfg_ip& ip = c.ip;
  ip.flags = KDISCO_F_DHCP;
  // Address, netmask, gateway and name servers come from the stack, because under DHCP the
  // record's static fields are not the ones in use. The stack's network order is turned into the
  // host order of the record.
  ip.ip = CnipEth0Address();
  ip.netmask = eth0_netmask();
  ip.gateway = bsd_ntohl(rtems_bsdnet_default_gateway.s_addr);
  for (int i = 0; i < 2 && i < rtems_bsdnet_nameserver_count; ++i) {
    ip.dns[i] = bsd_ntohl(rtems_bsdnet_nameserver[i].s_addr);
  }
  copy_text(ip.host_name, sizeof ip.host_name, CnipConfig.host_name, sizeof CnipConfig.host_name);
  copy_text(ip.domain_name, sizeof ip.domain_name, CnipConfig.domain_name, sizeof CnipConfig.domain_name);
  ip.nat_ip = CnipConfig.nat_ip;
  ip.port = CnipDevPort(CnipConfig);
  std::memcpy(ip.mac, CnipConfig.mac, sizeof ip.mac);
  // The answers keep what the start record gave them: the router's flags
  // and the product's web server settings.
  ip.flags |= KDISCO_F_APPLICATION;
  // The hook expects a whole start record, so the IP part is wrapped in an empty one and only that
  // part is taken back.
  if (bootArg.pfnGetKDiscoParam != nullptr) {
    kdisco_be_init_cfg k{};
    k.ip = ip;
    bootArg.pfnGetKDiscoParam(&k);
    ip = k.ip;
  }
  if (kdisco_be_config_set(kdiscoBeCtx, &c) < 0) report(0x53, "Could not update kdisco (DHCP)");
}

// Starts the deferred IP port's node once the device runs.
void start_deferred_port() {
  IpAutoDetectArg* arg = pIpAutoDetectArg;
  // Taken over before use, so the pending port is started once and the record belongs to this
  // function, which frees it at the end even when there is no device to start it on.
  pIpAutoDetectArg = nullptr;
  if (arg == nullptr) return;
  if (pCnipCtx != nullptr) {
    KdiHandle h = TavroOpenQn(PortGetDeviceName(int32_t(arg->port)));
    if (h == 0) {
      report(0x300000d, "Could not open Quenel device");
    } else {
      // Autodetection is held off from the download until the port is active and its state is
      // stored. The failure branch passes the unlock too.
      LockAutodetection();
      if (TavroConfigInterface(h, CNIP_IP_XCVR_ID, &arg->init, 1) != 0) {
        report(0x300000e, "Could not download Quenel device");
      } else {
        startup::InitPort(arg->port, h, arg->sd, reinterpret_cast<const uint8_t*>(&arg->init.w[TAVRO_QN_PROGRAM_ID]));
        startup::ActivatePort(arg->port);
        // Ports at or above APP_XCVR_PORTS are not recorded in this array.
        if (arg->port < APP_XCVR_PORTS) bootArg.pXcvrState->downloaded[arg->port] = CNIP_IP_XCVR_ID;
        SyncDeviceConfig();
      }
      UnlockAutodetection();
    }
  }
  std::free(arg);
}

void PostDhcpConfigThread(uintptr_t semaphore, uintptr_t) {
  // The id must be set before the semaphore is released: CNIPDetect starts the network only after
  // that, so DhcpCallback finds a thread to send the lease event to.
  ossiIpConfigEvent = rtems_task_self();
  if (_OssiSemRelease(OssiSemId(semaphore)) != OSSI_OK) report(0x300004f, "Could not release DHCP semaphore");
  uint32_t got = 0;
  // Waits for both events in either order. A failed wait is reported and the start goes on all the
  // same.
  if (_OssiEventWait(kEvLease | kEvInitDone, &got, OSSI_EVENT_ALL, OSSI_WAIT_FOREVER) != OSSI_OK) {
    report(0x300004d, "Waiting for DHCP event failed");
  }
  char name[256] = {};
  // The host name the stack now has replaces the stored one. One byte less than the buffer is
  // offered, so the zeroed last byte always ends the text.
  if (bsd_gethostname(name, sizeof name - 1) == 0) {
    copy_text(CnipConfig.host_name, sizeof CnipConfig.host_name, name, sizeof name);
    SyncCnipConfig();
  }
  // The device comes before the deferred port, which is opened only when pCnipCtx is set. The
  // kdisco answers are updated after the product's hook has run.
  CNIPStart(1);
  start_deferred_port();
  if (bootArg.pfnPostDhcp != nullptr) bootArg.pfnPostDhcp();
  kdisco_dhcp_update();
  // Cleared before the thread goes away, so that a later InitDoneNotificationIP sends nothing to
  // it.
  ossiIpConfigEvent = 0;
  _OssiThreadDelete(0);
  // Reached only if the delete above returns.
  report(0x400004c, "Passing end of DHCP thread");
}

void stop_blinking() {
  // The flag goes first, so that the blink thread's next check leaves the LED alone.
  bCNIPBlink = 0;
  led_release(CNIP_IP_LED, kBlinkLevel);
}

void CNIPBlinkThread(uintptr_t, uintptr_t) {
  // The thread runs on while nothing blinks and tests the flag after each delay. A full on and off
  // cycle takes one second.
  for (;;) {
    _OssiThreadDelay(ticks(500));
    if (bCNIPBlink) led_set(CNIP_IP_LED, kBlinkLevel, LED_SECOND);
    _OssiThreadDelay(ticks(500));
    if (bCNIPBlink) led_set(CNIP_IP_LED, kBlinkLevel, LED_OFF);
  }
}

// The stack's configuration from the record, as its flags ask.
void build_netconfig() {
  // Starts from the driver's template, then clears the addresses, so that the DHCP case hands over
  // none and the static case sets just those it has.
  ifconfig = ethmac_ifconfig;
  ifconfig.name = "eth0";
  ifconfig.ip_address = nullptr;
  ifconfig.ip_netmask = nullptr;
  netconfig = rtems_bsdnet_config{};
  netconfig.ifconfig = &ifconfig;
  netconfig.hostname = CnipConfig.host_name[0] != 0 ? CnipConfig.host_name : nullptr;
  if (bDHCP) {
    netconfig.bootp = [] {};
  } else {
    iph_iptostr(CnipConfig.ip, ipText, sizeof ipText);
    ifconfig.ip_address = ipText;
    netconfig.domainname = CnipConfig.domain_name[0] != 0 ? CnipConfig.domain_name : nullptr;
    // A gateway equal to the own address means there is no router to name. Netmask and gateway are
    // then left out, and CNIPDetect adds the route with route_to_self once the network is up.
    if (CnipConfig.gateway != CnipConfig.ip) {
      iph_iptostr(CnipConfig.netmask, maskText, sizeof maskText);
      ifconfig.ip_netmask = maskText;
      if (CnipConfig.gateway != 0) {
        iph_iptostr(CnipConfig.gateway, gwText, sizeof gwText);
        netconfig.gateway = gwText;
      }
    }
    // Closes gaps in the list: with dns[0] unset and dns[1] and dns[2] set, they become name
    // servers 0 and 1.
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (CnipConfig.dns[i] == 0) continue;
      iph_iptostr(CnipConfig.dns[i], dnsText[n], sizeof dnsText[n]);
      netconfig.name_server[n] = dnsText[n];
      ++n;
    }
  }
  if (CnipConfig.flags & CNIPCFG_OWN_MAC) ifconfig.hardware_address = CnipConfig.mac;
}

// A default route to the interface's own address: every destination is on
// the link.
int route_to_self() {
  bsd_sockaddr dst{}, gw{}, mask{};
  // Destination 0 with mask 0 matches any address. The gateway is the one value here that needs
  // converting from host order.
  bsd_sockaddr_in_set(&dst, 0);
  bsd_sockaddr_in_set(&gw, bsd_htonl(CnipConfig.ip));
  bsd_sockaddr_in_set(&mask, 0);
  return rtems_bsdnet_rtrequest(BSD_RTM_ADD, &dst, &gw, &mask, BSD_RTF_UP | BSD_RTF_GATEWAY | BSD_RTF_STATIC,
                                nullptr);
}

void start_kdisco() {
  kdisco_be_init_cfg k{};
  k.own.device_type = GetDeviceId();
  Serial2Array(k.own.serial);
  FmwVersion2Array(k.own.fmw_version);
  kdisco_cfg_ip& ip = k.ip;
  // Under DHCP the addresses are not known yet, so only the flag is given here and
  // kdisco_dhcp_update supplies the rest later.
  if (bDHCP) {
    ip.flags |= KDISCO_F_DHCP;
  } else {
    ip.ip = CnipConfig.ip;
    ip.netmask = CnipConfig.netmask;
    ip.gateway = CnipConfig.gateway;
    ip.dns[0] = CnipConfig.dns[0];
    ip.dns[1] = CnipConfig.dns[1];
    copy_text(ip.host_name, sizeof ip.host_name, CnipConfig.host_name, sizeof CnipConfig.host_name);
    copy_text(ip.domain_name, sizeof ip.domain_name, CnipConfig.domain_name, sizeof CnipConfig.domain_name);
  }
  ip.nat_ip = CnipConfig.nat_ip;
  ip.port = CnipDevPort(CnipConfig);
  std::memcpy(ip.mac, CnipConfig.mac, sizeof ip.mac);
  k.qry_cb = kdisco_qry_cb;
  k.cfg_cb = kdisco_cb;
  ip.flags |= KDISCO_F_APPLICATION;
  // Runs after the record is filled, so what the product sets here stands.
  if (bootArg.pfnGetKDiscoParam != nullptr) bootArg.pfnGetKDiscoParam(&k);
  if (kdisco_be_init(&k, &kdiscoBeCtx) < 0) report(0x51, "Could not start kdisco");
}

void start_k852() {
  k852_be_init_cfg b{};
  b.flags = (CnipConfig.flags & CNIPCFG_AUTO_NAT) ? 5 : 0;
  b.ip = CnipConfig.ip;
  b.port = CnipDevPort(CnipConfig);
  b.device_id = GetDeviceId();
  b.platform_id = GetPlatformId();
  FmwVersion2Array(b.fmw_version);
  Serial2Array(b.serial);
  b.vendor_id = GetVendorId();
  b.max_log_peers = 4;
  if (bootArg.pfnGetBeParam != nullptr) bootArg.pfnGetBeParam(&b);
  if (k852_be_init(pCnipCtx, &b, &cnipBeCtx) < 0) {
    report(0x3000050, "Could not initialize K852 backend");
    // The plug-ins below need a back-end, so they are skipped. CNIPStart does not see this
    // failure, and the CN/IP device runs on without one. A plug-in that fails to register is
    // likewise only reported.
    return;
  }
  K852CfgAttach(&cnipBeCtx);
  if (k852_be_register_devsignal_cb(cnipBeCtx, K852DevsignalCb, nullptr) < 0) {
    report(0x3000050, "Could not register devsignal plug-in");
  }
  // Reboots and DCs from a channel without MD5 wait for the configuration
  // password to be cleared.
  k852_be_set_config_lock(DeviceLocked);
  const k852_probe_dest probe{};
  if (k852_be_probe_init(cnipBeCtx, &probe) < 0) report(0x3000050, "Could not register NATPROBE plug-in");
  if (k852_be_download_init(cnipBeCtx) < 0 ||
      k852_be_register_download_cb(cnipBeCtx, nullptr,
                                   [](void* be, k852_fmw_push* push, void* user) { return KArm852FmwCb(be, push, user); },
                                   nullptr) < 0) {
    report(0x3000050, "Could not register FMW download plug-in");
  }
  if (k852_be_diag_init(cnipBeCtx) < 0) report(0x3000050, "Could not register K852 diagnostics plug-in");
}

void reset_cnipstart() {
  kdiscoBeCtx = nullptr;
  ossiIpConfigEvent = 0;
  // A port still pending from before the reset is dropped; free accepts a null pointer.
  std::free(pIpAutoDetectArg);
  pIpAutoDetectArg = nullptr;
  bCNIPBlink = 0;
  blinkThread = 0;
}

}  // namespace

void CnipConfigDefaults(CnipConfigRecord* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  cfg->ip = bootArg.uiDefIpAddr;
  cfg->netmask = bootArg.uiDefNetmask;
  cfg->gateway = bootArg.uiDefGateway;
  std::snprintf(cfg->host_name, sizeof cfg->host_name, "new");
  // The product's name in lower case, without what a host name cannot
  // hold ("newbrisa", "newdravelmax").
  const char* name = GetProductNameString();
  size_t n = std::strlen(cfg->host_name);
  // Stops one byte short of the field, and the memset above supplies the terminator. Characters
  // other than letters and digits are dropped: "Ab-9 X" gives "newab9x".
  for (size_t i = 0; name[i] != 0 && n + 1 < sizeof cfg->host_name; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) cfg->host_name[n++] = c;
  }
  cfg->link = CNIP_LINK_AUTO;
  // With the other flags clear, the defaults mean a static address from bootArg, the default ports
  // and no keep-alive.
  cfg->flags = CNIPCFG_AUTO_NAT;
}

int CNIPDetect(uint8_t mni_mask) {
  std::printf("\n");
  std::fflush(stdout);
  uint32_t size = 0;
  if (OssiNvMemCreate(bootArg.uiCnipCfgNvId, &size, 0) != OSSI_OK) {
    report(0x3000040, "Could not create NV memory area for CNIP configuration");
  }
  if (size != 0 && size != kCfgSize) report(0x3000040, "Could not map NV memory area for CNIP configuration");
  // Ties CnipConfig to the area, so it must come before the defaults are written and synced. A
  // size other than 700 has been reported by now but does not stop the mapping.
  if (OssiNvMemMap(bootArg.uiCnipCfgNvId, &CnipConfig, kCfgSize, OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    report(0x3000040, "Could not map NV memory area for CNIP configuration");
  }
  // Size 0 means the area held no record yet; only then are the defaults stored.
  if (size == 0) {
    report(0x1000041, "");
    CnipConfigDefaults(&CnipConfig);
    SyncCnipConfig();
  }
  // Texts of the record are used as C strings from here on.
  CnipConfig.host_name[sizeof CnipConfig.host_name - 1] = 0;
  CnipConfig.domain_name[sizeof CnipConfig.domain_name - 1] = 0;
  // Without an address of its own, the record takes the MAC from the tag at each start, so a
  // changed tag is picked up.
  if (!(CnipConfig.flags & CNIPCFG_OWN_MAC)) read_mac(CnipConfig.mac);
  // Corrected in memory for the media call below; no sync follows here.
  if (CnipConfig.link == 0) CnipConfig.link = CNIP_LINK_AUTO;

  bDHCP = (CnipConfig.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP)) ? 1 : 0;
  build_netconfig();
  if (bDHCP) {
    OssiSemId sem = 0;
    OssiThreadId tid = 0;
    // Each step needs the one before it, and the first failure skips the rest. The semaphore
    // starts at 0, so the obtain returns only after the thread has published its id, and this must
    // be done before the network starts and can report a lease.
    if (rtems_bsdnet_dhcpc_register(DhcpCallback, 0) != 0 || _OssiSemCreate(&sem, 0) != OSSI_OK ||
        _OssiThreadCreate(&tid, kDhcpPriority, kThreadStack, PostDhcpConfigThread, uintptr_t(sem), 0) != OSSI_OK ||
        _OssiThreadStart(tid) != OSSI_OK || _OssiSemObtain(sem, OSSI_WAIT_FOREVER) != OSSI_OK) {
      report(0x300004b, "Could not start DHCP thread");
    }
    // Needed for the handover alone; also deleted when a later step of the chain failed.
    if (sem != 0) _OssiSemDelete(sem);
  }

  int printed = std::printf("Starting TCP/IP networking%s", bDHCP ? " (DHCP/BOOTP)" : "");
  std::fflush(stdout);
  // The wait is tried only if the initialization was accepted.
  bool ok = rtems_bsdnet_initialize_network(&netconfig) == 0 && rtems_bsdnet_initialize_wait(10000) == 0;
  // The route can be added only once the stack is up, and only a static setup has an own address
  // to compare with here.
  if (ok && !bDHCP && CnipConfig.gateway == CnipConfig.ip && route_to_self() != 0) ok = false;
  PrintTestStatus(printed, ok ? 1 : 0);
  int32_t media = int32_t(CnipConfig.link);
  if (rtems_bsdnet_ifconfig("eth0", BSD_SIOCSIFMEDIA, &media) != 0) report(0x52, "Could not set link speed & duplex");

  int count = 0;
  bool failed = false;
  // IP ports are numbered after the Quenel ports: with two Quenel ports and one IP port, i is 2
  // while k is 0, giving "eth0" on the console and device "KdiCNIP1". An interface that fails is
  // skipped and the next one is still tried.
  for (uint32_t i = appConfig.uiQnPorts, k = 0; i < appConfig.uiQnPorts + appConfig.uiIpPorts; ++i, ++k) {
    printed = std::printf("Ethernet device eth%u detected ", unsigned(k));
    int code = EthDetect();
    if (code < 0) {
      printed += std::printf("(code=%i)", code);
      PrintTestStatus(printed, 0);
      failed = true;
      continue;
    }
    PortDesc d{};
    // The mask is indexed by the overall port number and not by k. In the example above, 0x04
    // marks port 2 and names it "KdiCNIP1-000".
    const bool mni = (mni_mask >> i) & 1;
    std::snprintf(d.device_name, sizeof d.device_name, mni ? "KdiCNIP%u-000" : "KdiCNIP%u", unsigned(k + 1));
    std::snprintf(d.display_name, sizeof d.display_name, "EIA852");
    d.xcvr_type = CNIP_IP_XCVR;
    d.xcvr_port = 0;
    d.flags = mni ? PORT_FLAG_MNI : 0;
    d.port_class = PORT_CLASS_IP;
    PortAlloc(int32_t(i), &d);
    PortAddXcvrCfg(int32_t(i), CNIP_IP_XCVR);
    ++count;
    PrintTestStatus(printed, 1);
  }
  start_kdisco();
  // The sign carries the failure: two ports found and one failed give -2. With no port found the
  // result is 0 in either case.
  return failed ? -count : count;
}

int CNIPStart(int from_dhcp) {
  // Cleared first, so that an early return leaves no device for start_deferred_port or CNIPStop to
  // act on.
  pCnipCtx = nullptr;
  led_set(CNIP_IP_LED, kIpLedLevel, LED_OFF);
  const uint32_t own = CnipEth0Address();
  // No address yet is not an error; under DHCP the post-DHCP thread calls this function once it is
  // past its wait.
  if (own == 0) return 0;
  // Must run before pCsCtx is tested below, since the hook may start the configuration server.
  if (bootArg.pfnCnipPreStart != nullptr) bootArg.pfnCnipPreStart(from_dhcp);

  cnip_ccrtr_init_cfg c{};
  c.ip = own;
  c.port = CnipDevPort(CnipConfig);
  c.node_type = 1;
  // With a local configuration server the flags are 0x911 | 0x08 = 0x919, without one 0x911 | 0x80
  // = 0x991.
  c.flags = kCcFlags | (pCsCtx != nullptr ? kCcFlagLocalCs : kCcFlagCrFile);
  c.nat_ip = CnipConfig.nat_ip;
  c.cs_ip = own;
  c.cs_port = CnipCsPort(CnipConfig);
  // The start record has room for one group.
  c.mcast_cnt = CnipConfig.mcast_cnt != 0 ? 1 : 0;
  // The group uses the device port, so c.port has to be set before this line.
  if (c.mcast_cnt != 0) c.mcast = cnip_addr{CnipConfig.mcast_ip, c.port, 0};
  // The server started by the hook above runs the device's channel: the
  // device takes the channel's authentication before its first packet
  // (CSStart could not give it to a device that did not run yet).
  CSDeviceAuth(&c);
  // The product's hook comes last, so it can override anything set above.
  if (bootArg.pfnCnipInitCfg != nullptr) bootArg.pfnCnipInitCfg(&c);

  // Registered before the device exists, which works because CNIPStop returns at once while
  // pCnipCtx is null.
  if (cbm_add_to_list("shutdown", "cnip_cc", CNIPShutdown, nullptr, nullptr) != 0) {
    report(0x54, "Could not register shutdown for CC");
  }
  if (cnip_ccrtr_init(0, &c, &pCnipCtx) != 0) {
    pCnipCtx = nullptr;
    report(0x3000043, "Could not start CNIP client");
    return -1;
  }
  bCNIPBlink = 0;
  // The thread outlives CNIPStop, so a later start uses it again and does not create a second one.
  if (blinkThread == 0) {
    if (_OssiThreadCreate(&blinkThread, kBlinkPriority, kThreadStack, CNIPBlinkThread, 0, 0) != OSSI_OK ||
        _OssiThreadStart(blinkThread) != OSSI_OK) {
      report(0x3000047, "Could not start LED thread");
    }
  }
  if (cnip_cc_register_opstate_cb(pCnipCtx, CNIPOpstateCallback, nullptr) != 0) {
    report(0x3000046, "Could not register CNIP opstate callback");
  }
  CcCfgAttach(&pCnipCtx);
  if (CnipConfig.flags & CNIPCFG_KEEPALIVE) StartPing();
  // Comes last because the back-end is built on pCnipCtx, which the start above has filled.
  start_k852();
  return 0;
}

int CNIPStop() {
  if (pCnipCtx == nullptr) return 0;
  cbm_remove_from_list("shutdown", "cnip_cc", 0);
  // The back-end goes before the device it was built on. Both pointers are cleared, so a second
  // call does nothing.
  if (cnipBeCtx != nullptr) k852_be_shutdown(cnipBeCtx);
  cnipBeCtx = nullptr;
  int r = cnip_ccrtr_shutdown(pCnipCtx);
  pCnipCtx = nullptr;
  return r;
}

int CNIPShutdown(const char*, void*, void*, void*) {
  CNIPStop();
  return 0;
}

void InitDoneNotificationIP() {
  // Without DHCP or BOOTP, or after the thread has finished, nobody waits for this event.
  if (!EthPresent() || !(CnipConfig.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP)) || ossiIpConfigEvent == 0) return;
  if (_OssiEventSend(ossiIpConfigEvent, kEvInitDone) != OSSI_OK) report(0x300004d, "Could not send init done event");
}

void IpAutoDetection(uint32_t port, const TavroQnInitParams* init, const char* sd) {
  auto* arg = static_cast<IpAutoDetectArg*>(std::malloc(sizeof(IpAutoDetectArg)));
  if (arg == nullptr) {
    report(0x300004e, "Could not perform IP auto detection");
    return;
  }
  arg->port = port;
  arg->init = *init;
  arg->sd = sd;
  // A second call replaces the pending port. This happens only after the allocation succeeded, so
  // a failed one keeps the earlier port.
  std::free(pIpAutoDetectArg);
  pIpAutoDetectArg = arg;
}

void CNIPOpstateCallback(cnip_ccrtr_inst*, uint32_t state, void*) {
  // Every state but the one without a channel ends the blinking before it sets a steady colour.
  switch (state) {
    case CNIP_OPSTATE_REGISTERED:
      stop_blinking();
      led_set(CNIP_IP_LED, kIpLedLevel, LED_FIRST);
      break;
    case CNIP_OPSTATE_REGISTERING:
      stop_blinking();
      led_set(CNIP_IP_LED, kIpLedLevel, LED_BOTH);
      break;
    case CNIP_OPSTATE_NO_CHANNEL:
      led_release(CNIP_IP_LED, kIpLedLevel);
      // The blink thread takes over from here, at its next half-second step.
      bCNIPBlink = 1;
      break;
    default:
      stop_blinking();
      led_set(CNIP_IP_LED, kIpLedLevel, LED_SECOND);
      break;
  }
}

int32_t K852DevsignalCb(k852_bectx*, const k852_devsignal* signal, void*) {
  if (signal == nullptr || signal->mode != 1) return 2;
  // The wink is shown on the first IP port, whatever device context the signal came through.
  Wink(PortGetClassPort(PORT_CLASS_IP, 0));
  return 0;
}

void GetBeParam(void* record) { static_cast<k852_be_init_cfg*>(record)->flags |= 0x01 | 0x04 | 0x10; }

void GetKDiscoParam(void* record) {
  kdisco_cfg_ip& ip = static_cast<kdisco_be_init_cfg*>(record)->ip;
  ip.flags |= KDISCO_F_WEB_PORT;
  const DeviceConfig* dc = devcfg();
  if (dc->mode & DEVCFG_MODE_WEB) ip.flags |= KDISCO_F_WEB_SERVER;
  // A stored port of 0 stands for 80, and SetKDiscoCfg does the reverse: 80 is stored as 0 and
  // read back as 80, while 8080 stays 8080 both ways.
  ip.web_port = dc->web_port != 0 ? dc->web_port : 80;
}

int SetKDiscoCfg(const void* record) {
  CfgChange own;
  CfgChange* change = CfgChangeOpen();
  // Called from kdisco_cb, this joins the change open there and leaves the commit to it; otherwise
  // the local change is used and committed below.
  if (change == nullptr) change = &own;
  DeviceConfig* copy = DevCfgEdit(*change);
  if (copy == nullptr) return 0;
  const kdisco_cfg_ip& r = static_cast<const kdisco_cfg*>(record)->ip;
  // A record without web port data leaves the settings alone. The result is 1 only when something
  // differs, and the caller takes that as a reason to restart.
  if (!(r.flags & KDISCO_F_WEB_PORT) || r.web_port == 0) return 0;
  const DeviceConfig before = *copy;
  copy->mode = (r.flags & KDISCO_F_WEB_SERVER) ? uint8_t(copy->mode | DEVCFG_MODE_WEB)
                                                : uint8_t(copy->mode & ~DEVCFG_MODE_WEB);
  copy->web_port = r.web_port == 80 ? 0 : r.web_port;
  // Sending the same settings again leads to neither a store nor a restart.
  if (std::memcmp(copy, &before, sizeof before) == 0) return 0;
  // Joined to a change the caller has open, it is stored with that one.
  if (change == &own && own.commit() != CFG_OK) return 0;
  return 1;
}

int kdisco_qry_cb(kdisco_bectx*, kdisco_cfg* record, void*) {
  if (record == nullptr) return 134;
  switch (record->kind) {
    case KDISCO_KIND_EXT_INFO:
      record->ext.flags = 0;
      copy_text(record->ext.product, sizeof record->ext.product, GetProductCodeString(), KDISCO_PRODUCT);
      return 0;
    case KDISCO_KIND_RUN_IN: {
      kdisco_cfg_rt& rt = record->rt;
      rt.flags = 0;
      OssiTimeval t{};
      // A clock that cannot be read does not fail the query: the answer has time 0 and marks both
      // readings as unknown.
      if (_OssiClockGetRTC(&t) != OSSI_OK) {
        rt.time = 0;
        rt.temperature = KDISCO_UNKNOWN;
        rt.voltage = KDISCO_UNKNOWN;
      } else {
        rt.time = t.tv_sec;
        rt.temperature = nvoSystemTemp;
        rt.voltage = uint16_t(nvoSupplyVolt);
      }
      return 0;
    }
    default:
      return 134;
  }
}

namespace {

// A tool on the LAN may change the router only while no configuration
// password protects it.
bool kdisco_locked() {
  if (!DeviceLocked()) return false;
  std::printf("KDISCO: configuration refused, the device is locked\n");
  std::fflush(stdout);
  return true;
}

}  // namespace

int kdisco_cb(kdisco_bectx*, const kdisco_cfg* record, void*) {
  if (record == nullptr) return 1;
  if (record->kind == KDISCO_KIND_RUN_IN) {
    // A record that does not ask to set the clock is accepted without effect, even on a locked
    // device.
    if (!(record->rt.flags & KDISCO_F_SET_CLOCK)) return 0;
    if (kdisco_locked()) return 1;
    OssiTimeval t{record->rt.time, 0};
    _OssiClockSetRTC(&t);
    _OssiClockSetTOD(&t);
    return 0;
  }
  if (record->kind != KDISCO_KIND_IP) return 1;
  if (kdisco_locked()) return 1;
  const kdisco_cfg_ip& r = record->ip;
  // The IP configuration and what the product's hook takes of the record
  // (the web server settings) are one change.
  CfgChange change;
  bool changed = false;
  CnipConfigRecord* copy = CnipCfgEdit(change);
  const bool had_copy = copy != nullptr;
  bool valid = true;
  if (copy != nullptr) {
    if (r.flags & KDISCO_F_DHCP) {
      // The static fields of the copy are left as they are, so they remain stored while DHCP is in
      // use.
      copy->flags = uint8_t((copy->flags & ~CNIPCFG_BOOTP) | CNIPCFG_DHCP);
    } else {
      copy->flags = uint8_t(copy->flags & ~(CNIPCFG_BOOTP | CNIPCFG_DHCP));
      copy->ip = r.ip;
      copy->netmask = r.netmask;
      copy->gateway = r.gateway;
      copy_text(copy->domain_name, sizeof copy->domain_name, r.domain_name, sizeof r.domain_name);
      copy->dns[0] = r.dns[0];
      copy->dns[1] = r.dns[1];
      // Only two DNS servers come with the record. The rules add up to 0x3F, which leaves out
      // dns[2], since it is not changed here.
      valid = CnipCfgCheck(*copy, CNIPCFG_BAD_ADDRESS | CNIPCFG_BAD_DNS1 | CNIPCFG_BAD_DNS2) == 0;
    }
    if (valid) {
      copy_text(copy->host_name, sizeof copy->host_name, r.host_name, sizeof r.host_name);
      if (r.flags & KDISCO_F_OWN_MAC) {
        std::memcpy(copy->mac, r.mac, sizeof copy->mac);
        copy->flags |= CNIPCFG_OWN_MAC;
      } else {
        copy->flags = uint8_t(copy->flags & ~CNIPCFG_OWN_MAC);
        // Giving up an own MAC brings back the one from the tag; if the tag cannot be read, the
        // copy keeps its present address.
        read_mac(copy->mac);
      }
      copy->flags = (r.flags & KDISCO_F_AUTO_NAT) ? uint8_t(copy->flags | CNIPCFG_AUTO_NAT)
                                                   : uint8_t(copy->flags & ~CNIPCFG_AUTO_NAT);
      copy->nat_ip = r.nat_ip;
      // The port takes effect only with its flag; the default needs none.
      const uint16_t port = r.port != 0 ? r.port : CNIP_DEV_PORT_DEFAULT;
      // Port 0 counts as 1628. With the flag clear, 1628 leaves dev_port alone, so an unchanged
      // setup is not seen as a change; with the flag set, 1628 is written and the flag stays. Port
      // 1700 is written and sets the flag.
      if (port != CNIP_DEV_PORT_DEFAULT || (copy->flags & CNIPCFG_OWN_DEV_PORT)) copy->dev_port = port;
      if (port != CNIP_DEV_PORT_DEFAULT) copy->flags |= CNIPCFG_OWN_DEV_PORT;
      // Asked after the last edit of the IP part, so that a set with equal values causes no
      // restart.
      changed = change.changed(kCnipConfigRecord);
    } else {
      // Refused: the IP part is not stored, the product's part alone is.
      *copy = *static_cast<const CnipConfigRecord*>(change.base(kCnipConfigRecord));
    }
  }
  if (bootArg.pfnSetKDiscoCfg != nullptr) {
    // While this scope lives, the hook finds the change open and adds its record to it. It ends
    // before the commit, which then stores both parts together.
    CfgChangeScope joined(&change);
    if (bootArg.pfnSetKDiscoCfg(record) == 1) changed = true;
  }
  // A failed commit also cancels the restart.
  if (change.commit() != CFG_OK) changed = false;
  if (changed) {
    // The restart runs in the shutdown manager's thread: this call and the
    // acknowledgement of the set come first.
    KarmShutdownRequest req{0, KARM_ASYNC | KARM_QUIET | KARM_RESET};
    karm_shutdown(&req);
  }
  // A configuration that fails the checks is refused (without memory for
  // the copy the stored one is kept, and the set is not taken either).
  return valid && had_copy ? 0 : 1;
}

BSP_STARTUP_ENTRY(app_cnipstart, "cnipstart", 90, nullptr, reset_cnipstart);

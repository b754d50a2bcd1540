/*
 * A console menu that edits three records (the device's, the K852 one and the IP configuration) as
 * one change. Each round prints the working copies and applies one key to them; nothing reaches
 * the running configuration until 'x' commits. While a configuration server runs on this device,
 * its address and port, the client port, the name and the MD5 settings cannot be edited here.
 */
#include "firmware/app/ccmenu.h"

#include <cstdio>
#include <cstring>

#include "firmware/app/ccdevcfg.h"
#include "firmware/app/chnllist.h"
#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/csstart.h"
#include "firmware/app/k852cfg.h"
#include "firmware/app/uimenu.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/k852/k852_be.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/iph.h"
#include "firmware/util/ui.h"

namespace {

constexpr uint32_t kReadWarning = 68;
constexpr uint32_t kWriteWarning = 69;
constexpr unsigned kTimeoutMax = 255;

// The working copies, as one change, and which of them could be read:
// only those are written back, so that a copy that failed to load never
// overwrites the running configuration with zeros.
struct Copies {
  CfgChange change;
  cnip_dc unread_dc{};
  k852_dc unread_be{};
  cnip_dc* dc_copy = nullptr;
  k852_dc* be_copy = nullptr;
  CnipConfigRecord* ip_copy = nullptr;
  // Falls back to a zeroed stand-alone structure, so the menu can show and edit something even
  // when the record could not be read.
  cnip_dc& dc() { return dc_copy != nullptr ? *dc_copy : unread_dc; }
  k852_dc& be() { return be_copy != nullptr ? *be_copy : unread_be; }
  // Has no such fallback: UiCCConfigMenu leaves before using it when ip_copy is null.
  CnipConfigRecord& ip() { return *ip_copy; }
  ~Copies() {
    // Wipes the secret from the working copy on every way out of the menu. The body runs before
    // the member change is destroyed, so the copy still exists.
    if (dc_copy != nullptr) std::memset(dc_copy->secret, 0, sizeof dc_copy->secret);
  }
};

void report(uint32_t code, const char* text) { _TavroErrorFunctionLong(code, text); }

void on_off_ms(const char* label, bool on, unsigned ms) {
  if (on) {
    std::printf("%son (%d ms)\n", label, int(ms));
  } else {
    std::printf("%soff\n", label);
  }
}

void sntp_line(const char* label, uint32_t ip, uint16_t port) {
  if (ip != 0) {
    std::printf("%s%s:%d\n", label, UiIpText(ip), int(port));
  } else {
    std::printf("%snone\n", label);
  }
}

void show(Copies& w, bool local) {
  const cnip_dc& dc = w.dc();
  std::printf("\nEIA-852 Device Configuration Menu\n=================================\n");
  // The keys blanked here, and 7 and 8 further down, must match those the switch in UiCCConfigMenu
  // refuses when local.
  const char* k1 = local ? "   " : "[1]";
  const char* k2 = local ? "   " : "[2]";
  const char* k3 = local ? "   " : "[3]";
  const char* k4 = local ? "   " : "[4]";
  if (local) {
    std::printf("     Config server address    : local\n");
  } else {
    std::printf("%s  Config server address    : %s\n", k1, UiIpOrNone(dc.cs_ip));
  }
  std::printf("%s  Config server port       : ", k2);
  if (dc.cs_port == 0) {
    std::printf("%d (default)\n", int(CNIP_CS_PORT_DEFAULT));
  } else {
    std::printf(local ? "%d\n" : "%4u\n", unsigned(dc.cs_port));
  }
  std::printf("%s  Config client port       : ", k3);
  if (w.ip().flags & CNIPCFG_OWN_DEV_PORT) {
    std::printf("%d\n", int(w.ip().dev_port));
  } else {
    std::printf("%d (default)\n", int(CNIP_DEV_PORT_DEFAULT));
  }
  std::printf("%s  Device name              : %s\n", k4, dc.name);
  std::printf("     Channel mode             : %s\n", GetCCChnlModeStr());
  sntp_line("     Pri. SNTP server         : ", dc.ts_ip[0], dc.ts_port[0]);
  sntp_line("     Sec. SNTP server         : ", dc.ts_ip[1], dc.ts_port[1]);
  on_off_ms("     Channel timeout          : ", dc.cto != 0, dc.cto);
  on_off_ms("[5]  Escrow timeout           : ", (dc.dev_flags & CNIP_DEV_ESCROW) != 0, dc.eto);
  on_off_ms("[6]  Aggregation timeout      : ", (dc.dev_flags & CNIP_DEV_AGGREGATION) != 0, dc.ato);
  const char* md5 = (dc.dev_flags & CNIP_DEV_MD5) ? "on" : "off";
  if (local) {
    std::printf("     MD5 authentication       : %s\n     MD5 secret               : same as for config server\n",
                md5);
  } else {
    std::printf("[7]  MD5 authentication       : %s\n[8]  MD5 secret               : not displayed\n", md5);
  }
  std::printf("[9]  Location string          : %s\n\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: ",
              w.be().location);
}

void key_server_address(cnip_dc* dc) {
  uint32_t ip = dc->cs_ip;
  std::printf("Enter new configuration server address: ");
  // An address of 0 is accepted and means no server. The scan works on a local, so bad input
  // leaves the old address.
  if (ui_scan_ip_addr(&ip) != 0 || (ip != 0 && !iph_verify_ip_addr(ip))) {
    std::printf("\nInvalid IP address!\n");
    return;
  }
  dc->cs_ip = ip;
  // A server set for the first time gets the default port; one already chosen is kept.
  if (ip != 0 && dc->cs_port == 0) dc->cs_port = CNIP_CS_PORT_DEFAULT;
}

void key_server_port(cnip_dc* dc) {
  uint16_t port = dc->cs_port;
  std::printf("Enter new configuration server port: ");
  if (UiScanPort(&port) != 0) {
    std::printf("Invalid port number!\n");
    return;
  }
  // Entering 0 goes back to the default port, which is stored as a number here.
  dc->cs_port = port != 0 ? port : CNIP_CS_PORT_DEFAULT;
}

void key_client_port(CnipConfigRecord* ip) {
  uint16_t port = (ip->flags & CNIPCFG_OWN_DEV_PORT) ? ip->dev_port : 0;
  std::printf("Enter new configuration client port: ");
  if (UiScanPort(&port) != 0) {
    std::printf("Invalid port number!\n");
    return;
  }
  ip->dev_port = port;
  // Unlike the server port, 0 is stored as it is and clears the flag, and the menu then shows the
  // default.
  ip->flags = port != 0 ? uint8_t(ip->flags | CNIPCFG_OWN_DEV_PORT) : uint8_t(ip->flags & ~CNIPCFG_OWN_DEV_PORT);
}

void key_timeout(const char* prompt, const char* invalid, uint8_t* value, uint8_t flag, uint8_t* flags) {
  // Wider than the stored byte so that the range check sees what was typed: 300 is refused instead
  // of wrapping to 44. A value of 0 switches the timeout off by clearing its flag, any other up to
  // 255 sets it.
  unsigned v = *value;
  std::printf("%s", prompt);
  if (ui_scan_int(&v) != 0 || v > kTimeoutMax) {
    std::printf("%s\n", invalid);
    return;
  }
  *value = uint8_t(v);
  *flags = v != 0 ? uint8_t(*flags | flag) : uint8_t(*flags & ~flag);
}

void key_md5_mode(uint8_t* flags) {
  std::printf("Select MD5 authentication mode (0 - off, 1 - on): ");
  switch (UiMenuChoice()) {
    case '0':
      *flags = uint8_t(*flags & ~CNIP_DEV_MD5);
      std::printf("Switching MD5 authentication off...\n");
      break;
    case '1':
      *flags |= CNIP_DEV_MD5;
      std::printf("Switching MD5 authentication on...\n");
      break;
    default:
      UiInvalidChoice();
      break;
  }
}

void key_text(const char* prompt, char* field, size_t max) {
  char line[256];
  std::printf("%s", prompt);
  // The text goes through a buffer, so a failed or abandoned entry keeps the old field.
  if (ui_scan_str(line, sizeof line) != 0) return;
  UiCopyText(field, max, line);
}

void save(Copies& w) {
  // Asked before the commit, while the edit is still pending. Key 3 is the only one that edits
  // this record, so a changed record means a changed client port.
  const bool port_changed = w.change.changed(kCnipConfigRecord);
  if (w.change.commit() != CFG_OK) {
    report(kWriteWarning, "Error setting device configuration for CNIP device");
    return;
  }
  if (port_changed) ui_confirm("Changed client port will take effect after a reset!");
}

}  // namespace

void UiCCConfigMenu() {
  if (pCnipCtx == nullptr) {
    std::printf("CNIP module not started! No EIA-852 configuration possible!\n");
    return;
  }
  Copies w;
  // The three copies hang on the same change, so one commit in save() covers them. A missing
  // device or K852 record is reported and the menu goes on without it.
  w.dc_copy = CcCfgEdit(w.change);
  if (w.dc_copy == nullptr) report(kReadWarning, "Error reading device configuration from CNIP device");
  w.be_copy = K852CfgEdit(w.change);
  if (w.be_copy == nullptr) report(kReadWarning, "Error reading device configuration from CNIP device");
  w.ip_copy = CnipCfgEdit(w.change);
  // The client port line and key 3 need this record, so there is no menu without it.
  if (w.ip_copy == nullptr) return;
  for (;;) {
    // Looked up anew each round, so the display and the keys follow a configuration server that
    // starts or stops meanwhile.
    const bool local = pCsCtx != nullptr;
    show(w, local);
    switch (UiMenuChoice()) {
      case '1': if (!local) key_server_address(&w.dc()); else UiInvalidChoice(); break;
      case '2': if (!local) key_server_port(&w.dc()); else UiInvalidChoice(); break;
      case '3': if (!local) key_client_port(&w.ip()); else UiInvalidChoice(); break;
      case '4': if (!local) key_text("Enter new device name: ", w.dc().name, CNIP_DC_NAME_MAX); else UiInvalidChoice(); break;
      case '5':
        key_timeout("Enter new escrow timeout [ms]: ", "Invalid escrow timeout!", &w.dc().eto, CNIP_DEV_ESCROW,
                    &w.dc().dev_flags);
        break;
      case '6':
        key_timeout("Enter new aggregation timeout [ms]: ", "Invalid aggregation timeout!", &w.dc().ato,
                    CNIP_DEV_AGGREGATION, &w.dc().dev_flags);
        break;
      case '7': if (!local) key_md5_mode(&w.dc().dev_flags); else UiInvalidChoice(); break;
      case '8': if (!local) UiReadMd5Key(w.dc().secret); else UiInvalidChoice(); break;
      case '9': key_text("Enter new location string: ", w.be().location, K852_LOCATION_MAX); break;
      // Leaves the menu even when the commit fails; save() reports that, and the edits are not
      // offered again.
      case 'x': save(w); return;
      case 'q':
      // The end of input counts as quitting: the function returns without a commit.
      case UI_END: return;
      default: UiInvalidChoice(); break;
    }
  }
}

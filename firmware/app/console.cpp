/*
 * Runs the serial console's main menu from a table of keys, each with an optional availability
 * test and a function to run. Console() repeats single passes and, once the input ends, polls for
 * it quietly. The system configuration menu edits copies of two configuration records held by one
 * pending change, which is committed on save and dropped on quit; a choice to follow the DIP
 * switches is the exception and writes the switch settings at once. The menus test for ended
 * input, so that they leave instead of prompting for ever.
 */
#include "firmware/app/console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/app/boardstate.h"
#include "firmware/app/ccmenu.h"
#include "firmware/app/clock.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/consoledebug.h"
#include "firmware/app/consoledev.h"
#include "firmware/app/csmenu.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/devstats.h"
#include "firmware/app/ident.h"
#include "firmware/app/ipmenu.h"
#include "firmware/app/karm.h"
#include "firmware/app/swcfg.h"
#include "firmware/app/sysmon.h"
#include "firmware/app/upper.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/ossi/ossi.h"
#include "firmware/routing/switch.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"

namespace {

constexpr const char* kBanner1 = "Kodran Systems";
constexpr const char* kBanner2 = "http://www.kodran.example";
constexpr const char* kInvalid = "Invalid choice!";
// While the input has ended, the main menu looks for it again this often.
constexpr uint32_t kInputPollMs = 1000;

uint32_t ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

bool eth() { return EthPresent() != 0; }

void show_device_info() {
  UiShowProductInfo();
  char temp[16];
  ConsoleTempText(nvoSystemTemp, temp, sizeof temp);
  // The supply voltage is held in tenths of a volt, so 241 prints as 24.1V.
  std::printf("System temp:   %sC\nSupply volt:   %u.%uV\n", temp, unsigned(nvoSupplyVolt / 10),
              unsigned(nvoSupplyVolt % 10));
  std::printf("Clock:         %u:%u\n", unsigned(qn7k_clk_get(0) / 1000000), unsigned(qn7k_clk_get(1) / 1000000));
  UiShowNodeIdInfo();
  std::fflush(stdout);
}

void eia709_menu() { UiEIA709ConfigMenu(); }

void reset_device() {
  KarmShutdownRequest req{0, KARM_RESET};
  karm_shutdown(&req);
}

// ---- the system configuration menu ----

constexpr uint8_t kLearningBits = TAVRO_SW_SN_LEARNING | TAVRO_SW_SB_FLOODING;

// Device id 16 has a fixed router mode here: choice 2 is refused and the lines carry no DIP mark,
// whatever the source bits say.
bool redundant() { return GetDeviceId() == 16; }

// Subnet/node learning needs both bits. The flooding bit alone reads as disabled, which is just
// the state that choice 3 of learning() writes.
const char* learning_text(uint8_t flags) {
  if ((flags & kLearningBits) == kLearningBits) return "subnet/node";
  if (flags & TAVRO_SW_SN_LEARNING) return "subnet";
  return "disabled";
}

const char* on_off(bool on) { return on ? "enabled" : "disabled"; }

// The menu works on copies of the device configuration and the switch
// settings: "x" commits both as one change, "q" drops them.  Only what the
// menu changed goes onto the stored records: other threads may change the
// rest meanwhile (a port's bit-rate detection stores what it found).
struct SystemMenu {
  // Owns the pending edits; d and s point at its records, so it has to outlive their use.
  // ConsoleSystemMenu() checks both for null before the first choose(), and the methods below use
  // them unchecked.
  CfgChange change;
  DeviceConfig* d = nullptr;
  SwitchSettings* s = nullptr;
  bool may_set_date = false;

  TavroSwConfig& sw() { return s->config; }
  bool src_bit(uint32_t bit) const { return (d->xcvr_cfg.source >> bit) & 1; }
  // The source byte has one bit per setting, set while the DIP switches decide it. The bit number
  // must be 0 to 7, since the mask is cut to 8 bits.
  void set_src(uint32_t bit, uint32_t on) {
    const uint8_t m = uint8_t(1u << bit);
    d->xcvr_cfg.source = uint8_t(on ? d->xcvr_cfg.source | m : d->xcvr_cfg.source & ~m);
  }
  void clear_src(uint32_t bit) { set_src(bit, 0); }
  bool router_flag() const { return (d->mode & DEVCFG_MODE_ROUTER) != 0; }

  // Either source bit is enough for the mark; on a device that can be a router,
  // follow_router_dips() and leave_dips() move the two together.
  const char* router_dip_mark() const {
    if (redundant()) return "";
    return src_bit(DEVCFG_SRC_ROUTER) || src_bit(DEVCFG_SRC_LEARNING) ? "(DIP)" : "";
  }

  // The mark of a learning line: the router mode's on a device that can be
  // a router, else its own source bit's.
  const char* learning_dip_mark(uint32_t bit) const {
    if (bRtrAvailable) return router_dip_mark();
    if (redundant()) return "";
    return src_bit(bit) ? "(DIP)" : "";
  }

  void print() {
    std::printf("\nSystem Configuration Menu\n=========================\n");
    // With a time server in use the clock is still shown, but without its key, as choose() then
    // refuses choice 1.
    if (d->flags & DEVCFG_FLAG_RTC) {
      std::printf("%s  Set date/time (GMT)            : %s\n", may_set_date ? "[1]" : "   ", GetClockTODString());
    }
    if (redundant()) {
      std::printf("     Router mode                    : Configured Route Mode (Redundant)\n");
    } else if (!bRtrAvailable) {
      std::printf("     Router mode                    : Smart Switch Mode\n");
    } else {
      std::printf("[2]  Router mode                    : %s Mode %s\n", router_flag() ? "Configured Router" : "Smart Switch",
                  router_dip_mark());
    }
    if (!router_flag()) {
      std::printf("[3]  Subnet/node learning           : %s %s\n", learning_text(sw().flags),
                  learning_dip_mark(DEVCFG_SRC_LEARNING));
      std::printf("[4]  Group learning                 : %s %s\n", on_off(sw().flags & TAVRO_SW_GP_LEARNING),
                  learning_dip_mark(DEVCFG_SRC_ROUTER));
      if (!bEia709Rtr) std::printf("[6]  Block zero length domain       : %s\n", on_off(s->zero_domain_blocked));
      std::printf("[7]  Block unknown domains          : %s\n", on_off(sw().flags & TAVRO_SW_BLOCK_DOMAINS));
    }
    if (eth()) {
      const uint16_t port = d->web_port;
      std::printf("[8]  Webserver                      : %s\n[9]  Change webserver passwords\n"
                  "[0]  Webserver Port                 : %u%s\n",
                  on_off(d->mode & DEVCFG_MODE_WEB), unsigned(port == 0 ? 80 : port),
                  port == 0 ? " (default)" : "");
    } else {
      std::printf("[8]  Factory reset w. status button : %s\n",
                  d->mode & DEVCFG_MODE_NO_BUTTON_RESET ? "disabled" : "enabled");
    }
    std::printf("\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: ");
  }

  // "According to DIP switch": the switches decide now, and the switch
  // configuration they chose is written at once (the menu shows it).
  void follow_dips(const char* text, uint32_t bit) {
    ConsoleLine(text);
    set_src(bit, 1);
    // The source bit has to be set before this call, so that the recalculation finds the setting
    // under DIP control. It updates the menu's own copies in place.
    RecalcDipInto(d, &sw());
    // A second change carries the switch settings alone, so nothing of the device configuration is
    // committed here; its new source bit waits for the save.
    CfgChange now;
    if (SwitchSettings* n = SwCfgEdit(now)) {
      n->config = sw();
      now.commit();
    }
  }
  void follow_router_dips() {
    // Set first, so that both source bits are in place when follow_dips() recalculates.
    set_src(DEVCFG_SRC_LEARNING, 1);
    follow_dips("Setting router configuration according to DIP switch!", DEVCFG_SRC_ROUTER);
  }

  // A learning choice leaves the DIP switches: both source bits on a
  // device that can be a router, else the setting's own.
  void leave_dips(uint32_t bit) {
    if (bRtrAvailable) {
      clear_src(DEVCFG_SRC_ROUTER);
      clear_src(DEVCFG_SRC_LEARNING);
    } else {
      clear_src(bit);
    }
  }

  void router_mode() {
    std::printf("Set router mode\n===============\n\n[1]  Enable Configured Router Mode\n[2]  Enable Smart Switch Mode\n"
                "[3]  Set router configuration according to DIP switch\n\nPlease choose: ");
    switch (ConsoleChoose()) {
      case '1':
        ConsoleLine("Enabling Configured Router Mode!");
        clear_src(DEVCFG_SRC_ROUTER);
        clear_src(DEVCFG_SRC_LEARNING);
        d->mode |= DEVCFG_MODE_ROUTER;
        break;
      case '2':
        ConsoleLine("Enabling Smart Switch Mode!");
        clear_src(DEVCFG_SRC_ROUTER);
        clear_src(DEVCFG_SRC_LEARNING);
        d->mode &= uint8_t(~DEVCFG_MODE_ROUTER);
        break;
      case '3':
        follow_router_dips();
        break;
      default:
        // On ended input nothing is printed; the next choose() finds the end and leaves the menu.
        if (!ConsoleInputEnded()) ConsoleLine(kInvalid);
    }
  }

  void learning() {
    std::printf("Set subnet/node learning mode\n=============================\n\n[1]  Subnet/node learning\n"
                "[2]  Subnet learning\n[3]  Disable\n%s\n\nPlease choose: ",
                bRtrAvailable ? "[4]  Set router configuration according to DIP switch"
                              : "[4]  Set subnet/node learning mode according to DIP switch");
    const int c = ConsoleChoose();
    switch (c) {
      case '1':
        ConsoleLine("Setting mode to subnet/node learning!");
        sw().flags |= kLearningBits;
        leave_dips(DEVCFG_SRC_LEARNING);
        break;
      case '2':
        ConsoleLine("Setting mode to subnet learning!");
        // A change from subnet/node learning has to clear the flooding bit as well; with both bits
        // left set, learning_text() would still report subnet/node.
        sw().flags = uint8_t((sw().flags | TAVRO_SW_SN_LEARNING) & ~TAVRO_SW_SB_FLOODING);
        leave_dips(DEVCFG_SRC_LEARNING);
        break;
      case '3':
        ConsoleLine("Disabling subnet/node learning!");
        sw().flags = uint8_t((sw().flags & ~TAVRO_SW_SN_LEARNING) | TAVRO_SW_SB_FLOODING);
        leave_dips(DEVCFG_SRC_LEARNING);
        break;
      case '4':
        if (bRtrAvailable) {
          follow_router_dips();
        } else {
          follow_dips("Set subnet/node learning mode according to DIP switch!", DEVCFG_SRC_LEARNING);
        }
        break;
      default:
        if (!ConsoleInputEnded()) ConsoleLine(kInvalid);
    }
  }

  void group_learning() {
    std::printf("Set group learning mode\n=======================\n\n[1]  Enable group learning\n"
                "[2]  Disable group learning\n%s\n\nPlease choose: ",
                bRtrAvailable ? "[3]  Set router configuration according to DIP switch"
                              : "[3]  Set group learning mode according to DIP switch");
    switch (ConsoleChoose()) {
      case '1':
        ConsoleLine("Enabling group learning!");
        sw().flags |= TAVRO_SW_GP_LEARNING;
        // Group learning has no source bit of its own: it uses the router bit, which is also the
        // one print() passes for its DIP mark.
        leave_dips(DEVCFG_SRC_ROUTER);
        break;
      case '2':
        ConsoleLine("Disabling group learning!");
        sw().flags &= uint8_t(~TAVRO_SW_GP_LEARNING);
        leave_dips(DEVCFG_SRC_ROUTER);
        break;
      case '3':
        if (bRtrAvailable) {
          follow_router_dips();
        } else {
          follow_dips("Set group learning mode according to DIP switch!", DEVCFG_SRC_ROUTER);
        }
        break;
      default:
        if (!ConsoleInputEnded()) ConsoleLine(kInvalid);
    }
  }

  void web_port() {
    std::printf("Enter new webserver port: ");
    unsigned int port = d->web_port;
    if (ui_scan_int(&port) != 0 || port >= 65536) {
      ConsoleLine("Invalid port number!");
      return;
    }
    // The default port is stored as 0: 8080 is kept as 8080, while 80 and 0 both end as 0 and are
    // shown as 80 (default).
    d->web_port = uint16_t(port == 80 ? 0 : port);
  }

  // The device configuration and the switch settings, as one change.
  void save() {
    // The reset notice appears for a changed device record, but for the switch settings only when
    // the config part differs from what was loaded. A change of zero_domain_blocked alone, which
    // lies outside that part, brings no notice.
    const bool settings = change.changed(kDeviceConfigRecord) ||
                          std::memcmp(&sw(), change.base(kSwitchSettingsRecord), sizeof(TavroSwConfig)) != 0;
    if (settings) ui_confirm("Changes will take effect after a reset!");
    // Both records are stored by this one commit. On failure SwCfgFailure() tells a failed domain
    // entry from the other causes, which share the general message.
    if (change.commit() == CFG_OK) return;
    switch (SwCfgFailure()) {
      case SWCFG_FAILED_ADD_DOMAIN:
        ui_confirm("Error: Could not add entry for new locked domain!");
        break;
      case SWCFG_FAILED_DEL_DOMAIN:
        ui_confirm("Error: Could not delete entry for locked domain!");
        break;
      default:
        ui_confirm("Error: Could not write switch configuration!");
        break;
    }
  }

  // One choice: false when the menu is left.
  bool choose() {
    // A case that returns true has handled its key. A case that breaks treats the key as not
    // offered and ends at the invalid-choice message, so the guards below have to match the lines
    // that print() lists.
    print();
    const int c = ConsoleChoose();
    const bool rtr = router_flag();
    switch (c) {
      case '1':
        if (!may_set_date) break;
        ReadClockTOD();
        return true;
      case '2':
        if (!bRtrAvailable || redundant()) break;
        router_mode();
        return true;
      case '3':
        if (rtr) break;
        learning();
        return true;
      case '4':
        if (rtr) break;
        group_learning();
        return true;
      case '6':
        if (rtr || bEia709Rtr) break;
        ConsoleLine(s->zero_domain_blocked ? "Unblocking zero length domain!" : "Blocking zero length domain!");
        s->zero_domain_blocked = s->zero_domain_blocked ? 0 : 1;
        return true;
      case '7':
        if (rtr) break;
        ConsoleLine(sw().flags & TAVRO_SW_BLOCK_DOMAINS ? "Unblocking unknown domains!" : "Blocking unknown domains!");
        sw().flags ^= TAVRO_SW_BLOCK_DOMAINS;
        return true;
      case '8':
        if (eth()) {
          ConsoleLine(d->mode & DEVCFG_MODE_WEB ? "Disabling webserver!" : "Enabling webserver!");
          d->mode ^= DEVCFG_MODE_WEB;
        } else {
          // Flipped before the message, so here the text follows the new state, unlike the toggles
          // above. The bit is a negative one: set means that the button reset is disabled.
          d->mode ^= DEVCFG_MODE_NO_BUTTON_RESET;
          ConsoleLine(d->mode & DEVCFG_MODE_NO_BUTTON_RESET ? "Disabling factory reset with status button!"
                                                           : "Enabling factory reset with status button!");
        }
        return true;
      case '9':
        if (!eth()) break;
        if (appUpper.ConsoleSetWebPwd != nullptr) {
          appUpper.ConsoleSetWebPwd();
        } else {
          ConsoleLine("The webserver passwords come with the web interface!");
        }
        return true;
      case '0':
        if (!eth()) break;
        web_port();
        return true;
      case 'x':
        save();
        return false;
      case 'q':
        return false;
      default:
        if (ConsoleInputEnded()) return false;
        break;
    }
    ConsoleLine(kInvalid);
    return true;
  }
};

}  // namespace

// Both the listing and the dispatch walk this table and ask offered() afresh, so an entry that is
// not offered cannot be run by its key either. The size is repeated in the header; with an
// initialiser too few, the last entry would be zeroed and its run null.
const ConsoleMenuEntry kConsoleMainMenu[11] = {
    {'1', "Show device information", nullptr, show_device_info},
    {'2', "Serial firmware upgrade", nullptr, UiConsoleFmwUpdate},
    {'3', "System configuration", nullptr, ConsoleSystemMenu},
    {'4', "EIA-709 configuration", nullptr, eia709_menu},
    {'5', "IP configuration", eth, UiIPConfigMenu},
    {'6', "EIA-852 device configuration", eth, UiCCConfigMenu},
    {'7', "EIA-852 server configuration", eth, UiCSConfigMenu},
    {'8', "Reset configuration (factory defaults)", nullptr, ConsoleResetMenu},
    {'9', "Device statistics", eth, ConsoleDeviceStatistics},
    {'0', "Reset device", nullptr, reset_device},
    {'d', nullptr, nullptr, ConsoleDebug},
};

// The value counts tenths of a degree: 2995 leaves 255 and prints 25.5. The sign is printed apart
// from the number, because -5 / 10 is 0 and would lose it: 2735 leaves -5 and prints -0.5.
void ConsoleTempText(uint16_t snvt_temp, char* out, uint32_t size) {
  const int tenths = int(snvt_temp) - 2740;
  const int v = std::abs(tenths);
  std::snprintf(out, size, "%s%d.%u", tenths < 0 ? "-" : "", v / 10, unsigned(v % 10));
}

void ConsolePrintMainMenu() {
  std::printf("\n%s\n%s\n\n", kBanner1, kBanner2);
  // printf returns the number of characters written, which gives the underline the exact length of
  // a heading that varies with the product.
  const int n = std::printf("%s Configuration Menu", GetProductMenuString());
  std::printf("\n");
  for (int i = 0; i < n; ++i) std::putchar('=');
  std::printf("\n\n");
  for (const ConsoleMenuEntry& e : kConsoleMainMenu) {
    if (e.text == nullptr || (e.offered != nullptr && !e.offered())) continue;
    std::printf("[%c]  %s\n", e.key, e.text);
  }
  std::printf("Please choose: ");
}

bool ConsoleMainMenu() {
  ConsolePrintMainMenu();
  const int c = ConsoleChoose();
  // Tested before the lookup, so that whatever value the failed read gave cannot run an entry.
  if (ConsoleInputEnded()) return false;
  for (const ConsoleMenuEntry& e : kConsoleMainMenu) {
    if (c != e.key || (e.offered != nullptr && !e.offered())) continue;
    e.run();
    return true;
  }
  ConsoleLine(kInvalid);
  return true;
}

void Console() {
  for (;;) {
    if (ConsoleMainMenu()) continue;
    // The input has ended: wait for it without printing, then show the
    // menu to whoever comes.
    for (;;) {
      // The end-of-file mark on stdin is sticky; without clearing it, getchar() could go on
      // returning EOF after input has come back.
      std::clearerr(stdin);
      const int c = std::getchar();
      if (c != EOF) {
        // Put back so that the next menu pass reads it as the start of the user's choice.
        std::ungetc(c, stdin);
        break;
      }
      _OssiThreadDelay(ticks(kInputPollMs));
    }
  }
}

void ConsoleResetMenu() {
  for (;;) {
    std::printf("\nReset Configuration Menu\n========================\n\n[1]  Reset everything to factory defaults\n"
                "[2]  Reset switch configuration to factory defaults\n\n[q]  Back to main menu\nPlease choose: ");
    switch (ConsoleChoose()) {
      case '1':
        std::printf("Reset everything to factory defaults (y/n)? ");
        if (ConsoleChoose() == 'y') {
          ConsoleLine("Resetting all configuration items to factory defaults ...");
          KarmShutdownRequest req{0, KARM_ERASE | KARM_RESET};
          karm_shutdown(&req);
          return;
        }
        break;
      case '2':
        std::printf("Reset switch configuration to factory defaults (y/n)? ");
        if (ConsoleChoose() == 'y') {
          ConsoleLine("Resetting switch configuration to factory defaults ...");
          ResetSwitchConfigThread(0, 0);
        }
        break;
      case 'q':
        return;
      default:
        if (ConsoleInputEnded()) return;
        ConsoleLine(kInvalid);
    }
    // Catches input that ended at a y/n question, where the switch has already matched its case
    // and the default branch is not reached.
    if (ConsoleInputEnded()) return;
  }
}

void ConsoleSystemMenu() {
  SystemMenu m{};
  // Asked once on entry: while the CN/IP device runs with a time server configured, the date
  // cannot be set by hand.
  m.may_set_date = CNIPSntpActive() == 0;
  m.d = DevCfgEdit(m.change);
  m.s = SwCfgEdit(m.change);
  // Tested before m.d, so that a missing switch record gets its message. Either early return
  // leaves with nothing committed.
  if (m.s == nullptr) {
    ui_confirm("Error: Could not determine switch configuration!");
    return;
  }
  if (m.d == nullptr) return;
  while (m.choose()) {
  }
}


/*
 * Prints product and node ID information, takes a firmware image over the serial line and edits
 * the EIA-709 port settings. The editor holds two copies of the settings: one stays as it was on
 * entry, the other takes the operator's choices, and nothing reaches the device configuration
 * until save merges the differences into it. Each turn prints the menu, reads one key and, for a
 * port or a setting's source, runs the matching submenu. Changes to settings bound to DIP switches
 * pass through override_dips first, and the end of the console's input leaves the loop without
 * saving.
 */
#include "firmware/app/consoledev.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "firmware/app/boardstate.h"
#include "firmware/app/consoleio.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/board/cpuload.h"
#include "firmware/routing/ports.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/hwsdt.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/util/ui.h"

// Index 2 binds auto-detection to dips[2]. With -1 for the backbone, backbone_src is false, so
// choice 0 is neither shown nor accepted and override_dips does not ask about backbone settings.
const Eia709DipSources kEia709DipSources{2, -1, {-1, -1, -1}};

namespace {

constexpr const char* kInvalid = "Invalid choice!";
constexpr uint32_t kNodeOnline = 4;

// Transceiver kinds the menu configures.
constexpr uint32_t kRs485 = 1;
constexpr uint32_t kTp1250 = 3;
constexpr uint32_t kPlt22 = 6;
constexpr uint32_t kPlt22Alt = 10;

// Capped because the result bounds indexes into arrays of APP_XCVR_PORTS entries, such as selected
// and detected; a larger configured sum would run past them.
uint32_t external_ports() {
  const uint32_t n = appConfig.uiQnPorts + appConfig.uiIpPorts;
  return n < APP_XCVR_PORTS ? n : APP_XCVR_PORTS;
}

bool node_id(int32_t port, uint8_t id[6]) {
  return PortActive(port) && TavroGetNodeId(Port2Qn(port), id) == 0;
}

bool node_online(int32_t port) {
  uint8_t s[TAVRO_STATUS_SIZE] = {};
  return PortActive(port) && TavroRetrieveStatus(Port2Qn(port), s) == 0 && s[0] == kNodeOnline;
}

void print_id(const char* lead, int32_t port, const char* unknown) {
  uint8_t id[6] = {};
  if (node_id(port, id)) {
    std::printf("%s%02X %02X %02X %02X %02X %02X", lead, id[0], id[1], id[2], id[3], id[4], id[5]);
  } else {
    std::printf("%s", unknown);
  }
}

// ---- the EIA-709 configuration menu ----

// The port settings the menu edits.
struct PortSettings {
  XcvrCfgBlock cfg;
  uint8_t detected[APP_XCVR_PORTS];
  uint32_t selected[APP_XCVR_PORTS];

  // Copies the live values through three pointers it does not test; UiEIA709ConfigMenu returns
  // early when one of them is null.
  static PortSettings take() {
    PortSettings p{};
    p.cfg = *bootArg.pXcvrCfg;
    std::memcpy(p.detected, bootArg.pXcvrState->detected, sizeof p.detected);
    std::memcpy(p.selected, bootArg.pXcvrSelect->selected, sizeof p.selected);
    return p;
  }
};

// Writes what changed since entry into the live value.
template <typename T>
bool merge(T* live, const T& work, const T& entry) {
  // Compares the menu's copy with the entry value, not with the live one, so a value another
  // thread stored meanwhile survives: with entry 0, work 0 and live 5, live stays 5 and the result
  // is false.
  if (work == entry) return false;
  *live = work;
  return true;
}

struct Eia709Menu {
  const Eia709DipSources& src;
  const uint32_t* dips;
  PortSettings entry;
  PortSettings w;

  // A negative number means no switch, and that test must precede the shift, which is undefined
  // for negative counts. With source 0x04, bit 2 is bound: (4 >> 2) & 1 is 1.
  bool bound(int bit) const { return bit >= 0 && bit < 8 && ((w.cfg.source >> bit) & 1); }
  bool dip(int bit) const { return bit >= 0 && bit < 7 && dips != nullptr && dips[bit] != 0; }
  bool autodetect(uint32_t p) const { return (w.cfg.auto_mask >> p) & 1; }
  bool backbone(uint32_t p) const { return (w.cfg.backbone_mask >> p) & 1; }
  // All four switches are required because backbone_source shifts by each number without testing
  // it.
  bool backbone_src() const {
    return src.backbone >= 0 && src.backbone_id[0] >= 0 && src.backbone_id[1] >= 0 && src.backbone_id[2] >= 0;
  }
  bool kind_present(uint32_t kind) const {
    for (uint32_t i = 0; i < external_ports(); ++i) {
      if (PortGetXcver(int32_t(i)) == kind) return true;
    }
    return false;
  }

  // A setting bound to its DIP switches may be changed only when the
  // operator overrides them (which unbinds it).
  bool override_dips(std::initializer_list<int> bits) {
    bool any = false;
    // One question covers the whole group: a single bound bit is enough to ask, and a yes unbinds
    // every bound bit in it. Only the working copy changes, so quitting keeps the binding.
    for (int b : bits) any |= bound(b);
    if (!any) return true;
    std::printf("Override DIP switch setting (y/n)? ");
    if (ConsoleChoose() != 'y') return false;
    for (int b : bits) {
      if (bound(b)) w.cfg.source = uint8_t(w.cfg.source & ~(1u << b));
    }
    return true;
  }

  void print_port(uint32_t i) const {
    const uint32_t kind = PortGetXcver(int32_t(i));
    if (kind == 0) return;
    if (kind != kRs485 && kind != kTp1250 && kind != kPlt22 && kind != kPlt22Alt) {
      std::printf("     Port %u: %s\n", unsigned(i + 1), GetTransceiverName(kind));
      return;
    }
    std::printf("[%u]  Port %u: %s ", unsigned(i + 1), unsigned(i + 1), GetTransceiverName(kind));
    const uint32_t sel = w.selected[i];
    if (kind == kRs485) {
      if (autodetect(i)) {
        const uint8_t code = w.detected[i];
        if (code == 0) {
          std::printf("(auto-detection in progress)");
        } else {
          // Codes from 3 up are the bit-rate index plus 3, so code 12 looks up 9. Codes 1 and 2
          // would wrap around in the unsigned subtraction, so they look up 99 instead.
          std::printf("(%s kBit detected)", GetBitrateStr(code >= 3 ? code - 3u : 99u));
        }
      } else if (sel == 9) {
        std::printf("(39.1 kBit)");
      } else if (sel == 10) {
        std::printf("(78.1 kBit)");
      } else if (sel == 14) {
        std::printf("(1250 kBit)");
      } else if (sel == 15) {
        std::printf("(2500 kBit)");
      }
    } else if (kind == kTp1250) {
      if (backbone(i)) {
        std::printf("(Backbone Mode ID %u)", unsigned(w.cfg.backbone_id[i] & 7));
      } else if (sel == 114) {
        std::printf("(1250 kBit)");
      } else if (sel == 115) {
        std::printf("(2500 kBit)");
      }
    } else if (sel == 1101 || sel == 1105) {
      std::printf("(CENELEC)");
    } else if (sel == 1102 || sel == 1106) {
      std::printf("(FCC)");
    }
    std::printf("\n");
  }

  void print() const {
    std::printf("\nEIA709 Configuration Menu\n=========================\n");
    for (uint32_t i = 0; i < external_ports(); ++i) print_port(i);
    const bool rs485 = kind_present(kRs485), tp = kind_present(kTp1250);
    if (rs485 || tp) std::printf("\n");
    if (rs485 && src.autodetect >= 0) {
      std::printf("[9]  Bit-rate auto-detection configuration source: %s\n",
                  bound(src.autodetect) ? "DIP SWITCH" : "SOFTWARE");
    }
    if (tp && backbone_src()) {
      std::printf("[0]  Backbone mode configuration source: %s\n", bound(src.backbone) ? "DIP SWITCH" : "SOFTWARE");
    }
    std::printf("\n[q]  Quit without saving\n[x]  Exit and save\n\nPlease choose: ");
  }

  void rs485(uint32_t p) {
    static constexpr uint32_t kIds[4] = {9, 10, 14, 15};
    static constexpr const char* kTexts[4] = {"39.1 kBit", "78.1 kBit", "1250 kBit", "2500 kBit"};
    const bool restart = autodetect(p) && w.detected[p] != 0;
    std::printf("Change Port %u RS-485 Configuration\n==================================\n\n", unsigned(p + 1));
    for (int k = 0; k < 4; ++k) {
      if (PortXcvrCfgAvailable(int32_t(p), kIds[k])) std::printf("[%d]  %s\n", k + 1, kTexts[k]);
    }
    std::printf("[5]  %s\n\nPlease choose: ", restart ? "Restart bit-rate auto-detection" : "Bit-rate auto-detection");
    const int c = ConsoleChoose();
    if (c >= '1' && c <= '4' && PortXcvrCfgAvailable(int32_t(p), kIds[c - '1'])) {
      // Only a change of the detection mode needs the switches overridden; picking another rate
      // while detection is off does not touch the bound setting.
      if (autodetect(p) && !override_dips({src.autodetect})) return;
      w.cfg.auto_mask = uint8_t(w.cfg.auto_mask & ~(1u << p));
      w.selected[p] = kIds[c - '1'];
    } else if (c == '5') {
      if (!restart && !autodetect(p) && !override_dips({src.autodetect})) return;
      // Zero marks the rate as not found yet, which print_port shows as detection in progress; the
      // fixed rate in selected stays untouched.
      w.detected[p] = 0;
      w.cfg.auto_mask = uint8_t(w.cfg.auto_mask | 1u << p);
    } else if (!ConsoleInputEnded()) {
      ConsoleLine(kInvalid);
    }
  }

  void tp1250(uint32_t p) {
    const bool bb = backbone(p);
    std::printf("Change Port %u XF/TP-1250 Configuration\n======================================\n\n", unsigned(p + 1));
    // Id 154 is only asked about, not stored in selected: backbone mode lives in the mask, and
    // selected keeps the last fixed rate.
    const bool r1 = PortXcvrCfgAvailable(int32_t(p), 114), r2 = PortXcvrCfgAvailable(int32_t(p), 115),
               r3 = PortXcvrCfgAvailable(int32_t(p), 154);
    if (r1) std::printf("[1]  1250 kBit\n");
    if (r2) std::printf("[2]  2500 kBit\n");
    if (r3) std::printf("[3]  Backbone mode\n");
    if (bb) std::printf("[4]  Change Backbone ID (%u)\n", unsigned(w.cfg.backbone_id[p] & 7));
    std::printf("\nPlease choose: ");
    const int c = ConsoleChoose();
    if ((c == '1' && r1) || (c == '2' && r2)) {
      if (bb && !override_dips({src.backbone})) return;
      w.cfg.backbone_mask = uint8_t(w.cfg.backbone_mask & ~(1u << p));
      w.selected[p] = c == '1' ? 114 : 115;
    } else if (c == '3' && r3) {
      if (!bb && !override_dips({src.backbone})) return;
      w.cfg.backbone_mask = uint8_t(w.cfg.backbone_mask | 1u << p);
    } else if (c == '4' && bb) {
      // Unbinds the three ID bits only; whether backbone mode itself follows its switch stays as
      // it was.
      if (!override_dips({src.backbone_id[0], src.backbone_id[1], src.backbone_id[2]})) return;
      std::printf("Please enter backbone ID: ");
      // The scan writes into this local, so a rejected or failed entry leaves the stored ID alone;
      // three bits allow 0 to 7.
      unsigned int id = w.cfg.backbone_id[p] & 7u;
      if (ui_scan_int(&id) != 0 || id > 7) {
        ConsoleLine("Invalid backbone ID!");
        return;
      }
      w.cfg.backbone_id[p] = uint8_t(id);
    } else if (!ConsoleInputEnded()) {
      ConsoleLine(kInvalid);
    }
  }

  void plt22(uint32_t p, uint32_t kind) {
    std::printf("Change Port %u PLT-22 Configuration\n==================================\n\n[1]  PLT-22C (CENELEC)\n"
                "[2]  PLT-22N (FCC)\n\nPlease choose: ",
                unsigned(p + 1));
    const int c = ConsoleChoose();
    if (c == '1') {
      // The two PLT-22 kinds use separate ids for the same band: CENELEC is 1101 for kind 6 and
      // 1105 for kind 10.
      w.selected[p] = kind == kPlt22 ? 1101 : 1105;
    } else if (c == '2') {
      w.selected[p] = kind == kPlt22 ? 1102 : 1106;
    } else if (!ConsoleInputEnded()) {
      ConsoleLine(kInvalid);
    }
  }

  void autodetect_source() {
    std::printf("Bit-Rate Auto-Detection Configuration Source\n============================================\n\n"
                "[1]  DIP switch\n[2]  Software\n\nPlease choose: ");
    const int c = ConsoleChoose();
    if (c == '1') {
      w.cfg.source = uint8_t(w.cfg.source | 1u << src.autodetect);
      // The switch position is taken over for all eight mask bits at once, replacing what was set
      // per port; going back to software only clears the binding and keeps the mask.
      w.cfg.auto_mask = dip(src.autodetect) ? 0xFF : 0;
    } else if (c == '2') {
      w.cfg.source = uint8_t(w.cfg.source & ~(1u << src.autodetect));
    } else if (!ConsoleInputEnded()) {
      ConsoleLine(kInvalid);
    }
  }

  void backbone_source() {
    std::printf("Backbone Mode Configuration Source\n==================================\n\n[1]  DIP switch\n"
                "[2]  Software\n\nPlease choose: ");
    const int c = ConsoleChoose();
    const int bits[4] = {src.backbone, src.backbone_id[0], src.backbone_id[1], src.backbone_id[2]};
    if (c == '1') {
      for (int b : bits) w.cfg.source = uint8_t(w.cfg.source | 1u << b);
      w.cfg.backbone_mask = dip(src.backbone) ? 0xFF : 0;
      // The switches form a binary number, first switch lowest: first and third on give 1 + 0 + 4
      // = 5. The next loop gives every port that same ID.
      const uint8_t id = uint8_t((dip(src.backbone_id[0]) ? 1 : 0) + (dip(src.backbone_id[1]) ? 2 : 0) +
                                 (dip(src.backbone_id[2]) ? 4 : 0));
      for (uint8_t& b : w.cfg.backbone_id) b = id;
    } else if (c == '2') {
      for (int b : bits) w.cfg.source = uint8_t(w.cfg.source & ~(1u << b));
    } else if (!ConsoleInputEnded()) {
      ConsoleLine(kInvalid);
    }
  }

  // Writes back what the menu changed, as one change of the device
  // configuration; other threads may have changed the rest meanwhile (a
  // port's bit-rate detection stores what it found).  False when nothing
  // changed or it could not be stored.
  bool save() {
    CfgChange change;
    DeviceConfig* d = DevCfgEdit(change);
    if (d == nullptr) return false;
    bool changed = false;
    XcvrCfgBlock& cfg = d->xcvr_cfg;
    // merge stands on the right of |= so that it runs every time; with || the first change found
    // would skip all later fields.
    changed |= merge(&cfg.source, w.cfg.source, entry.cfg.source);
    changed |= merge(&cfg.auto_mask, w.cfg.auto_mask, entry.cfg.auto_mask);
    changed |= merge(&cfg.backbone_mask, w.cfg.backbone_mask, entry.cfg.backbone_mask);
    for (uint32_t i = 0; i < APP_XCVR_PORTS; ++i) {
      changed |= merge(&cfg.backbone_id[i], w.cfg.backbone_id[i], entry.cfg.backbone_id[i]);
      changed |= merge(&d->xcvr_state.detected[i], w.detected[i], entry.detected[i]);
      changed |= merge(&d->xcvr_select.selected[i], w.selected[i], entry.selected[i]);
    }
    return changed && change.commit() == CFG_OK;
  }

  // One choice: false when the menu is left.
  bool choose() {
    print();
    const int c = ConsoleChoose();
    if (c >= '1' && c <= '8') {
      const uint32_t p = uint32_t(c - '1');
      // Key 1 is port index 0. An index beyond the external ports becomes kind 0 and is rejected,
      // which keeps p inside the settings arrays for the submenus.
      const uint32_t kind = p < external_ports() ? PortGetXcver(int32_t(p)) : 0;
      if (kind == kRs485) {
        rs485(p);
      } else if (kind == kTp1250) {
        tp1250(p);
      } else if (kind == kPlt22 || kind == kPlt22Alt) {
        plt22(p, kind);
      } else {
        ConsoleLine(kInvalid);
      }
      return !ConsoleInputEnded();
    }
    switch (c) {
      case '9':
        if (!kind_present(kRs485) || src.autodetect < 0) break;
        autodetect_source();
        return !ConsoleInputEnded();
      case '0':
        if (!kind_present(kTp1250) || !backbone_src()) break;
        backbone_source();
        return !ConsoleInputEnded();
      case 'q':
        return false;
      case 'x':
        if (save()) ui_confirm("Changes will take effect after a reset!");
        return false;
      default:
        // A failed read alone does not close the menu; the end of input does, since the prompt
        // would otherwise repeat forever.
        if (ConsoleInputEnded()) return false;
        break;
    }
    ConsoleLine(kInvalid);
    return true;
  }
};

}  // namespace

// Free memory is heap, then workspace, in whole units of 1024 bytes rounded down: 2047 bytes print
// as 1K. Both records start zeroed, so a query that fills nothing prints 0K.
void UiShowProductInfo() {
  PerfmonMemStat heap{}, ws{};
  _perfmon_memstat(PERFMON_HEAP, &heap);
  _perfmon_memstat(PERFMON_WORKSPACE, &ws);
  std::printf("Product Information\n===================\n\nProduct code:  %s\n", GetProductCodeString());
  std::printf("Firmware:      %s\n", GetFmwNameString());
  std::printf("Version:       %s\n", GetFmwVersionString());
  std::printf("Build date:    %s\n", GetBuildDateString());
  std::printf("Serial number: %s\n", GetSerialString());
  std::printf("Free memory:   %luK,%luK\n", static_cast<unsigned long>(heap.free_bytes / 1024),
              static_cast<unsigned long>(ws.free_bytes / 1024));
  std::fflush(stdout);
}

void UiShowNodeIdInfo() {
  std::printf("\nUnique Node IDs\n===============\n");
  const uint32_t ext = appConfig.uiQnPorts + appConfig.uiIpPorts;
  for (uint32_t i = 0; i < ext; ++i) {
    const int32_t port = int32_t(i);
    if (!PortPresent(port)) continue;
    if (PortGetClass(port) == PORT_CLASS_IP) {
      std::printf("EIA852:");
    } else {
      std::printf("Port %u:", unsigned(i + 1));
    }
    print_id(" ", port, " UNKNOWN");
    // Each external port's partner sits one full set higher: with 3 external ports, port 0 pairs
    // with 3 and port 2 with 5.
    const int32_t pair = int32_t(i + ext);
    if (PortPresent(pair)) {
      print_id(" | ", pair, " | UNKNOWN");
      std::printf("%s", node_online(port) && node_online(pair) ? " Online" : " Offline");
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void UiConsoleFmwUpdate() {
  uint8_t area[8] = {};
  if (_systag_read(SYSTAG_PRIMARY_AREA, area, sizeof area) < 4) {
    ConsoleLine("Cannot read primary application offset!");
    return;
  }
  const uint32_t offset = _systag_read32(area, 0);
  uint32_t size = 0;
  FdaDevice* d = fda_open(KBF_BOOT_FLASH);
  FdaDevInfo info{};
  const bool known = d != nullptr && fda_devinfo(d, &info) == 0;
  // The device is closed before known is examined, so the failing path releases it too; info is
  // used only once known is true.
  if (d != nullptr) fda_close(d);
  if (!known) {
    ConsoleLine("Cannot read flash size!");
    return;
  }
  size = info.size;
  // Also keeps size - offset below from wrapping; an offset equal to the size would leave an empty
  // area and is refused too.
  if (offset >= size) {
    // The area would begin beyond the flash.
    ConsoleLine("Cannot read primary application offset!");
    return;
  }
  std::printf("platform: 0x%04x device: 0x%04x vendor: 0x%04x\n", unsigned(GetPlatformId()), unsigned(GetDeviceId()),
              unsigned(GetVendorId()));
  std::fflush(stdout);
  HwSdtParams params = hwSdtAcceptUpdatePrimary;
  // The area runs to the end of the flash: offset 0x20000 in a flash of 0x200000 bytes gives a
  // length of 0x1E0000.
  const int r = HwSdtAccept(offset, size - offset, &params);
  if (r != 0) std::printf("Download failed (error code %i)\n", r);
  std::fflush(stdout);
}

void UiEIA709ConfigMenu(const Eia709DipSources& sources) {
  if (bootArg.pXcvrCfg == nullptr || bootArg.pXcvrState == nullptr || bootArg.pXcvrSelect == nullptr) return;
  // Runs before the snapshot, so whatever it alters belongs to the entry state and is not taken
  // for an operator's change.
  VerifyChannelConfig();
  Eia709Menu m{sources, GetDIPSwitch(), PortSettings::take(), {}};
  // Both copies must start equal, since save writes exactly the fields in which they differ.
  m.w = m.entry;
  while (m.choose()) {
  }
}

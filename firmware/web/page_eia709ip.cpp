/*
 * Builds and handles two configuration pages: the bit rate or transceiver choice of each EIA-709
 * port, and the device's IP, NAT, MAC, link and keep-alive settings. Both first gather the stored
 * values and, when the request carries a non-empty "save" variable, lay the submitted ones over
 * them, validate them and store them only if no field failed. The port page works on an Eia709Form
 * that the same request fills, stores and prints. The IP page validates in a private copy of
 * CnipConfig, while an IpView carries the texts to print, taken from the store or from the
 * rejected form. After a successful IP save the page is built again from CnipConfig.
 */
#include "firmware/web/page_eia709ip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/app/boardstate.h"
#include "firmware/app/cnipapply.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/keepalive.h"
#include "firmware/app/product.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/k852/k852_be.h"
#include "firmware/routing/ports.h"
#include "firmware/storage/systag.h"
#include "firmware/util/iph.h"
#include "firmware/util/ui.h"
#include "firmware/web/webtmpl.h"
#include "platform/bsdnet/netif.h"
#include "platform/bsdnet/socket.h"

// Each row holds a configuration id, the transceiver type it belongs to and its label. The label
// doubles as the value posted by the form, so it must be unique within a type but may repeat
// across types: "1250 kBit" is id 14 for type 1 and id 114 for type 3. Changing a label changes
// both what the page shows and what choice_of_label() accepts.
const XcvrCfgDescription xcvr_cfg_description[12] = {
    {1101, 6, "PLT-22C-156 (CENELEC)"},
    {1102, 6, "PLT-22N-156 (FCC)"},
    {1105, 10, "PLT-22C-1250 (CENELEC)"},
    {1106, 10, "PLT-22N-1250 (FCC)"},
    {9, 1, "39 kBit"},
    {10, 1, "78 kBit"},
    {14, 1, "1250 kBit"},
    {15, 1, "2500 kBit"},
    {114, 3, "1250 kBit"},
    {115, 3, "2500 kBit"},
    {154, 3, "Backbone Mode"},
    {0, 1, "Autodetect"},
};

namespace {

constexpr char kNoMemory[] = "Error: Not enough memory";
constexpr char kSavedReset[] =
    "<span class=\"std\"><strong>Successfully saved settings<br>\nChanges will take effect after \n"
    "<a href=\"/reset/reset\">reset</a></strong></span>\n";

// ---- the EIA-709 page ----

constexpr char eia709_onload[] = "";

constexpr char eia709_form_head[] =
    "<form name=\"config_eia709\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n";
constexpr char eia709_port_title[] = "<tr><td colspan=\"2\" class=\"tabhead1\">&nbsp;EIA-709 Port %d</td></tr>\n";
constexpr char eia709_transceiver[] =
    "<tr><td class=\"tabhead2\" width=\"200\">Transceiver:</td><td>%s</td></tr>\n";
// The four numbers are the port, the list position of Autodetect, and the port twice more. The
// script compares selectedIndex with that position, so the position has to match the order in
// which port_rows() writes the options.
constexpr char eia709_rs485_select[] =
    "<tr><td class=\"tabhead2\">Bitrate:</td><td><select name=\"bitrate%d\" onChange=\""
    "if (this.selectedIndex == %d) xShow('auto%d'); else xHide('auto%d');\">\n";
// Closes the select that eia709_rs485_select opened, after adding Autodetect as its last option.
// The block under it is only made invisible, not removed, so the restart checkbox, ticked by
// default, is submitted even when a fixed rate is chosen.
constexpr char eia709_rs485_auto[] =
    "<option value=\"Autodetect\" %s>Autodetect</option>\n"
    "</select></td></tr>\n"
    "<tr><td></td><td><div id=\"auto%d\" style=\"visibility: %s\">Detected Bitrate: %s<br>\n"
    "<input type=\"checkbox\" name=\"restart%d\" value=\"restart\" checked>Restart Detection</div></td></tr>\n";
// Works like the RS-485 select, but the position passed in is that of Backbone Mode, the one
// choice that needs a device id.
constexpr char eia709_tp1250_select[] =
    "<tr><td class=\"tabhead2\">Bitrate:</td><td><select name=\"bitrate%d\" onChange=\""
    "if (this.selectedIndex == %d) xShow('device_id%d'); else xHide('device_id%d');\">\n";
constexpr char eia709_tp1250_id[] =
    "</select></td></tr>\n"
    "<tr><td></td><td><div id=\"device_id%d\" style=\"visibility: %s\">Device ID: "
    "<input type=\"text\" name=\"dev_id%d\" size=\"2\" value=\"%s\"></div></td></tr>\n";
constexpr char eia709_plt22_select[] =
    "<tr><td class=\"tabhead2\">Configuration:</td><td><select name=\"bitrate%d\">\n";
constexpr char eia709_select_end[] = "</select></td></tr>\n";
constexpr char eia709_fixed[] = "<tr><td class=\"tabhead2\">Bitrate:</td><td>%s kBit</td></tr>\n";
constexpr char eia709_option[] = "<option value=\"%s\" %s>%s</option>\n";
constexpr char eia709_buttons[] =
    "<tr><td></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n";
constexpr char eia709_form_end[] = "</table>\n</form>\n";

constexpr char eia709_dev_id_error_nr[] = "<p class=\"warning\">Error: Device ID of EIA-709 port %d invalid\n<p>";
constexpr char eia709_dev_id_error[] = "<p class=\"warning\">Error: Device ID invalid\n</p>";
constexpr char eia709_bitrate_error_nr[] = "<p class=\"warning\">Error: Bitrate of EIA-709 port %d invalid\n</p>";
constexpr char eia709_bitrate_error[] = "<p class=\"warning\">Error: Bitrate invalid\n</p>";

// One chip port on the page: its transceiver type, the choice (a
// configuration id, 0 Autodetect, 154 Backbone Mode), the backbone device
// id (-1 when the text typed is not one) and that text, the restart of the
// detection.
struct PortForm {
  // When false, the other fields keep their zero values from stored_form(), and the loops over the
  // ports skip the entry.
  bool present;
  uint32_t type;
  uint32_t choice;
  int dev_id;
  // Points at the request's own text or at a literal and is not owned here. It is shown only when
  // dev_id is outside 0 to 7, so that a mistyped id comes back to the user as typed.
  const char* dev_text;
  bool restart;
};

// Only the first count entries are meaningful. The index is the zero-based port number used in the
// field names and in the bit masks of the configuration, while titles and error texts show index +
// 1.
struct Eia709Form {
  PortForm port[APP_XCVR_PORTS];
  uint32_t count;
};

// The types named here are the ones for which port_rows() writes a select. A type added there has
// to be added here as well, or a page with only such ports would have no Save button.
bool has_choices(uint32_t type) {
  return type == WEB_XCVR_RS485 || type == WEB_XCVR_TP1250 || type == WEB_XCVR_PLT22 || type == WEB_XCVR_PLT22_1250;
}

// The label of an id: the first row with that id ("" without one).
const char* label_of(uint32_t id) {
  for (const XcvrCfgDescription& d : xcvr_cfg_description) {
    if (d.id == id) return d.label;
  }
  return "";
}

// The position of an id in the port's list, -1 when it is not there.
int position_in_list(int32_t port, uint32_t id) {
  // The count advances together with the list entry, so the result equals the option index that
  // options() produces for the same port. For a list of ids 9, 10, 14, id 14 is at position 2.
  int n = 0;
  for (const XcvrCfgNode* e = PortGetXcvrCfgList(port); e != nullptr; e = e->next, ++n) {
    if (e->id == id) return n;
  }
  return -1;
}

// The length is also the index of an option appended after the whole list, which is how
// port_rows() finds the place of Autodetect when the list lacks it.
int list_length(int32_t port) {
  int n = 0;
  for (const XcvrCfgNode* e = PortGetXcvrCfgList(port); e != nullptr; e = e->next) ++n;
  return n;
}

// The id a posted label names for the port: a row of its transceiver type
// with that label, offered by the port (its list, or Autodetect on an
// RS-485 port).  False for a label the port does not offer.
bool choice_of_label(int32_t port, uint32_t type, const char* label, uint32_t* id) {
  for (const XcvrCfgDescription& d : xcvr_cfg_description) {
    // The type has to match as well as the label, because labels repeat: for a port of type 3,
    // "1250 kBit" must give 114 and not 14.
    if (d.type != type || std::strcmp(d.label, label) != 0) continue;
    const bool offered = position_in_list(port, d.id) >= 0 || (type == WEB_XCVR_RS485 && d.id == WEB_XCVR_AUTODETECT);
    // A row that matches but is not offered does not end the search. The output id is written only
    // on success, so the caller's previous choice survives a refused label.
    if (!offered) continue;
    *id = d.id;
    return true;
  }
  return false;
}

void stored_form(Eia709Form* f) {
  *f = Eia709Form{};
  // Limited to the size of the port array, so a larger configured number of ports cannot index
  // past it.
  f->count = appConfig.uiQnPorts < APP_XCVR_PORTS ? appConfig.uiQnPorts : APP_XCVR_PORTS;
  const XcvrCfgBlock& cfg = deviceConfig.xcvr_cfg;
  for (uint32_t i = 0; i < f->count; ++i) {
    PortForm& p = f->port[i];
    p.present = PortPresent(int32_t(i));
    if (!p.present) continue;
    p.type = PortGetXcver(int32_t(i));
    // The selected id is the starting point, and the mode masks override it. Autodetect and
    // Backbone Mode are kept as one bit per port, so selected[i] can still hold the last fixed
    // choice while either mode is on.
    p.choice = deviceConfig.xcvr_select.selected[i];
    if (p.type == WEB_XCVR_RS485 && ((cfg.auto_mask >> i) & 1)) p.choice = WEB_XCVR_AUTODETECT;
    if (p.type == WEB_XCVR_TP1250 && ((cfg.backbone_mask >> i) & 1)) p.choice = WEB_XCVR_BACKBONE;
    p.dev_id = cfg.backbone_id[i];
    p.dev_text = "";
  }
}

// Stores the page's choices, every port in one change: 0, or -1 when
// they could not be stored.
int store_form(const Eia709Form& f) {
  // The edits go to the staged configuration that DevCfgEdit() hands out and count only once
  // commit() succeeds. Changes for several ports therefore belong to one commit, and its result
  // decides the return value.
  CfgChange change;
  DeviceConfig* d = DevCfgEdit(change);
  if (d == nullptr) return -1;
  XcvrCfgBlock& cfg = d->xcvr_cfg;
  XcvrStateBlock& st = d->xcvr_state;
  // Clears the DEVCFG_SRC_AUTO bit in the source flags. It is called only when a port really
  // switches into or out of autodetection, so saving the page with the mode unchanged leaves that
  // flag as it was.
  const auto leave_dip = [&cfg] { cfg.source = uint8_t(cfg.source & ~(1u << DEVCFG_SRC_AUTO)); };
  for (uint32_t i = 0; i < f.count; ++i) {
    const PortForm& p = f.port[i];
    if (!p.present) continue;
    const uint8_t bit = uint8_t(1u << i);
    switch (p.type) {
      case WEB_XCVR_RS485:
        // A detected value of 0 means no result yet, which detected_text() reports as detection in
        // progress while the port is inactive. The restart box clears it whichever rate is chosen.
        if (p.restart) st.detected[i] = 0;
        if (p.choice == WEB_XCVR_AUTODETECT) {
          // Turning autodetection on also discards an older result, even without the restart box.
          // If it was on already, the result is kept unless a restart was asked for.
          if ((cfg.auto_mask & bit) == 0) {
            leave_dip();
            st.detected[i] = 0;
          }
          cfg.auto_mask |= bit;
        } else {
          // Tested before the bit is cleared on the next line; in the other order a change of mode
          // could not be noticed.
          if ((cfg.auto_mask & bit) != 0) leave_dip();
          cfg.auto_mask &= uint8_t(~bit);
          d->xcvr_select.selected[i] = p.choice;
        }
        break;
      case WEB_XCVR_TP1250:
        // Backbone Mode is stored as a mask bit plus the device id, leaving selected[i] untouched.
        // The id is in the range 0 to 7 here when it came from the form, because the caller does
        // not store a form with an invalid one.
        if (p.choice == WEB_XCVR_BACKBONE) {
          cfg.backbone_mask |= bit;
          cfg.backbone_id[i] = uint8_t(p.dev_id);
        } else {
          cfg.backbone_mask &= uint8_t(~bit);
          d->xcvr_select.selected[i] = p.choice;
        }
        break;
      default:
        d->xcvr_select.selected[i] = p.choice;
        break;
    }
  }
  return change.commit() == CFG_OK ? 0 : -1;
}

// Writes one option for each configuration in the port's list, in list order, which the index
// comparisons in the select scripts depend on. The label serves as both value and text. Returns -1
// as soon as a write fails.
int options(webs_t wp, int32_t port, uint32_t choice) {
  for (const XcvrCfgNode* e = PortGetXcvrCfgList(port); e != nullptr; e = e->next) {
    const char* label = label_of(e->id);
    if (webtmplprintf(wp, WEB_TMPL(eia709_option), label, e->id == choice ? "selected" : "", label) < 0) return -1;
  }
  return 0;
}

// The text of the bit rate the detection found.
const char* detected_text(uint32_t i) {
  // The stored value is offset by 3 from the index GetBitrateStr() takes: 5 on an active port asks
  // for the text of rate 2. Values 1 and 2, an active port with 0, and an inactive port with a
  // result all give "none".
  const uint32_t det = deviceConfig.xcvr_state.detected[i];
  const bool active = PortActive(int32_t(i));
  if (!active && det == 0) return "auto-detection in progress";
  if (active && det >= 3) return GetBitrateStr(det - 3);
  return "none";
}

int port_rows(webs_t wp, const PortForm& p, uint32_t i) {
  const int32_t port = int32_t(i);
  const int n = int(i);
  switch (p.type) {
    case WEB_XCVR_RS485: {
      // When the list itself lacks Autodetect, the option added by eia709_rs485_auto follows the
      // list, so its index is the list length: with four listed rates at positions 0 to 3,
      // Autodetect is at 4.
      int auto_index = position_in_list(port, WEB_XCVR_AUTODETECT);
      if (auto_index < 0) auto_index = list_length(port);
      const bool autod = p.choice == WEB_XCVR_AUTODETECT;
      if (webtmplprintf(wp, WEB_TMPL(eia709_transceiver), "RS-485") < 0 ||
          webtmplprintf(wp, WEB_TMPL(eia709_rs485_select), n, auto_index, n, n) < 0 || options(wp, port, p.choice) < 0) {
        return -1;
      }
      return webtmplprintf(wp, WEB_TMPL(eia709_rs485_auto), autod ? "selected" : "", n, autod ? "visible" : "hidden",
                           detected_text(i), n);
    }
    case WEB_XCVR_TP1250: {
      const bool bb = p.choice == WEB_XCVR_BACKBONE;
      char id[8];
      // A valid id is printed from its number. Otherwise the submitted text is used, and because
      // that text comes from the request it is escaped before it goes into the value attribute.
      // The buffer is left unset in that second case, which is why the same range test guards its
      // use on the next line.
      if (p.dev_id >= 0 && p.dev_id <= 7) snprintfz(id, sizeof id, "%1u", unsigned(p.dev_id));
      WebFree typed(webhtmlesc(p.dev_id >= 0 && p.dev_id <= 7 ? id : p.dev_text));
      if (typed.p == nullptr) return -1;
      if (webtmplprintf(wp, WEB_TMPL(eia709_transceiver), "TP-1250") < 0 ||
          webtmplprintf(wp, WEB_TMPL(eia709_tp1250_select), n, position_in_list(port, WEB_XCVR_BACKBONE), n, n) < 0 ||
          options(wp, port, p.choice) < 0) {
        return -1;
      }
      return webtmplprintf(wp, WEB_TMPL(eia709_tp1250_id), n, bb ? "visible" : "hidden", n, typed.get());
    }
    case WEB_XCVR_PLT22:
    case WEB_XCVR_PLT22_1250:
      if (webtmplprintf(wp, WEB_TMPL(eia709_transceiver), "PLT-22") < 0 ||
          webtmplprintf(wp, WEB_TMPL(eia709_plt22_select), n) < 0 || options(wp, port, p.choice) < 0) {
        return -1;
      }
      return webtmplprint(wp, WEB_TMPL(eia709_select_end));
    default:
      // A type without choices gets a plain text row with its default bit rate. Nothing is
      // submitted for such a port, so a save keeps its stored choice.
      if (webtmplprintf(wp, WEB_TMPL(eia709_transceiver), GetTransceiverName(p.type)) < 0) return -1;
      return webtmplprintf(wp, WEB_TMPL(eia709_fixed), GetDefaultBitrateString(p.type));
  }
}

// Page body callback. The request arrives as the only variable argument, passed by
// print_config_eia709() as a webs_t; type and order have to match there. The form starts from the
// stored settings, so fields the request leaves out keep their stored value. Messages are written
// as the ports are checked and therefore appear above the form. Returns a negative value when
// writing fails.
int print_config_eia709_contents(webs_t wp, va_list args) {
  webs_t request = va_arg(args, webs_t);
  Eia709Form f;
  stored_form(&f);
  if (websGetFormVar(request, "save", "")[0] != '\0') {
    bool invalid = false;
    for (uint32_t i = 0; i < f.count; ++i) {
      PortForm& p = f.port[i];
      if (!p.present) continue;
      char name[16];
      // Field names carry the zero-based port index, as written by the select templates: the port
      // titled 1 posts "bitrate0".
      snprintfz(name, sizeof name, "bitrate%u", unsigned(i));
      const char* label = websGetFormVar(request, name, "");
      // A label the port does not offer (a forged or stale form) is
      // refused: it would store a configuration the port cannot run.
      if (label[0] != '\0' && !choice_of_label(int32_t(i), p.type, label, &p.choice)) {
        // Checking goes on after an error, so one request reports the problems of several ports.
        // The refused label leaves p.choice at the stored value, and that is what the form shows
        // again. The port number is named only when bMPRouter is set.
        invalid = true;
        if (bMPRouter ? webtmplprintf(wp, WEB_TMPL(eia709_bitrate_error_nr), int(i + 1)) < 0
                      : webtmplprint(wp, WEB_TMPL(eia709_bitrate_error)) < 0) {
          return -1;
        }
      }
      // The choice may come from this request or, if the label was empty or refused, from the
      // store, so the device id is read in both cases. On failure dev_id becomes -1, which makes
      // port_rows() show the typed text again.
      if (p.choice == WEB_XCVR_BACKBONE) {
        snprintfz(name, sizeof name, "dev_id%u", unsigned(i));
        p.dev_text = websGetFormVar(request, name, "");
        unsigned v = 0;
        char extra = 0;
        if (std::sscanf(p.dev_text, "%u%c", &v, &extra) < 1 || v > 7 || p.dev_text[0] == '-') {
          p.dev_id = -1;
          invalid = true;
          if (bMPRouter ? webtmplprintf(wp, WEB_TMPL(eia709_dev_id_error_nr), int(i + 1)) < 0
                        : webtmplprint(wp, WEB_TMPL(eia709_dev_id_error)) < 0) {
            return -1;
          }
        } else {
          p.dev_id = int(v);
        }
      }
      snprintfz(name, sizeof name, "restart%u", unsigned(i));
      p.restart = websGetFormVar(request, name, "")[0] != '\0';
    }
    // One bad port blocks the whole save, so the ports are never left half updated by a form with
    // an error in it.
    if (!invalid) {
      if (webtmplprint(wp, WEB_TMPL(kSavedReset)) < 0) return -1;
      // The message is out already: a store that fails is reported where
      // it fails.
      (void)store_form(f);
    }
  }
  // The rows are built from the form in memory, not read back from the store. After a rejected
  // save the user therefore still sees the valid choices made for other ports.
  bool any_choice = false;
  if (webtmplprint(wp, WEB_TMPL(eia709_form_head)) < 0) return -1;
  for (uint32_t i = 0; i < f.count; ++i) {
    const PortForm& p = f.port[i];
    if (!p.present) continue;
    if (bMPRouter && webtmplprintf(wp, WEB_TMPL(eia709_port_title), int(i + 1)) < 0) return -1;
    if (port_rows(wp, p, i) < 0) return -1;
    any_choice = any_choice || has_choices(p.type);
  }
  if (any_choice && webtmplprint(wp, WEB_TMPL(eia709_buttons)) < 0) return -1;
  return webtmplprint(wp, WEB_TMPL(eia709_form_end));
}

// ---- the IP page ----

constexpr uint32_t kDefaultIp = 0xC0A801FE;  // 192.168.1.254
constexpr uint32_t kFactoryMacTag = 80;

// The blocks that depend on a choice start out hidden, so without this call on load neither the
// fixed nor the automatic variant of them would be visible.
constexpr char config_ip_on_load[] = "config_ip_boxes();";

// The conversions are filled strictly by position from the print_page() call in
// print_config_ip_curr(); adding, removing or moving a field means changing both together. Hidden
// blocks use visibility only, so the browser still submits their inputs, and the handler decides
// from auto_ip, auto_nat, fac_default and keep_alive which ones count.
constexpr char config_ip[] =
    "<script type=\"text/javascript\">\n"
    "function config_ip_boxes() {\n"
    "  var f = document.config_ip;\n"
    "  if (f.auto_ip.selectedIndex != 0) { xShow('Layer1_1'); xShow('Layer1_2'); xHide('Layer2_1'); xHide('Layer2_2'); }\n"
    "  else { xHide('Layer1_1'); xHide('Layer1_2'); xShow('Layer2_1'); xShow('Layer2_2'); }\n"
    "  if (f.auto_nat.checked) { xShow('NatAuto'); xHide('NatUser'); } else { xHide('NatAuto'); xShow('NatUser'); }\n"
    "  if (f.fac_default.checked) { xShow('MacFactory'); xHide('MacUser'); }\n"
    "  else { xHide('MacFactory'); xShow('MacUser'); }\n"
    "  var k = f.keep_alive.selectedIndex;\n"
    "  if (k == 2) xShow('keep_alive_ip_tbl'); else xHide('keep_alive_ip_tbl');\n"
    "  if (k != 0) xShow('ping_int_tbl'); else xHide('ping_int_tbl');\n"
    "}\n"
    "</script>\n"
    "<p>%s</p>\n"
    "%s"
    "<form name=\"config_ip\" method=\"post\" action=\"\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">IP Address</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">DHCP/BOOTP:</td><td><select name=\"auto_ip\" "
    "onChange=\"config_ip_boxes();\">\n"
    "<option value=\"Disabled\" %s>Disabled</option>\n"
    "<option value=\"BOOTP\" %s>BOOTP</option>\n"
    "<option value=\"DHCP\" %s>DHCP</option>\n"
    "</select></td></tr>\n"
    "</table>\n"
    "<div style=\"position: relative; height: 90px; width: 550px\">\n"
    "<div id=\"Layer1_1\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">IP Address:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">IP Netmask:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">IP Gateway:</td><td>%s</td></tr>\n"
    "</table></div>\n"
    "<div id=\"Layer2_1\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">IP Address:</td>"
    "<td><input type=\"text\" name=\"ip_addr\" size=\"16\" value=\"%s\"> (*)</td></tr>\n"
    "<tr><td class=\"tabhead2\">IP Netmask:</td>"
    "<td><input type=\"text\" name=\"ip_netmask\" size=\"16\" value=\"%s\"> (*)</td></tr>\n"
    "<tr><td class=\"tabhead2\">IP Gateway:</td>"
    "<td><input type=\"text\" name=\"ip_gateway\" size=\"16\" value=\"%s\"> (*)</td></tr>\n"
    "</table></div>\n"
    "</div>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Hostname:</td>"
    "<td><input type=\"text\" name=\"hostname\" size=\"30\" value=\"%s\"></td></tr>\n"
    "</table>\n"
    "<div style=\"position: relative; height: 120px; width: 550px\">\n"
    "<div id=\"Layer1_2\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Domainname:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">DNS Server 1:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">DNS Server 2:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">DNS Server 3:</td><td>%s</td></tr>\n"
    "</table></div>\n"
    "<div id=\"Layer2_2\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Domainname:</td>"
    "<td><input type=\"text\" name=\"domainname\" size=\"30\" value=\"%s\"> (leave empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">DNS Server 1:</td>"
    "<td><input type=\"text\" name=\"dns_server_1\" size=\"16\" value=\"%s\"> (leave empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">DNS Server 2:</td>"
    "<td><input type=\"text\" name=\"dns_server_2\" size=\"16\" value=\"%s\"> (leave empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">DNS Server 3:</td>"
    "<td><input type=\"text\" name=\"dns_server_3\" size=\"16\" value=\"%s\"> (leave empty to disable)</td></tr>\n"
    "</table></div>\n"
    "</div>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"3\" class=\"tabhead1\">NAT and Ethernet</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">NAT Address:</td>"
    "<td width=\"200\"><div style=\"position: relative; height: 24px\">"
    "<div id=\"NatAuto\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">%s</div>"
    "<div id=\"NatUser\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">"
    "<input type=\"text\" name=\"nat_addr\" size=\"16\" value=\"%s\"></div></div></td>"
    "<td><input type=\"checkbox\" name=\"auto_nat\" value=\"on\" %s onClick=\"config_ip_boxes();\">"
    "Automatic NAT</td></tr>\n"
    "<tr><td class=\"tabhead2\">MAC Address:</td>"
    "<td><div style=\"position: relative; height: 24px\">"
    "<div id=\"MacFactory\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">%s</div>"
    "<div id=\"MacUser\" style=\"position: absolute; top: 0; left: 0; visibility: hidden\">"
    "<input type=\"text\" name=\"mac_addr\" size=\"20\" value=\"%s\"></div></div></td>"
    "<td><input type=\"checkbox\" name=\"fac_default\" value=\"on\" %s onClick=\"config_ip_boxes();\">"
    "Use Factory Default</td></tr>\n"
    "<tr><td class=\"tabhead2\">Link Speed &amp; Duplex:</td><td colspan=\"2\"><select name=\"media_type\">\n"
    "<option value=\"Auto Detect\" %s>Auto Detect</option>\n"
    "<option value=\"100Mbps/Full-Duplex\" %s>100Mbps/Full-Duplex</option>\n"
    "<option value=\"100Mbps/Half-Duplex\" %s>100Mbps/Half-Duplex</option>\n"
    "<option value=\"10Mbps/Full-Duplex\" %s>10Mbps/Full-Duplex</option>\n"
    "<option value=\"10Mbps/Half-Duplex\" %s>10Mbps/Half-Duplex</option>\n"
    "</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Multicast Address:</td>"
    "<td colspan=\"2\"><input type=\"text\" name=\"mcast_addr\" size=\"16\" value=\"%s\"></td></tr>\n"
    "<tr><td colspan=\"3\" class=\"tabhead1\">Connection Keep Alive</td></tr>\n"
    "<tr><td class=\"tabhead2\">Connection Keep Alive:</td><td colspan=\"2\"><select name=\"keep_alive\" "
    "onChange=\"config_ip_boxes();\">\n"
    "<option value=\"Disable\" %s>Disable</option>\n"
    "<option value=\"Auto IP\" %s>Auto IP</option>\n"
    "<option value=\"Custom IP\" %s>Custom IP</option>\n"
    "</select></td></tr>\n"
    "</table>\n"
    "<table id=\"ping_int_tbl\" width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\" "
    "style=\"visibility: hidden\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Ping Interval [sec]:</td>"
    "<td><input type=\"text\" name=\"ping_int\" size=\"6\" value=\"%s\"></td></tr>\n"
    "</table>\n"
    "<table id=\"keep_alive_ip_tbl\" width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\" "
    "style=\"visibility: hidden\">\n"
    "<tr><td class=\"tabhead2\" width=\"200\">IP Address:</td>"
    "<td><input type=\"text\" name=\"keep_alive_ip\" size=\"16\" value=\"%s\"></td></tr>\n"
    "</table>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td width=\"200\"></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "<tr><td colspan=\"2\">The entries marked with (*) are required for proper operation</td></tr>\n"
    "</table>\n"
    "</form>\n";

constexpr char kAddressWarning[] =
    "<p class=\"warning2\">Warning: IP Address and IP Gateway have to be different</p>";

// The texts and choices the page shows: the stored configuration, or what
// was submitted.
struct IpView {
  int auto_ip;  // 0 Disabled, 1 BOOTP, 2 DHCP
  const char* ip;
  const char* netmask;
  const char* gateway;
  const char* hostname;
  const char* domain;
  const char* dns[3];
  bool auto_nat;
  const char* nat;
  bool fac_default;
  const char* mac;
  int media;  // 0-4, -1 none
  const char* mcast;
  int keep_alive;  // 0 Disable, 1 Auto IP, 2 Custom IP
  const char* ping_int;
  const char* keep_alive_ip;
};

// This table and kMediaWord are parallel: the same index gives the submitted text, the stored word
// and the position of the option in the page template. Reordering one requires reordering all
// three.
const char* const kMediaText[5] = {"Auto Detect", "100Mbps/Full-Duplex", "100Mbps/Half-Duplex", "10Mbps/Full-Duplex",
                                   "10Mbps/Half-Duplex"};
const uint32_t kMediaWord[5] = {WEB_MEDIA_AUTO, WEB_MEDIA_100_FULL, WEB_MEDIA_100_HALF, WEB_MEDIA_10_FULL,
                                WEB_MEDIA_10_HALF};

int media_index(uint32_t word) {
  for (int i = 0; i < 5; ++i) {
    if (kMediaWord[i] == word) return i;
  }
  // A stored 0 is shown as Auto Detect even if it is not in the table. Other unknown words give
  // -1, and then no option is marked as selected.
  return word == 0 ? 0 : -1;
}

int media_index_of_text(const char* text) {
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(kMediaText[i], text) == 0) return i;
  }
  return -1;
}

// Texts of the stored values, kept while the page is written.
struct StoredTexts {
  // An IPv4 text needs at most 15 characters plus the terminator, a MAC text 18 plus the
  // terminator because of its leading space, and a 32-bit number 10 plus the terminator.
  char ip[16], netmask[16], gateway[16], dns[3][16], nat[16], mac[24], mcast[16], ping[12], ka_ip[16];
};

// Address 0 stands for "not set" and becomes an empty field, which matches the handler: an empty
// DNS, NAT or multicast field is stored as 0 again.
void ip_or_empty(uint32_t addr, char out[16]) {
  if (addr == 0) {
    out[0] = '\0';
    return;
  }
  iph_iptostr(addr, out, 16);
}

void mac_text(const uint8_t mac[6], char out[24]) {
  snprintfz(out, 24, " %02X %02X %02X %02X %02X %02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

void factory_mac(uint8_t mac[6]) {
  // The result is all zeros unless the tag read returns exactly six bytes. Reading into a separate
  // buffer keeps a short or failed read from leaving a partial address in the output.
  std::memset(mac, 0, 6);
  uint8_t tag[6] = {};
  if (_systag_read(kFactoryMacTag, tag, sizeof tag) == int(sizeof tag)) std::memcpy(mac, tag, sizeof tag);
}

// The view returned points into *t and into CnipConfig, so the caller has to keep t alive for as
// long as it uses the view.
IpView stored_view(StoredTexts* t) {
  const CnipConfigRecord& c = CnipConfig;
  IpView v{};
  // BOOTP takes precedence if both flags are set; with neither, the address is a fixed one.
  v.auto_ip = (c.flags & CNIPCFG_BOOTP) ? 1 : (c.flags & CNIPCFG_DHCP) ? 2 : 0;
  ip_or_empty(c.ip, t->ip);
  ip_or_empty(c.netmask, t->netmask);
  // Unlike the address and netmask, the gateway is written even when it is 0. An empty field would
  // be replaced on the next save by the first address of the subnet.
  iph_iptostr(c.gateway, t->gateway, sizeof t->gateway);
  v.ip = t->ip;
  v.netmask = t->netmask;
  v.gateway = t->gateway;
  v.hostname = c.host_name;
  v.domain = c.domain_name;
  for (int k = 0; k < 3; ++k) {
    ip_or_empty(c.dns[k], t->dns[k]);
    v.dns[k] = t->dns[k];
  }
  v.auto_nat = (c.flags & CNIPCFG_AUTO_NAT) != 0;
  ip_or_empty(c.nat_ip, t->nat);
  v.nat = t->nat;
  v.fac_default = (c.flags & CNIPCFG_OWN_MAC) == 0;
  mac_text(c.mac, t->mac);
  v.mac = t->mac;
  v.media = media_index(c.link);
  // The stored multicast address counts only while mcast_cnt is not 0.
  ip_or_empty(c.mcast_cnt != 0 ? c.mcast_ip : 0, t->mcast);
  v.mcast = t->mcast;
  // Custom IP is not a flag of its own: keep-alive being on with a non-zero address means custom,
  // and with address 0 it means Auto IP.
  v.keep_alive = (c.flags & CNIPCFG_KEEPALIVE) == 0 ? 0 : c.keepalive_ip != 0 ? 2 : 1;
  if (c.keepalive_interval != 0) {
    snprintfz(t->ping, sizeof t->ping, "%u", unsigned(c.keepalive_interval));
  } else {
    t->ping[0] = '\0';
  }
  v.ping_int = t->ping;
  ip_or_empty(c.keepalive_ip, t->ka_ip);
  v.keep_alive_ip = t->ka_ip;
  return v;
}

// Asks the network stack for one address of eth0. The answer is in network byte order and is
// converted for the iph_ functions; a failed request gives 0.
uint32_t eth0_value(uint32_t command) {
  uint32_t v = 0;
  if (rtems_bsdnet_ifconfig("eth0", command, &v) != 0) return 0;
  return bsd_ntohl(v);
}

const char* sel(bool on) { return on ? "selected" : ""; }
const char* chk(bool on) { return on ? "checked" : ""; }

// Prints the whole IP page from a view that is either the stored or the rejected configuration.
// The read-only values beside the inputs are the running ones, taken from the network stack, the
// NAT discovery and the factory tag, whatever the view holds. The message is inserted as markup
// without escaping, so callers may pass only texts built by this page.
void print_config_ip_curr(webs_t wp, const WebSession* session, const char* message, bool warning,
                          const IpView& v) {
  const CnipConfigRecord& c = CnipConfig;
  // What the stack runs with.
  char run_ip[16], run_mask[16], run_gw[16];
  // While DHCP is running without a lease, zeros are shown and the interface is not asked.
  if (DhcpActive() && !DhcpLeased()) {
    strncpyz(run_ip, "0.0.0.0", sizeof run_ip);
    strncpyz(run_mask, "0.0.0.0", sizeof run_mask);
    strncpyz(run_gw, "0.0.0.0", sizeof run_gw);
  } else {
    iph_iptostr(eth0_value(BSD_SIOCGIFADDR), run_ip, sizeof run_ip);
    // A fixed configuration whose address equals its gateway shows the stored netmask and gateway;
    // the other cases show what the interface and the stack report.
    if (DhcpActive() || c.ip != c.gateway) {
      iph_iptostr(eth0_value(BSD_SIOCGIFNETMASK), run_mask, sizeof run_mask);
      ip_or_empty(bsd_ntohl(rtems_bsdnet_default_gateway.s_addr), run_gw);
    } else {
      iph_iptostr(c.netmask, run_mask, sizeof run_mask);
      iph_iptostr(c.gateway, run_gw, sizeof run_gw);
    }
  }
  char run_dns[3][16];
  for (int k = 0; k < 3; ++k) {
    if (k < rtems_bsdnet_nameserver_count && rtems_bsdnet_nameserver[k].s_addr != 0) {
      iph_iptostr(bsd_ntohl(rtems_bsdnet_nameserver[k].s_addr), run_dns[k], sizeof run_dns[k]);
    } else {
      strncpyz(run_dns[k], "none", sizeof run_dns[k]);
    }
  }
  char nat_text[32];
  if ((c.flags & CNIPCFG_AUTO_NAT) == 0) {
    strncpyz(nat_text, "unknown", sizeof nat_text);
  } else {
    cnip_ccrtr_nat nat{};
    // The steps depend on their order: without a context there is nothing to query, and the
    // address is used only after a successful query returned a non-zero one. Otherwise the text is
    // "no NAT".
    if (pCnipCtx != nullptr && cnip_ccrtr_nat_get(pCnipCtx, &nat) == 0 && nat.ip != 0) {
      char a[16];
      iph_iptostr(nat.ip, a, sizeof a);
      snprintfz(nat_text, sizeof nat_text, "%s:%u", a, unsigned(nat.port));
    } else {
      strncpyz(nat_text, "no NAT", sizeof nat_text);
    }
  }
  uint8_t fmac[6];
  factory_mac(fmac);
  char fmac_text[24];
  mac_text(fmac, fmac_text);
  // Every text from the form or the store is escaped.
  const char* outside[] = {v.ip,     v.netmask, v.gateway, v.hostname, rtems_bsdnet_domain_name, v.domain,
                           v.dns[0], v.dns[1],  v.dns[2],  v.nat,      v.mac,                    v.mcast,
                           v.ping_int, v.keep_alive_ip};
  // The size follows the array above, but the print_page() call uses fixed indexes: esc[4] is the
  // running domain name and esc[5] the configured one. Inserting a text in the middle shifts the
  // later indexes.
  constexpr size_t kOutside = sizeof outside / sizeof outside[0];
  WebFree esc[kOutside];
  for (size_t k = 0; k < kOutside; ++k) {
    // A null pointer, which the stack's domain name may be, is shown as an empty text. Escaping
    // happens before any output, so running out of memory can still give a complete error page.
    esc[k].p = webhtmlesc(outside[k] != nullptr ? outside[k] : "");
    if (esc[k].p == nullptr) return print_error_page(wp, kNoMemory);
  }
  print_page(wp, session, 0, WEB_TMPL(config_ip_on_load), "Config IP", nullptr, WEB_TMPL(config_ip), message,
             warning ? kAddressWarning : "", sel(v.auto_ip == 0), sel(v.auto_ip == 1), sel(v.auto_ip == 2), run_ip,
             run_mask, run_gw, esc[0].get(), esc[1].get(), esc[2].get(), esc[3].get(), esc[4].get(), run_dns[0],
             run_dns[1], run_dns[2], esc[5].get(), esc[6].get(), esc[7].get(), esc[8].get(), nat_text, esc[9].get(),
             chk(v.auto_nat), fmac_text, esc[10].get(), chk(v.fac_default), sel(v.media == 0), sel(v.media == 1),
             sel(v.media == 2), sel(v.media == 3), sel(v.media == 4), esc[11].get(), sel(v.keep_alive == 0),
             sel(v.keep_alive == 1), sel(v.keep_alive == 2), esc[12].get(), esc[13].get());
}

// The texts live in this frame, which lasts until print_config_ip_curr() has written the page. The
// warning appears when the stored address and gateway are equal.
void show_stored(webs_t wp, const WebSession* session, const char* message) {
  StoredTexts t{};
  IpView v = stored_view(&t);
  print_config_ip_curr(wp, session, message, CnipConfig.ip == CnipConfig.gateway, v);
}

bool parse_ip(const char* text, uint32_t* addr) { return ui_get_ip_addr(text, addr) == 0; }

}  // namespace

void print_config_eia709(webs_t wp, const WebSession* session) {
  // The request is passed a second time as the trailing argument, from which
  // print_config_eia709_contents() reads the form variables.
  print_page(wp, session, 0, WEB_TMPL(eia709_onload), "Config EIA-709", print_config_eia709_contents, nullptr, 0, wp);
}

// Shows the stored settings unless "save" was submitted. Otherwise it works in three stages:
// collect the submitted texts, check and convert them into a copy of the configuration, then apply
// that copy in one change. Until the last stage nothing outside this function is altered, so any
// error leaves the device as it was.
void print_config_ip(webs_t wp, const WebSession* session) {
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  if (var("save")[0] == '\0') return show_stored(wp, session, "");

  // Starting from the current record keeps every setting that the form does not cover or that the
  // chosen mode ignores.
  CnipConfigRecord copy = CnipConfig;
  WebErrors e;
  const char* auto_ip = var("auto_ip");
  const char* keep_alive = var("keep_alive");
  IpView shown{};
  // Any text other than the first two, an empty one included, counts as DHCP. The keep-alive
  // choice below falls back to Custom IP in the same way.
  shown.auto_ip = std::strcmp(auto_ip, "Disabled") == 0 ? 0 : std::strcmp(auto_ip, "BOOTP") == 0 ? 1 : 2;
  shown.ip = var("ip_addr");
  shown.netmask = var("ip_netmask");
  shown.gateway = var("ip_gateway");
  shown.hostname = var("hostname");
  shown.domain = var("domainname");
  shown.dns[0] = var("dns_server_1");
  shown.dns[1] = var("dns_server_2");
  shown.dns[2] = var("dns_server_3");
  shown.auto_nat = var("auto_nat")[0] != '\0';
  shown.nat = var("nat_addr");
  shown.fac_default = var("fac_default")[0] != '\0';
  shown.mac = var("mac_addr");
  shown.media = media_index_of_text(var("media_type"));
  shown.mcast = var("mcast_addr");
  shown.keep_alive = std::strcmp(keep_alive, "Disable") == 0 ? 0 : std::strcmp(keep_alive, "Auto IP") == 0 ? 1 : 2;
  shown.ping_int = var("ping_int");
  shown.keep_alive_ip = var("keep_alive_ip");

  // Each field parsed into the copy, then the record's rules this page
  // checks on it, with the page's texts.
  const auto breaks = [&copy](uint32_t rule) { return CnipCfgCheck(copy, rule) != 0; };
  if (shown.auto_ip == 0) {
    copy.flags &= uint8_t(~(CNIPCFG_BOOTP | CNIPCFG_DHCP));
    uint32_t ip = kDefaultIp;
    const bool ip_read = shown.ip[0] == '\0' || parse_ip(shown.ip, &ip);
    copy.ip = ip;
    if (!ip_read || (shown.ip[0] != '\0' && breaks(CNIPCFG_BAD_IP))) e.add("IP address invalid!");
    // The guessed netmask is used when the field is empty; a typed one replaces it.
    uint32_t mask = iph_guess_netmask(ip);
    if (shown.netmask[0] != '\0') {
      if (!parse_ip(shown.netmask, &mask)) {
        e.add("IP netmask invalid!");
      } else {
        copy.netmask = mask;
        if (breaks(CNIPCFG_BAD_BROADCAST)) {
          e.add("IP address is broadcast address!");
        } else if (breaks(CNIPCFG_BAD_NETMASK)) {
          e.add("IP netmask address not valid for this IP address!");
        }
      }
    }
    copy.netmask = mask;
    uint32_t gw = (ip & mask) + 1;
    if (shown.gateway[0] != '\0') {
      if (!parse_ip(shown.gateway, &gw)) {
        e.add("IP gateway address invalid!");
      } else {
        copy.gateway = gw;
        if (breaks(CNIPCFG_BAD_GATEWAY)) e.add("IP gateway address not valid for this IP address/netmask combination!");
      }
    }
    copy.gateway = gw;
    // A length equal to the field size is refused too, since the terminator needs the last byte.
    // Too long a name is reported and not silently cut.
    if (std::strlen(shown.domain) >= sizeof copy.domain_name) {
      e.add("Domain Name too long!");
    } else {
      strncpyz(copy.domain_name, shown.domain, sizeof copy.domain_name);
    }
    for (int k = 0; k < 3; ++k) {
      // An empty field leaves 0, which clears that server. The rule bits of the three servers are
      // consecutive, so shifting the first one by k selects the rule for server k + 1.
      uint32_t dns = 0;
      const bool read = shown.dns[k][0] == '\0' || parse_ip(shown.dns[k], &dns);
      copy.dns[k] = dns;
      // A typed address must be one (0.0.0.0 too is refused).
      if (!read || (shown.dns[k][0] != '\0' && dns == 0) || breaks(CNIPCFG_BAD_DNS1 << k)) {
        char m[40];
        snprintfz(m, sizeof m, "DNS Server %u address invalid!", unsigned(k + 1));
        e.add(m);
      }
    }
  } else if (shown.auto_ip == 1) {
    // The two flags exclude each other, so setting one clears the other. The fixed address, domain
    // name and DNS fields are ignored in this mode, and their stored values stay in the copy.
    copy.flags = uint8_t((copy.flags | CNIPCFG_BOOTP) & ~CNIPCFG_DHCP);
  } else {
    copy.flags = uint8_t((copy.flags | CNIPCFG_DHCP) & ~CNIPCFG_BOOTP);
  }
  if (std::strlen(shown.hostname) >= sizeof copy.host_name) {
    e.add("Hostname too long!");
  } else {
    strncpyz(copy.host_name, shown.hostname, sizeof copy.host_name);
  }
  if (shown.auto_nat) {
    // The flag is tried on a second copy first. If the rule refuses it, the working copy stays
    // without the change and the box is shown cleared when the form comes back.
    CnipConfigRecord with = copy;
    with.flags |= CNIPCFG_AUTO_NAT;
    if (CnipCfgCheck(with, CNIPCFG_BAD_AUTO_NAT) != 0) {
      e.add("Cannot enable automatic NAT router discovery if configuration server is enabled!");
      shown.auto_nat = false;
    } else {
      copy.flags |= CNIPCFG_AUTO_NAT;
      copy.nat_ip = 0;
    }
  } else {
    copy.flags &= uint8_t(~CNIPCFG_AUTO_NAT);
    uint32_t nat = 0;
    const bool read = shown.nat[0] == '\0' || parse_ip(shown.nat, &nat);
    copy.nat_ip = nat;
    if (!read || (shown.nat[0] != '\0' && nat == 0) || breaks(CNIPCFG_BAD_NAT)) e.add("NAT address invalid!");
  }
  // With the factory default the record also receives the factory address, so the user field shows
  // that one the next time the page is built. A typed address is parsed straight into the copy;
  // after a failure the copy is discarded, so a partial result does no harm.
  if (shown.fac_default) {
    copy.flags &= uint8_t(~CNIPCFG_OWN_MAC);
    factory_mac(copy.mac);
  } else {
    copy.flags |= CNIPCFG_OWN_MAC;
    if (ui_get_hex_addr(shown.mac, copy.mac, sizeof copy.mac) != 0) e.add("MAC address invalid!");
  }
  if (shown.mcast[0] == '\0') {
    copy.mcast_cnt = 0;
    copy.mcast_ip = 0;
  } else {
    // The rule is checked on a trial record that already counts one multicast address. The comma
    // expression puts the parsed address into it only after parsing succeeded and before
    // CnipCfgCheck() reads it, so the order of these conditions matters.
    CnipConfigRecord with = copy;
    with.mcast_cnt = 1;
    uint32_t m = 0;
    if (!parse_ip(shown.mcast, &m) || m == 0 || (with.mcast_ip = m, CnipCfgCheck(with, CNIPCFG_BAD_MCAST) != 0)) {
      e.add("Multicast address invalid!");
    } else {
      copy.mcast_cnt = 1;
      copy.mcast_ip = m;
    }
  }
  if (shown.keep_alive == 0) {
    // Only the flag is cleared. The stored interval and address remain and fill the fields again
    // when keep-alive is next turned on.
    copy.flags &= uint8_t(~CNIPCFG_KEEPALIVE);
  } else {
    copy.flags |= CNIPCFG_KEEPALIVE;
    unsigned interval = 0;
    // Zero is refused, and so is a text starting with a minus sign, because %u would accept it and
    // wrap it to a large number.
    if (std::sscanf(shown.ping_int, "%u", &interval) != 1 || interval == 0 || shown.ping_int[0] == '-') {
      e.add("Keep Alive ping interval invalid!");
    } else {
      copy.keepalive_interval = interval;
    }
    if (shown.keep_alive == 1) {
      copy.keepalive_ip = 0;
    } else {
      // A custom address is one: 0 stands for the automatic one.
      CnipConfigRecord with = copy;
      uint32_t ka = 0;
      // The same trial pattern as for the multicast address: an empty, unreadable or zero address
      // is refused before the rule is checked, and the working copy changes only on success.
      if (shown.keep_alive_ip[0] == '\0' || !parse_ip(shown.keep_alive_ip, &ka) || ka == 0 ||
          (with.keepalive_ip = ka, CnipCfgCheck(with, CNIPCFG_BAD_KEEPALIVE_IP) != 0)) {
        e.add("Keep Alive IP address invalid!");
      } else {
        copy.keepalive_ip = ka;
      }
    }
  }
  // A media text that is not in the table gives -1 and leaves the stored link setting unchanged;
  // no error is raised for it.
  if (shown.media >= 0) copy.link = kMediaWord[shown.media];

  if (e.any()) {
    // Running out of memory while collecting messages is handled first, since the list may then be
    // incomplete. Otherwise the form returns with the submitted texts, so the user corrects only
    // the wrong fields.
    if (e.oom) return print_error_page(wp, kNoMemory);
    return print_config_ip_curr(wp, session, e.get(), false, shown);
  }

  // The settings that change at once, then the store, as one change.
  CfgChange change;
  CnipConfigRecord* staged = CnipCfgEdit(change);
  if (staged == nullptr) return print_error_page(wp, kNoMemory);
  *staged = copy;
  // Filled with one bit for each setting that could not be put into effect. The link and host name
  // bits are reported on the console only, not on the page.
  uint32_t failed = 0;
  CnipCfgApply(change, CNIPAPPLY_KEEP_REFUSED, &failed);
  if (failed & CNIPAPPLY_LINK) std::printf("Could not set link speed & duplex\n");
  if (failed & CNIPAPPLY_HOSTNAME) std::printf("Could not set the host name\n");
  // Builds the page from CnipConfig again instead of from the submitted texts, so defaults filled
  // in for empty fields become visible.
  show_stored(wp, session, kSavedReset);
}

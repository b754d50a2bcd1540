/*
 * Serves the form for a node's redundancy parameters and the page that copies them to the twin
 * router. A request for the form either shows the stored values or turns the submitted texts into
 * numbers, commits them as one configuration change and reads the blocks back for display. The
 * field index ties everything together: the same number selects a form name, its range, its text
 * and its value. Numbers travel in form units and are scaled to the blocks' units on storing and
 * back on display. The copy page starts the transfer on its first request and reports its state on
 * later ones.
 */
#include "firmware/web/page_redparam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <iterator>

#include "firmware/app/cfgchange.h"
#include "firmware/app/rednodecfg.h"
#include "firmware/lonmark/chanmon.h"
#include "firmware/lonmark/nodeobj.h"
#include "firmware/lonmark/redbackup.h"
#include "firmware/lonmark/redloop.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/lonmark/redxfer.h"
#include "firmware/web/webtmpl.h"

namespace {

constexpr char kNoMemory[] = "Error: Not enough memory";

// The form's fields, in the order the page keeps their texts.
enum Field : int {
  // The order must match the rows of kFields, which are looked up by these numbers. The twin
  // fields must also stay contiguous, since stored_texts and box_of treat F_TWIN_MAX_SEND to
  // F_TWIN_MIN_MSGS as a range.
  F_NODE_MAX_STS,
  F_LOOP_ENABLED,
  F_LOOP_MAX_SEND,
  F_TWIN_ENABLED,
  F_TWIN_MAX_SEND,
  F_TWIN_MIN_RED,
  F_TWIN_RETRIES,
  F_TWIN_HISTORY,
  F_TWIN_WARNING,
  F_TWIN_MIN_MSGS,
  F_MON_ENABLED,
  F_MON_MAX_SEND,
  F_MON_MIN_SEND,
  F_CH_IVAL,
  // From here on a name marks the first of two slots, one per channel, and the second is reached
  // by adding 1. F_CH_ENABLED is 14, so channel 1's box is 15 and the next name must be set to 16
  // by hand.
  F_CH_ENABLED,      // [2]
  F_CH_BAND = 16,    // [2]
  F_CH_CRC = 18,     // [2]
  F_CH_PREA = 20,    // [2]
  // Set by hand because F_CH_PREA takes slots 20 and 21. It sizes kFields, Values and Texts, so a
  // new field has to raise it too.
  F_COUNT = 22
};

// One row per field. Both ends of the range are accepted values, and the message is what read_form
// adds to its errors when a number is missing, malformed or out of range.
struct FieldDef {
  const char* name;
  int min, max;         // numbers; checkboxes have none
  const char* message;  // when the number is refused
};
constexpr FieldDef kFields[F_COUNT] = {
    {"node_nciMaxStsSndT", 0, 9999, "Max Status Send Time invalid!"},
    {"loop_enabled", 0, 0, nullptr},
    {"loop_nciMaxSendTime", 0, 3600, "Loop Object Max Send Time invalid!"},
    {"twin_enabled", 0, 0, nullptr},
    {"twin_nciMaxSendTime", 0, 3600, "Twin Object Max Send Time invalid!"},
    {"twin_nciMinRedSndT", 1, 9999, "Min Redundant Send Time invalid!"},
    {"twin_nciMaxRetries", 1, 100, "Max Retries invalid!"},
    {"twin_nciHistorySize", 1, 10, "History Size invalid!"},
    {"twin_nciWarningLimit", 0, 99, "Warning Limit invalid!"},
    {"twin_nciMinMsgs", 0, 1000, "Min Messages invalid!"},
    {"mon_enabled", 0, 0, nullptr},
    {"mon_nciMaxSendTime", 0, 3600, "Monitoring Object Max Send Time invalid!"},
    {"mon_nciMinMonSndT", 1, 9999, "Min Monitor Send Time invalid!"},
    {"ch_nciMonitorIval", 1, 9999, "Channel Monitor Interval invalid!"},
    {"ch0_enabled", 0, 0, nullptr},
    {"ch1_enabled", 0, 0, nullptr},
    {"ch0_nciBandUtilLimit", 0, 100, "EIA-709 Channel Bandwidth Utilization Limit invalid!"},
    {"ch1_nciBandUtilLimit", 0, 100, "EIA-852 Channel Bandwidth Utilization Limit invalid!"},
    {"ch0_nciCrcErrorLimit", 0, 100, "EIA-709 Channel CRC Error Limit invalid!"},
    {"ch1_nciCrcErrorLimit", 0, 100, "EIA-852 Channel CRC Error Limit invalid!"},
    {"ch0_nciMissPreaLimit", 0, 1000, "EIA-709 Channel Missed Preamble Limit invalid!"},
    {"ch1_nciMissPreaLimit", 0, 1000, "EIA-852 Channel Missed Preamble Limit invalid!"},
};

// The test is by index and not by a mark in kFields, so a new checkbox has to be added here or
// read_form would parse it as a number.
bool is_box(int f) {
  return f == F_LOOP_ENABLED || f == F_TWIN_ENABLED || f == F_MON_ENABLED || f == F_CH_ENABLED ||
         f == F_CH_ENABLED + 1;
}

// The values of the page in the units of the form: seconds, percent, counts.
struct Values {
  // Checkboxes hold 0 or 1. A number whose box is empty stays 0 after read_form, which means not
  // read and must not be stored as a value.
  int v[F_COUNT];
};

// The texts the page shows, one per field.
struct Texts {
  // Checkbox slots hold "checked" or an empty string, ready to be put into the input tag. With 16
  // bytes a longer submitted text cannot be kept whole, so read_form does not parse these copies.
  char t[F_COUNT][16];
};

// Fractions of a second are dropped. The fields are widened to 32 bits before the multiplication,
// as a day alone is 86400 seconds.
uint32_t seconds(const SNVT_elapsed_tm& e) {
  return uint32_t(e.day) * 86400u + uint32_t(e.hour) * 3600u + uint32_t(e.minute) * 60u + e.second;
}

// Inverse of seconds() for whole seconds. The form's largest time, 9999, becomes 0 days, 2 hours,
// 46 minutes and 39 seconds.
SNVT_elapsed_tm elapsed(uint32_t s) {
  return SNVT_elapsed_tm{uint16_t(s / 86400), uint8_t(s / 3600 % 24), uint8_t(s / 60 % 60), uint8_t(s % 60), 0};
}

// Fields not set here stay 0, which covers the three max send times, the max status send time and
// the missed preamble limits.
Values defaults() {
  Values d{};
  // All five boxes have to be on: store() skips the numbers of a block whose box is off, so its
  // defaults would otherwise not be written.
  d.v[F_LOOP_ENABLED] = d.v[F_TWIN_ENABLED] = d.v[F_MON_ENABLED] = 1;
  d.v[F_CH_ENABLED] = d.v[F_CH_ENABLED + 1] = 1;
  d.v[F_TWIN_MIN_RED] = 15;
  d.v[F_TWIN_RETRIES] = 2;
  d.v[F_TWIN_HISTORY] = 3;
  d.v[F_TWIN_WARNING] = 70;
  d.v[F_TWIN_MIN_MSGS] = 5;
  d.v[F_MON_MIN_SEND] = 15;
  d.v[F_CH_IVAL] = 2;
  for (int c = 0; c < 2; ++c) {
    d.v[F_CH_BAND + c] = 70;
    d.v[F_CH_CRC + c] = 5;
  }
  return d;
}

void set_text(Texts* t, int f, long v) { snprintfz(t->t[f], sizeof t->t[f], "%ld", v); }
// The word is not a number, so if it is submitted unchanged for a checked field, read_form refuses
// it and the setting is not overwritten.
void set_error(Texts* t, int f) { strncpyz(t->t[f], "error", sizeof t->t[f]); }
// The word is the attribute the template puts into the tag and also the checkbox's own value. A
// submitted box therefore comes back as the very text that ticks it again.
void set_box(Texts* t, int f, bool on) { strncpyz(t->t[f], on ? "checked" : "", sizeof t->t[f]); }

// What the blocks hold now, as the page shows it ("error" for a value a
// block cannot report; a box whose block cannot report stays unchecked).
Texts stored_texts() {
  Texts t{};
  // The node handle is needed for the node object and both channels; the loop, twin and monitor
  // objects are asked without it.
  const KdiHandle node = RedNodeGetHandle();
  SNVT_elapsed_tm e{};
  uint16_t u = 0;
  // The variables e and u are reused by several getters, so each value has to be turned into text
  // before the next call fills them again.
  if (TavroNodeObjGetMaxStsSendT(node, &e) == 0) set_text(&t, F_NODE_MAX_STS, seconds(e)); else set_error(&t, F_NODE_MAX_STS);
  RedLoopObjStatus loop{};
  set_box(&t, F_LOOP_ENABLED, RedLoopObjGetStatus(&loop) == 0 && loop.enabled);
  // Max send times are stored in tenths of a second: 600 is shown as 60. The division drops a
  // remainder, so 605 also shows as 60 and saving the page unchanged would store 600.
  if (RedLoopObjGetMaxSendTime(&u) == 0) set_text(&t, F_LOOP_MAX_SEND, u / 10); else set_error(&t, F_LOOP_MAX_SEND);
  RedTwinObjStatus twin{};
  set_box(&t, F_TWIN_ENABLED, RedTwinObjGetStatus(&twin) == 0 && twin.enabled);
  RedTwinObjConfigProps p{};
  if (RedTwinObjGetConfigProps(&p) == 0) {
    set_text(&t, F_TWIN_MAX_SEND, p.max_send_time / 10);
    set_text(&t, F_TWIN_MIN_RED, seconds(p.min_red_snd_t));
    set_text(&t, F_TWIN_RETRIES, p.max_retries);
    set_text(&t, F_TWIN_HISTORY, p.history_size);
    // The twin's warning limit is stored as 200 steps per percent, so 14000 is shown as 70.
    set_text(&t, F_TWIN_WARNING, p.warning_limit / 200);
    set_text(&t, F_TWIN_MIN_MSGS, p.min_msgs);
  } else {
    // The six properties come from one call, so they fail together. The twin's checkbox is outside
    // this range and keeps the result of its own status call.
    for (int f = F_TWIN_MAX_SEND; f <= F_TWIN_MIN_MSGS; ++f) set_error(&t, f);
  }
  RedMonObjStatus mon{};
  set_box(&t, F_MON_ENABLED, RedMonObjGetStatus(&mon) == 0 && mon.enabled);
  if (RedMonObjGetMaxSendTime(&u) == 0) set_text(&t, F_MON_MAX_SEND, u / 10); else set_error(&t, F_MON_MAX_SEND);
  if (RedMonObjGetMinMonSndT(&e) == 0) set_text(&t, F_MON_MIN_SEND, seconds(e)); else set_error(&t, F_MON_MIN_SEND);
  // The status call fills this, but the page does not show it. It must be separate from e, which
  // already holds the channel interval when that call runs.
  SNVT_elapsed_tm up{};
  TavroChannelObjPortStatus ports[2] = {};
  TavroChannelObjLimits limits[2] = {};
  // The limits come from one call and the enabled states from another. If either fails, the whole
  // channel section is shown as unreadable, with no half-filled rows.
  if (TavroChannelObjGetConfigProps(node, &e, limits, 2) == 0 && TavroChannelObjGetStatus(node, &up, ports, 2) == 0) {
    set_text(&t, F_CH_IVAL, seconds(e));
    for (int c = 0; c < 2; ++c) {
      set_box(&t, F_CH_ENABLED + c, ports[c].enabled != 0);
      // Bandwidth and CRC limits are stored in half percent, so 140 is shown as 70 and 141 as
      // well.
      set_text(&t, F_CH_BAND + c, limits[c].band / 2);
      set_text(&t, F_CH_CRC + c, limits[c].crc / 2);
      set_text(&t, F_CH_PREA + c, long(limits[c].preambles));
    }
  } else {
    // This range mixes numbers with the two channel boxes. A box cannot show "error", so it is
    // left unticked.
    for (int f = F_CH_IVAL; f < F_COUNT; ++f) {
      if (is_box(f)) set_box(&t, f, false); else set_error(&t, f);
    }
  }
  return t;
}

// A whole decimal number (a sign allowed), or false.
bool read_decimal(const char* text, long* out) {
  // Without this test an empty text would pass as 0, because strtol then converts nothing and
  // leaves end on the terminator.
  if (*text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look refused.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // strtol skips leading white space by itself, so " 5" has to be refused by the isspace test.
  // Trailing characters, as in "5 " or "5s", and a lone sign are caught by the test of end.
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(*text))) return false;
  *out = v;
  return true;
}

// Whether a number field is checked: its block's box, for the node's and
// the channel interval's fields none.
int box_of(int f) {
  if (f == F_LOOP_MAX_SEND) return F_LOOP_ENABLED;
  if (f >= F_TWIN_MAX_SEND && f <= F_TWIN_MIN_MSGS) return F_TWIN_ENABLED;
  if (f == F_MON_MAX_SEND || f == F_MON_MIN_SEND) return F_MON_ENABLED;
  // The limits alternate between the channels from index 16 on. Channel 1's CRC limit is 19, and
  // (19 - 16) % 2 gives 1, so its box is F_CH_ENABLED + 1.
  if (f >= F_CH_BAND) return F_CH_ENABLED + (f - F_CH_BAND) % 2;
  return -1;
}

// The form read and checked into values; messages into errors.  A block
// whose box is empty keeps its other values (they are not checked).
Values read_form(webs_t wp, Texts* texts, WebErrors* errors) {
  Values v{};
  // The first pass keeps the text of every field, also of those the second pass skips, so that the
  // form can be shown again as it was sent. It also settles the boxes the second pass depends on.
  for (int f = 0; f < F_COUNT; ++f) {
    strncpyz(texts->t[f], websGetFormVar(wp, kFields[f].name, ""), sizeof texts->t[f]);
    if (is_box(f)) v.v[f] = texts->t[f][0] != '\0';
  }
  for (int f = 0; f < F_COUNT; ++f) {
    if (is_box(f)) continue;
    const int box = box_of(f);
    // Browsers do not send inputs that the page's script has disabled, so these fields arrive
    // empty and checking them would refuse a valid form.
    if (box >= 0 && !v.v[box]) continue;
    long n = 0;
    // The full text is fetched again because the copy in texts may be cut. Sixteen characters such
    // as "000000000000005x" would lose the last one and pass as 5.
    const char* raw = websGetFormVar(wp, kFields[f].name, "");
    // The range is tested on the long, before the value is narrowed to int.
    if (!read_decimal(raw, &n) || n < kFields[f].min || n > kFields[f].max) {
      errors->add(kFields[f].message);
      // The loop goes on after a refusal, so one submission gathers the messages of all its bad
      // fields.
      continue;
    }
    v.v[f] = int(n);
  }
  return v;
}

// The values as one change of the node's parameters: every block takes
// them, or none does (a block that refuses puts back what the others
// took).  A block whose box is empty keeps its other values.  0, or -1.
int store(const Values& v) {
  CfgChange change;
  uint8_t* body = RedNodeCfgEdit(change);
  // Nothing has been committed at this point, so the stored parameters are unchanged.
  if (body == nullptr) return -1;
  RedNodeCfg c{};
  // The present parameters are loaded first. Fields skipped below keep these values, and so does
  // whatever else the structure holds that the form does not show.
  RedNodeBodyRead(body, &c);
  c.max_sts_send_t = elapsed(uint32_t(v.v[F_NODE_MAX_STS]));
  c.loop_enabled = uint8_t(v.v[F_LOOP_ENABLED]);
  // Back to tenths of a second. The form's limit of 3600 gives 36000, which still fits 16 bits; a
  // limit above 6553 would not.
  if (c.loop_enabled) c.loop_max_send_time = uint16_t(v.v[F_LOOP_MAX_SEND] * 10);
  c.twin_enabled = uint8_t(v.v[F_TWIN_ENABLED]);
  // With the box empty the numbers in v are unread zeros, outside the allowed range for some
  // fields. They must not replace the stored ones.
  if (c.twin_enabled) {
    c.twin_max_send_time = uint16_t(v.v[F_TWIN_MAX_SEND] * 10);
    c.min_red_snd_t = elapsed(uint32_t(v.v[F_TWIN_MIN_RED]));
    c.max_retries = uint16_t(v.v[F_TWIN_RETRIES]);
    c.history_size = uint16_t(v.v[F_TWIN_HISTORY]);
    // Inverse of the division in stored_texts: 70 percent becomes 14000, and the largest input,
    // 99, becomes 19800.
    c.warning_limit = uint16_t(v.v[F_TWIN_WARNING] * 200);
    c.min_msgs = uint16_t(v.v[F_TWIN_MIN_MSGS]);
  }
  c.mon_enabled = uint8_t(v.v[F_MON_ENABLED]);
  if (c.mon_enabled) {
    c.mon_max_send_time = uint16_t(v.v[F_MON_MAX_SEND] * 10);
    c.min_mon_snd_t = elapsed(uint32_t(v.v[F_MON_MIN_SEND]));
  }
  // The interval belongs to no box, so read_form has checked it in every accepted form and it is
  // written each time.
  c.monitor_ival = elapsed(uint32_t(v.v[F_CH_IVAL]));
  for (int k = 0; k < 2; ++k) {
    c.channel_enabled[k] = uint8_t(v.v[F_CH_ENABLED + k]);
    if (!c.channel_enabled[k]) continue;
    // Half-percent steps in 8 bits: the form's maximum of 100 becomes 200, so a limit above 127
    // percent could not be held.
    c.band_util_limit[k] = uint8_t(v.v[F_CH_BAND + k] * 2);
    c.crc_error_limit[k] = uint8_t(v.v[F_CH_CRC + k] * 2);
    c.miss_prea_limit[k] = uint32_t(v.v[F_CH_PREA + k]);
  }
  // The edited copy has to go back into the body before the commit; until then the change still
  // carries the old parameters.
  RedNodeBodyWrite(c, body);
  return change.commit() == CFG_OK ? 0 : -1;
}

// ---- the page ----

constexpr char red_parameters_on_load[] = "red_parameters_boxes();";

// The literals are joined into one printf format, so a percent sign in the range text must be
// written as %%. The field serves as the name sent with the form and as the id the script looks
// up. Each row takes exactly one %s.
#define RED_NUM(label, field, range)                                                                        \
  "<tr><td class=\"tabhead2\" width=\"250\">" label "</td><td><input name=\"" field "\" id=\"" field        \
  "\" type=\"text\" size=\"8\" maxlength=\"8\" value=\"%s\">" range "</td></tr>\n"
// The %s here takes "checked" or nothing. The script runs on each click so that the block's number
// inputs follow the box.
#define RED_BOX(label, field, script)                                                                       \
  "<tr><td class=\"tabhead2\" width=\"250\">" label "</td><td><input name=\"" field "\" id=\"" field        \
  "\" type=\"checkbox\" value=\"checked\" %s onClick=\"" script "\"></td></tr>\n"
#define RED_RULE "<tr><td colspan=\"2\"><hr></td></tr>\n"

// The arguments are the message, one text per row in row order, and the copy button. Rows run
// channel by channel, while the field numbers run limit by limit, so the arguments cannot simply
// follow the enum. The script's red_groups must agree with box_of: a field disabled in the browser
// but still checked by the server would be refused as empty.
constexpr char template_red_parameters[] =
    "<script type=\"text/javascript\">\n"
    "var red_groups = {\n"
    "  loop_enabled: ['loop_nciMaxSendTime'],\n"
    "  twin_enabled: ['twin_nciMaxSendTime', 'twin_nciMinRedSndT', 'twin_nciMaxRetries', 'twin_nciHistorySize',\n"
    "                 'twin_nciWarningLimit', 'twin_nciMinMsgs'],\n"
    "  mon_enabled: ['mon_nciMaxSendTime', 'mon_nciMinMonSndT'],\n"
    "  ch0_enabled: ['ch0_nciBandUtilLimit', 'ch0_nciCrcErrorLimit', 'ch0_nciMissPreaLimit'],\n"
    "  ch1_enabled: ['ch1_nciBandUtilLimit', 'ch1_nciCrcErrorLimit', 'ch1_nciMissPreaLimit']\n"
    "};\n"
    "function red_group(box) {\n"
    "  var b = xGetElementById(box);\n"
    "  var g = red_groups[box];\n"
    "  for (var i = 0; i < g.length; i++) xDisable(g[i], !b.checked);\n"
    "}\n"
    "function red_parameters_boxes() {\n"
    "  for (var box in red_groups) red_group(box);\n"
    "}\n"
    "</script>\n"
    "<p>%s</p>\n"
    "<form name=\"red_parameters\" method=\"post\" action=\"./parameters\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Redundancy Parameters</td></tr>\n"
    RED_NUM("Max Status Send Time", "node_nciMaxStsSndT", " [0-9999 s]")
    RED_RULE
    RED_BOX("Enable Loop Monitor", "loop_enabled", "red_group('loop_enabled');")
    RED_NUM("Max Send Time", "loop_nciMaxSendTime", " [0-3600 s]")
    RED_RULE
    RED_BOX("Enable Twin Router", "twin_enabled", "red_group('twin_enabled');")
    RED_NUM("Max Send Time", "twin_nciMaxSendTime", " [0-3600 s]")
    RED_NUM("Min Redundant Send Time", "twin_nciMinRedSndT", " [1-9999 s]")
    RED_NUM("Max Retries", "twin_nciMaxRetries", " [1-100]")
    RED_NUM("History Size", "twin_nciHistorySize", " [1-10]")
    RED_NUM("Warning Limit", "twin_nciWarningLimit", " [0-99 %%]")
    RED_NUM("Min Messages", "twin_nciMinMsgs", " [0-1000]")
    RED_RULE
    RED_BOX("Enable Node Monitor", "mon_enabled", "red_group('mon_enabled');")
    RED_NUM("Max Send Time", "mon_nciMaxSendTime", " [0-3600 s]")
    RED_NUM("Min Monitor Send Time", "mon_nciMinMonSndT", " [1-9999 s]")
    RED_RULE
    RED_NUM("Channel Monitor Interval", "ch_nciMonitorIval", " [1-9999 s]")
    RED_BOX("Enable EIA-709 Channel Monitor", "ch0_enabled", "red_group('ch0_enabled');")
    RED_NUM("Bandwidth Utilization Limit", "ch0_nciBandUtilLimit", " [0-100 %%]")
    RED_NUM("CRC Error Limit", "ch0_nciCrcErrorLimit", " [0-100 %%]")
    RED_NUM("Missed Preamble Limit", "ch0_nciMissPreaLimit", " [0-1000]")
    RED_BOX("Enable EIA-852 Channel Monitor", "ch1_enabled", "red_group('ch1_enabled');")
    RED_NUM("Bandwidth Utilization Limit", "ch1_nciBandUtilLimit", " [0-100 %%]")
    RED_NUM("CRC Error Limit", "ch1_nciCrcErrorLimit", " [0-100 %%]")
    RED_NUM("Missed Preamble Limit", "ch1_nciMissPreaLimit", " [0-1000]")
    RED_RULE
    "<tr><td></td><td><input name=\"save\" type=\"submit\" value=\"Save Settings\">\n"
    "%s<input name=\"get\" type=\"submit\" value=\"Get Settings\">\n"
    "<input name=\"reset\" type=\"submit\" value=\"Set Defaults\"></td></tr>\n"
    "</table>\n</form>\n";

#undef RED_NUM
#undef RED_BOX
#undef RED_RULE

// Put into the page only when a twin is bound. Its name is what print_red_parameters looks for to
// go on to the copy.
constexpr char kCopyButton[] = "<input name=\"copy\" type=\"submit\" value=\"Save & Copy to Twin\">\n";

// Fills the caller's 8 bytes with the twin's address. The form uses just the answer, while
// start_copy needs the address as well.
bool twin_bound(uint8_t* address8) { return RedTwinObjGetTwin(address8) == 0; }

// The message is inserted as markup without escaping, unlike the field texts, so callers must pass
// finished HTML.
void print_red_parameters_curr(webs_t wp, const WebSession* session, const char* message, const Texts& shown) {
  // Submitted texts go back into the page escaped.
  WebFree esc[F_COUNT];
  for (int f = 0; f < F_COUNT; ++f) {
    esc[f].p = webhtmlesc(shown.t[f]);
    // The page is given up before any of it is printed, since a null pointer must not reach a %s.
    if (esc[f].p == nullptr) return print_error_page(wp, kNoMemory);
  }
  uint8_t twin[8] = {};
  auto s = [&esc](int f) { return esc[f].p; };
  print_page(wp, session, 0, WEB_TMPL(red_parameters_on_load), "Red. Parameters", nullptr,
             WEB_TMPL(template_red_parameters), message, s(F_NODE_MAX_STS), s(F_LOOP_ENABLED), s(F_LOOP_MAX_SEND),
             s(F_TWIN_ENABLED), s(F_TWIN_MAX_SEND), s(F_TWIN_MIN_RED), s(F_TWIN_RETRIES), s(F_TWIN_HISTORY),
             s(F_TWIN_WARNING), s(F_TWIN_MIN_MSGS), s(F_MON_ENABLED), s(F_MON_MAX_SEND), s(F_MON_MIN_SEND),
             s(F_CH_IVAL), s(F_CH_ENABLED), s(F_CH_BAND), s(F_CH_CRC), s(F_CH_PREA), s(F_CH_ENABLED + 1),
             s(F_CH_BAND + 1), s(F_CH_CRC + 1), s(F_CH_PREA + 1), twin_bound(twin) ? kCopyButton : "");
}

// ---- the copy to the twin ----

constexpr char kCopying[] = "<p><strong>Copying parameters to twin router...</strong></p>\n";
constexpr char kCopied[] =
    "<p><a href=\"../parameters\">back</a></p>\n<p><strong>Successfully copied parameters to twin router</strong></p>\n";
constexpr char kCopyError[] =
    "<p><a href=\"../parameters\">back</a></p>\n<p class=\"warning\">Error copying parameters to twin router</p>\n";

// The NVs the copy writes, as the twin (the same firmware) numbers them:
// the node's max status send time, the loop monitor's max send time, the
// device monitor's max send time and ping interval, the twin router's six
// properties, each channel's three limits and the channel interval.
constexpr uint32_t kCopyNvs[] = {7, 16, 28, 29, 35, 36, 37, 38, 39, 40, 64, 65, 66, 88, 89, 90, 93};

// The same NVs as this node numbers them; false when one is not made or
// sits elsewhere than the twin expects it (an NV made out of order would
// put the values into the wrong NVs of the twin).
bool own_copy_nvs_match() {
  const KdiHandle node = RedNodeGetHandle();
  uint16_t nodeobj[NODEOBJ_NV_COUNT];
  int32_t loop[REDLOOP_NV_COUNT], mon[REDMON_NV_COUNT], twin[REDTWIN_NV_COUNT];
  int32_t port[2][CHANMON_PORT_NVS], object[2][CHANMON_OBJ_NVS];
  // If a single block cannot report its numbers, the comparison cannot be made, and that counts as
  // a mismatch.
  if (TavroNodeObjGetNvIdx(node, nodeobj) != 0 || RedLoopObjGetNvIdx(loop) != 0 || RedMonObjGetNvIdx(mon) != 0 ||
      RedTwinObjGetNvIdx(twin) != 0 || TavroChannelObjGetNvIdx(node, 0, port[0], object[0]) != 0 ||
      TavroChannelObjGetNvIdx(node, 1, port[1], object[1]) != 0) {
    return false;
  }
  // The entries must stand in the order of kCopyNvs, as they are compared by position. The 64-bit
  // type holds both the unsigned and the signed numbers unchanged. The node object marks a missing
  // NV with 0xFFFF, which is turned into -1 and so matches no entry.
  const int64_t own[] = {
      nodeobj[NODEOBJ_NCI_MAX_STS_SEND_T] == 0xFFFF ? -1 : nodeobj[NODEOBJ_NCI_MAX_STS_SEND_T],
      loop[REDLOOP_NCI_MAX_SEND_TIME],
      mon[REDMON_NCI_MAX_SEND_TIME],
      mon[REDMON_NCI_PING_INTERVAL],
      twin[REDTWIN_NCI_MAX_SEND_TIME],
      twin[REDTWIN_NCI_MIN_RED_SND_T],
      twin[REDTWIN_NCI_MAX_RETRIES],
      twin[REDTWIN_NCI_HISTORY_SIZE],
      twin[REDTWIN_NCI_WARNING_LIMIT],
      twin[REDTWIN_NCI_MIN_MSGS],
      port[0][CHANMON_NCI_BAND_UTIL_LIMIT],
      port[0][CHANMON_NCI_CRC_ERROR_LIMIT],
      port[0][CHANMON_NCI_MISS_PREA_LIMIT],
      port[1][CHANMON_NCI_BAND_UTIL_LIMIT],
      port[1][CHANMON_NCI_CRC_ERROR_LIMIT],
      port[1][CHANMON_NCI_MISS_PREA_LIMIT],
      object[0][CHANMON_NCI_MONITOR_IVAL],
  };
  // Catches an NV added to one list but not the other. It does not catch a different order.
  static_assert(std::size(own) == std::size(kCopyNvs));
  for (size_t i = 0; i < std::size(own); ++i) {
    if (own[i] != int64_t(kCopyNvs[i])) return false;
  }
  return true;
}

int start_copy() {
  uint8_t twin[8] = {};
  // The twin is asked for first, so without one the NV numbers are not fetched at all. No transfer
  // has been requested when this returns -1.
  if (!twin_bound(twin) || !own_copy_nvs_match()) return -1;
  RedTwinParamSet set{};
  // Functional blocks: bus-loop monitor, twin router, device monitor and
  // the two channel monitors.
  constexpr uint32_t kBlocks[] = {1, 3, 2, 4, 5};
  set.block_count = std::size(kBlocks);
  std::memcpy(set.blocks, kBlocks, sizeof kBlocks);
  set.nv_count = std::size(kCopyNvs);
  std::memcpy(set.nvs, kCopyNvs, sizeof kCopyNvs);
  // A result of 0 means the transfer was accepted, not that it is finished;
  // print_red_parameters_copy asks for the outcome later.
  return RedTwinObjXferParamsToTwin(twin, &set) == 0 ? 0 : -1;
}

}  // namespace

void print_red_parameters(webs_t wp, const WebSession* session) {
  auto pressed = [wp](const char* name) { return websGetFormVar(wp, name, "")[0] != '\0'; };
  const bool save = pressed("save");
  const bool copy = pressed("copy");
  const bool reset = pressed("reset");
  // The "Get Settings" button needs no test of its own: it ends here like a plain page load and
  // discards what was typed.
  if (!save && !copy && !reset) return print_red_parameters_curr(wp, session, "", stored_texts());
  Values v{};
  WebErrors errors;
  // Reset wins over the other buttons, and the submitted fields are not even read, so bad input
  // cannot block it.
  if (reset) {
    v = defaults();
  } else {
    Texts submitted{};
    v = read_form(wp, &submitted, &errors);
    // Tested before the messages, because after a failed allocation the list of errors may be
    // incomplete.
    if (errors.oom) return print_error_page(wp, kNoMemory);
    // Nothing is stored if one field is refused. The form returns with the submitted texts, so the
    // user can correct them.
    if (errors.any()) return print_red_parameters_curr(wp, session, errors.get(), submitted);
  }
  if (store(v) != 0) {
    // After a failed save the page shows what the blocks hold, not what was submitted.
    return print_red_parameters_curr(
        wp, session, "<span class=\"warning\"><strong>Could not save settings!</strong></span>", stored_texts());
  }
  // The copy begins on its own page, after the commit has succeeded. A reset does not lead to a
  // copy, even if both names were sent.
  if (copy && !reset) {
    websRedirect(wp, "/red/parameters/copy");
    return;
  }
  // The values are read back from the blocks, so the user sees what was taken, including any
  // rounding.
  print_red_parameters_curr(wp, session, "<span class=\"std\"><strong>Successfully saved settings</strong></span>\n",
                            stored_texts());
}

void print_red_parameters_copy(webs_t wp, const WebSession* session) {
  // A request without "refreshed" starts a transfer; one with it only asks for the status. The
  // waiting page's reload must therefore carry the variable, or each reload would start another
  // copy.
  if (websGetVar(wp, "refreshed", "")[0] == '\0') {
    if (start_copy() != 0) {
      print_page(wp, session, 0, nullptr, 0, "Red. Parameters", nullptr, WEB_TMPL(kCopyError));
      return;
    }
    // The waiting pages pass 2 as the third argument and the final pages 0.
    print_page(wp, session, 2, nullptr, 0, "Red. Parameters", nullptr, WEB_TMPL(kCopying));
    return;
  }
  RedTwinXferStatus st{};
  // A status that cannot be read ends the wait with the error page.
  if (RedTwinObjGetXferParamsStatus(&st) != 0) {
    print_page(wp, session, 0, nullptr, 0, "Red. Parameters", nullptr, WEB_TMPL(kCopyError));
  } else if (st.running) {
    // The running flag is tested before the result, which is taken as the outcome only once the
    // transfer has stopped.
    print_page(wp, session, 2, nullptr, 0, "Red. Parameters", nullptr, WEB_TMPL(kCopying));
  } else if (st.result == 0) {
    print_page(wp, session, 0, nullptr, 0, "Red. Parameters", nullptr, WEB_TMPL(kCopied));
  } else {
    print_page(wp, session, 0, nullptr, 0, "Red. Parameters", nullptr, WEB_TMPL(kCopyError));
  }
}

/*
 * Runs the board's self-test as a fixed sequence of checks that report on the console as pass or
 * fail. The checks add up the return values of printf and hand the sum to PrintTestStatus, which
 * pads from it to the status column, so text added to a line must be counted too. DefaultBist runs
 * them in turn, folds their results into one flag and feeds the watchdog along the way. Steps that
 * need a person go through wait_for_operator, which lengthens the watchdog period for that time.
 * For a chip port, BistXcvrId picks the transceiver id and BistTestFrame builds the frame that
 * frame_through sends and expects back.
 */
#include "firmware/app/bist.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "firmware/app/bootsupport.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/factoryshell.h"
#include "firmware/app/ident.h"
#include "firmware/app/sysmon.h"
#include "firmware/drivers/dinput.h"
#include "firmware/drivers/led.h"
#include "firmware/drivers/rtc.h"
#include "firmware/kdi/kdi.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/ossi/ossi.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"
#include "platform/bsdnet/icmp.h"
#include "platform/executive/executive.h"

const uint32_t uiBistStation = BRISA_BIST_STATION;

namespace {

constexpr uint32_t kIpLed = 5;
constexpr uint32_t kStatusLed = 6;  // red only
constexpr uint32_t kServerLed = 8;  // green only
// PrintTestStatus turns these same numbers into text, so they must keep matching its 1, 0 and 2.
constexpr int kPassed = 1, kFailed = 0, kNotPresent = 2;
constexpr uint32_t kDipMask = 0x7F;
constexpr uint32_t kFilter = 0x20011000;
constexpr uint32_t kTestFrame = 13;
// What is read back is longer than what was sent: the received packet carries a trailer behind the
// 13 frame bytes.
constexpr uint32_t kAnswer = kTestFrame + KDI_TRAILER_SIZE;
constexpr uint32_t kFrameMs = 500;
constexpr uint32_t kFailFlashMs = 2000;
constexpr uint32_t kPassFlashMs = 5000;
constexpr uint32_t kPingData = 1024;
constexpr int kPingRequests = 10;
constexpr uint32_t kMacTag = 80;
// The SNVT_temp value of 0.0 degrees Celsius.
constexpr int kSnvtZeroCelsius = 2740;
// While the test waits for the operator, the main thread's watch is
// stretched, so that a slow hand does not reset the board.
constexpr uint32_t kOperatorMs = 24u * 3600 * 1000;

int status(bool passed) { return passed ? kPassed : kFailed; }
uint32_t ticks(uint32_t ms) { return uint32_t(time_ms_to_ticks(ms)); }

// A successful stop is taken as the sign that a watch was running; only then is it restarted,
// first with the long period and after the wait with MAIN_WATCHDOG_MS. A thread without a watch
// therefore does not gain one here.
template <typename Wait>
void wait_for_operator(Wait wait) {
  const bool watched = OssiWdtStop() == OSSI_OK;
  if (watched) OssiWdtStart(ticks(kOperatorMs), nullptr);
  wait();
  if (watched) {
    OssiWdtStop();
    OssiWdtStart(ticks(MAIN_WATCHDOG_MS), nullptr);
  }
  OssiWdtTickle();
}

uint32_t read_dips() {
  uint32_t v = 0;
  // Switch k lands in bit k, so switches 0 and 2 on give 0x05, the same layout as
  // default_dip_mask.
  for (uint32_t k = 0; k < 7; ++k) v |= _dinput_state(k) << k;
  return v;
}

// The button's state reached, looked at every tick.
void until_button(uint32_t pressed) {
  while (_dinput_state(DINPUT_BUTTON) != pressed) {
    OssiWdtTickle();
    _OssiThreadDelay(1);
  }
}

bool test_voltage() {
  AdcHandle* adc = adc_open("adc_0");
  int n = std::printf("Testing Input Voltage ");
  const int16_t v = SysMonReadVolt(adc);
  if (adc != nullptr) adc_close(adc);
  bool passed = false;
  // A reading of 0 counts as a failed read, not as a measured 0.0 V.
  if (adc == nullptr || v == 0) {
    n += std::printf("(read failed)");
  } else {
    n += std::printf("(%2d.%d V)", v / 10, v % 10);
    // The reading is in tenths of a volt: 241 prints as 24.1 V, and the accepted range is 5.0 V to
    // 50.0 V inclusive.
    passed = v >= 50 && v <= 500;
  }
  PrintTestStatus(n, status(passed));
  return passed;
}

// The port index doubles as the LED number; ports marked absent keep their LED untouched.
void chip_leds(const BistParam* p, uint32_t state) {
  for (uint32_t i = 0; i < p->qn_ports; ++i) {
    if (p->ports[i].present) BoardLedDirect(i, state);
  }
}

// Lights one colour, waits for the operator's confirmation, then does the same with the other.
// Nothing is measured and nothing is returned, so this step has no influence on the overall
// result.
void test_leds(const BistParam* p) {
  PrintTestStatus(std::printf("Testing LEDs (green)"), kPassed);
  chip_leds(p, LED_FIRST);
  if (EthAvailable()) {
    BoardLedDirect(kIpLed, LED_FIRST);
    BoardLedDirect(kServerLed, LED_FIRST);
  }
  wait_for_operator([] { ui_confirm(nullptr); });
  PrintTestStatus(std::printf("Testing LEDs (red)"), kPassed);
  BoardLedDirect(kStatusLed, LED_SECOND);
  chip_leds(p, LED_SECOND);
  if (EthAvailable()) {
    BoardLedDirect(kIpLed, LED_SECOND);
    // The server LED has no red, so it goes dark for this stage and needs no switching off at the
    // end.
    BoardLedDirect(kServerLed, LED_OFF);
  }
  wait_for_operator([] { ui_confirm(nullptr); });
  BoardLedDirect(kStatusLed, LED_OFF);
  chip_leds(p, LED_OFF);
  if (EthAvailable()) BoardLedDirect(kIpLed, LED_OFF);
}

bool test_dips(const BistParam* p) {
  int n = std::printf("Testing DIP switch");
  // The line has no newline yet, so without the flush its text could sit in the buffer during the
  // whole wait.
  std::fflush(stdout);
  uint32_t first = 0, second = 0;
  wait_for_operator([&] {
    // The switches are sampled twice, once with the button input at 0 and once at 1. The second
    // wait cannot end on the state that ended the first.
    until_button(0);
    first = read_dips();
    until_button(1);
    second = read_dips();
  });
  n += std::printf(" (0x%02x/0x%02x)", unsigned(first), unsigned(second));
  const uint32_t expected = p->default_dip_mask & kDipMask;
  // The two samples must be complements, which shows each switch in both positions. With a default
  // mask of 0x05 the first sample has to be 0x7A and the second 0x05.
  const bool passed = second == expected && first == (~expected & kDipMask);
  PrintTestStatus(n, status(passed));
  return passed;
}

bool test_temperature() {
  // Opened first: a sensor that does not answer says so on a line of its
  // own.
  TempSensHandle* sensor = temp_sens_open("temp_sens_0");
  int n = std::printf("Testing Temperature Sensor ");
  const uint16_t t = SysMonReadTemp(sensor);
  if (sensor != nullptr) temp_sens_close(sensor);
  bool passed = false;
  if (sensor == nullptr || t == 0) {
    n += std::printf("(read failed)");
  } else {
    const int tenths = int(t) - kSnvtZeroCelsius;
    const int whole = tenths < 0 ? -tenths : tenths;
    // The sign is printed apart from the digits because integer division would lose it: a reading
    // of 2735 is -5 tenths, and -5 / 10 is 0, yet the line must say -0.5. A reading of 2965 gives
    // +22.5.
    n += std::printf("(%c%d.%d C)", tenths < 0 ? '-' : '+', whole / 10, whole % 10);
    // Accepts 0.0 to 50.0 degrees, both ends included.
    passed = tenths >= 0 && tenths <= 500;
  }
  PrintTestStatus(n, status(passed));
  return passed;
}

// The frame through one chip port and back: the failure's text, or null.
const char* frame_through(KdiHandle h, const BistPortEntry& e, uint32_t number, uint8_t id[6]) {
  const uint32_t xcvr = BistXcvrId(e.xcvr_type);
  if (xcvr == 0) return "(unknown xcvr)";
  KdiSelection sel{};
  // Port numbers of 3 and above fall back to slot 0; the id and the selected port must use the
  // same slot.
  const uint32_t slot = e.xcvr_port < 3 ? e.xcvr_port : 0;
  sel.id[slot] = xcvr;
  sel.port = slot;
  KdiConfig cfg{};
  uint8_t table[KDI_TABLE_SIZE] = {};
  // KdiSelect fills cfg and table from the selection, and KdiSetConfig then loads them, so the
  // order cannot be swapped.
  if (KdiSelect(h, &sel, nullptr, &cfg, table) != KDI_OK || KdiSetConfig(h, &cfg, table) != KDI_OK) {
    return "(configuration failed)";
  }
  KdiStatus st{};
  st.type = KDI_STATUS_IDENT;
  if (KdiGetStatus(h, &st) != KDI_OK) return "(reading node ID failed)";
  // The node id goes into the frame as payload and back to the caller, which prints it on success.
  std::memcpy(id, st.data, 6);
  if (KdiSetFilter(h, kFilter) != KDI_OK) return "(setting filter failed)";
  uint8_t frame[kTestFrame];
  BistTestFrame(number, id, frame);
  uint32_t written = 0;
  if (KdiWritePacket(h, frame, kTestFrame, &written, KDI_XMT_SELFTEST, kFrameMs) != KDI_OK || written < kTestFrame) {
    return "(sending message failed)";
  }
  uint32_t events = 0, length = 0;
  uint8_t answer[kAnswer] = {};
  if (KdiWaitForEvent(h, KDI_EVENT_RECEIVE, &events, nullptr, 0, kFrameMs) != KDI_OK ||
      KdiReadPacket(h, answer, kAnswer, &length) != KDI_OK) {
    return "(receiving message failed)";
  }
  uint8_t expected[kTestFrame];
  std::memcpy(expected, frame, kTestFrame);
  // Both copies read from frame, not from expected, so the first does not spoil the second. For
  // port 1, bytes 2-3 change from 01 81 to 01 FF and bytes 4-5 from 01 FF to 01 81.
  std::memcpy(expected + 2, frame + 4, 2);
  std::memcpy(expected + 4, frame + 2, 2);
  // The length must include the trailer, but only the 13 frame bytes are compared.
  if (length != kAnswer || std::memcmp(answer, expected, kTestFrame) != 0) return "(received wrong message)";
  return nullptr;
}

bool test_transceiver(const BistPortEntry& e, uint32_t index) {
  OssiWdtTickle();
  int n = std::printf("Testing Transceiver on Port %u ", unsigned(index + 1));
  const KdiHandle h = KdiOpen(e.device_name);
  if (h == 0) {
    n += std::printf("(open failed)");
    PrintTestStatus(n, kFailed);
    return false;
  }
  uint8_t id[6] = {};
  const char* failure = frame_through(h, e, index + 1, id);
  // Closed before the result is looked at, so success and failure both release the device.
  KdiClose(h);
  if (failure != nullptr) {
    n += std::printf("%s", failure);
    PrintTestStatus(n, kFailed);
    led_flash(PortLed(int32_t(index)), 1, LED_SECOND, kFailFlashMs);
    return false;
  }
  n += std::printf("(ID");
  for (uint8_t b : id) n += std::printf(" %02x", b);
  n += std::printf(")");
  PrintTestStatus(n, kPassed);
  return true;
}

// The time the clock is tested with: the factory shell's, moved on by the
// seconds since it was given; else the clock's own; else the build's.
std::tm test_time(RtcHandle* h) {
  std::tm t{};
  std::time_t s = 0;
  if (factoryShellData.time_ticks != 0) {
    // A nonzero time_ticks marks that a time was given. The division drops the started second.
    const uint32_t gone = (rtems_clock_ticks_since_boot() - factoryShellData.time_ticks) / time_ticks_per_second();
    s = std::time_t(factoryShellData.time_value) + std::time_t(gone);
  } else if (rtc_get(h, &t) == 0) {
    return t;
  } else {
    s = std::time_t(kbf_my_timestamp());
  }
  gmtime_r(&s, &t);
  return t;
}

int test_rtc(const BistParam* p) {
  OssiWdtTickle();
  const int n = std::printf("Testing RTC ");
  if (!p->rtc_available) {
    // An absent clock gets its own status, which DefaultBist does not count as a failure.
    PrintTestStatus(n, kNotPresent);
    return kNotPresent;
  }
  std::fflush(stdout);
  RtcHandle* h = rtc_open("rtc_0");
  bool passed = false;
  if (h != nullptr) {
    const std::tm t = test_time(h);
    passed = rtc_test(h, &t) >= 0;
    rtc_close(h);
  }
  PrintTestStatus(n, status(passed));
  return status(passed);
}

// 1 answered, 11 no answer, 10 no ping could be made.
int ping_station() {
  const rtems_ping_settings s{rtems_ping_standard.timeout_s, rtems_ping_standard.timeout_us, kPingData};
  rtems_ping_handle* h = rtems_ping_open(uiBistStation, &s);
  if (h == nullptr) return 10;
  int code = 11;
  // One answer is enough: the loop ends at the first reply and otherwise gives up after ten
  // requests.
  for (int i = 0; i < kPingRequests && code != 1; ++i) {
    OssiWdtTickle();
    if (rtems_ping_send(h, nullptr) == RTEMS_PING_OK) code = 1;
  }
  // A failing close turns even an answered ping into code 10.
  return rtems_ping_close(h) == 0 ? code : 10;
}

bool test_ethernet(uint32_t k) {
  OssiWdtTickle();
  int n = std::printf("Testing ethernet device eth%i ", int(k));
  std::fflush(stdout);
  int code = 10;
  uint8_t mac[6] = {};
  bool have_mac = false;
  // Only eth0 is pinged; a higher index keeps code 10 and is reported as failed.
  if (k == 0) {
    code = ping_station();
    have_mac = _systag_read(kMacTag, mac, sizeof mac) == int(sizeof mac);
    // A missing or short MAC tag overrides the ping result, so a printed code of 11 means that the
    // tag was read but the station stayed silent.
    if (!have_mac) code = 10;
  }
  const bool passed = have_mac && code == 1;
  if (passed) {
    n += std::printf("(%02x:%02x:%02x:%02x:%02x:%02x)", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  } else {
    n += std::printf("(code=%i)", code);
  }
  PrintTestStatus(n, status(passed));
  return passed;
}

}  // namespace

// Kinds 0, 9 and those above 10 yield 0, on which frame_through gives up before it configures the
// chip.
uint32_t BistXcvrId(uint32_t kind) {
  switch (kind) {
    case 1:
      return 9;
    case 2:
      return 110;
    case 3:
      return 114;
    case 4:
      return 201;
    case 5:
      return 210;
    case 6:
      return 1101;
    case 7:
      return 1214;
    case 8:
      return 2001;
    case 10:
      return 1105;  // the CENELEC power line of the second kind of PLT-22 port
    default:
      return 0;
  }
}

void BistTestFrame(uint32_t port_number, const uint8_t node_id[6], uint8_t frame[13]) {
  // The port number is merged into byte 3, so port 2 sends 0x82 there. Seven head bytes and six id
  // bytes fill the frame exactly.
  const uint8_t head[7] = {0x00, 0x38, 0x01, uint8_t(0x80 | port_number), 0x01, 0xFF, 0x00};
  std::memcpy(frame, head, sizeof head);
  std::memcpy(frame + 7, node_id, 6);
}

uint32_t DefaultDetermineBist() { return factoryShellData.bist; }

int DefaultBist(const BistParam* p) {
  bool all = true;
  std::printf("\n");
  OssiWdtTickle();
  // The call stands left of && on purpose: with the operands exchanged, one failure would
  // short-circuit all later tests.
  all = test_voltage() && all;
  OssiWdtTickle();
  test_leds(p);
  OssiWdtTickle();
  all = test_dips(p) && all;
  OssiWdtTickle();
  all = test_temperature() && all;
  for (uint32_t i = 0; i < p->qn_ports; ++i) {
    if (p->ports[i].present) all = test_transceiver(p->ports[i], i) && all;
  }
  all = test_rtc(p) != kFailed && all;
  if (EthPresent()) {
    for (uint32_t k = 0; k < p->ip_ports; ++k) all = test_ethernet(k) && all;
  }
  std::fflush(stdout);
  if (all) {
    // The LEDs flash only after a complete pass, for chip and IP ports alike, as port indexes run
    // on from one group to the next.
    for (uint32_t j = 0; j < p->qn_ports + p->ip_ports; ++j) led_flash(PortLed(int32_t(j)), 0, LED_FIRST, kPassFlashMs);
  }
  return all ? 1 : 0;
}

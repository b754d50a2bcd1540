// Text from people and files: the console's scan functions (a line typed
// on the console), the get functions (a text already at hand, as from a
// web form), IPv4 addresses and names, dates and week-day rules, and the
// board description parser of the boot loader.
//
// Input: a selector byte, then the text (or, for the calendar, its fields).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "firmware/util/iph.h"
#include "firmware/util/timeh.h"
#include "firmware/util/ui.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "platform/bootloader/board.h"

namespace {

// Aborting instead of returning an error is what makes a failed check count: libFuzzer reports the
// abort as a crash and saves the input.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// The console input for one input: the text, then the end of input.
struct ConsoleInput {
  // The stream reads straight from the vector's storage, so the text must outlive this object.
  // Empty text takes /dev/null because fmemopen may refuse a length of zero.
  explicit ConsoleInput(std::vector<char>& text) {
    saved = stdin;
    f = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(text.data(), text.size(), "r");
    if (f == nullptr) fail("no console input");
    stdin = f;
  }
  ~ConsoleInput() {
    // stdin goes back before the close, so the global never points at a closed stream.
    stdin = saved;
    std::fclose(f);
  }
  FILE* saved;
  FILE* f;
};

void scans(fuzzin::Reader& in) {
  // The count runs from 1 to 31 (a byte of 6 gives 7, 31 gives 1), so it stays inside the 32-byte
  // arrays below and is never zero.
  uint8_t count = uint8_t(in.u8() % 31 + 1);
  auto rest = in.rest();
  std::vector<char> text(rest.begin(), rest.end());
  ConsoleInput console(text);
  // These calls all draw on the one stdin, so their order decides which part of the text each of
  // them meets. Reordering them changes what the console seeds exercise.
  ui_choose();
  char buf[40];
  ui_scan_str(buf, sizeof buf);
  // At most 39 characters and the terminator fit. The other scans have their results ignored; they
  // are run only to see that they return.
  if (std::strlen(buf) >= sizeof buf) fail("scanned string not terminated");
  unsigned v = 0;
  ui_scan_int(&v);
  double d = 0;
  ui_scan_double(&d);
  uint8_t bytes[32];
  ui_scan_hex_addr(bytes, count);
  ui_scan_hex_secret(bytes, count);
  std::tm t{};
  ui_scan_date(&t);
  ui_scan_time(&t);
  uint32_t ip = 0;
  ui_scan_ip_addr(&ip);
  ui_confirm(nullptr);
}

void gets(fuzzin::Reader& in) {
  uint8_t count = uint8_t(in.u8() % 31 + 1);
  auto rest = in.rest();
  // The get functions receive c_str(), so they see the text only up to its first zero byte.
  std::string text(rest.begin(), rest.end());
  uint8_t bytes[32];
  ui_get_hex_addr(text.c_str(), bytes, count);
  std::tm t{};
  // Only an accepted date is judged. tm_year counts from 1900 and tm_mon from 0, so 2031-12-31 has
  // to arrive as 131, 11 and 31.
  if (ui_get_date(text.c_str(), &t) == 0 &&
      (t.tm_year + 1900 < 2003 || t.tm_year + 1900 > 9999 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 ||
       t.tm_mday > 31))
    fail("accepted a date out of range");
  std::tm h{};
  if (ui_get_time(text.c_str(), &h) == 0 && (h.tm_hour < 0 || h.tm_hour > 23 || h.tm_min < 0 || h.tm_min > 59))
    fail("accepted a time out of range");
  uint32_t ip = 0;
  if (ui_get_ip_addr(text.c_str(), &ip) == 0) {
    char back[16];
    iph_iptostr(ip, back, sizeof back);
    uint32_t again = 0;
    if (ui_get_ip_addr(back, &again) != 0 || again != ip) fail("an accepted address does not survive a round trip");
  }
}

void names(fuzzin::Reader& in) {
  uint32_t addr = in.u32(), mask = in.u32(), gw = in.u32();
  // Sizes 0 to 19 cover no room at all, truncation and a full fit.
  size_t size = in.u8() % 20;
  auto rest = in.rest();
  std::string text(rest.begin(), rest.end());
  // The extra '#' sits just past the size handed over, so a write one byte too far shows up even
  // without a memory checker.
  std::vector<char> buf(size + 1, '#');
  int n = iph_iptostr(addr, buf.data(), size);
  if (buf[size] != '#') fail("address text written past its buffer");
  char full[32];
  if (iph_iptostr(addr, full, sizeof full) != n || std::strlen(full) != size_t(n)) fail("address text length");
  iph_verify_ip_addr(addr);
  iph_verify_mcast_addr(addr);
  iph_is_bcast_addr(addr, mask);
  iph_is_netw_addr(addr, mask);
  iph_verify_netmask(addr, mask);
  iph_verify_gateway(gw, addr, mask);
  // The guessed mask, not the one from the input, goes into the gateway guess, so the two guesses
  // are run as a chain.
  uint32_t guess = iph_guess_netmask(addr);
  iph_guess_gateway(addr, guess);
  int host = iph_verify_hostname(text.c_str());
  int domain = iph_verify_domainname(text.c_str());
  if (host && !domain) fail("a host name that is no domain name");
  size_t len = std::strlen(text.c_str());
  if (host && (len == 0 || len > 63)) fail("accepted a host name of a bad length");
}

void calendar(fuzzin::Reader& in) {
  // Braced initialisers are evaluated left to right, so the fields leave the input in the order
  // written, which the calendar seed relies on.
  TimeDate a{in.u16(), in.u8(), in.u8()}, b{in.u16(), in.u8(), in.u8()}, c{in.u16(), in.u8(), in.u8()};
  TimeWeekDay rule{in.u8(), in.u8(), in.u8(), in.u8()};
  uint8_t v = in.u8();
  int bin = bcd2bin(v);
  // 165 is the value of 0xFF when each half counts as a digit: 15 * 10 + 15.
  if (bin < 0 || bin > 165) fail("BCD value out of range");
  // The way back is only defined when both halves are decimal digits: 0x59 gives 59 and must
  // return 0x59, while 0x5A is left out.
  if (v % 16 < 10 && v / 16 < 10 && bin2bcd(uint32_t(bin)) != v) fail("BCD round trip");
  // The cast turns the upper half of the 16-bit range into negative years, so 0xFFFF is tried as
  // -1.
  time_get_leaps(int(int16_t(a.year)));
  // Months -1 to 14 overshoot both ends, whether months count from 0 or from 1.
  for (int m = -1; m <= 14; ++m) time_days_per_month(int(int16_t(a.year)), m);
  int wd = time_get_weekday(&a);
  if (wd < 0 || wd > 7) fail("weekday out of range");
  time_is_in_weeknday(&a, &rule);
  time_is_in_date_range(&b, &a, &c);
}

void board(fuzzin::Reader& in) {
  auto rest = in.rest();
  std::string text(rest.begin(), rest.end());
  bootloader::BoardDesc desc;
  std::string error;
  // The file name passed in must come back at the start of each refusal. finish_board is not
  // called, so a product and platform that do not match still pass here.
  if (bootloader::parse_board(text, "fuzz.txt", &desc, &error)) {
    desc.device_id();
    desc.platform_id();
  } else if (error.rfind("fuzz.txt:", 0) != 0) {
    fail("a refused description without its file and line");
  }
}

fuzzseed::Seeds make_seeds() {
  fuzzseed::Seeds s;
  auto seed = [&](const char* name, uint8_t sel, std::vector<uint8_t> head, const std::string& text) {
    fuzzin::Writer w;
    // The selector comes first, then the fixed-size fields the target reads, then the text that it
    // takes with rest().
    w.u8(sel).bytes(head).bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    s.push_back({name, w.out});
  };
  seed("console", 0, {6}, "a\nsome text\n0x1F\n3.25\n00:11:22:33:44:55\n2024-2-29\n23:59\n192.168.1.254\n\n");
  seed("console-bad", 0, {2}, "ab\n\x01\x7f" "text\nxyz\n-1\nnan\n1g\n\n2002-1-1\n99:99\n1.2.3\n");
  seed("get-date", 1, {6}, "2031-12-31");
  seed("get-ip", 1, {4}, "10.0.0.1  ");
  seed("get-hex", 1, {6}, "00 11:22 33 44 55");
  fuzzin::Writer ip;
  ip.u32(0xC0A801FE).u32(0xFFFFFF00).u32(0xC0A80101).u8(16);
  seed("names", 2, ip.out, "router-1.example.net");
  fuzzin::Writer cal;
  // Seventeen bytes in the order calendar() reads them: three dates of four bytes, the four rule
  // bytes and the BCD byte.
  cal.u16(2024).u8(2).u8(29).u16(4095).u8(13).u8(255).u16(2030).u8(32).u8(32).u8(3).u8(6).u8(0).u8(7).u8(0x59);
  seed("calendar", 3, cal.out, "");
  seed("board", 4, {},
       "# a Brisa Duo\ndevice_id = 16\nplatform = 7\nserial = BR-0001\nmac = 00:0C:4A:10:20:30\n"
       "port1_channel = c1\nport2_channel = c2\ndip_switches = 5\npace = fast\n");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::Reader in(data, size);
  // The modulo gives every selector byte a target, so 7 runs names() just as 2 does. A new target
  // needs the divisor raised along with its case.
  switch (in.u8() % 5) {
    case 0:
      scans(in);
      break;
    case 1:
      gets(in);
      break;
    case 2:
      names(in);
      break;
    case 3:
      calendar(in);
      break;
    case 4:
      board(in);
      break;
  }
  return 0;
}

/*
 * Turns "key = value" text into a board description, checking each value against one table of keys
 * that also supplies the defaults and the help text. load_board reads a file and hands it to
 * parse_board, which starts from the defaults and passes each line to set_board_key. Values are
 * kept as text after the check and converted again when they are read. The description also
 * remembers which keys were set and where. finish_board uses that as a separate last step, once
 * all keys are in, to settle the platform that goes with the product.
 */
#include "platform/bootloader/board.h"

#include "platform/bsdnet/dhcp_model.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/hw/norflash.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace bootloader {
namespace {

// The kind picks the branch in check(), so a new one needs a case there.
enum class Kind { U32, Text, Choice, Console, Mac, Ipv4, OptIpv4, Flash, Lease, Bytes, Forwards };

struct Key {
  const char* name;
  // default_board stores this text without running check(), so a default that breaks its own key's
  // rules would go unnoticed here.
  const char* def;
  Kind kind;
  // For U32 these bound the number, for Text the length in characters. check() reads them for no
  // other kind, and the table then holds 0.
  uint32_t min;
  uint32_t max;
  const char* choices;  // for Choice: '|'-separated
  const char* help;
};

// An entry here is enough for a key to be parsed, given its default and listed in the help, in
// this order. Words such as "auto" for a Text key get no special treatment here; they are stored
// like other text.
const Key kKeys[] = {
    {"device_id", "10", Kind::U32, 0, 0xFFFF, nullptr, "product: 10 Brisa, 11 Dravel Max, 16 Brisa Duo"},
    {"platform", "7", Kind::U32, 0, 0xFFFF, nullptr,
     "platform id, the ports of the board: 7 and 14 two chip ports and an IP port, 8 and 15 five chip ports, 9 "
     "and 16 two chip ports, 11 and 18 four chip ports and an IP port; when none is given, the product's own "
     "(11 for the Dravel Max, 7 for the others)"},
    {"vendor_id", "1", Kind::U32, 0, 0xFFFF, nullptr, "vendor id in the system tags"},
    {"serial", "auto", Kind::Text, 1, 31, nullptr,
     "serial number string (system tag 14); the image reads XXXXXX-XXXXXXXXXXXX (hex digits); auto: "
     "000000-0000 and the ip key's address in hex (000000-00007F000002 for 127.0.0.2), so that boards on "
     "their defaults differ"},
    {"mac", "00:0c:4a:00:00:01", Kind::Mac, 0, 0, nullptr, "Ethernet MAC address"},
    {"ip", "127.0.0.2", Kind::Ipv4, 0, 0, nullptr, "host address the board's IP traffic binds to"},
    {"console", "terminal", Kind::Console, 0, 0, nullptr, "UART 1: terminal, pty, tcp:PORT (127.0.0.1) or none"},
    {"pace", "wall", Kind::Choice, 0, 0, "wall|fast", "simulated time: paced to the wall clock, or as fast as possible"},
    {"ref_clock_hz", "4000000", Kind::U32, 1000000, 50000000, nullptr, "reference crystal of the chip"},
    {"flash_device", "0x000122D8", Kind::Flash, 0, 0, nullptr,
     "boot flash chip, manufacturer << 16 | device code (0x000122D8 2 MB bottom-boot AMD, 0x000422D7 8 MB "
     "uniform AMD, 0x00890017 8 MB StrataFlash J3)"},
    {"ram_mb", "32", Kind::Choice, 0, 0, "8|16|32|64", "SDRAM on chip select 0"},
    {"dhcp_lease", "none", Kind::Lease, 0, 0, nullptr,
     "lease the simulated DHCP server offers: ADDR/NETMASK/GATEWAY[/SECONDS] or none"},
    {"nat_ip", "none", Kind::OptIpv4, 0, 0, nullptr,
     "the board sits behind a NAT router with this public address on the simulated LAN (none: no NAT router)"},
    {"nat_host", "none", Kind::OptIpv4, 0, 0, nullptr,
     "host address of the NAT router's public side, where the board's datagrams leave from (with nat_ip)"},
    {"nat_forward", "none", Kind::Forwards, 0, 0, nullptr,
     "forwarding entries of the NAT router: PUBLIC:BOARD port pairs, comma-separated, or none"},
    {"port1_channel", "brisa-port1", Kind::Text, 1, 63, nullptr, "CEA-709 channel of chip port 1 (shared by name between boards)"},
    {"port2_channel", "brisa-port2", Kind::Text, 1, 63, nullptr, "CEA-709 channel of chip port 2"},
    {"port_ring", "0", Kind::U32, 0, 1, nullptr,
     "1: both chip ports sit at the two ends of one ring-wired channel, port1_channel (a redundant pair)"},
    {"port3_channel", "brisa-port3", Kind::Text, 1, 63, nullptr, "CEA-709 channel of chip port 3 (platforms 8, 11, 15, 18)"},
    {"port4_channel", "brisa-port4", Kind::Text, 1, 63, nullptr, "CEA-709 channel of chip port 4 (platforms 8, 11, 15, 18)"},
    {"port5_channel", "brisa-port5", Kind::Text, 1, 63, nullptr, "CEA-709 channel of chip port 5 (platforms 8, 15)"},
    {"channel_bit_rate", "78125", Kind::U32, 0, 10000000, nullptr,
     "bit rate that paces the channels (0: frames cross at once)"},
    {"bootloader_flags", "0x90", Kind::U32, 0, 0xFFFFFFFF, nullptr,
     "second word of the boot-loader flags: 0x80 board accepted, 0x10 factory reset by the button allowed"},
    {"bootloader_flags0", "0", Kind::U32, 0, 0xFFFFFFFF, nullptr,
     "first word of the boot-loader flags: bit 0 = the running image has no KBF header"},
    {"dip_switches", "0", Kind::U32, 0, 0x7F, nullptr, "the seven DIP switches at power-on (bits 0-6)"},
    {"rtc_mode", "0", Kind::U32, 0, 1, nullptr, "1 = the real-time clock is written from system time"},
    {"k852_vendor_code", "0x0852", Kind::U32, 2, 0xFFFF, nullptr,
     "the maker's CEA-852 vendor code of the K852 and KDISCO packets (system tag 521; not 0 or 1)"},
    {"port_xcvr_type", "4", Kind::U32, 0, 255, nullptr,
     "transceiver fitted to every chip port: 0 detect, 1 RS-485, 3 XF, 4 FT-10, 5 FT, 7 fibre, 10 power line"},
    {"port_xcvr_port", "1", Kind::U32, 0, 2, nullptr, "transceiver port (0-2) of the fitted transceiver"},
    {"xcvr_default", "0", Kind::U32, 0, 255, nullptr, "default transceiver id of every port (0: the product's own)"},
    {"port1_fitted", "1", Kind::U32, 0, 1, nullptr, "0: chip port 1 has no port controller fitted (it reads as absent)"},
    {"port2_fitted", "1", Kind::U32, 0, 1, nullptr, "0: chip port 2 has no port controller fitted"},
    {"port_avail", "none", Kind::Bytes, 0, 0, nullptr,
     "system tag 519, the chip ports that may be used: none (no tag) or one to eight bytes such as 0x03 or "
     "0x01,0x03 (with two or more, DIP switch 7 picks byte 1)"},
    {"port_mni", "none", Kind::Bytes, 0, 0, nullptr,
     "system tag 520, the chip ports opened as sub-ports: none or bytes as for port_avail"},
    {"button_held_ms", "0", Kind::U32, 0, 3600000, nullptr,
     "the status button is held at power-on and let go after this many ms of simulated time (0: not held)"},
    {"control", "none", Kind::Choice, 0, 0, "none|socket",
     "socket: the board listens on STATE/control for the status button, the DIP switches and the LEDs "
     "(see board-ctl)"},
    {"usr1_sectors", "0", Kind::U32, 0, 0xFFFF, nullptr,
     "boot-flash sectors of the \"USR1\" partition (0: the upper half)"},
    {"trace", "none", Kind::Text, 1, 127, nullptr,
     "trace channels written to standard error, comma-separated: boot (the start chain), all, or none"},
};

// The products and the platforms each is made on (those the image forms a
// product code for); the first is the product's own.
struct Product {
  uint32_t device_id;
  const char* name;
  // Shorter lists are filled up with zeros by the initialisation, so the Dravel Max, with six
  // platforms, ends in two of them.
  std::array<uint32_t, 8> platforms;  // 0: no more
};

constexpr Product kProducts[] = {
    {10, "Brisa", {7, 8, 9, 11, 14, 15, 16, 18}},
    {11, "Dravel Max", {11, 8, 9, 15, 16, 18}},
    {16, "Brisa Duo", {7, 8, 9, 11, 14, 15, 16, 18}},
};

// Returns null for an id outside the table, which finish_board treats as acceptable rather than as
// an error.
const Product* find_product(uint32_t device_id) {
  for (const Product& p : kProducts) {
    if (p.device_id == device_id) return &p;
  }
  return nullptr;
}

bool made_on(const Product& p, uint32_t platform) {
  for (uint32_t q : p.platforms) {
    // The test for 0 matters because the platform key accepts 0, which would otherwise match the
    // filler of a short list.
    if (q != 0 && q == platform) return true;
  }
  return false;
}

// "8, 9, 11, 15, 16 and 18", in order.
std::string platform_list(const Product& p) {
  // A copy is sorted because the first entry of the original is the product's default and must
  // stay in place.
  std::array<uint32_t, 8> sorted = p.platforms;
  std::sort(sorted.begin(), sorted.end());
  std::string s;
  size_t n = 0;
  // The number of real entries is needed before joining, to know which one is last.
  for (uint32_t q : sorted) n += q != 0;
  size_t i = 0;
  for (uint32_t q : sorted) {
    if (q == 0) continue;
    // For the Dravel Max n is 6, so the entries with i from 1 to 4 follow a comma and the one with
    // i = 5, platform 18, follows " and ".
    if (i > 0) s += i + 1 == n ? " and " : ", ";
    s += std::to_string(q);
    ++i;
  }
  return s;
}

// Names are compared exactly, including case, and the first match wins, so a second entry with the
// same name would never be reached.
const Key* find_key(const std::string& name) {
  for (const Key& k : kKeys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// Writes the result only on success; u32() depends on that to keep its 0.
bool parse_u32(const std::string& v, uint32_t* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  // Base 0 lets the prefix choose: 16, 0x10 and 020 all give sixteen, and 09 is refused because 9
  // is no octal digit.
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  // A non-zero character at end means trailing text or no digits at all. The minus sign needs its
  // own test because strtoull accepts it and wraps the value, which can land back inside 32 bits.
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull || v[0] == '-') return false;
  *out = uint32_t(n);
  return true;
}

bool valid_mac(const std::string& v) {
  // Six pairs of digits and five colons make 17, which puts the colons at indexes 2, 5, 8, 11 and
  // 14, where i % 3 is 2.
  if (v.size() != 17) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 3 == 2) {
      if (v[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(v[i]))) {
      return false;
    }
  }
  return true;
}

bool valid_ipv4(const std::string& v) {
  std::istringstream in(v);
  std::string part;
  int n = 0;
  while (std::getline(in, part, '.')) {
    uint32_t x;
    if (part.empty() || part.size() > 3 || !parse_u32(part, &x) || x > 255) return false;
    ++n;
  }
  // getline yields no empty part after a final dot, so "1.2.3.4." also counts four parts and needs
  // the last test. An empty string stops at n == 4, before back() could be called on it.
  return n == 4 && v.back() != '.';
}

// Only judges the value; whatever the parsers produce is dropped and the text itself is stored
// later. The reason is written only when the result is false.
bool check(const Key& k, const std::string& v, std::string* why) {
  switch (k.kind) {
    case Kind::U32: {
      uint32_t n;
      if (!parse_u32(v, &n)) {
        *why = "\"" + v + "\" is not a number";
        return false;
      }
      if (n < k.min || n > k.max) {
        *why = v + " is out of range " + std::to_string(k.min) + ".." + std::to_string(k.max);
        return false;
      }
      return true;
    }
    case Kind::Text:
      if (v.size() < k.min || v.size() > k.max) {
        *why = "must be " + std::to_string(k.min) + " to " + std::to_string(k.max) + " characters";
        return false;
      }
      return true;
    case Kind::Choice: {
      // The choices must not be null for this kind, since the stream is built from them directly.
      std::istringstream in(k.choices);
      std::string c;
      while (std::getline(in, c, '|')) {
        if (c == v) return true;
      }
      *why = "\"" + v + "\" is not one of " + std::string(k.choices);
      return false;
    }
    case Kind::Console: {
      if (v == "terminal" || v == "pty" || v == "none") return true;
      uint32_t port;
      // rfind at position 0 is a prefix test, so "tcp:5000" leaves "5000" to parse. The port is
      // compared only after a successful parse, which is what sets it.
      if (v.rfind("tcp:", 0) == 0 && parse_u32(v.substr(4), &port) && port >= 1 && port <= 65535) return true;
      *why = "\"" + v + "\" is not terminal, pty, none or tcp:PORT";
      return false;
    }
    case Kind::Mac:
      if (valid_mac(v)) return true;
      *why = "\"" + v + "\" is not a MAC address like 00:0c:4a:00:00:01";
      return false;
    case Kind::Flash: {
      uint32_t codes = 0;
      hw::norflash::Config c;
      // The upper half is the manufacturer and the lower the device: 0x000122D8 splits into 0x0001
      // and 0x22D8. The configuration is only a place for the lookup to write.
      if (parse_u32(v, &codes) && hw::norflash::preset(uint16_t(codes >> 16), uint16_t(codes), &c)) return true;
      *why = "\"" + v + "\" is not the code of a flash chip the drivers know";
      return false;
    }
    case Kind::Lease: {
      bsdnet_dhcp_lease lease;
      bool none = false;
      if (bsdnet_dhcp_parse_lease(v.c_str(), &lease, &none)) return true;
      *why = "\"" + v + "\" is not ADDR/NETMASK/GATEWAY[/SECONDS] or none";
      return false;
    }
    case Kind::Ipv4:
      if (valid_ipv4(v)) return true;
      *why = "\"" + v + "\" is not an IPv4 address";
      return false;
    case Kind::OptIpv4:
      if (v == "none" || valid_ipv4(v)) return true;
      *why = "\"" + v + "\" is not none or an IPv4 address";
      return false;
    case Kind::Forwards: {
      std::vector<bsdnet_nat_forward> f;
      if (bsdnet_parse_nat_forwards(v.c_str(), &f)) return true;
      *why = "\"" + v + "\" is not none or PUBLIC:BOARD port pairs separated by commas";
      return false;
    }
    case Kind::Bytes: {
      std::vector<uint8_t> b;
      if (parse_bytes(v, &b)) return true;
      *why = "\"" + v + "\" is not none or one to eight bytes separated by commas";
      return false;
    }
  }
  // Each kind has a case that returns, so this is not reached for a valid one. Without a default
  // label, compilers can warn when a new kind is left out.
  return false;
}

// Declared ahead because parse_bytes below uses it; both unnamed namespaces are the same one, so
// this is the function defined next.
std::string trim(const std::string& s);

}  // namespace

namespace {

std::string trim(const std::string& s) {
  // The carriage return is in the set because getline removes only the line feed, so files with CR
  // LF endings would otherwise keep it in their values.
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

// The list is cleared first and may hold the bytes before the bad one when the result is false.
// "none" succeeds with an empty list, while an empty string fails.
bool parse_bytes(const std::string& v, std::vector<uint8_t>* out) {
  out->clear();
  if (v == "none") return true;
  std::istringstream in(v);
  std::string part;
  while (std::getline(in, part, ',')) {
    uint32_t n = 0;
    // The size is tested before the push, so eight bytes pass and a ninth is refused. Spaces
    // around each part are allowed, and an empty part, as in "1,,2", fails as a number.
    if (!parse_u32(trim(part), &n) || n > 255 || out->size() == 8) return false;
    out->push_back(uint8_t(n));
  }
  // A trailing comma leaves no part for the loop to see, so it is caught here. The emptiness test
  // comes first and keeps back() off an empty string.
  return !out->empty() && v.back() != ',';
}

const std::string& BoardDesc::str(const std::string& key) const {
  // Static, so that the reference returned for an absent key stays valid after the call.
  static const std::string empty;
  auto it = values.find(key);
  return it == values.end() ? empty : it->second;
}

// Gives 0 for an absent key and for text that is not a number, such as "none", so a caller cannot
// tell these from a real 0.
uint32_t BoardDesc::u32(const std::string& key) const {
  uint32_t n = 0;
  parse_u32(str(key), &n);
  return n;
}

BoardDesc default_board() {
  BoardDesc d;
  // Only the values are filled, not the record of given keys; that difference lets finish_board
  // tell a default platform from a chosen one.
  for (const Key& k : kKeys) d.values[k.name] = k.def;
  return d;
}

// The description changes only when both the key and its value pass. A key set twice keeps the
// later value.
bool set_board_key(BoardDesc* desc, const std::string& key, const std::string& value, std::string* error,
                   const std::string& from) {
  const Key* k = find_key(key);
  if (k == nullptr) {
    *error = "unknown key \"" + key + "\"";
    return false;
  }
  std::string why;
  if (!check(*k, value, &why)) {
    *error = "bad value for " + key + ": " + why;
    return false;
  }
  desc->values[key] = value;
  // Remembers the origin for later messages: the caller's place, such as "fuzz.txt:3", or the
  // setting itself, such as "platform = 8", when no place is given.
  desc->given[key] = from.empty() ? key + " = " + value : from;
  return true;
}

// Has to run after the last key is set, because the device id may come after the platform or be
// replaced later.
bool finish_board(BoardDesc* desc, std::string* error) {
  const Product* p = find_product(desc->device_id());
  if (p == nullptr) return true;
  auto given = desc->given.find("platform");
  if (given == desc->given.end()) {
    // With device id 11 and no platform given, the table's default of 7 becomes 11. The key is not
    // marked as given, so a repeated call after a change of product chooses again.
    desc->values["platform"] = std::to_string(p->platforms[0]);
    return true;
  }
  if (made_on(*p, desc->platform_id())) return true;
  *error = given->second + ": the " + p->name + " (device id " + std::to_string(p->device_id) +
           ") is not made on platform " + std::to_string(desc->platform_id()) + "; it is made on platforms " +
           platform_list(*p) + " (" + std::to_string(p->platforms[0]) + " unless one is given)";
  return false;
}

bool parse_board(const std::string& text, const std::string& file_name, BoardDesc* out, std::string* error) {
  // Lines are applied to a local copy, so a refused text leaves the caller's description
  // untouched.
  BoardDesc d = default_board();
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines are skipped, so the numbers in messages match the file.
    ++n;
    // The cut comes before the split and knows no quoting, so no value can contain '#'.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    // The first '=' separates, so further ones belong to the value.
    size_t eq = line.find('=');
    std::string where = file_name + ":" + std::to_string(n) + ": ";
    if (eq == std::string::npos) {
      *error = where + "expected key = value";
      return false;
    }
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    std::string why;
    // The place is passed without the closing colon that "where" carries, since finish_board adds
    // its own after it.
    if (!set_board_key(&d, key, value, &why, file_name + ":" + std::to_string(n))) {
      *error = where + why;
      return false;
    }
  }
  *out = d;
  // The platform is not yet matched to the product at this point; that is left to finish_board.
  return true;
}

bool load_board(const std::string& path, BoardDesc* out, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = path + ": cannot read the board description";
    return false;
  }
  std::stringstream ss;
  // An empty file puts the string stream into a failed state, but str() still returns an empty
  // text, which parses to the defaults.
  ss << f.rdbuf();
  // The path doubles as the file name in the parser's messages.
  return parse_board(ss.str(), path, out, error);
}

std::string board_keys_help() {
  std::string s;
  for (const Key& k : kKeys) {
    s += "  " + std::string(k.name) + " = " + k.def + "\n      " + k.help + "\n";
  }
  return s;
}

}  // namespace bootloader

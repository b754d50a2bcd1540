// cea709-tap: attaches to a CEA-709 channel shared between board processes
// (media/cea709.h) to show every frame on it, decoded down to its
// addresses, and to send frames given in hex; on a ring-wired channel it
// attaches at a position and breaks and mends the ring.
//
//   cea709-tap [--dir DIR] [--at POS] [--break POS]... [--mend POS]... [--count N] [--timeout MS]
//              [--send HEX]... [--with-crc] [--wait-answer] [--station [--lan ADDR]] CHANNEL
//
// Without --send it listens until interrupted, or until N frames were shown
// or MS milliseconds passed without one.  --send puts the frame on the
// channel (its CRC is added unless --with-crc says the hex carries it), then
// listens as asked (--count 0: not at all).  --at puts the tap at a position
// of the ring (0 .. 4095, the pair's ports at the ends): it sends from there
// and hears its own segment only.  --break cuts the ring after a position,
// --mend joins that cut again, for every process sharing the channel; the
// ring's state is printed, and the tap listens only when asked to.
// With --wait-answer each request sent (a session PDU) waits for its
// response, the one with its TID back to its source, and shows "answer HEX"
// (the response's APDU: code and data), or "no answer" when none came
// within MS (default 2000) milliseconds; the exit status is then 1.
// --station makes the tap the test station of a board's self-test: it
// answers every frame addressed to it (subnet 1, node 127) with the same
// frame, source and destination exchanged, until interrupted (or N
// answers, or MS without a frame); --lan ADDR also puts the station on the
// simulated LAN at ADDR (such as 192.168.1.204) while it runs, where the
// host answers the board's pings.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/include/cea709_frame.h"
#include "platform/media/cea709.h"
#include "platform/media/landir.h"

namespace {

char g_socket_path[256];
uint32_t g_lan = 0;  // the station's LAN address (network order), 0 none

// Ctrl-C: leave no socket and no LAN address behind.
void on_signal(int) {
  if (g_socket_path[0] != '\0') ::unlink(g_socket_path);
  if (g_lan != 0) media::landir::remove(g_lan);
  ::_exit(0);
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: cea709-tap [--dir DIR] [--at POS] [--break POS]... [--mend POS]... [--count N]\n"
               "                  [--timeout MS] [--send HEX]... [--with-crc] [--wait-answer]\n"
               "                  [--station [--lan ADDR]] CHANNEL\n"
               "Shows the frames of a CEA-709 channel shared between board processes and sends\n"
               "frames given in hex (\"00 30 01 81 00 7F\"); the CRC is added unless --with-crc.\n"
               "--wait-answer: each request sent waits for its response (\"answer HEX\").\n"
               "--station: the self-test's station (1/127) answers each frame to it with source and\n"
               "destination exchanged; --lan ADDR puts it on the simulated LAN at ADDR for pings.\n"
               "On a ring-wired channel (ends 0 and %u) --at POS attaches at a position, --break POS\n"
               "cuts the ring between POS and POS + 1 and --mend POS joins it again.\n"
               "The channel's sockets are in DIR (default %s).\n",
               unsigned(media::cea709::kRingEnd), media::cea709::runtime_dir().c_str());
}

bool parse_position(const std::string& text, unsigned max, uint16_t* out) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = uint16_t(v);
  return true;
}

std::string ring_text(const std::vector<uint16_t>& breaks) {
  if (breaks.empty()) return "closed";
  std::string s = "broken after";
  for (size_t i = 0; i < breaks.size(); ++i) s += (i == 0 ? " " : ", ") + std::to_string(breaks[i]);
  return s;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else if (c != ' ' && c != ':' && c != ',' && c != '-') {
      return false;
    }
  }
  if (digits.empty() || digits.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < digits.size(); i += 2) {
    out->push_back(uint8_t(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", p[i]);
    s += b;
  }
  return s;
}

// One line per frame: header fields, addresses, domain, CRC and the rest.
std::string decode(const std::vector<uint8_t>& w) {
  char b[160];
  if (w.size() < 3) return "runt frame: " + hex(w.data(), w.size());
  const size_t n = w.size() - 2;  // without the CRC
  const uint16_t crc = media::cea709::crc16(w.data(), n);
  const bool crc_ok = w[n] == uint8_t(crc >> 8) && w[n + 1] == uint8_t(crc);
  std::string s;
  std::snprintf(b, sizeof b, "len %zu crc %s", n, crc_ok ? "ok" : "BAD");
  s += b;
  const uint8_t b0 = w[0];
  std::snprintf(b, sizeof b, " | prio %u path %u backlog %u", b0 >> 7, (b0 >> 6) & 1, b0 & 0x3F);
  s += b;
  if (n < 2) return s;
  const unsigned ver = w[1] >> 6, pdu = (w[1] >> 4) & 3, fmt = (w[1] >> 2) & 3, dlc = w[1] & 3;
  static const char* const kPdu[] = {"TPDU", "SPDU", "AuthPDU", "APDU"};
  std::snprintf(b, sizeof b, " | ver %u %s", ver, kPdu[pdu]);
  s += b;
  size_t at = 2;
  auto need = [&](size_t k) { return at + k <= n; };
  if (!need(2)) return s + " | truncated";
  const uint8_t src_subnet = w[at];
  const uint8_t src_node = w[at + 1];
  at += 2;
  const bool sel = (src_node & 0x80) != 0;
  std::snprintf(b, sizeof b, " | src %u/%u", src_subnet, src_node & 0x7F);
  s += b;
  if (sel && fmt == 0 && need(1)) {
    std::snprintf(b, sizeof b, " -> broadcast subnet %u", w[at]);
    at += 1;
  } else if (sel && fmt == 1 && need(1)) {
    std::snprintf(b, sizeof b, " -> group %u", w[at]);
    at += 1;
  } else if (sel && fmt == 2 && need(2)) {
    std::snprintf(b, sizeof b, " -> %u/%u", w[at], w[at + 1] & 0x7F);
    at += 2;
  } else if (!sel && fmt == 2 && need(4)) {
    std::snprintf(b, sizeof b, " -> %u/%u group ack %u member %u", w[at], w[at + 1] & 0x7F, w[at + 2], w[at + 3]);
    at += 4;
  } else if (sel && fmt == 3 && need(7)) {
    std::snprintf(b, sizeof b, " -> subnet %u id %s", w[at], hex(&w[at + 1], 6).c_str());
    at += 7;
  } else {
    std::snprintf(b, sizeof b, " -> ? (format %u, selector %u)", fmt, sel ? 1u : 0u);
  }
  s += b;
  const size_t dl = pbyDomainLen[dlc];
  if (!need(dl)) return s + " | truncated";
  s += " | domain [" + hex(&w[at], dl) + "]";
  at += dl;
  if (at < n) s += " | " + hex(&w[at], n - at);
  return s;
}

// Where the enclosed PDU of a frame (without CRC) starts; 0 when the frame
// is too short for its addresses and domain.
size_t pdu_offset(const std::vector<uint8_t>& f) {
  if (f.size() < 4) return 0;
  const unsigned fmt = cea709_addr_format(f.data());
  size_t at = 2 + pbyAddrLen[fmt] + cea709_domain_length(f.data());
  // The group acknowledgement form: group and member.
  if (fmt == 2 && !(f[CEA709_SRC_NODE] & CEA709_SRC_SELECTOR)) at += 2;
  return at < f.size() ? at : 0;
}

// The request's source and TID, for matching its response.
struct Asked {
  uint8_t subnet, node, tid;
};
bool request_of(const std::vector<uint8_t>& f, Asked* a) {
  size_t at = pdu_offset(f);
  if (at == 0 || ((f[1] >> 4) & 3) != 1 || ((f[at] >> 4) & 7) != 0) return false;
  *a = {f[2], uint8_t(f[3] & 0x7F), uint8_t(f[at] & 0x0F)};
  return true;
}

// The APDU of a response to the request, or false.
bool answer_to(const Asked& a, const std::vector<uint8_t>& w, std::vector<uint8_t>* apdu) {
  if (w.size() < 3) return false;
  std::vector<uint8_t> f(w.begin(), w.end() - 2);
  size_t at = pdu_offset(f);
  if (at == 0 || ((f[1] >> 4) & 3) != 1 || ((f[at] >> 4) & 7) != 2 || (f[at] & 0x0F) != a.tid) return false;
  if (((f[1] >> 2) & 3) != 2 || f[4] != a.subnet || (f[5] & 0x7F) != a.node) return false;
  apdu->assign(f.begin() + long(at) + 1, f.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string channel;
  long count = -1;
  long timeout_ms = -1;
  bool with_crc = false;
  bool wait_answer = false;
  bool station = false;
  std::string lan;
  std::vector<std::vector<uint8_t>> sends;
  uint16_t at = media::cea709::kNoPosition;
  std::vector<std::pair<uint16_t, bool>> ring_changes;  // position, broken
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "cea709-tap: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (a == "--dir") {
      dir = value();
    } else if (a == "--count") {
      count = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--timeout") {
      timeout_ms = std::strtol(value().c_str(), nullptr, 10);
    } else if (a == "--with-crc") {
      with_crc = true;
    } else if (a == "--at" || a == "--break" || a == "--mend") {
      const std::string v = value();
      const unsigned max = a == "--at" ? media::cea709::kRingEnd : media::cea709::kRingEnd - 1u;
      uint16_t pos = 0;
      if (!parse_position(v, max, &pos)) {
        std::fprintf(stderr, "cea709-tap: %s takes a position 0 to %u, not \"%s\"\n", a.c_str(), max, v.c_str());
        return 2;
      }
      if (a == "--at") {
        at = pos;
      } else {
        ring_changes.emplace_back(pos, a == "--break");
      }
    } else if (a == "--wait-answer") {
      wait_answer = true;
    } else if (a == "--station") {
      station = true;
    } else if (a == "--lan") {
      lan = value();
    } else if (a == "--send") {
      std::vector<uint8_t> f;
      std::string h = value();
      if (!parse_hex(h, &f)) {
        std::fprintf(stderr, "cea709-tap: \"%s\" is not a frame in hex\n", h.c_str());
        return 2;
      }
      sends.push_back(f);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "cea709-tap: unknown option %s (try --help)\n", a.c_str());
      return 2;
    } else if (channel.empty()) {
      channel = a;
    } else {
      std::fprintf(stderr, "cea709-tap: one channel only\n");
      return 2;
    }
  }
  if (channel.empty()) {
    usage(stderr);
    return 2;
  }
  in_addr lan_addr{};
  if (!lan.empty() && (!station || inet_pton(AF_INET, lan.c_str(), &lan_addr) != 1)) {
    std::fprintf(stderr, "cea709-tap: --lan takes an address a.b.c.d, with --station\n");
    return 2;
  }
  if (station && (!sends.empty() || wait_answer)) {
    std::fprintf(stderr, "cea709-tap: a station sends only its answers\n");
    return 2;
  }
  if (!dir.empty()) media::cea709::set_runtime_dir(dir);
  media::cea709::Wire wire;
  std::string error;
  if (!media::cea709::wire_open(&wire, channel, &error)) {
    std::fprintf(stderr, "cea709-tap: %s\n", error.c_str());
    return 1;
  }
  std::snprintf(g_socket_path, sizeof g_socket_path, "%s", wire.path.c_str());
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  if (at != media::cea709::kNoPosition && !media::cea709::wire_at(&wire, at, &error)) {
    std::fprintf(stderr, "cea709-tap: %s\n", error.c_str());
    media::cea709::wire_close(&wire);
    return 1;
  }
  for (const auto& [pos, broken] : ring_changes) {
    if (!media::cea709::wire_ring_set(&wire, pos, broken, &error)) {
      std::fprintf(stderr, "cea709-tap: %s\n", error.c_str());
      media::cea709::wire_close(&wire);
      return 1;
    }
  }
  if (!ring_changes.empty()) {
    std::printf("ring %s: %s\n", channel.c_str(), ring_text(media::cea709::wire_ring_breaks(&wire)).c_str());
  }
  for (auto& f : sends) {
    std::vector<uint8_t> w = with_crc ? f : media::cea709::with_crc(f.data(), f.size());
    if (w.size() > media::cea709::kMaxFrame || w.size() < 3) {
      std::fprintf(stderr, "cea709-tap: a frame has 1 to %zu bytes\n", media::cea709::kMaxFrame - 2);
      media::cea709::wire_close(&wire);
      return 2;
    }
    const uint64_t lost = wire.lost;
    int reached = media::cea709::wire_send(&wire, w.data(), w.size());
    if (wire.lost != lost) {
      std::printf("sent to %d, lost at %llu (socket full): %s\n", reached,
                  static_cast<unsigned long long>(wire.lost - lost), decode(w).c_str());
    } else {
      std::printf("sent to %d: %s\n", reached, decode(w).c_str());
    }
    std::fflush(stdout);
    Asked asked{};
    if (!wait_answer || !request_of(std::vector<uint8_t>(w.begin(), w.end() - 2), &asked)) continue;
    std::vector<uint8_t> got, apdu;
    bool answered = false;
    while (!answered && media::cea709::wire_recv(&wire, &got, timeout_ms < 0 ? 2000 : int(timeout_ms))) {
      answered = answer_to(asked, got, &apdu);
    }
    if (!answered) {
      std::printf("no answer\n");
      media::cea709::wire_close(&wire);
      return 1;
    }
    std::printf("answer %s\n", hex(apdu.data(), apdu.size()).c_str());
    std::fflush(stdout);
  }
  if (station) {
    if (lan_addr.s_addr != 0) {
      uint32_t holder = 0;
      if (!media::landir::add(lan_addr.s_addr, htonl(INADDR_LOOPBACK), &holder)) {
        char h[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &holder, h, sizeof h);
        std::fprintf(stderr, "cea709-tap: %s is taken on the LAN (by %s)\n", lan.c_str(), h);
        media::cea709::wire_close(&wire);
        return 1;
      }
      g_lan = lan_addr.s_addr;
      std::printf("station at %s on the LAN\n", lan.c_str());
    }
    std::printf("station 1/127 on %s\n", channel.c_str());
    std::fflush(stdout);
    long answered = 0;
    std::vector<uint8_t> frame, answer;
    while (count < 0 || answered < count) {
      if (!media::cea709::wire_recv(&wire, &frame, int(timeout_ms))) break;
      if (!media::cea709::station_answer(frame.data(), frame.size(), &answer)) continue;
      media::cea709::wire_send(&wire, answer.data(), answer.size());
      ++answered;
      std::printf("answered %s\n", decode(answer).c_str());
      std::fflush(stdout);
    }
    if (g_lan != 0) media::landir::remove(g_lan);
    media::cea709::wire_close(&wire);
    return 0;
  }
  if ((!sends.empty() || !ring_changes.empty()) && count < 0) count = 0;
  if (wait_answer && count == 0) {
    media::cea709::wire_close(&wire);
    return 0;
  }
  std::fflush(stdout);
  long shown = 0;
  std::vector<uint8_t> frame;
  while (count < 0 || shown < count) {
    if (!media::cea709::wire_recv(&wire, &frame, int(timeout_ms))) break;
    ++shown;
    std::printf("#%ld %s\n", shown, decode(frame).c_str());
    std::fflush(stdout);
  }
  media::cea709::wire_close(&wire);
  return 0;
}

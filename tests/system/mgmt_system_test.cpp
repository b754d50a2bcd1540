// The management modules on board processes.  A tool on a board's channel
// (tests/support/nm_tool) loads an image made with kbf-pack through the
// firmware download module 0x82: after the close and a reset the board's
// boot loader starts it; a damaged image fails its last commit and is
// never started; while the board is locked the download is refused.  And
// the configuration backup of a router that is its channel's server
// (members B and C, a configuration password, its location), downloaded
// from its web pages, restored into a new router D; with A stopped and D
// reset, B and C register with D and frames cross.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "tests/support/bytes.h"
#include "tests/support/nm_tool.h"
#include "tests/support/board_process.h"
#include "tests/system/ip_state.h"
#include "tests/support/temp_dir.h"

namespace {

using nmtool::Bytes;
using nmtool::hex;

constexpr int kBoot = 60000;  // wall-clock ms a start may take
constexpr const char* kActive = "System has passed self-test and is active ...";

std::string tag() { return std::to_string(getpid()); }

std::string run_tool(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// An image made with kbf-pack of a payload of n bytes.
Bytes pack(const std::string& dir, const std::string& name, const std::string& version, size_t n, uint32_t seed) {
  const std::string in = dir + "/" + name + ".bin", out = dir + "/" + name + ".kbf";
  std::string payload(n, '\0');
  uint32_t x = seed;
  for (char& c : payload) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  std::ofstream(in, std::ios::binary) << payload;
  int st = -1;
  const std::string text = run_tool(std::string(KBF_PACK) + " --name " + name + " --version " + version +
                                        " --timestamp 1700000000 " + in + " " + out,
                                    &st);
  EXPECT_EQ(st, 0) << text;
  const std::string img = read_file(out);
  return Bytes(img.begin(), img.end());
}

// An escape request with its checksum byte.
Bytes esc(uint8_t module, const Bytes& args) {
  Bytes a{0x7D, module};
  testbytes::append(a, args);
  uint8_t sum = 0;
  for (size_t i = 1; i < a.size(); ++i) sum = uint8_t(sum + a[i]);
  a.push_back(uint8_t(-sum));
  return a;
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
uint32_t be32_at(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The download module of one node, asked from the tool.
struct Download {
  std::string channel;
  Bytes head;
  std::unique_ptr<nmtool::Tool> tool;
  testenv::BoardProcess* board;  // whose time bounds the waits

  bool open() {
    tool = std::make_unique<nmtool::Tool>();
    return tool->open(channel, board);
  }
  // The board's reset makes its channel endpoints anew: a tool that keeps
  // its wire does not find them again, so it opens it anew too.
  void reopen() { open(); }

  Bytes ask(const Bytes& args) { return tool->ask(head, esc(0x82, args), 5000); }
  // After a reset the channel finds the board's new endpoint within
  // moments: the first question may go before it.
  Bytes ask_again(const Bytes& args) {
    Bytes a;
    for (int i = 0; i < 10 && a.empty(); ++i) a = tool->ask(head, esc(0x82, args), 1000);
    return a;
  }
  Bytes start(uint32_t size) {
    Bytes a{0x01};
    for (uint8_t c : be32(size)) a.push_back(c);
    return ask(a);
  }
  // Polls a command while it answers busy or preparing (for up to 12 s
  // of the board's time).
  Bytes poll(const Bytes& args) {
    Bytes a;
    board->poll_until([&] { return (a = ask(args)).size() < 2 || a[0] != 0x3D || (a[1] != 1 && a[1] != 5); }, 12000,
                      20);
    return a;
  }
  // A whole download: the last answer of the last commit (status and
  // window), or what went wrong.
  Bytes load(const Bytes& img) {
    Bytes a = start(uint32_t(img.size()));
    if (nmtool::hex(a) != "3D 05 00 00 00 00") return a;
    Bytes s{0x01};
    for (uint8_t c : be32(uint32_t(img.size()))) s.push_back(c);
    a = poll(s);
    uint32_t offset = 0;
    while (a.size() == 6 && a[0] == 0x3D && a[1] == 0 && offset < img.size()) {
      const uint32_t end = std::min<uint32_t>(uint32_t(img.size()), offset + be32_at(a, 2));
      for (uint32_t at = offset; at < end;) {
        const uint32_t n = std::min<uint32_t>(200, end - at);
        Bytes w{0x02};
        for (uint8_t c : be32(at)) w.push_back(c);
        w.push_back(uint8_t(n));
        w.insert(w.end(), img.begin() + at, img.begin() + at + n);
        if (nmtool::hex(ask(w)) != "3D") return {};
        at += n;
      }
      if (nmtool::hex(ask({0x03})) != "3D 01 00 00 00 00") return {};
      a = poll({0x03});
      offset = end;
    }
    return a;
  }
};

std::vector<std::string> board_args(const std::string& dir, const std::string& name) {
  return {"--state", dir, "--fast", "--set", "port1_channel=mg-" + name + "1-" + tag(), "--set",
          "port2_channel=mg-" + name + "2-" + tag()};
}

// The unique id of the node that answers a Query ID on the channel.
Bytes find_node(nmtool::Tool* t) {
  const Bytes found = t->ask(nmtool::query_id_head(), hex("61 00"), 5000);
  if (found.size() < 7 || found[0] != 0x21) return {};
  return Bytes(found.begin() + 1, found.begin() + 7);
}

TEST(MgmtSystem, AnImageLoadedByTheDownloadModuleStartsAfterAReset) {
  const std::string dir = testenv::fresh_state_dir("mgmt-download");
  testenv::BoardProcess b;
  ASSERT_TRUE(b.start_board(board_args(dir, "d")));
  ASSERT_TRUE(b.expect(kActive, kBoot)) << b.seen();
  Download dl{"mg-d1-" + tag(), {}, nullptr, &b};
  ASSERT_TRUE(dl.open());
  const Bytes id = find_node(dl.tool.get());
  ASSERT_EQ(id.size(), 6u);
  dl.head = nmtool::to_id(1, id);
  const Bytes running = dl.ask({0x05});
  ASSERT_EQ(running.size(), 41u);
  EXPECT_EQ(std::string(running.begin() + 9, running.begin() + 14), "Brisa");

  const Bytes good = pack(dir, "Update", "2.0.0", 30000, 1);
  Bytes last = dl.load(good);
  ASSERT_EQ(last.size(), 6u) << nmtool::hex(last);
  EXPECT_EQ(last[1], 0) << nmtool::hex(last);
  EXPECT_EQ(nmtool::hex(dl.ask({0x04})), "3D 00");
  // A reset by the stack's module: the boot loader starts the new image.
  testenv::Mark from = b.before([&] { dl.tool->ask(dl.head, esc(0x80, hex("0A 00")), 2000); });
  ASSERT_TRUE(b.expect("Update 2.0.0, priority 1, 30128 bytes: started", kBoot, from)) << b.output();
  ASSERT_TRUE(b.expect(kActive, kBoot, from)) << b.since(from);
  dl.reopen();
  const Bytes now = dl.ask_again({0x05});
  ASSERT_EQ(now.size(), 41u) << nmtool::hex(now);
  EXPECT_EQ(nmtool::hex(Bytes(now.begin() + 1, now.begin() + 5)), "02 00 00 00");
  EXPECT_EQ(std::string(now.begin() + 9, now.begin() + 15), "Update");

  // A damaged image takes the new one's place, fails its last commit and
  // is never started: the board falls back to its first image.
  Bytes damaged = pack(dir, "Broken", "3.0.0", 30000, 2);
  damaged[20000] ^= 0x01;
  last = dl.load(damaged);
  EXPECT_EQ(nmtool::hex(last), "3D 03 00 00 00 00");
  EXPECT_EQ(nmtool::hex(dl.ask({0x04})), "3D 00");
  from = b.before([&] { dl.tool->ask(dl.head, esc(0x80, hex("0A 00")), 2000); });
  ASSERT_TRUE(b.expect(kActive, kBoot, from)) << b.since(from);
  EXPECT_NE(b.since(from).find("Broken 3.0.0, priority 1, 30128 bytes: skipped (data CRC does not match)"),
            std::string::npos)
      << b.since(from);
  dl.reopen();
  const Bytes back = dl.ask_again({0x05});
  ASSERT_EQ(back.size(), 41u);
  EXPECT_EQ(std::string(back.begin() + 9, back.begin() + 14), "Brisa");

  // Locked by the configuration password: commands 1-4 fail, 5 answers.
  EXPECT_EQ(nmtool::hex(dl.tool->ask(dl.head, esc(0x90, hex("08 70 77 00")), 5000)), "3D 01");
  EXPECT_EQ(nmtool::hex(dl.start(uint32_t(good.size()))), "1D 00");
  EXPECT_EQ(nmtool::hex(dl.ask({0x03})), "1D 00");
  EXPECT_EQ(nmtool::hex(dl.ask({0x04})), "1D 00");
  EXPECT_EQ(dl.ask({0x05}).size(), 41u);
  EXPECT_EQ(b.stop(SIGINT, 10000), 0);
}

// ---- the backup between routers ------------------------------------------------------

struct Router {
  std::string name;
  std::string lan;   // its address on the simulated LAN
  std::string mac;
  std::string dir;
  std::string host;  // its loopback address (its web server's)
  testenv::BoardProcess p;
};

// The channels and the simulated LAN's directory of this test process
// alone (the boards it starts inherit it).
void own_lan() {
  static const std::string dir = testenv::temp_dir("brisa-mgmtsys");
  setenv("BRISA_CEA709_DIR", dir.c_str(), 1);
}

std::string channel(const Router& r, int port) { return "mgb-" + r.name + std::to_string(port) + "-" + tag(); }

std::vector<std::string> router_args(const Router& r) {
  return {"--state", r.dir, "--fast", "--control", "--set", "ip=" + r.host, "--set", "mac=" + r.mac, "--set",
          "dip_switches=3", "--set", "port1_channel=" + channel(r, 1), "--set", "port2_channel=" + channel(r, 2)};
}

void write_state(Router* r, bool server, const std::vector<std::string>& members) {
  r->dir = testenv::fresh_state_dir("mgmt-" + r->name);
  r->host = testenv::own_address();
  EXPECT_EQ(systest::write_router_state(r->dir, r->host, r->lan, "router" + r->name, server, members), "");
}

unsigned ip_led(const Router& r) {
  std::string a = testenv::control(r.dir, "leds", 5000);
  std::vector<unsigned> v;
  for (size_t at = a.find(' '); at != std::string::npos; at = a.find(' ', at + 1)) {
    v.push_back(unsigned(std::strtoul(a.c_str() + at + 1, nullptr, 10)));
  }
  return CNIP_IP_LED < v.size() ? v[CNIP_IP_LED] : 99;
}

// Whether the router's IP LED turns green within 30 s of its time.
bool green_soon(const Router& r, testenv::BoardProcess& p) {
  for (int i = 0; i < 120; ++i) {
    if (ip_led(r) == 1) return true;
    p.run_for(250);
  }
  return false;
}

// A broadcast sent on one channel, and whether it came out on another within
// within_ms (of wall time: the tap is a host tool); with frames > 1 up to
// that many are sent, each once the ones before have not come out within
// its share of the time (the first may go before the route is there).
bool crosses(const std::string& from, const std::string& to, int within_ms = 30000, int frames = 1) {
  const testenv::ProcessOptions tool = testenv::tool_options();
  testenv::BoardProcess tap;
  if (!tap.start(CEA709_TAP, {"--count", "1", "--timeout", std::to_string(within_ms), to}, tool)) return false;
  if (!tap.attached(std::string(std::getenv("BRISA_CEA709_DIR")) + "/" + to, 5000)) return false;
  for (int i = 0; i < frames && !tap.ended(); ++i) {
    testenv::BoardProcess send;
    if (!send.start(CEA709_TAP, {"--send", "0009018105871134", from}, tool) || send.wait_exit(5000) != 0) return false;
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms / frames);
    while (i + 1 < frames && !tap.ended() && std::chrono::steady_clock::now() < next) usleep(20000);
  }
  return tap.wait_exit(uint32_t(within_ms)) == 0 && tap.output().find("#1 ") != std::string::npos;
}

// One HTTP exchange with a board's web server (port 80 of its loopback
// address): the whole answer, "" when none came within 20 s.
std::string http(const Router& r, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, r.host.c_str(), &sa.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

std::string body_of(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The Administrator's session cookie ("id=N"), "" when the login failed.
std::string login(const Router& r) {
  const std::string body = "username=Administrator&password=admin";
  const std::string a = http(r, "POST /config/overview HTTP/1.1\r\nHost: " + r.host + "\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  const size_t at = a.find("Set-Cookie: ");
  if (at == std::string::npos) return "";
  return a.substr(at + 12, a.find_first_of(";\r", at) - at - 12);
}

std::string download(const Router& r, const std::string& cookie) {
  const std::string a =
      http(r, "GET /config/brisaconfig.bak HTTP/1.1\r\nHost: " + r.host + "\r\nConnection: close\r\nCookie: " +
                  cookie + "\r\n\r\n");
  return a.find("application/octet-stream") == std::string::npos ? "" : body_of(a);
}

// The backup page's answer to an upload.
std::string upload(const Router& r, const std::string& cookie, const std::string& file) {
  const std::string b = "----brisa-mgmt-boundary";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"restore\"\r\n\r\nRestore\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"brisaconfig.bak\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + b + "--\r\n";
  return body_of(http(r, "POST /config/backup HTTP/1.1\r\nHost: " + r.host + "\r\nConnection: close\r\nCookie: " +
                             cookie + "\r\nContent-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
}

// The sections of a backup file: type and body.
std::vector<std::pair<uint16_t, std::string>> sections(const std::string& f) {
  std::vector<std::pair<uint16_t, std::string>> out;
  for (size_t at = 6; at + 4 <= f.size();) {
    const uint16_t type = uint16_t(uint8_t(f[at]) << 8 | uint8_t(f[at + 1]));
    const size_t n = size_t(uint8_t(f[at + 2]) << 8 | uint8_t(f[at + 3]));
    out.push_back({type, f.substr(at + 4, n)});
    at += 4 + n;
  }
  return out;
}

std::string file_of(const std::vector<std::pair<uint16_t, std::string>>& s) {
  std::string f("\x11\x22\x33\x44\x55\x66", 6);
  for (const auto& [type, body] : s) {
    f += char(type >> 8);
    f += char(type & 0xFF);
    f += char(body.size() >> 8);
    f += char(body.size() & 0xFF);
    f += body;
  }
  return f;
}

// A member section's name and configuration state.
std::pair<std::string, uint32_t> member_of(const std::string& body) {
  const size_t n = size_t(uint8_t(body[6]) << 8 | uint8_t(body[7]));
  const std::string tail = body.substr(body.size() - 4);
  return {body.substr(8, n), uint32_t(uint8_t(tail[3]))};
}

// The members of a server's backup and their states.
std::vector<std::pair<std::string, uint32_t>> members(const std::string& file) {
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const auto& [type, body] : sections(file)) {
    if (type == 1280) out.push_back(member_of(body));
  }
  return out;
}

using MemberStates = std::vector<std::pair<std::string, uint32_t>>;
const MemberStates kBothRegistered{{"m1", 2}, {"m2", 2}};

// The server's members and their states once both members are registered
// with it, or as they stood after 30 s of its time.
MemberStates both_registered(const Router& r, testenv::BoardProcess& p) {
  MemberStates now;
  for (int i = 0; i < 120; ++i) {
    const std::string cookie = login(r);
    now = members(download(r, cookie));
    if (now == kBothRegistered) break;
    p.run_for(250);
  }
  return now;
}

TEST(MgmtSystem, AServersBackupRestoredIntoANewRouterTakesItsMembers) {
  own_lan();
  Router a{"a", "192.168.1.2", "00:0c:4a:00:11:00", "", "", {}};
  Router b{"b", "192.168.1.3", "00:0c:4a:00:12:00", "", "", {}};
  Router c{"c", "192.168.1.4", "00:0c:4a:00:13:00", "", "", {}};
  Router d{"d", "192.168.1.5", "00:0c:4a:00:14:00", "", "", {}};
  write_state(&a, true, {a.lan, b.lan, c.lan});
  write_state(&b, false, {});
  write_state(&c, false, {});
  write_state(&d, false, {});
  for (Router* r : {&a, &b, &c}) ASSERT_TRUE(r->p.start_board(router_args(*r)));
  for (Router* r : {&a, &b, &c}) ASSERT_TRUE(r->p.expect(kActive, kBoot)) << r->p.seen();
  EXPECT_TRUE(green_soon(b, b.p)) << b.p.output();
  EXPECT_TRUE(green_soon(c, c.p)) << c.p.output();

  // A's file: its members but itself; then its configuration password and
  // location put in through a restore of the edited file.
  const std::string ca = login(a);
  ASSERT_FALSE(ca.empty());
  const std::string f0 = download(a, ca);
  auto s = sections(f0);
  ASSERT_EQ(s.size(), 5u) << f0.size();
  EXPECT_EQ(s[2].first, 1024);
  EXPECT_EQ(members(f0), (std::vector<std::pair<std::string, uint32_t>>{{"m1", 2}, {"m2", 2}}));
  std::string pw(16, '\0');
  pw.replace(0, 2, "pw");
  s[0].second.replace(19, 16, pw);
  std::string& cs = s[2].second;
  // The location is the section's last string, the K852 default so far.
  const std::string unknown("\0\x07unknown", 9);
  const size_t old_location = cs.rfind(unknown);
  ASSERT_EQ(old_location, cs.size() - unknown.size());
  cs.replace(old_location, unknown.size(), std::string("\0\x06Hall 3", 8));
  const std::string edited = file_of(s);
  EXPECT_NE(upload(a, ca, edited).find("Successfully restored Brisa \nconfiguration"), std::string::npos);
  const std::string f1 = download(a, ca);
  auto s1 = sections(f1);
  ASSERT_EQ(s1.size(), 5u);
  EXPECT_EQ(s1[0].second.substr(19, 16), pw);
  EXPECT_NE(s1[2].second.find("Hall 3"), std::string::npos);
  EXPECT_EQ(members(f1).size(), 2u);
  // The restore restarted A's server: its members leave and register
  // anew.  A member still off the network when A stops would take the
  // first server that asks, D's before its reset (it runs the restored
  // server at once, under its old address), and stay with it.  A has
  // their answers once it shows them registered; their IP LEDs tell that
  // they took A's DC.
  EXPECT_EQ(both_registered(a, a.p), kBothRegistered);
  EXPECT_TRUE(green_soon(b, b.p)) << b.p.output();
  EXPECT_TRUE(green_soon(c, c.p)) << c.p.output();
  EXPECT_EQ(a.p.stop(SIGINT, 10000), 0);

  // A new router D takes the file; after its reset it is the server.
  ASSERT_TRUE(d.p.start_board(router_args(d)));
  ASSERT_TRUE(d.p.expect(kActive, kBoot)) << d.p.seen();
  const std::string cd = login(d);
  ASSERT_FALSE(cd.empty());
  const std::string page = upload(d, cd, f1);
  EXPECT_NE(page.find("Successfully restored Brisa \nconfiguration"), std::string::npos) << page;
  EXPECT_NE(page.find("Restored configuration will take effect after \n"), std::string::npos) << page;
  // Before the reset its file is A's (the location and password too).
  const std::string f2 = download(d, cd);
  EXPECT_NE(sections(f2)[0].second.find("pw"), std::string::npos);
  EXPECT_NE(f2.find("Hall 3"), std::string::npos);
  EXPECT_EQ(d.p.stop(SIGINT, 10000), 0);
  testenv::BoardProcess d2;
  ASSERT_TRUE(d2.start_board(router_args(d)));
  ASSERT_TRUE(d2.expect(kActive, kBoot)) << d2.seen();
  EXPECT_NE(d2.output().find("Starting configuration server "), std::string::npos) << d2.output();
  // B and C register with D.
  EXPECT_EQ(both_registered(d, d2), kBothRegistered);
  EXPECT_TRUE(green_soon(d, d2)) << d2.output();
  // Each way with up to three frames: a member may still be taking the
  // new server's lists when the first frame goes.
  EXPECT_TRUE(crosses(channel(d, 1), channel(b, 1), 30000, 3));
  EXPECT_TRUE(crosses(channel(c, 2), channel(d, 1), 30000, 3));
}

}  // namespace

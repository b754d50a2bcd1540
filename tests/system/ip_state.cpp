/*
 * Builds a router's starting state as a text plan, one command per line, and has a separate state
 * writer program apply it to the state directory. The plan is left there as writer.txt, and its
 * path reaches the program through an environment variable.
 */
#include "tests/system/ip_state.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "firmware/app/cnipstart.h"
#include "tests/support/board_process.h"

namespace systest {
namespace {

// Each byte gets a leading space, so the result can follow a keyword directly: bytes 01 and AB
// give " 01 ab".
std::string hex_of(const void* data, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, " %02x", static_cast<const uint8_t*>(data)[i]);
    s += b;
  }
  return s;
}

uint32_t dotted(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

}  // namespace

std::string write_router_state(const std::string& state_dir, const std::string& host, const std::string& lan,
                               const std::string& host_name, bool server, const std::vector<std::string>& members,
                               const std::string& secret, const std::vector<std::string>& more) {
  CnipConfigRecord r{};
  r.ip = r.gateway = dotted(lan);
  r.netmask = 0xFFFFFF00;
  std::snprintf(r.host_name, sizeof r.host_name, "%s", host_name.c_str());
  r.link = CNIP_LINK_AUTO;
  r.flags = server ? CNIPCFG_CS : 0;
  // A router's clock is set when it is installed; the server's lists
  // carry its time.
  std::string plan = "clock 1798000000\n";
  // The record goes in as its raw memory image, so field order, padding and byte order are those
  // of this build.
  plan += "nv 512" + hex_of(&r, sizeof r) + "\n";
  // The member list is used only for a server.
  if (server) {
    plan += "cs " + lan + " 1629\nchannel default\n";
    if (!secret.empty()) plan += "secret " + secret + "\n";
    for (size_t i = 0; i < members.size(); ++i) {
      plan += "member " + members[i] + " 1628 m" + std::to_string(i) + " " + (i == 0 ? "2" : "0") + "\n";
    }
  } else if (!secret.empty()) {
    plan += "device " + lan + " " + secret + "\n";
  }
  for (const std::string& line : more) plan += line + "\n";
  return run_state_writer(state_dir, host, plan);
}

std::string run_state_writer(const std::string& state_dir, const std::string& host, const std::string& lines) {
  const std::string plan = state_dir + "/writer.txt";
  {
    // The inner scope closes the file, so the plan is complete on disk before the writer starts.
    std::ofstream f(plan);
    f << lines;
  }
  testenv::ProcessOptions o;
  o.env = {{"BRISA_STATE_WRITER", plan}};
  testenv::BoardProcess w;
  const bool ok = w.start(STATE_WRITER, {"--state", state_dir, "--fast", "--set", "ip=" + host}, o) &&
                  w.expect("state written", 30000);
  w.stop(SIGINT, 10000);
  return ok ? "" : w.seen();
}

}  // namespace systest

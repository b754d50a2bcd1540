// Stored state of a router on a CEA-852 channel, written into a new board's
// state directory with the state writer (tests/support/state_writer.cpp):
// the set clock, its IP configuration (a static LAN address /24, the gateway
// its own address) and, for the channel's configuration server, the channel
// "default" listing the members in order (the first is the router itself).
#pragma once

#include <string>
#include <vector>

namespace systest {

// Runs the state writer on the board's state directory with the plan's
// lines: "" when written, else what it said.
std::string run_state_writer(const std::string& state_dir, const std::string& host, const std::string& plan);

// "" when written, else what the state writer said.  With a secret (32 hex
// digits) the server's channel uses MD5 with it, and a member's own device
// signs with it.  Further lines for the state writer go after the others.
std::string write_router_state(const std::string& state_dir, const std::string& host, const std::string& lan,
                               const std::string& host_name, bool server, const std::vector<std::string>& members,
                               const std::string& secret = "", const std::vector<std::string>& more = {});

}  // namespace systest

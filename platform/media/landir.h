// The simulated LAN's directory: which host address (on this machine's
// loopback) stands for an address a board configured on its interface
// outside 127/8, and which address a board's host name names.  Boards of a
// user share it beside the CEA-709 channels: <runtime_dir()>/.lan/ holds a
// file per LAN address ("a.b.c.d", content "host a.b.c.d pid N") and a
// file per host name ("name.<host name>", content "addr a.b.c.d pid N").
// An entry whose process has ended (also one not yet reaped) counts as
// absent, and an entry naming the host address of the board that adds its
// own is taken over (that board holds the address's ports, so the holder
// has gone).  Addresses are in network order.
//
// Each process keeps the LAN entries it read: ".changes" in the directory
// (eight bytes, a count in host order, mapped by every process that uses
// the directory) counts the changes of LAN entries, one more after every
// add, takeover or removal, and a process reads the entries again when the
// count is not the one it read them at.  So a lookup costs no system call
// while nothing changes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace media::landir {

std::string dir();

// Registers the LAN address for the host address.  False, with the host
// address of the other board in *holder, when a living other process holds
// it.
bool add(uint32_t lan_addr, uint32_t host_addr, uint32_t* holder);
// Removes the entry when this process made it.
void remove(uint32_t lan_addr);
// The host address registered for a LAN address.
bool host_of(uint32_t lan_addr, uint32_t* host_addr);
// The LAN address registered for a host address.
bool lan_of(uint32_t host_addr, uint32_t* lan_addr);

// Address conflicts: a board that finds a LAN address held by another
// living board leaves the holder a notice with its own MAC address
// ("conflict.a.b.c.d", content "mac XX:XX:XX:XX:XX:XX pid N"), as the
// announcement of a station taking the address would reach the holder on a
// real LAN.  The holder takes (and removes) a notice another process left
// about its address: true and the MAC.
void note_conflict(uint32_t lan_addr, const uint8_t mac[6]);
bool take_conflict(uint32_t lan_addr, uint8_t mac[6]);

// Host names (1 to 64 of [A-Za-z0-9_.-]).  A name another living process
// holds is not taken over (false).
bool add_name(const std::string& name, uint32_t addr);
void remove_name(const std::string& name);
bool addr_of_name(const std::string& name, uint32_t* addr);

// Every living LAN entry: {LAN address, host address}, by LAN address.
std::vector<std::pair<uint32_t, uint32_t>> entries();

// Forgets what was read (tests that change the runtime directory).
void forget();

}  // namespace media::landir

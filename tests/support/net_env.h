// Network tests on the simulated board: every test process gets host
// addresses of its own on loopback (127.a.b.x from its process id) and a
// runtime directory of its own for the simulated LAN's directory, so that
// tests running side by side never meet.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/bsdnet/socket_model.h"
#include "platform/media/cea709.h"
#include "platform/media/landir.h"
#include "tests/support/temp_dir.h"

namespace testenv {

// 127.a.b.last in host order, a and b from the process id.
inline uint32_t host_ip(uint8_t last) {
  uint32_t pid = uint32_t(::getpid());
  uint32_t a = 16 + pid % 224;
  uint32_t b = (pid / 224) % 250 + 1;
  return (127u << 24) | (a << 16) | (b << 8) | last;
}

inline uint32_t to_net(uint32_t host_order) {
  return ((host_order & 0xFF) << 24) | ((host_order & 0xFF00) << 8) | ((host_order >> 8) & 0xFF00) |
         (host_order >> 24);
}

// A fresh runtime directory under the temporary directory, removed when
// the test program ends.
inline std::string fresh_runtime_dir() { return temp_dir("brisa-net"); }

// The board of this process: host address host_ip(2), its own runtime
// directory.  Returns the host address (host order).
inline uint32_t use_own_network() {
  static std::string dir = fresh_runtime_dir();
  media::cea709::set_runtime_dir(dir);
  media::landir::forget();
  bsdnet_set_host_address(to_net(host_ip(2)));
  return host_ip(2);
}

}  // namespace testenv

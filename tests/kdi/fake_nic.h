// A K852 NIC module for the tests of the remote back-end: it runs in a
// thread of its own, records the start record, the exported interfaces and
// every mirrored frame, and makes the six port operations from its thread as
// a remote client's requests would.  It registers with KDI as the real
// module does.
#pragma once

#include <cstdint>
#include <vector>

#include "firmware/include/k852_records.h"
#include "tests/kdi/fake_thread.h"

namespace kditest {

struct FakeIface {
  uint8_t iface = 0;
  k852_nic_fixed fixed{};
  std::vector<k852_nic_xcvr_item> xcvrs;
};

struct Mirrored {
  uint8_t iface = 0;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> trailer;
};

struct FakeNic {
  void start();
  void stop();
  // The back-end context the module serves, and one it does not.
  k852_bectx* context();
  k852_bectx* stranger();

  int32_t init_result = 0;
  int32_t iface_result = 0;
  bool started = false;
  k852_be_nic_ops ops{};
  std::vector<FakeIface> ifaces;
  std::vector<Mirrored> mirrored;
  bool keep_mirrored = true;  // false: only counted (benchmarks)
  uint64_t mirror_count = 0;
  std::vector<uint8_t> buttons;
  int shutdowns = 0;

  // The port operations as a remote client makes them, in the module's
  // thread; be none means the module's own context.
  int32_t set_config(uint8_t iface, const k852_nic_config& c, k852_bectx* be = nullptr);
  int32_t set_led_mode(uint8_t iface, uint32_t mode);
  int32_t read_register(uint8_t iface, uint32_t first, uint8_t* data, uint32_t count, k852_bectx* be = nullptr);
  int32_t write_register(uint8_t iface, uint32_t first, const uint8_t* data, uint32_t count,
                         k852_bectx* be = nullptr);
  int32_t read_ram(uint8_t iface, uint32_t address, uint8_t* data, uint32_t count);
  // 14 words pre-filled with 0xFF, as the module hands them over.
  int32_t query_counters(uint8_t iface, uint32_t* counters);

  FakeThread thread;
};
FakeNic& fake_nic();

}  // namespace kditest

// A CEA-852 device for the tests of the virtual CN/IP port: it runs in a
// thread of its own, keeps eleven routing-information slots and the frames
// the port queues to it, answers the option and callback calls from its
// thread, and delivers payloads from the IP side to the registered callback
// there.  It registers its services with KDI as the real device does.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "firmware/include/cnip_records.h"
#include "tests/kdi/fake_thread.h"

namespace kditest {

struct FakeCri {
  bool used = false;
  int sets = 0;  // since the slot was registered
  uint8_t flags = 0;
  uint8_t router_type = 0;
  std::vector<std::array<uint8_t, 6>> nids;
  std::vector<cnip_sn> sn;
  std::vector<cnip_dom> dom;
};

struct FakeCnip {
  static constexpr int kSlots = 11;
  // Inside the executive: the device with that number runs.
  void start(int32_t number = 0);
  void stop();
  int used_slots() const;

  std::array<FakeCri, kSlots + 1> slots;  // 1..11
  uint32_t options = 0;
  int option_writes = 0;
  bool fail_options = false;
  cnip_cn_cb callback = nullptr;
  void* user = nullptr;
  int registrations = 0;
  std::vector<std::vector<uint8_t>> queued;  // payloads handed over: frame, CRC high, CRC low
  size_t queue_limit = 16;
  // Ticks the caller of send_to_channel sleeps before it returns (the device yields
  // when its queue runs low).
  uint32_t rcv_yield_ticks = 0;
  // Delivers a payload from the IP side in the device's thread; false when
  // no callback is registered.
  bool deliver(const std::vector<uint8_t>& payload);

  FakeThread thread;
  int32_t number = 0;
  bool running = false;
};
FakeCnip& fake_cnip();

}  // namespace kditest

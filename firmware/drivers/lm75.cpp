/*
 * Opens a temperature sensor by name, reads its temperature register over I2C and converts the two
 * bytes to tenths of a kelvin. lm75_open starts continuous conversion and ties the handle to the
 * cache slot of its row; lm75_get_temp answers from that slot while it is fresh and reads the chip
 * otherwise. Handles on one row share the slot, so it is copied with dispatching disabled.
 */
#include "firmware/drivers/lm75.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/util/timeh.h"
#include "platform/executive/executive.h"

const Lm75Row _lm75_devices[1] = {{"i2c_0", 0x48, 2500, 100, 100, 100, 100, I2C_F_NO_DISPATCH}};
Lm75Cache _lm75_cache[1];

namespace {

constexpr uint32_t kStretchNs = 1000000000;
constexpr uint8_t kRegTemp = 0;
constexpr uint8_t kRegConfig = 1;

int find_row(const char* name) {
  if (name == nullptr) return -1;
  for (unsigned i = 0; i < 1; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%s%u", "lm75_", i);
    if (std::strcmp(n, name) == 0) return int(i);
  }
  return -1;
}

}  // namespace

int32_t lm75_decode(uint8_t msb, uint8_t lsb) {
  // The top bit of lsb is the half degree. Bytes 0x19 and 0x80 give half = 51 and 2732 + 255 =
  // 2987, which is 25.5 degrees; 0xFF and 0 give 2722.
  int32_t half = int32_t(int8_t(msb)) * 2 + (lsb >> 7);
  return LM75_ZERO_CELSIUS + 5 * half;
}

Lm75Handle* lm75_open(const char* name) {
  int row = find_row(name);
  if (row < 0) return nullptr;
  const Lm75Row& r = _lm75_devices[row];
  auto* h = static_cast<Lm75Handle*>(std::calloc(1, sizeof(Lm75Handle)));
  if (h == nullptr) return nullptr;
  h->address = r.address;
  h->i2c = i2c_open(r.bus, r.period_ns, r.setup_ns, r.start_hold_ns, r.rstart_setup_ns, r.stop_setup_ns, kStretchNs,
                    r.flags);
  const uint8_t normal = 0;  // continuous conversion, normal operation
  if (h->i2c == nullptr || i2c_write(h->i2c, h->address, kRegConfig, 1, &normal) < 0) {
    if (h->i2c != nullptr) i2c_close(h->i2c);
    std::free(h);
    return nullptr;
  }
  h->lifetime = uint32_t(time_ms_to_ticks(100));
  h->cache = &_lm75_cache[row];
  return h;
}

int lm75_close(Lm75Handle* h) {
  if (h == nullptr) return -1;
  _Thread_Disable_dispatch();
  Lm75Handle copy = *h;
  _Thread_Enable_dispatch();
  if (copy.i2c == nullptr) return -1;
  int result = i2c_close(copy.i2c);
  std::free(h);
  return result;
}

int lm75_get_temp(Lm75Handle* h, int32_t* temperature) {
  if (h == nullptr || temperature == nullptr) return -1;
  uint32_t now = rtems_clock_ticks_since_boot();
  _Thread_Disable_dispatch();
  Lm75Cache c = *h->cache;
  _Thread_Enable_dispatch();
  // Unsigned subtraction keeps the age right when the tick counter wraps. The valid word is needed
  // because a cleared slot has tick 0 and would look fresh just after boot.
  if (c.valid && now - c.tick < h->lifetime) {
    *temperature = c.temperature;
    return 0;
  }
  uint8_t b[2];
  if (i2c_read_at(h->i2c, h->address, kRegTemp, 2, b) != 2) return -1;
  int32_t t = lm75_decode(b[0], b[1]);
  _Thread_Disable_dispatch();
  *h->cache = Lm75Cache{1, t, rtems_clock_ticks_since_boot()};
  _Thread_Enable_dispatch();
  *temperature = t;
  return 0;
}

namespace {

void reset_lm75() { _lm75_cache[0] = Lm75Cache{}; }

}  // namespace

BSP_STARTUP_ENTRY(drivers_lm75, "lm75", 20, nullptr, reset_lm75);

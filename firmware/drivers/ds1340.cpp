/*
 * Exchanges broken-down time with a clock chip, packing it into BCD registers that travel over the
 * I2C driver. Opening looks the name up in the device table, takes a bus handle with that row's
 * timing and checks that the chip answers; the other calls work on the handle it returns. Halting
 * sets the stop bit in the seconds register, reading refuses while that bit is set, and setting
 * the time clears it again, so a halted clock gives no time until it is set.
 */
#include "firmware/drivers/ds1340.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/util/timeh.h"

const Ds1340Row _ds1340_devices[1] = {{"i2c_0", 0x68, 2500, 100, 600, 600, 600, 0}};

namespace {

constexpr uint32_t kStretchNs = 1000000000;
constexpr uint8_t kStopBit = 0x80;
constexpr uint8_t kCenturyEnable = 0x80;
constexpr uint8_t kCentury = 0x40;
constexpr uint8_t kRegFlags = 0x09;

int find_row(const char* name) {
  if (name == nullptr) return -1;
  for (unsigned i = 0; i < 1; ++i) {
    char n[16];
    std::snprintf(n, sizeof n, "%s%u", "ds1340_", i);
    if (std::strcmp(n, name) == 0) return int(i);
  }
  return -1;
}

}  // namespace

Ds1340Handle* ds1340_open(const char* name) {
  int row = find_row(name);
  if (row < 0) return nullptr;
  const Ds1340Row& r = _ds1340_devices[row];
  auto* h = static_cast<Ds1340Handle*>(std::calloc(1, sizeof(Ds1340Handle)));
  if (h == nullptr) return nullptr;
  h->address = r.address;
  h->i2c = i2c_open(r.bus, r.period_ns, r.setup_ns, r.start_hold_ns, r.rstart_setup_ns, r.stop_setup_ns, kStretchNs,
                    r.flags);
  // One byte is read from register 0 purely as a presence test. If the chip does not answer, the
  // bus handle is closed before the memory that points to it is freed.
  uint8_t probe = 0;
  if (h->i2c == nullptr || i2c_read_at(h->i2c, h->address, 0, 1, &probe) != 1) {
    if (h->i2c != nullptr) i2c_close(h->i2c);
    std::free(h);
    return nullptr;
  }
  return h;
}

int ds1340_close(Ds1340Handle* h) {
  if (h == nullptr || h->i2c == nullptr) return -1;
  int result = i2c_close(h->i2c);
  std::free(h);
  return result;
}

int ds1340_get_rtc(Ds1340Handle* h, struct tm* t) {
  if (h == nullptr || t == nullptr) return -1;
  uint8_t r[7];
  if (i2c_read_at(h->i2c, h->address, 0, 7, r) != 7) return -1;
  if (r[0] & kStopBit) return -1;
  t->tm_sec = bcd2bin(r[0] & 0x7F);
  t->tm_min = bcd2bin(r[1] & 0x7F);
  t->tm_hour = bcd2bin(r[2] & 0x3F);
  // The chip counts weekdays from 1 and months from 1, struct tm counts both from 0.
  t->tm_wday = (r[3] & 7) - 1;
  t->tm_mday = bcd2bin(r[4] & 0x3F);
  t->tm_mon = bcd2bin(r[5] & 0x1F) - 1;
  // Both top bits of the hours must be set for the second century: hours 0xD2 and year 0x50 give
  // 50 + 100 + 100 = 250, the year 2150.
  t->tm_year = bcd2bin(r[6]) + 100 + ((r[2] & 0xC0) == 0xC0 ? 100 : 0);
  t->tm_isdst = -1;
  return 0;
}

int ds1340_set_rtc(Ds1340Handle* h, const struct tm* t) {
  if (h == nullptr || t == nullptr) return -1;
  int year = t->tm_year + 1900;
  if (year < 2000 || year > 2199) return -1;
  // A field the chip cannot hold is refused rather than written as
  // nonsense BCD.
  if (t->tm_sec < 0 || t->tm_sec > 59 || t->tm_min < 0 || t->tm_min > 59 || t->tm_hour < 0 || t->tm_hour > 23 ||
      t->tm_mday < 1 || t->tm_mday > 31 || t->tm_mon < 0 || t->tm_mon > 11)
    return -1;
  int yy = t->tm_year - 100;
  bool century = false;
  if (yy > 99) {
    yy = t->tm_year - 200;
    century = true;
  }
  const uint8_t regs[8] = {
      bin2bcd(uint32_t(t->tm_sec)),
      bin2bcd(uint32_t(t->tm_min)),
      uint8_t(bin2bcd(uint32_t(t->tm_hour)) | kCenturyEnable | (century ? kCentury : 0)),
      bin2bcd(uint32_t(t->tm_wday + 1)),
      bin2bcd(uint32_t(t->tm_mday)),
      bin2bcd(uint32_t(t->tm_mon + 1)),
      bin2bcd(uint32_t(yy)),
      0,  // control
  };
  // The eight values fill registers 0x00 to 0x07. Seconds of at most 59 leave bit 7 zero, which
  // lets a halted oscillator run. The flags register is cleared only once this write has
  // succeeded.
  if (i2c_write(h->i2c, h->address, 0x00, 8, regs) != 8) return -1;
  const uint8_t clear = 0;
  if (i2c_write(h->i2c, h->address, kRegFlags, 1, &clear) != 1) return -1;
  return 0;
}

int ds1340_halt_rtc(Ds1340Handle* h) {
  if (h == nullptr) return -1;
  const uint8_t stop = kStopBit;
  // The stop bit is written as the whole register, so the seconds count becomes zero too.
  return i2c_write(h->i2c, h->address, 0x00, 1, &stop) == 1 ? 0 : -1;
}

int ds1340_dump_rtc_regs(Ds1340Handle* h) {
  if (h == nullptr) return -1;
  for (uint8_t r = 0; r <= 0x09; ++r) {
    uint8_t v = 0;
    if (i2c_read_at(h->i2c, h->address, r, 1, &v) != 1) return -1;
    std::printf("reg(%02x):0x%02x\n", r, v);
  }
  return 0;
}

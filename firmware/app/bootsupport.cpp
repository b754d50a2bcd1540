/*
 * Gives start-up code its image checks, error endings, direct LED control, console status lines
 * and tag writing. The checks compare the board's identity with what the product accepts; a device
 * or vendor mismatch erases the primary image and resets, while other fatal conditions print, wait
 * a second and reset. Functions marked noreturn let callers go on without handling the failure.
 */
#include "firmware/app/bootsupport.h"

#include <cstdio>
#include <cstdlib>

#include "firmware/app/ident.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/led.h"
#include "firmware/drivers/macb.h"
#include "firmware/ossi/ossi.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/systag.h"
#include "firmware/util/timeh.h"

namespace {

constexpr uint32_t kTagBootLdrFlags = 7;
constexpr uint32_t kTagBootLdrOffset = 8;
constexpr uint32_t kTagBootLdrLength = 9;
constexpr uint32_t kTagAreaOffset = 11;
constexpr uint32_t kTagAreaLength = 12;
constexpr uint32_t kBootFlash = 0x04000000;
constexpr uint32_t kResetCode = 7;
constexpr uint32_t kStatusLed = 6;
constexpr uint32_t kEraseFlags = FDA_NOSUSPEND | FDA_VERIFY | FDA_SYNC;
constexpr int kStatusColumn = 59;

void delay_ms(uint32_t ms) { _OssiThreadDelay(uint32_t(time_ms_to_ticks(ms))); }

[[noreturn]] void wrong_firmware() {
  std::printf("Wrong firmware - erasing primary image!\n");
  std::fflush(stdout);
  ErasePrimary();
  qn7k_reset(kResetCode);
}

// Assembles the value byte by byte, so the result does not depend on the processor's byte order or
// on alignment: 00 00 01 00 gives 0x10000.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The sectors of [offset, offset + length) as a sector range; false when
// the area is empty or outside the chip.
bool sector_range(FdaDevice* dev, uint32_t offset, uint32_t length, int32_t* first, int32_t* last) {
  // An empty area must leave before the next step, where length - 1 would point in front of it.
  // The -1 itself keeps the range from reaching into the following sector when the area ends on a
  // sector boundary.
  if (length == 0) return false;
  *first = fda_offset2sector(dev, offset);
  *last = fda_offset2sector(dev, offset + length - 1);
  return *first >= 0 && *last >= *first;
}

}  // namespace

void ReadBootLdrFlags(uint32_t out[2]) {
  uint8_t b[8] = {};
  if (_systag_read(kTagBootLdrFlags, b, sizeof b) != int(sizeof b)) FatalError("Could not read systags!");
  out[0] = le32(b);
  out[1] = le32(b + 4);
}

void CheckBoardId() {
  uint32_t flags[2];
  ReadBootLdrFlags(flags);
  if (!(flags[1] & BOOTLDR_BOARD_OK)) FatalError("Wrong Board ID!");
}

// An empty list or a device id of 0 passes unchecked; any other id has to be in the list, or the
// call does not return.
void CheckDeviceId(const uint32_t* ids, uint32_t count) {
  if (ids == nullptr || count == 0) return;
  uint16_t id = GetDeviceId();
  if (id == 0) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] == id) return;
  }
  wrong_firmware();
}

void CheckVendorId(uint32_t vendor) {
  uint16_t id = GetVendorId();
  if (id == 0 || id == vendor) return;
  wrong_firmware();
}

void ErasePrimary() {
  FdaDevice* dev = fda_open(kBootFlash);
  if (dev == nullptr) return;
  FdaDevInfo info{};
  if (fda_devinfo(dev, &info) == 0) {
    uint8_t off[4] = {}, len[4] = {}, area_off[8] = {}, area_len[8] = {};
    // These start values form an empty range, since no sector is both at least -1 and at most -2.
    // An area whose tags cannot be read thus matches nothing in the loop below.
    int32_t kept[2][2] = {{-1, -2}, {-1, -2}};
    if (_systag_read(kTagBootLdrOffset, off, 4) == 4 && _systag_read(kTagBootLdrLength, len, 4) == 4) {
      sector_range(dev, le32(off), le32(len), &kept[0][0], &kept[0][1]);
    }
    if (_systag_read(kTagAreaOffset, area_off, 8) == 8 && _systag_read(kTagAreaLength, area_len, 8) == 8) {
      // The second word of each tag describes the area to keep, hence the offset of 4.
      sector_range(dev, le32(area_off + 4), le32(area_len + 4), &kept[1][0], &kept[1][1]);
    }
    for (uint32_t s = 0; s < info.sectors; ++s) {
      bool keep = false;
      for (auto& k : kept) keep = keep || (int32_t(s) >= k[0] && int32_t(s) <= k[1]);
      if (keep) continue;
      fda_erase(dev, &s, 1, kEraseFlags);
    }
  }
  fda_close(dev);
}

void FatalError(const char* text) {
  std::printf("Fatal error: %s\n", text);
  // Flushed before the reset, which would otherwise discard text still in the buffer.
  std::fflush(stdout);
  delay_ms(1000);
  qn7k_reset(kResetCode);
}

void FatalErrorHalt(const char* text) {
  std::printf("Fatal error: %s\n", text);
  std::fflush(stdout);
  delay_ms(1000);
  for (;;) _OssiThreadDelay(OSSI_WAIT_FOREVER);
}

void Warning(const char* text) {
  std::printf("Warning: %s\n", text);
  std::fflush(stdout);
  delay_ms(1000);
}

void BoardLedDirect(uint32_t led, uint32_t state) {
  if (led >= LED_COUNT) return;
  const HwLed& l = hw_leds[led];
  static constexpr uint32_t kModes[4] = {0, 2, 3, 4};
  // An LED with its own driver gets the state translated to the driver's mode number, for example
  // 2 to 3. Only when the driver returns 0 are the pins set directly.
  if (l.driver != nullptr && l.driver(led, kModes[state & 3]) != 0) return;
  const int32_t pins[2] = {l.pin1, l.pin2};
  for (int c = 0; c < 2; ++c) {
    if (pins[c] < 0) continue;
    // Bit 0 of the state belongs to pin1 and bit 1 to pin2. On an active-low LED, state 2
    // therefore drives pin1 high (dark) and pin2 low (lit); a negative pin number is a colour the
    // LED lacks.
    bool lit = (state >> c) & 1;
    bool high = lit == (l.active_high != 0);
    qn7k_gpio_cfg(unsigned(pins[c]), QN7K_GPIO_F_OUTPUT | (high ? QN7K_GPIO_F_HIGH : QN7K_GPIO_F_LOW));
  }
}

void SignalError(uint32_t count, uint32_t ticks) {
  for (uint32_t i = 0; i < count; ++i) {
    BoardLedDirect(kStatusLed, LED_SECOND);
    _OssiThreadDelay(ticks);
    BoardLedDirect(kStatusLed, LED_OFF);
    _OssiThreadDelay(ticks);
  }
}

void PrintTestStatus(int printed, int status) {
  // A line already longer than the column gets no padding.
  int width = printed < kStatusColumn ? kStatusColumn - printed : 0;
  const char* text = status == 1 ? "Passed" : status == 0 ? "Failed" : status == 2 ? "Not Present" : "NA";
  // The empty string printed with a width yields only the padding: after 30 characters, 29 spaces
  // follow.
  std::printf("%*s%s\n", width, "", text);
  std::fflush(stdout);
}

void PrintBootMsg() {
  std::printf("\n%s(c)\n", GetProductNameString());
  std::printf("Kodran Systems\n");
  const char* date = GetBuildDateString();
  std::printf("%s - V%s\n", date, GetFmwVersionString());
  std::fflush(stdout);
}

int WriteTag(uint32_t id, const void* data, uint32_t length) {
  uint32_t total = 0, free_bytes = 0;
  if (_systag_stat(&total, &free_bytes) < 0) return -1;
  // The room is compared with the data length alone. Callers must compare the result with the
  // length to see whether all was written, as WriteDefaultTag does.
  return _systag_write_ext(id, data, length, free_bytes < length ? SYSTAG_STORE_RAM : 0);
}

int WriteDefaultTag(uint32_t id, const void* data, uint32_t length, int exact) {
  // The buffer serves only to find out whether the tag exists; its content is thrown away. At
  // least one byte is requested because malloc(0) may return null, which would look like a lack of
  // memory.
  auto* buffer = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (buffer == nullptr) return -1;
  int got = _systag_read(id, buffer, length);
  std::free(buffer);
  // A tag of zero length counts as missing and is written anew.
  if (got > 0 && (!exact || uint32_t(got) == length)) return got;
  return WriteTag(id, data, length) == int(length) ? int(length) : -1;
}

int EthDetect() { return macb_test_result(0); }

int EthAvailable() {
  // These are the platforms to which Boot gives an IP port, so both lists must change together.
  switch (GetPlatformId()) {
    case 7:
    case 11:
    case 14:
    case 18:
      return 1;
    default:
      return 0;
  }
}

int RtcAvailable() { return 1; }
int TempSensAvailable() { return 1; }
int CheckSystags() { return 0; }
uint32_t GetWatchdogTimeout() { return 16000; }

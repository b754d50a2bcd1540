/*
 * Reads and writes a small one-wire EEPROM whose memory can only be changed in whole rows. A write
 * of any range is widened to row boundaries, the neighbouring bytes are read first, and each row
 * then goes through the chip's scratchpad, is read back and compared, and is copied only if it
 * matches. Each step opens the device anew and closes it before the next one begins.
 */
#include "firmware/drivers/ds2431.h"

#include <cstring>

#include "platform/executive/executive.h"

namespace {

constexpr uint8_t kReadMemory = 0xF0;
constexpr uint8_t kWriteScratchpad = 0x0F;
constexpr uint8_t kReadScratchpad = 0xAA;
constexpr uint8_t kCopyScratchpad = 0x55;
constexpr rtems_interval kCopyTicks = 13;
constexpr uint8_t kCopyDone = 0xAA;  // alternating bits once the copy is done

bool is_ds2431(const DowDevice* d) { return d != nullptr && d->rom[0] == DOW_FAMILY_DS2431; }

// One row through the scratchpad into the memory; false when any step
// does not come back as sent.
bool write_row(const DowDevice* d, uint32_t row, const uint8_t bytes[DS2431_ROW]) {
  if (dow_open_device(d) != 0) return false;
  dow_send_byte(kWriteScratchpad);
  dow_send_byte(uint8_t(row));
  dow_send_byte(uint8_t(row >> 8));
  for (uint32_t i = 0; i < DS2431_ROW; ++i) dow_send_byte(bytes[i]);
  dow_close_device();

  if (dow_open_device(d) != 0) return false;
  dow_send_byte(kReadScratchpad);
  uint8_t auth[3];
  for (uint8_t& b : auth) b = dow_read_byte();
  uint8_t back[DS2431_ROW];
  for (uint8_t& b : back) b = dow_read_byte();
  dow_close_device();
  // Target address, ending offset 7 with no partial byte, and the data.
  if (auth[0] != uint8_t(row) || auth[1] != uint8_t(row >> 8) || (auth[2] & 0x27) != 0x07 ||
      std::memcmp(back, bytes, DS2431_ROW) != 0)
    return false;

  if (dow_open_device(d) != 0) return false;
  dow_send_byte(kCopyScratchpad);
  // The copy command is authorised by repeating the three bytes just read back: the two address
  // bytes and the ending offset. The task then sleeps while the chip programs the row, and the
  // status byte is read before the device is closed.
  for (uint8_t b : auth) dow_send_byte(b);
  rtems_task_wake_after(kCopyTicks);
  uint8_t done = dow_read_byte();
  dow_close_device();
  return done == kCopyDone;
}

}  // namespace

int dow_read_eeprom(const DowDevice* d, uint8_t* buffer, uint32_t address, uint32_t count) {
  if (!is_ds2431(d) || address > DS2431_SIZE - 1 || (buffer == nullptr && count != 0)) return -1;
  if (dow_open_device(d) != 0) return -1;
  dow_send_byte(kReadMemory);
  dow_send_byte(uint8_t(address));
  // The high address byte is zero because addresses stay below 128.
  dow_send_byte(0);
  uint32_t n = 0;
  // A request past the end is cut short: address 120 with count 16 returns 8.
  while (n < count && address + n <= DS2431_SIZE - 1) {
    buffer[n] = dow_read_byte();
    ++n;
  }
  dow_close_device();
  return int(n);
}

int dow_write_eeprom(const DowDevice* d, const uint8_t* data, uint32_t address, uint32_t length) {
  // The address is checked first so that the subtraction in the length check cannot wrap below
  // zero.
  if (!is_ds2431(d) || address > DS2431_SIZE || length > DS2431_SIZE - address || (data == nullptr && length != 0))
    return -1;
  if (length == 0) return 0;
  const uint32_t a = address, e = address + length;
  const uint32_t first = a & ~(DS2431_ROW - 1);
  const uint32_t end = (e + DS2431_ROW - 1) & ~(DS2431_ROW - 1);
  // The bytes of the first and last rows outside the range keep their
  // contents.
  uint8_t head[DS2431_ROW] = {}, tail[DS2431_ROW] = {};
  // For address 5 and length 6, e is 11 and the rows span 0 to 16, so bytes 0-4 go to head and
  // 11-15 to tail. Both are read before any row is written.
  uint32_t nhead = a - first, ntail = end - e;
  if (nhead != 0 && dow_read_eeprom(d, head, first, nhead) != int(nhead)) return -1;
  if (ntail != 0 && dow_read_eeprom(d, tail, e, ntail) != int(ntail)) return -1;
  for (uint32_t row = first; row < end; row += DS2431_ROW) {
    uint8_t bytes[DS2431_ROW];
    for (uint32_t i = 0; i < DS2431_ROW; ++i) {
      uint32_t at = row + i;
      if (at < a) {
        bytes[i] = head[at - first];
      } else if (at >= e) {
        bytes[i] = tail[at - e];
      } else {
        bytes[i] = data[at - a];
      }
    }
    // A failure stops here, and rows already copied keep their new data.
    if (!write_row(d, row, bytes)) return -1;
  }
  return int(length);
}

/*
 * Plays the far end of the serial line for the download tests and builds the board they run on.
 * run() fills a flash, mounts its partitions and hands the test a Host; start() then runs
 * HwSdtAccept in a task of its own while the test sends bytes and polls the collected output. The
 * two tasks share the Host, whose running flag tells when the result may be read. Each start()
 * must be followed by finish(), which also checks the terminal settings.
 */
#include "tests/storage_update/sdt_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "platform/executive/libio.h"
#include "platform/hw/uart1.h"
#include "tests/chip/chip_board.h"
#include "tests/storage_tags/flash_fixture.h"
#include "tests/storage_update/fmw_fixture.h"

namespace nf = hw::norflash;

namespace sdttest {

std::vector<uint8_t> Flash::peek(uint32_t off, size_t n) const {
  std::vector<uint8_t> v(n);
  nf::peek(chip, off, v.data(), n);
  return v;
}

namespace {
void download_task(rtems_task_argument arg) {
  auto* h = reinterpret_cast<Host*>(arg);
  // The result is stored before running is cleared, because finish() reads it as soon as the flag
  // is false. The task then deletes itself, since an RTEMS task must not return from its entry.
  h->result = HwSdtAccept(h->offset, h->size, h->params);
  h->running = false;
  rtems_task_delete(RTEMS_SELF);
}
}  // namespace

void Host::start() {
  // Drops output left from before, so that out gets only what this download prints.
  hw::uart1::take_tx();
  libio_tcgetattr(1, &before);
  // Set before the task exists; set later, it could overwrite the false of a download that had
  // already ended.
  running = true;
  rtems_id id = 0;
  ASSERT_EQ(rtems_task_create(rtems_build_name('S', 'D', 'T', ' '), 20, 16384, 0x200, 0, &id), RTEMS_SUCCESSFUL);
  ASSERT_EQ(rtems_task_start(id, download_task, reinterpret_cast<rtems_task_argument>(this)), RTEMS_SUCCESSFUL);
}

void Host::pump() { out += hw::uart1::take_tx(); }

// Looks through all of out, old text included. The sleep between two looks lets the download task
// run; one tick is counted as a millisecond.
bool Host::wait_for(const std::string& text, uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += 5) {
    pump();
    if (out.find(text) != std::string::npos) return true;
    rtems_task_wake_after(5);
  }
  return false;
}

void Host::send(const std::string& bytes, uint8_t errors) { hw::uart1::inject_rx(bytes, errors); }

int Host::finish(uint32_t ms) {
  for (uint32_t t = 0; running && t < ms; t += 5) rtems_task_wake_after(5);
  EXPECT_FALSE(running);
  pump();
  termios_rec now{};
  libio_tcgetattr(1, &now);
  EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0) << "the terminal settings are not restored";
  return result;
}

size_t Host::count(const std::string& text) const {
  // The search goes on one character behind each hit, so overlapping matches count too.
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

std::string command(uint32_t address, size_t length, uint32_t checksum, uint32_t flags, const char* prefix) {
  char buf[96];
  // For example, address 0x4000, length 256 and zeros with the prefix "SDT:" give "SDT:WRITEBIN
  // 4000 100 0 0;".
  std::snprintf(buf, sizeof buf, "%sWRITEBIN %x %zx %x %x;", prefix, address, length, checksum, flags);
  return buf;
}

uint32_t xor_words(const std::vector<uint8_t>& d) {
  uint32_t x = 0;
  // Byte i % 4 == 0 is shifted by 24 and byte 3 by 0. A last partial word counts as padded with
  // zeros: a single last byte 0xAB adds 0xAB000000.
  for (size_t i = 0; i < d.size(); ++i) x ^= uint32_t(d[i]) << (8 * (3 - i % 4));
  return x;
}

void run(const std::function<void(Flash&, Host&)>& body) {
  chiptest::run_board([&] {
    nf::Config cfg = fmwtest::chip_config(fmwtest::kChips[0]);
    Flash f;
    f.chip = nf::attach(cfg);
    ASSERT_NE(f.chip, nullptr);
    f.geo = bootloader::geometry_of(f.chip);
    bootloader::BoardDesc desc = bootloader::default_board();
    auto bytes = bootloader::make_boot_flash(desc, f.geo, bootloader::ImageIdentity{});
    // The contents must be in the chip before the calls below, which read the tags and mount the
    // partitions from them.
    nf::poke(f.chip, 0, bytes.data(), bytes.size());
    f.ram = tagtest::ram_tags(desc, f.geo, true);
    ASSERT_EQ(fda_init(), 0);
    ASSERT_EQ(_systag_init_on(f.ram.data(), uint32_t(f.ram.size()), false), 0);
    uint8_t area[8] = {};
    ASSERT_EQ(_systag_read(SYSTAG_PRIMARY_AREA, area, sizeof area), 8);
    // The first four of the eight bytes are the start of the primary area.
    f.primary = _systag_read32(area, 0);
    PartitionTable* t = parttab_open();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(parttab_mount(t), 0);
    parttab_close(t);
    Host h;
    h.offset = f.primary;
    h.size = f.geo.size() - f.primary;
    body(f, h);
    // Taken down from the top: the file systems first, then the tags and the flash driver, and the
    // chip under them last.
    ffs_exit(PARTTAB_SYS0);
    ffs_exit(PARTTAB_USR1);
    _systag_cleanup();
    fda_shutdown();
    nf::detach(f.chip);
  });
}

}  // namespace sdttest

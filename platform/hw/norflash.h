// Model of a 16-bit NOR flash chip on the static-memory bus (the boot flash
// sits at 0x04000000), with the command set of its family as a state
// machine driven by the bus cycles the driver makes:
//
// - AMD/JEDEC: unlock cycles 0xAA/0x55 at word addresses 0x555/0x2AA (the
//   low 11 word-address bits are decoded), 0x90 autoselect (manufacturer at
//   word 0, device at word 1, sector protection at word 2 of each sector),
//   0xF0 reset, 0xA0 word program, 0x80 + 0x30 sector erase with the 50 us
//   window in which more sectors join, 0xB0 erase suspend and 0x30 resume.
//   While busy, reads give the status byte: DQ7 data polling, DQ6 toggling
//   on every read, DQ5 exceeded timing, DQ3 erase started, DQ2 toggling in
//   the sectors being erased.
// - Intel StrataFlash (28F J3, P33): 0xFF read array, 0x70 read status,
//   0x50 clear status, 0x90 read identifier, 0x40/0x10 word program, 0xE8
//   buffered program (word count - 1, the words, 0xD0), 0x20 + 0xD0 block
//   erase, 0xB0 suspend and 0xD0 resume, 0x60 + 0xD0 unlock (P33 blocks
//   power up locked) and 0x60 + 0x01 lock.  Status register bits: 7 ready,
//   6 erase suspended, 5 erase error, 4 program error, 2 program suspended,
//   1 block locked.  While the chip is busy every read returns the status.
//
// NOR semantics: programming only clears bits (new = old AND data); only an
// erase sets them.  Program and erase take simulated time.  Contents live
// in memory and, when a backing file is named, are written through to it
// with a pwrite of the changed bytes at the moment they change, so that a
// kill of the process at any instant leaves the bytes a power cut would.
//
// An erase proceeds in slices (16 per sector by default), each slice
// turning to 0xFF when its share of the erase time has passed, in a random
// order chosen at the start of each erase.  So a kill or power cut during an
// erase leaves some slices erased and the rest as they were; a power cut
// made through cut_power() also leaves the slice in progress with a random
// part of its 0 bits turned to 1, and the word or buffer being programmed
// with a random part of its bits programmed.  After a cut the chip is dead:
// writes are ignored and reads return 0x0080 (ready, nothing toggling, so
// that every polling loop of an image still running ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hw::norflash {

enum class Family { Amd, IntelJ3, IntelP33 };

struct Config {
  Family family = Family::Amd;
  uint16_t manufacturer = 0x0001;
  uint16_t device = 0x2258;
  std::vector<uint32_t> sectors;    // sector sizes from the base upwards
  uint32_t base = 0x04000000;
  unsigned bus_width = 16;          // only 16-bit chips are modelled
  std::string backing_file;         // empty: contents in memory only
  std::vector<unsigned> protected_sectors;  // AMD sector protection
  uint32_t write_buffer_bytes = 32;         // Intel: 32 (J3) or 64 (P33)
  // Times in simulated ns.
  uint64_t word_program_ns = 1000;
  uint64_t buffer_program_ns = 4000;
  uint64_t sector_erase_ns = 150000000;
  uint64_t suspend_latency_ns = 20000;
  uint64_t erase_window_ns = 50000;         // AMD: more sectors may join
  uint64_t program_timeout_ns = 200000;     // AMD: DQ5 after a failing program
  uint64_t erase_timeout_ns = 0;            // AMD: DQ5 after a failing erase (0: twice the erase time)
  uint32_t erase_slices = 16;
  uint32_t seed = 1;                        // of the model's random choices
};

// Configurations of the chips the drivers know, by identifier codes: the
// AMD bottom-boot chips (19 or 35 sectors) and the uniform 128 x 64 KiB
// chip, the J3 chips (32-256 blocks of 128 KiB) and the P33 chips with four
// 32 KiB parameter blocks at the top or bottom.  The family and layout
// follow from the codes; false for codes no driver knows.
bool preset(uint16_t manufacturer, uint16_t device, Config* out);

struct Chip;

// Maps the chip at cfg.base.  A new or short backing file is extended with
// erased bytes.  Null when the configuration is not usable (no sectors,
// bus width other than 16, the file cannot be opened).
Chip* attach(const Config& cfg);
void detach(Chip* chip);

uint32_t size(const Chip* chip);
uint32_t sector_count(const Chip* chip);
uint32_t sector_offset(const Chip* chip, unsigned sector);

// ---- power ---------------------------------------------------------------
void cut_power(Chip* chip);                        // now
void cut_power_at(Chip* chip, uint64_t at_ns);     // at a simulated time
void cut_power_after_writes(Chip* chip, uint64_t n);  // at the n-th bus write
bool powered(const Chip* chip);

// ---- failure injection ------------------------------------------------------
// The 16-bit word at this byte offset will not program: AMD reports DQ5
// after the program timeout, Intel reports a program error.
void inject_program_failure(Chip* chip, uint32_t offset);
// The sector will not erase: AMD reports DQ5 after the erase timeout, Intel
// an erase error; the contents stay as they were.
void inject_erase_failure(Chip* chip, unsigned sector);
void clear_failures(Chip* chip);

// ---- test access to the cells ---------------------------------------------
void peek(const Chip* chip, uint32_t offset, void* dst, size_t len);
// Changes cells behind the chip's back (bit flips, a chip that comes with
// data); written through like any change.
void poke(Chip* chip, uint32_t offset, const void* src, size_t len);

struct Stats {
  uint64_t words_programmed = 0;
  uint64_t program_ops = 0;              // word or buffer programs started
  uint64_t erases = 0;
  uint64_t suspends = 0;
  uint64_t resumes = 0;
  uint64_t bus_writes = 0;
  std::vector<uint32_t> sector_erases;   // per sector, since attach
};
Stats stats(const Chip* chip);
// Records, from now on, the bus-write count at which each program or erase
// started (for tests that cut power at every one of them).
void record_operations(Chip* chip, bool on);
std::vector<uint64_t> recorded_operations(const Chip* chip);
// True while a program or erase runs (or is suspended) inside the chip.
bool busy(const Chip* chip);

}  // namespace hw::norflash

/*
 * Plays one or more memory chips on the one-wire bus, each as a bit-level state machine. Its bus
 * callbacks are on_reset, which starts a transaction, and on_slot_begin and on_slot_end, which
 * frame a time slot: the first says whether the device pulls the line low, the second takes the
 * master's bit. Eight master bits make a byte for byte_received, which steps from ROM command to
 * memory command to data, or queues an answer that next_out_bit hands out bit by bit. The devices
 * live in g_devs, which the public functions touch only under the platform mutex.
 */
#include "platform/hw/ds2431.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/executive/cpu_model.h"
#include "platform/hw/onewire_bus.h"

namespace hw::ds2431 {
namespace {

constexpr uint64_t kProgramNs = 10000000;  // 10 ms

// Idle and Ones both leave the line alone and ignore the master; only on_reset leads out of them.
enum class St {
  Idle,        // not selected (or dropped out of a search)
  RomCmd,      // receiving the ROM command
  Match,       // receiving 64 ROM bits
  Search,      // search triplets
  FuncCmd,     // receiving the memory command
  Receive,     // receiving bytes for the current command
  Send,        // sending bytes
  Ones,        // nothing more to say
};

// The bus keeps a raw pointer to this object as callback context, so it must not move or die
// before remove_device. Only mem, sp, ta and es go to the file.
struct Dev {
  Config cfg;
  int bus_id = 0;
  bool present = true;
  bool copy_fails = false;
  uint8_t corrupt = 0;
  std::array<uint8_t, 8> rom{};
  std::array<uint8_t, 144> mem{};
  std::array<uint8_t, 8> sp{};
  uint16_t ta = 0;
  // Bits 0-2 are the offset of the last scratchpad byte written, 0x20 marks a write cut off inside
  // a byte, 0x80 a completed copy. A copy must quote the whole byte exactly.
  uint8_t es = 0;
  uint64_t copies = 0;

  St st = St::Idle;
  uint8_t cmd = 0;
  // Bit input.
  uint8_t shift = 0;
  unsigned nbits = 0;
  std::vector<uint8_t> in;  // bytes received for the command
  // Bit output.
  std::vector<uint8_t> out;
  size_t out_bit = 0;
  bool repeat_aa = false;   // after a copy: alternating bits for ever
  uint64_t ready_at = 0;
  // Search.
  unsigned search_bit = 0;
  // 0 sends the ROM bit, 1 sends its complement, 2 waits for the master's choice.
  unsigned search_phase = 0;
  // Read Memory: next address to send.
  unsigned read_addr = 0;
  // The slot in progress is one the device sends in.
  bool sending_slot = false;
};
std::vector<std::unique_ptr<Dev>> g_devs;

// Bitwise CRC, least significant bit first, starting from 0. The result is not inverted here:
// callers complement it and send the low byte first.
uint16_t crc16(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// Rewrites the whole image of 155 bytes: 144 of memory, 8 of scratchpad, then the target address
// low byte first and the status byte. If the file cannot be opened, the state simply stays in
// memory.
void save(const Dev& d) {
  if (d.cfg.file.empty()) return;
  FILE* f = std::fopen(d.cfg.file.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(d.mem.data(), 1, d.mem.size(), f);
  std::fwrite(d.sp.data(), 1, d.sp.size(), f);
  const uint8_t tail[3] = {uint8_t(d.ta), uint8_t(d.ta >> 8), d.es};
  std::fwrite(tail, 1, sizeof tail, f);
  std::fclose(f);
}

// Reads into a buffer first, so a missing or short file leaves the defaults that attach has
// already filled in.
void load(Dev& d) {
  FILE* f = std::fopen(d.cfg.file.c_str(), "rb");
  if (f == nullptr) return;
  std::array<uint8_t, 144 + 8 + 3> buf{};
  size_t n = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  if (n != buf.size()) return;
  for (size_t i = 0; i < 144; ++i) d.mem[i] = buf[i];
  for (size_t i = 0; i < 8; ++i) d.sp[i] = buf[144 + i];
  d.ta = uint16_t(buf[152] | (buf[153] << 8));
  d.es = buf[154];
}

// Leaves cmd alone: next_out_bit uses it to tell an endless memory read from an answer that ends.
void send_bytes(Dev& d, std::vector<uint8_t> bytes) {
  d.out = std::move(bytes);
  d.out_bit = 0;
  d.st = St::Send;
}

void receive(Dev& d, uint8_t cmd) {
  d.cmd = cmd;
  d.in.clear();
  d.st = St::Receive;
}

uint8_t mem_at(const Dev& d, unsigned a) { return a < d.mem.size() ? d.mem[a] : 0xFF; }

// Queues the next eight bytes. Addresses from 144 up read as 0xFF, so a read can run on past the
// end without a stop condition.
void read_memory_more(Dev& d) {
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 8; ++i) chunk.push_back(mem_at(d, d.read_addr++));
  send_bytes(d, chunk);
}

void function_command(Dev& d, uint8_t c) {
  switch (c) {
    case 0xF0:  // Read Memory: TA1 TA2, then data
    case 0x0F:  // Write Scratchpad: TA1 TA2 data...
    case 0x55:  // Copy Scratchpad: TA1 TA2 E/S
      receive(d, c);
      return;
    case 0xAA: {  // Read Scratchpad
      d.cmd = c;
      std::vector<uint8_t> b = {0xAA, uint8_t(d.ta), uint8_t(d.ta >> 8), d.es};
      for (unsigned i = d.ta & 7; i <= (d.es & 7u); ++i) b.push_back(d.sp[i]);
      // The CRC includes the command byte, which is then dropped because the master sent it. With
      // target 0x0B and status 5 the answer is 0B 00 05, scratchpad bytes 3 to 5 and two CRC
      // bytes.
      uint16_t crc = uint16_t(~crc16(b));
      b.erase(b.begin());
      b.push_back(uint8_t(crc));
      b.push_back(uint8_t(crc >> 8));
      send_bytes(d, b);
      return;
    }
    default:
      d.st = St::Idle;
      return;
  }
}

void byte_received(Dev& d, uint8_t b) {
  switch (d.st) {
    case St::RomCmd:
      switch (b) {
        case 0x33:
          send_bytes(d, {d.rom.begin(), d.rom.end()});
          d.cmd = 0x33;
          return;
        case 0x55:
          d.st = St::Match;
          d.in.clear();
          return;
        case 0xCC:
          d.st = St::FuncCmd;
          return;
        case 0xF0:
          d.st = St::Search;
          d.search_bit = 0;
          d.search_phase = 0;
          return;
        default:
          d.st = St::Idle;
          return;
      }
    case St::Match:
      d.in.push_back(b);
      // The first differing byte drops the device until the next reset; in holds at most eight
      // bytes here, so the ROM index stays in range.
      if (b != d.rom[d.in.size() - 1]) {
        d.st = St::Idle;
      } else if (d.in.size() == 8) {
        d.st = St::FuncCmd;
      }
      return;
    case St::FuncCmd:
      function_command(d, b);
      return;
    case St::Receive:
      d.in.push_back(b);
      if (d.cmd == 0xF0 && d.in.size() == 2) {
        d.read_addr = unsigned(d.in[0] | (d.in[1] << 8));
        read_memory_more(d);
      } else if (d.cmd == 0x0F && d.in.size() >= 2) {
        uint16_t ta = uint16_t(d.in[0] | (d.in[1] << 8));
        unsigned n = unsigned(d.in.size() - 2);
        if (n == 0) {
          d.ta = ta;
          d.es = uint8_t(ta & 7);  // nothing written yet; AA cleared
          return;
        }
        // Offset of the newest data byte: for target 0x0B the third one lands at 3 + 3 - 1 = 5.
        // Reaching offset 7 ends the write and queues the CRC.
        unsigned off = (ta & 7u) + n - 1;
        if (ta >= 0x90 || off > 7) {
          d.st = St::Ones;
          return;
        }
        // Corruption touches only the stored byte. The CRC below is made from the bytes as
        // received, so it still matches and only reading the scratchpad back shows the damage.
        d.sp[off] = uint8_t(b ^ d.corrupt);
        d.es = uint8_t(off);
        if (off == 7) {
          std::vector<uint8_t> c = {0x0F};
          c.insert(c.end(), d.in.begin(), d.in.end());
          uint16_t crc = uint16_t(~crc16(c));
          send_bytes(d, {uint8_t(crc), uint8_t(crc >> 8)});
        }
      } else if (d.cmd == 0x55 && d.in.size() == 3) {
        uint16_t ta = uint16_t(d.in[0] | (d.in[1] << 8));
        // The target limit matters here because a write keeps the address it was sent even when it
        // is out of range.
        bool ok = ta == d.ta && d.in[2] == d.es && !(d.es & 0x20) && !d.copy_fails && d.ta < 0x90;
        if (ok) {
          // Rounds down to the eight-byte row: 0x8B gives 0x88, whose last byte 0x8F is the final
          // one in mem.
          unsigned row = d.ta & ~7u;
          for (unsigned i = 0; i < 8; ++i) d.mem[row + i] = d.sp[i];
          d.es = uint8_t(d.es | 0x80);
          ++d.copies;
          save(d);
          d.repeat_aa = true;
          // Memory has already changed; only the answer waits. Until this time the device sends
          // 1s, which leave the line high.
          d.ready_at = cpu::now_ns() + kProgramNs;
          d.st = St::Send;
          d.out.clear();
          d.out_bit = 0;
        } else {
          d.st = St::Ones;
        }
      }
      return;
    default:
      return;
  }
}

// The bit the device puts on the line now (true = 1).
bool next_out_bit(Dev& d) {
  if (d.repeat_aa) {
    if (cpu::now_ns() < d.ready_at) return true;
    return (d.out_bit++ & 1) != 0;  // 0, 1, 0, 1 ... = 0xAA
  }
  // The queue is used up: a memory read refills it, other answers end in silence.
  if (d.out_bit >= d.out.size() * 8) {
    if (d.cmd == 0xF0 && d.st == St::Send) {
      read_memory_more(d);
    } else {
      d.st = St::Ones;
      return true;
    }
  }
  bool bit = (d.out[d.out_bit / 8] >> (d.out_bit % 8)) & 1;
  ++d.out_bit;
  return bit;
}

bool rom_bit(const Dev& d, unsigned i) { return (d.rom[i / 8] >> (i % 8)) & 1; }

bool on_reset(void* ctx) {
  Dev& d = *static_cast<Dev*>(ctx);
  bool wrote = d.cmd == 0x0F;
  // Must come before cmd and nbits are cleared and before the save, so that the flag reaches the
  // file and blocks a later copy.
  if (d.st == St::Receive && d.cmd == 0x0F && d.nbits != 0) d.es = uint8_t(d.es | 0x20);  // partial byte
  if (wrote) save(d);
  d.cmd = 0;
  d.st = d.present ? St::RomCmd : St::Idle;
  d.nbits = 0;
  d.shift = 0;
  d.repeat_aa = false;
  d.sending_slot = false;
  d.out.clear();
  return d.present;
}

// Returns true to pull the line low, hence the inverted bits. sending_slot tells on_slot_end to
// ignore what is then sampled.
bool on_slot_begin(void* ctx) {
  Dev& d = *static_cast<Dev*>(ctx);
  d.sending_slot = false;
  if (d.st == St::Send) {
    d.sending_slot = true;
    return !next_out_bit(d);
  }
  // On a shared line a 0 wins, so two devices that differ in this bit make both slots read 0.
  if (d.st == St::Search && d.search_phase < 2) {
    bool b = rom_bit(d, d.search_bit);
    bool send = d.search_phase == 0 ? b : !b;
    ++d.search_phase;
    d.sending_slot = true;
    return !send;
  }
  return false;
}

void on_slot_end(void* ctx, bool bit) {
  Dev& d = *static_cast<Dev*>(ctx);
  if (d.sending_slot) {
    // A slot the device sent in: the master only read.
    d.sending_slot = false;
    return;
  }
  switch (d.st) {
    case St::Search:
      // Reached only in phase 2. A device whose bit differs from the master's choice drops out;
      // after 64 matches the remaining one takes a memory command.
      if (bit != rom_bit(d, d.search_bit)) {
        d.st = St::Idle;
        return;
      }
      d.search_phase = 0;
      if (++d.search_bit == 64) d.st = St::FuncCmd;
      return;
    case St::RomCmd:
    case St::Match:
    case St::FuncCmd:
    case St::Receive:
      // The first bit received lands in bit 0.
      d.shift = uint8_t(d.shift | ((bit ? 1 : 0) << d.nbits));
      if (++d.nbits == 8) {
        uint8_t b = d.shift;
        d.shift = 0;
        d.nbits = 0;
        byte_received(d, b);
      }
      return;
    default:
      return;
  }
}

}  // namespace

// Least significant bit first, starting from 0, so running it over a ROM including its CRC byte
// gives 0.
uint8_t crc8(const uint8_t* p, unsigned n) {
  uint8_t crc = 0;
  for (unsigned i = 0; i < n; ++i) {
    uint8_t b = p[i];
    for (int k = 0; k < 8; ++k) {
      uint8_t mix = uint8_t((crc ^ b) & 1);
      crc = uint8_t(crc >> 1);
      if (mix) crc ^= 0x8C;
      b = uint8_t(b >> 1);
    }
  }
  return crc;
}

int attach(const Config& config) {
  cpu::Guard lock(cpu::platform_mutex());
  auto d = std::make_unique<Dev>();
  d->cfg = config;
  d->mem.fill(0xFF);
  d->mem[0x80] = d->mem[0x81] = d->mem[0x82] = d->mem[0x83] = 0x00;  // no page protection
  d->sp.fill(0xFF);
  d->rom[0] = 0x2D;
  // Serial bytes go lowest first: the default serial gives C4 B3 A2 01 00 00. Bits above 48 are
  // ignored.
  for (int i = 0; i < 6; ++i) d->rom[1 + i] = uint8_t(config.serial >> (8 * i));
  d->rom[7] = crc8(d->rom.data(), 7);
  // Must follow the fills above, or they would overwrite the restored state.
  if (!config.file.empty()) load(*d);
  onewire_bus::Device bd;
  bd.ctx = d.get();
  bd.reset = on_reset;
  bd.slot_begin = on_slot_begin;
  bd.slot_end = on_slot_end;
  d->bus_id = onewire_bus::add_device(bd);
  g_devs.push_back(std::move(d));
  return int(g_devs.size() - 1);
}

// Indices handed out by attach end here; the next attach starts again at 0.
void detach_all() {
  cpu::Guard lock(cpu::platform_mutex());
  for (auto& d : g_devs) {
    save(*d);
    onewire_bus::remove_device(d->bus_id);
  }
  g_devs.clear();
}

namespace {
// Gives null for an index out of range; the getters then return zeros and the setters do nothing.
Dev* dev(int i) { return i >= 0 && size_t(i) < g_devs.size() ? g_devs[size_t(i)].get() : nullptr; }
}  // namespace

std::array<uint8_t, 8> rom(int device) {
  cpu::Guard lock(cpu::platform_mutex());
  Dev* d = dev(device);
  return d != nullptr ? d->rom : std::array<uint8_t, 8>{};
}

std::array<uint8_t, 144> memory(int device) {
  cpu::Guard lock(cpu::platform_mutex());
  Dev* d = dev(device);
  return d != nullptr ? d->mem : std::array<uint8_t, 144>{};
}

void set_memory(int device, unsigned address, uint8_t value) {
  cpu::Guard lock(cpu::platform_mutex());
  Dev* d = dev(device);
  if (d != nullptr && address < d->mem.size()) {
    d->mem[address] = value;
    save(*d);
  }
}

// The state machine looks at this only at a reset, so a transaction under way goes on.
void set_present(int device, bool present) {
  cpu::Guard lock(cpu::platform_mutex());
  if (Dev* d = dev(device)) d->present = present;
}

void set_copy_fails(int device, bool fail) {
  cpu::Guard lock(cpu::platform_mutex());
  if (Dev* d = dev(device)) d->copy_fails = fail;
}

void set_scratchpad_corruption(int device, uint8_t mask) {
  cpu::Guard lock(cpu::platform_mutex());
  if (Dev* d = dev(device)) d->corrupt = mask;
}

uint64_t copies(int device) {
  cpu::Guard lock(cpu::platform_mutex());
  Dev* d = dev(device);
  return d != nullptr ? d->copies : 0;
}

}  // namespace hw::ds2431

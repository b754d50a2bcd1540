#include "platform/hw/i2c_bus.h"

#include <vector>

#include "platform/executive/cpu_model.h"
#include "platform/hw/gpio.h"

namespace hw::i2c_bus {
namespace {

enum class St {
  Idle,       // no transfer for us
  Address,    // receiving the address byte
  Recv,       // receiving data bytes from the master
  AckOut,     // we pull SDA low for the acknowledge clock
  Send,       // sending a byte to the master
  AckIn,      // the master's acknowledge clock
};

struct State {
  bool attached = false;
  bool sda = true, scl = true;
  St st = St::Idle;
  unsigned bits = 0;
  uint8_t shift = 0;
  bool read = false;       // direction of the addressed transfer
  bool after_ack_send = false;
  bool master_acked = false;
  bool driving = false;    // we pull SDA low
  // Points into devices, so growing that vector can leave it dangling.
  Device* active = nullptr;
  std::vector<Device> devices;
  bool scl_held = false;
  Counts counts;
};
State g;

// Skips GPIO when nothing changes. Otherwise GPIO may call on_pin again before this returns; SCL
// is low then, so the change is not taken for a START or STOP.
void sda_drive(bool low) {
  if (low == g.driving) return;
  g.driving = low;
  if (low) {
    gpio::drive_input_locked(kSdaPin, false);
  } else {
    gpio::release_input_locked(kSdaPin);
  }
}

void end_transfer() {
  if (g.active != nullptr && g.active->stop != nullptr) g.active->stop(g.active->ctx);
  g.active = nullptr;
  sda_drive(false);
}

// Most significant bit first. A 1 is sent by letting go of the line, a 0 by pulling it low.
void put_bit() {
  sda_drive(((g.shift >> 7) & 1) == 0);
  g.shift = uint8_t(g.shift << 1);
  ++g.bits;
}

// Puts out the first bit at once, since this runs on the falling edge that ends the acknowledge
// clock. Without a device or read callback the master reads 0xFF.
void load_byte() {
  g.shift = g.active != nullptr && g.active->read != nullptr ? g.active->read(g.active->ctx) : 0xFF;
  g.bits = 0;
  g.st = St::Send;
  put_bit();
}

void on_scl_rise() {
  switch (g.st) {
    case St::Address:
    case St::Recv:
      g.shift = uint8_t((g.shift << 1) | (g.sda ? 1 : 0));
      ++g.bits;
      break;
    case St::AckIn:
      g.master_acked = !g.sda;
      break;
    default:
      break;
  }
}

void on_scl_fall() {
  switch (g.st) {
    case St::Address:
      // The falls after START and between bits pass here; only the eighth bit completes the byte.
      if (g.bits < 8) return;
      {
        // Seven address bits, then the direction: 0xD1 is address 0x68 with read set.
        uint8_t addr = uint8_t(g.shift >> 1);
        g.read = (g.shift & 1) != 0;
        g.active = nullptr;
        for (Device& d : g.devices) {
          if (d.address == addr) g.active = &d;
        }
        bool ack = g.active != nullptr && (g.active->start == nullptr || g.active->start(g.active->ctx, g.read));
        // A device may also refuse in its start callback. Either way the bus ignores clocks until
        // the next START.
        if (!ack) {
          ++g.counts.nacked;
          g.active = nullptr;
          g.st = St::Idle;
          return;
        }
        sda_drive(true);
        g.after_ack_send = g.read;
        g.st = St::AckOut;
      }
      return;
    case St::Recv:
      if (g.bits < 8) return;
      {
        // A refused byte leaves SDA high for the acknowledge clock, but reception goes on and the
        // next byte is offered too.
        bool ack = g.active != nullptr && g.active->write != nullptr && g.active->write(g.active->ctx, g.shift);
        sda_drive(ack);
        g.after_ack_send = false;
        g.st = St::AckOut;
      }
      return;
    case St::AckOut:
      // The acknowledge clock is over: let go of SDA before the master's next bit or our first
      // one.
      sda_drive(false);
      if (g.after_ack_send) {
        load_byte();
      } else {
        g.st = St::Recv;
        g.bits = 0;
        g.shift = 0;
      }
      return;
    case St::Send:
      if (g.bits < 8) {
        put_bit();
      } else {
        sda_drive(false);
        g.st = St::AckIn;
      }
      return;
    case St::AckIn:
      if (g.master_acked) {
        load_byte();
      } else {
        sda_drive(false);
        // active stays set, so the device still gets its stop callback at the STOP or repeated
        // START.
        g.st = St::Idle;
      }
      return;
    default:
      return;
  }
}

// Each line has its own watcher: the clock's edges go straight to the
// state machine.  The GPIO model tells a watcher only of a change of the
// pin's level, and the lines' levels are taken from the pins at attach():
// level is never what the line was.
void on_scl(void*, unsigned, bool level) {
  g.scl = level;
  if (level) {
    on_scl_rise();
  } else {
    on_scl_fall();
  }
}

void on_sda(void*, unsigned, bool level) {
  g.sda = level;
  if (!g.scl) return;
  if (!level) {
    // START (or repeated START): every device listens for an address.
    ++g.counts.starts;
    if (g.active != nullptr && g.active->stop != nullptr) g.active->stop(g.active->ctx);
    g.active = nullptr;
    g.st = St::Address;
    g.bits = 0;
    g.shift = 0;
  } else if (!g.driving) {
    ++g.counts.stops;
    end_transfer();
    g.st = St::Idle;
  }
}

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  std::vector<Device> keep = std::move(g.devices);
  g = State{};
  g.devices = std::move(keep);
  g.attached = true;
  g.sda = gpio::pin_level(kSdaPin);
  g.scl = gpio::pin_level(kSclPin);
  gpio::watch(kSdaPin, on_sda, nullptr);
  gpio::watch(kSclPin, on_scl, nullptr);
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.attached) {
    // Watchers go first, so letting go of the lines below does not run the state machine.
    gpio::watch(kSdaPin, nullptr, nullptr);
    gpio::watch(kSclPin, nullptr, nullptr);
    if (g.driving) gpio::release_input(kSdaPin);
    if (g.scl_held) gpio::release_input(kSclPin);
  }
  g = State{};
}

void add_device(const Device& d) {
  cpu::Guard lock(cpu::platform_mutex());
  // One device per address: a new one replaces the old.
  remove_device(d.address);
  g.active = nullptr;
  g.devices.push_back(d);
}

void remove_device(uint8_t address) {
  cpu::Guard lock(cpu::platform_mutex());
  if (g.active != nullptr && g.active->address == address) g.active = nullptr;
  std::erase_if(g.devices, [address](const Device& d) { return d.address == address; });
}

// Stretches the clock. GPIO lets an output's own level win, so the hold shows only while the
// master has SCL as an input.
void hold_scl(bool low) {
  cpu::Guard lock(cpu::platform_mutex());
  g.scl_held = low;
  if (low) {
    gpio::drive_input(kSclPin, false);
  } else {
    gpio::release_input(kSclPin);
  }
}

Counts counts() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.counts;
}

// Looks at the wires only, not at the transfer state.
bool idle() {
  cpu::Guard lock(cpu::platform_mutex());
  return gpio::pin_level(kSdaPin) && gpio::pin_level(kSclPin);
}

}  // namespace hw::i2c_bus

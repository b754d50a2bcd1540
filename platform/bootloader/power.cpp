#include "platform/bootloader/power.h"

#include "platform/bootloader/bootdata.h"
#include "platform/bootloader/console_link.h"
#include "platform/bootloader/control.h"
#include "platform/bootloader/power_hooks.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/executive/board_note.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/trace_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/gpio.h"
#include "platform/hw/norflash.h"
#include "platform/hw/intc.h"
#include "platform/hw/iram.h"
#include "platform/hw/mpmc.h"
#include "platform/bsdnet/dhcp_model.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/hw/adcs7477.h"
#include "platform/hw/csi.h"
#include "platform/hw/ds1340.h"
#include "platform/hw/ds2431.h"
#include "platform/hw/i2c_bus.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/lm75.h"
#include "platform/hw/macb.h"
#include "platform/hw/mii_phy.h"
#include "platform/hw/onewire_bus.h"
#include "platform/hw/pit.h"
#include "platform/hw/switches.h"
#include "platform/media/lan.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/uart0.h"
#include "platform/hw/uart1.h"
#include "platform/hw/wdt.h"

namespace bootloader {
namespace {

PowerOptions g_opt;
void on_stop(cpu::Stop why, uint32_t code) {
  switch (why) {
    case cpu::Stop::Halt:
      halt_board(code);
    case cpu::Stop::Fatal:
      board_note::line("board: the executive stopped with fatal error 0x%08x; resetting", code);
      reset_board(0);
    case cpu::Stop::Shutdown:
      // The executive returned: the start code resets the chip.
      return;
    case cpu::Stop::Reset:
      reset_board(code);
  }
}

// Ctrl-C and the other signals that end a board are taken by a host thread
// of their own (they are blocked in every other one): the power-off runs as
// ordinary code, never in the middle of what the CPU's thread was doing (the
// CPU's thread runs every task, and a handler that interrupted it inside a
// model could wait for a lock that thread holds).
void watch_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    board_note::line("board: power off");
    power_off(0);
  }).detach();
}

void connect_console(const std::string& how) {
  std::string err;
  if (!console_link(how, &err)) {
    board_note::line("board: %s", err.c_str());
    power_off(2);
  }
}

[[noreturn]] void power_on_failed(const std::string& why) {
  board_note::line("board: %s", why.c_str());
  power_off(2);
}

// The boot flash at 0x04000000, its contents in the state directory, and
// what the boot loader leaves behind in flash and RAM.
void attach_flash_and_boot_data(const PowerOptions& opt) {
  std::string err;
  BootChoice choice;
  if (attach_boot_flash(opt.desc, opt.state_dir, &err, &choice) == nullptr) power_on_failed(err);
  for (const std::string& line : choice_lines(choice)) board_note::line("%s", line.c_str());
  if (choice.checked && choice.chosen < 0) halt_board(0);
  // The boot flash fills bank 1; banks 2 and 3 are not fitted.
  hw::mpmc::attach_empty_bank(2);
  hw::mpmc::attach_empty_bank(3);
}

uint8_t hex_byte(const std::string& s, size_t at) { return uint8_t(std::stoul(s.substr(at, 2), nullptr, 16)); }

// The chip's CEA-709 port controllers, each on its channel: the two on the
// chip, and on platforms with more ports the off-chip ones the boot data
// describes.  With port_ring the two on the chip sit at the ends of one ring
// instead (port 1 at end a, port 2 at end b).  Channels are shared by name
// with the other board processes of this user.
void attach_chip_ports(const BoardDesc& desc) {
  const std::string& mac = desc.str("mac");
  const bool ring = desc.u32("port_ring") != 0;
  const uint32_t ports = chip_ports(desc.platform_id());
  static const char* const kChannel[5] = {"port1_channel", "port2_channel", "port3_channel", "port4_channel",
                                          "port5_channel"};
  for (uint32_t i = 0; i < ports && i < 5; ++i) {
    hw::quenel::Options q;
    if (i < 2) {
      q.base = hw::quenel::kOnChipBase0 + 0x1000u * i;
      q.vector = hw::quenel::kOnChipVector0 + i;
    } else {
      const OffChipPort o = off_chip_port(i - 2);
      q.base = o.base;
      q.vector = o.vector;
    }
    for (size_t b = 0; b < 6; ++b) q.unique_id[b] = hex_byte(mac, 3 * b);
    q.unique_id[5] = uint8_t(q.unique_id[5] + 1 + i);
    int port = hw::quenel::attach(q);
    // An unfitted controller does not answer on the bus.
    if (i < 2) hw::quenel::set_answering(port, desc.u32(i == 0 ? "port1_fitted" : "port2_fitted") != 0);
    std::string channel = desc.str(ring && i < 2 ? "port1_channel" : kChannel[i]);
    media::cea709::set_bit_rate(channel.c_str(), desc.u32("channel_bit_rate"));
    if (ring && i < 2) {
      media::cea709::connect_quenel_at(port, channel.c_str(), i == 0 ? 0 : media::cea709::kRingEnd);
    } else {
      media::cea709::connect_quenel(port, channel.c_str());
    }
    std::string err;
    if (!media::cea709::share(channel.c_str(), &err)) {
      board_note::line("board: channel %s stays inside this board: %s", channel.c_str(), err.c_str());
    }
  }
}

// The devices around the chip: sensors and clock on I2C, the A/D converter,
// the one-wire EEPROM, LEDs and switches, the Ethernet controller and PHY
// on the LAN; and what the DHCP server of the LAN offers.
void attach_board_devices(const PowerOptions& opt) {
  hw::i2c_bus::attach();
  hw::lm75::attach();
  hw::ds1340::attach(opt.state_dir + "/ds1340");
  hw::csi::attach();
  hw::adcs7477::attach();
  hw::onewire_bus::attach();
  hw::ds2431::Config eeprom;
  eeprom.file = opt.state_dir + "/ds2431";
  hw::ds2431::attach(eeprom);
  hw::led_panel::attach(opt.desc.platform_id());
  hw::switches::attach();
  hw::switches::set_dips(uint8_t(opt.desc.u32("dip_switches")));
  if (uint32_t held = opt.desc.u32("button_held_ms")) {
    hw::switches::press_button(true);
    auto let_go = [](void*, uint64_t) { hw::switches::press_button(false); };
    cpu::event_at(cpu::now_ns() + uint64_t(held) * 1000000, let_go, nullptr);
  }
  hw::mii_phy::attach();
  hw::macb::attach();
  media::lan::connect_macb();
  // The board's IP traffic binds its own host address; what it registered
  // in the LAN's directory goes with it.
  in_addr host{};
  if (inet_pton(AF_INET, opt.desc.str("ip").c_str(), &host) == 1) bsdnet_set_host_address(host.s_addr);
  at_power_off(bsdnet_lan_leave);
  in_addr nat_ip{}, nat_host{};
  if (inet_pton(AF_INET, opt.desc.str("nat_ip").c_str(), &nat_ip) == 1 &&
      inet_pton(AF_INET, opt.desc.str("nat_host").c_str(), &nat_host) == 1) {
    std::vector<bsdnet_nat_forward> forwards;
    bsdnet_parse_nat_forwards(opt.desc.str("nat_forward").c_str(), &forwards);
    bsdnet_set_nat(nat_ip.s_addr, nat_host.s_addr, forwards.data(), forwards.size());
  }
  bsdnet_dhcp_lease lease;
  bool none = true;
  if (bsdnet_dhcp_parse_lease(opt.desc.str("dhcp_lease").c_str(), &lease, &none) && !none) {
    bsdnet_dhcp_set_lease(&lease);
  }
}

bool mkdirs(const std::string& dir, std::string* error) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot create the state directory " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "cannot create the state directory " + dir + ": not a directory";
    return false;
  }
  if (access(dir.c_str(), W_OK) != 0) {
    *error = "cannot use the state directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool prepare_state_dir(const std::string& dir, std::string* error) { return mkdirs(dir, error); }

const BoardDesc& board() { return g_opt.desc; }
const std::string& state_dir() { return g_opt.state_dir; }

void power_on(const PowerOptions& opt, ResetEntry entry) {
  g_opt = opt;
  watch_stop_signals();
  cpu::set_stop_hook(on_stop);
  cpu::set_pace(opt.desc.fast() ? cpu::Pace::Fast : cpu::Pace::WallClock);
  hw::trace::enable(opt.desc.str("trace"));

  board_note::line("board: power on: device id %u, platform %u, state %s", opt.desc.device_id(),
                   opt.desc.platform_id(), opt.state_dir.c_str());

  // The chip's own blocks, then the board's devices.
  hw::iram::attach();
  hw::intc::attach();
  hw::pit::attach();
  hw::sysctl::attach(opt.desc.u32("ref_clock_hz"));
  hw::gpio::attach();
  hw::mpmc::attach();
  hw::mpmc::set_sdram_mb(0, opt.desc.u32("ram_mb"));
  hw::uart0::attach();
  hw::uart1::attach();
  hw::wdt::attach();
  connect_console(opt.desc.console());
  attach_flash_and_boot_data(opt);
  attach_chip_ports(opt.desc);
  attach_board_devices(opt);
  if (opt.desc.str("control") == "socket") {
    std::string err;
    if (!control_start(opt.state_dir + "/control", &err)) power_on_failed(err);
  }

  entry();
  // The reset handler never returns; if it does, the board resets.
  reset_board(0);
}

void reset_board(unsigned code) {
  board_note::line("board: reset (code %u)", code);
  run_power_off_hooks();
  std::vector<char*> args;
  for (auto& a : g_opt.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv("/proc/self/exe", args.data());
  board_note::urgent("board: cannot restart the image: %s", std::strerror(errno));
  std::_Exit(3);
}

void halt_board(unsigned code) {
  board_note::line("board: halted (code %u)", code);
  run_power_off_hooks();
  std::_Exit(0);
}

void power_off(int status) {
  run_power_off_hooks();
  std::_Exit(status);
}

}  // namespace bootloader

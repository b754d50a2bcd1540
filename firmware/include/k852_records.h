// Records of the K852 back-end's NIC module (the remote network interface
// server) that the chip interface's remote back-end fills: the start record
// with the six port operations, the record of one exported interface, and
// the configuration record in which a remote client sets a port.  The
// back-end context (k852_bectx) is opaque to the chip interface.
#pragma once

#include <cstddef>
#include <cstdint>

struct k852_bectx;

// A configuration in the remote form (136 bytes): the flag word F, bytes
// R4-R15, the words W1-W19, the interrupt-enable block, the seven
// transceiver parameters P7 and the bytes E0-E15.
struct k852_nic_config {
  uint32_t flags;
  uint8_t r[12];  // r[0] is R4
  uint32_t w[19];
  uint8_t enables[4];
  uint8_t p7[7];
  uint8_t e[16];
  uint8_t unused[17];
};
static_assert(sizeof(k852_nic_config) == 136);

// Fixed information of an interface (12 bytes).
struct k852_nic_fixed {
  uint8_t nid[6];
  uint8_t ident;     // identification register 25, bits 3-7
  uint8_t id22, id23, id24;
  uint8_t revision;
  uint8_t user_byte;
};
static_assert(sizeof(k852_nic_fixed) == 12);

// A transceiver the interface can use: bit p of ports for transceiver port p.
struct k852_nic_xcvr_item {
  uint32_t id;
  uint8_t ports;
};

// The record of one exported interface (64 bytes, zero where not named).
// The record and its transceiver list stay the caller's.  The list's
// pointer follows byte 20 at its own alignment, so the zero tail is as
// long as the record stays 64 bytes with 32-bit and with 64-bit pointers.
constexpr size_t K852_NIC_IFACE_HEAD =
    (20 + alignof(const void*) - 1) / alignof(const void*) * alignof(const void*) + sizeof(const void*);
struct k852_nic_iface_rec {
  k852_nic_fixed fixed;
  uint16_t xcvr_count;
  uint32_t xcvr_capacity;
  const k852_nic_xcvr_item* xcvrs;
  uint8_t zero[64 - K852_NIC_IFACE_HEAD];
};
static_assert(sizeof(k852_nic_iface_rec) == 64);

// One entry of the interface list (24 bytes): the interface's kind (4 for
// a chip clocked at 50 MHz, 3 at 60 MHz), its index and its name.
constexpr int K852_NIC_NAME_MAX = 15;
struct k852_nic_il_item {
  uint32_t kind;
  uint32_t index;  // 8 bits used
  char name[K852_NIC_NAME_MAX + 1];
};
static_assert(sizeof(k852_nic_il_item) == 24);

// The start record of the NIC module: the interfaces, the application's
// description table (count entries, passed on unread by the chip
// interface), the user value handed back to every operation, and the port
// operations, called in the back-end's thread with the interface number.
struct k852_be_nic_ops {
  uint32_t count;
  uint32_t capacity;
  const k852_nic_il_item* descriptions;
  uint32_t user;
  // counters: 14 words; the first eleven are filled.
  int32_t (*query_counters)(k852_bectx* be, uint8_t iface, uint32_t* counters, uint32_t user);
  int32_t (*set_config)(k852_bectx* be, uint8_t iface, const k852_nic_config* config, uint32_t user);
  int32_t (*set_led_mode)(k852_bectx* be, uint8_t iface, const uint32_t* mode, uint32_t user);
  // The register and memory operations give the bytes done, negative on failure.
  int32_t (*read_register)(k852_bectx* be, uint8_t iface, uint32_t first, uint8_t* data, uint32_t count,
                           uint32_t user);
  int32_t (*write_register)(k852_bectx* be, uint8_t iface, uint32_t first, const uint8_t* data, uint32_t count,
                            uint32_t user);
  int32_t (*read_ram)(k852_bectx* be, uint8_t iface, uint32_t address, uint8_t* data, uint32_t count,
                      uint32_t user);
};
constexpr uint32_t K852_NIC_COUNTERS = 14;

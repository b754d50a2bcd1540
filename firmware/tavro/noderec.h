// The node memory records of one stack device (see nodedata.h): the node
// state and flags, the read-only and configuration structures, the chip
// configuration, the self-documentation and the domain, address, NV and
// alias tables.  Every stored record starts with the offset of its record
// in the device's unit memory file.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"
#include "firmware/ossi/ossi_file.h"

constexpr uint32_t TAVRO_RO_SIZE = 41;        // network bytes of the read-only structure
constexpr uint32_t TAVRO_RO_HELD = 44;
constexpr uint32_t TAVRO_CFG_SIZE = 25;       // network bytes of the configuration structure
constexpr uint32_t TAVRO_CFG_HELD = 32;
constexpr uint32_t TAVRO_SD_STRING = 1024;    // self-documentation string, NUL included
constexpr uint32_t TAVRO_NV_NAME = 23;
constexpr uint16_t TAVRO_NONE16 = 0xFFFF;
constexpr uint16_t TAVRO_SELECTOR_UNBOUND = 0x3FFF;
constexpr uint8_t TAVRO_MODEL_NUMBER = 130;

// Node states (read-only byte 21, bits 3-0 on the network).
constexpr uint8_t TAVRO_NODE_UNCONFIGURED = 2;
constexpr uint8_t TAVRO_NODE_APPLLESS = 3;
constexpr uint8_t TAVRO_NODE_CONFIGURED = 4;
constexpr uint8_t TAVRO_NODE_HARD_OFFLINE = 6;
constexpr uint8_t TAVRO_NODE_SOFT_OFFLINE = 12;

constexpr uint8_t TAVRO_RESET_CAUSE_POWER = 1;
constexpr uint8_t TAVRO_RESET_CAUSE_SOFTWARE = 0x14;

struct TavroFlagsRec {
  uint32_t offset;
  uint8_t respond_to_query;
  uint8_t reset_cause;
  uint8_t last_error;
  uint8_t ecs_used;  // the extended-management flag
};

struct TavroNodeMemRec {
  uint32_t offset;
  uint32_t nv_table_size;
  uint32_t nv_count;         // current NV count
  uint8_t ro[TAVRO_RO_HELD];  // byte k of the network layout at k, held form
  uint8_t cfg[TAVRO_CFG_HELD];
};

// Where network byte k of the configuration structure is held: 0-16 in
// order, three spare, 17-23, one spare, 24.
constexpr uint32_t tavro_cfg_held_index(uint32_t k) { return k <= 16 ? k : k <= 23 ? k + 3 : 28; }

struct TavroKdiCfgRec {
  uint32_t offset;
  KdiConfig cfg;  // the 112-byte chip configuration block
};

struct TavroSelfDocRec {
  uint32_t offset;
  int16_t constant;  // 31
  uint8_t version;   // SNVT structure version: 2, or 1 with the classic option
  uint8_t msg_tags;
  uint8_t alias_flags;  // bit 0 binding II, bit 1 query statistics
  uint16_t alias_count;
  int16_t sd_length;    // string length and its NUL
  uint16_t static_nvs;
  int16_t header_length;  // 18
  uint8_t cap[6];
  int16_t domains;
  int16_t addresses;
  int16_t msg_tags16;
  int16_t capability;
  uint8_t spare[4];
  char sd[TAVRO_SD_STRING];
};

struct TavroDomainEntry {
  uint32_t offset;
  uint8_t id[6];
  uint8_t subnet;
  uint8_t node;    // bit 0 non-clone, bits 7-1 node number
  uint8_t length;  // 0, 1, 3, 6; 255 unused
  uint8_t key[6];
  uint8_t spare;
};

// The 8 bytes of an address entry as the API passes them.
constexpr uint32_t TAVRO_ADDR_BYTES = 8;
struct TavroAddrEntry {
  uint32_t offset;
  // kind, target, timer 1, timer 2, subnet or group, group size, member
  // high bit, spare
  uint8_t b[TAVRO_ADDR_BYTES];
};
constexpr uint8_t TAVRO_ADDR_UNBOUND = 0;
constexpr uint8_t TAVRO_ADDR_SUBNET_NODE = 1;
constexpr uint8_t TAVRO_ADDR_BROADCAST = 3;
constexpr uint8_t TAVRO_ADDR_GROUP = 128;

struct TavroNvCfgBlock {
  uint8_t c0;  // bit 0 priority, bit 1 direction (1 output)
  uint8_t c1;  // bit 0 turnaround, bit 1 authenticated, bits 2-3 flags
  uint8_t c2;  // bit 0 a flag, bits 2-1 service
  uint8_t spare;
  uint16_t selector;
  uint16_t addr_index;  // 0xFFFF none
  uint16_t ext_value;
  uint16_t spare2;
};
constexpr bool cfg_auth(const TavroNvCfgBlock& c) { return (c.c1 & 0x02) != 0; }
constexpr bool cfg_output(const TavroNvCfgBlock& c) { return (c.c0 & 0x02) != 0; }
constexpr bool cfg_turnaround(const TavroNvCfgBlock& c) { return (c.c1 & 0x01) != 0; }
constexpr uint8_t cfg_service(const TavroNvCfgBlock& c) { return uint8_t((c.c2 >> 1) & 3); }

struct TavroNvEntry {
  uint32_t offset;
  uint8_t defined;
  uint8_t spare[3];
  TavroNvCfgBlock cfg;
  uint8_t len_sync;  // bit 0 synchronous, bits 7-3 length
  uint8_t ext_a;     // 255 after an extended definition
  uint8_t ext_b;
  uint8_t spare2;
  int16_t first_alias;
  uint16_t spare3;
  uint32_t dynamic;
  int32_t array_offset;  // -1 single; 0 first element; > 0 offset from it
  uint8_t snvt_flags;
  uint8_t snvt_type;
  uint16_t spare4;
  uint8_t ext_flags;  // bit 0 max rate, 1 rate, 2 name, 3 text, 4 array count
  uint8_t max_rate;
  uint8_t rate;
  char name[TAVRO_NV_NAME];
  uint16_t array_count;
  char* text;  // the same text as the NV text table's
};

struct TavroAliasEntry {
  uint32_t offset;
  TavroNvCfgBlock cfg;
  uint16_t primary;  // 0xFFFF none
  int16_t next;      // -1 end
  uint8_t in_use;
  uint8_t spare[3];
};

struct TavroNvText {
  uint32_t offset;
  char* text;  // owned
};

struct TavroNode {
  OssiFileHandle* file;  // the unit memory file
  uint8_t file_valid;
  int32_t file_version;
  int32_t storage;
  TavroFlagsRec flags;
  TavroNodeMemRec mem;
  TavroKdiCfgRec kdi;
  TavroSelfDocRec sd;
  TavroDomainEntry* domains;
  TavroAddrEntry* addrs;
  TavroAliasEntry* aliases;
  TavroNvEntry* nvs;
  TavroNvText* nv_texts;
};

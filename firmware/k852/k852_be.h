// The K852 back-end: the maker's extensions carried in CEA-852 packets
// beside the router's CN/IP device (device signals such as a wink, the NAT
// probe, the firmware push download, diagnostics and the remote network
// interfaces).  The back-end runs beside one CN/IP device.
//
// Until the back-end itself is built its start and plug-ins succeed doing
// nothing: it answers no peer, so the router's IP side runs without the
// extensions.  Its options are kept in RAM only, as its configuration is:
// they last until the back-end stops.
#pragma once

#include <cstdint>

#include "firmware/include/k852_records.h"

struct cnip_ccrtr_inst;

// The start record, fields in order.
struct k852_be_init_cfg {
  uint32_t flags;
  uint32_t ip;  // own address, host order
  uint16_t port;
  uint16_t device_id;
  uint16_t platform_id;
  uint8_t fmw_version[4];
  uint8_t zero[2];
  uint8_t serial[9];
  uint16_t vendor_id;
  uint32_t four;  // always 4
};

constexpr int K852_LOCATION_MAX = 255;

// Back-end flags of the options record: bits 0 and 2 together switch the
// automatic NAT router discovery on.
constexpr uint32_t K852_BEF_PROBING = 0x0001;
constexpr uint32_t K852_BEF_NAT_IP_ONLY = 0x0004;

struct k852_be_options {
  uint32_t flags;
  uint32_t probe[2];  // NAT probe destination: IPv4 address, port (0: none)
};

// A device-signal message from a tool: byte 2 is the signal (1 wink).
using k852_be_devsignal_cb = int32_t (*)(void* user, const uint8_t* message);

// The K852 device configuration: the router's extended DC with its
// location string.
//
// Stand-in until the back-end core lands: the back-end keeps it in RAM
// from its start (zero, the location empty) and stores nothing.
struct k852_dc {
  uint16_t req_id;
  uint8_t dc_flags;
  uint32_t stored;
  uint16_t device_id;
  uint16_t platform_id;
  uint8_t fmw_version[4];
  uint16_t vendor_id;
  uint32_t ip;
  uint16_t port;
  uint8_t ato;
  uint8_t eto;
  uint8_t feature1;
  uint8_t feature2;
  uint8_t dev_flags;
  uint8_t config;
  uint8_t serial[9];
  char location[K852_LOCATION_MAX + 1];  // NUL-terminated
};

// (CN/IP device, start record, out handle) -> 0, negative on failure.
int32_t k852_be_init(cnip_ccrtr_inst* cnip, const k852_be_init_cfg* cfg, k852_bectx** out);
int32_t k852_be_shutdown(k852_bectx* be);
int32_t k852_be_register_devsignal_cb(k852_bectx* be, k852_be_devsignal_cb cb, void* user);
// 0; -1 for a missing record or a back-end that does not run.
int32_t k852_be_config_get(k852_bectx* be, k852_dc* dc);
int32_t k852_be_config_set(k852_bectx* be, const k852_dc* dc);
int32_t k852_be_options_get(k852_bectx* be, k852_be_options* options);
int32_t k852_be_options_set(k852_bectx* be, const k852_be_options* options);

// The KDISCO discovery back-end: tools on the LAN find the router, read
// its identity and set its IP configuration.  The application hands it a
// start record with its identity, its configuration and two callbacks.
//
// Until the back-end itself is built it keeps what it is given and answers
// no tool: the callbacks are never called from the LAN.
#pragma once

#include <cstdint>

struct kdisco_bectx;

// Flags of the start record and of a configuration record.
constexpr uint32_t KDISCO_F_DHCP = 0x0001;
constexpr uint32_t KDISCO_F_OWN_MAC = 0x0002;  // configuration: own MAC address
constexpr uint32_t KDISCO_F_SET_CLOCK = 0x0002;  // run-in test: set the clock
constexpr uint32_t KDISCO_F_AUTO_NAT = 0x0004;  // configuration: automatic NAT discovery
constexpr uint32_t KDISCO_F_WEB_SERVER = 0x0008;
constexpr uint32_t KDISCO_F_WEB_PORT = 0x1000;  // the web port field is valid
constexpr uint32_t KDISCO_F_APPLICATION = 0xE800;

// Kinds of configuration and query records.
constexpr uint8_t KDISCO_KIND_IP = 1;
constexpr uint8_t KDISCO_KIND_EXT_INFO = 2;
constexpr uint8_t KDISCO_KIND_RUN_IN = 254;

constexpr int KDISCO_HOST_NAME = 41;    // 40 characters and the terminator
constexpr int KDISCO_DOMAIN_NAME = 61;  // 60 characters and the terminator

// A configuration a tool sets (kind 1 IP, kind 254 the run-in test's
// clock), or one the application tells the back-end.  Addresses in host
// order.
struct kdisco_cfg {
  uint8_t kind;
  uint8_t spare[3];
  uint32_t flags;
  uint32_t ip;
  uint32_t netmask;
  uint32_t gateway;
  uint32_t dns[2];
  char host_name[KDISCO_HOST_NAME];
  char domain_name[KDISCO_DOMAIN_NAME];
  uint32_t nat_ip;
  uint16_t port;
  uint8_t mac[6];
  uint16_t web_port;
  uint32_t seconds;  // run-in test: the clock to set
};

// A query of a tool, answered in place.
struct kdisco_qry {
  uint8_t kind;
  uint8_t status;
  char product[22];  // extended device information
  uint32_t seconds;  // run-in test: the real-time clock
  uint16_t temperature;
  uint16_t voltage;
};

using kdisco_qry_fn = int (*)(void* user, kdisco_qry* record);
using kdisco_cfg_fn = int (*)(void* user, const kdisco_cfg* record);

// The start record.
struct kdisco_be_init_cfg {
  uint16_t device_id;
  uint8_t serial[9];
  uint8_t fmw_version[4];
  uint32_t flags;
  uint32_t ip;
  uint32_t netmask;
  uint32_t gateway;
  uint32_t dns[2];
  char host_name[KDISCO_HOST_NAME];
  char domain_name[KDISCO_DOMAIN_NAME];
  uint32_t nat_ip;
  uint16_t port;
  uint8_t mac[6];
  uint16_t web_port;
  kdisco_qry_fn qry_cb;
  kdisco_cfg_fn cfg_cb;
  void* user;
};

// (start record, out handle) -> 0, negative on failure.
int32_t kdisco_be_init(const kdisco_be_init_cfg* cfg, kdisco_bectx** out);
// Refreshes the IP configuration (kind 1) that discovery answers with.
int32_t kdisco_be_config_set(kdisco_bectx* be, const kdisco_cfg* cfg);

// The IP configuration as it is stored (CnipConfigRecord, NV area 512):
// its layout, the ports it gives, and the rules the faces check on a copy
// (each face checks the rules it checks, and gives each its own text).
// cnipcfg keeps the router's own record and ties it to a configuration
// change; this module depends on nothing of the application, so that a
// program without it (the tests' state writer) checks a record as the
// image does.
#pragma once

#include <cstddef>
#include <cstdint>

// The IP configuration, 700 bytes, native byte order in memory and in the
// NV area.
struct CnipConfigRecord {
  uint32_t ip;  // host order
  uint32_t netmask;
  char host_name[256];
  char domain_name[256];
  uint32_t gateway;  // 0 = none; the own address: every destination is on the link
  uint32_t dns[3];   // 0 = not set
  uint8_t mac[6];    // used with CNIPCFG_OWN_MAC, else refreshed from tag 80
  uint8_t mcast_cnt;  // 0 or 1
  uint8_t reserved1;
  uint32_t mcast_ip;
  uint32_t reserved2[3];
  uint16_t dev_port;  // with CNIPCFG_OWN_DEV_PORT, else 1628
  uint16_t cs_port;   // with CNIPCFG_OWN_CS_PORT, else 1629
  uint32_t nat_ip;    // 0 = none
  uint8_t flags;      // CNIPCFG_*
  uint8_t reserved3[3];
  uint32_t keepalive_ip;  // 0 = automatic
  uint32_t keepalive_interval;  // seconds
  uint32_t link;                // media word of eth0; 32 = automatic, 0 is taken as 32
  uint8_t reserved4[116];
};
static_assert(sizeof(CnipConfigRecord) == 700);
static_assert(offsetof(CnipConfigRecord, gateway) == 520);
static_assert(offsetof(CnipConfigRecord, mac) == 536);
static_assert(offsetof(CnipConfigRecord, mcast_ip) == 544);
static_assert(offsetof(CnipConfigRecord, dev_port) == 560);
static_assert(offsetof(CnipConfigRecord, nat_ip) == 564);
static_assert(offsetof(CnipConfigRecord, flags) == 568);
static_assert(offsetof(CnipConfigRecord, link) == 580);

constexpr uint8_t CNIPCFG_BOOTP = 0x01;
constexpr uint8_t CNIPCFG_DHCP = 0x02;
constexpr uint8_t CNIPCFG_OWN_MAC = 0x04;
constexpr uint8_t CNIPCFG_OWN_DEV_PORT = 0x08;
constexpr uint8_t CNIPCFG_OWN_CS_PORT = 0x10;
constexpr uint8_t CNIPCFG_CS = 0x20;  // this router is its channel's configuration server
constexpr uint8_t CNIPCFG_KEEPALIVE = 0x40;
constexpr uint8_t CNIPCFG_AUTO_NAT = 0x80;

constexpr uint16_t CNIP_DEV_PORT_DEFAULT = 1628;
constexpr uint16_t CNIP_CS_PORT_DEFAULT = 1629;
constexpr uint32_t CNIP_LINK_AUTO = 32;

constexpr uint32_t CNIPCFG_NV_ID = 512;
constexpr uint32_t CNIPCFG_TEXT_MAX = 255;  // host and domain names
constexpr uint32_t CNIPCFG_INTERVAL_MAX = 86400;

// The device port and the configuration-server port the record gives.
uint16_t CnipDevPort(const CnipConfigRecord& cfg);
uint16_t CnipCsPort(const CnipConfigRecord& cfg);
// Whether the record takes its address from DHCP or BOOTP.
bool CnipCfgAutomatic(const CnipConfigRecord& cfg);

// ---- the rules -------------------------------------------------------------------
// The static-address rules apply to a record without DHCP and BOOTP.
constexpr uint32_t CNIPCFG_BAD_IP = 0x0001;         // the address is not a host address
constexpr uint32_t CNIPCFG_BAD_BROADCAST = 0x0002;  // it is the broadcast address of its netmask
constexpr uint32_t CNIPCFG_BAD_NETMASK = 0x0004;    // the netmask does not fit the address
constexpr uint32_t CNIPCFG_BAD_GATEWAY = 0x0008;    // the gateway is outside the address's subnet
constexpr uint32_t CNIPCFG_BAD_DNS1 = 0x0010;       // a DNS server set that is not a host address
constexpr uint32_t CNIPCFG_BAD_DNS2 = 0x0020;
constexpr uint32_t CNIPCFG_BAD_DNS3 = 0x0040;
constexpr uint32_t CNIPCFG_BAD_NAT = 0x0080;        // a NAT address set that is not a host address
constexpr uint32_t CNIPCFG_BAD_MCAST = 0x0100;      // a multicast address set that is not one
constexpr uint32_t CNIPCFG_BAD_KEEPALIVE_IP = 0x0200;  // keep-alive to a custom address that is not a host address
constexpr uint32_t CNIPCFG_BAD_INTERVAL = 0x0400;   // keep-alive on, interval 0 or above 86400
constexpr uint32_t CNIPCFG_BAD_AUTO_NAT = 0x0800;   // automatic NAT discovery beside the configuration server
constexpr uint32_t CNIPCFG_BAD_DNS = CNIPCFG_BAD_DNS1 | CNIPCFG_BAD_DNS2 | CNIPCFG_BAD_DNS3;
constexpr uint32_t CNIPCFG_BAD_ADDRESS = CNIPCFG_BAD_IP | CNIPCFG_BAD_BROADCAST | CNIPCFG_BAD_NETMASK |
                                         CNIPCFG_BAD_GATEWAY;

// The rules of `rules` the copy breaks.
uint32_t CnipCfgCheck(const CnipConfigRecord& cfg, uint32_t rules);
// The netmask rule of the faces that mend rather than refuse: none gets
// the guessed one, one that does not fit the address gets it too (true
// then, for a face that warns).
bool CnipCfgFitNetmask(CnipConfigRecord* cfg);
// The gateway rule of those faces: one outside the subnet gets the
// guessed one (true then); the own address passes when self_ok.
bool CnipCfgFitGateway(CnipConfigRecord* cfg, bool self_ok);

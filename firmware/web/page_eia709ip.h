// The EIA-709 configuration page (the transceiver configuration of every
// chip port: bit rate, RS-485 bit-rate detection, TP-1250 backbone mode,
// PLT-22 configuration) and the IP configuration page (address or
// DHCP/BOOTP, names, name servers, NAT, MAC address, link media, multicast
// and the connection keep-alive).  Both store into the application's NV
// areas; most values take effect after a reset.
#pragma once

#include <cstdint>

#include "firmware/web/webpage.h"

void print_config_eia709(webs_t wp, const WebSession* session);
void print_config_ip(webs_t wp, const WebSession* session);

// The transceiver configurations the EIA-709 page offers: id, transceiver
// type (PortGetXcver) and the label the page shows and posts.
struct XcvrCfgDescription {
  uint32_t id;
  uint32_t type;
  char label[24];
};
extern const XcvrCfgDescription xcvr_cfg_description[12];

// Transceiver types with choices on the page.
constexpr uint32_t WEB_XCVR_RS485 = 1;
constexpr uint32_t WEB_XCVR_TP1250 = 3;
constexpr uint32_t WEB_XCVR_PLT22 = 6;
constexpr uint32_t WEB_XCVR_PLT22_1250 = 10;
constexpr uint32_t WEB_XCVR_AUTODETECT = 0;   // the id of "Autodetect" (RS-485)
constexpr uint32_t WEB_XCVR_BACKBONE = 154;   // the id of "Backbone Mode" (TP-1250)

// The link media words of the IP page.
constexpr uint32_t WEB_MEDIA_AUTO = 32;
constexpr uint32_t WEB_MEDIA_100_FULL = 0x100026;
constexpr uint32_t WEB_MEDIA_100_HALF = 0x200026;
constexpr uint32_t WEB_MEDIA_10_FULL = 0x100023;
constexpr uint32_t WEB_MEDIA_10_HALF = 0x200023;

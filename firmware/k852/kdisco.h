// The KDISCO messages: the router's discovery and commissioning protocol.
// A tool broadcasts a query on the local network, every router whose
// device address matches answers with one of its configuration items, and
// the tool can send an item to one router, which acknowledges it and
// applies it.  KDISCO packets are CEA-852 packets of type 0x20 under
// `k852_vendor_code`: a 24-byte common header, then at most one item
// (IP configuration, extended device configuration or the Run-In Test
// configuration), big-endian, written and read byte by byte.
//
// Codecs return the bytes written or read and 0 when the buffer is too
// short or the item is malformed; readers never read past their length.
// The tool side (the query, the list of answers) is here too.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip.h"

constexpr uint8_t KDISCO_PKT_TYPE = 0x20;
constexpr uint16_t KDISCO_PORT = 1630;

// Message codes (header byte 3).
constexpr uint8_t KDISCO_QUERY = 0x00;
constexpr uint8_t KDISCO_SET = 0x01;
constexpr uint8_t KDISCO_ANNOUNCE = 0x02;
constexpr uint8_t KDISCO_ANSWER = 0x80;
constexpr uint8_t KDISCO_ACK = 0x81;

// Item kinds (header byte 5).
constexpr uint8_t KDISCO_KIND_IP = 1;
constexpr uint8_t KDISCO_KIND_EXT_INFO = 2;
constexpr uint8_t KDISCO_KIND_RUN_IN = 0xFE;

// Flags of the IP item.
constexpr uint32_t KDISCO_F_DHCP = 0x0001;      // the address is obtained automatically
constexpr uint32_t KDISCO_F_OWN_MAC = 0x0002;   // the MAC address field is to be used
constexpr uint32_t KDISCO_F_AUTO_NAT = 0x0004;  // automatic NAT router discovery
constexpr uint32_t KDISCO_F_WEB_SERVER = 0x0008;
constexpr uint32_t KDISCO_F_WEB_PORT = 0x1000;     // the web port field is valid
constexpr uint32_t KDISCO_F_APPLICATION = 0xE800;  // set in every answer of a router
// Flags of the Run-In Test item.
constexpr uint32_t KDISCO_F_SET_CLOCK = 0x0002;  // set the clock from the time field
constexpr uint16_t KDISCO_UNKNOWN = 0x8000;      // temperature or voltage not known

constexpr int KDISCO_HDR_SIZE = 24;
constexpr int KDISCO_IP_FIXED = 56;
constexpr int KDISCO_EXT_FIXED = 56;
constexpr int KDISCO_RT_SIZE = 24;
constexpr int KDISCO_HOST_NAME = 41;    // 40 characters and the terminator
constexpr int KDISCO_DOMAIN_NAME = 61;  // 60 characters and the terminator
constexpr int KDISCO_PRODUCT = 21;      // 20 characters and the terminator

// The device address: a router's device id, serial number and firmware
// version; all ones in a part is its wildcard.
struct kdisco_addr {
  uint16_t device_type;
  uint8_t serial[9];
  uint8_t fmw_version[4];  // most significant byte first
};

struct kdisco_cmnhdr {
  uint16_t tag_word;  // chosen by the sender, returned in the answer
  uint8_t tag_byte;
  uint8_t code;
  uint8_t kind;
  kdisco_addr addr;
};

// The IP configuration (addresses in host order).
struct kdisco_cfg_ip {
  uint32_t flags;
  uint32_t ip;
  uint32_t netmask;
  uint32_t reserved;
  uint32_t gateway;
  uint32_t dns[2];
  uint32_t mem_word;  // kept in memory only
  uint32_t nat_ip;    // the NAT router's public address, 0 = none
  uint16_t port;      // of the router's CEA-852 device
  uint16_t web_port;  // the application's web server port (with KDISCO_F_WEB_PORT)
  uint8_t mac[6];
  char host_name[KDISCO_HOST_NAME];
  char domain_name[KDISCO_DOMAIN_NAME];
};

struct kdisco_cfg_ext {
  uint32_t flags;
  char product[KDISCO_PRODUCT];
};

struct kdisco_cfg_rt {
  uint32_t flags;
  uint32_t time;  // seconds since 1970
  uint16_t temperature;
  uint16_t voltage;
  uint32_t reserved[3];
};

// One item with its kind: what the back-end hands to the application.
struct kdisco_cfg {
  uint8_t kind;
  union {
    kdisco_cfg_ip ip;
    kdisco_cfg_ext ext;
    kdisco_cfg_rt rt;
  };
};

// One answer of a discover list: the router's address and its item.
struct kdisco_discover_item {
  kdisco_addr addr;
  kdisco_cfg cfg;
};

// 0 when every part is equal, else 1 (wildcards are not honoured).
int kdisco_cmp_addr(const kdisco_addr* a, const kdisco_addr* b);
// 0 when every part is equal or holds its wildcard on either side, else 1.
int kdisco_cmpwc_addr(const kdisco_addr* a, const kdisco_addr* b);

int kdisco_cmnhdr_to_buffer(const kdisco_cmnhdr* hdr, uint8_t* buf, int len);
int kdisco_buffer_to_cmnhdr(const uint8_t* buf, int len, kdisco_cmnhdr* hdr);
int kdisco_calc_cfg_ip_size(const kdisco_cfg_ip* ip);
int kdisco_cfg_ip_to_buffer(const kdisco_cfg_ip* ip, uint8_t* buf, int len);
// The names are cut to 40 and 60 characters; all the bytes are consumed.
int kdisco_buffer_to_cfg_ip(const uint8_t* buf, int len, kdisco_cfg_ip* ip);
int kdisco_calc_cfg_ext_size(const kdisco_cfg_ext* ext);
int kdisco_cfg_ext_to_buffer(const kdisco_cfg_ext* ext, uint8_t* buf, int len);
int kdisco_buffer_to_cfg_ext(const uint8_t* buf, int len, kdisco_cfg_ext* ext);
// Clears the 24 bytes (as far as the buffer goes) in any case.
int kdisco_cfg_rt_to_buffer(const kdisco_cfg_rt* rt, uint8_t* buf, int len);
int kdisco_buffer_to_cfg_rt(const uint8_t* buf, int len, kdisco_cfg_rt* rt);
// The item behind the header of a payload by its kind (kind set in cfg):
// the item's bytes, 0 when it cannot be read or the kind is unknown.
int kdisco_buffer_to_cfg(const uint8_t* buf, int len, uint8_t kind, kdisco_cfg* cfg);
// A whole payload of an answer: the bytes of its item, 0 when the header
// or the item cannot be read.
int kdisco_buffer_to_discover_item(const uint8_t* payload, int len, kdisco_discover_item* item);
// The answers (code 0x80) of a chain of received messages in a new array
// (malloc; the caller frees it): their number; 0 and no array for no
// chain; -1 without memory.  Messages that do not decode are skipped.
int kdisco_build_discover_list(const cnip_msg* first, kdisco_discover_item** out);

// Packets of type 0x20 under the vendor code, or null.
cnip_msg* kdisco_alloc_query(const kdisco_cmnhdr* hdr);
cnip_msg* kdisco_alloc_ack_cfg(const kdisco_cmnhdr* hdr);
cnip_msg* kdisco_alloc_cfg_ip(const kdisco_cmnhdr* hdr, const kdisco_cfg_ip* ip);
// By the item's kind (1, 2 or 0xFE); null for another kind.
cnip_msg* kdisco_alloc_cfg_msg(const kdisco_cmnhdr* hdr, const kdisco_cfg* cfg);

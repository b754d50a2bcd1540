// The CEA-852 protocol library shared by the CN/IP device, the transport,
// the configuration server and the vendor extensions:
//  - the consistency-check line and the debug output of the CEA-852 side;
//  - the message record `cnip_msg` and the shared message pool;
//  - the packet formats: the common header, the bodies of the device
//    configuration, membership, send list, channel routing, statistics,
//    requests, acknowledgements and segments, and the NAT extension header,
//    with their codecs (`*_to_buffer` writes a body, `cnip_buffer_to_*`
//    reads one) and the allocators that build whole packets;
//  - the channel routing information `cnip_cri` and its `cri_*` operations;
//  - the authentication digest and the compact CR form kept in storage.
//
// Wire formats are big-endian and written byte by byte; records are in host
// order.  Encoders refuse (0, after the consistency line) a buffer shorter
// than the body they would write.  Decoders never read past the length they
// are given: a body shorter than its fixed part or than its own counts
// announce decodes to 0 and leaves the caller's record as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "firmware/include/cnip_records.h"
#include "firmware/ossi/ossi_buffer.h"
#include "platform/executive/executive.h"

// ---------------------------------------------------------------- checks and debug output

// Prints "ASSERT FAILED: <source>:<line>, in <function>()" on standard
// error, pauses 200 ms (not inside a critical section or an interrupt, nor
// in a thread that serves peers) and returns, so that the caller goes on.
void cnip_assert_failed(const char* source, int line, const char* function);
// Marks the calling thread as one that serves peers (a transport's
// receiver, the owner thread of a device, a server or a vendor back-end):
// a failed check in it is reported without the pause, so that packets that
// reach a check cannot hold up the thread and every peer behind them.
void cnip_serves_peers();
// True when cond holds; otherwise reports the check and gives false.
#define CNIP_CHECK(source, cond) ((cond) ? true : (cnip_assert_failed((source), __LINE__, __func__), false))

// Debug bits of `cnip_dbg_mask`.
constexpr uint32_t CNIP_DBG_DEVICE = 0x1;      // device and query tool
constexpr uint32_t CNIP_DBG_CORE = 0x2;        // data path
constexpr uint32_t CNIP_DBG_DEMUX = 0x4;       // transport
constexpr uint32_t CNIP_DBG_PKT = 0x8;         // packet dumps
constexpr uint32_t CNIP_DBG_SAR = 0x10;        // segmentation
constexpr uint32_t CNIP_DBG_SAR_DUMP = 0x20;   // dumps of segments and reassembled packets
constexpr uint32_t CNIP_DBG_CS = 0x100;        // configuration server
constexpr uint32_t CNIP_DBG_NVMEM = 0x200;     // NV areas and NV block files
constexpr uint32_t CNIP_DBG_BLOCKMEM = 0x400;  // block memory
constexpr uint32_t CNIP_DBG_SNTP = 0x10000;
constexpr uint32_t CNIP_DBG_K852 = 0x20000;
constexpr uint32_t CNIP_DBG_KDISCO = 0x40000;

extern uint32_t cnip_dbg_mask;
extern FILE* cnip_dbg_stream;  // null: standard output

uint32_t cnip_get_dbg_mask();
void cnip_set_dbg_mask(uint32_t mask);
void cnip_set_dbg_stream(FILE* stream);
// Releases heap memory that the stack handed out.
void cnip_free(void* p);

// Writes the operation's name and then the formatted text (which starts
// with ": ") when one of the bits is set in the debug mask.
void cnip_dbg_printf(uint32_t bits, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define CNIP_DBG(bits, ...)                                                       \
  do {                                                                            \
    if ((cnip_dbg_mask & (bits)) != 0) cnip_dbg_printf((bits), __func__, __VA_ARGS__); \
  } while (0)
// Lines of "%04x " and up to four "%02x " bytes, when a bit is set.
void cnip_dbg_hexdump(uint32_t bits, const void* data, size_t length);

// Task dispatching disabled for a scope: the short sections that the
// owner threads share with their callers (reference counts, counters).
struct CnipDispatchOff {
  CnipDispatchOff() { _Thread_Disable_dispatch(); }
  ~CnipDispatchOff() { _Thread_Enable_dispatch(); }
  CnipDispatchOff(const CnipDispatchOff&) = delete;
  CnipDispatchOff& operator=(const CnipDispatchOff&) = delete;
};

// ---------------------------------------------------------------- wire helpers

inline uint16_t cnip_rd16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t cnip_rd32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void cnip_wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void cnip_wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// The stored contexts keep their fields little-endian.
inline uint16_t cnip_rd16_le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t cnip_rd32_le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void cnip_wr16_le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void cnip_wr32_le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// ---------------------------------------------------------------- the common header

constexpr int CNIP_HDR_SIZE = 20;
constexpr int CNIP_EXTHDR_MAX = 12;
constexpr int CNIP_DIGEST_SIZE = 16;
constexpr int CNIP_PKT_SIZE_MAX = 0xFFFF;
constexpr int CNIP_PAYLOAD_MAX = CNIP_PKT_SIZE_MAX - CNIP_HDR_SIZE;

// Byte offsets in the header.
constexpr int CNIP_HDR_SIZE_OFS = 0;      // u16 packet size (digest not counted)
constexpr int CNIP_HDR_VERSION_OFS = 2;   // 1
constexpr int CNIP_HDR_TYPE_OFS = 3;
constexpr int CNIP_HDR_EXT_OFS = 4;       // extension header in 32-bit words, 0-3
constexpr int CNIP_HDR_FLAGS_OFS = 5;     // protocol flags
constexpr int CNIP_HDR_VENDOR_OFS = 6;    // u16 vendor code
constexpr int CNIP_HDR_SESSION_OFS = 8;   // u32 session id
constexpr int CNIP_HDR_SEQ_OFS = 12;      // u32 sequence number
constexpr int CNIP_HDR_TSTAMP_OFS = 16;   // u32 ms time stamp

constexpr uint8_t CNIP_VERSION = 1;
constexpr uint8_t CNIP_PF_PROTOCOL_MASK = 0x1F;  // 0 = CEA-709
constexpr uint8_t CNIP_PF_DIGEST = 0x20;         // a 16-byte MD5 digest follows the packet

// Packet types.
constexpr uint8_t CNIP_PKT_DATA = 0x01;
constexpr uint8_t CNIP_PKT_DEVREG = 0x03;
constexpr uint8_t CNIP_PKT_CM = 0x04;
constexpr uint8_t CNIP_PKT_SL = 0x06;
constexpr uint8_t CNIP_PKT_ACK = 0x07;
constexpr uint8_t CNIP_PKT_CR = 0x08;
constexpr uint8_t CNIP_PKT_STAT_REQ = 0x60;
constexpr uint8_t CNIP_PKT_DC_REQ = 0x63;
constexpr uint8_t CNIP_PKT_CM_REQ = 0x64;
constexpr uint8_t CNIP_PKT_SL_REQ = 0x66;
constexpr uint8_t CNIP_PKT_CR_REQ = 0x68;
constexpr uint8_t CNIP_PKT_STAT_RSP = 0x70;
constexpr uint8_t CNIP_PKT_DC = 0x71;
constexpr uint8_t CNIP_PKT_SEGMENT = 0x7F;

// ---------------------------------------------------------------- the message record

// An IPv4 address and UDP port in host order: a message's peer, a
// destination record, a multicast entry.
struct cnip_addr {
  uint32_t ip;
  uint16_t port;
  uint16_t spare;
};

constexpr uint32_t CNIP_MSG_TAG = 0x04711f00;

// Transport flags.
constexpr uint32_t CNIP_XPORT_UDP = 0x1;  // the transport may use UDP
constexpr uint32_t CNIP_XPORT_TCP = 0x2;  // send over TCP

// One CEA-852 packet with its bookkeeping.  The packet area holds the
// packet as it travels: the header, the extension header, the payload, and
// room behind it for the largest extension header and a digest, so that
// adding either never reallocates.
struct cnip_msg {
  cnip_msg* next;         // chain link; the owner of a chain sets it
  cnip_addr peer;         // sender of a received message, or the single destination
  uint32_t xport_flags;   // CNIP_XPORT_*; 0: the transport decides
  uint32_t escrow_time;   // ticks since start when it entered an escrow list
  uint16_t reply_req_id;  // request id, flags and segment number of the
  uint8_t reply_flags;    // request that this message answers
  uint8_t reply_seg;
  uint16_t dest_cnt;      // destination records the send uses
  uint16_t payload_len;   // bytes behind the header and extension header
  uint16_t digest_len;    // bytes behind the packet: 16 with a digest, else 0
  uint8_t* payload;       // start of the payload in the packet area
  uint32_t tag;           // CNIP_MSG_TAG while allocated, 0 once freed
  cnip_addr* dest_list;   // destinations; &peer for a single one
  uint8_t pkt[];          // the packet area
};

// Bytes a record takes beyond its payload: bookkeeping, header, and the
// room for an extension header and a digest (92 with 32-bit pointers).
constexpr size_t CNIP_MSG_OVERHEAD = offsetof(cnip_msg, pkt) + CNIP_HDR_SIZE + CNIP_EXTHDR_MAX + CNIP_DIGEST_SIZE;
// The pool's buffers hold a message with up to 66 bytes of payload (a data
// packet of a 64-byte frame and its CRC); longer ones come from the heap.
constexpr uint32_t CNIP_MSG_POOL_PAYLOAD = 66;
constexpr uint32_t CNIP_MSG_POOL_BUFFER = uint32_t(CNIP_MSG_OVERHEAD + CNIP_MSG_POOL_PAYLOAD);
constexpr uint32_t CNIP_MSG_POOL_COUNT = 100;  // made at pool creation
constexpr uint32_t CNIP_MSG_POOL_LIMIT = 300;  // records in use at most
static_assert(sizeof(void*) != 4 || CNIP_MSG_POOL_BUFFER == 158, "the record layout of the 32-bit board");

extern OssiBufPool* cnip_msg_pool_id;   // the shared pool, null when none
extern int pool_users;                  // open users of the pool
extern uint32_t cnip_msg_alloc_cnt;     // records in use
extern uint32_t cnip_msg_alloc_cnt_max; // most records in use since start

// 0, or -1 when the pool cannot be made.  The first user makes the pool.
int cnip_msg_pool_init();
// Releases one user; the last one destroys the pool.
void cnip_msg_pool_free();

// A record for a packet of the type with payload_len bytes of payload, its
// header written (size, version 1, type, the rest 0) and the payload left
// for the caller to write; null when the pool is full or memory is short.
// Data packets get transport flags CNIP_XPORT_UDP.
cnip_msg* cnip_alloc_msg(uint8_t type, int payload_len);
// A separate copy (its own destination record when the source sends to its
// own peer address; any other destination list stays shared), or null.
cnip_msg* cnip_clone_msg(const cnip_msg* msg);
// Returns the record to the pool; null does nothing.  A record without the
// tag is reported and not returned a second time.
void cnip_free_msg(cnip_msg* msg);
// Makes the extension header `size` bytes long (0-12, a multiple of 4),
// moving the payload behind it and fixing the packet size; the size, or -1.
int cnip_msg_add_exthdr(cnip_msg* msg, int size);

// ---------------------------------------------------------------- records of the bodies

constexpr int CNIP_DC_FIXED = 48;
constexpr int CNIP_DC_NID_MAX = 18;   // three 6-byte node ids
constexpr int CNIP_DC_NAME_MAX = 15;

// Device flags (local settings of a `cnip_dc`).
constexpr uint8_t CNIP_DEV_MD5 = 0x01;
constexpr uint8_t CNIP_DEV_ESCROW = 0x02;
constexpr uint8_t CNIP_DEV_AGGREGATION = 0x04;

// CN/IP flags (DC byte 4, CR byte 16).
constexpr uint8_t CNIP_CF_TCP = 0x02;
constexpr uint8_t CNIP_CF_MCAST = 0x04;

// The device configuration.  The fields up to the name travel in a DC; the
// device flags, time-outs and secret are local settings.
struct cnip_dc {
  uint32_t datetime;
  uint8_t cnip_flags;
  uint8_t router_type;
  uint8_t cea709_flags;
  uint8_t node_type;
  uint8_t mcast_cnt;  // 0 or 1
  uint8_t reserved;
  uint16_t cto;       // channel timeout, ms
  uint16_t nid_len;   // 0-18
  uint16_t port;
  uint32_t ip;
  uint32_t cm_datetime;
  uint32_t sl_datetime;
  uint32_t cs_ip;
  uint16_t cs_port;
  uint16_t spare;
  uint32_t ts_ip[2];    // primary and secondary time server
  uint16_t ts_port[2];
  uint32_t reserved2;
  cnip_addr mcast;
  uint8_t nid[CNIP_DC_NID_MAX];
  char name[CNIP_DC_NAME_MAX + 1];
  uint8_t dev_flags;
  uint8_t eto;          // escrow time-out, ms
  uint8_t ato;          // aggregation time-out, ms
  uint8_t secret[16];
  uint8_t spare2[3];
};

struct cnip_cm_entry {
  uint32_t ip;
  uint16_t port;
  uint16_t spare;
  uint32_t cr_datetime;
};

// The channel membership list.  The entry array is heap memory (malloc,
// realloc, free) of `capacity` entries.
struct cnip_cm {
  uint32_t datetime;
  uint32_t sl_datetime;
  uint32_t reserved;
  uint16_t count;
  uint16_t spare;
  cnip_cm_entry* entries;
  uint16_t capacity;
  uint16_t spare2;
};

struct cnip_sl_entry {
  uint32_t ip;
  uint16_t port;
  uint16_t spare;
};

// The send list; the entry array as in `cnip_cm`.
struct cnip_sl {
  uint32_t datetime;
  uint8_t count;
  uint8_t spare[3];
  cnip_sl_entry* entries;
  uint16_t capacity;
  uint16_t spare2;
};

// ---------------------------------------------------------------- channel routing information

// The routing information of one CEA-709 side (cnip_cri, cnip_nid, cnip_sn,
// cnip_dom) is shared with the CEA-709 sides below: firmware/include.

// The channel routing of one device.
struct cnip_cr {
  uint32_t datetime;
  uint16_t mcast_port;
  uint16_t ucast_port;
  uint32_t mcast_ip;
  uint32_t ucast_ip;
  uint8_t cnip_flags;
  uint8_t node_type;
  uint16_t spare;
  cnip_cri cri;
};

// A channel member's CR with what its storage keeps.
constexpr uint16_t CNIP_CRM_STORE = 0x0001;  // to be written to the member CR file
struct cnip_cr_member {
  cnip_cr cr;
  uint16_t block;
  uint16_t store_flags;
  uint32_t got_cm;  // datetime of the CM held when this CR came in
};

// Appends a node id; its index, or -1.
int cri_nid_add(cnip_cri* cri, const uint8_t* id);
int cri_nid_set(cnip_cri* cri, int index, const uint8_t* id);
// Appends a subnet/node item; its index, or -1 (record unchanged) when an
// index is out of range or memory runs out.
int cri_sn_add(cnip_cri* cri, uint8_t subnet, uint8_t node, int dom_idx, int nid_idx);
int cri_sn_set(cnip_cri* cri, int index, uint8_t subnet, uint8_t node, int dom_idx, int nid_idx);
// Appends a domain with both masks filled with the bytes given (0xFF: every
// subnet or group); its index, or -1.
int cri_dom_add(cnip_cri* cri, int len, const uint8_t* id, uint8_t subnet_fill, uint8_t group_fill);
int cri_dom_set(cnip_cri* cri, int index, int len, const uint8_t* id, uint8_t subnet_fill, uint8_t group_fill);
// Makes dst an independent copy of src; 0, or -1 when memory runs out (dst
// then partly updated, each array still matching its count).
int cri_copy(cnip_cri* dst, const cnip_cri* src);
// Frees the arrays and zeroes the record; 0.
int cri_clear(cnip_cri* cri);
// Copies up to three node ids into the DC; the bytes copied.
int cri_nid_to_dc(cnip_dc* dc, const cnip_cri* cri);
// The domain id in lower-case hex; an empty string when the buffer cannot
// hold it or the domain is empty.
char* cri_domtostr(const cnip_cri* cri, int index, char* buffer, int size);

// ---------------------------------------------------------------- requests, acknowledgements, segments, NAT

constexpr uint8_t CNIP_REQ_ALL_SEGS = 0x04;    // every segment from the one named
constexpr uint8_t CNIP_REQ_CLEAR_STAT = 0x08;  // statistics request: clear after answering

constexpr uint8_t CNIP_ACK_ACCEPTED = 0;
constexpr uint8_t CNIP_ACK_REJECTED = 3;
constexpr uint8_t CNIP_ACK_NOT_AVAILABLE = 4;

constexpr uint8_t CNIP_SEG_FLAG = 0x80;   // on every segment
constexpr uint8_t CNIP_SEG_LAST = 0x40;   // on the last one

struct cnip_req {
  uint32_t datetime;
  uint8_t flags;
  uint8_t seg;
  uint16_t req_id;
  uint32_t reserved;
  uint32_t ip;
  uint16_t port;
  uint16_t spare;
};

// The segment head (the first 8 bytes of a request record).
struct cnip_seg {
  uint32_t datetime;
  uint8_t flags;
  uint8_t seg;
  uint16_t req_id;
};

// The acknowledgement (the first 8 bytes of a request record).
struct cnip_ack {
  uint32_t datetime;
  uint8_t reason;
  uint8_t seg;
  uint16_t req_id;
};

// What a segment says: its head and, for segment 0, the type of the packet
// that was segmented.
struct cnip_seg_info {
  cnip_seg head;
  uint8_t type;
  uint8_t spare[3];
};

struct cnip_exthdr_nat {
  uint32_t priv_ip;
  uint32_t pub_ip;
  uint16_t priv_port;
  uint16_t last;
};

constexpr int CNIP_STAT_WORDS = 30;
constexpr int CNIP_STAT_SIZE = 4 * CNIP_STAT_WORDS;
constexpr uint32_t CNIP_STAT_UNKNOWN = 0xFFFFFFFF;

// ---------------------------------------------------------------- codecs

int cnip_calc_dc_pkt_size(const cnip_dc* dc);
int cnip_calc_cm_pkt_size(const cnip_cm* cm);
int cnip_calc_sl_pkt_size(const cnip_sl* sl);
int cnip_calc_cr_pkt_size(const cnip_cr* cr);

int cnip_dc_to_buffer(const cnip_dc* dc, uint8_t* buf, int len);
// Bytes used; 0 when the body's unicast IP address is 0 (the fixed fields
// are written all the same).  One multicast entry, 18 bytes of node ids
// and 15 characters of name are kept.
int cnip_buffer_to_dc(const uint8_t* buf, int len, cnip_dc* dc);
int cnip_cm_to_buffer(const cnip_cm* cm, uint8_t* buf, int len);
// 16 + 12n; 0 when the entry array cannot be grown (the record then has
// no entries).
int cnip_buffer_to_cm(const uint8_t* buf, int len, cnip_cm* cm);
int cnip_sl_to_buffer(const cnip_sl* sl, uint8_t* buf, int len);
int cnip_buffer_to_sl(const uint8_t* buf, int len, cnip_sl* sl);
int cnip_cr_to_buffer(const cnip_cr* cr, uint8_t* buf, int len);
// Bytes of the whole body; 0 when an array cannot be made or the body holds
// more elements than the record's counts.  Items with an index out of
// range are dropped.
int cnip_buffer_to_cr(const uint8_t* buf, int len, cnip_cr* cr);
// The 28-byte base alone: bytes 0-16 and 19 (and the zero bytes 22-23).
int cnip_cr_base_to_buffer(const cnip_cr* cr, uint8_t* buf, int len);
int cnip_buffer_to_cr_base(const uint8_t* buf, int len, cnip_cr* cr);
int cnip_stat_to_buffer(const uint32_t* words, uint8_t* buf, int len);
// Bytes read in whole words (at most 120); words not in the body become
// 0xFFFFFFFF.
int cnip_buffer_to_stat(const uint8_t* buf, int len, uint32_t* words);
// 20 with a port (and room), else 16; 0 when length is below 16.
int cnip_req_to_buffer(const cnip_req* req, uint8_t* buf, int len);
// 20 with the port from bytes 18-19 when the body holds them, 16 (port 0)
// when it holds 16 to 19 bytes, 0 below.
int cnip_buffer_to_req(const uint8_t* buf, int len, cnip_req* req);
int cnip_ack_to_buffer(const cnip_ack* ack, uint8_t* buf, int len);
int cnip_buffer_to_ack(const uint8_t* buf, int len, cnip_ack* ack);
int cnip_seg_to_buffer(const cnip_seg* seg, uint8_t* buf, int len);
int cnip_buffer_to_seg(const uint8_t* buf, int len, cnip_seg* seg);
int cnip_exthdr_nat_to_buffer(const cnip_exthdr_nat* nat, uint8_t* buf, int len);
int cnip_buffer_to_exthdr_nat(const uint8_t* buf, int len, cnip_exthdr_nat* nat);

// ---------------------------------------------------------------- allocators

cnip_msg* cnip_alloc_dc_devreg(const cnip_dc* dc, uint8_t type);  // 0x03 or 0x71
cnip_msg* cnip_alloc_cm_response(const cnip_cm* cm);
cnip_msg* cnip_alloc_sl_response(const cnip_sl* sl);
cnip_msg* cnip_alloc_cr_response(const cnip_cr* cr);
cnip_msg* cnip_alloc_stat_response(const uint32_t* words);
// Types 0x60, 0x63, 0x64, 0x66, 0x68: 20 bytes and vendor code 1 with a
// port, else 16 bytes and vendor code 0.
cnip_msg* cnip_alloc_request(const cnip_req* req, uint8_t type);
cnip_msg* cnip_alloc_acknowledge(const cnip_ack* ack);
// The head followed by a copy of `len` bytes of data.
cnip_msg* cnip_alloc_segment(const cnip_seg* seg, const uint8_t* data, int len);
// 0, or -1.
int cnip_msg_add_exthdr_nat(const cnip_exthdr_nat* nat, cnip_msg* msg);
// 0 and the record filled when the message has a NAT header whose private
// address and port are both set; else -1.
int cnip_msg_get_exthdr_nat(cnip_exthdr_nat* nat, const cnip_msg* msg);
// The segment number of a segment packet (info filled), or -1.
int cnip_msg_seg_0_info(const cnip_msg* msg, cnip_seg_info* info);

// ---------------------------------------------------------------- digest and compact CR

// Writes the digest behind the packet: MD5 over the packet (the caller has
// set CNIP_PF_DIGEST), 16 zero bytes and the secret.  Changes no length or
// flag; 0, or -1 for a record that is not a sound message.
int cnip_md5_calc(cnip_msg* msg, const uint8_t* secret);

// Run-length codes a mask of `bytes` bytes (at most 32) as nibbles; the
// coded length, or -1 when the code fills the whole output.
int cnip_deflate_cr_flags(const uint8_t* mask, int bytes, uint8_t* out, int out_size);
// The compact record of a CR body; its length, or -1 when the body is
// shorter than 28 bytes or than its counts, the output shorter than 18 or
// than the record, or the CR larger than the compact form holds (31
// domains, 4095 bytes, 255 node ids and items).
int cnip_deflate_cr_buffer(const uint8_t* body, int len, uint8_t* out, int out_size);
// The length the compact record of the CR will have, or -1 as above.
int cnip_calc_dflt_cr_pkt_size(const cnip_cr* cr);
// The full CR body length; unicast IP and port, date/time when asked for;
// -1 below 18 bytes, -71 for an unknown form.
int cnip_inflate_cr_buffer_info(const uint8_t* rec, int len, cnip_addr* addr, uint32_t* datetime);
// Copies node ids (as many bytes as fit); the bytes copied, -1 or -71.
int cnip_inflate_cr_buffer_nid(const uint8_t* rec, int len, uint8_t* out, int out_size);
// Rebuilds the CR body; its length, -22 when the record is short or
// inconsistent or the output too small, -71 for an unknown form.  Nothing
// is written on failure.
int cnip_inflate_cr_buffer(uint8_t* out, int out_size, const uint8_t* rec, int len);

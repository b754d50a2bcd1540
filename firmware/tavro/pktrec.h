// The records of stack packets (see tavro_pkt.h): the packet kinds and
// states, the outgoing and incoming packets with their descriptors, the
// indications and the packet queues.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/kdi/kdi_dev.h"
#include "firmware/ossi/ossi_buffer.h"

struct TavroUnitCtx;

// TavroPacketKind: byte 0 of every packet.
constexpr uint8_t TAVRO_PK_MSG_OUT = 0;
constexpr uint8_t TAVRO_PK_REQ_OUT = 1;
constexpr uint8_t TAVRO_PK_RESP_OUT = 2;
constexpr uint8_t TAVRO_PK_NV_OUT = 3;
constexpr uint8_t TAVRO_PK_NVPOLL_OUT = 4;
constexpr uint8_t TAVRO_PK_NVRESP_OUT = 5;
constexpr uint8_t TAVRO_PK_MSG_IN = 6;
constexpr uint8_t TAVRO_PK_REQ_IN = 7;
constexpr uint8_t TAVRO_PK_RESP_IN = 8;
constexpr uint8_t TAVRO_PK_NV_IN = 9;
constexpr uint8_t TAVRO_PK_NVPOLL_IN = 10;
constexpr uint8_t TAVRO_PK_NVRESP_IN = 11;
constexpr uint8_t TAVRO_PK_ONLINE = 13;
constexpr uint8_t TAVRO_PK_OFFLINE = 14;
constexpr uint8_t TAVRO_PK_RESET_BEGIN = 15;
constexpr uint8_t TAVRO_PK_WINK = 16;
constexpr uint8_t TAVRO_PK_RESET_DONE = 17;
constexpr uint8_t TAVRO_PK_NV_DEFINED = 18;
constexpr uint8_t TAVRO_PK_NV_REMOVED = 19;
constexpr uint8_t TAVRO_PK_NV_INFO = 20;
// A received data packet (message, request, response, NV update or poll).
constexpr bool tavro_pk_in(uint8_t kind) { return kind >= TAVRO_PK_MSG_IN && kind <= TAVRO_PK_NVRESP_IN; }

// Completion status of an outgoing packet.
constexpr uint8_t TAVRO_ST_PREPARED = 0;
constexpr uint8_t TAVRO_ST_QUEUED = 1;
constexpr uint8_t TAVRO_ST_TAKEN = 2;
constexpr uint8_t TAVRO_ST_FAILED = 8;
constexpr uint8_t TAVRO_ST_SUCCEEDED = 9;

// Service types.
constexpr uint8_t TAVRO_SVC_ACKD = 0;
constexpr uint8_t TAVRO_SVC_REPEATED = 1;
constexpr uint8_t TAVRO_SVC_UNACKD = 2;
constexpr uint8_t TAVRO_SVC_REQUEST = 3;

// Room in front of the data for the protocol headers (the NV response adds
// four more bytes for the NV index or selector).
constexpr size_t TAVRO_HEAD_ROOM = 32;
constexpr size_t TAVRO_ADDR_SIZE = 12;

// The head of every packet: the kind, and the queue link.
struct TavroPacketHead {
  uint8_t kind;
  TavroPacketHead* link;
};

struct TavroMsgOut;
struct TavroMsgIn;
// The completion routine of a packet the stack sends for itself: called
// with a response as it arrives (0: the routine took it; otherwise the
// stack releases it), and once with no response when the transaction has
// ended (the packet's status tells how); the routine then owns the packet.
using TavroCompletionFn = int (*)(TavroMsgOut* packet, TavroMsgIn* response, uintptr_t user);

// The transport's lists a packet can be on (TavroMsgOut::list).
constexpr uint8_t TAVRO_XL_NONE = 0;
constexpr uint8_t TAVRO_XL_ACTIVE = 1;
constexpr uint8_t TAVRO_XL_WAITING = 2;
constexpr uint8_t TAVRO_XL_PENDING = 3;
constexpr uint8_t TAVRO_XL_SLOW = 4;

struct TavroMsgOut {
  TavroPacketHead head;
  uint8_t priority;
  uint8_t authenticated;
  uint8_t service;
  uint8_t dest[TAVRO_ADDR_SIZE];  // explicit destination (address index < 0)
  uint8_t domain_id[6];
  uint8_t src_subnet;
  uint8_t src_node;     // node number in bits 1-7
  uint8_t domain_length;
  uint16_t length;      // of the data; of the frame once headers are written
  int16_t nv_index;     // -1 for messages and requests
  int32_t addr_index;   // -1: the explicit destination
  uint8_t* data;        // moves backwards as headers are written
  uint8_t code;
  uint8_t dev_index;
  KdiHandle handle;
  TavroUnitCtx* dev;
  uint8_t status;
  uint16_t alloc_length;
  uint16_t zero;
  uint8_t* start;       // the first data byte behind the descriptor
  uint32_t app[2];      // left to the application, cleared at preparation
  uint8_t alias;
  uint8_t by_stack;     // the buffer came from msgOutBuffer
  uint8_t confirmed;
  TavroMsgOut* primary;
  int16_t alias_index;  // of an alias copy
  int32_t alias_count;
  uint8_t merged_status;
  TavroCompletionFn completion;  // null: the packet goes back to the application
  uintptr_t completion_user;
  uint8_t domain_key[6];         // of the domain it leaves on
  TavroMsgIn* originator;        // a received request this one relays
  // ---- the transport's working fields
  uint8_t* header;      // the TPDU/SPDU header byte in the frame, or null
  uint32_t expiry;      // ticks, while on the transmit timer list
  uint8_t members[8];   // group members that answered (0-63)
  uint8_t received;
  uint8_t expected;
  uint8_t timer_index;
  uint8_t retries;      // left
  uint8_t slow;
  uint8_t list;         // TAVRO_XL_*
  uint8_t timed;        // on the transmit timer list
  uint16_t list_key;
  TavroMsgOut* lnext;
  TavroMsgOut* lprev;
  TavroMsgOut* tnext;   // towards the earliest expiry
  TavroMsgOut* tprev;
  uint8_t head_room[TAVRO_HEAD_ROOM];
};

struct TavroRespOut {
  TavroPacketHead head;
  uint8_t code;
  uint8_t* cur;         // moves backwards as headers are prepended
  uint16_t cur_length;
  TavroMsgIn* request;
  int16_t nv_index;     // -1 for kind 2
  uint16_t alloc_length;
  uint8_t* data;
  uint32_t zero;
  uint8_t confirmed;
  uint8_t head_room[TAVRO_HEAD_ROOM];
};

// Receive-record states.
constexpr uint8_t TAVRO_RS_REQ_PROCESSING = 1;
constexpr uint8_t TAVRO_RS_REQ_AUTH = 2;
constexpr uint8_t TAVRO_RS_REQ_DELIVERED = 3;
constexpr uint8_t TAVRO_RS_REQ_DELIVERED_OUT = 4;
constexpr uint8_t TAVRO_RS_REQ_DONE = 5;
constexpr uint8_t TAVRO_RS_MSG_PROCESSING = 6;
constexpr uint8_t TAVRO_RS_MSG_AUTH = 7;
constexpr uint8_t TAVRO_RS_MSG_DELIVERED = 8;
constexpr uint8_t TAVRO_RS_MSG_DELIVERED_OUT = 9;
constexpr uint8_t TAVRO_RS_MSG_DONE = 10;
constexpr uint8_t TAVRO_RS_RESP_DELIVERED = 12;

// The addressing byte of a received packet.
constexpr uint8_t TAVRO_AB_DOMAIN = 0x01;
constexpr uint8_t TAVRO_AB_FLEX = 0x02;
constexpr uint8_t TAVRO_AB_LOCAL = 0x10;  // a turnaround: bits 2-3 and above read 4

struct TavroMsgIn {
  TavroPacketHead head;
  uint8_t code;
  uint8_t service;
  uint8_t authenticated;
  uint8_t addr_byte;    // bit 0 domain index, bit 1 flex domain, bits 2-3 address format
  uint8_t src_subnet;
  uint8_t src_node;     // node number in bits 1-7
  uint8_t dest[8];      // subnet or group; node; or subnet and unique id
  uint16_t length;      // bytes left from the data pointer
  uint8_t* data;
  TavroRespOut* response;
  int16_t nv_index;
  int16_t nv_selector;
  uint8_t nm;           // handed on by network management
  uint8_t dev_index;
  KdiHandle handle;
  TavroUnitCtx* dev;
  uint8_t* frame;       // the frame behind the descriptor
  uint16_t frame_length;
  uint8_t rcv_state;    // TAVRO_RS_*
  uint8_t drop_on_confirm;
  uint8_t confirmed;
  // ---- the receive side's fields
  uint8_t status[3];    // trailer status bytes 0-2
  uint8_t own_subnet;
  uint8_t own_node;
  uint8_t key[6];
  uint8_t challenge[8];
  uint8_t member;
  uint8_t std_size;
  uint8_t ack_again;
  uint8_t in_list;
  uint16_t apdu_length;
  uint8_t* apdu;
  uint32_t time_received;
  uint32_t rcv_timer;
  uint32_t alloc_size;  // data bytes behind the descriptor
  TavroMsgOut* originator;  // the local request this record carries, or its response
  TavroMsgIn* newer;
  TavroMsgIn* older;
  TavroMsgOut* request;     // of a received response
};

// Indications (13-17), and NV indications (18-20) with the NV index.
struct TavroIndication {
  TavroPacketHead head;
  KdiHandle handle;
  uint16_t nv_index;
  uint8_t confirmed;
};

struct PacketQueue {
  TavroPacketHead* head;
  TavroPacketHead* tail;
};

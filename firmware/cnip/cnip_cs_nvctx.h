// The configuration server's stored state.  The server context (its flag
// bits and the list of channel UIDs) lives in records of the CN/IP NV area
// 511; each channel with its members and their channel routing lives in an
// NV block file whose id is the channel's UID (768 blocks of 64 bytes).  A
// volatile server opens the same stores with id -1 (RAM only).
//
// Formats (numbers little-endian, written and read byte by byte):
//
// NV area 511, record 1, the context (200 bytes):
//    0 u32 0 | 4 u32 number of channels | 8 u16 record of the channel list
//   10 u16 server flags without bits 2 and 15 | 12-199 zero.
// The channel list record: one u32 UID per ordinary channel, in index
// order (stored channels beyond the server's maximum are kept at its end).
//
// Channel file records; byte 0 is the type:
//   type 1, channel (120 bytes): 0 type | 1 0 | 2 MD5 flag | 3 0 |
//     4 u32 channel timeout ms | 8 u32 primary SNTP IP | 12 u32 port |
//     16 u32 secondary SNTP IP | 20 u32 port | 24 secret[16] | 40 name[16] |
//     56 u32 CM datetime | 60 u32 SL datetime | 64-119 zero.
//   type 2, member (60 bytes): 0 type | 1 0 | 2 u16 port | 4 u32 UID |
//     8 u32 IP | 12 u32 NAT IP | 16 u16 NAT port (0: the port) |
//     18 u16 flags | 20 u32 DC datetime | 24 u32 committed CM datetime |
//     28 u32 committed SL datetime | 32 u32 multicast IP | 36 u16 multicast
//     port | 38-43 zero | 44 name[16].
//   type 3, member CR: the CR body in the compact form (cnip.h), byte 0 = 3.
//
// Older stores still read: a server without a context adopts the channel
// of NV area 257 (the single-channel layout), and a channel whose file is
// still the version-1 NV area of its UID is converted.  The conversion
// first writes the converted channel whole into a staging block file
// (id 0x02000000 + UID, in the user partition), then removes the old area
// and copies the staging file into the channel's file, and removes the
// staging file last; a start that finds a staging file beside a block
// file finishes the copy, so a power loss at any point loses nothing.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_ctx.h"

constexpr int32_t CNIP_CS_NV_CTX_ID = 511;
constexpr int32_t CNIP_CS_NV_OLD_ID = 257;
constexpr uint32_t CNIP_CS_CTX_REC_SIZE = 200;
constexpr uint32_t CNIP_CS_CHNL_BLOCKS = 768;
constexpr uint32_t CNIP_CS_CHNL_BLOCKSIZE = 64;
constexpr uint32_t CNIP_CS_CHNL_REC_SIZE = 120;
constexpr uint32_t CNIP_CS_MEMBER_REC_SIZE = 60;
constexpr uint8_t CNIP_CS_REC_CHNL = 1;
constexpr uint8_t CNIP_CS_REC_MEMBER = 2;
constexpr uint8_t CNIP_CS_REC_CR = 3;
constexpr uint32_t CNIP_CS_V1_SIZE = 7260;
constexpr uint32_t CNIP_CS_V1_MEMBERS = 200;
constexpr uint32_t CNIP_CS_STAGING_ID = 0x02000000;

int cnip_cs_nvctx_read(cnip_cs_ctx* cs);
int cnip_cs_nvctx_sync(cnip_cs_ctx* cs);
void cnip_cs_nvctx_close(cnip_cs_ctx* cs);
int cnip_cs_nvctx_chnl_read(cnip_cs_ctx* cs, cnip_chnl* chnl, uint32_t uid);
int cnip_cs_nvctx_chnl_write(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_nvctx_member_write(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
int cnip_cs_nvctx_member_read(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec);
// Deletes the member's member and CR records and clears both numbers.
void cnip_cs_nvctx_member_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
void cnip_cs_nvctx_cr_del(cnip_cs_ctx* cs, cnip_chnl* chnl, cnip_devctx* dev);
int cnip_cs_nvctx_cr_write(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t* rec, const uint8_t* body, int len);
int cnip_cs_nvctx_cr_size(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec);
int cnip_cs_nvctx_cr_read(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec, uint8_t* buffer, int len);
// The node ids of a stored CR (at most 18 bytes); the bytes copied.
int cnip_cs_nvctx_cr_nid(cnip_cs_ctx* cs, cnip_chnl* chnl, uint16_t rec, uint8_t* out, int len);
int cnip_cs_nvctx_chnl_del(cnip_cs_ctx* cs, cnip_chnl* chnl);
int cnip_cs_cmp_devctx_uid(const cnip_devctx* a, const cnip_devctx* b);

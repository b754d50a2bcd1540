// The CEA-852 device's stored context: what a restarted device comes back
// into its channel with (session, DC, CM, SL, its own CR in NV area
// 256 + 4 x instance; the members' CRs, with instance flag 0x80, in NV
// block file 259 + 4 x instance), written as a whole on every sync with a
// rate limit for routine changes.  Nothing is stored for a volatile
// instance (flag 0x20).
//
// Image (little-endian, behind the NV area's own header): a 176-byte head
// {session id u32, request id u16, 0xFFFF, the DC (116 bytes), CM
// datetime, CM SL datetime, 0, CM count u16, 0 u16, CM capacity u32, SL
// datetime, SL count u8, 3 bytes, SL capacity u32, the own CR's first 20
// bytes}, the SL entries (8 bytes each, the capacity of them), the CM
// entries (12 bytes each), then a TLV list {type, 0, length u16 high byte
// first (the 4 bytes counted), value}: type 1 is the own CR in wire form
// padded with 0xFF to the multiple of 128 above its length + 4, type 0
// ends the list.  The channel's secret is part of the DC image: it is kept
// in the board's flash only and never printed.
//
// Member CR file: 512 blocks of 64 bytes, one record per member: its CR in
// compact form with the first byte 1.
#pragma once

#include <cstdint>

struct cnip_ccrtr_inst;

constexpr int CNIP_NVCTX_SYNC_NOW = 0;
constexpr int CNIP_NVCTX_SYNC_RATELIMIT = 1;

constexpr uint32_t CNIP_NVCTX_AREA_BASE = 256;  // + 4 x instance
constexpr uint32_t CNIP_NVCTX_CR_FILE_BASE = 259;
constexpr int CNIP_NVCTX_HEAD = 176;
constexpr int CNIP_NVCTX_DC_OFS = 8;
constexpr int CNIP_NVCTX_DC_SIZE = 116;
constexpr uint32_t CNIP_NVCTX_CR_BLOCKS = 512;
constexpr uint32_t CNIP_NVCTX_CR_BLOCKSIZE = 64;
constexpr uint8_t CNIP_NVCTX_TLV_END = 0;
constexpr uint8_t CNIP_NVCTX_TLV_CR = 1;
constexpr uint8_t CNIP_NVCTX_REC_CR = 1;  // first byte of a member CR record
constexpr int32_t CNIP_NVCTX_DIR_CHANGED = -10000;

// The length of the TLV record that holds a CR of that wire length.
constexpr int cnip_nvctx_tlv_len(int cr_len) { return ((cr_len + 4) / 128) * 128 + 128; }

// Sets the DC defaults and loads the context; the image size, 0 when
// volatile, -1 on failure.
int cnip_ccrtr_nvctx_read(cnip_ccrtr_inst* inst);
// The image size when written, 0 when volatile or postponed, -1.
int cnip_ccrtr_nvctx_sync(cnip_ccrtr_inst* inst, int mode);
// 1 when the device's CM differs from the one in the image, else 0.
int cnip_ccrtr_nvctx_cm_changed(cnip_ccrtr_inst* inst, const void* image);
// The member CRs loaded, 0 when none, negative on failure.
int cnip_ccrtr_nvctx_chnl_cr_read(cnip_ccrtr_inst* inst);
// Bytes stored, 0 when not stored, negative on failure.
int cnip_ccrtr_nvctx_cr_write(cnip_ccrtr_inst* inst, int index, int lazy);
// Deletes the member's stored record; 0.
int cnip_ccrtr_nvctx_cr_del(cnip_ccrtr_inst* inst, int index);
// Member CRs written, negative when no file is open.
int cnip_ccrtr_nvctx_chnl_cr_write(cnip_ccrtr_inst* inst, int lazy);
// Releases the NV area (after its last write-back) and the image.
void cnip_ccrtr_nvctx_release(cnip_ccrtr_inst* inst);
// Closes the member CR file and removes it.
void cnip_ccrtr_nvctx_chnl_cr_remove(cnip_ccrtr_inst* inst);

// What the network-management files share (on the stack task): the
// working record of a request's answer, the checks every command makes,
// and the bodies that network management, extended management and the
// routing modules run alike.
#pragma once

#include <cstdint>

struct TavroMsgIn;
struct TavroUnitCtx;
struct TavroNvCfgBlock;

// Extended management's place among the open units, which the service
// pin message starts again.
extern int32_t iNmInstallUnitIndex;

// The working record of one request: the response code and data, and
// whether anything is answered.
constexpr uint32_t NM_MAX_DATA = 256;
struct NmWork {
  uint8_t code;
  uint8_t send;     // 0: no answer
  uint8_t handed;   // the request went on to the application, which answers
  uint16_t length;
  uint8_t data[NM_MAX_DATA];
};
// A request's big-endian fields, and the answer's.
inline uint32_t NmBe16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t NmBe32(const uint8_t* p) { return NmBe16(p) << 16 | NmBe16(p + 2); }
void NmPut(NmWork* w, uint8_t byte);
void NmPut16(NmWork* w, uint32_t value);
void NmPutBytes(NmWork* w, const uint8_t* p, uint32_t n);

// Last errors.
constexpr uint8_t NM_ERR_DOMAIN = 138;
constexpr uint8_t NM_ERR_ADDRESS = 141;
constexpr uint8_t NM_ERR_NV = 147;
constexpr uint8_t NM_ERR_AUTH = 160;

// The domain index a request arrived on; -1 for the flex domain and for a
// request the node sent itself.
int32_t NmReceptionDomain(const TavroMsgIn* r);
// A configured node that wants authenticated management refuses r: true
// (last error 160 recorded) when r may not be served.
bool NmAuthRefused(TavroMsgIn* r);

// The bodies shared with extended management and the routing modules.
// Set Node Mode on one node: writes the response code into *code and
// returns 1 when it is answered, 0 when not (a reset, or no memory).
int NmSetNodeMode(TavroUnitCtx* dev, const uint8_t* data, uint32_t length, uint8_t* code, TavroMsgIn* request);
// -1 refused (bad index), 0 answered, 1 not answered.
int LeaveDomain(TavroUnitCtx* dev, int32_t index, int32_t reception, int persist);
// Replaces a defined NV's configuration block (moving its selector).
void UpdateNv(const TavroNvCfgBlock* cfg, int32_t index, TavroUnitCtx* dev);
// Binds an alias to a primary (0xFFFF frees it): 1 done, 0 failed.
int UpdateAlias(const TavroNvCfgBlock* cfg, uint16_t primary, int32_t alias, TavroUnitCtx* dev);
// The 15-byte Query Domain layout.
void _QueryDomain(TavroUnitCtx* dev, int32_t index, uint8_t* out15);
// Takes an indication element for the device (null when none is free),
// and hands it on: to whoever listens, else back to its pool.
struct TavroIndication* NmTakeIndication(TavroUnitCtx* dev);
void NmGiveIndication(TavroUnitCtx* dev, struct TavroIndication* ind, uint8_t kind, uint16_t nv_index = 0);
// A request's index of an NV or alias: one byte, or 255 and two bytes
// big-endian.  The bytes it took in *used; false when the data is short.
bool NmIndex(const uint8_t* data, uint32_t length, uint32_t* index, uint32_t* used);

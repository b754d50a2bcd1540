// The escape-message convention as the application's management modules
// (0x82, 0x8C, 0x8D, 0x8E, 0x90) use it: which requests a module takes,
// and the answer it sends.  A request is taken when its message code is
// one the module serves, its data bytes sum to 0, the node's
// authentication rule lets it through and data byte 0 is the module id;
// byte 1 is the command and the last byte the checksum.  Answers are
// responses with code 0x3D and the command's data, or 0x1D.
#pragma once

#include <cstdint>

#include "firmware/tavro/escmod.h"

struct TavroMsgIn;

// The largest answer of these modules.
constexpr uint32_t MGMT_ANSWER_MAX = 256;
// The most data an answer carries that every port can send, whatever the
// domain and whoever asked: the chip's smallest transmit buffer (260
// bytes, two of them its own) holds a frame of 257 bytes, of which a
// response's headers take up to 15 (the frame header, the source, the
// destination of an answer to a group member, a 6-byte domain, the
// session header) and its code one.  A larger answer never leaves.
constexpr uint32_t MGMT_ANSWER_FITS = 241;

struct MgmtAnswer {
  uint8_t code = ESC_OK;
  uint32_t length = 0;
  uint8_t data[MGMT_ANSWER_MAX] = {};

  void u8(uint32_t v) {
    if (length < MGMT_ANSWER_MAX) data[length++] = uint8_t(v);
  }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void bytes(const void* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) u8(static_cast<const uint8_t*>(p)[i]);
  }
  // A failure: code 0x1D and, for a module whose failures carry them,
  // that many data bytes of 0.
  void fail(uint32_t data_bytes = 0) {
    code = ESC_FAILED;
    length = 0;
    for (uint32_t i = 0; i < data_bytes; ++i) u8(0);
  }
};

// 1 when the request is the module's to take: code 0x7D (or 0x3D too when
// also_ok), sum 0, authentication, module id, and a command byte.
int MgmtTakes(TavroMsgIn* request, uint8_t module, bool also_ok = false);
// Sends the answer and confirms the request: 0, or 1 (the request is not
// taken) when no response packet can be had.
int MgmtAnswerSend(TavroMsgIn* request, const MgmtAnswer& answer);
// Big-endian fields of a request's data.
uint32_t MgmtBe32(const uint8_t* p);
uint16_t MgmtBe16(const uint8_t* p);

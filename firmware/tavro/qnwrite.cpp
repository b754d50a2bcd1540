/*
 * Hands one frame to the chip through KDI and tells the extension modules how it went. WriteQn
 * takes success to mean that KDI accepted the call and wrote the full length; anything else is
 * counted, passed to report_write, posted as a transmit error and returned as -1.
 */
#include "firmware/kdi/kdi.h"
#include "firmware/tavro/qnwrite.h"

#include <cstdio>

#include "firmware/tavro/errreport.h"
#include "firmware/tavro/extmod.h"
#include "firmware/tavro/tavro_ctx.h"

namespace {

constexpr uint32_t kWriteTimeout = 8;

// The event carries the caller's frame pointer, not a copy made here.
void post_frame(TavroUnitCtx* dev, uint32_t event, const uint8_t* frame, uint32_t length, uint32_t result) {
  TavroExtFrame f{dev->index, frame, length, result};
  TavroExtModulePostEventDevice(dev->index, event, &f, 1);
}

// What the chip's refusal means.  A frame the chip cannot take (too big
// for its buffer, or taken only in part) fails on its own; the others say
// the chip or its driver is broken, and the board resets.
void report_write(uint32_t result, bool short_write) {
  char text[96];
  // Must come before the switch: a short write arrives with KDI_OK, which would otherwise fall
  // into the unknown-code case.
  if (short_write) {
    _ErrorFunctionLong(0x00030004,
                       "Bytes written by KdiWritePacket() in WriteQn() does not match bytes that should have been "
                       "written");
    return;
  }
  switch (result) {
    case KDI_ERROR_INVALID_HANDLE:
      _ErrorFunctionLong(0x03030002,
                         "According to KdiWritePacket(), a bad QN handle was given in WriteQn() "
                         "(KDI_ERROR_INVALID_HANDLE)");
      break;
    case KDI_ERROR_OUT_OF_RANGE:
      _ErrorFunctionLong(0x03030005,
                         "Argument given to KdiWritePacket() in WriteQn() was not in permitted range "
                         "(KDI_ERROR_OUT_OF_RANGE)");
      break;
    case KDI_ERROR_CRITICAL_SECTION:
      _ErrorFunctionLong(0x03030003,
                         "A critical section error occured during KdiWritePacket() in WriteQn() "
                         "(KDI_ERROR_CRITICAL_SECTION)");
      break;
    case KDI_ERROR_BUFFER_SIZE:
      _ErrorFunctionLong(0x00030006,
                         "KdiWritePacket() in WriteQn() Cannot write to QN since Xmit-Buffer is to small "
                         "(KDI_ERROR_BUFFER_SIZE)");
      break;
    // A full queue or a timeout raises no error report, but WriteQn still counts it, posts the
    // event and returns -1.
    case KDI_ERROR_QUEUE_FULL:
    case KDI_ERROR_TIMEOUT:
      break;
    default:
      std::snprintf(text, sizeof text, "Unknown error code 0x%x returned by KdiWritePacket() in WriteQn()",
                    unsigned(result));
      _ErrorFunctionLong(0x03030001, text);
      break;
  }
}

}  // namespace

int WriteQn(TavroUnitCtx* dev, const uint8_t* frame, uint32_t length) {
  uint32_t written = 0;
  uint32_t r = KdiWritePacket(dev->handle, frame, length, &written, dev->xmt_flags, kWriteTimeout);
  if (r == KDI_OK && written == length) {
    ++dev->stats.counters[7];
    post_frame(dev, TAVRO_EXT_FRAME_SENT, frame, length, 0);
    return 0;
  }
  ++dev->svc.xmt_errors;
  // KDI_OK at this point can only mean that the written count differed from the length.
  report_write(r, r == KDI_OK);
  post_frame(dev, TAVRO_EXT_XMIT_ERROR, frame, length, r);
  return -1;
}

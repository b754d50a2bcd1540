#include "platform/bootloader/telnet.h"

namespace bootloader::telnet {
namespace {

constexpr uint8_t kSe = 240;    // end of a subnegotiation
constexpr uint8_t kSb = 250;    // start of one
constexpr uint8_t kWill = 251;  // WILL, WONT, DO, DONT: 251-254, an option follows

}  // namespace

size_t decode(Decoder* d, const uint8_t* in, size_t n, hw::uart1::LineByte* out) {
  using At = Decoder::At;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    switch (d->at) {
      case At::Data:
        if (b == kIac) {
          d->at = At::Iac;
        } else {
          out[k++] = hw::uart1::LineByte{b, 0};
        }
        break;
      case At::Iac:
        d->at = At::Data;
        if (b == kIac) {
          out[k++] = hw::uart1::LineByte{kIac, 0};
        } else if (b == kBrk) {
          out[k++] = hw::uart1::LineByte{0, hw::uart1::kBreak};
        } else if (b >= kWill) {
          d->at = At::Option;
        } else if (b == kSb) {
          d->at = At::Sub;
        }
        // Any other command (NOP, AYT, IP, ...) means nothing on a serial line.
        break;
      case At::Option:
        d->at = At::Data;
        break;
      case At::Sub:
        if (b == kIac) d->at = At::SubIac;
        break;
      case At::SubIac:
        d->at = b == kSe ? At::Data : At::Sub;
        break;
    }
  }
  return k;
}

size_t encode(const uint8_t* in, size_t n, uint8_t* out) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    out[k++] = in[i];
    if (in[i] == kIac) out[k++] = kIac;
  }
  return k;
}

}  // namespace bootloader::telnet

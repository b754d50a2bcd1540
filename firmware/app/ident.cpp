/*
 * Answers who the device is, from three sources: system tags in flash, the ports, and the header
 * values of the running image. The vendor, device and platform ids are read from their tags on
 * demand and kept in RAM; the device id then selects a row in the name, menu and prefix tables,
 * and the platform id decides whether a product code is built. The serial number falls back from
 * its tag to a port's unique id, and its byte form is parsed back from the finished text. A
 * startup hook clears the cached ids and the transceiver code string, which has to be filled again
 * before the product code is complete.
 */
#include "firmware/app/ident.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi.h"
#include "firmware/routing/ports.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/nodestate.h"

char sTransceiverCodeString[16] = {};

const char* const sBitrate[15] = {"0.6",   "1.2",   "2.4", "4.9",  "9.8",  "19.5", "39.1",   "78.1",
                                  "156.3", "312.5", "625", "1250", "2500", "5000", "unknown"};

const char* const sXcverName[11] = {"none",   "unknown",  "FT-10",      "RS-485", "XF/TP-1250", "PLT-22",
                                    "XF/TP-78", "FiberOptic", "IP-852", "FT",      "VBACKPLANE"};

const char* const sProductNameString[17] = {
    "unknown", "Ambrel", "Dravel",     "Quessa",     "Brisa",           "Tolvane", "Sarnel", "Ferrin",   "Dravel Max",
    "Mestor",  "Brisa",  "Dravel Max", "Mestor Max", "Mestor Max Trio", "Pirsk",   "Gantel", "Brisa Duo"};
const char* const sProductMenuString[17] = {"unknown",    "Ambrel", "Dravel",     "Quessa", "Brisa",    "Tolvane",
                                            "Sarnel",     "Ferrin", "Dravel Max", "Mestor", "Brisa",    "Dravel Max",
                                            "Mestor Max", "Brisa",  "Pirsk",      "Gantel", "Brisa Duo"};

namespace {

constexpr uint32_t kTagVendorId = 1;
constexpr uint32_t kTagDeviceId = 2;
constexpr uint32_t kTagPlatformId = 15;
constexpr uint32_t kSerialTag = 14;

uint16_t uwPlatformId = 0;
uint16_t uwDeviceId = 0;
uint16_t uwVendorId = 0;

// Zero doubles as the mark for "not read yet", so only a non-zero id stops further tag reads. The
// tag must deliver exactly two bytes, low byte first: 0x34, 0x12 becomes 0x1234. Any other length
// leaves the cache at 0.
uint16_t cached_id(uint16_t* cache, uint32_t tag) {
  if (*cache == 0) {
    uint8_t b[2] = {};
    if (_systag_read(tag, b, 2) == 2) *cache = uint16_t(b[0] | b[1] << 8);
  }
  return *cache;
}

// Channel code -> transceiver id (0: none).
constexpr uint32_t kChnl2Xcvr[15] = {0, 114, 115, 201, 9, 10, 14, 15, 1105, 1106, 0, 110, 1214, 1215, 2001};

// The row of sXcverName for each transceiver kind 0..10.
constexpr uint8_t kXcverRow[11] = {0, 3, 6, 4, 2, 9, 5, 7, 8, 10, 5};
// The product code's prefix by device id.
constexpr const char* kProductPrefix[17] = {"UNK", "AMB", "DRV", "QSA", "BRS",  "TOL", "SAR", "FER", "DMX",
                                            "MST", "BRS", "DMX", "MSX", "MST3", "PRK", "GNT", "BRD"};
// The four suffixes (variants 1 to 4).
constexpr const char* kProductSuffix[4] = {"-IP", "-IP3", "-IPR", ""};

// One buffer per text, so a serial number and a version can be held side by side. Serial2Array
// refills g_serial as well, through GetSerialString.
char g_serial[64];
char g_code[16];
char g_version[32];
char g_date[64];

// Keeps the index inside the 17-row tables: device id 16 uses the last row, 17 and above use row
// 0, as an unset id does.
uint32_t device_row() {
  uint16_t id = GetDeviceId();
  return id <= 16 ? id : 0;
}

}  // namespace

uint16_t GetPlatformId() { return cached_id(&uwPlatformId, kTagPlatformId); }
uint16_t GetDeviceId() { return cached_id(&uwDeviceId, kTagDeviceId); }
uint16_t GetVendorId() { return cached_id(&uwVendorId, kTagVendorId); }

void BootForgetIds() {
  uwPlatformId = 0;
  uwDeviceId = 0;
  uwVendorId = 0;
}

// Several ids share a channel code, so the way back through Chnl2Xcvr is not exact: 210 gives 3,
// and 3 gives 201; 1101 gives 8, and 8 gives 1105. An id without a code gives 0.
uint8_t Xcvr2Chnl(uint32_t xcvr_id) {
  switch (xcvr_id) {
    case 114:
      return 1;
    case 115:
      return 2;
    case 201:
    case 210:
      return 3;
    case 9:
      return 4;
    case 10:
      return 5;
    case 14:
      return 6;
    case 15:
      return 7;
    case 1101:
    case 1105:
      return 8;
    case 1102:
    case 1106:
      return 9;
    case 110:
      return 11;
    case 1214:
      return 12;
    case 1215:
      return 13;
    case 2001:
      return 14;
    default:
      return 0;
  }
}

uint32_t Chnl2Xcvr(uint32_t code) {
  // The mask comes before the range check, so 0x103 counts as code 3 and gives 201.
  uint32_t c = code & 0xFF;
  return c < 15 ? kChnl2Xcvr[c] : 0;
}

const char* GetBitrateStr(uint32_t index) { return index < 15 ? sBitrate[index] : "unknown"; }

// Takes a transceiver kind, numbered as for GetTransceiverName, not an index into sBitrate.
const char* GetDefaultBitrateString(uint32_t kind) {
  switch (kind) {
    case 1:
      return "39.1";
    case 2:
    case 4:
    case 5:
      return "78.1";
    case 3:
    case 7:
    case 9:
    case 10:
      return "1250";
    case 6:
      return "156.3";
    default:
      return "unknown";
  }
}

// The kind goes through kXcverRow first because the names are stored in another order: kind 4 maps
// to row 2, "FT-10". Kinds above 10 take row 1, "unknown".
const char* GetTransceiverName(uint32_t kind) { return sXcverName[kind < 11 ? kXcverRow[kind] : 1]; }

const char* GetSerialString() {
  // The default is set first and stays when neither the tag nor a port gives an id.
  std::snprintf(g_serial, sizeof g_serial, "Unknown");
  // One byte more than the text can hold, so that a tag of 64 bytes
  // without its end is cut and still ends.
  char tag[sizeof g_serial + 1] = {};
  int n = _systag_read(kSerialTag, tag, sizeof g_serial);
  if (n > 0) {
    std::strncpy(g_serial, tag, sizeof g_serial - 1);
    g_serial[sizeof g_serial - 1] = '\0';
  } else {
    for (int32_t i = 0; i < 8; ++i) {
      if (!PortPresent(i)) continue;
      uint8_t id[6] = {};
      bool got = false;
      // A port that is already running is asked through its queue; otherwise its driver is opened
      // just long enough to read the ident status, whose first six data bytes are the id.
      if (PortInitialized(i)) {
        got = TavroGetNodeId(Port2Qn(i), id) == 0;
      } else if (const char* name = PortGetDeviceName(i)) {
        KdiHandle h = KdiOpen(name);
        if (h != 0) {
          KdiStatus st{};
          st.type = KDI_STATUS_IDENT;
          got = KdiGetStatus(h, &st) == KDI_OK;
          if (got) std::memcpy(id, st.data, sizeof id);
          KdiClose(h);
        }
      }
      if (got) {
        std::snprintf(g_serial, sizeof g_serial, "Unknown-%02X%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4],
                      id[5]);
      }
      // The search ends at the first present port even when its id could not be read; later ports
      // are not tried.
      break;
    }
  }
  // Serial2Array compares with "UNKNOWN" in capitals and depends on this step.
  for (char* c = g_serial; *c != '\0'; ++c) *c = char(std::toupper(static_cast<unsigned char>(*c)));
  return g_serial;
}

// Two text forms are understood. "UNKNOWN-0A1B2C3D4E5F" leaves the first three bytes 0 and puts
// the port's id in the last six; a regular serial number has six hex digits, a dash and twelve
// more, and fills all nine. Values are parsed into v first, so a text that matches only in part
// leaves dst all zero.
void Serial2Array(uint8_t dst[9]) {
  std::memset(dst, 0, 9);
  const char* s = GetSerialString();
  unsigned v[9] = {};
  if (std::strncmp(s, "UNKNOWN", 7) == 0) {
    if (std::strlen(s) > 7 &&
        std::sscanf(s, "UNKNOWN-%02X%02X%02X%02X%02X%02X", &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) == 6) {
      for (int i = 3; i < 9; ++i) dst[i] = uint8_t(v[i]);
    }
    return;
  }
  if (std::sscanf(s, "%02X%02X%02X-%02X%02X%02X%02X%02X%02X", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7],
                  &v[8]) == 9) {
    for (int i = 0; i < 9; ++i) dst[i] = uint8_t(v[i]);
  }
}

const char* GetProductCodeString() {
  uint16_t platform = GetPlatformId();
  uint16_t device = GetDeviceId();
  // The variant is one above the index into kProductSuffix; 0 means that this platform and device
  // have no code. Platform 7 with device 10 gives variant 1, so the code reads "BRS-", the
  // transceiver string, "-IP".
  int variant = 0;
  switch (platform) {
    case 7:
    case 14:
      variant = device == 10 ? 1 : device == 13 ? 2 : device == 16 ? 3 : 0;
      break;
    case 8:
    case 9:
    case 15:
    case 16:
      variant = 4;
      break;
    case 11:
    case 18:
      variant = 1;
      break;
    default:
      break;
  }
  // The buffer is returned as it stands, which is empty as long as no code has been built.
  if (variant == 0) return g_code;
  char full[48];
  // The precision stops the copy after 16 characters, even if the transceiver string fills its
  // array without an end.
  std::snprintf(full, sizeof full, "%s-%.16s%s", kProductPrefix[device_row()], sTransceiverCodeString,
                kProductSuffix[variant - 1]);
  std::strncpy(g_code, full, sizeof g_code - 1);  // at most 15 characters
  g_code[sizeof g_code - 1] = '\0';
  return g_code;
}

const char* GetProductNameString() { return sProductNameString[device_row()]; }

const char* GetProductMenuString() { return sProductMenuString[device_row()]; }

const char* GetFmwNameString() { return kbf_my_name(); }

// The lowest byte is left out: 0x05010300 reads "5.1.3". FmwVersion2Array delivers all four bytes,
// here 5, 1, 3, 0.
const char* GetFmwVersionString() {
  uint32_t v = kbf_my_version();
  std::snprintf(g_version, sizeof g_version, "%lu.%lu.%lu", (unsigned long)(v >> 24), (unsigned long)((v >> 16) & 0xFF),
                (unsigned long)((v >> 8) & 0xFF));
  return g_version;
}

void FmwVersion2Array(uint8_t dst[4]) {
  uint32_t v = kbf_my_version();
  for (int i = 0; i < 4; ++i) dst[i] = uint8_t(v >> (24 - 8 * i));
}

const char* GetBuildDateString() {
  std::time_t t = std::time_t(kbf_my_timestamp());
  std::tm tm{};
  // Emptied first, so a time stamp that cannot be converted gives an empty text and not the
  // previous one.
  g_date[0] = '\0';
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(g_date, sizeof g_date, "%a %b %e %H:%M:%S %Y", &tm);
  return g_date;
}

uint32_t PortLed(int32_t port) { return PortGetClass(port) == PORT_CLASS_IP ? 5 : uint32_t(port); }

namespace {

void reset_ident() {
  BootForgetIds();
  std::memset(sTransceiverCodeString, 0, sizeof sTransceiverCodeString);
}

}  // namespace

BSP_STARTUP_ENTRY(app_ident, "ident", 90, nullptr, reset_ident);

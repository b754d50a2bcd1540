// Identity strings and code tables: the board's identities (platform,
// device and vendor id), the one-byte channel codes of the transceiver ids
// and back, bit-rate and transceiver names, the serial number, the
// product's code, name and menu string, the firmware's name, version and
// build date, and the LED of a port.  Plain functions; the string results
// live in static buffers that the next call overwrites.
#pragma once

#include <cstdint>

// Board identities (system tags 15, 2 and 1), cached once read; 0 = not
// set, and an unset tag is read again at every call.
uint16_t GetPlatformId();
uint16_t GetDeviceId();
uint16_t GetVendorId();
// For tests: forget the cached identities.
void BootForgetIds();

// One hexadecimal channel code per chip port position ("0" without a
// chip), written by the port detection at start: the middle of the
// product code.
extern char sTransceiverCodeString[16];

// The text tables, by index: bit rates in kbit/s (the last "unknown"),
// transceiver names, and the product's name and menu string by device id
// (ids above 16 use row 0).
extern const char* const sBitrate[15];
extern const char* const sXcverName[11];
extern const char* const sProductNameString[17];
extern const char* const sProductMenuString[17];

uint8_t Xcvr2Chnl(uint32_t xcvr_id);
// Looks at the low byte only; codes above 14 give 0.
uint32_t Chnl2Xcvr(uint32_t code);
// "unknown" outside 0..14.
const char* GetBitrateStr(uint32_t index);
const char* GetDefaultBitrateString(uint32_t kind);
const char* GetTransceiverName(uint32_t kind);
// The serial number text (tag 14, else "Unknown-" and the first present
// port's unique id, else "Unknown"), upper case.
const char* GetSerialString();
// The serial number as 9 bytes.
void Serial2Array(uint8_t dst[9]);
// Prefix, "-", the transceiver code string and the platform's suffix, at
// most 15 characters.
const char* GetProductCodeString();
const char* GetProductNameString();
const char* GetProductMenuString();
const char* GetFmwNameString();
// "%lu.%lu.%lu" of the three most significant version bytes.
const char* GetFmwVersionString();
void FmwVersion2Array(uint8_t dst[4]);
// The running image's time stamp as asctime renders it (UTC), without the
// line end.
const char* GetBuildDateString();
// 5 for the IP port, else the port index.
uint32_t PortLed(int32_t port);

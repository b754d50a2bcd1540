// The firmware push record of the K852 back-end: a firmware push request
// decoded from the IP side (or, towards the tool, a push response).  The
// back-end hands it to the download callback that the application
// registers (the firmware update's KArm852FmwCb), so both sides share it.
#pragma once

#include <cstdint>

struct k852_fmw_push {
  uint32_t session_id;   // CEA-852 header session id
  uint32_t download_id;  // names the file being pushed, with the type
  uint16_t request_id;
  uint8_t echo;
  uint8_t control;       // request: K852_FMW_*; response: the status
  uint8_t type;          // download type
  uint32_t position;     // start: the file size; data: offset in the file (response: window)
  uint32_t length;       // bytes at data
  uint8_t* data;
};

// Control codes of a request.
constexpr uint8_t K852_FMW_DATA = 0;   // data, more follows
constexpr uint8_t K852_FMW_START = 1;  // a new download, no data
constexpr uint8_t K852_FMW_LAST = 2;   // the last data
constexpr uint8_t K852_FMW_ABORT = 3;

// Status of a response (and of a resume).
constexpr uint8_t K852_FMW_ST_OK = 0;       // accepted, send up to window more bytes
constexpr uint8_t K852_FMW_ST_FAILED = 1;
constexpr uint8_t K852_FMW_ST_REFUSED = 2;
constexpr uint8_t K852_FMW_ST_ENDED = 3;    // the application ended the download

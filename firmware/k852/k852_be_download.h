// The K852 back-end's firmware push: a tool pushes a file, in practice a
// new firmware image, with firmware push requests (0x94); every step is
// answered (0xD4) with a status and a window, the bytes the tool may send
// before the next answer.  The module keeps one download session, collects
// the blocks in a buffer of the window's size and hands every full buffer
// to the download callback that the application registers (the firmware
// update's KArm852FmwCb), which writes it to flash in a thread of its own
// and resumes the session with `k852_be_download_resume`.
//
// A session is ACTV while the tool sends, STALL while the application has
// its buffer, FAIL after a failure (until the tool aborts or 20 s pass),
// and ends in DONE.  It is aborted 20 s after its start or its last plain
// block, never while the application holds the buffer: the buffer stays
// valid until the application resumes.  Blocks are taken only from the
// session's tool (address and port) and session id, at the position that
// follows the last one; anything else is refused (status 2) and the
// session goes on.  While a configuration password is set on the router
// and the channel has no MD5, no download starts (status 2).
//
// A module of the back-end: it runs in the back-end's thread, except
// `k852_be_download_resume`, which the application's flashing thread calls.
#pragma once

#include <cstdint>

#include "firmware/include/k852_fmw_push.h"
#include "firmware/include/k852_records.h"

// Session states.
constexpr uint32_t K852_DL_FREE = 0;
constexpr uint32_t K852_DL_ACTV = 1;
constexpr uint32_t K852_DL_STALL = 2;
constexpr uint32_t K852_DL_FAIL = 3;
constexpr uint32_t K852_DL_DONE = 4;

constexpr uint32_t K852_DL_TIMEOUT_MS = 20000;

// (back-end context, download type, download id, push window, status) ->
// 0 when the held download was found, -1 when none has this type and id,
// -62 when the back-end did not answer in 15 s.  Status 0 continues with
// the window, 1 reports a failure (the session fails), 3 ends it (the
// image passed the update's checks).
int k852_be_download_resume(void* be, uint8_t type, uint32_t id, uint32_t window, uint8_t status);

// The application's callback: (back-end, push record, user value) -> the
// window for the next part (> 0), 0 to hold the session until a resume, or
// negative for a failure.
using k852_be_download_cb = int32_t (*)(void* be, k852_fmw_push* push, void* user);

struct k852_dl_session {
  uint32_t state;
  uint32_t session_id;
  uint32_t peer_ip;
  uint16_t peer_port;
  uint32_t download_id;
  uint8_t type;
  uint32_t file_size;
  uint8_t* buffer;
  uint32_t window;  // size of the buffer
  uint32_t filled;
  uint32_t stored;  // bytes handed over before this buffer
  uint16_t req_id;  // of the latest request
  uint32_t xport;   // the transport the tool speaks
  int timer;
};

struct k852_dl_module {
  k852_be_download_cb cb;
  void* user;
  k852_dl_session session;
};

struct k852_dl_resume {
  uint32_t download_id;
  uint8_t status;
  uint8_t type;
  uint32_t window;
};

// 0; -1 without a registry or registration; -12 without memory; -22 for
// an invalid handle.
int32_t k852_be_download_init(k852_bectx* be);
// Installs the callback (the second argument is not read): 0, or -1 when a
// callback is registered and the new one is not none (none removes it).
int32_t k852_be_register_download_cb(k852_bectx* be, void* unused, k852_be_download_cb cb, void* user);
int32_t k852_be_download_shutdown(k852_bectx* be);
// The module's handler.
int k852_be_download_process_event(void* be, void* event, void* module);

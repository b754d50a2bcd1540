// The K852 back-end's firmware push download service, as the layers below
// the back-end see it: the resume of a download that the application's
// download callback held (its flashing thread calls it when a piece is in
// flash).
//
// Until the back-end itself is built, no download is ever active, so every
// resume answers -1 (no active download of this type and id).
#pragma once

#include <cstdint>

#include "firmware/include/k852_fmw_push.h"
#include "firmware/include/k852_records.h"

// (back-end context, download type, download id, push window, status) ->
// 0 when the held download was found, -1 when none has this type and id.
int k852_be_download_resume(void* be, uint8_t type, uint32_t id, uint32_t window, uint8_t status);

// The application's callback for a push (the firmware update's glue).
using k852_be_download_cb = int32_t (*)(void* be, k852_fmw_push* push, void* user);

// Registers the download plug-in with the back-end: 0, negative on failure.
int32_t k852_be_download_init(k852_bectx* be);
// Installs the push callback (the second argument is not read): 0,
// negative on failure.  Until the back-end is built it is kept and never
// called.
int32_t k852_be_register_download_cb(k852_bectx* be, void* unused, k852_be_download_cb cb, void* user);

// The K852 back-end's firmware push download service, as the layers below
// the back-end see it: the resume of a download that the application's
// download callback held (its flashing thread calls it when a piece is in
// flash).
//
// Until the back-end itself is built, no download is ever active, so every
// resume answers -1 (no active download of this type and id).
#pragma once

#include <cstdint>

// (back-end context, download type, download id, push window, status) ->
// 0 when the held download was found, -1 when none has this type and id.
int k852_be_download_resume(void* be, uint8_t type, uint32_t id, uint32_t window, uint8_t status);

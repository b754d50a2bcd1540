// The CEA-852 data path as the CEA-709 side calls it: the callback through
// which the device hands CEA-709 frames over, the queue of frames towards
// the IP channel, and the data-path statistics.
//
// The data path is built later; until then no handle is a device, so every
// call fails as for a wrong handle, and the statistics are zero.
#pragma once

#include <cstdint>

#include "firmware/include/cnip_records.h"

// The result of the device's synchronous configuration; -1 for a wrong
// handle.  None removes the callback.
int32_t cnip_core_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb callback, void* user);
// Queues a frame and its CRC; 0, or -1 when it cannot.
int32_t cnip_core_rcv_cn(cnip_ccrtr_inst* handle, const uint8_t* frame, uint32_t length, const uint16_t* crc);
// Sets both words to 0.
int32_t cnip_core_get_stat(cnip_ccrtr_inst* handle, uint32_t* words);

// The CEA-852 device: the router's member of a CEA-852 IP channel, found by
// its instance number, with eleven slots of channel routing information
// that the CEA-709 sides fill, and its options.
//
// The device itself is built later.  Until then no device runs: the open
// finds none (-22), and every call on an instance fails as for a handle that
// is not a device.  At start the module registers the device's services
// with the chip interface's CN/IP port, which then answers as a port without
// a device.
#pragma once

#include <cstdint>

#include "firmware/include/cnip_records.h"

// 0 and the running device of that number, or -22 and none.
int32_t cnip_ccrtr_open(int32_t number, cnip_ccrtr_inst** handle);
// A free routing-information slot (1-11), or -1.
int32_t cnip_cc_cri_register(cnip_ccrtr_inst* handle);
int32_t cnip_cc_cri_set(cnip_ccrtr_inst* handle, int32_t slot, const cnip_cri* cri);
void cnip_cc_cri_release(cnip_ccrtr_inst* handle, int32_t slot);
int32_t cnip_ccrtr_options_get(cnip_ccrtr_inst* handle, cnip_ccrtr_options* options);
int32_t cnip_ccrtr_options_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_options* options);

// The start-up constructor: registers the device's services with the chip
// interface.
void cnip_cc_rtr_startup();

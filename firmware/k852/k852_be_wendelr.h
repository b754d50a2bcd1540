// The K852 back-end's NIC module (the remote network interface server):
// through it the chip interface exports local ports to remote clients on the
// IP side, which then see every frame of those ports and may use them as
// their own network interfaces.
//
// The server is built later.  Until then the module takes its start record
// and the interfaces and exports them to no one: frames handed to it are
// dropped as for an interface that nobody listens to, and no client calls
// the port operations.  At start it registers with the chip interface's
// remote back-end.
#pragma once

#include <cstdint>

#include "firmware/include/k852_records.h"

// 0; -22 without a start record, interfaces or descriptions.
int32_t k852_be_nic_init(k852_bectx* be, const k852_be_nic_ops* ops);
// 0; -1 without a record.
int32_t k852_be_nic_set_iface(k852_bectx* be, uint8_t iface, const k852_nic_iface_rec* rec);
// 0: queued, or dropped when nobody listens on the interface.
int32_t k852_be_nic_rcv(k852_bectx* be, uint8_t iface, const uint8_t* frame, uint32_t length,
                        const uint8_t* trailer, uint32_t trailer_length, const uint8_t* extra, uint32_t extra_length);
// 0 when nobody subscribed to the button message.
int32_t k852_be_nic_send_button_msg(k852_bectx* be, uint8_t iface);
int32_t k852_be_nic_shutdown(k852_bectx* be);

// The start-up constructor: registers the module with the chip interface.
extern "C" void k852_be_wendelr_startup();

// The CN/IP device's start and stop: the IP configuration (NV area 512),
// the platform's TCP/IP stack with a static address or DHCP/BOOTP, the IP
// port of the port table, the KDISCO discovery back-end, and the CEA-852
// device with its LED and the K852 back-end.
//
// With DHCP or BOOTP the device starts once the lease is there and the
// start sequence has ended: a post-DHCP thread waits for both and then
// starts the device and the IP port's node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/include/k852_records.h"
#include "firmware/k852/k852.h"
#include "firmware/tavro/tavro_stack.h"

struct cnip_ccrtr_inst;
struct kdisco_bectx;
struct kdisco_cfg;

constexpr uint32_t CNIP_IP_LED = 5;
constexpr uint32_t CNIP_IP_XCVR = 8;         // transceiver type of the IP port
constexpr uint32_t CNIP_IP_XCVR_ID = 2001;   // transceiver id its node is configured with

extern kdisco_bectx* kdiscoBeCtx;
// The defaults of a new IP configuration.
void CnipConfigDefaults(CnipConfigRecord* cfg);
// Maps the IP configuration, starts the TCP/IP stack and allocates the IP
// ports; the number of IP ports, negated when an Ethernet controller
// failed its test.
int CNIPDetect(uint8_t mni_mask);
// Starts the CN/IP device and the K852 back-end (from_dhcp 1 when the
// post-DHCP thread calls).
int CNIPStart(int from_dhcp);
// Stop both: the result of the device's shutdown (0 without a device).
int CNIPStop();
// The "cnip_cc" entry of the "shutdown" list.
int CNIPShutdown(const char* list, void* arg, void* arg2, void* user);

// The end of the start sequence (the post-DHCP thread waits for it).
void InitDoneNotificationIP();
// Keeps the IP port's node for the post-DHCP thread.
void IpAutoDetection(uint32_t port, const TavroQnInitParams* init, const char* sd);

// The product's hooks of the K852 and KDISCO start records.
void GetBeParam(void* record);
void GetKDiscoParam(void* record);
int SetKDiscoCfg(const void* record);

// Callbacks, public for the tests.
void CNIPOpstateCallback(cnip_ccrtr_inst* handle, uint32_t state, void* user);
int32_t K852DevsignalCb(k852_bectx* be, const k852_devsignal* signal, void* user);
// The KDISCO back-end's callbacks: a query's item (0 filled, 134 for a
// kind the application has none of), and a tool's item (0 taken, else
// refused: locked, or an IP configuration that fails the checks).
int kdisco_qry_cb(kdisco_bectx* be, kdisco_cfg* record, void* user);
int kdisco_cb(kdisco_bectx* be, const kdisco_cfg* record, void* user);

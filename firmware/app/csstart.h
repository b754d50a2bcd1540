// The configuration server on the router itself: CSStart starts the
// CEA-852 configuration server on the router's own address, makes the
// router's own CN/IP device a member of the first channel and ties that
// device to the local server; CSStop undoes it.  At start-up CNIPStart
// starts the server through the product hook CNIPServerStart, before the
// device.
#pragma once

#include <cstdint>

struct cnip_cs_ctx;
struct cnip_ccrtr_init_cfg;

extern cnip_cs_ctx* pCsCtx;  // the running server, null when none
// The keep-alive ping's source of addresses while a server runs.
extern int (*cnipCsPingAddrFn)(uint32_t* address);

int CSStart();
// With a server running: the start record of the router's own device takes
// the first channel's authentication (flag and secret), so that the device
// signs from its first packet on.  Nothing without a server.
void CSDeviceAuth(cnip_ccrtr_init_cfg* start);
int CSStop();
// The "cnip_cs" entry of the "shutdown" list.
int CSShutdown(const char* list, void* arg, void* arg2, void* user);
// The product's pre-start hook: starts the server when the IP
// configuration says this router is one; prints its line unless quiet.
int CNIPServerStart(int quiet);
void CNIPServerStop();
// The next member of channel 0 to ping (never the router itself): 0 and
// its address, or -1 this time.
int CnipCsPingAddrFn(uint32_t* address);

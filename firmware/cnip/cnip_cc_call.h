// The device's synchronous configuration calls.  Each posts a request to
// the owner thread and waits for its answer (15 s).  A request has
// storage of its own with the copies of what it carries in and out, and
// two references (the caller and the owner thread): a caller that gives
// up waiting leaves the request to the thread, which frees it when done,
// so the owner never writes into a caller that has gone.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cc_inst.h"

// Item bits of a configuration request.
constexpr uint16_t CNIP_CFG_DC = 0x001;
constexpr uint16_t CNIP_CFG_OPTIONS = 0x002;
constexpr uint16_t CNIP_CFG_OPSTATE_CB = 0x004;
constexpr uint16_t CNIP_CFG_CFGUPD_CB = 0x008;
constexpr uint16_t CNIP_CFG_CN_CB = 0x010;
constexpr uint16_t CNIP_CFG_CM = 0x020;
constexpr uint16_t CNIP_CFG_SL = 0x040;
constexpr uint16_t CNIP_CFG_NAT = 0x080;
constexpr uint16_t CNIP_CFG_NEWCS_CB = 0x100;
constexpr uint16_t CNIP_CFG_CR = 0x200;

// Public address of the device behind a NAT router.
struct cnip_ccrtr_nat {
  uint32_t ip;  // 0 = no NAT
  uint16_t port;
  uint16_t spare;
};

// A device named by IP and port (port 0: any), as cnip_ccrtr_cr_get asks.
struct cnip_ccrtr_dev_addr {
  uint32_t ip;
  uint16_t port;
};

// A synchronous request.
struct cnip_ccrtr_cfg_req {
  OssiSemId sem;
  uint16_t items;
  uint16_t spare;
  int32_t result;
  int32_t refs;
  cnip_dc dc;
  cnip_ccrtr_options options;
  cnip_ccrtr_nat nat;
  cnip_cm cm;  // entries of its own
  cnip_sl sl;
  cnip_cr cr;  // routing information of its own; the address asked for in
               // the unicast fields
  void* user;
  cnip_ccrtr_opstate_cb opstate_cb;
  cnip_ccrtr_dc_cb dc_cb;
  cnip_cn_cb cn_cb;
};

// Lets go of one reference; the last frees the request.
void cnip_ccrtr_req_release(cnip_ccrtr_cfg_req* req);
// The owner thread is done with the request: the caller is woken.
void cnip_ccrtr_req_done(cnip_ccrtr_cfg_req* req);

// Each is -1 for a wrong handle or a null record and -62 after 15 s.
int32_t cnip_ccrtr_config_get(cnip_ccrtr_inst* handle, cnip_dc* dc);
// Takes the CS address, name, device flags, time-outs and secret;
// re-registers when the CS address or the name changed.
int32_t cnip_ccrtr_config_set(cnip_ccrtr_inst* handle, const cnip_dc* dc);
int32_t cnip_ccrtr_options_get(cnip_ccrtr_inst* handle, cnip_ccrtr_options* options);
// Only the option bits are taken; -5 when the member CR file cannot be read.
int32_t cnip_ccrtr_options_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_options* options);
// Copies the CM; the caller's entry array (malloc'd or null with capacity
// 0) is grown to the device's capacity when smaller; -1 and count 0 when
// that fails.
int32_t cnip_ccrtr_cm_get(cnip_ccrtr_inst* handle, cnip_cm* cm);
int32_t cnip_ccrtr_sl_get(cnip_ccrtr_inst* handle, cnip_sl* sl);
int32_t cnip_ccrtr_nat_get(cnip_ccrtr_inst* handle, cnip_ccrtr_nat* nat);
int32_t cnip_ccrtr_nat_set(cnip_ccrtr_inst* handle, const cnip_ccrtr_nat* nat);
// The CR of the device (null or IP 0: the own CR): 1 and the record
// copied (its arrays the caller's), or 0 and the caller's routing
// information cleared.
int32_t cnip_ccrtr_cr_get(cnip_ccrtr_inst* handle, const cnip_ccrtr_dev_addr* device, cnip_cr* cr);
// Registered callbacks run on the owner thread.  The opstate callback is
// called at once with the current value, the cfgupd callback with the DC.
int32_t cnip_cc_register_opstate_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_opstate_cb cb, void* user);
int32_t cnip_cc_register_cfgupd_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user);
int32_t cnip_cc_register_newcs_cb(cnip_ccrtr_inst* handle, cnip_ccrtr_dc_cb cb, void* user);
// The CEA-709 receive callback (cnip_core_register_cn_cb).
int32_t cnip_ccrtr_register_cn_cb(cnip_ccrtr_inst* handle, cnip_cn_cb cb, void* user);

// The configuration requests carried out on the owner thread.
#include "firmware/cnip/cnip_cc_config.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cc_cri.h"
#include "firmware/cnip/cnip_cc_lists.h"
#include "firmware/cnip/cnip_cc_nvctx.h"
#include "firmware/cnip/cnip_cc_state.h"

namespace {

// Carries out posted configuration requests on the device instance: a set moves values from the
// request into the instance and starts what follows from them, a query fills the request with
// copies. The item bits select the parts, and each bit is tested on its own. The code takes no
// lock around the instance and so has to run on the owner thread. Lists and routing information
// are copied into arrays of the request, so that the waiting caller does not read arrays the
// instance goes on using.
bool same_name(const char* a, const char* b) { return std::strncmp(a, b, CNIP_DC_NAME_MAX + 1) == 0; }

// Allocates zeroed room for `cap` entries and copies `count` of them, so the copy shows the
// device's capacity too: 12 entries of 40 give an array of 40 with the last 28 zero. Capacity 0
// succeeds with a null array, and a failed allocation leaves null and capacity 0. `count` must not
// exceed `cap`.
template <typename E>
bool copy_entries(E** to, uint16_t* to_cap, const E* from, uint16_t count, uint16_t cap) {
  *to = nullptr;
  *to_cap = 0;
  if (cap == 0) return true;
  *to = static_cast<E*>(std::calloc(cap, sizeof(E)));
  if (*to == nullptr) return false;
  *to_cap = cap;
  if (count != 0) std::memcpy(*to, from, size_t(count) * sizeof(E));
  return true;
}

}  // namespace

int cnip_ccrtr_process_options(cnip_ccrtr_inst* inst, const cnip_ccrtr_options* o) {
  if (o != nullptr) {
    // Only the bits in CNIP_IF_OPTIONS come from the user; the other bits of the instance's flags
    // are kept.
    inst->flags = (inst->flags & ~CNIP_IF_OPTIONS) | (o->flags & CNIP_IF_OPTIONS);
    inst->fixed_cs_ip = o->cs_ip;
    inst->fixed_cs_port = o->cs_port;
  }
  if (inst->flags & CNIP_IF_CR_FILE) {
    // The file is read only when none is loaded. A failed read ends the function here, before the
    // auto CRI and fixed CS steps.
    if (inst->cr_file == nullptr && cnip_ccrtr_nvctx_chnl_cr_read(inst) < 0) return -5;
  } else if (inst->cr_file != nullptr) {
    cnip_ccrtr_nvctx_chnl_cr_remove(inst);
  }
  // auto_cri is the slot number, 0 for none. Comparing it with the option bit makes a repeated
  // call with unchanged options do nothing here.
  if (inst->auto_cri != 0 && (inst->flags & CNIP_IF_AUTO_CRI) == 0) {
    cnip_ccrtr_auto_cri_release(inst);
  } else if (inst->auto_cri == 0 && (inst->flags & CNIP_IF_AUTO_CRI) != 0) {
    cnip_ccrtr_auto_cri_register(inst);
  }
  // The fixed CS replaces the one in the DC only when both its address and its port are given.
  if ((inst->flags & CNIP_IF_FIXED_CS) && inst->fixed_cs_ip != 0 && inst->fixed_cs_port != 0) {
    CNIP_DBG(CNIP_DBG_DEVICE, ": use fixed CS 0x%08x:%d\n", unsigned(inst->fixed_cs_ip), inst->fixed_cs_port);
    inst->dc.cs_ip = inst->fixed_cs_ip;
    inst->dc.cs_port = inst->fixed_cs_port;
  }
  return 0;
}

void cnip_ccrtr_process_cc_set(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req) {
  req->result = 0;
  cnip_dc& dc = inst->dc;
  if (req->items & CNIP_CFG_DC) {
    const cnip_dc& in = req->dc;
    // The default port is put in before the comparison, so that port 0 on a device already using
    // CNIP_CS_PORT does not count as a new server.
    uint16_t cs_port = in.cs_port != 0 ? in.cs_port : CNIP_CS_PORT;
    char name[CNIP_DC_NAME_MAX + 1] = {};
    // A name is what stands before its first NUL.
    std::memcpy(name, in.name, strnlen(in.name, CNIP_DC_NAME_MAX));
    // Worked out before the DC is overwritten, because both the registration and the newcs
    // callback depend on it.
    bool cs_changed = in.cs_ip != dc.cs_ip || cs_port != dc.cs_port;
    // The user's server is the device's server.
    inst->roam_from_ip = 0;
    inst->roam_from_port = 0;
    // The registration is only queued here; this thread gets to it after the request, when the DC
    // holds the new values.
    if (cs_changed || !same_name(name, dc.name)) cnip_ccrtr_post(inst, CNIP_EV_REGISTER, inst);
    dc.cs_ip = in.cs_ip;
    dc.cs_port = cs_port;
    dc.eto = in.eto;
    dc.ato = in.ato;
    std::memcpy(dc.secret, in.secret, sizeof dc.secret);
    std::memcpy(dc.name, name, sizeof dc.name);
    // Only these three flags are the user's to set; other bits in the request are dropped.
    dc.dev_flags = in.dev_flags & (CNIP_DEV_MD5 | CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION);
    CNIP_DBG(CNIP_DBG_DEVICE, ": CC_SET: set DC from user (dev_flags = 0x%02x)\n", dc.dev_flags);
    // Called after the DC is filled in, so that the callback sees the new server.
    if (cs_changed && inst->newcs_cb != nullptr) inst->newcs_cb(inst, &dc, inst->newcs_user);
    req->result = cnip_ccrtr_process_dc_data(inst);
    cnip_ccrtr_nvctx_chnl_cr_write(inst, 0);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  }
  if (req->items & CNIP_CFG_OPTIONS) {
    req->result = cnip_ccrtr_process_options(inst, &req->options);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  }
  if (req->items & CNIP_CFG_NAT) {
    uint32_t ip = req->nat.ip;
    uint16_t port = req->nat.port;
    // The device's own address means no NAT, the same as 0, and the port is then cleared too.
    if (ip == inst->own_ip || ip == 0) {
      ip = 0;
      port = 0;
    } else if (port == 0) {
      port = inst->own_port;
    }
    // The comparison uses the adjusted values: setting the own address while no NAT is stored
    // gives 0:0 against 0:0 and starts no new registration.
    if (ip != inst->nat_ip || port != inst->nat_port) cnip_ccrtr_post(inst, CNIP_EV_REGISTER, inst);
    inst->nat_ip = ip;
    inst->nat_port = port;
    if (ip != 0) {
      dc.ip = ip;
      dc.port = port;
    } else {
      dc.ip = inst->own_ip;
      dc.port = inst->own_port;
    }
    cnip_ccrtr_process_dc_data(inst);
    cnip_ccrtr_nvctx_sync(inst, CNIP_NVCTX_SYNC_NOW);
  }
  if (req->items & CNIP_CFG_OPSTATE_CB) {
    inst->opstate_cb = req->opstate_cb;
    inst->opstate_user = req->user;
    // This callback and the cfgupd one are called at once, so that the user starts with the
    // current value; the newcs and CN callbacks are only stored.
    if (inst->opstate_cb != nullptr) {
      inst->opstate_cb(inst, cnip_ccrtr_xlate_opstate(inst->state, &dc), inst->opstate_user);
    }
  }
  if (req->items & CNIP_CFG_CFGUPD_CB) {
    inst->cfgupd_cb = req->dc_cb;
    inst->cfgupd_user = req->user;
    if (inst->cfgupd_cb != nullptr) inst->cfgupd_cb(inst, &dc, inst->cfgupd_user);
  }
  if (req->items & CNIP_CFG_NEWCS_CB) {
    inst->newcs_cb = req->dc_cb;
    inst->newcs_user = req->user;
  }
  if (req->items & CNIP_CFG_CN_CB) {
    inst->cn_cb = req->cn_cb;
    inst->cn_user = req->user;
  }
}

void cnip_ccrtr_process_cc_qry(cnip_ccrtr_inst* inst, cnip_ccrtr_cfg_req* req) {
  req->result = 0;
  if (req->items & CNIP_CFG_DC) req->dc = inst->dc;
  if (req->items & CNIP_CFG_OPTIONS) {
    req->options = cnip_ccrtr_options{inst->flags, inst->fixed_cs_ip, inst->fixed_cs_port, 0, inst->number};
  }
  if (req->items & CNIP_CFG_NAT) req->nat = cnip_ccrtr_nat{inst->nat_ip, inst->nat_port, 0};
  if (req->items & CNIP_CFG_CM) {
    const cnip_cm& cm = inst->cm;
    // The list starts empty and gets its own array below; taking over the instance's pointer would
    // make the request's release free the device's entries.
    req->cm = cnip_cm{cm.datetime, cm.sl_datetime, cm.reserved, cm.count, 0, nullptr, 0, 0};
    if (!copy_entries(&req->cm.entries, &req->cm.capacity, cm.entries, cm.count, cm.capacity)) {
      req->cm.count = 0;
      req->result = -1;
    }
  }
  if (req->items & CNIP_CFG_SL) {
    const cnip_sl& sl = inst->sl;
    req->sl = cnip_sl{sl.datetime, sl.count, {0, 0, 0}, nullptr, 0, 0};
    if (!copy_entries(&req->sl.entries, &req->sl.capacity, sl.entries, sl.count, sl.capacity)) {
      req->sl.count = 0;
      req->result = -1;
    }
  }
  if (req->items & CNIP_CFG_CR) {
    const cnip_cr* found = cnip_ccrtr_cr_members_find(inst, req->cr.ucast_ip, req->cr.ucast_port);
    if (found != nullptr) {
      cnip_cri routing{};
      req->cr = *found;
      // The assignment above also copied the member's array pointers. They are replaced by an
      // empty record before cri_copy, so that the request gets arrays of its own and its release
      // leaves the member's alone.
      req->cr.cri = routing;
      req->result = cri_copy(&req->cr.cri, &found->cri) == 0 ? 1 : -1;
    } else {
      req->result = 0;
    }
  }
  if (req->items & CNIP_CFG_OPSTATE_CB) {
    req->opstate_cb = inst->opstate_cb;
    req->user = inst->opstate_user;
  }
}

// The channel routing information of the device: the eleven slots in
// which the CEA-709 sides register their routing, the device's own CR
// merged from them, and the auto CRI learned from the members' CRs.  The
// slots are changed on the callers' threads under the CRI semaphore; the
// own CR is rebuilt on the owner thread, half a second after the last
// change (at once after five).
#pragma once

#include <cstdint>
#include <cstring>

#include "firmware/cnip/cnip_cc_inst.h"

inline bool cnip_cri_slot_used(const cnip_cri& c) { return c.nid_cnt != CNIP_CRI_SLOT_FREE; }
inline void cnip_cri_mark_free(cnip_cri* c) {
  std::memset(c, 0, sizeof *c);
  c->nid_cnt = CNIP_CRI_SLOT_FREE;
}

// A free slot (1-11), zeroed and marked used; -1.
int32_t cnip_cc_cri_register(cnip_ccrtr_inst* handle);
// Copies the CRI into the used slot and schedules a rebuild of the own CR;
// 0, or -1.
int32_t cnip_cc_cri_set(cnip_ccrtr_inst* handle, int32_t slot, const cnip_cri* cri);
void cnip_cc_cri_release(cnip_ccrtr_inst* handle, int32_t slot);
int32_t cnip_cc_cri_lock(cnip_ccrtr_inst* handle);
int32_t cnip_cc_cri_unlock(cnip_ccrtr_inst* handle);
// Prints a CRI on the debug stream (debug bit 0x1).
void dump_cri(const cnip_cri* cri, const char* name);

// The CRI semaphore is held: a rebuild of the own CR is scheduled.
void cnip_cc_cri_defer_upd(cnip_ccrtr_inst* inst);
// Rebuilds the own CR from the slots: 1 changed, 0 unchanged, -1 no
// memory, -2 no work buffer (the CR is then as it was).
int cnip_ccrtr_update_cr_pkt(cnip_ccrtr_inst* inst);
// Clears the posted flag and rebuilds; 1 when the own CR changed.  A
// rebuild that could not be done stays posted and is tried again.
int cnip_ccrtr_rebuild(cnip_ccrtr_inst* inst);
// Whether a rebuild is posted.
bool cnip_ccrtr_rebuild_posted(cnip_ccrtr_inst* inst);
// A CRI update event taken: the deferral starts over; post_it marks the
// rebuild posted for later.
void cnip_ccrtr_cri_upd_taken(cnip_ccrtr_inst* inst, bool post_it);

// The auto CRI: the domains (and with CNIP_IF_AUTO_CRI_SN the subnet/node
// items) of the members' CRs; the numbers added.
int cnip_ccrtr_auto_cri_add_dom(cnip_ccrtr_inst* inst, const cnip_cri* member);
int cnip_ccrtr_auto_cri_add_sn(cnip_ccrtr_inst* inst, const cnip_cri* member);
void cnip_ccrtr_auto_cri_register(cnip_ccrtr_inst* inst);
void cnip_ccrtr_auto_cri_release(cnip_ccrtr_inst* inst);

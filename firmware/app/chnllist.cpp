/*
 * Answers queries about channel 0 of the configuration server behind pCsCtx, and about the CEA-852
 * device behind pCnipCtx. The counts, modes and first member are read anew at each call, so two
 * calls may see different states. Only the member list outlives a call: the caller holds it,
 * ChnlIdx2Uid fetches it on demand, and FreeChnlList must release it. An index means a position in
 * the grouped list, so the same list has to serve both showing and picking.
 */
#include "firmware/app/chnllist.h"

#include "firmware/app/cnipstate.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"

namespace {

constexpr uint32_t kChannel = 0;
constexpr uint8_t kChnlModeExtendedNat = 1;

const char* mode_text(bool extended) { return extended ? "Extended NAT" : "Standard"; }

bool channel(cnip_cs_chnl_info* info) { return pCsCtx != nullptr && cnip_cs_chnl_get(pCsCtx, kChannel, info) >= 0; }

}  // namespace

uint32_t GetNumChnls() {
  cnip_cs_config cfg{};
  if (pCsCtx == nullptr || cnip_cs_config_get(pCsCtx, &cfg) < 0) return 0;
  return cfg.num_chnls;
}

uint32_t GetNumChnlMembers() {
  cnip_cs_chnl_info chnl{};
  return channel(&chnl) ? chnl.members : 0;
}

const char* GetCSChnlModeStr() {
  cnip_cs_chnl_info chnl{};
  return channel(&chnl) ? mode_text(chnl.mode == kChnlModeExtendedNat) : "";
}

const char* GetCCChnlModeStr() {
  cnip_ccrtr_options options{};
  if (pCnipCtx == nullptr || cnip_ccrtr_options_get(pCnipCtx, &options) < 0) return "";
  return mode_text((options.flags & CNIP_IF_NAT) != 0);
}

int GetLocalMember(cnip_cs_member_info* member) {
  cnip_cs_chnl_info chnl{};
  if (member == nullptr || !channel(&chnl) || chnl.members == 0) return -1;
  *member = cnip_cs_member_info{};
  if (cnip_cs_member_get(pCsCtx, chnl.first_uid, member) < 0) return -1;
  return (member->flags & CNIP_CSDEV_LOCAL) ? 0 : -1;
}

// Works in place: each later entry with the group's address is pulled up to the group's end.
// Addresses A B A 0 B become A A B 0 B, then A A B B 0. An address of 0 forms no group, so such
// entries are not gathered.
void GroupByNatRouter(cnip_cs_member_index_entry* entries, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    const uint32_t nat = entries[i].nat_ip;
    uint32_t end = i + 1;  // behind the group
    if (nat != 0) {
      for (uint32_t k = end; k < count; ++k) {
        if (entries[k].nat_ip != nat) continue;
        const cnip_cs_member_index_entry moved = entries[k];
        // Shifts from the top down so that no entry is overwritten before it is copied.
        for (uint32_t m = k; m > end; --m) entries[m] = entries[m - 1];
        entries[end++] = moved;
      }
    }
    i = end;
  }
}

void BuildChnlList(cnip_cs_member_index** list) {
  if (list == nullptr) return;
  *list = nullptr;
  cnip_cs_member_index* got = nullptr;
  if (pCsCtx == nullptr || cnip_cs_chnl_index_get(pCsCtx, kChannel, &got) < 0 || got == nullptr) return;
  GroupByNatRouter(got->entries, got->count);
  *list = got;
}

uint32_t ChnlIdx2Uid(cnip_cs_member_index** list, uint32_t index) {
  if (list == nullptr) return 0;
  if (*list == nullptr) BuildChnlList(list);
  if (*list == nullptr || index >= (*list)->count) return 0;
  return (*list)->entries[index].uid;
}

void FreeChnlList(cnip_cs_member_index** list) {
  if (list == nullptr || *list == nullptr) return;
  cnip_cs_chnl_index_free(*list);
  *list = nullptr;
}

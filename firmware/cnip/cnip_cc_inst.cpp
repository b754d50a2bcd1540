// The instance's table, the work buffer, the member CR table and the
// small helpers every part of the device shares.
#include "firmware/cnip/cnip_cc_inst.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/hw/trace.h"

namespace {

// Running devices sit in a fixed array of pointers, which placing, removing and finding touch
// inside a CnipDispatchOff scope. An entry counts as running when its tag matches; since that test
// reads the instance, an instance has to leave the table before its memory goes. The work buffer
// is one block lent to one borrower at a time. The member CRs lie in one contiguous array that
// moves when it grows and closes up on a delete, so a pointer or index into it does not survive
// either.
cnip_ccrtr_inst* cnip_ccrtr_ctx[CNIP_CCRTR_INSTANCES];

// Port 0 matches any port at the IP; the first match in table order wins, so the order of the
// members matters here.
int find_member(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  for (int i = 0; i < inst->cr_members_cnt; ++i) {
    const cnip_cr& cr = inst->cr_members[i].cr;
    if (cr.ucast_ip == ip && (port == 0 || cr.ucast_port == port)) return i;
  }
  return -1;
}

// What each running device dropped, by the layer that dropped it, for
// people and benchmarks outside the board (board-ctl "counters").
void drop_counters(char* out, unsigned size) {
  // The terminator is written before any size test, so size must be at least 1.
  size_t at = 0;
  out[0] = '\0';
  for (const cnip_ccrtr_inst* i : cnip_ccrtr_ctx) {
    if (!cnip_ccrtr_valid(i) || at + 1 >= size) continue;
    const uint32_t refused = i->demux != nullptr ? i->demux->stat.udp_send_errors : 0;
    const int n = std::snprintf(out + at, size - at,
                                "%scnip %d ip_queue_fail=%u cn_queue_fail=%u cn_alloc_fail=%u drop_seq=%u "
                                "drop_tstamp=%u drop_dup=%u udp_send_errors=%u",
                                at == 0 ? "" : "; ", int(i->number), unsigned(i->ip_queue_fail),
                                unsigned(i->cn_queue_fail), unsigned(i->cn_alloc_fail), unsigned(i->drop_seq),
                                unsigned(i->drop_tstamp), unsigned(i->drop_dup), unsigned(refused));
    // snprintf returns the length it wanted, not what fitted, so the position is clamped. With
    // size 100 and n = 150 from position 0, it becomes 99, and the test at the loop's head then
    // skips the remaining devices.
    if (n > 0) at = std::min<size_t>(size - 1, at + size_t(n));
  }
}

}  // namespace

// ---------------------------------------------------------------- the table of running instances

int cnip_ccrtr_table_place(cnip_ccrtr_inst* inst) {
  hw::trace::add_counters(drop_counters);
  bool running = false, placed = false;
  // The search for the number and the taking of a slot form one step, so two starts with the same
  // number cannot both find it absent.
  CnipDispatchOff off;
  for (cnip_ccrtr_inst* i : cnip_ccrtr_ctx) running = running || (cnip_ccrtr_valid(i) && i->number == inst->number);
  // The first empty slot is taken; the device number is not the index. A slot is free by its null
  // pointer, not by the tag of what it points to.
  for (int k = 0; !running && !placed && k < CNIP_CCRTR_INSTANCES; ++k) {
    if (cnip_ccrtr_ctx[k] == nullptr) {
      cnip_ccrtr_ctx[k] = inst;
      placed = true;
    }
  }
  return placed ? 1 : running ? 0 : -1;
}

void cnip_ccrtr_table_remove(const cnip_ccrtr_inst* inst) {
  CnipDispatchOff off;
  for (cnip_ccrtr_inst*& slot : cnip_ccrtr_ctx) {
    if (slot == inst) slot = nullptr;
  }
}

// The scope covers the search, not the caller's later use of the pointer.
cnip_ccrtr_inst* cnip_ccrtr_table_find(int32_t number) {
  cnip_ccrtr_inst* found = nullptr;
  CnipDispatchOff off;
  for (cnip_ccrtr_inst* i : cnip_ccrtr_ctx) {
    if (cnip_ccrtr_valid(i) && i->number == number) found = i;
  }
  return found;
}

void cnip_ccrtr_table_reset() {
  for (cnip_ccrtr_inst*& slot : cnip_ccrtr_ctx) slot = nullptr;
}

// ---------------------------------------------------------------- work buffer

uint8_t* cnip_ccrtr_workbuf_alloc(cnip_ccrtr_inst* inst, int32_t size) {
  // A second borrower is refused even if its size would fit beside the first, so callers have to
  // handle null.
  if (inst->workbuf == nullptr || inst->workbuf_used != 0 || size > inst->workbuf_size) {
    std::printf("*** CC workbuf alloc failed: sz=%d, used=%d\n", int(size), int(inst->workbuf_used));
    std::fflush(stdout);
    return nullptr;
  }
  inst->workbuf_used = 1;
  return inst->workbuf;
}

void cnip_ccrtr_workbuf_free(cnip_ccrtr_inst* inst, uint8_t* p) {
  // The comparison lets a caller pass the null of a failed allocation without releasing the buffer
  // under whoever holds it.
  if (p != nullptr && p == inst->workbuf) inst->workbuf_used = 0;
}

// ---------------------------------------------------------------- member CRs

int cnip_ccrtr_cr_members_add_item(cnip_ccrtr_inst* inst) {
  if (inst->cr_members_cnt >= inst->cr_members_cap) {
    int cap = inst->cr_members_cap + 32;
    CNIP_DBG(CNIP_DBG_DEVICE, ": enlarge cr_members from %d to %d.\n", int(inst->cr_members_cap), cap);
    void* grown = std::realloc(inst->cr_members, size_t(cap) * sizeof(cnip_cr_member));
    // The result goes to a temporary first: on failure the old array, its capacity and its count
    // are still good.
    if (grown == nullptr) return -12;
    inst->cr_members = static_cast<cnip_cr_member*>(grown);
    // The capacity goes 0, 32, 64; just the new tail is zeroed, as the earlier records were
    // carried over.
    std::memset(inst->cr_members + inst->cr_members_cap, 0,
                size_t(cap - inst->cr_members_cap) * sizeof(cnip_cr_member));
    inst->cr_members_cap = cap;
  }
  int at = inst->cr_members_cnt++;
  std::memset(&inst->cr_members[at], 0, sizeof(cnip_cr_member));
  return at;
}

void cnip_ccrtr_cr_members_del(cnip_ccrtr_inst* inst, int index) {
  if (index < 0 || index >= inst->cr_members_cnt) return;
  // The routing is freed before the move overwrites the record that points to it.
  cri_clear(&inst->cr_members[index].cr.cri);
  // With 5 records and index 2, records 3 and 4 move down; for the last index the length is 0.
  std::memmove(&inst->cr_members[index], &inst->cr_members[index + 1],
               size_t(inst->cr_members_cnt - index - 1) * sizeof(cnip_cr_member));
  --inst->cr_members_cnt;
  // After the move the old last slot still holds a copy of its neighbour's pointers; zeroing it
  // leaves one owner for each routing.
  std::memset(&inst->cr_members[inst->cr_members_cnt], 0, sizeof(cnip_cr_member));
}

cnip_cr* cnip_ccrtr_cr_members_find(cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  if (ip == 0 || cnip_ccrtr_is_own_addr(inst, ip, port)) return &inst->own_cr;
  int i = find_member(inst, ip, port);
  return i >= 0 ? &inst->cr_members[i].cr : nullptr;
}

// ---------------------------------------------------------------- what is pending

void cnip_ccrtr_drop_pending_request(cnip_ccrtr_inst* inst) {
  cnip_sar_free(inst->pending_req);
  inst->pending_req = nullptr;
}

void cnip_ccrtr_drop_pending_dc(cnip_ccrtr_inst* inst) {
  cnip_free_msg(inst->pending_dc);
  inst->pending_dc = nullptr;
}

// ---------------------------------------------------------------- small helpers

int cnip_ccrtr_post(cnip_ccrtr_inst* inst, uint8_t type, void* ptr) {
  evqueue_event ev{0, type, 0, ptr};
  return evqueue_add(inst->ctl_queue, &ev);
}

void cnip_ccrtr_say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Keeps datetimes rising even when the clock is unset or behind: old 100 and clock 90 give 101,
// clock 200 gives 200.
uint32_t cnip_ccrtr_next_datetime(uint32_t old) {
  uint32_t now = sntp_time();
  return std::max(old + 1, now);
}

// Both IP and port must match; port 0 is no wildcard here, unlike in the member lookup.
bool cnip_ccrtr_in_cm(const cnip_ccrtr_inst* inst, uint32_t ip, uint16_t port) {
  for (int i = 0; i < inst->cm.count; ++i) {
    if (inst->cm.entries[i].ip == ip && inst->cm.entries[i].port == port) return true;
  }
  return false;
}

// The bottom of the board's network stack: the list of attached
// interfaces, the stack's lock (taken again by its holder, given back over
// an event wait), the stack's tasks, and the table of hooks that hear of an
// address change of the board's interface.
#include "platform/bsdnet/ifnet.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// A null fn marks a free slot.
struct AddressHook {
  bsdnet_address_hook fn = nullptr;
  void* user = nullptr;
};

// The owner means something only while nesting is above zero. The interfaces are linked through
// their own if_next and belong to whoever attached them.
struct Stack {
  rtems_id lock = 0;
  rtems_id owner = 0;
  uint32_t nesting = 0;
  rtems_task_priority priority = 100;
  ifnet* interfaces = nullptr;
  std::array<AddressHook, 4> hooks{};
};
Stack g;

// Carries two pointers to a new task, whose start argument is a single integer.
struct NewProc {
  void (*entry)(void*);
  void* arg;
};

void newproc_entry(rtems_task_argument a) {
  NewProc np = *reinterpret_cast<NewProc*>(a);
  // Freed before the entry runs, since an entry that loops for good would never come back to do
  // it.
  delete reinterpret_cast<NewProc*>(a);
  // The entry starts with the stack's lock held, so a long-running one has to wait through
  // rtems_bsdnet_event_receive to let other tasks in.
  rtems_bsdnet_semaphore_obtain();
  np.entry(np.arg);
  rtems_bsdnet_semaphore_release();
  rtems_task_delete(RTEMS_SELF);
}

}  // namespace

uint32_t bsd_sockaddr_in_addr(const bsd_sockaddr& sa) {
  uint32_t a;
  std::memcpy(&a, sa.sa_data + 2, 4);
  return a;
}

void bsd_sockaddr_in_set(bsd_sockaddr* sa, uint32_t addr_net) {
  std::memset(sa, 0, sizeof *sa);
  sa->sa_len = 16;
  sa->sa_family = BSD_AF_INET;
  std::memcpy(sa->sa_data + 2, &addr_net, 4);
}

// ---- lock and tasks ---------------------------------------------------------------

bool bsdnet_lock_ready() {
  // The semaphore is made on first use, with a count of 1, that is, free. An id of zero means
  // there is none yet.
  if (g.lock != 0) return true;
  return rtems_semaphore_create(rtems_build_name('B', 'S', 'D', 'n'), 1,
                                RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY, 0,
                                &g.lock) == RTEMS_SUCCESSFUL;
}

void rtems_bsdnet_semaphore_obtain() {
  if (!bsdnet_lock_ready()) return;
  rtems_id self = rtems_task_self();
  // The holder only counts up; waiting for its own semaphore is avoided, and each obtain needs its
  // own release.
  if (g.nesting != 0 && g.owner == self) {
    ++g.nesting;
    return;
  }
  // Ownership is the semaphore's: a wait that fails (a dying task's) takes
  // nothing, and the holder's count stays as it is.
  if (rtems_semaphore_obtain(g.lock, RTEMS_WAIT, RTEMS_NO_TIMEOUT) != RTEMS_SUCCESSFUL) return;
  g.owner = self;
  g.nesting = 1;
}

void rtems_bsdnet_semaphore_release() {
  // A release by a task that does not hold the lock is ignored, which also covers an obtain that
  // failed.
  if (g.lock == 0 || g.nesting == 0 || g.owner != rtems_task_self()) return;
  if (--g.nesting != 0) return;
  // Cleared while the semaphore is still held: once it is released, another task may run at once
  // and enter itself as owner.
  g.owner = 0;
  rtems_semaphore_release(g.lock);
}

bool bsdnet_lock_held() { return g.nesting != 0 && g.owner == rtems_task_self(); }

rtems_task_priority bsdnet_task_priority() { return g.priority; }

// Zero selects the default of 100. Tasks already created keep their priority.
void bsdnet_set_task_priority(rtems_task_priority priority) { g.priority = priority != 0 ? priority : 100; }

rtems_id rtems_bsdnet_newproc(const char* name, uint32_t stack_size, void (*entry)(void*), void* arg) {
  if (name == nullptr || entry == nullptr) return 0;
  // Short names are filled with spaces and long ones cut to four characters: "lo" becomes 'l',
  // 'o', ' ', ' '.
  char n[4] = {' ', ' ', ' ', ' '};
  for (int i = 0; i < 4 && name[i] != '\0'; ++i) n[i] = name[i];
  rtems_id id = 0;
  if (rtems_task_create(rtems_build_name(n[0], n[1], n[2], n[3]), g.priority, stack_size, RTEMS_PREEMPT,
                        RTEMS_DEFAULT_ATTRIBUTES, &id) != RTEMS_SUCCESSFUL)
    return 0;
  // Belongs to the new task once that has started; if the start fails, it is deleted here.
  auto* np = new NewProc{entry, arg};
  if (rtems_task_start(id, newproc_entry, reinterpret_cast<rtems_task_argument>(np)) != RTEMS_SUCCESSFUL) {
    delete np;
    rtems_task_delete(id);
    return 0;
  }
  return id;
}

rtems_status_code rtems_bsdnet_event_receive(rtems_event_set wanted, rtems_option options, rtems_interval ticks,
                                             rtems_event_set* received) {
  uint32_t nesting = 0;
  if (bsdnet_lock_held()) {
    nesting = g.nesting;
    // Makes the single release below give the lock up whatever the depth. A holder at depth 3
    // drops to 1, releases, waits, obtains again at 1 and is put back to 3.
    g.nesting = 1;
    rtems_bsdnet_semaphore_release();
  }
  rtems_status_code sc = rtems_event_receive(wanted, options, ticks, received);
  if (nesting != 0) {
    rtems_bsdnet_semaphore_obtain();
    // The obtain may have failed, and writing the count then would spoil that of the task now
    // holding the lock.
    if (bsdnet_lock_held()) g.nesting = nesting;
  }
  return sc;
}

// ---- the attached interfaces ------------------------------------------------------------

void if_attach(ifnet* ifp) {
  if (ifp == nullptr) return;
  // A queue limit the driver has already set is kept.
  if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = IFQ_MAXLEN;
  // Appended at the end, so the first interface attached stays at the head, where
  // bsdnet_note_address expects the board's own.
  ifp->if_next = nullptr;
  ifnet** p = &g.interfaces;
  while (*p != nullptr) p = &(*p)->if_next;
  *p = ifp;
}

// An interface that is not in the list is ignored. Nothing is freed.
void if_detach(ifnet* ifp) {
  for (ifnet** p = &g.interfaces; *p != nullptr; p = &(*p)->if_next) {
    if (*p == ifp) {
      *p = ifp->if_next;
      return;
    }
  }
}

// Compares name and unit joined together: if_name "eth" with unit 0 answers to "eth0".
ifnet* ifunit(const char* name) {
  if (name == nullptr) return nullptr;
  for (ifnet* ifp = g.interfaces; ifp != nullptr; ifp = ifp->if_next) {
    char full[24];
    std::snprintf(full, sizeof full, "%s%d", ifp->if_name != nullptr ? ifp->if_name : "", ifp->if_unit);
    if (std::strcmp(full, name) == 0) return ifp;
  }
  return nullptr;
}

ifnet* bsdnet_interfaces() { return g.interfaces; }

// ---- address hooks ----------------------------------------------------------------------

bool bsdnet_address_listen(bsdnet_address_hook fn, void* user) {
  if (fn == nullptr) return false;
  for (AddressHook& h : g.hooks) {
    // A pair already registered counts as success and takes no second slot, so it is called once
    // per change. False means a null function or four slots in use.
    if (h.fn == fn && h.user == user) return true;
  }
  for (AddressHook& h : g.hooks) {
    if (h.fn == nullptr) {
      h = AddressHook{fn, user};
      return true;
    }
  }
  return false;
}

void bsdnet_note_address(ifnet* ifp) {
  if (ifp == nullptr || ifp != g.interfaces) return;  // the board's own interface is the first
  for (const AddressHook& h : g.hooks) {
    if (h.fn != nullptr) h.fn(h.user, ifp);
  }
}

// Forgets the interfaces, hooks and lock without freeing them; the next obtain creates a new
// semaphore. The task priority is kept.
void bsdnet_ifnet_reset() {
  g.interfaces = nullptr;
  g.hooks = {};
  g.owner = 0;
  g.nesting = 0;
  g.lock = 0;  // the executive that held it has gone
}

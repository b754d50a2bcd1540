/*
 * Plays a DHCP client without any network traffic: one task walks through the lease states and
 * calls the registered callbacks at each. The lease comes from bsdnet_dhcp_set_lease, and the task
 * reads it again after its waits, so a lease set, changed or withdrawn takes effect at the next
 * wake-up. A lease goes to the callbacks through report and to the interface and the stack's
 * settings through configure. Callbacks sit in a circular list whose links change only with
 * interrupts disabled. The task, the setter and the start and stop calls share one client record.
 */
#include "platform/bsdnet/dhcp.h"

#include "platform/bsdnet/dhcp_model.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/bsdnet/ifnet.h"
#include "platform/bsdnet/netconf.h"
#include "platform/executive/executive.h"

uint32_t dhcp_cfg = 548;

namespace {

// The chain: a head node and doubly linked nodes.
struct Node {
  Node* next;
  Node* prev;
  rtems_bsdnet_dhcpc_callback callback;
  uintptr_t arg;
};
// Serves only as the list's anchor; its callback is not called. An empty chain points to itself,
// so inserting and removing need no null cases.
Node g_head;
bool g_chain_ready = false;

void chain_init() {
  if (g_chain_ready) return;
  rtems_interrupt_level level = rtems_interrupt_disable();
  // Tested again with interrupts off, since another task may have set the chain up after the first
  // test; a second set-up would drop the nodes already linked.
  if (!g_chain_ready) {
    g_head.next = &g_head;
    g_head.prev = &g_head;
    g_chain_ready = true;
  }
  rtems_interrupt_enable(level);
}

struct Client {
  bool have_lease = false;
  bsdnet_dhcp_lease lease;
  rtems_id task = 0;
  // Polled by the task and by report, so a stop takes effect at the next test and does not
  // interrupt a wait.
  bool stop = false;
  uint32_t gateway = 0;
};
Client g;

constexpr rtems_interval kRetryTicks = 10000;
constexpr rtems_interval kOfferTicks = 100;

// Without a lease the seven lease words stay zero from the initialiser. Stop is tested before each
// callback, so a callback that stops the client is the last one called.
void report(uint32_t state, const bsdnet_dhcp_lease* lease) {
  chain_init();
  rtems_bsdnet_dhcp_event ev{};
  ev.state = state;
  if (lease != nullptr) {
    ev.lease[0] = lease->addr;
    ev.lease[1] = lease->netmask;
    ev.lease[2] = lease->gateway;
    ev.lease[3] = lease->seconds;
    ev.lease[4] = lease->dns[0];
    ev.lease[5] = lease->dns[1];
    ev.lease[6] = lease->server;
  }
  for (Node* n = g_head.next; n != &g_head && !g.stop;) {
    // Read before the call, because the callback may unregister itself, which frees n.
    Node* next = n->next;
    // The callbacks share one record, so the argument and state are written afresh for each in
    // case the previous one changed them.
    ev.arg = n->arg;
    ev.state = state;
    n->callback(&ev);
    n = next;
  }
}

// Holds the stack's lock throughout, so tasks that take it see address, gateway and name servers
// change together. The address hooks run inside it too, after the new address is in place.
void configure(const bsdnet_dhcp_lease& lease) {
  rtems_bsdnet_semaphore_obtain();
  // The first interface the stack knows is the one the client runs on.
  ifnet* ifp = ifunit("eth0");
  if (ifp != nullptr) {
    ifp->if_addr = lease.addr;
    ifp->if_netmask = lease.netmask;
    bsdnet_note_address(ifp);
  }
  g.gateway = lease.gateway;
  // What the stack shows of the lease: its default gateway and its name
  // servers, as a client takes them from the server's options.
  bsdnet_conf_lease(lease.gateway, lease.dns, 2);
  rtems_bsdnet_semaphore_release();
}

void client_task(rtems_task_argument) {
  while (!g.stop) {
    report(0, nullptr);
    if (g.stop) break;
    if (!g.have_lease) {
      rtems_task_wake_after(kRetryTicks);
      continue;
    }
    rtems_task_wake_after(kOfferTicks);
    // The lease may have been withdrawn during the wait; the loop then starts over with discovery.
    if (g.stop || !g.have_lease) continue;
    // A copy, so the request, the configuration and the bound report of this round agree even if
    // the setter replaces the lease meanwhile.
    bsdnet_dhcp_lease lease = g.lease;
    report(1, &lease);
    configure(lease);
    report(2, &lease);
    // Renewals at half the lease time, for as long as the lease is offered.
    for (;;) {
      // At least one second, so that the loop waits between renewals: 3600 gives 1800, while 1
      // would give 0 and is raised to 1.
      uint32_t half = lease.seconds / 2 != 0 ? lease.seconds / 2 : 1;
      rtems_task_wake_after(half * 1000);
      if (g.stop) break;
      report(3, &lease);
      if (!g.have_lease) break;
      // The server may hand out another address at the renewal.
      const bool moved = g.lease.addr != lease.addr;
      lease = g.lease;
      if (moved) report(4, &lease);
      configure(lease);
      report(2, &lease);
    }
  }
  g.task = 0;
  rtems_task_delete(RTEMS_SELF);
}

bool parse_addr(const std::string& text, uint32_t* out) {
  in_addr ia{};
  if (inet_pton(AF_INET, text.c_str(), &ia) != 1) return false;
  *out = ia.s_addr;
  return true;
}

}  // namespace

// Appends at the tail, so callbacks run in the order they were registered. The same pair
// registered twice is called twice.
int rtems_bsdnet_dhcpc_register(rtems_bsdnet_dhcpc_callback callback, uintptr_t arg) {
  if (callback == nullptr) return -1;
  chain_init();
  Node* n = static_cast<Node*>(std::malloc(sizeof(Node)));
  if (n == nullptr) return -1;
  n->callback = callback;
  n->arg = arg;
  rtems_interrupt_level level = rtems_interrupt_disable();
  n->next = &g_head;
  n->prev = g_head.prev;
  // Must come before g_head.prev moves, or the old last node would not be linked to n.
  g_head.prev->next = n;
  g_head.prev = n;
  rtems_interrupt_enable(level);
  return 0;
}

// Removes the first node where both callback and argument match, so a pair registered twice needs
// two calls. Returns -1 when none matches.
int rtems_bsdnet_dhcpc_unregister(rtems_bsdnet_dhcpc_callback callback, uintptr_t arg) {
  chain_init();
  for (Node* n = g_head.next; n != &g_head; n = n->next) {
    if (n->callback == callback && n->arg == arg) {
      rtems_interrupt_level level = rtems_interrupt_disable();
      n->prev->next = n->next;
      n->next->prev = n->prev;
      rtems_interrupt_enable(level);
      std::free(n);
      return 0;
    }
  }
  return -1;
}

int rtems_bsdnet_dhcpc_get_cfg(uint32_t* size) {
  if (size == nullptr) return -1;
  *size = dhcp_cfg;
  return 0;
}

int rtems_bsdnet_dhcpc_set_cfg(const uint32_t* size) {
  if (size == nullptr || *size <= 239) return -1;
  dhcp_cfg = *size;
  return 0;
}

void bsdnet_dhcp_set_lease(const bsdnet_dhcp_lease* lease) {
  if (lease == nullptr) {
    g.have_lease = false;
    return;
  }
  g.lease = *lease;
  // Set after the copy, so the client does not find a first lease announced before its fields are
  // filled.
  g.have_lease = true;
}

// Writes *lease only when an address form parses completely. "none" also returns true but leaves
// *lease untouched, so the caller has to look at *none.
bool bsdnet_dhcp_parse_lease(const char* text, bsdnet_dhcp_lease* lease, bool* none) {
  if (text == nullptr || lease == nullptr) return false;
  std::string s(text);
  if (none != nullptr) *none = false;
  if (s == "none") {
    if (none != nullptr) *none = true;
    return true;
  }
  std::string parts[4];
  int n = 0;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    // Tested before the store, since a fifth part would land beyond parts[3].
    if (n == 4) return false;
    parts[n++] = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (n < 3) return false;
  bsdnet_dhcp_lease l;
  if (!parse_addr(parts[0], &l.addr) || !parse_addr(parts[1], &l.netmask) || !parse_addr(parts[2], &l.gateway))
    return false;
  if (n == 4) {
    char* end = nullptr;
    unsigned long v = std::strtoul(parts[3].c_str(), &end, 10);
    // The empty test is needed because strtoul stops at once on "" with end at the terminator, as
    // after a full parse.
    if (parts[3].empty() || *end != '\0' || v == 0 || v > 0x7FFFFFFF) return false;
    l.seconds = uint32_t(v);
  }
  *lease = l;
  return true;
}

int bsdnet_dhcp_start() {
  if (g.task != 0) return 0;
  g.stop = false;
  rtems_id id = 0;
  if (rtems_task_create(rtems_build_name('D', 'H', 'C', 'P'), bsdnet_task_priority(), 4096, RTEMS_PREEMPT,
                        RTEMS_DEFAULT_ATTRIBUTES, &id) != RTEMS_SUCCESSFUL)
    return -1;
  // Stored before the start, because the new task may run at once and clears this field when it
  // ends.
  g.task = id;
  if (rtems_task_start(id, client_task, 0) != RTEMS_SUCCESSFUL) {
    rtems_task_delete(id);
    g.task = 0;
    return -1;
  }
  return 0;
}

void bsdnet_dhcp_stop() {
  g.stop = true;
  g.task = 0;
  g.gateway = 0;
}

uint32_t bsdnet_dhcp_gateway() { return g.gateway; }

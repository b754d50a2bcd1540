// Callback manager.
#include "firmware/ossi/cbm.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "platform/executive/executive.h"

// Keeps named lists of callbacks, each list ordered so that an entry follows the entries it
// depends on, and runs a list on request. The state is the chain of lists in cbm and one mutex,
// which the first registration creates; until then removals and calls are refused. Registering
// rebuilds the list's order through a temporary graph. Calling copies the callbacks into a record
// under the lock, counts the call on the list, then runs the copy unlocked in the caller's thread
// or in a new one. The count is taken back when the run ends.
CbmState cbm = {nullptr, 0};

namespace {

constexpr int kExecPriority = 128;
constexpr uint32_t kExecStack = 8192;
// The root uses up one level, so a chain of 254 names passes and the 255th gives OSSI_ENOMEM.
constexpr int kWalkDepth = 255;

char* copy_string(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* c = static_cast<char*>(std::malloc(n));
  if (c != nullptr) std::memcpy(c, s, n);
  return c;
}

bool is_separator(char c) { return c == '|' || c == ',' || c == ';'; }

// Splits at each separator and keeps everything else, blanks included: "a, b" gives "a" and " b".
// Two separators in a row give an empty name, which becomes a node without an entry and so holds
// nothing back.
std::vector<std::string> split_depends(const char* depends) {
  std::vector<std::string> names;
  std::string cur;
  for (const char* p = depends; *p != '\0'; ++p) {
    if (is_separator(*p)) {
      names.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  names.push_back(cur);
  return names;
}

// ---- the manager's lock ----------------------------------------------------

// Takes the lock; the very first call makes it, already held.  False when
// it cannot be made or taken.
bool lock_for_registration() {
  // Dispatching is off while the mutex is tested and created, so two threads registering first
  // cannot both see 0 and make two locks. The obtain comes after dispatching is on again, because
  // it may have to wait.
  _Thread_Disable_dispatch();
  bool make = cbm.mutex == 0;
  int r = OSSI_OK;
  if (make) r = _OssiMutexCreate(&cbm.mutex, 0);
  _Thread_Enable_dispatch();
  if (make) return r == OSSI_OK;
  return _OssiMutexObtain(cbm.mutex, OSSI_WAIT_FOREVER) == OSSI_OK;
}

// False before the first registration, when cbm.mutex is still 0; removals and calls turn that
// into OSSI_EINVAL.
bool lock() { return cbm.mutex != 0 && _OssiMutexObtain(cbm.mutex, OSSI_WAIT_FOREVER) == OSSI_OK; }
bool unlock() { return _OssiMutexRelease(cbm.mutex) == OSSI_OK; }

// ---- lists -----------------------------------------------------------------

CbmList* find_list(const char* name) {
  for (CbmList* l = cbm.lists; l != nullptr; l = l->next) {
    if (std::strcmp(l->name, name) == 0) return l;
  }
  return nullptr;
}

CbmEntry* find_entry(const CbmList* list, const char* name) {
  for (CbmEntry* e = list->first; e != nullptr; e = e->next) {
    if (std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

void append_entry(CbmList* list, CbmEntry* e) {
  e->next = nullptr;
  e->prev = list->last;
  if (list->last != nullptr) {
    list->last->next = e;
  } else {
    list->first = e;
  }
  list->last = e;
}

void unlink_entry(CbmList* list, CbmEntry* e) {
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else {
    list->first = e->next;
  }
  if (e->next != nullptr) {
    e->next->prev = e->prev;
  } else {
    list->last = e->prev;
  }
  e->prev = e->next = nullptr;
}

void free_entry(CbmEntry* e) {
  std::free(e->name);
  std::free(e->depends);
  std::free(e);
}

// Unlinks an emptied list from the chain and frees it; false when it is not
// in the chain.
bool drop_list(CbmList* list) {
  // Walks the links rather than the lists, so the head and a middle list are taken out by the same
  // assignment. The entries are not freed here; the caller must have removed them.
  for (CbmList** p = &cbm.lists; *p != nullptr; p = &(*p)->next) {
    if (*p == list) {
      *p = list->next;
      std::free(list->name);
      std::free(list);
      return true;
    }
  }
  return false;
}

// Every list and entry gone and no lock, as at power-on (the lock of an
// earlier run of the executive is not valid in the next).
void reset_cbm() {
  while (cbm.lists != nullptr) {
    CbmList* list = cbm.lists;
    while (list->first != nullptr) {
      CbmEntry* e = list->first;
      unlink_entry(list, e);
      free_entry(e);
    }
    drop_list(list);
  }
  cbm.mutex = 0;
}

// ---- the ordering graph ------------------------------------------------------

// One node per name seen: an entry, or a name only referred to.  Edges go
// from a dependency to the entries that depend on it; the root's children
// are the entries without dependencies and the names only referred to.
struct Node {
  std::string name;
  CbmEntry* entry = nullptr;
  bool visited = false;
  std::vector<Node*> children;
};

struct Graph {
  Node root;
  std::vector<std::unique_ptr<Node>> nodes;

  Node* find(const std::string& name) {
    for (auto& n : nodes) {
      if (n->name == name) return n.get();
    }
    return nullptr;
  }
  Node* make(const std::string& name) {
    nodes.push_back(std::make_unique<Node>());
    nodes.back()->name = name;
    return nodes.back().get();
  }
};

// Works in any order of registration. If A depends on B and comes first, B is made as a bare node
// under the root with A as its child; when B itself arrives it leaves the root and goes back there
// only if it has no dependencies. A name that is never registered stays under the root, gets
// visited and does not block its dependents.
void add_node(Graph& g, CbmEntry* e) {
  Node* n = g.find(e->name);
  if (n != nullptr) {
    // Made earlier as a mere dependency: it now has its entry.
    auto& rc = g.root.children;
    for (auto it = rc.begin(); it != rc.end(); ++it) {
      if (*it == n) {
        rc.erase(it);
        break;
      }
    }
  } else {
    n = g.make(e->name);
  }
  n->entry = e;
  if (e->depends == nullptr) {
    g.root.children.push_back(n);
    return;
  }
  for (const std::string& dep : split_depends(e->depends)) {
    Node* d = g.find(dep);
    if (d == nullptr) {
      d = g.make(dep);
      g.root.children.push_back(d);
    }
    d->children.push_back(n);
  }
}

bool depends_visited(Graph& g, const CbmEntry* e) {
  if (e->depends == nullptr) return true;
  for (const std::string& dep : split_depends(e->depends)) {
    Node* d = g.find(dep);
    if (d != nullptr && !d->visited) return false;
  }
  return true;
}

// Depth-first walk: an entry is visited (and appended to the list, when one
// is given) once all its dependencies are; it is reached again as a child of
// its last unvisited dependency.
int graph_to_list(Graph& g, Node* n, int depth, CbmList* relink) {
  if (depth == 0) return OSSI_ENOMEM;
  if (n->visited) return OSSI_OK;
  // Not an error: with D depending on "B|C", the visit from B stops here because C is still open,
  // and the later visit from C appends D, giving B, C, D.
  if (n->entry != nullptr && !depends_visited(g, n->entry)) return OSSI_OK;
  if (n->entry != nullptr && relink != nullptr) append_entry(relink, n->entry);
  n->visited = true;
  for (Node* c : n->children) {
    int r = graph_to_list(g, c, depth - 1, relink);
    if (r != OSSI_OK) return r;
  }
  return OSSI_OK;
}

void clear_visited(Graph& g) {
  g.root.visited = false;
  for (auto& n : g.nodes) n->visited = false;
}

// Orders the list with the new entry; the list is unchanged unless the
// result is 0.
int order_list(CbmList* list, CbmEntry* added) {
  // Dependents follow directly after their last dependency, not at the end: a list X, Y that gains
  // Z depending on X becomes X, Z, Y. Node and string allocations can throw, and the result is
  // turned into a code here because the callers work with codes and hold the lock.
  try {
    Graph g;
    std::vector<CbmEntry*> old;
    for (CbmEntry* e = list->first; e != nullptr; e = e->next) old.push_back(e);
    for (CbmEntry* e : old) add_node(g, e);
    add_node(g, added);

    // A trial walk without relinking, so that depth and cycles are checked before the links are
    // touched. Entries in a cycle, or one that depends on itself, are never reached as ready and
    // stay unvisited.
    if (graph_to_list(g, &g.root, kWalkDepth, nullptr) != OSSI_OK) return OSSI_ENOMEM;
    for (auto& n : g.nodes) {
      if (!n->visited) return OSSI_EINVAL;  // the dependencies form a cycle
    }
    clear_visited(g);

    list->first = list->last = nullptr;
    if (graph_to_list(g, &g.root, kWalkDepth, list) != OSSI_OK) {
      list->first = list->last = nullptr;
      for (CbmEntry* e : old) append_entry(list, e);
      return OSSI_EOTHER;
    }
    return OSSI_OK;
  } catch (const std::bad_alloc&) {
    return OSSI_ENOMEM;
  }
}

// ---- calls -------------------------------------------------------------------

struct CallSlot {
  CbmCallback callback;
  void* user;
};

// Everything one run needs, owned by whoever executes it. The list name is a copy, so callbacks
// receive a valid name even if the list is dropped meanwhile; it is freed at the end of the run
// and must not be kept.
struct CallRecord {
  char* list;
  void* arg;
  void* arg2;
  CbmCallback done;
  uint32_t delay;
  size_t count;
  CallSlot* slots;
};

void free_record(CallRecord* rec) {
  std::free(rec->list);
  std::free(rec->slots);
  std::free(rec);
}

// Looks the list up by name instead of keeping a pointer, since removals during the run may have
// freed it. The lock must be held.
void end_call(const char* name) {
  CbmList* l = find_list(name);
  if (l != nullptr && l->calls > 0) --l->calls;
}

// Runs without the lock, so callbacks may themselves register, remove or call. A non-zero result
// does not stop the rest; the first one is returned, with done's result counting only if all
// callbacks gave 0. The record is freed here, so the caller must not touch it afterwards.
int exec_call(CallRecord* rec) {
  int result = 0;
  for (size_t i = 0; i < rec->count; ++i) {
    int r = rec->slots[i].callback(rec->list, rec->arg, rec->arg2, rec->slots[i].user);
    if (result == 0) result = r;
  }
  if (rec->done != nullptr) {
    int r = rec->done(rec->list, rec->arg, rec->arg2, nullptr);
    if (result == 0) result = r;
  }
  if (!lock()) {
    result = OSSI_EOTHER;
  } else {
    end_call(rec->list);
    unlock();
  }
  free_record(rec);
  return result;
}

// The delay applies only here; a call in the caller's thread ignores it. The result of exec_call
// is dropped, so done is how a threaded run reports its end.
void exec_thread(uintptr_t record, uintptr_t) {
  auto* rec = reinterpret_cast<CallRecord*>(record);
  if (rec->delay != 0) _OssiThreadDelay(rec->delay);
  exec_call(rec);
}

}  // namespace

int cbm_add_to_list(const char* list_name, const char* name, CbmCallback callback, void* user, const char* depends) {
  if (list_name == nullptr || *list_name == '\0' || name == nullptr || *name == '\0' || callback == nullptr) {
    return OSSI_EINVAL;
  }
  if (!lock_for_registration()) return OSSI_EOTHER;

  CbmList* list = find_list(list_name);
  bool new_list = false;
  if (list == nullptr) {
    list = static_cast<CbmList*>(std::calloc(1, sizeof(CbmList)));
    if (list == nullptr || (list->name = copy_string(list_name)) == nullptr) {
      std::free(list);
      unlock();
      return OSSI_ENOMEM;
    }
    list->next = cbm.lists;
    cbm.lists = list;
    new_list = true;
  } else if (find_entry(list, name) != nullptr) {
    unlock();
    return CBM_EEXIST;
  }

  int result = OSSI_OK;
  // Zeroed memory lets free_entry handle a half-filled entry, and leaves depends null for an empty
  // string, which then counts as no dependencies.
  auto* e = static_cast<CbmEntry*>(std::calloc(1, sizeof(CbmEntry)));
  if (e == nullptr || (e->name = copy_string(name)) == nullptr ||
      (depends != nullptr && *depends != '\0' && (e->depends = copy_string(depends)) == nullptr)) {
    result = OSSI_ENOMEM;
  } else {
    e->callback = callback;
    e->user = user;
    result = order_list(list, e);
  }
  if (result != OSSI_OK) {
    if (e != nullptr) free_entry(e);
    // A list exists only while it has entries.
    if (new_list) drop_list(list);
  }
  unlock();
  return result;
}

int cbm_remove_from_list(const char* list_name, const char* name, uint32_t flags) {
  if (list_name == nullptr || *list_name == '\0' || name == nullptr || *name == '\0') return OSSI_EINVAL;
  if (!lock()) return OSSI_EINVAL;
  CbmList* list = find_list(list_name);
  CbmEntry* e = list != nullptr ? find_entry(list, name) : nullptr;
  if (e == nullptr) {
    unlock();
    return OSSI_EINVAL;
  }
  // Without CBM_REMOVE_BUSY the entry goes even during a run. Runs already started still call it
  // from their copy, so its user data must stay valid until they end.
  if ((flags & CBM_REMOVE_BUSY) && list->calls > 0) {
    unlock();
    return CBM_EBUSY;
  }
  unlink_entry(list, e);
  free_entry(e);
  int result = OSSI_OK;
  if (list->first == nullptr && !drop_list(list)) result = OSSI_EOTHER;
  unlock();
  return result;
}

int cbm_call_list(const char* list_name, void* arg, void* arg2, uint32_t flags, CbmCallback done, uint32_t delay) {
  if (list_name == nullptr || *list_name == '\0') return OSSI_EINVAL;
  if (!lock()) return OSSI_EINVAL;
  CbmList* list = find_list(list_name);
  if (list == nullptr) {
    unlock();
    return OSSI_EINVAL;
  }
  if ((flags & CBM_BUSY) && list->calls > 0) {
    unlock();
    return CBM_EBUSY;
  }

  size_t n = 0;
  for (CbmEntry* e = list->first; e != nullptr; e = e->next) ++n;
  // With CBM_FIRST and CBM_REVERSE together the single callback is the last entry: of a, b, c only
  // c runs.
  size_t calls = (flags & CBM_FIRST) && n != 0 ? 1 : n;

  auto* rec = static_cast<CallRecord*>(std::calloc(1, sizeof(CallRecord)));
  if (rec == nullptr || (rec->list = copy_string(list_name)) == nullptr ||
      (calls != 0 && (rec->slots = static_cast<CallSlot*>(std::calloc(calls, sizeof(CallSlot)))) == nullptr)) {
    if (rec != nullptr) free_record(rec);
    unlock();
    return OSSI_ENOMEM;
  }
  rec->arg = arg;
  rec->arg2 = arg2;
  rec->done = done;
  rec->delay = delay;
  rec->count = calls;
  CbmEntry* e = (flags & CBM_REVERSE) ? list->last : list->first;
  for (size_t i = 0; i < calls; ++i) {
    rec->slots[i] = {e->callback, e->user};
    e = (flags & CBM_REVERSE) ? e->prev : e->next;
  }
  // Counted before the lock is released, so a CBM_BUSY call or a CBM_REMOVE_BUSY removal arriving
  // next already sees this run, even while a threaded one is still waiting out its delay.
  ++list->calls;
  if (!unlock()) {
    --list->calls;
    free_record(rec);
    return OSSI_EOTHER;
  }

  if (!(flags & CBM_THREAD)) return exec_call(rec);

  OssiThreadId tid = 0;
  bool started = _OssiThreadCreate(&tid, kExecPriority, kExecStack, exec_thread, reinterpret_cast<uintptr_t>(rec),
                                   0) == OSSI_OK;
  // Once the start succeeds the record belongs to the new thread. Only when creation or start
  // fails does this function take the count back and free the record itself.
  if (started && _OssiThreadStart(tid) != OSSI_OK) {
    _OssiThreadDelete(tid);
    started = false;
  }
  if (!started) {
    if (lock()) {
      end_call(list_name);
      unlock();
    }
    free_record(rec);
    return OSSI_ENOMEM;
  }
  return OSSI_OK;
}

// Handing reset_cbm to the startup code lets a fresh run begin with cbm.mutex at 0, which
// lock_for_registration reads as no lock yet.
BSP_STARTUP_ENTRY(ossi_cbm, "cbm", 20, nullptr, reset_cbm);

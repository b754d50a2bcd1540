#include "platform/media/landir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/media/cea709.h"

namespace media::landir {
namespace {

constexpr const char* kNamePrefix = "name.";
constexpr const char* kConflictPrefix = "conflict.";

struct Entry {
  uint32_t addr = 0;  // the host address (LAN entries) or the named address
  long pid = 0;
};

std::mutex g_mutex;
std::string g_dir;                       // as last computed
media::cea709::RuntimeDirStamp g_stamp;  // what it was computed from
bool g_have_dir = false;
// The directory's count of changes to its LAN entries, mapped from its
// file kChangesFile: a process that adds, takes over or removes an entry
// counts one after the change.  The table is as the directory was at the
// count g_seen (kUnread: to be read).
constexpr const char* kChangesFile = ".changes";
constexpr uint64_t kUnread = ~uint64_t(0);
uint64_t* g_changes = nullptr;
uint64_t g_seen = kUnread;
std::map<uint32_t, Entry> g_lan;  // by LAN address
uint32_t g_tmp_seq = 0;

std::string text_of(uint32_t addr) {
  char b[INET_ADDRSTRLEN] = {};
  in_addr ia{};
  ia.s_addr = addr;
  inet_ntop(AF_INET, &ia, b, sizeof b);
  return b;
}

bool addr_of(const char* text, uint32_t* out) {
  in_addr ia{};
  if (inet_pton(AF_INET, text, &ia) != 1) return false;
  *out = ia.s_addr;
  return true;
}

// A process that has ended but is not yet reaped by its parent (a zombie)
// still answers kill(pid, 0): its state in /proc tells.
bool ended_unreaped(long pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "pid (name) S ...": the name may hold spaces and parentheses.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return false;
  char state = close_paren[2];
  return state == 'Z' || state == 'X' || state == 'x';
}

bool alive(long pid) {
  if (pid <= 0) return false;
  if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
  return !ended_unreaped(pid);
}

bool valid_name(const std::string& n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The count of changes of the directory d, made when it is new.
uint64_t* map_changes(const std::string& d) {
  if (!make_dirs(d)) return nullptr;
  int fd = ::open((d + "/" + kChangesFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && (st.st_size >= off_t(sizeof(uint64_t)) || ::ftruncate(fd, sizeof(uint64_t)) == 0);
  void* m = ok ? ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  return m == MAP_FAILED ? nullptr : static_cast<uint64_t*>(m);
}

void unmap_changes() {
  if (g_changes != nullptr) ::munmap(g_changes, sizeof(uint64_t));
  g_changes = nullptr;
}

uint64_t changes_now() {
  return g_changes != nullptr ? std::atomic_ref<uint64_t>(*g_changes).load(std::memory_order_acquire) : kUnread;
}

// The directory as runtime_dir() names it now, computed again (and its
// count of changes mapped again) only when what it follows changed.
const std::string& dir_locked() {
  const media::cea709::RuntimeDirStamp stamp = media::cea709::runtime_dir_stamp();
  if (!g_have_dir || !(stamp == g_stamp)) {
    g_stamp = stamp;
    g_dir = dir();
    g_have_dir = true;
    unmap_changes();
    g_changes = map_changes(g_dir);
    g_seen = kUnread;
    g_lan.clear();
  }
  return g_dir;
}

// After this process changed an entry of the directory: for every process.
void count_change_locked() {
  dir_locked();
  if (g_changes != nullptr) std::atomic_ref<uint64_t>(*g_changes).fetch_add(1, std::memory_order_release);
  g_seen = kUnread;
}

// Reads "<key> a.b.c.d pid N" from a file.
bool read_entry(const std::string& path, const char* key, Entry* e) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  char k[16] = {}, a[INET_ADDRSTRLEN + 1] = {};
  long pid = 0;
  if (std::sscanf(buf, "%15s %16s pid %ld", k, a, &pid) != 3 || std::strcmp(k, key) != 0) return false;
  return addr_of(a, &e->addr) && (e->pid = pid, true);
}

// Writes the entry under the name: a new file is linked in place (so two
// boards never both win), a stale or own one is replaced.  False with the
// holder's entry when another living process holds it.
bool write_entry(const std::string& d, const std::string& file, const char* key, uint32_t addr, Entry* holder) {
  if (!make_dirs(d)) return false;
  std::string path = d + "/" + file;
  std::string tmp = d + "/.tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string line = std::string(key) + " " + text_of(addr) + " pid " + std::to_string(::getpid()) + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return true;
    }
    if (errno != EEXIST) break;
    // An entry is taken over when its process is gone or a zombie, and
    // when it names the host address this board has: only one board binds
    // a host address's ports, so its holder has ended (a board killed and
    // started again at once).
    Entry old;
    if (read_entry(path, key, &old) && old.pid != ::getpid() && old.addr != addr && alive(old.pid)) {
      ::unlink(tmp.c_str());
      if (holder != nullptr) *holder = old;
      return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
  }
  ::unlink(tmp.c_str());
  return false;
}

void remove_own(const std::string& path, const char* key) {
  Entry e;
  if (read_entry(path, key, &e) && e.pid == ::getpid()) ::unlink(path.c_str());
}

// Brings the table of LAN entries up to the directory's state: read again
// when another count of changes stands there (always when it could not be
// mapped).  The count is taken before the directory is read, so that a
// change made meanwhile is read again next time.
void refresh_locked() {
  const std::string& d = dir_locked();
  const uint64_t now = changes_now();
  if (now != kUnread && now == g_seen) return;
  g_seen = now;
  g_lan.clear();
  DIR* dp = ::opendir(d.c_str());
  if (dp == nullptr) return;
  while (dirent* de = ::readdir(dp)) {
    uint32_t lan = 0;
    if (!addr_of(de->d_name, &lan)) continue;
    Entry e;
    if (read_entry(d + "/" + de->d_name, "host", &e) && alive(e.pid)) g_lan[lan] = e;
  }
  ::closedir(dp);
}

}  // namespace

std::string dir() { return media::cea709::runtime_dir() + "/.lan"; }

bool add(uint32_t lan_addr, uint32_t host_addr, uint32_t* holder) {
  std::lock_guard<std::mutex> lk(g_mutex);
  Entry other;
  bool ok = write_entry(dir_locked(), text_of(lan_addr), "host", host_addr, &other);
  if (!ok && holder != nullptr) *holder = other.addr;
  count_change_locked();
  return ok;
}

void remove(uint32_t lan_addr) {
  std::lock_guard<std::mutex> lk(g_mutex);
  remove_own(dir_locked() + "/" + text_of(lan_addr), "host");
  count_change_locked();
}

bool host_of(uint32_t lan_addr, uint32_t* host_addr) {
  std::lock_guard<std::mutex> lk(g_mutex);
  refresh_locked();
  auto it = g_lan.find(lan_addr);
  if (it != g_lan.end()) {
    *host_addr = it->second.addr;
    return true;
  }
  // Not there when the table was read: made meanwhile, or never.
  Entry e;
  if (!read_entry(g_dir + "/" + text_of(lan_addr), "host", &e) || !alive(e.pid)) return false;
  g_lan[lan_addr] = e;
  *host_addr = e.addr;
  return true;
}

bool lan_of(uint32_t host_addr, uint32_t* lan_addr) {
  std::lock_guard<std::mutex> lk(g_mutex);
  refresh_locked();
  for (const auto& [lan, e] : g_lan) {
    if (e.addr == host_addr) {
      *lan_addr = lan;
      return true;
    }
  }
  return false;
}

void note_conflict(uint32_t lan_addr, const uint8_t mac[6]) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const std::string d = dir();
  if (!make_dirs(d)) return;
  char line[64];
  std::snprintf(line, sizeof line, "mac %02X:%02X:%02X:%02X:%02X:%02X pid %ld\n", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5], long(::getpid()));
  const std::string tmp = d + "/.tmp." + std::to_string(::getpid()) + "." + std::to_string(g_tmp_seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t n = std::strlen(line);
  const bool ok = ::write(fd, line, n) == ssize_t(n);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (d + "/" + kConflictPrefix + text_of(lan_addr)).c_str()) != 0) {
    ::unlink(tmp.c_str());
  }
}

bool take_conflict(uint32_t lan_addr, uint8_t mac[6]) {
  std::lock_guard<std::mutex> lk(g_mutex);
  const std::string path = dir() + "/" + kConflictPrefix + text_of(lan_addr);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[128] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  unsigned m[6] = {};
  long pid = 0;
  if (n <= 0 || std::sscanf(buf, "mac %x:%x:%x:%x:%x:%x pid %ld", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &pid) != 7 ||
      pid == ::getpid()) {
    return false;
  }
  ::unlink(path.c_str());
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(m[i]);
  return true;
}

bool add_name(const std::string& name, uint32_t addr) {
  if (!valid_name(name)) return false;
  std::lock_guard<std::mutex> lk(g_mutex);
  return write_entry(dir(), kNamePrefix + name, "addr", addr, nullptr);
}

void remove_name(const std::string& name) {
  if (!valid_name(name)) return;
  std::lock_guard<std::mutex> lk(g_mutex);
  remove_own(dir() + "/" + kNamePrefix + name, "addr");
}

bool addr_of_name(const std::string& name, uint32_t* addr) {
  if (!valid_name(name)) return false;
  std::lock_guard<std::mutex> lk(g_mutex);
  Entry e;
  if (!read_entry(dir() + "/" + kNamePrefix + name, "addr", &e) || !alive(e.pid)) return false;
  *addr = e.addr;
  return true;
}

std::vector<std::pair<uint32_t, uint32_t>> entries() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_seen = kUnread;  // a broadcast sees the directory as it is now
  refresh_locked();
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [lan, e] : g_lan) out.emplace_back(lan, e.addr);
  return out;
}

void forget() {
  std::lock_guard<std::mutex> lk(g_mutex);
  g_dir.clear();
  g_have_dir = false;
  unmap_changes();
  g_seen = kUnread;
  g_lan.clear();
}

}  // namespace media::landir

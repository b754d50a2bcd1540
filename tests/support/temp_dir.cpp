#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace testenv {
namespace {

namespace fs = std::filesystem;

// The test program's own process, as it started.
const pid_t g_program = ::getpid();

// What the program made; removed when its static objects end (exit() and
// a return from main), by the program's own process only: a forked child
// that ends removes nothing (what it made itself stays).
struct Made {
  std::mutex mutex;
  std::vector<std::string> paths;
  ~Made() {
    if (::getpid() != g_program) return;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      std::error_code ec;
      fs::remove_all(*it, ec);
    }
  }
};

Made& made() {
  static Made m;
  return m;
}

}  // namespace

std::string temp_root() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

void remove_at_end(const std::string& path) {
  Made& m = made();
  std::lock_guard<std::mutex> g(m.mutex);
  m.paths.push_back(path);
}

std::string temp_dir(const std::string& prefix) {
  std::string t = (fs::path(temp_root()) / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) == nullptr) return "";
  remove_at_end(t);
  return t;
}

std::string temp_path(const std::string& name) {
  const std::string p = (fs::path(temp_root()) / name).string();
  remove_at_end(p);
  return p;
}

}  // namespace testenv

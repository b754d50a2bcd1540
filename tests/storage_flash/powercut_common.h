// What the power-cut harness and its board process share: the content
// hash and the file of expectations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace powercut {

constexpr uint32_t kFiles = 8;           // file ids 1-8
constexpr uint32_t kMaxSize = 24000;     // bytes per file
constexpr uint64_t kAbsent = 0;          // "no such file"

// FNV-1a over the content; never 0, so that 0 can mean "absent".
inline uint64_t hash(const std::vector<uint8_t>& v) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : v) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  h ^= v.size();
  return h == 0 ? 1 : h;
}

// Per file id, the contents it may hold after a mount.  A file not named
// may only be absent.
using Expectations = std::map<uint32_t, std::set<uint64_t>>;

inline bool save_expectations(const std::string& path, const Expectations& e) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (const auto& [id, set] : e) {
    std::fprintf(f, "%u", id);
    for (uint64_t h : set) std::fprintf(f, " %016llx", static_cast<unsigned long long>(h));
    std::fprintf(f, "\n");
  }
  return std::fclose(f) == 0;
}

inline bool load_expectations(const std::string& path, Expectations* e) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  e->clear();
  char line[4096];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    char* p = line;
    char* end = nullptr;
    unsigned long id = std::strtoul(p, &end, 10);
    if (end == p) continue;
    p = end;
    std::set<uint64_t>& s = (*e)[uint32_t(id)];
    for (;;) {
      unsigned long long h = std::strtoull(p, &end, 16);
      if (end == p) break;
      s.insert(h);
      p = end;
    }
  }
  std::fclose(f);
  return true;
}

}  // namespace powercut

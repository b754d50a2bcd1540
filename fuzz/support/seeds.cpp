/*
 * Looks for -make_seeds=DIR among the arguments; when it is there, every seed of make() is written
 * to DIR and the process ends, otherwise handle() returns with the arguments unchanged.
 */
#include "fuzz/support/seeds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzseed {

void handle(int* argc, char*** argv, const std::function<Seeds()>& make) {
  constexpr const char* kFlag = "-make_seeds=";
  for (int i = 1; i < *argc; ++i) {
    const char* a = (*argv)[i];
    if (std::strncmp(a, kFlag, std::strlen(kFlag)) != 0) continue;
    std::string dir = a + std::strlen(kFlag);
    Seeds seeds = make();
    for (const auto& [name, bytes] : seeds) {
      std::string path = dir + "/" + name;
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::_Exit(1);
      }
      std::fclose(f);
    }
    std::fprintf(stderr, "%zu seeds written to %s\n", seeds.size(), dir.c_str());
    // _Exit runs no destructors or exit handlers, so files are closed and stderr is flushed
    // beforehand.
    std::fflush(stderr);
    std::_Exit(0);
  }
}

}  // namespace fuzzseed

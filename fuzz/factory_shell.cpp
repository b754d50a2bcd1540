// Command lines into the factory shell: its parser of store words, tag ids
// and hexadecimal data, with the RAM and flash tag stores running.  Each
// input is lines (split at line ends) that the shell answers one by one;
// a line the shell refuses ("FAIL ...", an unknown command) must leave
// both tag stores exactly as they were, a written tag must read back as
// the line gave it, and no answer may run past its line.
//
// Input: the lines, as typed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "firmware/app/factoryshell.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/systag.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/flash_board.h"
#include "fuzz/support/seeds.h"

namespace {

fuzzboard::FlashBoard* g_board = nullptr;

[[noreturn]] void fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "fuzz: %s: \"%s\"\n", what, line.c_str());
  std::abort();
}

void setup() {
  g_board = fuzzboard::flash_board_up(fuzzboard::boot_chip());
  if (g_board->chip == nullptr) std::abort();
  fda_init();
  fuzzboard::snapshot(g_board);
}

// What both stores hold: the RAM area and the boot flash.
std::vector<uint8_t> stores() {
  std::vector<uint8_t> all = g_board->ram;
  std::vector<uint8_t> flash(g_board->flash_copy.size());
  hw::norflash::peek(g_board->chip, 0, flash.data(), flash.size());
  all.insert(all.end(), flash.begin(), flash.end());
  return all;
}

// The shell's answer to one line.
std::string answer(const std::string& line) {
  char* out = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&out, &size);
  if (mem == nullptr) std::abort();
  FILE* kept = stdout;
  stdout = mem;
  bool exit = false;
  FactoryShellCommand(line.c_str(), &exit);
  std::fflush(mem);
  stdout = kept;
  std::fclose(mem);
  std::string a(out, size);
  std::free(out);
  return a;
}

// A write the shell took: the data it names, read back.
void check_written(const std::string& line) {
  char store[32] = {};
  unsigned id = 0;
  int at = 0;
  if (std::sscanf(line.c_str(), "systag_write %31s %x %n", store, &id, &at) != 2) return;
  std::vector<uint8_t> data;
  for (const char* p = line.c_str() + at; *p != '\0';) {
    if (*p == ' ' || *p == '\t') {
      ++p;
      continue;
    }
    unsigned b = 0;
    if (std::sscanf(p, "%2x", &b) != 1) return;
    data.push_back(uint8_t(b));
    p += 2;
  }
  // The store the word names, as the shell finds it.
  const uint32_t mask = std::strstr(store, "ram") != nullptr     ? SYSTAG_STORE_RAM
                        : std::strstr(store, "flash") != nullptr ? SYSTAG_STORE_FLASH
                                                                  : SYSTAG_STORE_ONEWIRE;
  uint8_t got[256];
  const int n = _systag_read_ext(id, got, sizeof got, mask);
  if (n != int(data.size()) || std::memcmp(got, data.data(), data.size()) != 0) {
    fail("a written tag reads back wrong", line);
  }
}

void one_input(const uint8_t* data, size_t size) {
  fuzzboard::restore(g_board);
  if (_systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size())) != 0) {
    _systag_cleanup();
    return;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find_first_of("\r\n", from);
    if (end == std::string::npos) end = text.size();
    // The console's reader ends a line at its end and drops the rest of
    // one too long; a NUL ends it as the shell's string does.
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line.size() > 159) continue;
    line = line.c_str();
    if (line.empty()) continue;
    const std::vector<uint8_t> before = stores();
    const std::string a = answer(line);
    if (a.empty() || a.back() != '\n' || a.find('\n') != a.size() - 1) fail("an answer of other than one line", line);
    if (a.rfind("FAIL", 0) == 0) {
      if (stores() != before) fail("a refused line changed a tag store", line);
    } else if (line.rfind("systag_write", 0) == 0) {
      check_written(line);
    }
  }
  _systag_cleanup();
  if (fda_data.devices != nullptr) fail("a flash device stayed open", "");
}

fuzzseed::Seeds make_seeds() {
  auto seed = [](const char* name, const std::string& lines) {
    return std::make_pair(std::string(name), std::vector<uint8_t>(lines.begin(), lines.end()));
  };
  return {seed("write-read", "systag_write flash 10 0102ff\nsystag_read flash 10\nsystag_read any 10\n"),
          seed("ram", "systag_write ram 320 01 02\nsystag_read ram 320\nsystag_clear ram\n"),
          seed("refused", "systag_write any 11 01\nsystag_write flash 11 012\nsystag_write flash 1z 01\n"),
          seed("requests", "time_set 65a0bc00\nbist\nffs_erase\nsystag_stat\nexit\nhello\n")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}

// The board process: reads the board description and the command line,
// then powers the simulated board on.  The image is entered at its reset
// handler, as the boot loader of the real board does.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/bootloader/board.h"
#include "platform/bootloader/power.h"

// The image's entry point, handed to power_on as a plain function pointer, so its signature has to
// stay that of ResetEntry: no arguments and no result.
void _reset_handler();

namespace {

void usage() {
  std::printf(
      "usage: brisa-board [--board FILE] [--state DIR] [--console terminal|pty|tcp:PORT|none] [--fast]\n"
      "                   [--control] [--set KEY=VALUE]...\n"
      "Starts a simulated board.  The state directory keeps its flash and EEPROM\n"
      "(default: ./board-state); with --control the board also listens on its\n"
      "control socket for board-ctl (the control key).  Keys of a board description:\n%s",
      bootloader::board_keys_help().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bootloader::PowerOptions opt;
  opt.desc = bootloader::default_board();
  opt.state_dir = "board-state";
  // The whole command line is kept, program name included, because a reset executes the process
  // again with it. The parse loop below starts at 1 instead.
  for (int i = 0; i < argc; ++i) opt.argv.push_back(argv[i]);
  std::string error;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the value that follows an option, or exits with status 2 when the line ends there. It
    // advances the loop's own i: for "--state d --fast", i goes from 1 to 2 here and the loop goes
    // on at 3 with "--fast".
    auto need = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "brisa-board: %s needs %s\n", a.c_str(), what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--board") {
      std::string path = need("a file");
      bootloader::BoardDesc d;
      if (!bootloader::load_board(path, &d, &error)) {
        std::fprintf(stderr, "brisa-board: %s\n", error.c_str());
        return 2;
      }
      // Command-line settings given before --board still win.
      for (const auto& [k, from] : opt.desc.given) {
        // Only keys recorded in given are carried over, along with where they came from; plain
        // defaults give way to what the loaded description holds.
        d.values[k] = opt.desc.values[k];
        d.given[k] = from;
      }
      opt.desc = d;
    } else if (a == "--state") {
      opt.state_dir = need("a directory");
    } else if (a == "--console") {
      if (!bootloader::set_board_key(&opt.desc, "console", need("a console"), &error, "--console")) {
        std::fprintf(stderr, "brisa-board: %s\n", error.c_str());
        return 2;
      }
    } else if (a == "--fast") {
      bootloader::set_board_key(&opt.desc, "pace", "fast", &error, "--fast");
    } else if (a == "--control") {
      bootloader::set_board_key(&opt.desc, "control", "socket", &error, "--control");
    } else if (a == "--set") {
      std::string kv = need("KEY=VALUE");
      // The first '=' splits, so a value may contain more of them: "k=a=b" gives key "k" and value
      // "a=b".
      size_t eq = kv.find('=');
      // The npos test has to come first, as it keeps the substr calls from running on text without
      // '='.
      if (eq == std::string::npos ||
          !bootloader::set_board_key(&opt.desc, kv.substr(0, eq), kv.substr(eq + 1), &error, "--set " + kv)) {
        std::fprintf(stderr, "brisa-board: --set %s: %s\n", kv.c_str(),
                     eq == std::string::npos ? "expected KEY=VALUE" : error.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "brisa-board: unknown option %s (try --help)\n", a.c_str());
      return 2;
    }
  }
  // Runs once all arguments are in, because a late --board replaces the whole description.
  if (!bootloader::finish_board(&opt.desc, &error)) {
    std::fprintf(stderr, "brisa-board: %s\n", error.c_str());
    return 2;
  }
  if (!bootloader::prepare_state_dir(opt.state_dir, &error)) {
    std::fprintf(stderr, "brisa-board: %s\n", error.c_str());
    return 2;
  }
  // Does not return, so opt stays alive on this stack frame for as long as the board runs.
  bootloader::power_on(opt, _reset_handler);
}

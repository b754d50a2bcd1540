// A board program for the Brisa Duo system tests: the product's image as
// the board runs it, and a task of the test that, once the diagnostic node
// runs, reads lines on the console and does what the redundancy pages will
// do (the web's pages are not there yet).  The lines come from the named
// pipe that DUO_COMMANDS names (the product's console reads the board's
// standard input), else from the console.  It says "duo: node running"
// when the node runs, then for each line (a line may start with a number,
// which the answer then repeats after "duo: "):
//   twin           duo: twin CODE FORWARDING RING DEVICES IPERROR KNOWN ALARMS(8 digits)
//   list           duo: list N HEX(24 bytes per entry, as the node file)
//   mon            duo: mon RUNNING ENABLED
//   xfer-file      copies the device-monitor list to the twin: duo: ok xfer-file | duo: error xfer-file N
//   xfer-params    copies the blocks 1, 3, 2, 4, 5 and the node's configuration NVs
//   xfer           duo: xfer FILE-RUNNING FILE-RESULT PARAMS-RUNNING PARAMS-RESULT
//   ftdebug        the file transfer initiator's lines on the console
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firmware/board/startup.h"
#include "firmware/lonmark/ftinitiator.h"
#include "firmware/lonmark/redfile.h"
#include "firmware/lonmark/redmon.h"
#include "firmware/lonmark/rednode.h"
#include "firmware/lonmark/redtwin.h"
#include "firmware/lonmark/redxfer.h"
#include "firmware/ossi/ossi.h"
#include "platform/executive/executive.h"
#include "platform/executive/libio.h"
#include "platform/executive/termios.h"

namespace {

// The configuration NVs of the diagnostic node that the parameter copy
// of the redundancy pages names.
constexpr uint32_t kParamNvs[] = {7, 16, 28, 29, 35, 36, 37, 38, 39, 40, 64, 65, 66, 88, 89, 90, 93};
constexpr uint32_t kParamBlocks[] = {1, 3, 2, 4, 5};

std::string g_tag;  // the number the command came with, and a space

void say(const std::string& s) {
  std::printf("duo: %s%s\n", g_tag.c_str(), s.c_str());
  std::fflush(stdout);
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

void command(const std::string& c) {
  char line[200];
  if (c == "twin") {
    RedTwinObjStatus s{};
    if (RedTwinObjGetStatus(&s) != 0) return say("error twin");
    std::string alarms;
    for (uint32_t a : s.alarm) alarms += char('0' + a);
    std::snprintf(line, sizeof line, "twin %u %u %u %u %u %u %s", unsigned(s.words.code), unsigned(s.words.forwarding),
                  unsigned(s.words.ring_monitor), unsigned(s.words.device_monitor), unsigned(s.words.ip_path_error),
                  unsigned(s.words.twin_known), alarms.c_str());
    return say(line);
  }
  if (c == "list") {
    static uint8_t file[RED_MON_FILE_SIZE];
    uint32_t pos = 0;
    const int n = RedMonObjFileRead(RED_FILE_NODE_MON_CFG, &pos, file, sizeof file);
    if (n != int(sizeof file)) return say("error list");
    uint32_t count = 0;
    while (count < RED_MON_ENTRIES && file[count * RED_MON_FILE_RECORD] != 0) ++count;
    return say("list " + std::to_string(count) + " " + hex(file, count * RED_MON_FILE_RECORD));
  }
  if (c == "mon") {
    RedMonObjStatus s{};
    if (RedMonObjGetStatus(&s) != 0) return say("error mon");
    std::snprintf(line, sizeof line, "mon %u %u", unsigned(s.running), unsigned(s.enabled));
    return say(line);
  }
  if (c == "xfer-file" || c == "xfer-params") {
    uint8_t twin[8] = {};
    int r = RedTwinObjGetTwin(twin);
    if (r == 0 && c == "xfer-file") r = RedTwinObjXferFileToTwin(twin, RED_FILE_NODE_MON_CFG, 2);
    if (r == 0 && c == "xfer-params") {
      RedTwinParamSet set{};
      for (uint32_t b : kParamBlocks) set.blocks[set.block_count++] = b;
      for (uint32_t n : kParamNvs) set.nvs[set.nv_count++] = n;
      r = RedTwinObjXferParamsToTwin(twin, &set);
    }
    return say(r == 0 ? "ok " + c : "error " + c + " " + std::to_string(r));
  }
  if (c == "ftdebug") {
    TavroFtInitiatorSetDiag(stdout, true);
    return say("ok ftdebug");
  }
  if (c == "xfer") {
    RedTwinXferStatus f{}, p{};
    RedTwinObjGetXferFileStatus(&f);
    RedTwinObjGetXferParamsStatus(&p);
    std::snprintf(line, sizeof line, "xfer %u %u %u %u", unsigned(f.running), unsigned(f.result), unsigned(p.running),
                  unsigned(p.result));
    return say(line);
  }
  say("error unknown \"" + c + "\"");
}

void commands(rtems_task_argument) {
  while (RedNodeState() != RED_NODE_RUNNING) _OssiThreadDelay(500);
  // Opened for writing too, so that it never reads an end while the test
  // has no writer open.
  const char* pipe = std::getenv("DUO_COMMANDS");
  const int fd = pipe != nullptr ? ::open(pipe, O_RDWR | O_NONBLOCK) : -1;
  say("node running");
  char buf[TERMIOS_LINE_SIZE + 1];
  std::string pending;
  for (;;) {
    std::string text;
    if (fd >= 0) {
      const size_t eol = pending.find('\n');
      if (eol == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          pending.append(buf, size_t(n));
        } else {
          _OssiThreadDelay(100);
        }
        continue;
      }
      text = pending.substr(0, eol);
      pending.erase(0, eol + 1);
    } else {
      const long n = libio_read(0, buf, TERMIOS_LINE_SIZE);
      if (n <= 0) {
        _OssiThreadDelay(100);
        continue;
      }
      text.assign(buf, size_t(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    g_tag.clear();
    const size_t digits = text.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string::npos && text[digits] == ' ') {
      g_tag = text.substr(0, digits + 1);
      text.erase(0, digits + 1);
    }
    if (!text.empty()) command(text);
  }
}

void start_commands() {
  rtems_id id = 0;
  if (rtems_task_create(rtems_build_name('D', 'U', 'O', 'T'), 200, 16384, RTEMS_PREEMPT, RTEMS_DEFAULT_ATTRIBUTES,
                        &id) == RTEMS_SUCCESSFUL) {
    rtems_task_start(id, commands, 0);
  }
}

}  // namespace

BSP_STARTUP_ENTRY(duo_board_commands, "duo-board", 99, start_commands, nullptr);

// A board program for the routing system tests: the board process of
// brisa-board with an image main of its own that starts the CEA-709 stack
// and a routing module over the chip ports, then serves lines read on the
// console.  The routing module and its ports come from a table of modes
// (kModes); a mode names the module's start, its instances and groups,
// and whether every external port is paired with an internal port on the
// shared internal channel (the multi-port router).  The learning switch
// adds its modes to the table with a start function of its own.
//
// Lines it reads:
//   start MODE        starts the stack and the module ("router", "multiport")
//   dump              the module's table dump
//   stats INSTANCE    forwarded frames of both sides (then zeroed)
//   fwd INSTANCE 0|1  forwarding of the instance off / on
//   time              the board's clock in ticks
//   swstats PORT      the switch's counts of an input port: received, then
//                     forwarded to ports 0-7
//   chstats PORT      the statistics of a port's last interval: frames/s,
//                     utilisation per mille
// Lines it prints: "ok ..." or "error ...", the dump's text, and
// "Router board is up." once the program reads its console.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/kdi/kdi_xcvr.h"
#include "firmware/ossi/ossi.h"
#include "firmware/routing/router.h"
#include "firmware/routing/stat.h"
#include "firmware/routing/switch.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "platform/executive/libio.h"
#include "platform/executive/termios.h"

namespace {

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) w.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return w;
}

int num(const std::string& s) { return int(std::strtol(s.c_str(), nullptr, 0)); }

// A port of the board: its stack device name and its router port index.
struct Port {
  const char* device;
  int32_t index;
  KdiHandle handle;
};

struct Mode;
using StartFn = int (*)(const Mode& m, std::vector<Port>* ports);
using AddFn = int (*)(const Mode& m, const Port& port, int32_t instance, bool internal);

struct Mode {
  const char* name;
  StartFn start;  // creates the module once the stack runs: 0 or its result
  AddFn add;      // adds an opened port: 0 or its result
  int32_t instances;
  int32_t groups;
  bool multi;  // external port k with internal port k, instance k
};

int router_start(const Mode& m, std::vector<Port>* ports) {
  TavroRtrInitParams p{m.instances, m.groups, int32_t(ports->size()), nullptr, nullptr, nullptr, 0};
  return TavroRtrInit(&p);
}

int router_add(const Mode& m, const Port& port, int32_t instance, bool internal) {
  const int32_t type = m.multi && internal ? TAVRO_RTR_PORT_CHANNEL : TAVRO_RTR_PORT_PLAIN;
  return TavroRtrAddPort(port.handle, instance, port.index, type, 0);
}

// The switch, with the statistics module over the same ports: each
// external port is a slot's side 0, its internal port (multi) side 1.
int switch_start(const Mode& m, std::vector<Port>* ports) {
  // The statistics count from the time of day, which the application
  // would have set from its clock.
  const rtems_time_of_day tod{2026, 1, 1, 0, 0, 0, 0};
  rtems_clock_set(&tod);
  TavroStatInitParams sp{int32_t(ports->size()), nullptr, nullptr, nullptr, 0};
  int r = TavroStatInit(&sp);
  if (r != 0) return 100 + r;
  TavroSwInitParams p{int32_t(ports->size()), m.groups, nullptr, nullptr, nullptr, nullptr, 0};
  return TavroSwInit(&p);
}

int switch_add(const Mode& m, const Port& port, int32_t instance, bool internal) {
  int r = TavroStatAddPort(port.handle, port.index, 1);
  if (r != 0) return 100 + r;
  TavroSwPortParams p{port.index, m.multi && internal ? TAVRO_SW_SIDE1 : TAVRO_SW_SIDE0, m.multi && internal ? 0 : -1};
  return TavroSwAddPort(port.handle, m.multi ? instance : port.index, &p);
}

const Mode kModes[] = {
    {"router", router_start, router_add, 1, 0, false},
    {"multiport", router_start, router_add, 2, 1, true},
    {"switch", switch_start, switch_add, 1, 0, false},
    {"multiswitch", switch_start, switch_add, 2, 1, true},
};

TavroQnInitParams port_record() {
  TavroQnInitParams p{};
  const int32_t w[20] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32, 20000000, 6, 0xCAFE, 0, 0, -1, 0, 0};
  for (int i = 0; i < 20; ++i) p.w[i] = w[i];
  return p;
}

KdiHandle open_port(const char* name) {
  KdiHandle h = TavroOpenQn(name);
  if (h == 0) return 0;
  TavroQnInitParams rec = port_record();
  int r = TavroConfigInterface(h, 0, &rec, 1);
  if (r == 18) {
    KdiSelection sel{};
    KdiXcvrInfo xcvr{};
    r = KdiSelect(h, &sel, &xcvr, nullptr, nullptr) == KDI_OK ? TavroConfigInterface(h, xcvr.next_id, &rec, 0) : 23;
  }
  return r == 0 ? h : 0;
}

bool g_started;
std::vector<Port> g_ports;

KdiHandle Port2Handle(int index) {
  for (const Port& p : g_ports) {
    if (p.index == index) return p.handle;
  }
  return 0;
}

void start(const std::string& name) {
  const Mode* m = nullptr;
  for (const Mode& x : kModes) {
    if (name == x.name) m = &x;
  }
  if (m == nullptr || g_started) {
    say("error start %s", name.c_str());
    return;
  }
  // Chip ports 1 and 2 are ports 0 and 1; the internal ports follow.
  std::vector<Port> ports = {{"KdiPort1", 0, 0}, {"KdiPort2", 1, 0}};
  if (m->multi) {
    ports.push_back({"KdiNull1-000", 2, 0});
    ports.push_back({"KdiNull1-001", 3, 0});
  }
  TavroInitParams init;
  TavroInitStackInitStruct(&init);
  int32_t devices = int32_t(ports.size());
  if (TavroInit(&devices, &init, nullptr) != 0) {
    say("error start stack");
    return;
  }
  int r = m->start(*m, &ports);
  if (r != 0) {
    say("error start module %d", r);
    return;
  }
  const size_t external = m->multi ? ports.size() / 2 : ports.size();
  for (size_t i = 0; i < ports.size(); ++i) {
    Port& p = ports[i];
    p.handle = open_port(p.device);
    if (p.handle == 0) {
      say("error open %s", p.device);
      return;
    }
    const bool internal = i >= external;
    const int32_t instance = m->multi ? int32_t(internal ? i - external : i) : 0;
    r = m->add(*m, p, instance, internal);
    if (r != 0) {
      say("error add %s %d", p.device, r);
      return;
    }
  }
  for (const Port& p : ports) {
    if (TavroStart(p.handle, 0) != 0) {
      say("error run %s", p.device);
      return;
    }
  }
  g_started = true;
  g_ports = ports;
  say("ok start %s", m->name);
}

void command(const std::vector<std::string>& w) {
  if (w.empty()) return;
  const std::string& c = w[0];
  if (c == "start" && w.size() == 2) {
    start(w[1]);
  } else if (c == "dump") {
    const int r = TavroRtrDumpTables(stdout);
    std::fflush(stdout);
    say(r == 0 ? "ok dump" : "error dump %d", r);
  } else if (c == "stats" && w.size() == 2) {
    TavroRtrStats st{};
    const int r = TavroRtrGetStats(num(w[1]), &st);
    if (r == 0) {
      say("ok stats %u %u", unsigned(st.forwarded[0]), unsigned(st.forwarded[1]));
    } else {
      say("error stats %d", r);
    }
  } else if (c == "fwd" && w.size() == 3) {
    const int r = num(w[2]) ? TavroRtrInstanceEnableFwd(num(w[1])) : TavroRtrInstanceDisableFwd(num(w[1]));
    say(r == 0 ? "ok fwd" : "error fwd %d", r);
  } else if (c == "swstats" && w.size() == 2) {
    SwStatistics st{};
    const int r = TavroSwGetStatistics(&st);
    const int u = num(w[1]) & 7;
    if (r == 0) {
      std::string line = "ok swstats " + std::to_string(st.received[u]);
      for (uint32_t n : st.forwarded[u]) {
        line += ' ';
        line += std::to_string(n);
      }
      say("%s", line.c_str());
    } else {
      say("error swstats %d", r);
    }
  } else if (c == "chstats" && w.size() == 2) {
    TavroStatIval last{};
    TavroStatTotals tot{};
    const int r = TavroStatGetChannelStats(Port2Handle(num(w[1])), &tot, &last, nullptr);
    if (r == 0) {
      say("ok chstats %u %u %u %u", unsigned(last.frames_per_s), unsigned(last.utilisation), unsigned(tot.frames),
          unsigned(tot.seconds));
    } else {
      say("error chstats %d", r);
    }
  } else if (c == "time") {
    say("time %u", unsigned(rtems_clock_ticks_since_boot()));
  } else {
    say("error unknown \"%s\"", c.c_str());
  }
}

int RouterBoardMain(uintptr_t, uintptr_t) {
  say("Router board is up.");
  char line[TERMIOS_LINE_SIZE + 1];
  for (;;) {
    long n = libio_read(0, line, TERMIOS_LINE_SIZE);
    if (n <= 0) continue;
    std::string text(line, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    command(words(text));
  }
  return 0;
}

int router_board_main(int, char**) {
  if (_OssiExec(RouterBoardMain, 0, 0, nullptr, 0) != 0) OssiReset();
  return -1;
}

}  // namespace

BSP_APPLICATION_ENTRY(router_board_main);

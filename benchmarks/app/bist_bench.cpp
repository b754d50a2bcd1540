// The self-test and the system monitor on the application's test board
// (fast simulated time).
//
//   BM_SelfTest/<stations>   one self-test of a board with two chip ports,
//                            the operator answering at once; stations 1: the
//                            test station answers each port's frame, 0: it
//                            is silent and each port waits out its 500 ms.
//                            Counters per step (the time from the step's
//                            "Testing ..." line to the next one):
//                            sim_<step>_ms and wall_<step>_ms.
//   BM_BaselineFrameRoundTrip the channel underneath: a frame from one
//                            endpoint answered by the station, without KDI
//                            or the chip model.
//   BM_MonitorPass/<nodes>   one pass of the system monitor with a value
//                            that changed, sent to that many nodes, and
//                            the stack task's sending of the updates
//                            (cpu_us per pass).
//   BM_BaselineMonitorReads  the two readings of a pass alone (the sensor's
//                            100 ms cache serving it, as in back-to-back
//                            passes).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "firmware/app/bist.h"
#include "firmware/app/factoryshell.h"
#include "firmware/app/sysmon.h"
#include "firmware/drivers/dinput.h"
#include "firmware/drivers/led.h"
#include "firmware/ossi/ossi.h"
#include "firmware/routing/ports.h"
#include "platform/executive/cpu_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/adcs7477.h"
#include "platform/hw/led_panel.h"
#include "platform/hw/switches.h"
#include "platform/media/cea709.h"
#include "tests/app/app_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace {

using WallClock = std::chrono::steady_clock;

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double sim_ms() { return double(cpu::now_ns()) / 1e6; }
double wall_ms() {
  return std::chrono::duration<double, std::milli>(WallClock::now().time_since_epoch()).count();
}

// The console's output during a test, as the step each line begins and
// when (simulated and wall milliseconds).
struct Step {
  std::string name;
  double sim, wall;
};
std::vector<Step> g_steps;

ssize_t record(void*, const char* buf, size_t size) {
  const std::string s(buf, size);
  if (s.rfind("Testing ", 0) == 0) {
    std::string name;
    for (char c : s.substr(8)) {
      if (c == '(' || c == ')') continue;
      name += c == ' ' ? '_' : c;
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    g_steps.push_back({name, sim_ms(), wall_ms()});
  }
  return ssize_t(size);
}

void BM_SelfTest(benchmark::State& state) {
  const bool stations = state.range(0) != 0;
  apptest::Board b;
  apptest::run(b, [&] {
    appConfig = {2, 0, 0, 0};
    PortMgmtInit(2);
    led_init(11, 25);
    dinput_init();
    media::cea709::Station station;
    station.silent = !stations;
    media::cea709::station_attach(&station, b.channel.c_str());
    static BistPortEntry ports[2];
    static BistParam param;
    for (uint32_t i = 0; i < 2; ++i) {
      ports[i] = BistPortEntry{1, {}, 4, 1};
      std::snprintf(ports[i].device_name, sizeof ports[i].device_name, "KdiPort%c", char('1' + i));
    }
    param = BistParam{1, 0x04, 2, 0, ports};
    static OssiSemId done;
    _OssiSemCreate(&done, 0);
    std::map<std::string, std::pair<double, double>> sums;
    cookie_io_functions_t io{};
    io.write = record;
    FILE* out = fopencookie(nullptr, "w", io);
    setvbuf(out, nullptr, _IONBF, 0);
    FILE* kept = stdout;
    uint64_t runs = 0;
    for (auto _ : state) {
      hw::switches::set_dips(0x7B);
      hw::led_panel::clear_changes();
      factoryShellData.time_value = 0x65A0BC00;
      factoryShellData.time_ticks = rtems_clock_ticks_since_boot() | 1;
      apptest::type_on_console("\n\n");
      g_steps.clear();
      stdout = out;
      OssiThreadId tid = 0;
      _OssiThreadCreate(&tid, 128, 8192,
                        [](uintptr_t, uintptr_t) {
                          DefaultBist(&param);
                          g_steps.push_back({"end", sim_ms(), wall_ms()});
                          _OssiSemRelease(done);
                          _OssiThreadDelete(rtems_task_self());
                        },
                        0, 0);
      _OssiThreadStart(tid);
      apptest::operate_dip_step(0x04);
      _OssiSemObtain(done, OSSI_WAIT_FOREVER);
      stdout = kept;
      for (size_t i = 0; i + 1 < g_steps.size(); ++i) {
        sums[g_steps[i].name].first += g_steps[i + 1].sim - g_steps[i].sim;
        sums[g_steps[i].name].second += g_steps[i + 1].wall - g_steps[i].wall;
      }
      ++runs;
      apptest::sleep_ms(6000);  // the LEDs' flashes are over
    }
    std::fclose(out);
    for (const auto& [name, v] : sums) {
      state.counters["sim_" + name + "_ms"] = v.first / double(runs);
      state.counters["wall_" + name + "_ms"] = v.second / double(runs);
    }
    media::cea709::station_detach(&station);
    _OssiSemDelete(done);
  });
}
BENCHMARK(BM_SelfTest)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

void on_answer(void* ctx, const uint8_t*, size_t) { ++*static_cast<uint64_t*>(ctx); }

void BM_BaselineFrameRoundTrip(benchmark::State& state) {
  apptest::run(apptest::Board{}, [&] {
    media::cea709::Station station;
    media::cea709::station_attach(&station, "bench-rt");
    static uint64_t answers = 0;
    media::cea709::Endpoint* ep = media::cea709::attach("bench-rt", on_answer, &answers, "port");
    uint8_t frame[13] = {};
    const uint8_t id[6] = {0, 0x0C, 0x4A, 0, 0, 0x11};
    BistTestFrame(1, id, frame);
    const std::vector<uint8_t> sent = media::cea709::with_crc(frame, sizeof frame);
    for (auto _ : state) {
      const uint64_t before = answers;
      media::cea709::send(ep, sent.data(), sent.size(), nullptr, nullptr);
      while (answers == before) _OssiThreadDelay(1);
    }
    media::cea709::detach(ep);
    media::cea709::station_detach(&station);
  });
}
BENCHMARK(BM_BaselineFrameRoundTrip);

void BM_MonitorPass(benchmark::State& state) {
  apptest::Board b;
  b.channel = "tv";
  apptest::run(b, [&] {
    wiretest::Nodes n;
    wiretest::start_nodes(&n);
    // The two nodes' outputs bound to each other, as a tool would bind them.
    wiretest::make_address(n.a, 0, {1, 2 << 1, 0x30, 0x50, 1, 0, 0, 0});
    wiretest::make_address(n.b, 0, {1, 1 << 1, 0x30, 0x50, 1, 0, 0, 0});
    const wiretest::NvSpec temp_nv{true, 0x100, 2, false, 0, 2, false, false};
    const wiretest::NvSpec volt_nv{true, 0x101, 2, false, 0, 2, false, false};
    const KdiHandle nodes[2] = {n.a, n.b};
    int32_t nv[2][2];
    for (int k = 0; k < 2; ++k) {
      nv[k][0] = wiretest::make_nv(nodes[k], temp_nv);
      nv[k][1] = wiretest::make_nv(nodes[k], volt_nv);
    }
    SysMonParams p{0xFFFFFFF0u};  // the monitor's own thread sleeps
    SysMonStart(&p);
    for (int64_t k = 0; k < state.range(0); ++k) SysMonAddIf(nodes[k % 2], nv[k % 2][0], nv[k % 2][1]);
    int16_t volt = 0;
    uint16_t temp = 0;
    uint32_t value = 444;
    const double c0 = cpu_s();
    uint64_t passes = 0;
    for (auto _ : state) {
      value = value == 444 ? 460 : 444;  // 24.0 V and 24.8 V
      hw::adcs7477::set_value(value);
      MonitorPass(&volt, &temp);
      _OssiThreadDelay(20);  // the stack task sends the updates (frames of 2 ms on the wire)
      ++passes;
    }
    state.counters["cpu_us"] = (cpu_s() - c0) * 1e6 / double(passes);
    state.counters["frames"] = double(wiretest::take_frames(&n).size()) / double(passes);
  });
}
BENCHMARK(BM_MonitorPass)->Arg(0)->Arg(2)->Arg(8);

void BM_BaselineMonitorReads(benchmark::State& state) {
  apptest::run(apptest::Board{}, [&] {
    AdcHandle* adc = adc_open("adc_0");
    TempSensHandle* sensor = temp_sens_open("temp_sens_0");
    const double c0 = cpu_s();
    uint64_t n = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(SysMonReadVolt(adc));
      benchmark::DoNotOptimize(SysMonReadTemp(sensor));
      _OssiThreadDelay(20);
      ++n;
    }
    state.counters["cpu_us"] = (cpu_s() - c0) * 1e6 / double(n);
  });
}
BENCHMARK(BM_BaselineMonitorReads);

}  // namespace

BENCHMARK_MAIN();

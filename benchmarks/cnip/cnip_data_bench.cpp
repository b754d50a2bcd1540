// Frames per second and CPU per frame of the CEA-852 data path: frames into
// device A's cnip_core_rcv_cn reach the CEA-709 callbacks of its channel
// members over loopback, beside bare host UDP of the same packet; and a
// member-CR write and a context sync beside a memcpy of the same bytes.
//
//   BM_DataPath/<peers>/<mode>  devices on one board registered with the
//       scripted server; batches of 64 frames of 8 bytes, each batch waited
//       for at every peer; CM of 1 or 3 peers besides A
//   BM_HostUdp, BM_HostUdpTwoProcesses  the same batches as bare datagrams
//       of the packet's size (30 bytes) between two host sockets of one
//       process, or to another process that acknowledges every batch
//   BM_MemberCrWrite, BM_ContextSync, BM_MemcpyOfTheImage
//       a member CR written to its block file, the context written to its
//       NV area, on the board's flash
//
// Modes: 0 UDP, 1 with digest, 2 aggregated (16 ms; the counter
// packets/datagram says how far).  CPU time is the CPU's host thread, which
// runs every task of the board.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "firmware/board/armdbg.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/board/startup.h"
#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_cc_nvctx.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_core.h"
#include "firmware/cnip/cnip_rto.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_wdt.h"
#include "platform/bsdnet/socket_model.h"
#include "platform/executive/executive.h"
#include "platform/hw/sysctl.h"
#include "platform/hw/wdt.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/cs_standin.h"
#include "tests/support/exec_fixture.h"
#include "tests/support/net_env.h"

namespace {

// Shared by sender and receiver: BM_HostUdpTwoProcesses acknowledges on multiples of it, and
// BM_HostUdp queues a whole batch, 64 datagrams of 30 bytes or 1920 bytes of payload, in one
// socket before reading any.
constexpr int kBatch = 64;
constexpr uint16_t kCsPort = 1629;
const uint8_t kSecret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Delivery count of one peer. got runs on across batches, target is an absolute value of got, and
// a target of 0 means that no batch is pending.
struct Sink {
  uint32_t got = 0;
  uint32_t target = 0;
  OssiSemId done = 0;
};
Sink g_sinks[4];

// Callback for a delivered frame; user is the peer's Sink. With got at 128 and target at 192, the
// 64th further frame releases done.
int32_t counted(const uint8_t*, uint32_t, void* user) {
  auto* s = static_cast<Sink*>(user);
  ++s->got;
  if (s->target != 0 && s->got >= s->target) {
    // Cleared before the release, so a batch releases the semaphore once and a later frame just
    // counts.
    s->target = 0;
    _OssiSemRelease(s->done);
  }
  return 0;
}

// Empties the watchdog list and zeroes its thread and started flag. on_board calls it before and
// after a run, so that no board starts with entries of the one before.
void forget_supervision() {
  while (hwWatchdogList != nullptr) {
    // Read before the free, since the link lies in the entry being freed.
    HwWatchdogEntry* next = hwWatchdogList->next;
    std::free(hwWatchdogList);
    hwWatchdogList = next;
  }
  hwWatchdogThread = 0;
  hwWatchdogHwStarted = 0;
}

// Runs the body as a task of a fresh board. Modules, network and watchdog list are reset before
// the executive starts; sockets, modules and the OSSI globals are put back after it has ended, so
// that the next run starts from the same state.
void on_board(const std::function<void(uint32_t host)>& body) {
  bsp_reset_modules();
  uint32_t host = testenv::use_own_network();
  forget_supervision();
  testenv::run_in_executive([&] {
    hw::sysctl::attach();
    hw::wdt::attach();
    qn7k_clk_init(4000000);
    arm_dbg_mask = ARM_DBG_DCC;
    ossiRtcCb = nullptr;
    // The OSSI state is set by hand here and taken back below, outside the executive.
    ossiInitialized = 1;
    ++ossiThreadCnt;
    body(host);
  });
  bsdnet_sockets_reset();
  bsp_reset_modules();
  forget_supervision();
  ossiInitialized = 0;
  ossiThreadCnt = 0;
}

// Device 0 sends and devices 1 to peers receive. With 3 peers that makes four devices on ports
// 1630 to 1633, each expecting a CM of 4 entries.
void BM_DataPath(benchmark::State& state) {
  int peers = int(state.range(0));
  int mode = int(state.range(1));
  on_board([&](uint32_t host) {
    cstest::CsStandin cs;
    cs.open(host, kCsPort);
    // Four slots, as in g_sinks, so the peers argument may be at most 3.
    cnip_ccrtr_inst* dev[4] = {};
    for (int i = 0; i <= peers; ++i) {
      cnip_ccrtr_init_cfg c{};
      c.ip = host;
      c.port = uint16_t(1630 + i);
      c.flags = CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS;
      c.cs_ip = host;
      c.cs_port = kCsPort;
      cnip_ccrtr_init(i, &c, &dev[i]);
    }
    // Polls every 10 ticks, up to 500 times, until each device is idle and its CM lists the whole
    // channel, the device itself included.
    for (int t = 0; t < 5000; t += 10) {
      bool all = true;
      for (int i = 0; i <= peers; ++i) all = all && dev[i]->state == CNIP_ST_IDLE && dev[i]->cm.count == peers + 1;
      if (all) break;
      rtems_task_wake_after(10);
    }
    for (int i = 0; i <= peers; ++i) {
      // The record is read first so that the fields not set here keep their values; dev_flags is
      // replaced as a whole. Each device gets the same secret, which mode 1 needs because the
      // receiver must compute the same digest as the sender.
      cnip_dc dc{};
      cnip_ccrtr_config_get(dev[i], &dc);
      dc.dev_flags = uint8_t(CNIP_DEV_ESCROW | (mode == 1 ? CNIP_DEV_MD5 : 0) | (mode == 2 ? CNIP_DEV_AGGREGATION : 0));
      std::memcpy(dc.secret, kSecret, 16);
      cnip_ccrtr_config_set(dev[i], &dc);
      // Sink and semaphore must be ready before the callback is registered, as a frame may arrive
      // from then on. Device 0 gets a semaphore but no callback, which lets the teardown loop
      // treat the devices alike.
      g_sinks[i] = Sink{};
      _OssiSemCreate(&g_sinks[i].done, 0);
      if (i > 0) cnip_core_register_cn_cb(dev[i], counted, &g_sinks[i]);
    }
    uint64_t frames = 0;
    uint8_t frame[8] = {0x00, 0x00, 0x01, 0x81, 0x00, 1, 2, 3};
    uint16_t crc = 0xC0DE;
    for (auto _ : state) {
      // Armed before the first frame goes out: a frame delivered while target is still 0 could
      // complete the count without a release. With got at 64 the new target is 128.
      for (int i = 1; i <= peers; ++i) g_sinks[i].target = g_sinks[i].got + kBatch;
      // A frame that is refused is offered again after one tick, in which other tasks can run, so
      // a batch is always 64 accepted frames.
      for (int k = 0; k < kBatch; ++k) {
        while (cnip_core_rcv_cn(dev[0], frame, sizeof frame, &crc) != 0) rtems_task_wake_after(1);
      }
      bool lost = false;
      for (int i = 1; i <= peers; ++i) {
        if (g_sinks[i].target != 0 && _OssiSemObtain(g_sinks[i].done, 5000) != OSSI_OK) lost = true;
      }
      if (lost) {
        state.SkipWithError("frames lost");
        break;
      }
      frames += kBatch;
    }
    cnip_demux_stat s{};
    cnip_demux_stat_get(dev[1]->demux, &s);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // The divisor 1 avoids a division by zero when no datagram was counted. As an example, 640
    // packets in 40 datagrams give 16.
    double dgrams = s.udp_dgrams_rcvd != 0 ? double(s.udp_dgrams_rcvd) : 1.0;
    state.counters["packets/datagram"] = double(s.udp_pkts_rcvd) / dgrams;
    state.SetItemsProcessed(int64_t(frames));
    // The device goes first, because its callback may still release the semaphore until it is shut
    // down.
    for (int i = 0; i <= peers; ++i) {
      cnip_ccrtr_shutdown(dev[i]);
      _OssiSemDelete(g_sinks[i].done);
    }
    cs.close();
    rtems_task_wake_after(50);
  });
}
// Six runs: 1 and 3 peers, each in the three modes.
BENCHMARK(BM_DataPath)->ArgsProduct({{1, 3}, {0, 1, 2}})->UseRealTime();

void BM_HostUdp(benchmark::State& state) {
  uint32_t ip = testenv::host_ip(2);
  auto udp = [&](uint16_t port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  };
  // Port 0 lets the host choose the sender's port; the receiver needs a known one.
  int a = udp(0), b = udp(1641);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(1641);
  std::vector<uint8_t> buf(30, 0x5A), in(2048);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      ::sendto(a, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // recv blocks, so this loop ends after exactly as many datagrams as were sent above.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(::recv(b, in.data(), in.size(), 0));
  }
  state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_HostUdp)->UseRealTime();

// The same batches to a socket of another process, which acknowledges every
// 64th datagram.
void BM_HostUdpTwoProcesses(benchmark::State& state) {
  uint32_t ip_a = testenv::host_ip(2), ip_b = testenv::host_ip(3);
  auto udp = [](uint32_t ip, uint16_t port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  };
  // The pipe tells the parent that the child's socket is bound; datagrams sent before that would
  // be dropped and the first acknowledgement would never come.
  int p[2];
  if (::pipe(p) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int b = udp(ip_b, 1642);
    char c = 'r';
    ssize_t w = ::write(p[1], &c, 1);
    (void)w;
    std::vector<uint8_t> in(2048);
    // Counting from 1 puts the first acknowledgement at datagram 64. The wrap of n does no harm,
    // since 2^32 is a multiple of 64. The parent ends this loop by killing the child.
    for (uint32_t n = 1;; ++n) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      if (::recvfrom(b, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl) < 0) ::_exit(0);
      // The answer goes to the address just received from, as the parent's port is chosen by the
      // host.
      if (n % kBatch == 0) ::sendto(b, in.data(), 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  ::close(p[1]);
  char c = 0;
  // Returns 0 if the child dies before writing, because the parent has already closed its own
  // write end.
  ssize_t r = ::read(p[0], &c, 1);
  ::close(p[0]);
  if (r != 1) return;
  int a = udp(ip_a, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip_b);
  to.sin_port = htons(1642);
  std::vector<uint8_t> buf(30, 0x5A), in(2048);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      ::sendto(a, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One acknowledgement per batch, so at most one batch is under way.
    benchmark::DoNotOptimize(::recv(a, in.data(), in.size(), 0));
  }
  state.counters["packets/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  ::close(a);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_HostUdpTwoProcesses)->UseRealTime();

// A device record on the board's flash with a channel of `members` CRs.
struct StoredDevice {
  cnip_ccrtr_inst inst{};
  std::vector<cnip_cm_entry> cm;
  explicit StoredDevice(int members) {
    // The record is filled in by hand, without cnip_ccrtr_init, so no owner thread is started for
    // it here.
    inst.tag = CNIP_CCRTR_TAG;
    inst.flags = CNIP_IF_CR_FILE | CNIP_IF_NV_NOW;
    inst.workbuf = static_cast<uint8_t*>(std::malloc(CNIP_CCRTR_WORKBUF));
    inst.workbuf_size = CNIP_CCRTR_WORKBUF;
    // Both reads come before the CM is set up, so the entries, capacity and count assigned below
    // are the ones that hold.
    cnip_ccrtr_nvctx_read(&inst);
    cnip_ccrtr_nvctx_chnl_cr_read(&inst);
    inst.cm.entries = static_cast<cnip_cm_entry*>(std::calloc(size_t(members), sizeof(cnip_cm_entry)));
    inst.cm.capacity = uint16_t(members);
    inst.cm.count = uint16_t(members);
    for (int i = 0; i < members; ++i) {
      // Consecutive addresses keep the members distinct: member 5 is 0x0A000005. Its CM entry and
      // its CR body carry the same 0x300.
      cnip_addr a{0x0A000000u + uint32_t(i), 1628, 0};
      inst.cm.entries[i] = cnip_cm_entry{a.ip, a.port, 0, 0x300};
      int at = cnip_ccrtr_cr_members_add_item(&inst);
      cstest::Bytes body = cstest::cr_body(0x300, a, 2, 2);
      cnip_buffer_to_cr(body.data(), int(body.size()), &inst.cr_members[at].cr);
    }
  }
  // Closes the CR file and releases the context while the record is still whole, then clears each
  // CRI before freeing the array that holds them.
  ~StoredDevice() {
    if (inst.cr_file != nullptr) cnip_nvblm_close(inst.cr_file);
    cnip_ccrtr_nvctx_release(&inst);
    for (int i = 0; i < inst.cr_members_cnt; ++i) cri_clear(&inst.cr_members[i].cr.cri);
    std::free(inst.cr_members);
    std::free(inst.cm.entries);
    std::free(inst.workbuf);
  }
};

void BM_MemberCrWrite(benchmark::State& state) {
  testenv::run_in_executive([&] {
    ossiInitialized = 1;
    storetest::StoreBoard board;
    // Declared after the board and so destroyed before it: the CR file is closed while the board
    // still exists.
    StoredDevice d(8);
    int bytes = 0;
    for (auto _ : state) {
      // Changes the CR so that no two writes carry the same contents. settle() below is inside the
      // timed loop, so its time counts as well.
      d.inst.cr_members[0].cr.datetime++;
      bytes = cnip_ccrtr_nvctx_cr_write(&d.inst, 0, 0);
      storetest::settle();
    }
    state.counters["bytes"] = bytes;
  });
  bsp_reset_modules();
}
BENCHMARK(BM_MemberCrWrite)->Iterations(20)->UseRealTime();

void BM_ContextSync(benchmark::State& state) {
  testenv::run_in_executive([&] {
    ossiInitialized = 1;
    storetest::StoreBoard board;
    StoredDevice d(int(state.range(0)));
    int bytes = 0;
    for (auto _ : state) {
      // Alters the context before each sync, so there is always something new to write.
      d.inst.cm.datetime++;
      bytes = cnip_ccrtr_nvctx_sync(&d.inst, CNIP_NVCTX_SYNC_NOW);
      storetest::settle();
    }
    state.counters["bytes"] = bytes;
  });
  bsp_reset_modules();
}
BENCHMARK(BM_ContextSync)->Arg(8)->Arg(128)->Iterations(20)->UseRealTime();

void BM_MemcpyOfTheImage(benchmark::State& state) {
  // Head, 12 bytes per member and 256 more: beyond the head that is 352 bytes for 8 members and
  // 1792 for 128.
  size_t n = CNIP_NVCTX_HEAD + 12 * size_t(state.range(0)) + 256;
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    // Makes the compiler treat the copy as observed; otherwise it could drop the memcpy.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyOfTheImage)->Arg(8)->Arg(128);

}  // namespace

BENCHMARK_MAIN();

// The management modules and the backup file on a started Brisa.
//
//   BM_DownloadModule        a 64 KiB image through module 0x82 from a tap
//                            on the port's channel (unpaced: the channel
//                            takes no time), window by window
//   BM_UpdateService         the same image written with the update
//                            service directly (1 KiB pieces, automatic
//                            commit): what the module adds is the rest
//   BM_FlashWrite            the image's sectors erased and programmed
//                            with the flash layer alone
//   BM_SerialDownload        a 32 KiB image through the console
//   BM_Backup/<members>      the whole backup file of a server with that
//                            many members beside itself (255: a full
//                            channel of 256) (BackupBuildFile)
//   BM_Restore/<members>     that file restored (every section checked,
//                            then applied: the server's channel rebuilt)
//   BM_MemcpyBaseline/<n>    the host's memcpy of n bytes
//
// Host time is what is measured; sim_ms gives the simulated time the
// board spends (program and erase times of the flash model, the stack's
// turns).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "firmware/app/applmgmt.h"
#include "firmware/app/backup.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/fmw_update.h"
#include "platform/bootloader/bootdata.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/uart1.h"
#include "tests/app/app_fixture.h"
#include "tests/app/mgmt_fixture.h"
#include "tests/storage_update/sdt_fixture.h"

using Clock = std::chrono::steady_clock;
using mgmttest::Bytes;

namespace {

constexpr uint32_t kImage = 64u << 10;

// The result is a fractional number of seconds, the unit SetIterationTime takes.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The same seed gives the same bytes, so a caller that wants a different payload must pass another
// seed. total has to be above 128: the subtraction is unsigned and would wrap below that. For 64
// KiB the payload is 65408 bytes.
Bytes image(uint32_t total, uint32_t seed) {
  bootloader::ImageIdentity id;
  id.name = "Update";
  id.version = 0x02000000;
  std::vector<uint8_t> data(total - 128);
  uint32_t x = seed;
  for (uint8_t& c : data) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of this generator repeat after short periods.
    // With seed 1 the first x is 0x41C67EA6, which gives 0x41.
    c = uint8_t(x >> 24);
  }
  return bootloader::make_kbf_image(id, data);
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// There is no bounds check, so b needs at least at + 4 bytes; download() tests for a six-byte
// answer before it reads at 2. The casts keep a high byte from being shifted into the sign of an
// int.
uint32_t be32_at(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes ask(const Bytes& args, uint32_t ms = 20) { return mgmttest::ask(1, mgmttest::esc(0x82, args), ms); }

// Sends the same request again while the answer's second byte is 1 or 5. A short answer ends the
// loop at once, and after 10000 tries the last answer is returned as it is, so the caller has to
// test both size and status.
Bytes poll(const Bytes& args) {
  Bytes a;
  for (int i = 0; i < 10000; ++i) {
    a = ask(args);
    if (a.size() < 2 || (a[1] != 1 && a[1] != 5)) break;
  }
  return a;
}

// A whole download through the module: true when every window went in.
bool download(const Bytes& img) {
  // The start request is 0x01 and the image length, high byte first: 01 00 01 00 00 for 64 KiB.
  Bytes start{0x01};
  for (uint8_t c : be32(uint32_t(img.size()))) start.push_back(c);
  // Only the length of the first answer matters here; its status is taken afterwards by poll(),
  // which repeats the same request.
  if (ask(start).size() != 6) return false;
  Bytes a = poll(start);
  uint32_t offset = 0;
  // Each turn sends one window. Bytes 2 to 5 of the last good answer give its size, and the answer
  // polled after a window supplies the size of the next one.
  while (a.size() == 6 && a[1] == 0 && offset < img.size()) {
    const uint32_t end = std::min<uint32_t>(uint32_t(img.size()), offset + be32_at(a, 2));
    for (uint32_t at = offset; at < end;) {
      // A piece's length travels in a single byte, so it must stay at or below 255. A window of
      // 1024 bytes would go out as five pieces of 200 and one of 24.
      const uint32_t n = std::min<uint32_t>(200, end - at);
      Bytes w{0x02};
      for (uint8_t c : be32(at)) w.push_back(c);
      w.push_back(uint8_t(n));
      w.insert(w.end(), img.begin() + at, img.begin() + at + n);
      // Any other answer gives up at once, without the closing 0x04; drop_download() then clears
      // what is left.
      if (ask(w, 5) != mgmttest::hex("3D")) return false;
      at += n;
    }
    ask({0x03});
    a = poll({0x03});
    offset = end;
  }
  // The verdict comes from the answer to the last window, so it is taken before 0x04 goes out. The
  // answer to 0x04 is not looked at.
  const bool ok = a.size() == 6 && a[1] == 0;
  ask({0x04});
  return ok;
}

// A download cut short leaves no update open behind it.
void drop_download() {
  // The pointer is cleared after the close so that nothing keeps using a closed context. With no
  // update open, just the state is reset.
  if (applFmwUpd != nullptr) fmw_update_close(applFmwUpd);
  applFmwUpd = nullptr;
  applDlCtrl.state.store(APPL_DL_IDLE);
}

// The image is built before the clocks are read, so its cost stays out of both times. A return
// inside the lambda leaves only the lambda; the lines after apptest::run still execute.
void BM_DownloadModule(benchmark::State& state) {
  uint64_t sim = 0, bytes = 0;
  apptest::run(apptest::Board{}, [&] {
    if (!apptest::start_product()) return state.SkipWithError("no start");
    mgmttest::attach();
    uint32_t seed = 1;
    for (auto _ : state) {
      const Bytes img = image(kImage, seed++);
      const uint64_t t0 = cpu::now_ns();
      const auto h0 = Clock::now();
      const bool ok = download(img);
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      if (!ok) state.SkipWithError("download failed");
      bytes += img.size();
    }
    // Runs after good and failed downloads alike, while the board is still up.
    drop_download();
    mgmttest::detach();
  });
  state.SetBytesProcessed(int64_t(bytes));
  // sim sums nanoseconds over all iterations: 6,000,000 ns over 2 iterations shows as 3 ms.
  state.counters["sim_ms"] = double(sim) / 1e6 / double(state.iterations());
}

void BM_UpdateService(benchmark::State& state) {
  uint64_t sim = 0, bytes = 0;
  apptest::run(apptest::Board{}, [&] {
    uint32_t seed = 1;
    for (auto _ : state) {
      const Bytes img = image(kImage, seed++);
      const uint64_t t0 = cpu::now_ns();
      const auto h0 = Clock::now();
      FmwUpdateCtx* c = fmw_update_open();
      FmwUpdateRequest req{FMW_BY_INDEX | FMW_AUTOCOMMIT, 1, uint32_t(img.size()), 0};
      // A null context becomes r = -1, which skips the writes; the close below has its own null
      // test.
      int r = c != nullptr ? fmw_update_start(c, &req) : -1;
      // r keeps the first negative result and stops the loop. A 64 KiB image takes 64 writes, and
      // the close is inside the timed span as well.
      for (uint32_t at = 0; r >= 0 && at < img.size(); at += 1024) {
        r = fmw_update_write(c, img.data() + at, std::min<uint32_t>(1024, uint32_t(img.size()) - at));
      }
      if (c != nullptr) fmw_update_close(c);
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      if (r < 0) state.SkipWithError("update failed");
      bytes += img.size();
    }
  });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["sim_ms"] = double(sim) / 1e6 / double(state.iterations());
}

void BM_FlashWrite(benchmark::State& state) {
  uint64_t sim = 0, bytes = 0;
  apptest::run(apptest::Board{}, [&] {
    FdaDevice* dev = fda_open(KBF_BOOT_FLASH);
    FdaDevInfo info{};
    if (dev == nullptr || fda_devinfo(dev, &info) != 0) return state.SkipWithError("no flash");
    // The last sectors of the chip, far from the images and partitions'
    // data that the board needs.
    const Bytes img = image(kImage, 1);
    for (auto _ : state) {
      const uint64_t t0 = cpu::now_ns();
      const auto h0 = Clock::now();
      uint32_t done = 0;
      // Walks down from the last sector and asks each one for its size, so sectors need not be
      // equal. With 8 KiB sectors the image would fill eight of them.
      for (uint32_t s = info.sectors - 1; done < img.size(); --s) {
        FdaSecInfo si{};
        fda_secinfo(dev, s, &si);
        const uint32_t n = std::min<uint32_t>(si.size, uint32_t(img.size()) - done);
        // Programming needs an erased sector, and every iteration after the first finds its own
        // old data here. A failed erase short-circuits the write.
        if (fda_erase(dev, &s, 1, 0x19) != 0 || fda_write(dev, s, 0, n, img.data() + done, 0x19) != 0) {
          state.SkipWithError("flash write failed");
          break;
        }
        done += n;
      }
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      bytes += img.size();
    }
    fda_close(dev);
  });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["sim_ms"] = double(sim) / 1e6 / double(state.iterations());
}

void BM_SerialDownload(benchmark::State& state) {
  const Bytes img = image(32u << 10, 21);
  uint64_t sim = 0, bytes = 0;
  sdttest::run([&](sdttest::Flash& f, sdttest::Host& h) {
    for (auto _ : state) {
      h.out.clear();
      h.start();
      h.wait_for("ACCEPT");
      // The command carries the image's length and word checksum and must follow ACCEPT; the image
      // itself may go only after PARMOK. The clocks start after that handshake, so they cover the
      // transfer and finish() alone.
      h.send(sdttest::command(f.primary, img.size(), sdttest::xor_words(img), 1));
      h.wait_for("PARMOK");
      const uint64_t t0 = cpu::now_ns();
      const auto h0 = Clock::now();
      h.send(img);
      const int r = h.finish();
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      if (r != 0) state.SkipWithError("download failed");
      bytes += img.size();
    }
  });
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["sim_ms"] = double(sim) / 1e6 / double(state.iterations());
}

// A Brisa that is its channel's server.
apptest::Board server_board(const char* name) {
  // Runs a board once just to leave a configuration record with the server flag in the backing
  // file. The returned board names the same file, so the caller's run starts from that record; the
  // caller also deletes the file.
  apptest::Board b;
  b.platform = 7;
  b.tags.push_back({80, {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56}});
  b.backing_file = tavrotest::state_file(name);
  apptest::run(b, [] {
    // The mapping is given this address and the record is filled in afterwards, so it must stay
    // valid; static storage keeps it so beyond the lambda.
    static CnipConfigRecord rec;
    bootArg.uiDefIpAddr = 0xC0A801FE;
    bootArg.uiDefNetmask = 0xFFFFFF00;
    bootArg.uiDefGateway = 0xC0A801FE;
    uint32_t size = 0;
    OssiNvMemCreate(512, &size, 0);
    OssiNvMemMap(512, &rec, sizeof rec, OSSI_NVMEM_DIRECT, 0);
    CnipConfigDefaults(&rec);
    // The flag is added after the defaults are filled in, which could otherwise overwrite it, and
    // before the sync that stores the record.
    rec.flags |= CNIPCFG_CS;
    OssiNvMemSync(512);
  });
  b.write_boot_flash = false;
  return b;
}

bool add_members(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    cnip_cs_member_info m{};
    m.ip = 0x0A000000u + i + 1;
    m.port = 1628;
    std::snprintf(m.name, sizeof m.name, "m%u", unsigned(i));
    if (cnip_cs_member_add(pCsCtx, 0, &m) < 0) return false;
  }
  return true;
}

void BM_Backup(benchmark::State& state) {
  const apptest::Board b = server_board("bench-backup");
  uint64_t sim = 0, bytes = 0;
  apptest::run(b, [&] {
    OssiTimeval t{1798000000, 0};
    _OssiClockSetTOD(&t);
    // The order of the tests matters: pCsCtx is looked at once the product has started, and
    // add_members() uses it only if it is not null.
    if (!apptest::start_product() || pCsCtx == nullptr || !add_members(uint32_t(state.range(0)))) {
      return state.SkipWithError("no server");
    }
    for (auto _ : state) {
      const uint64_t t0 = cpu::now_ns();
      const auto h0 = Clock::now();
      BackupFile f{};
      const int r = BackupBuildFile(&f);
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      if (r != 0) state.SkipWithError("no file");
      bytes += f.length;
      // Each iteration builds a new file, so each one is freed here, after its length was counted
      // and outside the timed span.
      BackupFreeFile(&f);
    }
  });
  std::remove(b.backing_file.c_str());
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["sim_ms"] = double(sim) / 1e6 / double(state.iterations());
}

void BM_Restore(benchmark::State& state) {
  const apptest::Board b = server_board("bench-restore");
  uint64_t sim = 0, bytes = 0;
  apptest::run(b, [&] {
    OssiTimeval t{1798000000, 0};
    _OssiClockSetTOD(&t);
    // The file is built once, untimed, from the running server and restored in every iteration, so
    // it can be freed only after the loop.
    BackupFile f{};
    if (!apptest::start_product() || pCsCtx == nullptr || !add_members(uint32_t(state.range(0))) ||
        BackupBuildFile(&f) != 0) {
      return state.SkipWithError("no file");
    }
    for (auto _ : state) {
      const uint64_t t0 = cpu::now_ns();
      const auto h0 = Clock::now();
      BackupRestoreReport rep{};
      const int r = BackupRestoreFile(f.data, f.length, &rep);
      state.SetIterationTime(seconds(h0, Clock::now()));
      sim += cpu::now_ns() - t0;
      // Any result other than BACKUP_APPLIED counts as a failure.
      if (r != BACKUP_APPLIED) state.SkipWithError("restore failed");
      bytes += f.length;
    }
    BackupFreeFile(&f);
  });
  std::remove(b.backing_file.c_str());
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["sim_ms"] = double(sim) / 1e6 / double(state.iterations());
}

void BM_MemcpyBaseline(benchmark::State& state) {
  std::vector<uint8_t> a(size_t(state.range(0)), 0x5A), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    // Together with ClobberMemory this keeps the compiler from dropping a copy whose result is
    // never read.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// With manual time the library reports what SetIterationTime was given, so a benchmark registered
// this way must call it in every iteration.
BENCHMARK(BM_DownloadModule)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UpdateService)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FlashWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SerialDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Backup)->Arg(16)->Arg(255)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Restore)->Arg(16)->Arg(255)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
// The library times this one itself and picks the iteration count; the larger size equals kImage.
BENCHMARK(BM_MemcpyBaseline)->Arg(8 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();

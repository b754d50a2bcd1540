#include "platform/hw/uart1.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/executive/board_note.h"
#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/sysctl.h"

namespace hw::uart1 {
namespace {

constexpr size_t kFifo = 16;
constexpr size_t kCaptureMax = 1u << 20;
constexpr size_t kWireInMax = 4096;   // the host reader waits above this
constexpr size_t kHostOutMax = 1u << 16;

struct RxByte {
  uint8_t byte;
  uint8_t errors;
};

struct State {
  uint8_t dll = 0, dlh = 0, ier = 0, lcr = 0, mcr = 0, fcr = 0, scr = 0;
  bool fifo_on = false;
  std::deque<RxByte> rx;      // receive FIFO (or holding register)
  bool overrun = false;       // sticky until the line status is read
  bool timeout = false;       // character time-out pending
  std::deque<uint8_t> tx;     // transmit FIFO (or holding register)
  bool shifting = false;
  uint8_t shift = 0;          // the byte on the wire
  bool thre_pending = false;
  uint8_t msr_in = 0xB0;      // DCD, DSR, CTS present; RI off
  uint8_t msr_delta = 0;
  bool honour_rts = true;
  std::deque<RxByte> wire_in;  // on its way from the far end
  std::string capture;
  std::string recent;         // the last bytes sent, for a far end that comes
  uint64_t rx_event = 0, tx_event = 0, to_event = 0;
  uint32_t resets = 0;
  bool in_reset = false;
};
State g;

// An event descriptor that wakes the reader out of its wait; kept by
// whoever still uses it (a reader left to end by itself at a reset).
struct Wake {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> stop{false};
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  void signal() {
    stop = true;
    const uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
      // Already signalled: the counter is full, the reader wakes anyway.
    }
  }
};

// Host connection.
struct Host {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> out;
  int in_fd = -1, out_fd = -1;
  HostCodec codec{};
  std::shared_ptr<Wake> wake;
  std::atomic<bool> run{false};
  std::atomic<bool> input_open{false};  // counted as a way in for the CPU
  std::thread reader, writer;
};
Host h;

bool dlab() { return (g.lcr & 0x80) != 0; }
size_t rx_cap() { return g.fifo_on ? kFifo : 1; }
size_t tx_cap() { return g.fifo_on ? kFifo : 1; }

size_t trigger() {
  if (!g.fifo_on) return 1;
  static constexpr size_t kLevels[4] = {1, 4, 8, 14};
  return kLevels[(g.fcr >> 6) & 3];
}

uint32_t clock_hz() { return sysctl::sys_hz() / 2; }

uint64_t div_value() {
  uint32_t d = uint32_t(g.dll) | (uint32_t(g.dlh) << 8);
  return d == 0 ? 65536 : d;
}

uint64_t frame_ns() {
  unsigned bits = 1 + 5 + (g.lcr & 3) + ((g.lcr & 0x08) ? 1 : 0) + ((g.lcr & 0x04) ? 2 : 1);
  uint64_t hz = clock_hz();
  if (hz == 0) return 1000000;
  return uint64_t(bits) * 16ull * div_value() * 1000000000ull / hz;
}

bool line_errors() { return g.overrun || (!g.rx.empty() && (g.rx.front().errors & 0x1C) != 0); }

uint8_t iir_code() {
  if ((g.ier & 0x04) && line_errors()) return 0x06;
  if ((g.ier & 0x01) && g.rx.size() >= trigger()) return 0x04;
  if ((g.ier & 0x01) && g.timeout && !g.rx.empty()) return 0x0C;
  if ((g.ier & 0x02) && g.thre_pending) return 0x02;
  if ((g.ier & 0x08) && (g.msr_delta & 0x0F)) return 0x00;
  return 0x01;
}

void update_irq() { intc::set_line(kVector, iir_code() != 0x01); }

void host_emit(uint8_t b) {
  g.capture.push_back(char(b));
  if (g.capture.size() > kCaptureMax + 65536) g.capture.erase(0, g.capture.size() - kCaptureMax);
  g.recent.push_back(char(b));
  if (g.recent.size() > 2 * kRecentMax) g.recent.erase(0, g.recent.size() - kRecentMax);
  std::lock_guard<std::mutex> lk(h.m);
  if (h.out_fd < 0) return;
  if (h.out.size() < kHostOutMax) h.out.push_back(b);
  h.cv.notify_all();
}

// ---- transmitter ----
void start_tx();

// The far end has the byte once its frame is complete.
void on_tx_done(void*, uint64_t) {
  g.tx_event = 0;
  g.shifting = false;
  host_emit(g.shift);
  start_tx();
  update_irq();
}

// Moves the next byte into the shift register.
void start_tx() {
  if (g.shifting || g.tx.empty()) return;
  g.shift = g.tx.front();
  g.tx.pop_front();
  g.shifting = true;
  if (g.tx.empty()) g.thre_pending = true;
  g.tx_event = cpu::event_at(cpu::now_ns() + frame_ns(), on_tx_done, nullptr);
}

// ---- receiver ----
void schedule_rx();

void on_timeout(void*, uint64_t) {
  g.to_event = 0;
  if (!g.rx.empty()) g.timeout = true;
  update_irq();
}

void restart_timeout() {
  if (g.to_event != 0) cpu::event_cancel(g.to_event);
  g.to_event = 0;
  g.timeout = false;
  if (!g.fifo_on || g.rx.empty()) return;
  g.to_event = cpu::event_at(cpu::now_ns() + 4 * frame_ns(), on_timeout, nullptr);
}

bool far_end_may_send() { return !g.honour_rts || (g.mcr & 0x02) != 0; }

void on_rx(void*, uint64_t) {
  g.rx_event = 0;
  if (g.wire_in.empty()) return;
  if (!far_end_may_send()) return;  // resumes when RTS comes back
  RxByte b = g.wire_in.front();
  g.wire_in.pop_front();
  if (g.rx.size() >= rx_cap()) {
    g.overrun = true;
  } else {
    if (b.errors & 0x02) g.overrun = true;
    b.errors &= 0x1C;
    g.rx.push_back(b);
  }
  restart_timeout();
  update_irq();
  schedule_rx();
  cpu::irq_changed();
}

void schedule_rx() {
  if (g.rx_event != 0 || g.wire_in.empty() || !far_end_may_send()) return;
  g.rx_event = cpu::event_at(cpu::now_ns() + frame_ns(), on_rx, nullptr);
}

void clear_rx() {
  g.rx.clear();
  g.timeout = false;
  if (g.to_event != 0) cpu::event_cancel(g.to_event);
  g.to_event = 0;
}

void clear_tx() {
  g.tx.clear();
  if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
  g.tx_event = 0;
  g.shifting = false;
}

void reset_line() {
  g.ier = 0;
  g.lcr = 0;
  g.mcr = 0;
  g.fcr = 0;
  g.fifo_on = false;
  g.overrun = false;
  g.thre_pending = false;
  g.msr_delta = 0;
  clear_rx();
  clear_tx();
}

uint8_t lsr_value() {
  uint8_t v = 0;
  if (!g.rx.empty()) v |= 0x01;
  if (g.overrun) v |= 0x02;
  if (!g.rx.empty()) v |= g.rx.front().errors & 0x1C;
  if (g.tx.empty()) v |= 0x20;
  if (g.tx.empty() && !g.shifting) v |= 0x40;
  if (g.fifo_on) {
    for (const RxByte& b : g.rx) {
      if (b.errors & 0x1C) v |= 0x80;
    }
  }
  return v;
}

uint32_t reg_read(void*, uint32_t off, unsigned) {
  uint32_t v = 0;
  switch (off) {
    case 0x00:
      if (dlab()) return g.dll;
      if (!g.rx.empty()) {
        v = g.rx.front().byte;
        g.rx.pop_front();
        restart_timeout();
        schedule_rx();
      }
      break;
    case 0x04:
      return dlab() ? g.dlh : g.ier;
    case 0x08:
      v = iir_code() | (g.fifo_on ? 0xC0 : 0x00);
      if ((v & 0x0F) == 0x02) g.thre_pending = false;
      break;
    case 0x0C:
      return g.lcr;
    case 0x10:
      return g.mcr;
    case 0x14:
      v = lsr_value();
      g.overrun = false;
      if (!g.rx.empty()) g.rx.front().errors = 0;
      break;
    case 0x18:
      v = g.msr_in | g.msr_delta;
      g.msr_delta = 0;
      break;
    case 0x1C:
      return g.scr;
    default:
      return 0;
  }
  update_irq();
  return v;
}

void reg_write(void*, uint32_t off, uint32_t value, unsigned) {
  uint8_t b = uint8_t(value);
  switch (off) {
    case 0x00:
      if (dlab()) {
        g.dll = b;
        return;
      }
      if (g.tx.size() < tx_cap()) g.tx.push_back(b);
      g.thre_pending = false;
      start_tx();
      break;
    case 0x04:
      if (dlab()) {
        g.dlh = b;
        return;
      }
      if ((b & 0x02) && !(g.ier & 0x02) && g.tx.empty()) g.thre_pending = true;
      g.ier = b & 0x0F;
      break;
    case 0x08: {
      bool on = (b & 0x01) != 0;
      if (on != g.fifo_on) {
        clear_rx();
        g.tx.clear();
      }
      g.fifo_on = on;
      g.fcr = b & 0xC9;
      if (b & 0x02) clear_rx();
      if (b & 0x04) {
        g.tx.clear();
        if (g.ier & 0x02) g.thre_pending = true;
      }
      break;
    }
    case 0x0C:
      g.lcr = b;
      return;
    case 0x10:
      g.mcr = b & 0x1F;
      schedule_rx();
      break;
    case 0x1C:
      g.scr = b;
      return;
    case 0x20:
      // Held in reset while non-zero; one pulse counts once.
      if (value != 0) {
        if (!g.in_reset) ++g.resets;
        g.in_reset = true;
        reset_line();
      } else {
        g.in_reset = false;
      }
      break;
    default:
      return;
  }
  update_irq();
}

const DeviceOps kOps = {
    .read = reg_read,
    .write = reg_write,
};

// ---- host threads ----
// Reads one connection's input; wake says when it is taken down.
void reader_main(std::shared_ptr<Wake> wake, int in_fd, HostCodec codec, EofFn on_eof, void* ctx) {
  uint8_t buf[256];
  LineByte line[sizeof buf];
  while (!wake->stop.load()) {
    {
      // Hold back while the line has plenty waiting (a paste, a download).
      std::unique_lock<cpu::PlatformMutex> lk(cpu::platform_mutex());
      if (g.wire_in.size() >= kWireInMax) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
    }
    // Asleep until a byte comes or the connection is taken down.
    pollfd p[2] = {{in_fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r <= 0 || p[1].revents != 0) continue;
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n > 0) {
      size_t k = 0;
      if (codec.decode != nullptr) {
        k = codec.decode(codec.ctx, buf, size_t(n), line);
      } else {
        for (ssize_t i = 0; i < n; ++i) line[k++] = LineByte{buf[i], 0};
      }
      if (k == 0) continue;
      cpu::Guard lk(cpu::platform_mutex());
      for (size_t i = 0; i < k; ++i) g.wire_in.push_back(RxByte{line[i].byte, line[i].errors});
      schedule_rx();
      cpu::irq_changed();
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EIO) {
      // A pty whose other side is not open (yet): wait for someone.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // End of input ends only the reading: what the UART sends still goes
    // out until the link is disconnected.
    if (h.input_open.exchange(false)) cpu::host_input_open(false);
    if (on_eof != nullptr) on_eof(ctx);
    return;
  }
}

void writer_main() {
  std::unique_lock<std::mutex> lk(h.m);
  for (;;) {
    h.cv.wait(lk, [] { return !h.out.empty() || !h.run.load(); });
    if (h.out.empty() && !h.run.load()) return;
    std::string chunk(h.out.begin(), h.out.end());
    h.out.clear();
    int fd = h.out_fd;
    const HostCodec codec = h.codec;
    lk.unlock();
    if (codec.encode != nullptr) {
      std::string wire(2 * chunk.size(), '\0');
      wire.resize(codec.encode(codec.ctx, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(),
                               reinterpret_cast<uint8_t*>(wire.data())));
      chunk.swap(wire);
    }
    // The board's own lines on a shared terminal wait for the console's
    // line ends there; a far end that is gone loses what it missed.
    board_note::console_write(fd, chunk.data(), chunk.size());
    lk.lock();
  }
}

void cancel_events() {
  for (uint64_t* e : {&g.rx_event, &g.tx_event, &g.to_event}) {
    if (*e != 0) cpu::event_cancel(*e);
    *e = 0;
  }
}

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  cancel_events();
  g = State{};
  bus_map(kBase, 0x40, &kOps, nullptr, "uart1");
}

void detach() {
  disconnect();
  cpu::Guard lock(cpu::platform_mutex());
  cancel_events();
  intc::set_line(kVector, false);
  bus_unmap(kBase);
}

namespace {
// The last lines sent, platform lock held.
std::string recent_locked() {
  if (g.recent.size() <= kRecentMax) return g.recent;
  std::string tail = g.recent.substr(g.recent.size() - kRecentMax);
  const size_t nl = tail.find('\n');
  return nl == std::string::npos ? tail : tail.substr(nl + 1);
}
}  // namespace

void connect(int in_fd, int out_fd, EofFn on_eof, void* ctx) {
  ConnectOptions o;
  o.on_eof = on_eof;
  o.ctx = ctx;
  connect(in_fd, out_fd, o);
}

void connect(int in_fd, int out_fd, const ConnectOptions& o) {
  disconnect();
  auto wake = std::make_shared<Wake>();
  {
    // What the UART sends reaches the new far end from here on, after the
    // recent lines when they are asked for: none lost, none twice.
    cpu::Guard pl(cpu::platform_mutex());
    std::lock_guard<std::mutex> lk(h.m);
    h.in_fd = in_fd;
    h.out_fd = out_fd;
    h.codec = o.codec != nullptr ? *o.codec : HostCodec{};
    h.wake = wake;
    h.out.clear();
    if (o.replay_recent) {
      const std::string r = recent_locked();
      h.out.assign(r.begin(), r.end());
    }
    h.run = true;
  }
  h.input_open = true;
  cpu::host_input_open(true);
  h.reader = std::thread(reader_main, wake, in_fd, h.codec, o.on_eof, o.ctx);
  h.writer = std::thread(writer_main);
}

void disconnect() {
  {
    std::lock_guard<std::mutex> lk(h.m);
    h.run = false;
    h.cv.notify_all();
    if (h.wake) h.wake->signal();
  }
  if (h.reader.joinable()) {
    // A caller that holds the platform lock (a reset from a register
    // write) cannot wait for the reader, which takes it for every chunk:
    // the reader ends by itself, and the process is about to start again
    // or end.
    if (h.reader.get_id() == std::this_thread::get_id() || cpu::platform_mutex().depth() > 0) {
      h.reader.detach();
    } else {
      h.reader.join();
    }
  }
  if (h.writer.joinable()) h.writer.join();
  if (h.input_open.exchange(false)) cpu::host_input_open(false);
  std::lock_guard<std::mutex> lk(h.m);
  h.in_fd = h.out_fd = -1;
  h.out.clear();
  h.codec = HostCodec{};
  h.wake.reset();
}

bool connected() {
  std::lock_guard<std::mutex> lk(h.m);
  return h.out_fd >= 0;
}

void inject_rx(const std::string& bytes, uint8_t errors) {
  cpu::Guard lock(cpu::platform_mutex());
  for (char c : bytes) g.wire_in.push_back(RxByte{uint8_t(c), errors});
  schedule_rx();
  cpu::irq_changed();
}

void inject_break() { inject_rx(std::string(1, '\0'), kBreak); }

std::string recent_tx() {
  cpu::Guard lock(cpu::platform_mutex());
  return recent_locked();
}

std::string take_tx() {
  cpu::Guard lock(cpu::platform_mutex());
  std::string s;
  s.swap(g.capture);
  return s;
}

namespace {
void set_msr(uint8_t bit, uint8_t delta, bool on) {
  cpu::Guard lock(cpu::platform_mutex());
  bool was = (g.msr_in & bit) != 0;
  if (was == on) return;
  if (on) {
    g.msr_in |= bit;
  } else {
    g.msr_in = uint8_t(g.msr_in & ~bit);
  }
  g.msr_delta |= delta;
  update_irq();
  cpu::irq_changed();
}
}  // namespace

void set_cts(bool on) { set_msr(0x10, 0x01, on); }
void set_dsr(bool on) { set_msr(0x20, 0x02, on); }
void set_dcd(bool on) { set_msr(0x80, 0x08, on); }

void ring_trailing_edge() {
  cpu::Guard lock(cpu::platform_mutex());
  g.msr_delta |= 0x04;
  update_irq();
  cpu::irq_changed();
}

void finish_frame() {
  cpu::Guard lock(cpu::platform_mutex());
  if (!g.shifting) return;
  if (g.tx_event != 0) cpu::event_cancel(g.tx_event);
  g.tx_event = 0;
  g.shifting = false;
  host_emit(g.shift);
}

void set_remote_flow(bool honour_rts) {
  cpu::Guard lock(cpu::platform_mutex());
  g.honour_rts = honour_rts;
  schedule_rx();
}

uint8_t ier() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.ier;
}
uint8_t lcr() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.lcr;
}
uint8_t mcr() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.mcr;
}
uint8_t fcr() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.fcr;
}
uint16_t divisor() {
  cpu::Guard lock(cpu::platform_mutex());
  return uint16_t(g.dll | (g.dlh << 8));
}
uint32_t baud() {
  cpu::Guard lock(cpu::platform_mutex());
  return uint32_t(clock_hz() / (16 * div_value()));
}
uint64_t char_ns() {
  cpu::Guard lock(cpu::platform_mutex());
  return frame_ns();
}
size_t rx_pending() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.wire_in.size();
}
bool tx_idle() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.tx.empty() && !g.shifting;
}
uint32_t resets() {
  cpu::Guard lock(cpu::platform_mutex());
  return g.resets;
}

}  // namespace hw::uart1

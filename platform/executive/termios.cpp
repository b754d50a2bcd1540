// The terminal layer: per-channel input and output rings shared with the
// driver's interrupt handlers, the line discipline, and the I/O-manager
// entry points the console driver forwards to.
#include "platform/executive/termios.h"

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "platform/executive/libio_iop.h"

// Implements serial terminals between tasks and a driver's interrupt handlers. Received bytes
// enter the input ring through rtems_termios_enqueue_raw_characters, and rtems_termios_read takes
// them out, maps and echoes them and, in canonical mode, gathers them into a line. Written bytes
// are post-processed into the output ring; start_tx_locked hands the driver one chunk, and
// rtems_termios_dequeue_characters frees it and starts the next. The rings and the transmitter
// state are shared with interrupts and change under IrqMask, while semaphores serialise tasks and
// wake waiters. Drivers without interrupts bypass the rings and are polled.
struct termios_tty {
  rtems_device_major_number major = 0;
  rtems_device_minor_number minor = 0;
  int refcount = 0;
  termios_callbacks cb{};
  termios_rec attr{};

  // Raw input, filled by the driver's interrupt handler.
  uint8_t in[TERMIOS_RAW_INPUT_SIZE] = {};
  // Head and tail are equal both when the ring is empty and when it is full; the count tells the
  // two apart.
  unsigned in_head = 0, in_tail = 0, in_count = 0;
  bool in_remote_stopped = false;  // the remote transmitter was told to stop
  rtems_id in_sem = 0;             // signalled when bytes arrive

  // The canonical line being read out.
  uint8_t line[TERMIOS_LINE_SIZE] = {};
  unsigned line_len = 0, line_pos = 0;

  // Raw output, emptied by the driver's transmitter.
  uint8_t out[TERMIOS_RAW_OUTPUT_SIZE] = {};
  unsigned out_head = 0, out_tail = 0, out_count = 0;
  // Busy lasts from the driver's write call until rtems_termios_dequeue_characters; Stopped means
  // bytes are queued but XOFF holds them.
  enum class Tx { Idle, Busy, Stopped } tx = Tx::Idle;
  bool out_xoff = false;        // XOFF received (TERMIOS_IXON)
  bool flow_pending = false;    // an XON/XOFF to send ahead of the data
  // Tells the dequeue that the finished byte was flow_char, which never was in the ring and must
  // not be taken off out_count.
  bool flow_in_flight = false;
  uint8_t flow_char = 0;
  rtems_id out_sem = 0;         // signalled when output has gone

  rtems_id isem = 0, osem = 0;  // one reader, one writer at a time
};

namespace {

// 0 already means not to wait in get_raw, so an unlimited wait needs a value of its own, turned
// into RTEMS_NO_TIMEOUT at the semaphore call.
constexpr rtems_interval kForever = 0xFFFFFFFFu;

// The open channels by (major, minor).
std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<termios_tty>> g_ttys;
rtems_id g_open_lock = 0;

// Restores the level found at entry rather than simply enabling, so it can nest and can be used
// inside an interrupt handler.
struct IrqMask {
  rtems_interrupt_level level;
  IrqMask() : level(rtems_interrupt_disable()) {}
  ~IrqMask() { rtems_interrupt_enable(level); }
  IrqMask(const IrqMask&) = delete;
  IrqMask& operator=(const IrqMask&) = delete;
};

struct SemLock {
  rtems_id id;
  explicit SemLock(rtems_id s) : id(s) {
    if (id != 0) rtems_semaphore_obtain(id, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
  }
  ~SemLock() {
    if (id != 0) rtems_semaphore_release(id);
  }
  SemLock(const SemLock&) = delete;
  SemLock& operator=(const SemLock&) = delete;
};

rtems_id make_sem(char c, uint32_t count, rtems_attribute attr) {
  rtems_id id = 0;
  if (rtems_semaphore_create(rtems_build_name('T', 'R', 'M', c), count, attr, 0, &id) != RTEMS_SUCCESSFUL) return 0;
  return id;
}

constexpr rtems_attribute kMutex = RTEMS_BINARY_SEMAPHORE | RTEMS_INHERIT_PRIORITY | RTEMS_PRIORITY;
// Has no owner, so an interrupt handler can release it, and holds at most one signal: waiters must
// look at the ring again after waking.
constexpr rtems_attribute kSignal = RTEMS_SIMPLE_BINARY_SEMAPHORE;

bool irq_driven(const termios_tty* t) { return t->cb.output_uses_interrupts != 0; }

// ---- output --------------------------------------------------------------

// Hands the driver the next chunk, IRQ masked.
void start_tx_locked(termios_tty* t) {
  if (t->tx == termios_tty::Tx::Busy) return;
  // Comes ahead of the XOFF test: our own XON or XOFF must get out even while the remote has
  // stopped our data.
  if (t->flow_pending) {
    t->flow_pending = false;
    t->flow_in_flight = true;
    t->tx = termios_tty::Tx::Busy;
    t->cb.write(int(t->minor), reinterpret_cast<const char*>(&t->flow_char), 1);
    return;
  }
  if (t->out_count == 0) {
    t->tx = termios_tty::Tx::Idle;
    return;
  }
  if (t->out_xoff) {
    t->tx = termios_tty::Tx::Stopped;
    return;
  }
  // The driver needs contiguous bytes, so a chunk ends at the ring's end. With 25 queued and 10
  // slots to the end, 10 go now and 15 from index 0 after the dequeue. The bytes stay counted
  // until then, so put_out cannot overwrite them.
  unsigned n = TERMIOS_RAW_OUTPUT_SIZE - t->out_tail;
  if (n > t->out_count) n = t->out_count;
  t->tx = termios_tty::Tx::Busy;
  t->cb.write(int(t->minor), reinterpret_cast<const char*>(&t->out[t->out_tail]), int(n));
}

void send_flow_char_locked(termios_tty* t, uint8_t c) {
  t->flow_char = c;
  t->flow_pending = true;
  if (t->tx != termios_tty::Tx::Busy) {
    // Stopped becomes Idle for this one character; start_tx_locked goes back to Stopped afterwards
    // if data waits and out_xoff is still set.
    t->tx = termios_tty::Tx::Idle;
    start_tx_locked(t);
  }
}

// Queues bytes for the transmitter, waiting for room.
void put_out(termios_tty* t, const uint8_t* p, unsigned n) {
  // A polled driver gets the bytes directly; they count as sent when the callback returns, which
  // is why drain does not wait for it.
  if (!irq_driven(t)) {
    if (t->cb.write != nullptr && n > 0) t->cb.write(int(t->minor), reinterpret_cast<const char*>(p), int(n));
    return;
  }
  while (n > 0) {
    {
      // The mask ends before the wait below, since the transmit interrupt has to run to make room.
      IrqMask masked;
      while (n > 0 && t->out_count < TERMIOS_RAW_OUTPUT_SIZE) {
        t->out[t->out_head] = *p++;
        t->out_head = (t->out_head + 1) % TERMIOS_RAW_OUTPUT_SIZE;
        ++t->out_count;
        --n;
      }
      if (t->tx == termios_tty::Tx::Idle) start_tx_locked(t);
    }
    // The 10-tick limit makes the loop look again even if another waiter took the one signal.
    if (n > 0) rtems_semaphore_obtain(t->out_sem, RTEMS_WAIT, 10);
  }
}

// Output post-processing of one byte.
void oproc(termios_tty* t, uint8_t c) {
  if (t->attr.c_oflag & TERMIOS_OPOST) {
    if (c == '\n' && (t->attr.c_oflag & TERMIOS_ONLCR)) {
      const uint8_t crlf[2] = {'\r', '\n'};
      put_out(t, crlf, 2);
      return;
    }
    if (c == '\r' && (t->attr.c_oflag & TERMIOS_OCRNL)) c = '\n';
  }
  put_out(t, &c, 1);
}

void write_processed(termios_tty* t, const uint8_t* p, unsigned n) {
  if (!(t->attr.c_oflag & TERMIOS_OPOST)) {
    put_out(t, p, n);
    return;
  }
  // Runs without a newline go out in one piece.
  unsigned start = 0;
  // With TERMIOS_ONLCR, "ab\ncd" goes out as "ab", "\r\n" and "cd". Runs may be empty: put_out
  // does nothing for n of 0.
  for (unsigned i = 0; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r') {
      put_out(t, p + start, i - start);
      oproc(t, p[i]);
      start = i + 1;
    }
  }
  put_out(t, p + start, n - start);
}

bool output_done(termios_tty* t) {
  // An empty ring is not enough: a flow character is never counted in out_count and shows only in
  // flow_pending or tx.
  IrqMask masked;
  return t->out_count == 0 && !t->flow_pending && t->tx != termios_tty::Tx::Busy;
}

void drain(termios_tty* t) {
  if (!irq_driven(t)) return;
  while (!output_done(t)) rtems_semaphore_obtain(t->out_sem, RTEMS_WAIT, 10);
}

// ---- input -----------------------------------------------------------------

void echo(termios_tty* t, uint8_t c) {
  if ((t->attr.c_lflag & TERMIOS_ECHOCTL) && c < 0x20 && c != '\t' && c != '\n') {
    // Control-C, 0x03, gives 0x03 + 0x40 = 0x43 and shows as ^C.
    const uint8_t ctl[2] = {'^', uint8_t(c + '@')};
    write_processed(t, ctl, 2);
    return;
  }
  write_processed(t, &c, 1);
}

void echo_erase(termios_tty* t, uint8_t erased) {
  // Step back, overwrite with a blank, step back again. A control character echoed with a caret
  // took two columns and needs it twice.
  static const uint8_t kRub[3] = {'\b', ' ', '\b'};
  bool wide = (t->attr.c_lflag & TERMIOS_ECHOCTL) && erased < 0x20 && erased != '\t';
  put_out(t, kRub, 3);
  if (wide) put_out(t, kRub, 3);
}

// Tells the remote transmitter to go on once the input has room again.
void maybe_restart_remote_locked(termios_tty* t) {
  // Restart waits for a quarter while the stop comes at three quarters: a 128-byte ring would stop
  // at 96 and restart at 32. The gap keeps the two signals from alternating with every byte.
  if (!t->in_remote_stopped || t->in_count > TERMIOS_RAW_INPUT_SIZE / 4) return;
  t->in_remote_stopped = false;
  if (t->attr.c_iflag & TERMIOS_IXOFF) send_flow_char_locked(t, t->attr.c_cc[TERMIOS_VSTART]);
  if ((t->attr.c_cflag & TERMIOS_CRTSCTS) && t->cb.start_remote_tx != nullptr) t->cb.start_remote_tx(int(t->minor));
}

// One raw byte: false when none came within the timeout (ticks; 0 does not
// wait, kForever waits without limit).
bool get_raw(termios_tty* t, rtems_interval timeout, uint8_t* c) {
  if (!irq_driven(t)) {
    rtems_interval waited = 0;
    for (;;) {
      int v = t->cb.poll_read != nullptr ? t->cb.poll_read(int(t->minor)) : -1;
      if (v >= 0) {
        *c = uint8_t(v);
        return true;
      }
      if (timeout == 0 || (timeout != kForever && waited >= timeout)) return false;
      rtems_task_wake_after(1);
      ++waited;
    }
  }
  for (;;) {
    {
      IrqMask masked;
      if (t->in_count > 0) {
        *c = t->in[t->in_tail];
        t->in_tail = (t->in_tail + 1) % TERMIOS_RAW_INPUT_SIZE;
        --t->in_count;
        maybe_restart_remote_locked(t);
        return true;
      }
    }
    if (timeout == 0) return false;
    // A signal may be left over from bytes already taken, hence the loop back to the ring; each
    // such round starts the timeout afresh.
    rtems_status_code st =
        rtems_semaphore_obtain(t->in_sem, RTEMS_WAIT, timeout == kForever ? RTEMS_NO_TIMEOUT : timeout);
    if (st == RTEMS_TIMEOUT) {
      IrqMask masked;
      // A byte may have arrived between the timeout and this check; the loop then fetches it.
      if (t->in_count == 0) return false;
    }
  }
}

// Input mapping common to both modes; false when the byte is dropped.
bool imap(termios_tty* t, uint8_t* c) {
  uint32_t iflag = t->attr.c_iflag;
  // Stripping comes first, so 0x8D becomes 0x0D and is then treated as a carriage return. The else
  // below keeps a '\r' turned into '\n' from being turned back.
  if (iflag & TERMIOS_ISTRIP) *c &= 0x7F;
  if (*c == '\r') {
    if (iflag & TERMIOS_IGNCR) return false;
    if (iflag & TERMIOS_ICRNL) *c = '\n';
  } else if (*c == '\n' && (iflag & TERMIOS_INLCR)) {
    *c = '\r';
  }
  return true;
}

// Canonical processing of one byte; true when the line is complete.
bool canon(termios_tty* t, uint8_t c) {
  const uint8_t* cc = t->attr.c_cc;
  uint32_t lflag = t->attr.c_lflag;
  bool echo_on = (lflag & TERMIOS_ECHO) != 0;
  // A control character set to 0 is switched off: the test for c != 0 lets a received NUL through
  // as data.
  if (c != 0 && c == cc[TERMIOS_VERASE]) {
    if (t->line_len > 0) {
      --t->line_len;
      if (echo_on && (lflag & TERMIOS_ECHOE)) echo_erase(t, t->line[t->line_len]);
    }
    return false;
  }
  if (c != 0 && c == cc[TERMIOS_VKILL]) {
    if (echo_on && (lflag & (TERMIOS_ECHOKE | TERMIOS_ECHOE))) {
      while (t->line_len > 0) echo_erase(t, t->line[--t->line_len]);
    } else if (echo_on && (lflag & TERMIOS_ECHOK)) {
      echo(t, '\n');
    }
    t->line_len = 0;
    return false;
  }
  // The character itself is not stored: on an empty line the read returns 0, the usual end of
  // file, and on a partial line it returns what was typed.
  if (c != 0 && c == cc[TERMIOS_VEOF]) return true;
  if (c == '\n' || (c != 0 && c == cc[TERMIOS_VEOL])) {
    if (echo_on || (lflag & TERMIOS_ECHONL)) echo(t, c);
    t->line[t->line_len++] = c;  // the last slot is kept for the line end
    return true;
  }
  // Further bytes of an overlong line are dropped without echo, but the line can still be ended or
  // edited.
  if (t->line_len < TERMIOS_LINE_SIZE - 1) {
    t->line[t->line_len++] = c;
    if (echo_on) echo(t, c);
  }
  return false;
}

uint32_t canonical_read(termios_tty* t, char* buf, uint32_t count) {
  // What a short read leaves is served next: "hello\n" read with count 4 gives "hell", then "o\n".
  if (t->line_pos >= t->line_len) {
    t->line_len = t->line_pos = 0;
    for (;;) {
      uint8_t c;
      if (!get_raw(t, kForever, &c)) continue;
      if (!imap(t, &c)) continue;
      if (canon(t, c)) break;
    }
  }
  uint32_t n = 0;
  while (n < count && t->line_pos < t->line_len) buf[n++] = char(t->line[t->line_pos++]);
  return n;
}

rtems_interval tenths_to_ticks(uint8_t tenths) {
  uint32_t per_sec = 1000;
  rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &per_sec);
  rtems_interval ticks = rtems_interval(tenths) * per_sec / 10;
  // Never 0, which would mean no wait: 1 tenth at 5 ticks per second divides to 0 and becomes 1.
  // At 100 ticks per second, 5 tenths give 50.
  return ticks == 0 ? 1 : ticks;
}

uint32_t raw_read(termios_tty* t, char* buf, uint32_t count) {
  uint8_t vmin = t->attr.c_cc[TERMIOS_VMIN];
  uint8_t vtime = t->attr.c_cc[TERMIOS_VTIME];
  rtems_interval inter = vtime != 0 ? tenths_to_ticks(vtime) : 0;
  // With TERMIOS_VMIN 3 and count 8, the first three bytes are waited for and up to five more are
  // taken only if already there.
  uint32_t want = vmin < count ? vmin : count;
  uint32_t n = 0;
  while (n < count) {
    rtems_interval timeout;
    if (n < want) {
      // Still short of TERMIOS_VMIN: wait without limit, or the inter-byte time.
      timeout = (vtime != 0 && n > 0) ? inter : kForever;
    } else if (n == 0 && vtime != 0) {
      timeout = inter;  // TERMIOS_VMIN 0: wait that long for a first byte
    } else {
      timeout = 0;  // enough: take what is there
    }
    uint8_t c;
    if (!get_raw(t, timeout, &c)) break;
    if (!imap(t, &c)) continue;
    if (t->attr.c_lflag & TERMIOS_ECHO) echo(t, c);
    buf[n++] = char(c);
  }
  return n;
}

termios_tty* tty_of(void* arg_iop) { return arg_iop != nullptr ? libio_iop_tty(arg_iop) : nullptr; }

void flush_input(termios_tty* t) {
  IrqMask masked;
  t->in_head = t->in_tail = t->in_count = 0;
  // Input also sits in the canonical line once taken from the ring, so that is dropped too.
  t->line_len = t->line_pos = 0;
  maybe_restart_remote_locked(t);
}

void flush_output(termios_tty* t) {
  IrqMask masked;
  t->out_tail = t->out_head;
  t->out_count = 0;
}

int set_attr(termios_tty* t, const termios_rec* nt) {
  // The driver is asked first; if it refuses, the old attributes stay in force.
  if (t->cb.set_attributes != nullptr && t->cb.set_attributes(int(t->minor), nt) != 0) return -1;
  IrqMask masked;
  t->attr = *nt;
  // With TERMIOS_IXON off, a received XON is plain data and could no longer lift the stop, so it
  // is lifted here.
  if (!(t->attr.c_iflag & TERMIOS_IXON) && t->out_xoff) {
    t->out_xoff = false;
    if (t->tx == termios_tty::Tx::Stopped) start_tx_locked(t);
  }
  if (t->in_remote_stopped && !(t->attr.c_iflag & TERMIOS_IXOFF) && !(t->attr.c_cflag & TERMIOS_CRTSCTS)) {
    t->in_remote_stopped = false;
  }
  return 0;
}

void destroy(termios_tty* t) {
  for (rtems_id id : {t->in_sem, t->out_sem, t->isem, t->osem}) {
    if (id != 0) rtems_semaphore_delete(id);
  }
}

}  // namespace

termios_rec termios_default_attributes() {
  termios_rec t{};
  t.c_iflag = TERMIOS_BRKINT | TERMIOS_ICRNL;
  t.c_oflag = TERMIOS_OPOST | TERMIOS_ONLCR;
  t.c_cflag = TERMIOS_B9600 | TERMIOS_CS8 | TERMIOS_CREAD | TERMIOS_CLOCAL;
  t.c_lflag = TERMIOS_ISIG | TERMIOS_ICANON | TERMIOS_ECHO | TERMIOS_ECHOE | TERMIOS_ECHOK | TERMIOS_ECHOCTL | TERMIOS_IEXTEN;
  t.c_cc[TERMIOS_VINTR] = 0x03;
  t.c_cc[TERMIOS_VQUIT] = 0x1C;
  t.c_cc[TERMIOS_VERASE] = 0x7F;
  t.c_cc[TERMIOS_VKILL] = 0x15;
  t.c_cc[TERMIOS_VEOF] = 0x04;
  t.c_cc[TERMIOS_VTIME] = 0;
  t.c_cc[TERMIOS_VMIN] = 1;
  t.c_cc[TERMIOS_VSTART] = 0x11;
  t.c_cc[TERMIOS_VSTOP] = 0x13;
  return t;
}

void rtems_termios_initialize() {
  // Channels left from an earlier run are dropped without draining or calling last_close.
  for (auto& [key, t] : g_ttys) destroy(t.get());
  g_ttys.clear();
  if (g_open_lock != 0) rtems_semaphore_delete(g_open_lock);
  g_open_lock = make_sem('O', 1, kMutex);
}

rtems_status_code rtems_termios_reserve_resources(const rtems_configuration_table*, uint32_t) {
  // The host has no fixed object limits to raise.
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_termios_open(rtems_device_major_number major, rtems_device_minor_number minor, void* arg,
                                     const termios_callbacks* callbacks) {
  auto* args = static_cast<rtems_libio_open_close_args*>(arg);
  if (args == nullptr || args->iop == nullptr || callbacks == nullptr) return RTEMS_INVALID_ADDRESS;
  auto* iop = static_cast<libio_iop*>(args->iop);
  SemLock lock(g_open_lock);
  auto key = std::make_pair(uint32_t(major), uint32_t(minor));
  auto it = g_ttys.find(key);
  if (it == g_ttys.end()) {
    auto t = std::make_unique<termios_tty>();
    t->major = major;
    t->minor = minor;
    t->cb = *callbacks;
    t->attr = termios_default_attributes();
    t->in_sem = make_sem('i', 0, kSignal);
    t->out_sem = make_sem('o', 0, kSignal);
    t->isem = make_sem('R', 1, kMutex);
    t->osem = make_sem('W', 1, kMutex);
    if (t->in_sem == 0 || t->out_sem == 0 || t->isem == 0 || t->osem == 0) {
      destroy(t.get());
      return RTEMS_TOO_MANY;
    }
    // Set before first_open so the driver can find the channel through the iop in arg.
    iop->tty = t.get();
    if (t->cb.first_open != nullptr) {
      rtems_status_code st = t->cb.first_open(major, minor, arg);
      if (st != RTEMS_SUCCESSFUL) {
        iop->tty = nullptr;
        destroy(t.get());
        return st;
      }
    }
    // Entered only after first_open succeeded, so a failed open leaves no channel behind. Later
    // opens share this one with its callbacks and attributes; the callbacks they pass are not
    // used.
    it = g_ttys.emplace(key, std::move(t)).first;
  }
  ++it->second->refcount;
  iop->tty = it->second.get();
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_termios_close(void* arg) {
  auto* args = static_cast<rtems_libio_open_close_args*>(arg);
  termios_tty* t = args != nullptr ? tty_of(args->iop) : nullptr;
  if (t == nullptr) return RTEMS_INVALID_ADDRESS;
  SemLock lock(g_open_lock);
  rtems_status_code st = RTEMS_SUCCESSFUL;
  // The last user waits for pending output before the driver shuts down; the semaphores must
  // outlive that drain.
  if (--t->refcount == 0) {
    {
      SemLock w(t->osem);
      drain(t);
    }
    if (t->cb.last_close != nullptr) st = t->cb.last_close(t->major, t->minor, arg);
    destroy(t);
    // The key is built as a temporary before erase frees t.
    g_ttys.erase(std::make_pair(uint32_t(t->major), uint32_t(t->minor)));
  }
  static_cast<libio_iop*>(args->iop)->tty = nullptr;
  return st;
}

rtems_status_code rtems_termios_read(void* arg) {
  auto* args = static_cast<rtems_libio_rw_args*>(arg);
  termios_tty* t = args != nullptr ? tty_of(args->iop) : nullptr;
  if (t == nullptr) return RTEMS_INVALID_ADDRESS;
  SemLock lock(t->isem);
  args->bytes_moved = (t->attr.c_lflag & TERMIOS_ICANON) ? canonical_read(t, args->buffer, args->count)
                                                  : raw_read(t, args->buffer, args->count);
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_termios_write(void* arg) {
  auto* args = static_cast<rtems_libio_rw_args*>(arg);
  termios_tty* t = args != nullptr ? tty_of(args->iop) : nullptr;
  if (t == nullptr) return RTEMS_INVALID_ADDRESS;
  SemLock lock(t->osem);
  write_processed(t, reinterpret_cast<const uint8_t*>(args->buffer), args->count);
  args->bytes_moved = args->count;
  return RTEMS_SUCCESSFUL;
}

rtems_status_code rtems_termios_ioctl(void* arg) {
  auto* args = static_cast<rtems_libio_ioctl_args*>(arg);
  termios_tty* t = args != nullptr ? tty_of(args->iop) : nullptr;
  if (t == nullptr) return RTEMS_INVALID_ADDRESS;
  args->ioctl_return = 0;
  switch (args->command) {
    case TERMIOS_IOC_GETATTR:
      if (args->buffer == nullptr) break;
      *static_cast<termios_rec*>(args->buffer) = t->attr;
      return RTEMS_SUCCESSFUL;
    case TERMIOS_IOC_SETATTR_DRAIN:
    case TERMIOS_IOC_SETATTR_FLUSH:
      if (args->buffer == nullptr) break;
      {
        // Waiting for osem first lets a write in progress finish under the old attributes.
        SemLock w(t->osem);
        drain(t);
      }
      if (args->command == TERMIOS_IOC_SETATTR_FLUSH) flush_input(t);
      [[fallthrough]];
    case TERMIOS_IOC_SETATTR:
      if (args->buffer == nullptr) break;
      if (set_attr(t, static_cast<const termios_rec*>(args->buffer)) != 0) {
        args->ioctl_return = uint32_t(-1);
        return RTEMS_INVALID_NUMBER;
      }
      return RTEMS_SUCCESSFUL;
    case TERMIOS_IOC_DRAIN: {
      SemLock w(t->osem);
      drain(t);
      return RTEMS_SUCCESSFUL;
    }
    case TERMIOS_IOC_FLUSH: {
      uint32_t q = args->buffer != nullptr ? *static_cast<const uint32_t*>(args->buffer) : 2;
      if (q > 2) break;
      if (q != 1) flush_input(t);
      if (q != 0) flush_output(t);
      return RTEMS_SUCCESSFUL;
    }
    case TERMIOS_IOC_INQ: {
      if (args->buffer == nullptr) break;
      // The sum takes raw bytes as they are, before mapping and line editing, so a read can return
      // fewer.
      IrqMask masked;
      *static_cast<uint32_t*>(args->buffer) = t->in_count + (t->line_len - t->line_pos);
      return RTEMS_SUCCESSFUL;
    }
    default:
      break;
  }
  args->ioctl_return = uint32_t(-1);
  return RTEMS_INVALID_NUMBER;
}

int rtems_termios_enqueue_raw_characters(termios_tty* t, const char* buf, int len) {
  if (t == nullptr || buf == nullptr || len <= 0) return 0;
  IrqMask masked;
  int dropped = 0;
  bool queued = false;
  for (int i = 0; i < len; ++i) {
    uint8_t c = uint8_t(buf[i]);
    // Flow characters are taken out before the room test, so XON works even when the ring is full.
    if (t->attr.c_iflag & TERMIOS_IXON) {
      if (c == t->attr.c_cc[TERMIOS_VSTOP]) {
        t->out_xoff = true;
        continue;
      }
      if (c == t->attr.c_cc[TERMIOS_VSTART]) {
        t->out_xoff = false;
        if (t->tx == termios_tty::Tx::Stopped) start_tx_locked(t);
        continue;
      }
    }
    if (t->in_count >= TERMIOS_RAW_INPUT_SIZE) {
      ++dropped;
      continue;
    }
    t->in[t->in_head] = c;
    t->in_head = (t->in_head + 1) % TERMIOS_RAW_INPUT_SIZE;
    ++t->in_count;
    queued = true;
  }
  bool flow = (t->attr.c_iflag & TERMIOS_IXOFF) || (t->attr.c_cflag & TERMIOS_CRTSCTS);
  if (flow && !t->in_remote_stopped && t->in_count >= TERMIOS_RAW_INPUT_SIZE * 3 / 4) {
    t->in_remote_stopped = true;
    if (t->attr.c_iflag & TERMIOS_IXOFF) send_flow_char_locked(t, t->attr.c_cc[TERMIOS_VSTOP]);
    if ((t->attr.c_cflag & TERMIOS_CRTSCTS) && t->cb.stop_remote_tx != nullptr) t->cb.stop_remote_tx(int(t->minor));
  }
  // One release covers the whole batch, as the reader looks into the ring before it waits again.
  if (queued) rtems_semaphore_release(t->in_sem);
  return dropped;
}

int rtems_termios_dequeue_characters(termios_tty* t, int len) {
  if (t == nullptr) return 0;
  IrqMask masked;
  if (t->flow_in_flight) {
    t->flow_in_flight = false;
  } else {
    unsigned n = len > 0 ? unsigned(len) : 0;
    // Clamped, because flush_output may have emptied the ring while the chunk was being sent.
    if (n > t->out_count) n = t->out_count;
    t->out_tail = (t->out_tail + n) % TERMIOS_RAW_OUTPUT_SIZE;
    t->out_count -= n;
  }
  t->tx = termios_tty::Tx::Idle;
  start_tx_locked(t);
  rtems_semaphore_release(t->out_sem);
  return 0;
}

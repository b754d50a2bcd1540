#include "platform/hw/quenel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <array>
#include <map>
#include <memory>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"
#include "platform/hw/intc.h"
#include "platform/hw/trace.h"

namespace hw::quenel {
namespace {

constexpr uint64_t kStiByteNs = 200000;  // the module takes a parameter byte in 200 us

// The frame CRC (polynomial 0x1021, initial 0xFFFF, most significant bit
// first, complemented), eight bytes at a time: table k gives the CRC of a
// byte followed by k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 8> make_crc_tables() {
  std::array<std::array<uint16_t, 256>, 8> t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t c = uint16_t(b << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    t[0][b] = c;
  }
  for (unsigned k = 1; k < 8; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const uint16_t c = t[k - 1][b];
      t[k][b] = uint16_t((c << 8) ^ t[0][c >> 8]);
    }
  }
  return t;
}
constexpr std::array<std::array<uint16_t, 256>, 8> kCrc = make_crc_tables();

uint16_t frame_crc(const uint8_t* data, size_t n) {
  uint16_t crc = 0xFFFF;
  for (; n >= 8; n -= 8, data += 8) {
    crc = uint16_t(kCrc[7][(crc >> 8) ^ data[0]] ^ kCrc[6][(crc & 0xFF) ^ data[1]] ^ kCrc[5][data[2]] ^
                   kCrc[4][data[3]] ^ kCrc[3][data[4]] ^ kCrc[2][data[5]] ^ kCrc[1][data[6]] ^ kCrc[0][data[7]]);
  }
  for (; n != 0; --n, ++data) crc = uint16_t((crc << 8) ^ kCrc[0][((crc >> 8) ^ *data) & 0xFF]);
  return uint16_t(~crc);
}

// What the controller writes into the four status bytes of a record, from
// the address table in frame memory and the filter registers.
struct Recognised {
  bool accept = false;
  uint8_t status[4] = {};
  uint8_t alt_backlog_odd = 0;
};

// What recognise() reads: the frame's header and domain (head_bytes, at
// most kHeadBytes: the longest header with the longest domain; beyond them
// only its length matters, and only up to there), the address table and
// the filter registers.  Frames of a stream mostly repeat the last one's
// header: then so does the result, taken from here.
constexpr size_t kHeadBytes = 17;
constexpr size_t kTableBytes = 92;

struct LastRecognised {
  bool valid = false;
  uint8_t n = 0;
  std::array<uint8_t, kHeadBytes> head{};
  std::array<uint8_t, kTableBytes> table{};
  std::array<uint8_t, 3> filter{};
  Recognised out;
};

struct Port {
  int id = -1;
  Options opt;
  std::array<uint8_t, 256> r{};
  std::vector<uint8_t> mem;
  // Layout and pointers.
  uint32_t rx_start = 0, prio_start = 0, norm_start = 0, end = 0;
  uint32_t rx_rd = 0, rx_wr = 0, prio_rd = 0, prio_wr = 0, norm_rd = 0, norm_wr = 0;
  // Counters.
  uint32_t l2 = 0, l3 = 0, l2_latch = 0, l3_latch = 0;
  // Transmission.
  bool go = false;
  bool tx_busy = false;
  bool tx_prio = false;
  uint32_t tx_len = 0;
  // Faults and the outside.
  bool answering = true;
  bool layout_stuck = false;
  bool sti_fail = false;
  std::array<uint8_t, 7> sti{};
  uint64_t sti_event = 0;
  uint64_t tx_event = 0;                // a transmission that needs no line
  std::vector<uint8_t> loop_frame;      // what the self-test hears
  std::vector<uint8_t> tx_frame;        // the frame on the line, with its CRC (kept for the next)
  LineSendFn line_send = nullptr;
  void* line = nullptr;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t missed = 0;   // frames the receiver had no room for (register 54 saturates)
  uint64_t bad_crc = 0;  // frames it dropped for their CRC (register 50)
  bool line_high = false;
  // A receiver held in the middle of frames (hold_receiver): what it takes
  // meanwhile, each frame with its CRC.
  bool holding = false;
  std::vector<std::vector<uint8_t>> held;
  LastRecognised last;  // the last address recognition and what it was made from
};

constexpr uint8_t kStatusBytes = 4;  // behind the frame and CRC of every record

std::map<int, std::unique_ptr<Port>> g_ports;
int g_next = 0;

Port* find(int port) {
  auto it = g_ports.find(port);
  return it == g_ports.end() ? nullptr : it->second.get();
}

uint8_t& st(Port& p, unsigned i) { return p.r[0 + i]; }

// Any enabled status bit: the four status registers against their four
// enables at once.
void update_irq(Port& p) {
  uint32_t status = 0, enable = 0;
  std::memcpy(&status, &p.r[0], 4);
  std::memcpy(&enable, &p.r[8], 4);
  const bool high = (status & enable) != 0;
  if (high != p.line_high) {
    p.line_high = high;
    intc::set_line(p.opt.vector, high);
  }
}

// Addresses wrap at the size of the frame memory; the buffers lie inside
// it, so the division is rarely needed.
uint32_t mem_addr(const Port& p, uint32_t a) {
  const uint32_t size = uint32_t(p.mem.size());
  return a < size ? a : a % size;
}
uint8_t mem_rd(const Port& p, uint32_t a) { return p.mem[mem_addr(p, a)]; }
void mem_wr(Port& p, uint32_t a, uint8_t v) { p.mem[mem_addr(p, a)] = v; }

// Ring arithmetic inside a buffer region [start, end).
uint32_t ring_next(uint32_t a, uint32_t start, uint32_t stop) { return a + 1 >= stop ? start : a + 1; }
uint32_t ring_used(uint32_t rd, uint32_t wr, uint32_t start, uint32_t stop) {
  const uint32_t size = stop - start;
  if (size == 0) return 0;
  const uint32_t d = wr + size - rd;  // below 2 * size while both lie in the ring
  return d < size ? d : d - size < size ? d - size : d % size;
}

// Runs up to this long are copied a byte at a time (cheaper than a call).
constexpr size_t kShortRun = 8;

// A ring whose bytes lie in frame memory as they are (it ends inside it, so
// no address wraps at its size), with the pointer inside the ring: a run of
// bytes there is one or two copies.
bool flat(const Port& p, uint32_t a, uint32_t start, uint32_t stop) {
  return start <= a && a < stop && stop <= p.mem.size();
}

// n bytes into the ring from a, and a past them: what n writes and
// ring_next steps do.
void ring_put(Port& p, uint32_t& a, uint32_t start, uint32_t stop, const uint8_t* src, size_t n) {
  if (!flat(p, a, start, stop)) {
    for (size_t i = 0; i < n; ++i) {
      mem_wr(p, a, src[i]);
      a = ring_next(a, start, stop);
    }
    return;
  }
  if (n <= kShortRun) {
    for (size_t i = 0; i < n; ++i) {
      p.mem[a] = src[i];
      if (++a >= stop) a = start;
    }
    return;
  }
  while (n != 0) {
    const size_t k = std::min<size_t>(n, stop - a);
    std::memcpy(&p.mem[a], src, k);
    src += k;
    n -= k;
    a += uint32_t(k);
    if (a >= stop) a = start;
  }
}

// n bytes out of the ring from a, and a past them.
void ring_get(const Port& p, uint32_t& a, uint32_t start, uint32_t stop, uint8_t* dst, size_t n) {
  if (!flat(p, a, start, stop)) {
    for (size_t i = 0; i < n; ++i) {
      dst[i] = mem_rd(p, a);
      a = ring_next(a, start, stop);
    }
    return;
  }
  if (n <= kShortRun) {
    for (size_t i = 0; i < n; ++i) {
      dst[i] = p.mem[a];
      if (++a >= stop) a = start;
    }
    return;
  }
  while (n != 0) {
    const size_t k = std::min<size_t>(n, stop - a);
    std::memcpy(dst, &p.mem[a], k);
    dst += k;
    n -= k;
    a += uint32_t(k);
    if (a >= stop) a = start;
  }
}

// a moved n bytes on in the ring.
uint32_t ring_skip(uint32_t a, uint32_t start, uint32_t stop, uint32_t n) {
  if (start <= a && a < stop) return start + uint32_t((uint64_t(a - start) + n) % (stop - start));
  for (uint32_t i = 0; i < n; ++i) a = ring_next(a, start, stop);
  return a;
}

bool configured(const Port& p) { return p.end > p.rx_start && p.prio_start > p.rx_start; }

// ---- address recognition -----------------------------------------------------------
// The domain's length by the frame's domain length code.
constexpr unsigned kDl[4] = {0, 1, 3, 6};

// Whether the controller takes a frame (without its CRC), and the status
// bytes of its record.
Recognised recognise(const Port& p, const uint8_t* f, size_t n) {
  Recognised out;
  const uint8_t* t = p.mem.data();  // the table (frame memory holds at least 256 bytes)
  const uint8_t c0 = p.r[96];
  const uint8_t c1 = p.r[97];
  const uint8_t c2 = p.r[98];
  auto b = [](uint8_t x, unsigned bit) { return ((x >> bit) & 1) != 0; };
  if (n < 2) return out;
  const unsigned v = f[1] >> 6, pdu = (f[1] >> 4) & 3, af = (f[1] >> 2) & 3, dlc = f[1] & 3;
  bool d[2] = {false, false}, own[2] = {false, false}, da[2] = {}, db[2] = {}, na[2] = {}, nb[2] = {}, g[2] = {};
  bool z = false, u = false, odd = false;
  unsigned code = af, hdr = 2;
  uint8_t dest = 0;
  const bool parse = b(c2, v) && b(c2, v + 4);
  if (parse) {
    if (n < 4) return out;
    for (unsigned k = 0; k < 2; ++k) {
      const uint8_t ctl = t[14 + 7 * k];
      d[k] = (ctl & 0x80) && (ctl & 3) == dlc;
      own[k] = (f[2] == t[2 * k] && f[3] == t[4 + 2 * k]) || (f[2] == t[1 + 2 * k] && f[3] == t[5 + 2 * k]);
    }
    z = f[2] == 0;
    code = (f[3] >> 7) * 4 + af;
    odd = code == 0 || code == 1 || code == 3;
    if (odd && b(c0, 7)) {
      hdr = 4;
    } else {
      if (n < 5) return out;
      dest = f[4];
      for (unsigned k = 0; k < 2; ++k) {
        if (code == 5) {
          g[k] = (t[28 + dest / 4] >> (2 * (dest % 4) + k)) & 1;
        } else {
          da[k] = dest == 0 || dest == t[2 * k];
          db[k] = dest == 0 || dest == t[1 + 2 * k];
        }
      }
      if (code == 4) {
        hdr = 5;
        na[0] = z;
      } else if (code == 5) {
        hdr = 5;
        na[0] = g[0];
        na[1] = g[1];
      } else if (code == 7) {
        if (n < 11) return out;
        u = std::equal(f + 5, f + 11, t + 8);
        da[0] = u;
        hdr = 11;
      } else {
        if (n < 6) return out;
        for (unsigned k = 0; k < 2; ++k) {
          na[k] = f[5] == 0 || f[5] == t[4 + 2 * k];
          nb[k] = f[5] == 0 || f[5] == t[5 + 2 * k];
        }
        hdr = code == 2 ? 8 : 6;
      }
      const unsigned dl = kDl[dlc];
      if (n < hdr + dl) return out;
      for (unsigned i = 0; i < dl; ++i) {
        d[0] = d[0] && f[hdr + i] == t[15 + i];
        d[1] = d[1] && f[hdr + i] == t[22 + i];
      }
      hdr += dl;
    }
  }
  bool a[2] = {false, false};
  for (unsigned k = 0; k < 2; ++k) {
    if (own[k]) continue;
    if (af == 0) {
      a[k] = (d[k] || b(c1, 0)) && (da[k] || db[k] || b(c1, 1));
    } else if (code == 6 || code == 2) {
      unsigned o = code == 6 ? 2 : 5;
      a[k] = (d[k] || b(c1, o)) && (((da[k] || b(c1, o + 1)) && (na[k] || b(c1, o + 2))) ||
                                    ((db[k] || b(c1, o + 1)) && (nb[k] || b(c1, o + 2))));
    } else if (af == 1) {
      a[k] = (d[k] || b(c0, 0)) && (g[k] || b(c0, 1));
    } else if (af == 3) {
      a[k] = (d[k] || b(c0, 2)) && (u || b(c0, 3));
    }
  }
  const bool fz = na[0] && dlc == 0 && af == 0;
  const bool gg = a[0] || a[1] || (fz && b(c0, 5));
  if (!b(c2, v)) return out;
  out.accept = ((gg || b(c0, 4) || b(c0, 7)) && (b(c0, 7) || !odd)) || !b(c2, v + 4);
  const bool dm = p.opt.revision > 3;  // older revisions leave the match bits to the driver
  out.status[0] = uint8_t((f[0] >> 7) | gg << 1 | fz << 2 | (a[1] && d[1]) << 3 | (a[0] && d[0]) << 4 | code << 5);
  out.status[1] = uint8_t(pdu << 1 | (hdr & 0x1F) << 3);
  out.status[2] = uint8_t(v | dlc << 2 | (dm && d[1]) << 5 | (dm && d[0]) << 6);
  out.status[3] = dest;
  out.alt_backlog_odd = uint8_t(((f[0] >> 6) & 1) << 1 | (f[0] & 0x3F) << 2 | odd);
  return out;
}

// How many of the frame's first bytes recognise() may read, whatever the
// filter registers say: its header up to the destination's last byte, then
// the domain.  The bytes after them (and the frame's length beyond them)
// change nothing, so frames that differ only there (a stream's sequence
// numbers) share one recognition.
size_t head_bytes(const uint8_t* f, size_t n) {
  if (n < 4) return n;
  const unsigned code = (f[3] >> 7) * 4 + ((f[1] >> 2) & 3);
  const size_t hdr = code == 4 || code == 5 ? 5 : code == 7 ? 11 : code == 2 ? 8 : 6;
  return std::min(n, hdr + kDl[f[1] & 3]);
}
static_assert(11 + 6 <= kHeadBytes, "the longest header with the longest domain");

// The same through the port's last recognition.
Recognised recognise_again(Port& p, const uint8_t* f, size_t n) {
  LastRecognised& c = p.last;
  const uint8_t key_n = uint8_t(head_bytes(f, n));
  if (c.valid && c.n == key_n && std::memcmp(c.head.data(), f, key_n) == 0 &&
      std::memcmp(c.filter.data(), &p.r[96], 3) == 0 && std::memcmp(c.table.data(), p.mem.data(), kTableBytes) == 0) {
    return c.out;
  }
  c.out = recognise(p, f, n);
  c.valid = true;
  c.n = key_n;
  std::memcpy(c.head.data(), f, key_n);
  std::memcpy(c.filter.data(), &p.r[96], 3);
  std::memcpy(c.table.data(), p.mem.data(), kTableBytes);
  return c.out;
}

// ---- receiving --------------------------------------------------------------------------

// The receiver is done with a frame, whatever became of it.
void progress(Port& p) { st(p, 3) |= 0x20; }

void missed(Port& p) {
  ++p.missed;
  if (p.r[54] < 255) ++p.r[54];
  st(p, 2) |= 0x20;
}

void bad_crc(Port& p) {
  ++p.bad_crc;
  if (p.r[50] < 255) ++p.r[50];
  st(p, 2) |= 0x02;
  progress(p);
}

// Bytes a held receiver has taken into the buffer: records of the held
// frames.
uint32_t held_bytes(const Port& p) {
  uint32_t n = 0;
  for (const auto& f : p.held) n += 2 + uint32_t(f.size()) + kStatusBytes;
  return n;
}

// Stores a record {frame, CRC, status} in the receive FIFO.
void store(Port& p, const uint8_t* frame_crc, size_t n, const uint8_t* status) {
  const uint32_t len = uint32_t(n) + kStatusBytes;
  const uint32_t size = p.prio_start - p.rx_start;
  const uint32_t used = ring_used(p.rx_rd, p.rx_wr, p.rx_start, p.prio_start);
  if (len > 0x1FFF || len + 2 + used >= size) {
    missed(p);
    progress(p);
    return;
  }
  const uint8_t head[2] = {uint8_t(0x80 | ((len >> 8) & 0x1F)), uint8_t(len)};
  ring_put(p, p.rx_wr, p.rx_start, p.prio_start, head, 2);
  ring_put(p, p.rx_wr, p.rx_start, p.prio_start, frame_crc, n);
  ring_put(p, p.rx_wr, p.rx_start, p.prio_start, status, kStatusBytes);
  ++p.received;
  st(p, 0) |= 0x04;
  progress(p);
}

// A frame off the line (or heard back in the self-test), with its CRC.
void take_frame(Port& p, const uint8_t* wire, size_t n, bool loopback) {
  if (!configured(p) || n < 3) return;
  if (!loopback) {
    uint16_t crc = frame_crc(wire, n - 2);
    if (wire[n - 2] != uint8_t(crc >> 8) || wire[n - 1] != uint8_t(crc)) {
      bad_crc(p);
      update_irq(p);
      return;
    }
  }
  ++p.l2;
  Recognised rec = recognise_again(p, wire, n - 2);
  if (p.opt.revision > 3 && !rec.accept) {
    progress(p);
    update_irq(p);
    return;
  }
  // Register 96 bit 6: every record says that its frame arrived whole.
  if (p.r[96] & 0x40) rec.status[1] |= 0x01;
  if (p.opt.revision > 3) ++p.l3;
  for (int i = 0; i < 3; ++i) p.r[36 + i] = rec.status[i];
  p.r[39] = rec.alt_backlog_odd;
  p.r[40] = rec.status[3];
  store(p, wire, n, rec.status);
  update_irq(p);
}

// ---- transmitting -----------------------------------------------------------------------

bool loopback(const Port& p) { return (p.r[102] & 0x80) && (p.r[73] & 0x60) == 0x60; }

void start_tx(Port& p);

void tx_done(void* ctx) {
  int id = int(reinterpret_cast<intptr_t>(ctx));
  Port* pp = find(id);
  if (pp == nullptr || !pp->tx_busy) return;
  Port& p = *pp;
  p.tx_busy = false;
  ++p.sent;
  if (p.tx_prio) {
    p.prio_rd = ring_skip(p.prio_rd, p.prio_start, p.norm_start, p.tx_len);
    if (p.prio_rd == p.prio_wr) st(p, 1) |= 0x04;
  } else {
    p.norm_rd = ring_skip(p.norm_rd, p.norm_start, p.end, p.tx_len);
    if (p.norm_rd == p.norm_wr) st(p, 1) |= 0x02;
  }
  st(p, 0) |= 0x20;
  start_tx(p);
  update_irq(p);
}

void loop_back_event(void* ctx, uint64_t) {
  Port* p = find(int(reinterpret_cast<intptr_t>(ctx)));
  if (p == nullptr) return;
  p->tx_event = 0;
  std::vector<uint8_t> heard;
  heard.swap(p->loop_frame);
  take_frame(*p, heard.data(), heard.size(), true);
  tx_done(ctx);
}

void no_line_event(void* ctx, uint64_t) {
  if (Port* p = find(int(reinterpret_cast<intptr_t>(ctx)))) p->tx_event = 0;
  tx_done(ctx);
}

// Takes the next whole record of a buffer and puts it on the line.
void start_tx(Port& p) {
  if (p.tx_busy || !p.go || !configured(p)) return;
  for (int pass = 0; pass < 2; ++pass) {
    const bool prio = pass == 0;
    uint32_t& rd = prio ? p.prio_rd : p.norm_rd;
    const uint32_t wr = prio ? p.prio_wr : p.norm_wr;
    const uint32_t b0 = prio ? p.prio_start : p.norm_start;
    const uint32_t b1 = prio ? p.norm_start : p.end;
    const uint32_t used = ring_used(rd, wr, b0, b1);
    if (used < 2) continue;
    const uint8_t h = mem_rd(p, rd);
    const uint32_t len = uint32_t(h & 0x1F) << 8 | mem_rd(p, ring_next(rd, b0, b1));
    if ((h & 0x80) == 0 || len == 0) {
      // Not a record: the buffer is corrupt.
      p.r[41] |= 0x40;
      st(p, 0) |= 0x01;
      rd = wr;
      continue;
    }
    if (used < 2 + len) continue;  // not all written yet
    std::vector<uint8_t>& frame = p.tx_frame;
    frame.resize(len + 2);
    uint32_t a = ring_next(ring_next(rd, b0, b1), b0, b1);
    ring_get(p, a, b0, b1, frame.data(), len);
    const uint16_t crc = frame_crc(frame.data(), len);
    frame[len] = uint8_t(crc >> 8);
    frame[len + 1] = uint8_t(crc);
    p.tx_busy = true;
    p.tx_prio = prio;
    p.tx_len = 2 + len;
    void* id = reinterpret_cast<void*>(intptr_t(p.id));
    if (loopback(p)) {
      // The receiver hears the transmitter two bit times late.
      p.loop_frame.assign(frame.size(), 0);
      uint8_t prev = 0;
      for (size_t i = 0; i < frame.size(); ++i) {
        p.loop_frame[i] = uint8_t(prev << 6 | frame[i] >> 2);
        prev = frame[i];
      }
      p.tx_event = cpu::event_at(cpu::now_ns(), loop_back_event, id);
    } else if (p.line_send == nullptr || !p.line_send(p.line, frame.data(), frame.size(), tx_done, id)) {
      p.tx_event = cpu::event_at(cpu::now_ns(), no_line_event, id);
    }
    return;
  }
  p.go = false;  // both buffers sent
}

// Appends a byte to a transmit buffer.
void tx_write(Port& p, bool prio, uint8_t v) {
  if (!configured(p)) return;
  uint32_t& wr = prio ? p.prio_wr : p.norm_wr;
  const uint32_t rd = prio ? p.prio_rd : p.norm_rd;
  const uint32_t b0 = prio ? p.prio_start : p.norm_start;
  const uint32_t b1 = prio ? p.norm_start : p.end;
  if (b1 <= b0) return;
  const uint32_t next = ring_next(wr, b0, b1);
  if (next == rd) {
    p.r[41] |= 0x40;  // overrun
    st(p, 0) |= 0x01;
    return;
  }
  mem_wr(p, wr, v);
  wr = next;
}

[[gnu::noinline]] void apply_layout(Port& p) {
  auto w16 = [&](unsigned r) { return uint32_t(p.r[r]) << 8 | p.r[r + 1]; };
  p.rx_start = w16(104);
  p.prio_start = w16(106);
  p.norm_start = w16(108);
  p.end = w16(110);
  p.rx_rd = p.rx_wr = p.rx_start;
  p.prio_rd = p.prio_wr = p.prio_start;
  p.norm_rd = p.norm_wr = p.norm_start;
  p.tx_busy = false;
  p.go = false;
}

uint32_t pointer(const Port& p, unsigned r) {
  if (p.layout_stuck) return 0;
  switch (r) {
    case 144:
    case 146:
      return p.rx_rd;
    case 148: {
      // A held frame's bytes are in the buffer already.
      const uint32_t size = p.prio_start - p.rx_start;
      return size == 0 ? p.rx_wr : p.rx_start + (p.rx_wr - p.rx_start + held_bytes(p)) % size;
    }
    case 150:
      return p.prio_wr;
    case 152:
      return p.prio_rd;
    case 154:
      return p.norm_wr;
    case 156:
      return p.norm_rd;
    default:
      return 0;
  }
}

uint8_t comm_in(const Port& p, unsigned which) {
  const uint32_t out = uint32_t(p.r[76] & 7) << 8 | p.r[77];
  uint32_t in = 0x7FF;
  if ((out & 0x40) != 0 && p.opt.module != kModuleNone) {
    const uint32_t k = (out >> 2) & 3;
    in = (p.opt.module >> (2 * k)) & 3;
    if (p.opt.module_bit4) in |= 0x10;
  }
  return which == 25 ? uint8_t((p.r[25] & 0xF8) | ((in >> 8) & 7)) : uint8_t(in);
}

uint8_t peek(const Port& p, unsigned r) {
  if (r >= 144 && r <= 157) {
    uint32_t v = pointer(p, r & ~1u);
    return (r & 1) ? uint8_t(v) : uint8_t(v >> 8);
  }
  switch (r) {
    case 25:
    case 26:
      return comm_in(p, r);
    case 28: {
      uint8_t v = 0;
      if (p.rx_rd != p.rx_wr || !p.held.empty()) v |= 0x04;
      if (!p.held.empty()) v |= 0x10;
      if (p.l2 != 0) v |= 0x20;
      if (p.prio_rd == p.prio_wr && !(p.tx_busy && p.tx_prio)) v |= 0x40;
      if (p.norm_rd == p.norm_wr && !(p.tx_busy && !p.tx_prio)) v |= 0x80;
      return v;
    }
    case 100:
      return uint8_t((p.r[100] & 0xF0) | kStatusBytes);
    case 136:
    case 137:
      return p.answering ? p.r[r] : 0xFF;
    case 138:
      return p.answering ? mem_rd(p, uint32_t(p.r[136]) << 8 | p.r[137]) : 0xFF;
    default:
      return p.r[r];
  }
}

// A read of one register, with its side effects.  Out of line, so that a
// single access is a jump here.
[[gnu::noinline]] uint8_t read_reg(Port& p, unsigned r) {
  uint8_t x = 0;
  switch (r) {
    case 32:
      p.l2_latch = p.l2;
      p.l2 = 0;
      x = uint8_t(p.l2_latch >> 8);
      break;
    case 33:
      x = uint8_t(p.l2_latch);
      break;
    case 34:
      p.l3_latch = p.l3;
      p.l3 = 0;
      x = uint8_t(p.l3_latch >> 8);
      break;
    case 35:
      x = uint8_t(p.l3_latch);
      break;
    case 48: case 49: case 50: case 51: case 52: case 53: case 54: case 55: case 56:
      x = p.r[r];
      p.r[r] = 0;
      break;
    case 133:
      if (p.rx_rd == p.rx_wr) {
        x = 0;
      } else {
        x = mem_rd(p, p.rx_rd);
        p.rx_rd = ring_next(p.rx_rd, p.rx_start, p.prio_start);
      }
      break;
    case 134:
    case 135:
      x = 0;
      break;
    default:
      x = peek(p, r);
      break;
  }
  return x;
}

uint32_t read_op(void* ctx, uint32_t off, unsigned width) {
  Port& p = *static_cast<Port*>(ctx);
  if (width == 1) return read_reg(p, off & 0xFF);
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint32_t(read_reg(p, (off + i) & 0xFF)) << (8 * i);
  return v;
}

void sti_event(void* ctx, uint64_t) {
  Port* p = find(int(reinterpret_cast<intptr_t>(ctx)));
  if (p == nullptr) return;
  p->sti_event = 0;
  st(*p, 1) |= p->sti_fail ? 0x50 : 0x10;
  update_irq(*p);
}

[[gnu::noinline]] void write_76(Port& p, int id, uint8_t v) {
  const uint8_t old = p.r[76];
  p.r[76] = v;
  if ((v & 0x80) && !(old & 0x80)) {
    const unsigned index = (v >> 3) & 7;
    if (index >= 1) {
      if (v & 0x40) {
        p.r[27] = p.sti[index - 1];
      } else {
        p.sti[index - 1] = p.r[78];
      }
      if (p.sti_event != 0) cpu::event_cancel(p.sti_event);
      p.sti_event = cpu::event_at(cpu::now_ns() + kStiByteNs, sti_event, reinterpret_cast<void*>(intptr_t(id)));
    }
  }
}

// A write of one register, with its side effects but for the interrupt
// output.
void write_reg(Port& p, unsigned r, uint8_t v) {
  if (r == 134 || r == 135) {  // first: a frame is written a byte at a time
    tx_write(p, r == 134, v);
  } else if (r <= 3) {
    p.r[r] &= uint8_t(~v);
  } else if (r == 76) {
    write_76(p, p.id, v);
  } else if (r == 101) {
    p.r[101] = uint8_t(v & ~0x40);
    if (v & 0x40) {
      p.go = true;
      start_tx(p);
    }
  } else if (r == 129) {
    p.r[129] = v;
    apply_layout(p);
  } else if (r == 133 || (r >= 144 && r <= 157) || (r >= 16 && r <= 30) || (r >= 32 && r <= 35)) {
    // read only
  } else if (r == 138) {
    if (p.answering) mem_wr(p, uint32_t(p.r[136]) << 8 | p.r[137], v);
  } else {
    p.r[r] = v;
  }
}

void write_op(void* ctx, uint32_t off, uint32_t value, unsigned width) {
  Port& p = *static_cast<Port*>(ctx);
  if (width == 1) {
    write_reg(p, off & 0xFF, uint8_t(value));
    update_irq(p);
    return;
  }
  for (unsigned i = 0; i < width; ++i) write_reg(p, (off + i) & 0xFF, uint8_t(value >> (8 * i)));
  update_irq(p);
}

// Runs of accesses to the FIFO registers: the receive FIFO's bytes, and
// bytes appended to a transmit buffer while it has room (an overrun sets
// the error bits, which write_op does).  Neither touches the interrupt
// output.
size_t read_rep_op(void* ctx, uint32_t off, uint8_t* dst, size_t n) {
  Port& p = *static_cast<Port*>(ctx);
  if ((off & 0xFF) != 133) return 0;
  if (flat(p, p.rx_rd, p.rx_start, p.prio_start) && p.rx_start <= p.rx_wr && p.rx_wr < p.prio_start) {
    // What is in the FIFO, then zeros.
    const size_t k = std::min<size_t>(n, ring_used(p.rx_rd, p.rx_wr, p.rx_start, p.prio_start));
    ring_get(p, p.rx_rd, p.rx_start, p.prio_start, dst, k);
    std::memset(dst + k, 0, n - k);
    return n;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p.rx_rd == p.rx_wr) {
      dst[i] = 0;
    } else {
      dst[i] = mem_rd(p, p.rx_rd);
      p.rx_rd = ring_next(p.rx_rd, p.rx_start, p.prio_start);
    }
  }
  return n;
}

size_t write_rep_op(void* ctx, uint32_t off, const uint8_t* src, size_t n) {
  Port& p = *static_cast<Port*>(ctx);
  const unsigned r = off & 0xFF;
  if (r != 134 && r != 135) return 0;
  const bool prio = r == 134;
  uint32_t& wr = prio ? p.prio_wr : p.norm_wr;
  const uint32_t rd = prio ? p.prio_rd : p.norm_rd;
  const uint32_t b0 = prio ? p.prio_start : p.norm_start;
  const uint32_t b1 = prio ? p.norm_start : p.end;
  if (!configured(p) || b1 <= b0) return n;  // the bytes go nowhere
  if (flat(p, wr, b0, b1) && b0 <= rd && rd < b1) {
    // Up to the byte before the read pointer.
    const size_t room = (b1 - b0) - 1 - ring_used(rd, wr, b0, b1);
    const size_t k = std::min(n, room);
    ring_put(p, wr, b0, b1, src, k);
    return k;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t next = ring_next(wr, b0, b1);
    if (next == rd) return i;
    mem_wr(p, wr, src[i]);
    wr = next;
  }
  return n;
}

const DeviceOps kOps = {
    .read = read_op,
    .write = write_op,
    .read_rep = read_rep_op,
    .write_rep = write_rep_op,
};

// What the receivers of all ports dropped, for the board's counters.
void drop_counters(char* out, unsigned size) {
  cpu::Guard g(cpu::platform_mutex());
  uint64_t missed = 0, bad = 0;
  for (const auto& [id, p] : g_ports) {
    missed += p->missed;
    bad += p->bad_crc;
  }
  std::snprintf(out, size, "chip rx_missed=%llu rx_bad_crc=%llu", static_cast<unsigned long long>(missed),
                static_cast<unsigned long long>(bad));
}

}  // namespace

int attach(const Options& opt) {
  hw::trace::add_counters(drop_counters);
  cpu::Guard g(cpu::platform_mutex());
  auto p = std::make_unique<Port>();
  p->opt = opt;
  p->mem.assign(std::max<uint32_t>(opt.mem_size, 256), 0);
  for (int i = 0; i < 6; ++i) p->r[16 + i] = opt.unique_id[size_t(i)];
  p->r[22] = opt.ident[0];
  p->r[23] = opt.ident[1];
  p->r[24] = opt.ident[2];
  p->r[25] = uint8_t(opt.ident[3] << 3);
  p->r[30] = uint8_t(opt.revision & 0x0F);
  p->r[41] = 0x80;
  p->r[100] = 0x04;
  int id = g_next++;
  p->id = id;
  Port* raw = p.get();
  g_ports.emplace(id, std::move(p));
  bus_map(opt.base, kBlockSize, &kOps, raw, "quenel");
  return id;
}

void detach(int port) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  if (p == nullptr) return;
  if (p->sti_event != 0) cpu::event_cancel(p->sti_event);
  if (p->tx_event != 0) cpu::event_cancel(p->tx_event);
  if (p->line_high) intc::set_line(p->opt.vector, false);
  bus_unmap(p->opt.base);
  g_ports.erase(port);
}

void detach_all() {
  cpu::Guard g(cpu::platform_mutex());
  std::vector<int> ids;
  for (auto& [id, p] : g_ports) ids.push_back(id);
  for (int id : ids) detach(id);
}

void set_line(int port, LineSendFn send, void* line) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) {
    p->line_send = send;
    p->line = line;
  }
}

void receive(int port, const uint8_t* frame, size_t length) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  if (p == nullptr || frame == nullptr || loopback(*p)) return;  // the self-test listens to itself only
  if (p->holding && configured(*p) && length >= 3) {
    p->held.emplace_back(frame, frame + length);
    return;
  }
  take_frame(*p, frame, length, false);
}

void hold_receiver(int port) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) p->holding = true;
}

void release_receiver(int port, bool whole) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  if (p == nullptr) return;
  p->holding = false;
  std::vector<std::vector<uint8_t>> held;
  held.swap(p->held);
  for (const auto& f : held) {
    if (whole) {
      take_frame(*p, f.data(), f.size(), false);
    } else {
      bad_crc(*p);
    }
  }
  update_irq(*p);
}

uint8_t reg(int port, unsigned r) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  return p != nullptr && r < 256 ? peek(*p, r) : 0;
}

void set_reg(int port, unsigned r, uint8_t value) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  if (p == nullptr || r >= 256) return;
  p->r[r] = value;
  update_irq(*p);
}

uint8_t mem(int port, uint32_t address) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  return p != nullptr ? mem_rd(*p, address) : 0;
}

void press_service_pin(int port) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) {
    st(*p, 0) |= 0x02;
    update_irq(*p);
  }
}

void raise_xmt_buffer_error(int port) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) {
    p->r[41] |= 0x40;
    st(*p, 0) |= 0x01;
    update_irq(*p);
  }
}

void add_count(int port, unsigned counter_reg, uint8_t n) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  if (p == nullptr || counter_reg < 48 || counter_reg > 56) return;
  p->r[counter_reg] = uint8_t(std::min(255, p->r[counter_reg] + n));
  if (counter_reg == 48) {
    st(*p, 1) |= 0x01;
  } else {
    st(*p, 2) |= uint8_t(1u << (counter_reg - 49));
  }
  update_irq(*p);
}

void set_answering(int port, bool answering) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) p->answering = answering;
}

void set_layout_stuck(int port, bool stuck) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) p->layout_stuck = stuck;
}

void set_sti_failure(int port, bool fail) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) p->sti_fail = fail;
}

void set_ident_valid(int port, bool valid) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  if (p == nullptr) return;
  if (valid) {
    p->r[41] |= 0x80;
    st(*p, 0) |= 0x01;
  } else {
    p->r[41] &= 0x7F;
  }
  update_irq(*p);
}

void set_module(int port, uint8_t code, bool bit4) {
  cpu::Guard g(cpu::platform_mutex());
  if (Port* p = find(port)) {
    p->opt.module = code;
    p->opt.module_bit4 = bit4;
  }
}

std::array<uint8_t, 7> sti_params(int port) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  return p != nullptr ? p->sti : std::array<uint8_t, 7>{};
}

uint64_t frames_sent(int port) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  return p != nullptr ? p->sent : 0;
}

uint64_t frames_received(int port) {
  cpu::Guard g(cpu::platform_mutex());
  Port* p = find(port);
  return p != nullptr ? p->received : 0;
}

}  // namespace hw::quenel

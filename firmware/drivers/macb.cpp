/*
 * Drives an Ethernet controller for the RTEMS BSD network stack. macb_driver_attach_core builds
 * the receive ring and transmit lists, checks the hardware and hooks the interrupt; macb_init then
 * starts the task. macb_isr counts causes, throttles reception and forwards status bits to the
 * task as events, which become RX and TX work bits that rx_pass and tx_pass clear. Received frames
 * are copied from the ring into reserve mbufs, while sent mbufs are read by the controller in
 * place and freed when their list finishes. macb_driver_free stops the task and releases what
 * attach acquired.
 */
#include "firmware/drivers/macb.h"

#include <atomic>
#include <cstring>

#include "firmware/board/bsp_hooks.h"
#include "firmware/board/startup.h"
#include "firmware/board/qn7k_hw.h"
#include "firmware/util/timeh.h"
#include "platform/hw/bus.h"

MacbUnit macb_devs[1];
MacbUnit* macb_dev_by_vector[32];

bsdnet_ifconfig ethmac_ifconfig = [] {
  bsdnet_ifconfig c;
  c.name = "eth0";
  c.attach = macb_driver_attach;
  c.port = MACB_BASE;
  c.irno = MACB_VECTOR;
  c.mtu = 0;
  return c;
}();

// A locally administered address; the product's own block is set through
// system tag 80.
const uint8_t macb_default_mac[6] = {0x02, 0x00, 0x4B, 0x4D, 0x42, 0x00};

const char* const macb_stat_labels[MACB_STATS_COUNT] = {
    "Interrupts",          "RX No mbufs",         "RX No clusters",      "RX latency reached",
    "TX latency reached",  "",                    "",                    "",
    "",                    "Single collisions",   "Multiple collisions", "RX OK",
    "FCS errors",          "Alignment errors",    "TX deferred",         "Late collisions",
    "Excessive collisions", "TX underruns",       "No carrier",          "RX resource errors",
    "RX overruns",         "RX symbol erors",     "Excess length errors", "Receive jabbers",
    "Undersize frames",    "SQE test errors",     "RX lenght mismatch",  "TXd pause frames",
    "INT Mdio done",       "INT RX ok",           "INT RX buf used",     "INT TX buf used",
    "INT TX buf underrun", "INT TX retry limit",  "INT TX buf exhaust",  "INT TX ok",
    "INT link change",     "INT RX overrun",      "INT HRESP not ok",    "INT Pause frame",
    "INT Pause time zero", "Packets delivered",   "TX no buffers",       "TX enqueue err",
    "RX IO err",           "RX dropped",          "RX overload",
};

// Maps one flat index onto the counters: 8 to 27 are the controller's own registers, 28 to 40 the
// interrupt causes, and the others up to 46 single fields. Index 11 gives hw[3] and index 36 gives
// int_cause[8]. The order must match macb_stat_labels; an index outside the table yields 0.
uint32_t macb_stat(const MacbStats& s, unsigned i) {
  switch (i) {
    case 0: return s.interrupts;
    case 1: return s.rx_no_mbufs;
    case 2: return s.rx_no_clusters;
    case 3: return s.rx_latency;
    case 4: return s.tx_latency;
    case 5: return s.tx_bytes;
    case 6: return s.rx_bytes;
    case 7: return s.spare;
    case 41: return s.rx_delivered;
    case 42: return s.tx_no_buffers;
    case 43: return s.tx_enqueue_err;
    case 44: return s.rx_io_err;
    case 45: return s.rx_dropped;
    case 46: return s.rx_overload;
    default:
      break;
  }
  if (i >= 8 && i < 28) return s.hw[i - 8];
  if (i >= 28 && i < 41) return s.int_cause[i - 28];
  return 0;
}

namespace {

constexpr uint32_t kStationAddressTag = 80;  // 80 + unit: the station address, six bytes

// Descriptor words are shared with the controller.
uint32_t dload(const uint32_t* w) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(w)).load(std::memory_order_acquire);
}
void dstore(uint32_t* w, uint32_t v) { std::atomic_ref<uint32_t>(*w).store(v, std::memory_order_release); }

template <typename T>
T* align_up(void* p, uintptr_t a) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

// Receive states against descriptor kinds. Columns 0 to 3 are status bits 14 and 15 as a number:
// middle, start, end, and start with end; column 4 is a descriptor the controller has not filled
// yet. A start followed by an end goes 0, 1, 3. A gap inside a frame gives state 2, from which a
// middle or end piece falls back to idle.
constexpr uint8_t kRxNext[4][5] = {
    {0, 1, 0, 3, 0},  // idle
    {1, 1, 3, 3, 2},  // in frame
    {0, 1, 0, 3, 2},  // frame interrupted
    {3, 3, 3, 3, 3},  // complete
};

rtems_interval ms_to_ticks(uint32_t ms) {
  rtems_interval t = rtems_interval(time_ms_to_ticks(ms));
  return t != 0 ? t : 1;
}

// Gives descriptors first..last (inclusive, wrapping) back.
void reclaim_range(MacbRxRing* r, uint32_t first, uint32_t last) {
  // The end test comes after the work, so first == last returns one descriptor, and a range may
  // cross the ring end: with 256 descriptors, 254 to 1 returns 254, 255, 0 and 1.
  for (uint32_t i = first;; i = (i + 1) % r->count) {
    macb_rxd_reclaim(&r->descs[2 * i], 1);
    if (i == last) break;
  }
}

void free_chains(MacbTxList* l) {
  mbuf* m = l->head;
  while (m != nullptr) {
    mbuf* next = m->m_nextpkt;
    m_freem(m);
    m = next;
  }
  l->head = l->tail = nullptr;
  l->frames = 0;
}

void start_list(MacbUnit* sc, MacbTxList* l) {
  macb_wr(sc, MACB_TBQP, bsdnet_dma_addr(l->base));
  macb_wr(sc, MACB_NCR, macb_rd(sc, MACB_NCR) | MACB_NCR_TSTART);
}

// Hands the list being filled over for sending. It starts at once if no other closed list is
// waiting; otherwise tx_list_done starts it in its turn. in_use tells full from empty, since fill
// equals busy in both cases.
void close_list(MacbUnit* sc, MacbTxList* l) {
  if (sc->tx.in_use == 0) start_list(sc, l);
  sc->tx.fill = (sc->tx.fill + 1) % sc->tx.count;
  ++sc->tx.in_use;
}

// A list finished: free what it carried and start the next closed one.
void tx_list_done(MacbUnit* sc) {
  if (sc->tx.in_use == 0) return;
  MacbTxList* done = &sc->tx.lists[sc->tx.busy];
  sc->tx.busy = (sc->tx.busy + 1) % sc->tx.count;
  --sc->tx.in_use;
  if (sc->tx.in_use != 0) start_list(sc, &sc->tx.lists[sc->tx.busy]);
  free_chains(done);
  done->fill = 0;
  dstore(&done->base[1], MACB_TX_USED);
}

// Restart of the busy list after a transmit error, from the first
// descriptor that carries the error's bit.
void tx_restart(MacbUnit* sc, uint32_t error_bit) {
  if (sc->tx.in_use == 0) return;
  MacbTxList* l = &sc->tx.lists[sc->tx.busy];
  // Frames before the failed descriptor are not sent again. From there on the used and error bits
  // are cleared so that the controller accepts the descriptors; the mark at index fill is left
  // alone and still ends the list.
  for (uint32_t i = 0; i < l->fill; ++i) {
    if (!(dload(&l->base[2 * i + 1]) & error_bit)) continue;
    for (uint32_t k = i; k < l->fill; ++k) {
      uint32_t c = dload(&l->base[2 * k + 1]);
      dstore(&l->base[2 * k + 1], c & ~(MACB_TX_USED | MACB_TX_RETRY | MACB_TX_UNDERRUN | MACB_TX_EXHAUSTED));
    }
    macb_wr(sc, MACB_TBQP, bsdnet_dma_addr(&l->base[2 * i]));
    macb_wr(sc, MACB_NCR, macb_rd(sc, MACB_NCR) | MACB_NCR_TSTART);
    return;
  }
}

void rx_pass(MacbUnit* sc) {
  ifnet* ifp = &sc->ac.ac_if;
  MacbRxRing* r = &sc->rx;
  for (uint32_t n = 0; n < sc->params.rx_per_pass; ++n) {
    // A descriptor is 8 bytes, so the distance from the ring start gives the index the controller
    // has reached: an offset of 40 means 5.
    uint32_t stop = (macb_rd(sc, MACB_RBQP) - bsdnet_dma_addr(r->descs)) / 8;
    if (sc->reserve == nullptr) macb_rx_reserve_mbufs(sc);
    mbuf* m = sc->reserve;
    if (m == nullptr) {
      ++sc->stats.rx_dropped;
      macb_rxbuf_read(r, stop, nullptr);
      macb_rx_reserve_mbufs(sc);
      sc->work &= ~MACB_WORK_RX;
      macb_wr(sc, MACB_IER, 1u << MACB_INT_RCOMP);
      return;
    }
    int len = macb_rxbuf_read(r, stop, m->m_ext_buf);
    if (len == 0) {
      // The ring has no complete frame left. The reserve is topped up now, and the receive
      // interrupt, masked by macb_isr, is switched on again.
      macb_rx_reserve_mbufs(sc);
      sc->work &= ~MACB_WORK_RX;
      macb_wr(sc, MACB_IER, 1u << MACB_INT_RCOMP);
      return;
    }
    if (len < 0) {
      ++sc->stats.rx_io_err;
      return;
    }
    if (len < BSD_ETHER_HDR_LEN) {
      // Shorter than an Ethernet header: nothing to deliver; the mbuf
      // stays in the reserve.
      ++sc->stats.rx_io_err;
      continue;
    }
    sc->reserve = m->m_nextpkt;
    --sc->reserve_len;
    m->m_nextpkt = nullptr;
    // Data starts 2 bytes into the buffer, so the 14-byte header ends at offset 16 and the payload
    // is word aligned when the cluster is. The header is passed separately and left out of m_len:
    // a frame of 60 bytes becomes an mbuf of 46.
    bsd_ether_header* eh = reinterpret_cast<bsd_ether_header*>(m->m_ext_buf + 2);
    m->m_data = m->m_ext_buf + 2 + BSD_ETHER_HDR_LEN;
    m->m_len = len - BSD_ETHER_HDR_LEN;
    m->m_pkthdr.len = len - BSD_ETHER_HDR_LEN;
    m->m_pkthdr.rcvif = ifp;
    ++sc->stats.rx_delivered;
    sc->stats.rx_bytes += uint32_t(len);
    ether_input(ifp, eh, m);
  }
  ++sc->stats.rx_latency;
}

// Moves frames from the interface queue into the list being filled, one descriptor per non-empty
// mbuf, without copying. Reaching tx_per_pass leaves MACB_WORK_TX set for another turn; an empty
// queue clears it and lets the stack call macb_start again.
void tx_pass(MacbUnit* sc) {
  ifnet* ifp = &sc->ac.ac_if;
  MacbTxSet* t = &sc->tx;
  // All lists are closed and waiting, so queued frames stay where they are. The work bit is
  // cleared to let the task sleep; the next finished list sets it again.
  if (t->in_use >= t->count) {
    ++sc->stats.tx_no_buffers;
    ++sc->stats.tx_enqueue_err;
    sc->work &= ~MACB_WORK_TX;
    ifp->if_flags &= ~BSD_IFF_OACTIVE;
    return;
  }
  MacbTxList* l = &t->lists[t->fill];
  uint32_t added = 0;
  while (!if_queue_empty(&ifp->if_snd) && added < sc->params.tx_per_pass) {
    mbuf* head = ifp->if_snd.ifq_head;
    uint32_t bufs = 0;
    for (mbuf* m = head; m != nullptr; m = m->m_next) {
      if (m->m_len > 0) ++bufs;
    }
    if (bufs == 0) {
      m_freem(if_dequeue(&ifp->if_snd));
      continue;
    }
    // A frame must fit whole into one list. With 32 descriptors end is 30: a list filled to 28
    // takes a frame of two pieces, but one of three closes the list and is tried again on the
    // next.
    if (l->fill + bufs > l->end) {
      if (l->frames == 0) {
        // Longer than any list can take: it would never be sent.
        m_freem(if_dequeue(&ifp->if_snd));
        ++sc->stats.tx_enqueue_err;
        continue;
      }
      dstore(&l->base[2 * l->fill + 1], MACB_TX_USED);
      close_list(sc, l);
      if (t->in_use >= t->count) break;
      l = &t->lists[t->fill];
      continue;
    }
    uint32_t d = l->fill;
    uint32_t last = d;
    for (mbuf* m = head; m != nullptr; m = m->m_next) {
      if (m->m_len <= 0) continue;
      dstore(&l->base[2 * d], bsdnet_dma_addr(m->m_data));
      // Storing the whole word also drops the used mark that stood at this position as the end of
      // the list; a new mark follows behind the frame. The length field holds up to 2047 bytes.
      dstore(&l->base[2 * d + 1], uint32_t(m->m_len) & 0x7FF);
      last = d++;
    }
    dstore(&l->base[2 * last + 1], dload(&l->base[2 * last + 1]) | MACB_TX_LAST);
    l->fill = d;
    dstore(&l->base[2 * l->fill + 1], MACB_TX_USED);
    sc->stats.tx_bytes += uint32_t(head->m_pkthdr.len);
    mbuf* m = if_dequeue(&ifp->if_snd);
    if (l->tail != nullptr) {
      l->tail->m_nextpkt = m;
    } else {
      l->head = m;
    }
    l->tail = m;
    ++l->frames;
    ++added;
  }
  // With the transmitter idle, a partly filled list goes out at once. While another list is being
  // sent it stays open and collects more frames; the event at the end of that list brings the task
  // back here to close it.
  if (t->in_use == 0 && l->frames != 0) close_list(sc, l);
  if (!if_queue_empty(&ifp->if_snd)) {
    ++sc->stats.tx_latency;
  } else {
    sc->work &= ~MACB_WORK_TX;
    ifp->if_flags &= ~BSD_IFF_OACTIVE;
  }
}

uint32_t media_word(uint32_t mode) {
  return IFM_ETHER | ((mode & MACB_MODE_100) ? IFM_100_TX : IFM_10_T) |
         ((mode & MACB_MODE_FULL) ? IFM_FDX : IFM_HDX);
}

// Advertisement bits (5 10 half, 6 10 full, 7 100 half, 8 100 full) of a
// mode.
constexpr uint32_t kAdv10H = 0x020, kAdv10F = 0x040, kAdv100H = 0x080, kAdv100F = 0x100;

}  // namespace

uint32_t macb_rd(const MacbUnit* sc, uint32_t off) { return hw::rd32(sc->regs + off); }
void macb_wr(const MacbUnit* sc, uint32_t off, uint32_t value) { hw::wr32(sc->regs + off, value); }

bool macb_tag_mac(uint32_t unit, uint8_t mac[6]) {
  uint8_t buf[6];
  if (bsp_read_tag(kStationAddressTag + unit, buf, sizeof buf) != 6) return false;
  std::memcpy(mac, buf, 6);
  return true;
}

// Folds the 48 address bits into a 6-bit index: bit i is the exclusive or of address bits i, i +
// 6, i + 12 and so on, counted from the low bit of the first byte. With only bits 0 and 8 set the
// result is 1 + 4 = 5.
uint32_t macb_mcast_hash(const uint8_t mac[6]) {
  uint32_t idx = 0;
  for (unsigned i = 0; i < 6; ++i) {
    uint32_t bit = 0;
    for (unsigned j = i; j < 48; j += 6) bit ^= (mac[j / 8] >> (j % 8)) & 1u;
    idx |= bit << i;
  }
  return idx;
}

void macb_rxd_reclaim(uint32_t* desc, uint32_t count) {
  // A count of 0 is treated as 1. The status word is cleared first, because once the ownership bit
  // is clear the controller may write the descriptor. Masking only that bit keeps the buffer
  // address and the wrap mark.
  if (count == 0) count = 1;
  for (uint32_t i = 0; i < count; ++i) {
    dstore(&desc[2 * i + 1], 0);
    dstore(&desc[2 * i], dload(&desc[2 * i]) & ~MACB_RX_OWN);
  }
}

void macb_rxcpy(uint8_t* dst, const uint8_t* src, uint32_t len) {
  if (len == 0) len = 1;
  // Lengths are rounded up to whole 32-byte blocks: 62 bytes copy 64, and 0 copies 32. Source and
  // destination need room for the rounded length.
  uint32_t blocks = (len + 31) / 32;
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t words[8];
    std::memcpy(words, src + 32 * b, 32);
    std::memcpy(dst + 32 * b, words, 32);
  }
}

// Takes at most one complete frame from the ring and returns its length, 0 if there is none or dst
// is null, or -22 without a ring. The descriptor at stop is not examined. Pieces of broken frames
// met on the way are given back, and the read index moves past what was consumed.
int macb_rxbuf_read(MacbRxRing* r, uint32_t stop, uint8_t* dst) {
  if (r == nullptr) return -22;
  uint32_t i = r->read;
  if (i == stop) return 0;
  uint32_t state = 0;
  uint32_t last_start = i, last_end = i;
  int result = 0;
  for (uint32_t v = 0; v < r->count; ++v) {
    if (i == stop) {
      // The frame is still arriving. Going back to its first descriptor leaves it whole for the
      // next call.
      if (state == 1 || state == 2) i = last_start;
      break;
    }
    uint32_t w0 = dload(&r->descs[2 * i]);
    uint32_t st = dload(&r->descs[2 * i + 1]);
    uint32_t kind = (w0 & MACB_RX_OWN) ? (st >> 14) & 3 : 4;
    bool start = kind == 1 || kind == 3;
    // A new start, or any filled descriptor after a gap, shows that the frame begun at last_start
    // will not be completed. Its descriptors up to the one before i are returned.
    if ((state == 1 && start) || (state == 2 && kind <= 3)) {
      if (i != last_start) reclaim_range(r, last_start, (i + r->count - 1) % r->count);
    }
    if ((state == 0 || state == 2) && (kind == 0 || kind == 2)) macb_rxd_reclaim(&r->descs[2 * i], 1);
    state = kRxNext[state][kind];
    if (start) last_start = i;
    if (kind == 2 || kind == 3) last_end = i;
    i = (i + 1) % r->count;
    if (state == 3) {
      uint32_t len = dload(&r->descs[2 * last_end + 1]) & MACB_RX_LEN;
      if (dst != nullptr) {
        // The two extra bytes are the gap in front of the frame in its first buffer, copied along
        // so that the destination has the same layout.
        uint32_t total = len + 2;
        const uint8_t* src = r->bufs + MACB_RX_BUFSIZE * last_start;
        // The frame runs over the ring end and needs two copies. Starting at 254 of 256
        // descriptors and ending at 1, the first copy takes at most two buffers from the tail and
        // the second the rest from buffer 0.
        if (last_start > last_end) {
          uint32_t first = (r->count - last_start) * MACB_RX_BUFSIZE;
          if (first > total) first = total;
          macb_rxcpy(dst, src, first);
          if (total > first) macb_rxcpy(dst + first, r->bufs, total - first);
        } else {
          macb_rxcpy(dst, src, total);
        }
        result = int(len);
      }
      reclaim_range(r, last_start, last_end);
      break;
    }
  }
  if (i != r->read) {
    // The descriptor just before the read index is kept marked as owned by software, with a zero
    // status. It is the barrier that stops the controller from running into frames not yet read.
    // The new barrier is set before the old one is released, so the ring is not left open in
    // between.
    uint32_t before = (i + r->count - 1) % r->count;
    uint32_t* b = &r->descs[2 * before];
    if (!(dload(b) & MACB_RX_OWN)) {
      dstore(&b[1], 0);
      dstore(b, dload(b) | MACB_RX_OWN);
    }
    uint32_t old_before = (r->read + r->count - 1) % r->count;
    r->read = i;
    if (old_before != before) {
      uint32_t* ob = &r->descs[2 * old_before];
      if (dload(ob) & MACB_RX_OWN) macb_rxd_reclaim(ob, 1);
    }
  }
  return result;
}

void macb_rx_reserve_mbufs(MacbUnit* sc) {
  while (sc->reserve_len < sc->params.rx_reserve) {
    // The last 15 clusters are left to the rest of the stack. m_reclaim gets one chance to free
    // some; after that the reserve stays short, and rx_pass tries again later.
    if (mbstat.m_clfree <= 15) {
      m_reclaim();
      if (mbstat.m_clfree <= 15) return;
    }
    mbuf* m = m_gethdr(M_DONTWAIT, MT_DATA);
    if (m == nullptr) {
      m_reclaim();
      m = m_gethdr(M_DONTWAIT, MT_DATA);
    }
    if (m == nullptr) {
      ++sc->stats.rx_no_mbufs;
      return;
    }
    if (!m_clget(m, M_DONTWAIT)) {
      m_reclaim();
      if (!m_clget(m, M_DONTWAIT)) {
        ++sc->stats.rx_no_clusters;
        m_freem(m);
        return;
      }
    }
    m->m_nextpkt = sc->reserve;
    sc->reserve = m;
    ++sc->reserve_len;
  }
}

// ---- interrupt, timer, task ----------------------------------------------------------------

void macb_isr(rtems_vector_number vector) {
  MacbUnit* sc = vector < 32 ? macb_dev_by_vector[vector] : nullptr;
  if (sc == nullptr || sc->vector != vector) return;
  ++sc->stats.interrupts;
  uint32_t st = macb_rd(sc, MACB_ISR);
  // Cause 8 has no counter, so causes above it move down by one: cause 9 counts in int_cause[8].
  for (unsigned c = 0; c < 14; ++c) {
    if (!(st & (1u << c)) || c == 8) continue;
    ++sc->stats.int_cause[c < 8 ? c : c - 1];
  }
  // Further receive interrupts are held off until rx_pass enables them again, so a burst of frames
  // does not interrupt once per frame.
  if (st & (1u << MACB_INT_RCOMP)) macb_wr(sc, MACB_IDR, 1u << MACB_INT_RCOMP);
  if (st & (1u << MACB_INT_RXUBR)) {
    // Equality makes this happen once per episode: at the limit the receiver is turned off and the
    // timer armed, and macb_timer zeroes the count when it turns the receiver on again. With the
    // defaults, the tenth event pauses reception for about 100 ms.
    if (++sc->overload == sc->params.overload_limit) {
      ++sc->stats.rx_overload;
      macb_wr(sc, MACB_NCR, macb_rd(sc, MACB_NCR) & ~MACB_NCR_RE);
      rtems_timer_fire_after(sc->overload_timer, sc->params.overload_ticks, macb_timer, sc);
    }
  }
  // Finished lists are noticed through MACB_INT_TXUBR, when the controller meets the used mark, so
  // plain completion need not wake the task.
  st &= ~(1u << MACB_INT_TCOMP);
  uint32_t events = st & 0xFFFF;
  // Before the task exists (attach, link wait) there is no one to tell.
  if (events != 0 && sc->task != 0) rtems_event_send(sc->task, events);
}

void macb_timer(rtems_id, void* unit) {
  MacbUnit* sc = static_cast<MacbUnit*>(unit);
  macb_wr(sc, MACB_NCR, macb_rd(sc, MACB_NCR) | MACB_NCR_RE);
  sc->overload = 0;
}

void macb_task(void* unit) {
  MacbUnit* sc = static_cast<MacbUnit*>(unit);
  macb_wr(sc, MACB_RBQP, bsdnet_dma_addr(sc->rx.descs));
  macb_wr(sc, MACB_NCFGR, MACB_NCFGR_RUN);
  macb_wr(sc, MACB_NCR, macb_rd(sc, MACB_NCR) | MACB_NCR_RE | MACB_NCR_TE);
  bool stop = false;
  while (!stop) {
    rtems_event_set ev = 0;
    // The stack's lock is released during the wait and held for the rest of the loop, which
    // protects the rings, the interface queue and the reserve. After a second without events the
    // media are checked instead.
    rtems_status_code sc_wait =
        rtems_bsdnet_event_receive(0xFFFFFFFF, RTEMS_EVENT_ANY | RTEMS_WAIT, sc->ticks_per_second, &ev);
    if (sc_wait == RTEMS_TIMEOUT) {
      macb_update_media(sc);
      continue;
    }
    if (ev & (1u << MACB_INT_RCOMP)) {
      sc->work |= MACB_WORK_RX;
      macb_wr(sc, MACB_RSR, macb_rd(sc, MACB_RSR) | 2);
    }
    if (ev & (1u << MACB_INT_RXUBR)) {
      macb_wr(sc, MACB_RSR, macb_rd(sc, MACB_RSR) | 4);
      sc->work |= MACB_WORK_RX;
    }
    if (ev & (1u << MACB_INT_TXUBR)) {
      // The work bit is set even if nothing is queued, because an open list with frames may be
      // waiting for this one to finish.
      sc->work |= MACB_WORK_TX;
      tx_list_done(sc);
    }
    if (ev & (1u << MACB_INT_RLE)) tx_restart(sc, MACB_TX_RETRY);
    if (ev & (1u << MACB_INT_TUND)) tx_restart(sc, MACB_TX_UNDERRUN);
    if (ev & (1u << MACB_INT_TXERR)) tx_restart(sc, MACB_TX_EXHAUSTED);
    if (ev & MACB_EVENT_START) sc->work |= MACB_WORK_TX;
    if (ev & MACB_EVENT_STOP) stop = true;
    while (sc->work != 0) {
      if (sc->work & MACB_WORK_RX) rx_pass(sc);
      if (sc->work & MACB_WORK_TX) tx_pass(sc);
    }
  }
  // The stack's task wrapper gives the lock back and ends the task.
  sc->task = 0;
}

// ---- network-stack entry points ---------------------------------------------------------------

void macb_init(void* unit) {
  MacbUnit* sc = static_cast<MacbUnit*>(unit);
  if (sc == nullptr) return;
  if (sc->phy.addr != MACB_NO_PHY && macb_io_link_wait(&sc->phy)) macb_update_media(sc);
  if (sc->task == 0) {
    char name[5] = {'M', 'C', 'B', char('0' + sc->unit), '\0'};
    sc->task = rtems_bsdnet_newproc(name, 2048, macb_task, sc);
    if (sc->task != 0) sc->ac.ac_if.if_flags |= BSD_IFF_BROADCAST | BSD_IFF_RUNNING | BSD_IFF_MULTICAST;
  }
}

void macb_start(ifnet* ifp) {
  MacbUnit* sc = static_cast<MacbUnit*>(ifp->if_softc);
  // The flag keeps the stack from calling again while a start is pending; tx_pass clears it. It is
  // set before the event is sent, so that the task cannot clear it too early.
  ifp->if_flags |= BSD_IFF_OACTIVE;
  if (sc != nullptr && sc->task != 0) rtems_event_send(sc->task, MACB_EVENT_START);
}

namespace {

// The controller's statistics registers clear when read: each read is
// added to the driver's counters, under the stack's lock (one reader at a
// time).
void add_hw_counters(MacbUnit* sc) {
  rtems_bsdnet_semaphore_obtain();
  for (unsigned i = 0; i < 20; ++i) sc->stats.hw[i] += macb_rd(sc, MACB_STATS + 4 * i);
  rtems_bsdnet_semaphore_release();
}

}  // namespace

MacbStats* macb_get_stats(uint32_t unit) {
  if (unit >= 1) return nullptr;
  if (macb_devs[unit].regs != 0) add_hw_counters(&macb_devs[unit]);
  return &macb_devs[unit].stats;
}

int32_t macb_test_result(uint32_t unit) { return unit < 1 ? macb_devs[unit].test_result : -9; }

void macb_show_stats(MacbUnit* sc, FILE* out) {
  if (out == nullptr) out = stdout;
  add_hw_counters(sc);
  std::fprintf(out, "MACB driver statistics (unit %u)\n", sc->unit);
  static constexpr uint8_t kFirst[24] = {0,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                         20, 21, 22, 23, 24, 25, 26, 27, 1,  2,  3,  4};
  for (unsigned line = 0; line < 8; ++line) {
    const uint8_t* p = &kFirst[3 * line];
    std::fprintf(out, "%20s:%9u %20s:%9u %20s:%9u\n", macb_stat_labels[p[0]], macb_stat(sc->stats, p[0]),
                 macb_stat_labels[p[1]], macb_stat(sc->stats, p[1]), macb_stat_labels[p[2]],
                 macb_stat(sc->stats, p[2]));
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "Extended statistics:\n");
  for (unsigned line = 0; line < 6; ++line) {
    unsigned i = 28 + 3 * line;
    std::fprintf(out, "%20s:%9u %20s:%9u %20s:%9u\n", macb_stat_labels[i], macb_stat(sc->stats, i),
                 macb_stat_labels[i + 1], macb_stat(sc->stats, i + 1), macb_stat_labels[i + 2],
                 macb_stat(sc->stats, i + 2));
  }
  std::fprintf(out, "%20s:%9u\n", macb_stat_labels[46], macb_stat(sc->stats, 46));
  if (sc->phy.addr != MACB_NO_PHY) {
    std::fprintf(out, "\nPHY        0        1        2        3        4        5        6        7");
    macb_io_mdio_enable(&sc->phy, 1);
    for (int r = 0; r < 32; ++r) {
      if (r % 8 == 0) std::fprintf(out, "\n%3i ", r);
      std::fprintf(out, "%08x ", unsigned(macb_io_mdio_read(&sc->phy, unsigned(r))));
    }
    macb_io_mdio_enable(&sc->phy, 0);
    std::fprintf(out, "\n");
  }
}

int macb_ioctl(ifnet* ifp, uint32_t command, void* data) {
  MacbUnit* sc = ifp != nullptr ? static_cast<MacbUnit*>(ifp->if_softc) : nullptr;
  switch (command) {
    case BSD_SIOCSIFADDR:
    case BSD_SIOCGIFADDR:
      return ether_ioctl(ifp, command, data);
    case BSD_SIOCSIFFLAGS:
      if (ifp != nullptr && (ifp->if_flags & BSD_IFF_UP) && !(ifp->if_flags & BSD_IFF_RUNNING)) macb_init(sc);
      return 0;
    case BSD_SIOCADDMULTI:
    case BSD_SIOCDELMULTI: {
      if (sc == nullptr || data == nullptr) return -22;
      const bsd_ifreq* ifr = static_cast<const bsd_ifreq*>(data);
      uint32_t group = bsd_sockaddr_in_addr(ifr->addr);
      uint8_t g[4];
      std::memcpy(g, &group, 4);
      // An IPv4 group maps to an Ethernet address through its low 23 bits, so the top bit of the
      // second byte is dropped and several groups can share one address.
      const uint8_t mac[6] = {0x01, 0x00, 0x5E, uint8_t(g[1] & 0x7F), g[2], g[3]};
      uint32_t idx = macb_mcast_hash(mac);
      uint32_t reg = idx < 32 ? MACB_HRB : MACB_HRT;
      uint32_t bit = 1u << (idx % 32);
      if (command == BSD_SIOCADDMULTI) {
        // Several groups may fall on one hash bit, so each bit has a count. It is set for the
        // first user and cleared with the last; clearing it earlier would cut off the others.
        if (sc->mcast_refs[idx]++ == 0) macb_wr(sc, reg, macb_rd(sc, reg) | bit);
      } else {
        if (sc->mcast_refs[idx] == 0) return -1;
        if (--sc->mcast_refs[idx] == 0) macb_wr(sc, reg, macb_rd(sc, reg) & ~bit);
      }
      return 0;
    }
    case BSD_SIOCGIFMEDIA: {
      if (sc == nullptr || data == nullptr) return -22;
      ifmediareq* req = static_cast<ifmediareq*>(data);
      req->ifm_current = sc->media_status == 3 ? int32_t(sc->media) : 0;
      return 0;
    }
    case BSD_SIOCSIFMEDIA: {
      if (sc == nullptr || data == nullptr) return -22;
      const bsd_ifreq* ifr = static_cast<const bsd_ifreq*>(data);
      return macb_io_set_media(sc, uint32_t(ifr->media));
    }
    case MACB_IOCTL_PHY_WRITE:
    case MACB_IOCTL_PHY_READ: {
      if (sc == nullptr || data == nullptr) return -22;
      MacbPhyRegReq* req = static_cast<MacbPhyRegReq*>(data);
      if (sc->phy.addr == MACB_NO_PHY) {
        req->result = 0;
        return -1;
      }
      macb_io_mdio_enable(&sc->phy, 1);
      if (command == MACB_IOCTL_PHY_WRITE) {
        req->result = macb_io_mdio_write(&sc->phy, req->reg, req->value);
      } else {
        req->result = macb_io_mdio_read(&sc->phy, req->reg);
      }
      macb_io_mdio_enable(&sc->phy, 0);
      return 0;
    }
    case SIO_RTEMS_SHOW_STATS:
      if (sc == nullptr) return -22;
      macb_show_stats(sc, static_cast<FILE*>(data));
      return 0;
    default:
      return 22;
  }
}

// ---- attach and free ----------------------------------------------------------------------------

int macb_driver_free(MacbUnit* sc) {
  if (sc == nullptr) return -9;
  int result = 0;
  // Attach also comes here after a failure, when there is no task yet: the result is then -1, but
  // the remaining steps still run.
  if (sc->task == 0 || rtems_event_send(sc->task, MACB_EVENT_STOP) != RTEMS_SUCCESSFUL) {
    result = -1;
  } else {
    // The task confirms by setting sc->task to 0. It gets up to five waits of one second, and the
    // stop event is sent again after each wait that finds it running.
    for (int i = 0; i < 5 && sc->task != 0; ++i) {
      rtems_task_wake_after(ms_to_ticks(1000));
      if (sc->task != 0 && rtems_event_send(sc->task, MACB_EVENT_STOP) != RTEMS_SUCCESSFUL) break;
    }
    if (sc->task != 0) result = -1;
  }
  if (sc->overload_timer != 0) {
    if (rtems_timer_delete(sc->overload_timer) != RTEMS_SUCCESSFUL) result = -1;
    sc->overload_timer = 0;
  }
  bsdnet_free(sc->rx.desc_mem);
  bsdnet_free(sc->rx.buf_mem);
  sc->rx = MacbRxRing{};
  if (sc->tx.lists != nullptr) {
    for (uint32_t i = 0; i < sc->tx.count; ++i) {
      free_chains(&sc->tx.lists[i]);
      bsdnet_free(sc->tx.lists[i].desc_mem);
    }
    bsdnet_free(sc->tx.lists);
  }
  sc->tx = MacbTxSet{};
  while (sc->reserve != nullptr) {
    mbuf* next = sc->reserve->m_nextpkt;
    m_freem(sc->reserve);
    sc->reserve = next;
  }
  sc->reserve_len = 0;
  if (sc->isr_installed) {
    // The vector is switched off before the handler changes, and its saved configuration goes back
    // last, so no interrupt arrives halfway through.
    qn7k_intc_cfg(sc->vector, QN7K_INTC_ENABLE, 0);
    rtems_isr_entry ignored = nullptr;
    if (rtems_interrupt_catch(sc->old_isr, sc->vector, &ignored) != RTEMS_SUCCESSFUL) result = -1;
    qn7k_intc_cfg(sc->vector, 0xFF, sc->old_vector_cfg);
    sc->isr_installed = false;
  }
  if (sc->vector < 32 && macb_dev_by_vector[sc->vector] == sc) macb_dev_by_vector[sc->vector] = nullptr;
  sc->ac.ac_if.if_softc = nullptr;
  sc->ac.ac_if.if_name = nullptr;
  return result;
}

int macb_driver_attach(bsdnet_ifconfig* config, int attaching) {
  return macb_driver_attach_core(config, attaching, false);
}

int macb_driver_attach_ignorephy(bsdnet_ifconfig* config, int attaching) {
  return macb_driver_attach_core(config, attaching, true);
}

int macb_driver_attach_core(bsdnet_ifconfig* config, int, bool no_phy) {
  char* name = nullptr;
  int unit = rtems_bsdnet_parse_driver_name(config, &name);
  if (unit != 0) {
    bsdnet_free(name);
    return 0;
  }
  MacbUnit* sc = &macb_devs[unit];
  sc->unit = uint32_t(unit);
  sc->regs = config->port;
  sc->vector = config->irno;
  sc->phy.regs = config->port;
  sc->phy.addr = no_phy ? MACB_NO_PHY : 0;
  sc->ticks_per_second = time_ticks_per_second();
  sc->media = IFM_ETHER;
  sc->overload = 0;
  if (sc->vector < 32) macb_dev_by_vector[sc->vector] = sc;
  if (sc->ac.ac_if.if_softc != nullptr) {
    bsdnet_free(name);
    return 0;
  }

  MacbParams& p = sc->params;
  if (p.rx_descs == 0) p.rx_descs = 256;
  if (p.tx_lists == 0) p.tx_lists = 32;
  if (p.tx_descs == 0) p.tx_descs = 32;
  if (p.irq_level == 0) p.irq_level = 7;
  if (p.rx_per_pass == 0) p.rx_per_pass = 16;
  if (p.tx_per_pass == 0) p.tx_per_pass = 16;
  if (p.rx_reserve == 0) p.rx_reserve = 16;
  if (p.overload_limit == 0) p.overload_limit = 10;
  if (p.overload_ticks == 0) p.overload_ticks = ms_to_ticks(100);

  // macb_driver_free clears if_name before the name is freed, so the interface keeps no pointer to
  // it. The return value 0 tells the stack that nothing was attached.
  auto fail = [&]() {
    macb_driver_free(sc);
    bsdnet_free(name);
    return 0;
  };

  // Receive ring.
  if (p.rx_descs < 2 || p.rx_descs > 2048 || p.tx_descs < 2 || p.tx_descs > 1024) return fail();
  MacbRxRing& r = sc->rx;
  r.count = p.rx_descs;
  r.desc_mem = bsdnet_malloc(size_t(r.count) * 8 + 8, M_NOWAIT);
  r.buf_mem = bsdnet_malloc(size_t(r.count) * MACB_RX_BUFSIZE + 4, M_NOWAIT);
  if (r.desc_mem == nullptr || r.buf_mem == nullptr) return fail();
  r.descs = align_up<uint32_t>(r.desc_mem, 8);
  r.bufs = align_up<uint8_t>(r.buf_mem, 4);
  for (uint32_t i = 0; i < r.count; ++i) {
    dstore(&r.descs[2 * i + 1], 0);
    dstore(&r.descs[2 * i], bsdnet_dma_addr(r.bufs + MACB_RX_BUFSIZE * i));
  }
  uint32_t* lastd = &r.descs[2 * (r.count - 1)];
  // The last descriptor closes the ring and, with the read index at 0, is also the first barrier,
  // so 255 of the default 256 can take data at a time.
  dstore(lastd, dload(lastd) | MACB_RX_WRAP | MACB_RX_OWN);
  r.read = 0;

  // Transmit lists.
  sc->tx.lists = static_cast<MacbTxList*>(bsdnet_malloc(sizeof(MacbTxList) * p.tx_lists, M_NOWAIT));
  if (sc->tx.lists == nullptr) return fail();
  sc->tx.count = p.tx_lists;
  for (uint32_t i = 0; i < p.tx_lists; ++i) {
    MacbTxList* l = new (&sc->tx.lists[i]) MacbTxList();
    l->desc_mem = bsdnet_malloc(size_t(p.tx_descs) * 8 + 8, M_NOWAIT);
    if (l->desc_mem == nullptr) return fail();
    l->count = p.tx_descs;
    l->base = align_up<uint32_t>(l->desc_mem, 8);
    l->fill = 0;
    // Room is left for the used mark: of 32 descriptors, data fills at most indexes 0 to 29, with
    // the mark at 30 or earlier.
    l->end = p.tx_descs - 2;
    dstore(&l->base[1], MACB_TX_USED);
  }

  if (rtems_timer_create(rtems_build_name('M', 'C', 'B', 't'), &sc->overload_timer) != RTEMS_SUCCESSFUL) {
    sc->overload_timer = 0;
    return fail();
  }

  ifnet* ifp = &sc->ac.ac_if;
  ifp->if_name = name;
  ifp->if_unit = unit;
  ifp->if_flags = BSD_IFF_BROADCAST | BSD_IFF_SIMPLEX;
  ifp->if_start = macb_start;
  ifp->if_ioctl = macb_ioctl;
  ifp->if_init = macb_init;
  ifp->if_softc = sc;
  ifp->if_mtu = config->mtu != 0 ? uint32_t(config->mtu) : 1500;
  if (ifp->if_snd.ifq_maxlen == 0) ifp->if_snd.ifq_maxlen = IFQ_MAXLEN;

  // Controller, PHY and self-test.
  if ((macb_rd(sc, MACB_MID) >> 16) != 1) return fail();
  if (sc->phy.addr != MACB_NO_PHY && macb_io_probe(&sc->phy, nullptr) != 0) return fail();
  sc->test_result = macb_io_test(&sc->phy, nullptr);
  if (sc->test_result < 0) return fail();
  if (sc->phy.addr != MACB_NO_PHY) {
    macb_io_mdio_enable(&sc->phy, 1);
    macb_io_mdio_write(&sc->phy, 4, 0x01E1);
    macb_io_mdio_write(&sc->phy, 0, 0x1200);
    macb_io_mdio_enable(&sc->phy, 0);
  }

  // Station address.
  uint8_t* mac = sc->ac.ac_enaddr;
  // The configured address wins over the tag, and the tag over the built-in default, whose last
  // byte gets the unit number added so that units would differ.
  if (config->hardware_address != nullptr) {
    std::memcpy(mac, config->hardware_address, 6);
  } else if (!macb_tag_mac(sc->unit, mac)) {
    std::memcpy(mac, macb_default_mac, 6);
    mac[5] = uint8_t(mac[5] + sc->unit);
  }
  macb_wr(sc, MACB_SA1B, uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 |
                             uint32_t(mac[3]) << 24);
  macb_wr(sc, MACB_SA1T, uint32_t(mac[4]) | uint32_t(mac[5]) << 8);

  // Interrupt, then the stack.
  if (rtems_interrupt_catch(macb_isr, sc->vector, &sc->old_isr) != RTEMS_SUCCESSFUL) return fail();
  sc->isr_installed = true;
  sc->old_vector_cfg = uint8_t(qn7k_intc_cfg(sc->vector, 0xFF, uint8_t(QN7K_INTC_ENABLE | (p.irq_level & 7))));
  // The controller's sources are enabled last, when the handler, its vector and the lookup table
  // are in place.
  macb_wr(sc, MACB_IER, MACB_INT_ENABLE);
  if_attach(ifp);
  ether_ifattach(ifp);
  return 1;
}

namespace {

// A new power-on finds no unit attached.
void reset_macb() {
  for (MacbUnit& u : macb_devs) u = MacbUnit{};
  for (auto& p : macb_dev_by_vector) p = nullptr;
}

}  // namespace

BSP_STARTUP_ENTRY(drivers_macb, "macb", 20, nullptr, reset_macb);

// ---- media ------------------------------------------------------------------------------

void macb_update_media(MacbUnit* sc) {
  MacbPhyAccess* phy = &sc->phy;
  uint32_t mode;
  if (phy->addr == MACB_NO_PHY) {
    sc->media = media_word(MACB_MODE_100 | MACB_MODE_FULL);
    sc->media_status = IFM_AVALID | IFM_ACTIVE;
    return;
  }
  macb_io_mdio_enable(phy, 1);
  uint16_t status = macb_io_mdio_read(phy, 1);
  sc->media_status = (status & 0x0004) ? (IFM_AVALID | IFM_ACTIVE) : IFM_AVALID;
  uint16_t ctl = macb_io_mdio_read(phy, 0);
  if (ctl & 0x1000) {
    uint16_t partner = macb_io_mdio_read(phy, 5);
    mode = 0;
    // Abilities count once the partner has acknowledged ours; until then the mode stays 0, which
    // is 10 Mbit/s half duplex. The best common mode wins: 0x0080 and 0x0040 together select 100
    // half.
    if (partner & 0x4000) {
      uint16_t common = uint16_t(partner & macb_io_mdio_read(phy, 4));
      if (common & kAdv100F) {
        mode = MACB_MODE_100 | MACB_MODE_FULL;
      } else if (common & kAdv100H) {
        mode = MACB_MODE_100;
      } else if (common & kAdv10F) {
        mode = MACB_MODE_FULL;
      }
    }
  } else {
    mode = ((ctl & 0x2000) ? MACB_MODE_100 : 0) | ((ctl & 0x0100) ? MACB_MODE_FULL : 0);
  }
  macb_io_mdio_enable(phy, 0);
  sc->media = media_word(mode);
  uint32_t cfg = macb_rd(sc, MACB_NCFGR);
  // The mode bits are the low two bits of this register, so the mode can be compared and written
  // directly; an unchanged one costs no write.
  if ((cfg & 3) != mode) macb_wr(sc, MACB_NCFGR, (cfg & ~3u) | mode);
}

int macb_io_set_media(MacbUnit* sc, uint32_t media) {
  if (media == sc->media) return 0;
  // A word for another kind of network cannot be set on this interface.
  if ((media & IFM_NMASK) != IFM_ETHER) return -1;
  uint32_t allowed;
  switch (media & IFM_TMASK) {
    case IFM_10_T: allowed = kAdv10H | kAdv10F; break;
    case IFM_100_TX: allowed = kAdv100H | kAdv100F; break;
    case IFM_AUTO: allowed = kAdv10H | kAdv10F | kAdv100H | kAdv100F; break;
    default: return -1;
  }
  // A duplex flag removes the modes of the other kind, and no flag leaves both. 100 TX with full
  // duplex gives 0x180 & ~0x0A0 = 0x100, a single mode; both flags together leave nothing and are
  // refused.
  if (media & IFM_FDX) allowed &= ~(kAdv10H | kAdv100H);
  if (media & IFM_HDX) allowed &= ~(kAdv10F | kAdv100F);
  if (allowed == 0) return -1;
  // Clearing the lowest set bit leaves 0 if just one mode is allowed. That mode is then forced;
  // otherwise the PHY negotiates within the allowed set, which is why a unit without a PHY refuses
  // a choice.
  bool single = (allowed & (allowed - 1)) == 0;
  uint32_t mode = 0;
  if (allowed & (kAdv100H | kAdv100F)) mode |= MACB_MODE_100;
  if (allowed & (kAdv10F | kAdv100F)) mode |= MACB_MODE_FULL;
  MacbPhyAccess* phy = &sc->phy;
  if (phy->addr != MACB_NO_PHY) {
    macb_io_mdio_enable(phy, 1);
    macb_io_mdio_write(phy, 4, uint16_t(allowed | 1));
    if (single) {
      macb_io_mdio_write(phy, 0, uint16_t(((mode & MACB_MODE_100) ? 0x2000 : 0) | ((mode & MACB_MODE_FULL) ? 0x0100 : 0)));
    } else {
      macb_io_mdio_write(phy, 0, 0x1200);
    }
    bool up = macb_io_link_wait(phy);
    macb_io_mdio_enable(phy, 0);
    if (up) macb_update_media(sc);
  } else if (!single) {
    return -1;
  }
  if (single) {
    // A forced mode is written even if the link did not come up, so that the controller matches
    // the PHY once it does.
    uint32_t cfg = macb_rd(sc, MACB_NCFGR);
    macb_wr(sc, MACB_NCFGR, (cfg & ~3u) | mode);
  }
  return 0;
}

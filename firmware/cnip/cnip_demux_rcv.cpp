/*
 * Turns one datagram into a list of messages, drops those that fail a check and hands the rest to
 * their receivers. For datagrams the order is cnip_demux_msg_rcv, cnip_demux_msg_check,
 * cnip_demux_msg_deliver; the TCP side frames its packets itself and uses the single-message check
 * and delivery. A message belongs to the list until it is freed or given to a callback, which then
 * owns it. Dropped packets are counted in the record by their cause, except those with no
 * registered vendor handler or no message left in the pool.
 */
#include "firmware/cnip/cnip_demux_rcv.h"
#include "firmware/ossi/ossi_guard.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/executive/executive.h"

void cnip_demux_free_list(cnip_msg* m) {
  while (m != nullptr) {
    cnip_msg* next = m->next;
    cnip_free_msg(m);
    m = next;
  }
}

int cnip_demux_msg_rcv(cnip_demux* di, int sock, uint8_t* buf, cnip_msg** out) {
  *out = nullptr;
  CNIP_DBG(CNIP_DBG_DEMUX, ": waiting for packet on fd %d...\n", sock);
  bsd_sockaddr_in from{};
  bsd_socklen_t fl = sizeof from;
  long n = bsd_recvfrom(sock, buf, CNIP_DEMUX_BUF_SIZE, 0, cnip_demux_as_sa(&from), &fl);
  if (n < 0) {
    int e = errno;
    if (e != BSD_EINTR && e != BSD_EAGAIN && e != BSD_ECONNRESET) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": FAIL: error in recvfrom: %d.\n", e);
      return -1;
    }
    // An interrupted, empty or reset receive counts as a datagram of no bytes: the result is 0 and
    // the caller's loop goes on.
    n = 0;
  }
  if (di->shutdown_flags & CNIP_DEMUX_CLOSING) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": SHDN was flagged, bail out\n");
    return 0;
  }
  cnip_addr peer{bsd_ntohl(from.sin_addr.s_addr), bsd_ntohs(from.sin_port), 0};
  cnip_msg* head = nullptr;
  cnip_msg** tail = &head;
  int count = 0;
  long at = 0;
  // Example with authentication off: 501 bytes hold packets with size fields 300 and 200. The
  // position goes 0, 300, 500; the one byte left cannot hold a size field, so it is taken as size
  // 0, counted as a length error and ends the loop. The two packets before it are kept.
  while (at < n) {
    const uint8_t* p = buf + at;
    long left = n - at;
    uint32_t size = left >= 2 ? cnip_rd16(p) : 0;
    if (size < uint32_t(CNIP_HDR_SIZE)) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: packet length invalid.\n");
      ++di->stat.length_errors;
      break;
    }
    // The exempt pair is told by the type (byte 3) and the vendor code
    // (bytes 6-7); a rest too short to show them expects the digest.
    bool digest = cnip_demux_auth_on(di) &&
                  !(left >= 8 && cnip_demux_exempt(di, p[CNIP_HDR_TYPE_OFS], cnip_demux_pkt_vendor(p)));
    // The size field does not include the digest, so the step to the next packet is the sum of
    // both.
    uint32_t dig = digest ? CNIP_DIGEST_SIZE : 0;
    uint32_t whole = size + dig;
    if (uint32_t(left) < whole) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: short packet or missing auth.\n");
      // Where a digest is expected, a cut-off packet and a missing digest look the same here and
      // both count as authentication errors.
      if (digest) {
        ++di->stat.auth_errors;
      } else {
        ++di->stat.length_errors;
      }
      break;
    }
    // An extension header longer than the packet leaves no payload, one
    // longer than the header allows (3 words) no sound record: the packet
    // is dropped, the ones behind it are still framed.
    uint32_t ext = 4u * p[CNIP_HDR_EXT_OFS];
    if (ext > uint32_t(CNIP_EXTHDR_MAX) || CNIP_HDR_SIZE + ext > size) {
      CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: packet length invalid.\n");
      ++di->stat.length_errors;
      at += long(whole);
      continue;
    }
    cnip_msg* m = cnip_alloc_msg(CNIP_PKT_DATA, int(size) - CNIP_HDR_SIZE);
    if (m == nullptr) break;  // the pool is empty: the rest is lost
    // The copy takes the digest along, so a message needs room for it beyond the length asked of
    // cnip_alloc_msg.
    std::memcpy(m->pkt, p, whole);
    m->peer = peer;
    m->payload = m->pkt + CNIP_HDR_SIZE + ext;
    m->payload_len = uint16_t(size - CNIP_HDR_SIZE - ext);
    m->digest_len = uint16_t(dig);
    m->xport_flags = CNIP_XPORT_UDP;
    CNIP_DBG(CNIP_DBG_DEMUX, ": rcv msg 0x%02x, payloadsz=%d, authsz=%d from %x:%d\n", m->pkt[CNIP_HDR_TYPE_OFS],
             m->payload_len, m->digest_len, unsigned(peer.ip), peer.port);
    cnip_dbg_hexdump(CNIP_DBG_PKT, m->pkt, size);
    *tail = m;
    // Appending at the tail keeps the order of the datagram. The list's end relies on
    // cnip_alloc_msg returning messages whose next is null.
    tail = &m->next;
    ++count;
    at += long(whole);
  }
  if (count > 0) {
    di->stat.udp_pkts_rcvd += uint32_t(count);
    ++di->stat.udp_dgrams_rcvd;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": num msgs de-bunched = %d\n", count);
  *out = head;
  return count;
}

int cnip_demux_msg_authenticate(cnip_demux* di, cnip_msg* m) {
  if (m->digest_len != CNIP_DIGEST_SIZE) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: missing authentication code.\n");
    ++di->stat.auth_errors;
    return -1;
  }
  uint8_t* digest = m->pkt + cnip_demux_pkt_size(m);
  uint8_t actual[CNIP_DIGEST_SIZE];
  // cnip_md5_calc writes its result over the place of the received digest, so the received one is
  // saved first. After the call, actual holds what came in and digest what was computed.
  std::memcpy(actual, digest, sizeof actual);
  if (cnip_md5_calc(m, di->secret) != 0 || std::memcmp(actual, digest, sizeof actual) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": *** authentication failed:\n");
    if (cnip_dbg_mask & CNIP_DBG_DEMUX) {
      // Each byte takes three characters, and the terminator of one is overwritten by the next;
      // the extra element holds the last terminator.
      char a[3 * CNIP_DIGEST_SIZE + 1] = {}, e[3 * CNIP_DIGEST_SIZE + 1] = {};
      for (int i = 0; i < CNIP_DIGEST_SIZE; ++i) {
        std::snprintf(a + 3 * i, 4, "%02x ", actual[i]);
        std::snprintf(e + 3 * i, 4, "%02x ", digest[i]);
      }
      cnip_dbg_printf(CNIP_DBG_DEMUX, __func__, "%s: %s\n", "    actual    ", a);
      cnip_dbg_printf(CNIP_DBG_DEMUX, __func__, "%s: %s\n", "    expected  ", e);
    }
    ++di->stat.auth_errors;
    return -1;
  }
  CNIP_DBG(CNIP_DBG_DEMUX, ": message authenticated.\n");
  return 0;
}

// The checks do not stop at the first failure, so one packet can raise several counters.
uint32_t cnip_demux_check_one(cnip_demux* di, cnip_msg* m) {
  uint32_t fail = 0;
  // Only the low five bits are the version: 0x21 is read as 1 and passes.
  if ((m->pkt[CNIP_HDR_VERSION_OFS] & 0x1F) > CNIP_VERSION) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: version invalid.\n");
    ++di->stat.version_errors;
    fail |= CNIP_DEMUX_FAIL_VERSION;
  }
  if ((m->pkt[CNIP_HDR_FLAGS_OFS] & CNIP_PF_PROTOCOL_MASK) != 0) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: not an EIA-709 protocol.\n");
    ++di->stat.protocol_errors;
    fail |= CNIP_DEMUX_FAIL_PROTOCOL;
  }
  if (cnip_demux_auth_on(di) && !cnip_demux_exempt(di, m->pkt[CNIP_HDR_TYPE_OFS], cnip_demux_pkt_vendor(m->pkt)) &&
      cnip_demux_msg_authenticate(di, m) != 0) {
    fail |= CNIP_DEMUX_FAIL_AUTH;
  }
  return fail;
}

void cnip_demux_msg_check(cnip_demux* di, cnip_msg** list) {
  // link points at the pointer that leads to the current message, so the head is unlinked like any
  // other and *list ends up null when nothing passes.
  for (cnip_msg** link = list; *link != nullptr;) {
    cnip_msg* m = *link;
    if (cnip_demux_check_one(di, m) != 0) {
      *link = m->next;
      cnip_free_msg(m);
    } else {
      link = &m->next;
    }
  }
}

void cnip_demux_deliver_one(cnip_demux* di, cnip_msg* m) {
  // The receiver owns a single message, so it must not still point into the list.
  m->next = nullptr;
  uint16_t vendor = cnip_demux_pkt_vendor(m->pkt);
  uint8_t type = m->pkt[CNIP_HDR_TYPE_OFS];
  // Vendor 1 is split by type: 0x7F goes to the owner's callback, 0x80 to the handler registered
  // for vendor 1, or is dropped if there is none.
  if (vendor == 0 || (vendor == 1 && type < 0x80)) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": callback for msg=%p\n", static_cast<void*>(m));
    di->rcv_cb(m, di->user);
    return;
  }
  cnip_demux_rcv_cb cb = nullptr;
  void* user = nullptr;
  {
    // The handler and its user value are copied as a pair while no other task can run, and called
    // only after dispatching is on again, because a callback may block.
    OssiDispatchOff off;
    for (uint32_t i = 0; i < di->vendor_cnt; ++i) {
      if (di->vendors[i].vendor == vendor) {
        cb = di->vendors[i].cb;
        user = di->vendors[i].user;
        break;
      }
    }
  }
  if (cb == nullptr) {
    CNIP_DBG(CNIP_DBG_DEMUX, ": DROP: non registered vendor %d.\n", vendor);
    cnip_free_msg(m);
    return;
  }
  cb(m, user);
}

void cnip_demux_msg_deliver(cnip_demux* di, cnip_msg* list) {
  while (list != nullptr) {
    cnip_msg* m = list;
    // Taken before delivery, which clears next and may free the message.
    list = m->next;
    cnip_demux_deliver_one(di, m);
  }
}

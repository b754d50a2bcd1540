// k852-tool: speaks the maker's K852 requests to a router's CEA-852 port on
// the simulated LAN, as the maker's PC tools do.
//
//   k852-tool [OPTIONS] dc ROUTER                   read its K852 DC
//   k852-tool [OPTIONS] set-dc ROUTER [--location TEXT] [--cfg-byte N]
//             [--dev-flags N] [--poll-nat]          change it (read first)
//   k852-tool [OPTIONS] reboot ROUTER
//   k852-tool [OPTIONS] signal ROUTER MODE          a device signal (1: wink)
//   k852-tool [OPTIONS] auth ROUTER                 the authentication test
//   k852-tool [OPTIONS] nat ROUTER                  the NAT diagnostics
//   k852-tool [OPTIONS] probe ROUTER                a NAT probe
//   k852-tool [OPTIONS] rni ROUTER OP ...           a remote network interface
//   k852-tool [OPTIONS] push ROUTER FILE            push a file (a kbf-pack image)
//
// rni and push speak over TCP (the data messages of an attached interface
// and the push's blocks travel only there).
//
// ROUTER is ADDR[:PORT] (port 1628 unless given), a LAN address of a board
// or a loopback address.  The tool's socket binds its host address
// (--host, 127.0.0.250 unless given; 127.0.0.1 names a board itself, so a
// board could not answer there) and port (--port, a free one unless
// given); --lan lists it in the LAN's directory under that LAN address
// while it runs, so that a router sees it under that address (a router
// takes a DC only from its configuration server's address and port).
#include <md5.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/k852/k852.h"
#include "firmware/k852/k852_nic.h"
#include "tools/lan_socket.h"

namespace {

using lansock::Bytes;

// Filled in by main from the command line and then only read. Tool and TcpSession keep a reference
// to it, not a copy, so it has to outlive both.
struct Options {
  std::string host = "127.0.0.250";
  uint32_t port = 0;
  std::string lan;
  uint32_t vendor = K852_VENDOR_CODE_DEFAULT;
  uint32_t timeout_ms = 2000;
  bool with_secret = false;
  // All zeros until --secret is parsed. The bytes count only when with_secret is true, so code
  // that signs or compares must test that flag and not the bytes.
  uint8_t secret[16] = {};
  // set-dc
  bool location_set = false;
  // location_set tells "not given" from "given as empty text", so set-dc can clear the location
  // with an empty argument.
  std::string location;
  // -1 means that the option was not given and set-dc sends back the value it read. Given values
  // are 0 to 255, so 0 can still be set.
  int cfg_byte = -1;
  int dev_flags = -1;
  bool poll_nat = false;
  // rni attach
  uint32_t frames = 0;        // 0: until --seconds pass
  // This limits attach even when --frames is given: whichever limit is reached first ends the
  // loop.
  uint32_t seconds = 10;
  // push
  uint32_t download_type = 0;
  uint32_t download_id = 1;
  // Upper bound of a block. run_push cuts it further to the router's window and to what is left of
  // the file, and refuses 0. main caps it at 60000, which keeps block and headers within the
  // 16-bit size field that packet() writes.
  uint32_t block = 4096;
  uint32_t stall_ms = 120000;  // the router writing a window to flash
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: k852-tool [--host ADDR] [--port PORT] [--lan ADDR] [--vendor-code N] [--timeout MS]\n"
               "                 [--secret HEX32] COMMAND ROUTER [ARGS]\n"
               "commands:\n"
               "  dc ROUTER                 read the router's K852 DC\n"
               "  set-dc ROUTER [--location TEXT] [--cfg-byte N] [--dev-flags N] [--poll-nat]\n"
               "                            change the DC (it is read first); the router takes it only\n"
               "                            from its configuration server's address and port\n"
               "  reboot ROUTER             reboot it\n"
               "  signal ROUTER MODE        a device signal (1: wink)\n"
               "  auth ROUTER               the authentication test (with --secret: is it the router's?)\n"
               "  nat ROUTER                the NAT diagnostics: the addresses the router sees\n"
               "  probe ROUTER              a NAT probe: the address the router sees the tool at\n"
               "  rni ROUTER list           the remote network interfaces\n"
               "  rni ROUTER attach IF [--frames N] [--seconds S]\n"
               "                            attach to an interface and print its frames (N frames or S\n"
               "                            seconds, 10 unless given), then detach\n"
               "  rni ROUTER counters IF | fixed IF | xcvrs IF\n"
               "  rni ROUTER reg-read IF ADDR LEN | reg-write IF ADDR HEX | ram IF ADDR LEN\n"
               "  rni ROUTER led IF MODE | set-config IF HEX (136 bytes, zeros appended)\n"
               "  push ROUTER FILE [--type N] [--download-id N] [--block N] [--stall MS]\n"
               "                            push a file (type 0, id 1: a firmware image) in blocks of\n"
               "                            N bytes (4096); the router may take MS (120000) to write\n"
               "                            a window\n"
               "ROUTER is ADDR[:PORT], a board's LAN address or a loopback address (port 1628).\n"
               "The tool binds the host address --host (127.0.0.250 unless given; not 127.0.0.1, which\n"
               "names a board itself) on --port (a free port unless given); --lan lists it in the\n"
               "simulated LAN's directory under that LAN address while it runs.  --secret signs its\n"
               "packets with a channel's MD5 secret.\n"
               "The vendor code is 0x%04x unless --vendor-code says otherwise (the boards' k852_vendor_code).\n",
               unsigned(K852_VENDOR_CODE_DEFAULT));
}

// Takes two digits at a time and gives them to parse_number with "0x" in front: "a1" becomes
// "0xa1", so 161. On a bad pair the bytes before it are already in out, so the caller must drop
// the result when this returns false.
bool parse_secret(const std::string& hex, uint8_t out[16]) {
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    uint32_t v = 0;
    if (!lansock::parse_number("0x" + hex.substr(size_t(2 * i), 2), 255, &v)) return false;
    out[i] = uint8_t(v);
  }
  return true;
}

class Tool {
 public:
  // The random start makes it unlikely that a late answer to an earlier run carries an id of this
  // one. The | 1 keeps the start from being 0.
  explicit Tool(const Options& o) : o_(o) {
    std::random_device rd;
    req_id_ = uint16_t(rd() | 1);
  }
  bool open(std::string* why) { return sock_.open(o_.host, uint16_t(o_.port), o_.lan, why); }

  // Ids run through 1 to 65535 and skip 0: after 65535 the increment wraps to 0 and becomes 1. TCP
  // requests draw from the same counter as the datagrams.
  uint16_t next_id() {
    if (++req_id_ == 0) req_id_ = 1;
    return req_id_;
  }

  // A K852 packet of the type; signed with the secret (the diagnostics
  // travel without).
  Bytes packet(uint8_t type, const Bytes& body, uint32_t session = 0) const {
    Bytes p(CNIP_HDR_SIZE, 0);
    // The size field counts header and body but not the digest appended below. Receivers depend on
    // this: exchange cuts a datagram to that size, and TcpSession::next tells the stream about the
    // 16 extra bytes. The field has 16 bits, so header and body together must stay below 65536.
    cnip_wr16(p.data(), uint16_t(CNIP_HDR_SIZE + body.size()));
    cnip_wr32(p.data() + CNIP_HDR_SESSION_OFS, session);
    p[CNIP_HDR_VERSION_OFS] = CNIP_VERSION;
    p[CNIP_HDR_TYPE_OFS] = type;
    cnip_wr16(p.data() + CNIP_HDR_VENDOR_OFS, uint16_t(o_.vendor));
    p.insert(p.end(), body.begin(), body.end());
    if (o_.with_secret && type != K852_PKT_NONAUTH_DIAG) {
      // The flag has to be set before hashing, because the digest covers the header as it is sent.
      // The hash runs over the packet, 16 zero bytes and the secret, in that order; the result is
      // appended last and is not part of its own input.
      p[CNIP_HDR_FLAGS_OFS] |= CNIP_PF_DIGEST;
      uint8_t zero[16] = {}, d[16];
      MD5_CTX ctx;
      MD5Init(&ctx);
      MD5Update(&ctx, p.data(), p.size());
      MD5Update(&ctx, zero, 16);
      MD5Update(&ctx, o_.secret, 16);
      MD5Final(d, &ctx);
      p.insert(p.end(), d, d + 16);
    }
    return p;
  }

  // The request id sits at bytes 5 and 6. Answers do not all keep it there: an ACK has it at 5,
  // while a DC and a NAT probe answer have it at 1, which is why exchange takes id_at.
  Bytes request_body(uint16_t id, uint8_t first = 0) const {
    Bytes b(K852_REQ_SIZE, 0);
    b[0] = first;
    cnip_wr16(b.data() + 5, id);
    return b;
  }

  // Sends and waits for a packet of one of the types from the router
  // (named by its LAN address or by its loopback address) whose request id
  // (at `id_at` of the payload) is the one sent; the payload, or false.
  bool exchange(uint32_t ip, uint16_t port, const Bytes& pkt, std::vector<uint8_t> types, uint16_t id, int id_at,
                Bytes* payload, uint8_t* type = nullptr, uint32_t* from_ip = nullptr, uint16_t* from_port = nullptr) {
    // Sends the same packet up to three times with the same id, so a late answer to the first try
    // still matches during the second. The router may therefore see one request more than once. A
    // silent router costs three time-outs, 6 seconds with the default of 2000 ms.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!sock_.send(ip, port, pkt)) {
        std::printf("%s is not reachable\n", lansock::ip_text(ip).c_str());
        return false;
      }
      Bytes d;
      uint32_t fip = 0, fhost = 0;
      uint16_t fport = 0;
      // The time-out applies to each receive and not to the whole attempt: a packet that is
      // skipped below starts the wait again.
      while (sock_.recv(&d, &fip, &fport, int(o_.timeout_ms), &fhost)) {
        if (d.size() < CNIP_HDR_SIZE || (fip != ip && fhost != ip)) continue;
        const uint8_t t = d[CNIP_HDR_TYPE_OFS];
        // The low two bits give the length of the extended header in 4-byte words, so a value of 2
        // puts 8 more bytes between header and payload.
        const int ext = 4 * (d[CNIP_HDR_EXT_OFS] & 3);
        // Taking the smaller of the size field and the received length drops a trailing digest and
        // also keeps a too large size field from reaching past the datagram.
        const size_t size = std::min<size_t>(cnip_rd16(d.data()), d.size());
        if (cnip_rd16(d.data() + CNIP_HDR_VENDOR_OFS) != o_.vendor || size < size_t(CNIP_HDR_SIZE + ext)) continue;
        bool wanted = false;
        for (uint8_t w : types) wanted = wanted || w == t;
        // The check above guarantees size >= header + ext, so this range cannot run backwards.
        Bytes body(d.begin() + CNIP_HDR_SIZE + ext, d.begin() + long(size));
        // The length test comes before the id is read: with id_at 5 the body needs at least 7
        // bytes. A short or foreign packet is skipped, not treated as an error, and waiting goes
        // on.
        if (!wanted || body.size() < size_t(id_at + 2) || cnip_rd16(body.data() + id_at) != id) continue;
        *payload = body;
        if (type != nullptr) *type = t;
        if (from_ip != nullptr) *from_ip = fip;
        if (from_port != nullptr) *from_port = fport;
        return true;
      }
    }
    std::printf("no answer\n");
    return false;
  }

  // Sends a request whose only expected answer is an ACK and prints its status. The caller must
  // have put the same id into the body already. Returns true only for K852_ACK_OK, so a refusal
  // and a missing answer both come back as false, each with its own printed line.
  bool ack_of(uint32_t ip, uint16_t port, uint8_t type, const Bytes& body, uint16_t id) {
    Bytes a;
    if (!exchange(ip, port, packet(type, body), {K852_PKT_ACK}, id, 5, &a)) return false;
    static const char* const kNames[] = {"accepted", "?", "malformed", "refused", "?", "not supported"};
    // Byte 4 is the status, just ahead of the id at 5. exchange lets only bodies of 7 bytes or
    // more through, so the 0xFF fallback is a second guard; it would print as "?".
    const uint8_t st = a.size() > 4 ? a[4] : 0xFF;
    std::printf("ACK %u (%s)\n", unsigned(st), st < 6 ? kNames[st] : "?");
    return st == K852_ACK_OK;
  }

  // Asks with the id at byte 5 and matches the answer's id at byte 1. dc is meaningful only when
  // this returns true.
  bool read_dc(uint32_t ip, uint16_t port, k852_dc* dc) {
    uint16_t id = next_id();
    Bytes b;
    if (!exchange(ip, port, packet(K852_PKT_DC_REQ, request_body(id)), {K852_PKT_DC}, id, 1, &b)) return false;
    if (k852_buffer_to_dc(b.data(), int(b.size()), dc) == 0) {
      std::printf("the DC does not decode\n");
      return false;
    }
    return true;
  }

  // Lends out the socket so that other code can use its bound host address and port; it stays
  // owned by the Tool.
  lansock::Socket& sock() { return sock_; }

 private:
  const Options& o_;
  lansock::Socket sock_;
  uint16_t req_id_ = 1;
};

void print_dc(const k852_dc& dc) {
  std::printf("device id: %u\n", unsigned(dc.device_id));
  std::printf("platform id: %u\n", unsigned(dc.platform_id));
  std::printf("firmware: %u.%u.%u.%u\n", dc.fmw_version[0], dc.fmw_version[1], dc.fmw_version[2], dc.fmw_version[3]);
  std::printf("serial:");
  for (uint8_t b : dc.serial) std::printf(" %02x", b);
  std::printf("\nvendor id: %u\n", unsigned(dc.vendor_id));
  std::printf("address: %s:%u\n", lansock::ip_text(dc.ip).c_str(), unsigned(dc.port));
  std::printf("aggregation: %u ms\nescrow: %u ms\n", unsigned(dc.ato), unsigned(dc.eto));
  std::printf("feature flags: 0x%02x 0x%02x\n", dc.feature_flags1, dc.feature_flags2);
  std::printf("device flags: 0x%02x\n", dc.dev_flags);
  std::printf("dc flags: 0x%02x\n", dc.dc_flags);
  std::printf("configuration byte: %u\n", unsigned(dc.cfg_byte));
  std::printf("stored word: 0x%08x\n", unsigned(dc.stored_word));
  std::printf("location: %s\n", dc.location);
}

// ---------------------------------------------------------------- over TCP

// A TCP session with the router: K852 packets out, packets in by type.
class TcpSession {
 public:
  // Borrows the Tool and the options, so both must live longer than the session. The connection
  // itself is made by open, which must succeed before send or next.
  TcpSession(Tool& t, const Options& o) : t_(t), o_(o) {}
  bool open(uint32_t ip, uint16_t port) {
    std::string why;
    // The tool's own host address is passed along so that the TCP connection uses the same local
    // address as the datagram socket. Tool::open must have run before.
    if (!stream_.connect(t_.sock().host(), ip, port, &why)) {
      std::printf("%s\n", why.c_str());
      return false;
    }
    return true;
  }
  bool send(const Bytes& pkt) {
    if (stream_.send(pkt)) return true;
    std::printf("the router closed the connection\n");
    return false;
  }
  // The next K852 packet of one of the types within the time: its header
  // and payload, false on time-out or a closed connection.
  bool next(const std::vector<uint8_t>& types, int timeout_ms, Bytes* pkt, Bytes* payload) {
    // The deadline is fixed on entry. Packets of other types use up the same time and do not
    // extend it, unlike in Tool::exchange. A time of 0 or less returns false without reading.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Bytes d;
      // The size field leaves out the digest, so with a secret the stream must be told that 16
      // more bytes follow each packet; otherwise they would be taken for the start of the next
      // one.
      if (!stream_.recv_packet(&d, int(left.count()), o_.with_secret ? 16 : 0)) {
        if (stream_.closed()) {
          std::printf("the router closed the connection\n");
          return false;
        }
        // No packet but still connected: go round again and let the deadline test at the top
        // decide.
        continue;
      }
      if (d.size() < size_t(CNIP_HDR_SIZE) || cnip_rd16(d.data() + CNIP_HDR_VENDOR_OFS) != o_.vendor) continue;
      const size_t ext = 4u * (d[CNIP_HDR_EXT_OFS] & 3);
      if (d.size() < CNIP_HDR_SIZE + ext) continue;
      bool wanted = false;
      for (uint8_t w : types) wanted = wanted || w == d[CNIP_HDR_TYPE_OFS];
      // Packets of types not asked for are dropped here, not kept for a later call. Data messages
      // that arrive while a caller waits for an ACK are lost in this way.
      if (!wanted) continue;
      *payload = Bytes(d.begin() + long(CNIP_HDR_SIZE + ext), d.end());
      *pkt = d;
      return true;
    }
  }
  bool closed() const { return stream_.closed(); }

 private:
  Tool& t_;
  const Options& o_;
  lansock::Stream stream_;
};

// Names for the ACK status byte. Values 1 and 4 have no name here and print as "?", as does
// anything above 5.
const char* ack_name(uint8_t st) {
  static const char* const kNames[] = {"accepted", "?", "malformed", "refused", "?", "not supported"};
  return st < 6 ? kNames[st] : "?";
}

// Appends to *out and does not clear it, so callers pass an empty vector. Empty text gives true
// and no bytes, and an odd number of digits is refused. "0a0b" yields the two bytes 10 and 11.
// After a failure *out may hold the pairs read before the bad one.
bool parse_hex(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint32_t v = 0;
    if (!lansock::parse_number("0x" + text.substr(i, 2), 255, &v)) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

void print_hex(const char* what, const uint8_t* p, size_t n) {
  std::printf("%s", what);
  for (size_t i = 0; i < n; ++i) std::printf(" %02x", p[i]);
  std::printf("\n");
}

// A remote interface request and its answer: an ACK (printed; true when
// accepted) or a response (its body after the 12-byte head in *body).
bool nic_exchange(TcpSession& s, Tool& t, const Options& o, uint8_t op, uint8_t index, const Bytes& body, Bytes* res) {
  // Sends the request once, since TCP does the resending, and then reads until an answer with this
  // id comes. Answers with other ids are skipped, and each one skipped starts a new time-out.
  const uint16_t id = t.next_id();
  k852_nic_req rq{0, CNIP_REQ_ALL_SEGS, 0, id, op, 0, index};
  Bytes b(K852_NIC_REQ_SIZE);
  k852_nic_req_to_buffer(&rq, b.data(), K852_NIC_REQ_SIZE);
  b.insert(b.end(), body.begin(), body.end());
  if (!s.send(t.packet(K852_PKT_NIC_REQ, b))) return false;
  Bytes pkt, pl;
  while (s.next({K852_PKT_ACK, K852_PKT_NIC_RES}, int(o.timeout_ms), &pkt, &pl)) {
    if (pkt[CNIP_HDR_TYPE_OFS] == K852_PKT_ACK) {
      if (pl.size() < 7 || cnip_rd16(pl.data() + 5) != id) continue;
      std::printf("ACK %u (%s)\n", unsigned(pl[4]), ack_name(pl[4]));
      // res also says what the caller expects. With res null an accepting ACK is success. With res
      // given the caller wants data, so even an accepting ACK returns false and leaves *res empty.
      if (res != nullptr) res->clear();
      return pl[4] == K852_ACK_OK && res == nullptr;
    }
    k852_nic_res head{};
    // A head that does not decode is skipped like one with a foreign id, so a malformed answer
    // ends as "no answer" after the time-out.
    if (k852_buffer_to_nic_res(pl.data(), int(pl.size()), &head) == 0 || head.req_id != id) continue;
    // Only the part after the fixed head is handed on, which is why the op-specific decoders in
    // run_rni start at byte 0 of r.
    if (res != nullptr) *res = Bytes(pl.begin() + K852_NIC_RES_SIZE, pl.end());
    return true;
  }
  // next has already printed a line when the connection closed, so this one is only for a
  // time-out.
  if (!s.closed()) std::printf("no answer\n");
  return false;
}

// A missing argument fails in the same way as a bad one, so callers need no length check of their
// own.
bool number_arg(const std::vector<std::string>& rest, size_t i, uint32_t max, uint32_t* v) {
  return i < rest.size() && lansock::parse_number(rest[i], max, v);
}

// Prints a data message: the frame, its trailer, the interface and the
// packet's sequence number.
void print_data(const Bytes& pkt, const Bytes& pl) {
  if (pl.size() < size_t(K852_NIC_DATA_TAIL)) return;
  // The payload is read from its end: the last byte is the trailer's length, the one before it the
  // interface, then come the trailer and, in front, the frame. With 30 bytes and a last byte of 12
  // the frame is bytes 0 to 15, the trailer 16 to 27 and the interface byte 28.
  const size_t tail = pl.back();
  // Both tests protect the unsigned arithmetic below: a length over size - 2 would make the frame
  // length wrap, and one under 8 would break the loop that leaves out the last 8 trailer bytes.
  if (tail < 8 || tail + 2 > pl.size()) return;
  const size_t frame = pl.size() - 2 - tail;
  std::printf("frame if=%u seq=%u:", unsigned(pl[pl.size() - 2]), unsigned(cnip_rd32(pkt.data() + CNIP_HDR_SEQ_OFS)));
  for (size_t i = 0; i < frame; ++i) std::printf(" %02x", pl[i]);
  std::printf(" |");
  // Prints the trailer without its last 8 bytes: a 12-byte trailer shows 4 bytes after the bar.
  for (size_t i = frame; i < frame + tail - 8; ++i) std::printf(" %02x", pl[i]);
  std::printf("\n");
  // Flushed per frame so that a pipe or log shows frames as they arrive and not when the buffer
  // fills.
  std::fflush(stdout);
}

// Runs one operation on a fresh TCP session and returns the exit status: 0 for success, 1 when the
// exchange with the router fails, 2 for wrong arguments. An unknown operation is noticed only at
// the end, after the connection has been made.
int run_rni(Tool& t, const Options& o, uint32_t ip, uint16_t port, const std::vector<std::string>& rest) {
  if (rest.empty()) {
    usage(stderr);
    return 2;
  }
  const std::string& op = rest[0];
  uint32_t iface = 0;
  if (op != "list" && !number_arg(rest, 1, 255, &iface)) {
    usage(stderr);
    return 2;
  }
  const uint8_t i8 = uint8_t(iface);
  TcpSession s(t, o);
  if (!s.open(ip, port)) return 1;
  Bytes r;
  if (op == "list") {
    if (!nic_exchange(s, t, o, K852_NIC_OP_IL, 0, {}, &r) || r.empty()) return 1;
    k852_nic_il il{0, 0, nullptr};
    if (k852_buffer_to_nic_il(r.data(), int(r.size()), &il) == 0) {
      std::printf("the list does not decode\n");
      return 1;
    }
    std::printf("interfaces: %u\n", unsigned(il.count));
    for (uint32_t k = 0; k < il.count; ++k) {
      std::printf("%u: kind %u index %u \"%s\"\n", unsigned(k), unsigned(il.entries[k].kind),
                  unsigned(il.entries[k].index), il.entries[k].name);
    }
    // The decoder hands over the entry array in il, and it is released with free, not delete. A
    // new return between decoding and here would leak it.
    std::free(il.entries);
    return 0;
  }
  if (op == "attach") {
    // The first body byte switches delivery of frames: 1 turns it on, 0 off at the end. No result
    // is wanted, so res is null and the router's ACK decides.
    if (!nic_exchange(s, t, o, K852_NIC_OP_LOG, i8, {1, 0, 0, 0}, nullptr)) return 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    uint32_t got = 0;
    Bytes pkt, pl;
    while (o.frames == 0 || got < o.frames) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Each wait gets only the time that remains, so the whole loop stays within --seconds
      // however many frames come.
      if (left.count() <= 0 || !s.next({K852_PKT_DATA}, int(left.count()), &pkt, &pl)) break;
      print_data(pkt, pl);
      ++got;
    }
    std::printf("frames: %u\n", unsigned(got));
    // On a closed connection there is nothing left to detach from, so the request below is left
    // out.
    if (s.closed()) return 1;
    nic_exchange(s, t, o, K852_NIC_OP_LOG, i8, {0, 0, 0, 0}, nullptr);
    // Fewer frames than asked for is a failure: --frames 5 with 3 received in time prints "frames:
    // 3" and returns 1. Without --frames the result is 0 even if none came. The outcome of the
    // detach does not change the status.
    return o.frames != 0 && got < o.frames ? 1 : 0;
  }
  if (op == "counters") {
    uint32_t c[K852_NIC_COUNTERS] = {};
    if (!nic_exchange(s, t, o, K852_NIC_OP_COUNTERS, i8, {}, &r) || r.empty() ||
        k852_buffer_to_nic_counters(r.data(), int(r.size()), c) == 0) {
      return 1;
    }
    std::printf("counters:");
    for (uint32_t v : c) std::printf(" %u", unsigned(v));
    std::printf("\n");
    return 0;
  }
  if (op == "fixed") {
    k852_nic_fixed f{};
    if (!nic_exchange(s, t, o, K852_NIC_OP_FIXED, i8, {}, &r) || r.empty() ||
        k852_buffer_to_nic_fixed(r.data(), int(r.size()), &f) == 0) {
      return 1;
    }
    print_hex("node id:", f.nid, sizeof f.nid);
    std::printf("user byte: 0x%02x\n", unsigned(f.user_byte));
    return 0;
  }
  if (op == "xcvrs") {
    // The decoder fills in the entry array, and it is freed after printing, as in "list".
    k852_nic_xcvr x{0, 0, nullptr};
    if (!nic_exchange(s, t, o, K852_NIC_OP_XCVR, i8, {}, &r) || r.empty() ||
        k852_buffer_to_nic_xcvr(r.data(), int(r.size()), &x) == 0) {
      return 1;
    }
    for (uint32_t k = 0; k < x.count; ++k) {
      std::printf("transceiver %u ports 0x%02x\n", unsigned(x.entries[k].id), unsigned(x.entries[k].ports));
    }
    std::free(x.entries);
    return 0;
  }
  if (op == "reg-read" || op == "ram" || op == "reg-write") {
    uint32_t address = 0, length = 0;
    Bytes data;
    const bool write = op == "reg-write";
    if (!number_arg(rest, 2, 65535, &address) ||
        (write ? rest.size() < 4 || !parse_hex(rest[3], &data) || data.size() > 65535
               : !number_arg(rest, 3, 65535, &length))) {
      usage(stderr);
      return 2;
    }
    // A write takes its length from the hex text, not from an argument: "0a0b" gives 2.
    if (write) length = uint32_t(data.size());
    // Address and length go out high byte first, followed by the data of a write. Address 0x1234
    // with length 16 becomes 12 34 00 10. Both were limited to 65535 above, so the casts lose
    // nothing.
    Bytes body{uint8_t(address >> 8), uint8_t(address), uint8_t(length >> 8), uint8_t(length)};
    body.insert(body.end(), data.begin(), data.end());
    const uint8_t code = write ? K852_NIC_OP_REG_WRITE : op == "ram" ? K852_NIC_OP_RAM_READ : K852_NIC_OP_REG_READ;
    // A write is answered by an ACK alone, hence the null result; the two reads need a response
    // with data.
    if (write) return nic_exchange(s, t, o, code, i8, body, nullptr) ? 0 : 1;
    // The size test must come before the subtraction in the next line, which would wrap for an
    // answer shorter than its head.
    if (!nic_exchange(s, t, o, code, i8, body, &r) || r.size() < size_t(K852_NIC_REGRAM_HEAD)) return 1;
    print_hex("data:", r.data() + K852_NIC_REGRAM_HEAD, r.size() - K852_NIC_REGRAM_HEAD);
    return 0;
  }
  if (op == "led") {
    uint32_t mode = 0;
    if (!number_arg(rest, 2, 0xFFFFFFFF, &mode)) {
      usage(stderr);
      return 2;
    }
    Bytes body(K852_NIC_LED_SIZE, 0);
    k852_nic_led_mode_to_buffer(&mode, body.data(), K852_NIC_LED_SIZE);
    return nic_exchange(s, t, o, K852_NIC_OP_LED, i8, body, nullptr) ? 0 : 1;
  }
  if (op == "set-config") {
    Bytes body;
    if (rest.size() < 3 || !parse_hex(rest[2], &body) || body.size() > size_t(K852_NIC_CONFIG_SIZE)) {
      usage(stderr);
      return 2;
    }
    // Shorter input is filled up with zeros to the full size. The bytes left out are thus written
    // as 0; they do not keep the interface's present values. Longer input was refused above.
    body.resize(K852_NIC_CONFIG_SIZE, 0);
    k852_nic_result res{};
    if (!nic_exchange(s, t, o, K852_NIC_OP_CONFIG, i8, body, &r) || r.empty() ||
        k852_buffer_to_nic_result(r.data(), int(r.size()), &res) == 0) {
      return 1;
    }
    std::printf("result: %d\n", int(res.result));
    // The exchange can succeed while the router reports a failure in its result, so the exit
    // status follows the result and only 0 counts as success.
    return res.result == 0 ? 0 : 1;
  }
  usage(stderr);
  return 2;
}

// Push answers have status codes of their own; they must not be looked up in ack_name, where the
// same numbers mean other things.
const char* push_status(uint8_t st) {
  static const char* const kNames[] = {"accepted", "failed", "refused", "ended"};
  return st < 4 ? kNames[st] : "?";
}

int run_push(Tool& t, const Options& o, uint32_t ip, uint16_t port, const std::vector<std::string>& rest) {
  if (rest.size() != 1 || o.block == 0) {
    usage(stderr);
    return 2;
  }
  std::ifstream in(rest[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "k852-tool: cannot read %s\n", rest[0].c_str());
    return 2;
  }
  // The whole file is kept in memory for the length of the push, since the blocks are sent
  // straight out of this buffer.
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The limit is 16777215 bytes, one less than 16 MB. An empty file is refused because there would
  // be no last block to finish the push with.
  if (file.empty() || file.size() > 0xFFFFFF) {
    std::fprintf(stderr, "k852-tool: %s is empty or longer than 16 MB\n", rest[0].c_str());
    return 2;
  }
  TcpSession s(t, o);
  if (!s.open(ip, port)) return 1;
  std::random_device rd;
  // One random session number, never 0, is used for the whole push. It goes into both the packet
  // header and the push request.
  uint32_t session = rd() | 1;
  // Shared by the two lambdas below: send_req stores the id it has just used, and step accepts
  // only an answer with that id.
  uint16_t req = 0;
  // Sends one request and waits for its answer: the status and window, or
  // false (printed) when none came.
  auto send_req = [&](uint8_t control, uint32_t position, const uint8_t* data, uint32_t length) {
    req = t.next_id();
    // The struct takes a non-const data pointer while the file buffer is const, hence the cast.
    k852_fmw_push p{session, o.download_id, req, 0, control, uint8_t(o.download_type), position, length,
                    const_cast<uint8_t*>(data)};
    Bytes b(size_t(K852_FMW_PUSH_REQ_FIXED) + length);
    k852_fmw_push_req_to_buffer(&p, b.data(), int(b.size()));
    return s.send(t.packet(K852_PKT_FMW_PUSH, b, session));
  };
  // Sends one request and waits for its answer: the status and window, or
  // false (printed) when none came.
  auto step = [&](uint8_t control, uint32_t position, const uint8_t* data, uint32_t length, int wait_ms,
                  uint8_t* status, uint32_t* window) {
    // Each request is sent once and must be answered before the next goes out, so at most one
    // block is under way at a time. The exception is the abort, which uses send_req directly and
    // waits for nothing.
    if (!send_req(control, position, data, length)) return false;
    Bytes got, pl;
    while (s.next({K852_PKT_FMW_PUSH_RES}, wait_ms, &got, &pl)) {
      // The answer is decoded into the same struct as a request, but two fields change meaning:
      // control holds the status and position holds the window.
      k852_fmw_push r{};
      if (k852_buffer_to_fmw_push_res(pl.data(), int(pl.size()), &r) == 0 || r.request_id != req ||
          r.download_id != o.download_id) {
        continue;
      }
      *status = r.control;
      *window = r.position;
      return true;
    }
    if (!s.closed()) std::printf("no answer\n");
    return false;
  };
  uint8_t st = 0;
  uint32_t window = 0;
  // For the start request the position field carries the file's total size, and no data follows.
  if (!step(K852_FMW_START, uint32_t(file.size()), nullptr, 0, int(o.timeout_ms), &st, &window)) return 1;
  std::printf("start: status %u (%s), window %u\n", unsigned(st), push_status(st), unsigned(window));
  if (st != K852_FMW_ST_OK || window == 0) return 1;
  uint32_t at = 0;
  while (at < file.size()) {
    // With a file of 10000 bytes, blocks of 4096 and a first window of 8192, two full blocks go
    // out if the router answers the first with a window of 4096. If it then opens 8192 again, the
    // third block is the remaining 1808 bytes and is marked as the last.
    const uint32_t n = std::min<uint32_t>({o.block, window, uint32_t(file.size()) - at});
    const bool last = at + n == file.size();
    // The block that fills the window is answered when the router has
    // written it.
    const bool fills = n == window || last;
    // Each answer overwrites window, so the next round's block size follows what the router last
    // reported. fills has to be worked out before this call, from the old value.
    if (!step(last ? K852_FMW_LAST : K852_FMW_DATA, at, file.data() + at, n,
              int(fills ? o.stall_ms : o.timeout_ms), &st, &window)) {
      return 1;
    }
    at += n;
    if (fills) {
      std::printf("%u of %u bytes: status %u (%s), window %u\n", unsigned(at), unsigned(file.size()), unsigned(st),
                  push_status(st), unsigned(window));
      std::fflush(stdout);
    }
    // An ended status stops the loop however much of the file is left and leads to the success
    // line below, so it must be tested before the general check for failure.
    if (st == K852_FMW_ST_ENDED) break;
    if (st != K852_FMW_ST_OK) {
      // The router waits for the abort (or gives up after 20 s).
      if (!last && st == K852_FMW_ST_FAILED) send_req(K852_FMW_ABORT, at, nullptr, 0);
      std::printf("the push failed: status %u (%s)\n", unsigned(st), push_status(st));
      return 1;
    }
    // Without this test a window of 0 would make the next block 0 bytes long, and the loop would
    // never move on.
    if (window == 0 && !last) {
      std::printf("the router gave no window\n");
      return 1;
    }
  }
  std::printf("pushed %u bytes: %s\n", unsigned(at),
              st == K852_FMW_ST_ENDED ? "the router took the image" : "done");
  return 0;
}

// Picks the command and returns the exit status. The commands up to "probe" use the Tool's
// datagram exchange, while "rni" and "push" open their own TCP session. The Tool's socket must be
// open in every case, because the sessions take their host address from it.
int run(Tool& t, const Options& o, const std::string& cmd, uint32_t ip, uint16_t port,
        const std::vector<std::string>& rest) {
  if (cmd == "dc") {
    k852_dc dc{};
    if (!t.read_dc(ip, port, &dc)) return 1;
    print_dc(dc);
    return 0;
  }
  if (cmd == "set-dc") {
    k852_dc dc{};
    // The router is sent a whole DC, so the present one is read first and only the fields named by
    // options are changed. The others go back as they were read.
    if (!t.read_dc(ip, port, &dc)) return 1;
    if (o.location_set) std::snprintf(dc.location, sizeof dc.location, "%s", o.location.c_str());
    if (o.cfg_byte >= 0) dc.cfg_byte = uint8_t(o.cfg_byte);
    if (o.dev_flags >= 0) dc.dev_flags = uint8_t(o.dev_flags);
    // This can only set the bit; no option clears it.
    if (o.poll_nat) dc.dc_flags |= K852_DCF_POLL_NAT;
    // The DC still holds the id of the read; a new one is needed so that the ACK can be matched to
    // this change.
    dc.req_id = t.next_id();
    // The size is computed from the struct, so this must stay after the edits above: a new
    // location can change the length.
    Bytes body(size_t(k852_calc_dc_pkt_size(&dc)));
    k852_dc_to_buffer(&dc, body.data(), int(body.size()));
    return t.ack_of(ip, port, K852_PKT_DC, body, dc.req_id) ? 0 : 1;
  }
  if (cmd == "reboot") {
    uint16_t id = t.next_id();
    return t.ack_of(ip, port, K852_PKT_REBOOT, t.request_body(id), id) ? 0 : 1;
  }
  if (cmd == "signal") {
    uint32_t mode = 0;
    if (rest.size() != 1 || !lansock::parse_number(rest[0], 255, &mode)) {
      usage(stderr);
      return 2;
    }
    uint16_t id = t.next_id();
    // The mode travels in the first byte of the request body; the other requests built by
    // request_body leave it 0.
    return t.ack_of(ip, port, K852_PKT_DEVSIGNAL, t.request_body(id, uint8_t(mode)), id) ? 0 : 1;
  }
  if (cmd == "auth") {
    uint16_t id = t.next_id();
    Bytes head(K852_DIAG_HEAD_SIZE, 0);
    head[0] = K852_DIAG_AUTH_REQ;
    // Diagnostic packets have their own head: the kind in byte 0 and the id in bytes 1 and 2. That
    // is why these exchanges look for the id at 1.
    cnip_wr16(head.data() + 1, id);
    Bytes b;
    Bytes pkt = t.packet(K852_PKT_NONAUTH_DIAG, head);
    if (!t.exchange(ip, port, pkt, {K852_PKT_NONAUTH_DIAG}, id, 1, &b)) return 1;
    k852_diag_auth_res r{};
    // Requests and answers of all diagnostics share one packet type, which is all exchange can
    // match on, so the kind in byte 0 has to be checked here.
    if (b.empty() || b[0] != K852_DIAG_AUTH_RES ||
        k852_buffer_to_diag_auth_res(b.data() + K852_DIAG_HEAD_SIZE, int(b.size()) - K852_DIAG_HEAD_SIZE, &r) == 0) {
      std::printf("the answer does not decode\n");
      return 1;
    }
    const bool on = (r.flags & K852_AUTHF_ON) != 0;
    std::printf("authentication: %s\ndevice id: %u\n", on ? "on" : "off", unsigned(r.device_id));
    // The comparison needs a secret and a router with authentication on. Its outcome is only
    // printed: the exit status is 0 for a match and for a mismatch.
    if (on && o.with_secret) {
      // The digest: MD5 over the answer as it read 36 bytes, 16 zero bytes
      // and the secret.
      Bytes first(CNIP_HDR_SIZE, 0);
      cnip_wr16(first.data(), uint16_t(CNIP_HDR_SIZE + K852_DIAG_HEAD_SIZE + K852_DIAG_AUTH_SIZE));
      first[CNIP_HDR_VERSION_OFS] = CNIP_VERSION;
      first[CNIP_HDR_TYPE_OFS] = K852_PKT_NONAUTH_DIAG;
      cnip_wr16(first.data() + CNIP_HDR_VENDOR_OFS, uint16_t(o.vendor));
      // The header is rebuilt with the shorter size and zeros in the fields not set here, followed
      // by the answer without its digest. Any difference in these bytes gives another MD5, and a
      // right secret would be reported as wrong.
      first.insert(first.end(), b.begin(), b.begin() + K852_DIAG_HEAD_SIZE + K852_DIAG_AUTH_SIZE);
      uint8_t zero[16] = {}, d[16];
      MD5_CTX ctx;
      MD5Init(&ctx);
      MD5Update(&ctx, first.data(), first.size());
      MD5Update(&ctx, zero, 16);
      MD5Update(&ctx, o.secret, 16);
      MD5Final(d, &ctx);
      std::printf("secret: %s\n", std::memcmp(d, r.digest, 16) == 0 ? "matches" : "does not match");
    }
    return 0;
  }
  if (cmd == "nat") {
    uint16_t id = t.next_id();
    Bytes body(K852_DIAG_HEAD_SIZE + K852_DIAG_NAT_SIZE, 0);
    body[0] = K852_DIAG_NAT_REQ;
    cnip_wr16(body.data() + 1, id);
    // The tool states the address and port its socket is bound to; the second pair stays zero in
    // the request. In the answer the first pair is the router's and the second is the tool's as
    // the router sees it, so a difference between the two views shows a translation in between.
    k852_diag_nat req{1, {t.sock().host(), t.sock().port()}, {0, 0}};
    k852_diag_nat_req_to_buffer(&req, body.data() + K852_DIAG_HEAD_SIZE, K852_DIAG_NAT_SIZE);
    Bytes b;
    if (!t.exchange(ip, port, t.packet(K852_PKT_NONAUTH_DIAG, body), {K852_PKT_NONAUTH_DIAG}, id, 1, &b)) return 1;
    k852_diag_nat r{};
    if (b.empty() || b[0] != K852_DIAG_NAT_RES ||
        k852_buffer_to_diag_nat_res(b.data() + K852_DIAG_HEAD_SIZE, int(b.size()) - K852_DIAG_HEAD_SIZE, &r) == 0) {
      std::printf("the answer does not decode\n");
      return 1;
    }
    std::printf("router: %s:%u\n", lansock::ip_text(r.first.ip).c_str(), unsigned(r.first.port));
    std::printf("tool as seen: %s:%u\n", lansock::ip_text(r.second.ip).c_str(), unsigned(r.second.port));
    return 0;
  }
  if (cmd == "probe") {
    uint16_t id = t.next_id();
    Bytes b;
    if (!t.exchange(ip, port, t.packet(K852_PKT_NATPROBE, t.request_body(id)), {K852_PKT_NATPROBE_RES}, id, 1, &b)) {
      return 1;
    }
    k852_nat_probe_res r{};
    if (k852_buffer_to_nat_probe_res(b.data(), int(b.size()), &r) == 0) {
      std::printf("the answer does not decode\n");
      return 1;
    }
    std::printf("tool as seen: %s:%u\n", lansock::ip_text(r.src_ip).c_str(), unsigned(r.src_port));
    // An address of 0 means that the router reports no NAT address.
    std::printf("router's NAT address: %s\n", r.nat_ip != 0 ? lansock::ip_text(r.nat_ip).c_str() : "none");
    return 0;
  }
  if (cmd == "rni") return run_rni(t, o, ip, port, rest);
  if (cmd == "push") return run_push(t, o, ip, port, rest);
  usage(stderr);
  return 2;
}

}  // namespace

// Options and positional words may be mixed in any order, since the words are collected in pos and
// used after the loop. Wrong usage and local errors exit with 2, a failed exchange with 1.
int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not see the value as a word of
    // its own. It therefore also accepts values that start with a dash.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "k852-tool: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](const char* name, uint32_t max) {
      uint32_t v = 0;
      if (!lansock::parse_number(value(name), max, &v)) {
        std::fprintf(stderr, "k852-tool: bad %s\n", name);
        std::exit(2);
      }
      return v;
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--host") {
      o.host = value("--host");
    } else if (a == "--port") {
      o.port = number("--port", 65535);
    } else if (a == "--lan") {
      o.lan = value("--lan");
    } else if (a == "--vendor-code") {
      o.vendor = number("--vendor-code", 65535);
    } else if (a == "--timeout") {
      // The upper limits of the time options keep the later casts to int in range, in milliseconds
      // too: 86400 seconds are 86400000 ms.
      o.timeout_ms = number("--timeout", 600000);
    } else if (a == "--secret") {
      o.with_secret = parse_secret(value("--secret"), o.secret);
      if (!o.with_secret) {
        std::fprintf(stderr, "k852-tool: the secret is 32 hexadecimal digits\n");
        return 2;
      }
    } else if (a == "--location") {
      o.location_set = true;
      o.location = value("--location");
      // Checked here so that a long text is refused and not cut short by the snprintf in set-dc.
      // The limit counts bytes, so a UTF-8 character may use up several.
      if (o.location.size() > K852_LOCATION_MAX) {
        std::fprintf(stderr, "k852-tool: the location has at most %d characters\n", K852_LOCATION_MAX);
        return 2;
      }
    } else if (a == "--cfg-byte") {
      o.cfg_byte = int(number("--cfg-byte", 255));
    } else if (a == "--dev-flags") {
      o.dev_flags = int(number("--dev-flags", 255));
    } else if (a == "--poll-nat") {
      o.poll_nat = true;
    } else if (a == "--frames") {
      o.frames = number("--frames", 1000000);
    } else if (a == "--seconds") {
      o.seconds = number("--seconds", 86400);
    } else if (a == "--type") {
      o.download_type = number("--type", 255);
    } else if (a == "--download-id") {
      o.download_id = number("--download-id", 0xFFFFFFFF);
    } else if (a == "--block") {
      o.block = number("--block", 60000);
    } else if (a == "--stall") {
      o.stall_ms = number("--stall", 3600000);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "k852-tool: unknown option %s\n", a.c_str());
      usage(stderr);
      return 2;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() < 2) {
    usage(stderr);
    return 2;
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!lansock::parse_addr(pos[1], 1628, &ip, &port)) {
    std::fprintf(stderr, "k852-tool: %s is not ADDR[:PORT]\n", pos[1].c_str());
    return 2;
  }
  // Made only after all options are parsed, because its methods read them through the reference.
  Tool t(o);
  std::string why;
  if (!t.open(&why)) {
    std::fprintf(stderr, "k852-tool: %s\n", why.c_str());
    return 2;
  }
  // pos[0] is the command and pos[1] the router; what follows belongs to the command. The size
  // check above makes begin() + 2 valid, and with exactly two words the list is empty.
  int r = run(t, o, pos[0], ip, port, std::vector<std::string>(pos.begin() + 2, pos.end()));
  std::fflush(stdout);
  return r;
}

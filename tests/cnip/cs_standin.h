// A scripted configuration server for the tests of the CEA-852 device,
// built on the CEA-852 codecs and a transport endpoint of the board.  It
// keeps one channel (members with their CRs, the CM and SL datetimes, the
// SL) and serves it as a test says: a registering device gets the DC of
// the channel (and becomes a member while the channel is open), requests
// for the CM, SL and member CRs are answered (cut into segments of the
// size set), a device's own CR is taken and acknowledged, and every change
// of the channel is pushed to the registered members as a new DC.  Each
// behaviour can be switched off, a hook sees every packet first, and every
// packet received is logged with its tick.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/cnip/cnip.h"
#include "firmware/cnip/cnip_demux.h"

namespace cstest {

using Bytes = std::vector<uint8_t>;

// A packet the stand-in received.
struct Rx {
  uint32_t tick = 0;
  uint8_t type = 0;
  cnip_addr peer{};
  Bytes pkt;  // header to the end of the packet
  Bytes payload;
  bool ext = false;  // carried an extension header
};

struct Member {
  cnip_addr addr{};  // as listed
  uint32_t cr_datetime = 0;
  Bytes cr;                 // its CR body, empty while none is known
  bool registered = false;  // registered with this server: gets the DC pushes
  uint32_t dc_datetime = 0;
  uint8_t cnip_flags = 0;  // DC bytes 4-7 as the member registered them
  uint8_t router_type = 0;
  uint8_t cea709_flags = 0;
  uint8_t node_type = 1;
  std::string name;
};

// A CR body: datetime, the unicast address, and `domains` domains (ids
// 1..n of length 1) with one subnet/node item each, `nids` node ids.
Bytes cr_body(uint32_t datetime, cnip_addr addr, int domains = 1, int nids = 1, uint8_t cea709_flags = 0);

class CsStandin {
 public:
  ~CsStandin();
  // Opens the endpoint on the board's address and the port; false when it
  // cannot.  `ip` is the address the server gives as its own.
  bool open(uint32_t ip, uint16_t port, const uint8_t* secret = nullptr);
  void close();
  // Forgets the channel and the log and takes the default behaviour.
  void reset();
  cnip_addr addr() const { return cnip_addr{ip_, port_, 0}; }

  // ---- the channel (change it only while the stand-in is idle or from a hook)
  uint32_t cm_datetime = 0x1000;
  uint32_t sl_datetime = 0;
  std::vector<cnip_addr> sl;
  uint16_t cto = 0;
  uint32_t ts_ip = 0;  // the time server the DC names (0: none)
  uint16_t ts_port = 0;
  std::vector<Member> members;
  Member* find(uint32_t ip, uint16_t port);
  Member& add_member(cnip_addr a, uint32_t cr_datetime = 0, Bytes cr = {});
  void remove_member(uint32_t ip, uint16_t port);
  // A new CM datetime (one above the last).
  void touch_cm() { ++cm_datetime; }
  // Sends the current DC to every registered member.
  void push();

  // ---- behaviour
  bool open_channel = true;  // a registering device becomes a member
  bool answer = true;        // answer CM, SL and CR requests
  bool take_crs = true;      // take and acknowledge members' own CRs
  bool push_dc = true;       // push a new DC to registered members after a change
  int refuse_reason = -1;    // >= 0: answer registrations with this ACK reason
  int piece = 504;           // bytes of the packet per segment
  bool one_segment = false;  // answer only the segment asked for, whatever the flags
  // Sees every packet before the stand-in; true: the test has handled it.
  std::function<bool(const Rx&)> hook;

  // ---- log
  std::vector<Rx> log() const;
  std::vector<Rx> log_of(uint8_t type) const;
  int count(uint8_t type) const;
  void clear_log();

  // ---- sending
  void send(const Bytes& pkt, cnip_addr to);
  void send_msg(cnip_msg* m, cnip_addr to);  // consumed
  void send_dc(const Member& m);
  void send_ack(cnip_addr to, uint8_t reason, uint16_t req_id = 0, uint8_t seg = 0);
  // The answer to a request, cut into segments of `piece` bytes when large.
  void send_answer(cnip_msg* m, cnip_addr to, const cnip_req& req);
  Bytes dc_pkt(const Member& m) const;  // a DC packet (0x71) for the member
  Bytes cm_body() const;
  Bytes sl_body() const;
  cnip_demux* endpoint() const { return di_; }

 private:
  static void received(cnip_msg* m, void* user);
  void serve(const Rx& rx, cnip_msg* m);
  void registration(const Rx& rx);
  void request(const Rx& rx);
  void own_cr(const Rx& rx, const uint8_t* body, int len);
  void segment(const Rx& rx, cnip_msg* m);

  cnip_demux* di_ = nullptr;
  bool pooled_ = false;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
  std::vector<Rx> log_;
  struct Collect {
    cnip_addr from;
    uint16_t req_id;
    void* ctx;  // cnip_sar_ctx
  };
  std::vector<Collect> collecting_;
};

}  // namespace cstest

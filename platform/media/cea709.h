// CEA-709 channels: the twisted pairs between the boards' Quenel ports.
//
// A channel is a medium shared by the endpoints attached to it under its
// name.  Every frame an endpoint sends (the frame bytes followed by their two
// CRC bytes, high byte first) reaches every other connected endpoint of the
// channel, unchanged: a bad CRC travels as it was sent.
//
// Pacing.  A channel has a bit rate, 0 (the default) meaning unpaced.  A
// paced frame occupies the channel for its length in bits divided by the bit
// rate of simulated time, after the frames already on the wire; it reaches
// the others when it has left the wire, and the sender's done callback runs
// then.  Unpaced frames take no simulated time but are still delivered from
// a timed event (the next scheduling point), never inside the sender's call.
// Receive and done callbacks run with the platform lock held.
//
// Between processes.  share() carries a channel's frames to and from the
// other processes that share a channel of the same name: each process binds
// a Unix datagram socket <dir>/<channel>/<pid>.<n>.sock (dir: runtime_dir())
// and sends the frames it puts on the wire to every other socket of the
// channel directory.  A datagram is "C709", a version byte, then records of
// a flags byte (0), the length (16 bits, high byte first) and the frame with
// its CRC: exactly one record in version 1, one or more in version 2.  The
// first frame of a burst of the CPU (from its leaving the idle loop to its
// waiting again) goes to each peer at once, in version 1; the frames after
// it in the same burst gather in version 2 datagrams, sent when the CPU
// waits and, while it is busy, at a look around once eight frames gathered
// or the first of them waited 200 us of wall time.  The CPU reads the
// datagrams when it waits (cpu_model.h watch_fd) and hands their frames to
// the local endpoints one at a time, so that the board takes each one as
// it would off the wire.  Frames from other processes were paced by their
// sender.
//
// Nothing the host queues is dropped: a peer whose socket is full gets what
// waits for it when it has room again, the frames that came meanwhile
// gathered in version 2 datagrams.  A peer may fall behind by kPeerSlack
// frames (a reader the host did not run for a while); beyond that the
// senders of frames that wait (their done callback) wait until every peer
// has them, so the sending port feels the back-pressure.  Only a peer that
// takes nothing for a second loses what waits for it (counted in
// frames_lost_between_processes) and from then on what does not fit, until
// it reads again.  The directory is watched for peers that come and go.
//
// While another process shares a channel, the board awaits input from
// outside: fast time then follows the wall clock over idle stretches
// instead of jumping.  A board alone on its shared channels jumps.
//
// Ring-wired channels.  The wire of a channel runs from end a (position 0)
// to end b (position kRingEnd), and an endpoint can attach at a position
// along it: a ring through the two ports of a redundant pair has one port at
// each end and the nodes in between.  Unbroken, the wire is one medium like
// any channel.  A break after position p cuts it between p and p + 1: the
// endpoints on either side form segments that no longer hear each other;
// mending joins them again.  An endpoint attached without a position is not
// on the wire: it hears every segment and every segment hears it (a probe
// on the whole ring).  The segments share the channel's pacing.  Between
// processes a frame's record carries its sender's position (flags bit 0,
// then the position, 16 bits, high byte first, after the length), and the
// breaks of a shared channel live in its directory, in the file "ring"
// (528 bytes, mapped by every process that needs them): "RING", version 1,
// three zero bytes, the number of breaks (u32, host order), four zero
// bytes, then one bit per position p below kRingEnd (byte 16 + p / 8, bit p
// mod 8), set while the wire is cut after p.  Breaks stay until mended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace media::cea709 {

struct Endpoint;
struct RingBits;

constexpr uint16_t kNoPosition = 0xFFFF;
constexpr uint16_t kRingEnd = 4095;  // end b; end a is position 0

// Called for every frame another endpoint sends (platform lock held).
using RxFn = void (*)(void* ctx, const uint8_t* frame, size_t length);
// Called when a frame has left the wire (platform lock held).
using DoneFn = void (*)(void* ctx);

constexpr size_t kMaxFrame = 8191 + 2;  // frame and CRC
// Frames a peer process may fall behind on a shared channel before the
// senders wait for it.
constexpr size_t kPeerSlack = 1024;

// The CRC of a frame as sent (CRC-16/GENIBUS: polynomial 0x1021, initial
// 0xFFFF, most significant bit first, complemented).
uint16_t crc16(const uint8_t* data, size_t length);
// The frame followed by its CRC, high byte first.
std::vector<uint8_t> with_crc(const uint8_t* frame, size_t length);

// Channel names are 1 to 64 of [A-Za-z0-9_.-], not starting with '.'.
bool valid_name(const std::string& name);

Endpoint* attach(const char* channel, RxFn rx, void* ctx, const char* name);
// Attaches at a position of the channel's wire (0..kRingEnd); null for a
// position beyond it.
Endpoint* attach_at(const char* channel, uint16_t position, RxFn rx, void* ctx, const char* name);
void detach(Endpoint* ep);
// Detaches every endpoint, stops sharing and forgets every channel.
void reset();

// Sends a frame (with its CRC) from the endpoint.  False (and no done call)
// for an empty frame or one above kMaxFrame bytes.
bool send(Endpoint* ep, const uint8_t* frame, size_t length, DoneFn done, void* done_ctx);
// A disconnected endpoint neither hears the channel nor reaches it (its
// frames still take their time and complete).
void set_connected(Endpoint* ep, bool connected);

// Cuts the channel's wire after position `after` (below kRingEnd), or
// mends that cut; on a shared channel for every process sharing it.  False
// for a position beyond the wire or when the ring's file cannot be had.
bool ring_break(const char* channel, uint16_t after);
bool ring_mend(const char* channel, uint16_t after);
// The cuts, in order of position.
std::vector<uint16_t> ring_breaks(const char* channel);

void set_bit_rate(const char* channel, uint32_t bits_per_second);
uint32_t bit_rate(const char* channel);
// Frames put on the wire of the channel in this process since the reset,
// and the simulated time up to which the wire is busy.
uint64_t frames_carried(const char* channel);
uint64_t busy_until_ns(const char* channel);

// ---- between processes ---------------------------------------------------------
// $BRISA_CEA709_DIR, else $XDG_RUNTIME_DIR/brisa-cea709, else
// /tmp/brisa-cea709-<uid>.
std::string runtime_dir();
void set_runtime_dir(const std::string& dir);
// What runtime_dir() follows, cheap to take and compare (no system call):
// equal stamps name the same directory.  The environment's variables are
// compared by the strings getenv returns (setenv makes a new one).
struct RuntimeDirStamp {
  uint64_t set = 0;  // set_runtime_dir calls so far
  const char* env[2] = {nullptr, nullptr};
  bool operator==(const RuntimeDirStamp&) const = default;
};
RuntimeDirStamp runtime_dir_stamp();
// Starts carrying the channel to other processes.  False with a message
// when the socket cannot be made.
bool share(const char* channel, std::string* error);
// Datagrams that could not be delivered to another process (its socket
// full or gone).
uint64_t frames_lost_between_processes();

// The datagram wire on its own, for host tools: a socket in the channel's
// directory, and one socket connected to each peer.
//
// A peer whose socket is full is waited for, up to kPeerWaitNs; one that
// took nothing for that long is deaf: the frame is lost, and from then on
// so is every frame that does not fit in its socket at once, until it takes
// one again.  Each is counted (in the wire's lost and in
// frames_lost_between_processes).
constexpr int64_t kPeerWaitNs = 1000000000;
// How wire_send waits for room: its clock (ns) and a wait of up to
// timeout_ns for the socket to have room (it may return sooner).  Null
// members: CLOCK_MONOTONIC and poll(2).  Tests give their own.
struct WireWait {
  int64_t (*now_ns)(void* ctx) = nullptr;
  void (*room)(void* ctx, int fd, int64_t timeout_ns) = nullptr;
  void* ctx = nullptr;
};
struct WireDatagram;
struct WireInbox;
struct WirePeer {
  std::string path;
  int fd = -1;
  std::vector<std::shared_ptr<WireDatagram>> backlog;  // oldest first
  size_t sent = 0;         // of the backlog
  size_t queued = 0;       // frames of the backlog not sent yet
  int64_t since_ns = 0;    // the backlog last moved (monotonic)
  bool deaf = false;       // took nothing for a second: what does not fit is lost
  bool watched = false;    // the CPU waits for room in its socket
};
struct Wire {
  int fd = -1;
  std::string channel;
  std::string dir;   // the channel's directory
  std::string path;  // this socket
  int notify_fd = -1;  // the directory's changes
  bool stale = true;   // peers to be looked up again
  std::vector<WirePeer> peers;
  int timer_fd = -1;   // for a backlog that does not move (shared channels)
  bool timer_armed = false;
  // The last datagram of the backlogs, open for more frames while no peer
  // has started to send it.
  std::shared_ptr<WireDatagram> tail;
  // Frames after the first of a burst of the CPU, gathered until it waits.
  std::shared_ptr<WireDatagram> batch;
  bool sent_in_stretch = false;
  std::shared_ptr<WireInbox> inbox;     // a datagram read, frames not yet taken
  uint16_t position = kNoPosition;      // of wire_send's frames, and where wire_recv listens
  RingBits* ring = nullptr;             // the channel's breaks, once mapped
  WireWait wait;                        // wire_send's, for a full peer
  uint64_t lost = 0;                    // frames wire_send could not give a peer
};
bool wire_open(Wire* w, const std::string& channel, std::string* error);
void wire_close(Wire* w);
// Puts the wire at a position of the channel's ring: its frames leave from
// there and it hears only its own segment.  False with a message when the
// ring's file cannot be had.
bool wire_at(Wire* w, uint16_t position, std::string* error);
// Breaks (or mends) the ring of the wire's channel after position `after`.
bool wire_ring_set(Wire* w, uint16_t after, bool broken, std::string* error);
std::vector<uint16_t> wire_ring_breaks(Wire* w);
// Sends one frame (with its CRC) to every other socket of the channel,
// waiting for a peer whose socket is full as said above; returns the number
// of sockets reached (those that lost it are not).
int wire_send(Wire* w, const uint8_t* frame, size_t length);
// Waits up to timeout_ms (-1 without limit) for a frame; the frame with its
// CRC in out.  Frames from beyond a break of the ring are passed over.
// False on timeout or error.
bool wire_recv(Wire* w, std::vector<uint8_t>* out, int timeout_ms);

// ---- Quenel ports ----------------------------------------------------------------
// Connects port controller `port` (hw/quenel.h) to the channel: what it
// sends goes out on an endpoint named after the port, what the others send
// reaches its receiver.  Connecting again moves the port.
Endpoint* connect_quenel(int port, const char* channel);
// The same at a position of the channel's ring.
Endpoint* connect_quenel_at(int port, const char* channel, uint16_t position);
void disconnect_quenel(int port);

// ---- an endpoint for tests -----------------------------------------------------
struct Tap {
  Endpoint* ep = nullptr;
  std::vector<std::vector<uint8_t>> frames;
};
void tap_attach(Tap* tap, const char* channel, const char* name = "tap");
void tap_attach_at(Tap* tap, const char* channel, uint16_t position, const char* name = "tap");
void tap_detach(Tap* tap);
std::vector<std::vector<uint8_t>> tap_frames(Tap* tap);
void tap_clear(Tap* tap);
// Sends a frame from the tap; with_crc adds the correct CRC.
bool tap_send(Tap* tap, const std::vector<uint8_t>& frame, bool add_crc = true);

// ---- a test station --------------------------------------------------------------
// The station of a board's production test: it answers a frame addressed
// to it (subnet 1, node 127, in the subnet/node form) with the same frame,
// the source (bytes 2-3) and the destination (bytes 4-5) exchanged, and
// its CRC made anew.  The frame is given and answered with its CRC; false
// for a frame that is not the station's.
bool station_answer(const uint8_t* frame, size_t length, std::vector<uint8_t>* answer);
// The station on a channel of this process; a silent one hears and does
// not answer.
struct Station {
  Endpoint* ep = nullptr;
  bool silent = false;
  uint64_t answered = 0;
};
void station_attach(Station* station, const char* channel);
void station_detach(Station* station);

}  // namespace media::cea709

/*
 * Brings up the stack with a router joining two ports and talks to it through a tap on each
 * channel. start runs the stack, then the router, then adds and starts the ports; the taps are
 * attached last, so they record none of the start-up traffic. ask sends a request, sleeps, and
 * picks the answer out of the frames that take drains. The callback logs, file_version and the
 * running transaction number are globals, so they carry over from one start to the next unless
 * reset.
 */
#include "tests/routing/router_fixture.h"

#include <gtest/gtest.h>

#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_stack.h"
#include "tests/tavro/wire_fixture.h"

namespace rtrtest {

std::vector<std::pair<int32_t, uint32_t>> errors;
std::vector<std::pair<int32_t, uint32_t>> statuses;
int32_t file_version = 7;

namespace {

void on_error(int32_t instance, uint32_t code, uintptr_t) { errors.emplace_back(instance, code); }
void on_status(int32_t port, uint32_t bits, uintptr_t) { statuses.emplace_back(port, bits); }

uint8_t g_tid;

}  // namespace

Router::~Router() {
  if (ta.ep != nullptr) media::cea709::tap_detach(&ta);
  if (tb.ep != nullptr) media::cea709::tap_detach(&tb);
}

tavrotest::Board board(const std::string& backing_file) {
  tavrotest::Board b = tavrotest::ports_board(backing_file);
  b.channel = "ra";
  b.channel2 = "rb";
  return b;
}

TavroRtrInitParams params(int32_t instances, int32_t groups, int32_t ports) {
  return TavroRtrInitParams{instances, groups, ports, on_error, on_status, nullptr, 0};
}

void start_stack() {
  ASSERT_EQ(tavrotest::start_stack(2,
                                    [](TavroInitParams& ip) {
                                      ip.w[TAVRO_IP_MARKER] = TAVRO_INIT_MARKER;
                                      ip.w[TAVRO_IP_FILE_VERSION] = file_version;
                                    }),
            0);
}

// A failed ASSERT returns from start alone: the caller goes on with a partly built Router. The
// destructor allows for that by detaching just the taps that have an endpoint.
void start(Router* r, bool configure, const TavroRtrInitParams& p) {
  errors.clear();
  statuses.clear();
  start_stack();
  ASSERT_EQ(TavroRtrInit(&p), 0);
  r->a = tavrotest::open_port("KdiPort1");
  r->b = tavrotest::open_port("KdiPort2");
  ASSERT_NE(r->a, 0u);
  ASSERT_NE(r->b, 0u);
  ASSERT_EQ(TavroRtrAddPort(r->a, 0, 0, TAVRO_RTR_PORT_PLAIN, 0), 0);
  ASSERT_EQ(TavroRtrAddPort(r->b, 0, 1, TAVRO_RTR_PORT_PLAIN, 0), 0);
  ASSERT_EQ(TavroStart(r->a, 0), 0);
  ASSERT_EQ(TavroStart(r->b, 0), 0);
  if (configure) {
    wiretest::configure(r->a, {1, 1});
    wiretest::configure(r->b, {2, 1});
  }
  media::cea709::tap_attach(&r->ta, "ra");
  media::cea709::tap_attach(&r->tb, "rb");
}

std::vector<Bytes> take(media::cea709::Tap* t) {
  std::vector<Bytes> out;
  for (Bytes f : media::cea709::tap_frames(t)) {
    if (f.size() >= 2) f.resize(f.size() - 2);
    out.push_back(f);
  }
  media::cea709::tap_clear(t);
  return out;
}

void send(media::cea709::Tap* t, const Bytes& frame) { ASSERT_TRUE(media::cea709::tap_send(t, frame)); }

Bytes ask(media::cea709::Tap* t, const Bytes& head, const Bytes& apdu, uint32_t ms) {
  // Steps through 1 to 15 and wraps, since 15 % 15 + 1 = 1; 0 is not used.
  g_tid = uint8_t(g_tid % 15 + 1);
  Bytes f = head;
  f.push_back(g_tid);
  f.insert(f.end(), apdu.begin(), apdu.end());
  take(t);
  send(t, f);
  tavrotest::sleep_ms(ms);
  static const uint32_t kAddr[4] = {3, 3, 4, 9}, kDomain[4] = {0, 1, 3, 6};
  for (const Bytes& r : take(t)) {
    if (r.size() < 2 || ((r[1] >> 4) & 3) != 1) continue;
    // For a second byte of 0x19, address format 2 and a one-byte domain give off = 2 + 4 + 1 = 7.
    // Format 2 takes two bytes more when the top bit of the source node byte is clear.
    uint32_t off = 2 + kAddr[(r[1] >> 2) & 3] + kDomain[r[1] & 3];
    if (((r[1] >> 2) & 3) == 2 && !(r[3] & 0x80)) off += 2;
    // The request carries 0 in this high nibble, so it can't be mistaken for its own answer, which
    // needs 2.
    if (r.size() <= off || (r[off] >> 4) != 2 || (r[off] & 0x0F) != g_tid) continue;
    return Bytes(r.begin() + off + 1, r.end());
  }
  return {};
}

Bytes to_a() { return {0x01, 0x19, 0x01, 0x94, 0x01, 0x81, 0x4B}; }
Bytes to_b() { return {0x01, 0x19, 0x02, 0x94, 0x02, 0x81, 0x4B}; }
Bytes hex(const char* text) { return wiretest::hex(text); }
void on_stack(const std::function<void()>& fn) { wiretest::on_stack(fn); }

}  // namespace rtrtest

// A two-port router on the test board: chip port 1 (channel "ra", router
// port 0, side 0) and chip port 2 (channel "rb", port 1, side 1) joined by
// one router instance, with a tap on each channel.  The halves are made
// nodes 1/1 (side 0) and 2/1 (side 1) of domain 4B; the taps speak as
// 1/20 on "ra" and 2/20 on "rb".
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "firmware/kdi/kdi.h"
#include "firmware/routing/router.h"
#include "platform/media/cea709.h"
#include "tests/tavro/tavro_fixture.h"

namespace rtrtest {

using Bytes = std::vector<uint8_t>;

struct Router {
  KdiHandle a = 0;
  KdiHandle b = 0;
  media::cea709::Tap ta;
  media::cea709::Tap tb;
  ~Router();
};

// What the error and status callbacks were called with.
extern std::vector<std::pair<int32_t, uint32_t>> errors;
extern std::vector<std::pair<int32_t, uint32_t>> statuses;

// The stack's file version for the next start (-1: bound to the build id).
extern int32_t file_version;

tavrotest::Board board(const std::string& backing_file = "");
TavroRtrInitParams params(int32_t instances = 1, int32_t groups = 0, int32_t ports = 2);
// The stack with two devices and the file version.
void start_stack();
// The stack with two devices and the router; both ports added and
// started; with configure the halves are configured nodes.
void start(Router* r, bool configure = true, const TavroRtrInitParams& p = params());
// The frames a tap saw since the last take, without their CRC.
std::vector<Bytes> take(media::cea709::Tap* t);
void send(media::cea709::Tap* t, const Bytes& frame);
// A request from the tap, answered within ms: the response APDU (code
// first), or empty.
Bytes ask(media::cea709::Tap* t, const Bytes& head, const Bytes& apdu, uint32_t ms = 40);
// Heads of requests from the taps to the halves: from 1/20 to 1/1 on
// "ra", from 2/20 to 2/1 on "rb".
Bytes to_a();
Bytes to_b();
Bytes hex(const char* text);
// Runs fn on the stack task.
void on_stack(const std::function<void()>& fn);

}  // namespace rtrtest

#include "tests/app/mgmt_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "firmware/tavro/escmod.h"
#include "firmware/tavro/tavro_pkt.h"
#include "tests/support/bytes.h"
#include "tests/tavro/tavro_fixture.h"
#include "tests/tavro/wire_fixture.h"

namespace mgmttest {

const Bytes kNotTaken = {0x3D, 0xEE};

namespace {

std::unique_ptr<wiretest::Nodes> g_tool;
Bytes g_ids[2];  // the unique ids of the nodes of ports 1 and 2

int last_handler(TavroMsgIn* r) {
  if (r->code != ESC_CODE && r->code != ESC_OK) return 1;
  TavroRespOut* resp = TavroAllocRespOut(r, 1, ESC_OK);
  if (resp == nullptr) return 1;
  resp->data[0] = 0xEE;
  TavroConfirmPacket(r);
  return 0;
}

Bytes head(int port) { return wiretest::to_id(g_ids[port - 1].data()); }

// The unique ids of the unconfigured nodes that answer a broadcast Query
// ID, each told to its port by the device index the stack's module 0x80
// answers for it (port 2 may sit on a channel of its own).
void learn_ids() {
  for (Bytes& id : g_ids) id.clear();
  wiretest::take_frames(g_tool.get());
  wiretest::send(g_tool.get(), wiretest::hex("0F 10 01 94 00 01 61 00"));
  tavrotest::sleep_ms(100);
  for (const Bytes& f : wiretest::take_frames(g_tool.get())) {
    // 00 18 00 80 01 94 21 <tid answer> 21, then the unique id.
    if (f.size() < 15 || f[7] != 0x21) continue;
    const Bytes id(f.begin() + 8, f.begin() + 14);
    const Bytes a = wiretest::ask(g_tool.get(), wiretest::to_id(id.data()), esc(0x80, {0x06}), 50);
    if (a.size() == 5 && a[0] == 0x3D && a[1] < 2) g_ids[a[1]] = id;
  }
  if (g_ids[0].empty()) std::abort();
}

}  // namespace

void attach(const std::string& channel) {
  g_tool = std::make_unique<wiretest::Nodes>();
  media::cea709::tap_attach(&g_tool->tap, channel.c_str());
  static bool registered = false;
  wiretest::on_stack([] { registered = ESCRegisterNmModule(ESC_HANDLERS_ONLY, 0, nullptr, last_handler) != 0; });
  if (!registered) std::abort();
  learn_ids();
}

void detach() { g_tool.reset(); }

Bytes hex(const char* text) { return wiretest::hex(text); }

Bytes esc(uint8_t module, const Bytes& args, uint8_t code) {
  Bytes a{code, module};
  testbytes::append(a, args);
  uint8_t sum = 0;
  for (size_t i = 1; i < a.size(); ++i) sum = uint8_t(sum + a[i]);
  a.push_back(uint8_t(-sum));
  return a;
}

Bytes ask(int port, const Bytes& apdu, uint32_t ms) { return wiretest::ask(g_tool.get(), head(port), apdu, ms); }

void tell(int port, const Bytes& apdu, uint32_t ms) { wiretest::tell(g_tool.get(), head(port), apdu, ms); }

std::string hx(const Bytes& b) {
  std::string s;
  char x[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(x, sizeof x, i == 0 ? "%02X" : " %02X", b[i]);
    s += x;
  }
  return s;
}

}  // namespace mgmttest

// The firmware push module against a scripted application callback and
// tools: a download in windows with its STALL and resume, the refusals
// that leave the session alone, the failure and its timeout, and the
// buffer that outlives a shutdown while the application holds it.
#include <cstring>

#include "firmware/k852/k852_be_download.h"
#include "tests/k852/k852_fixture.h"

namespace k852test {
namespace {

using devtest::sleep_ms;

// ---------------------------------------------------------------- the scripted application

struct Call {
  k852_fmw_push push;
  Bytes data;
};

struct App {
  std::vector<Call> calls;
  int32_t start_result = 0x10000;
  int32_t full_result = 0;   // 0: hold the buffer until a resume
  const uint8_t* held = nullptr;
  uint32_t held_len = 0;
  int controls(uint8_t control) const {
    int n = 0;
    for (const Call& c : calls) n += c.push.control == control ? 1 : 0;
    return n;
  }
};
App g_app;

int32_t app_cb(void*, k852_fmw_push* p, void*) {
  Call c{*p, p->length != 0 ? Bytes(p->data, p->data + p->length) : Bytes{}};
  c.push.data = nullptr;
  g_app.calls.push_back(c);
  if (p->control == K852_FMW_START) return g_app.start_result;
  if (p->control == K852_FMW_ABORT) return 0;
  g_app.held = p->data;
  g_app.held_len = p->length;
  return g_app.full_result;
}

// ---------------------------------------------------------------- requests and answers

uint16_t g_req = 0x200;

Bytes push_pkt(uint32_t session, uint8_t control, uint32_t position, const Bytes& data = {}, uint8_t type = 0,
               uint32_t id = 1) {
  k852_fmw_push p{session, id, ++g_req, 0x77, control, type, position, uint32_t(data.size()),
                  const_cast<uint8_t*>(data.data())};
  Bytes b(size_t(K852_FMW_PUSH_REQ_FIXED) + data.size());
  EXPECT_EQ(k852_fmw_push_req_to_buffer(&p, b.data(), int(b.size())), int(b.size()));
  Bytes pkt = k852_pkt(K852_PKT_FMW_PUSH, b);
  cnip_wr32(pkt.data() + 8, session);
  return pkt;
}

struct Answer {
  uint32_t session;
  uint8_t status;
  uint32_t window;
  uint16_t req_id;
  uint8_t echo;
};
Answer answer_of(const Pkt& p) {
  k852_fmw_push r{};
  Bytes b = p.payload();
  EXPECT_EQ(k852_buffer_to_fmw_push_res(b.data(), int(b.size()), &r), K852_FMW_PUSH_RES_SIZE);
  return Answer{cnip_rd32(p.bytes.data() + 8), r.control, r.position, r.request_id, r.echo};
}

void send_to(Peer& p, cnip_addr to, const Bytes& pkt) { p.send(pkt, to); }
void send_to(TcpTool& t, cnip_addr, const Bytes& pkt) { t.send(pkt); }

// Sends and waits for the next answer: its status, -1 for none in 300 ms.
template <class Tool>
int ask(Tool& p, cnip_addr to, const Bytes& pkt, uint32_t* window = nullptr) {
  const size_t n = p.count(K852_PKT_FMW_PUSH_RES);
  send_to(p, to, pkt);
  for (int t = 0; t < 300; t += 5) {
    if (p.count(K852_PKT_FMW_PUSH_RES) > n) {
      Answer a = answer_of(p.of(K852_PKT_FMW_PUSH_RES).back());
      if (window != nullptr) *window = a.window;
      return a.status;
    }
    sleep_ms(5);
  }
  return -1;
}

Bytes block(uint32_t at, uint32_t n) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = uint8_t((at + i) * 7 + 1);
  return b;
}

k852_dl_module* module_of(k852_bectx* be) {
  cnip_mod_registry* reg = k852_be_module_ctx(be);
  for (uint32_t i = 0; reg != nullptr && i < reg->count; ++i) {
    if (reg->modules[i].cb == k852_be_download_process_event) return static_cast<k852_dl_module*>(reg->modules[i].user);
  }
  return nullptr;
}
uint32_t state_of(k852_bectx* be) {
  k852_dl_module* m = module_of(be);
  return m != nullptr ? m->session.state : 99;
}

class Push : public K852Test {
 protected:
  void SetUp() override {
    K852Test::SetUp();
    g_app = App{};
  }
  // The device with TCP on its port, as blocks of 4096 need.
  cnip_ccrtr_inst* tcp_device() { return registered(CNIP_IF_VOLATILE | CNIP_IF_FIXED_CS | CNIP_IF_TCP); }
  k852_bectx* pushing(cnip_ccrtr_inst* h) {
    k852_bectx* be = start_be(h);
    EXPECT_EQ(k852_be_download_init(be), 0);
    EXPECT_EQ(k852_be_register_download_cb(be, nullptr, app_cb, nullptr), 0);
    return be;
  }
  // Fills the first window with 16 blocks of 4096: 15 answered, the 16th
  // held.
  void fill_window(TcpTool& tool, uint32_t session) {
    for (uint32_t i = 0; i < 15; ++i) {
      uint32_t w = 0;
      ASSERT_EQ(ask(tool, dev(), push_pkt(session, K852_FMW_DATA, i * 4096, block(i * 4096, 4096)), &w), 0) << i;
      EXPECT_EQ(w, 0x10000 - (i + 1) * 4096);
    }
    EXPECT_EQ(ask(tool, dev(), push_pkt(session, K852_FMW_DATA, 15 * 4096, block(15 * 4096, 4096))), -1);
  }
};

TEST_F(Push, AFileInWindowsStallsWhileTheApplicationWritesAndEndsWithItsStatus) {
  run([&] {
    cnip_ccrtr_inst* h = tcp_device();
    k852_bectx* be = pushing(h);
    ASSERT_NE(be, nullptr);
    // A second callback is refused; none removes the first.
    EXPECT_EQ(k852_be_register_download_cb(be, nullptr, app_cb, nullptr), -1);
    {
      TcpTool tool(cstest::addr(3), host_, devtest::kDevPort);
      uint32_t w = 0;
      ASSERT_EQ(ask(tool, dev(), push_pkt(0x5150, K852_FMW_START, 300000), &w), 0);
      EXPECT_EQ(w, 0x10000u);
      Answer a = answer_of(tool.of(K852_PKT_FMW_PUSH_RES).back());
      EXPECT_EQ(a.session, 0x5150u);
      EXPECT_EQ(a.req_id, g_req);
      EXPECT_EQ(a.echo, 0x77);
      ASSERT_EQ(g_app.calls.size(), 1u);
      EXPECT_EQ(g_app.calls[0].push.position, 300000u);
      EXPECT_EQ(g_app.calls[0].push.session_id, 0x5150u);

      fill_window(tool, 0x5150);
      EXPECT_EQ(state_of(be), K852_DL_STALL);
      ASSERT_EQ(g_app.calls.size(), 2u);
      EXPECT_EQ(g_app.calls[1].push.position, 0u);
      EXPECT_EQ(g_app.calls[1].data, block(0, 0x10000));
      // Blocks while the application writes get no answer; nor does the
      // session time out while it holds the buffer.
      EXPECT_EQ(ask(tool, dev(), push_pkt(0x5150, K852_FMW_DATA, 0x10000, block(0x10000, 16))), -1);
      sleep_ms(25000);
      EXPECT_EQ(state_of(be), K852_DL_STALL);
      EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 0);

      // The resume answers the latest request with the next window.
      const size_t n = tool.count(K852_PKT_FMW_PUSH_RES);
      EXPECT_EQ(k852_be_download_resume(be, 0, 1, 0x8000, K852_FMW_ST_OK), 0);
      ASSERT_TRUE(tool.wait(K852_PKT_FMW_PUSH_RES, n + 1));
      a = answer_of(tool.of(K852_PKT_FMW_PUSH_RES).back());
      EXPECT_EQ(a.status, 0);
      EXPECT_EQ(a.window, 0x8000u);
      EXPECT_EQ(a.echo, 0);
      EXPECT_EQ(a.session, 0x5150u);
      // The next window starts where the first ended and has the new size.
      EXPECT_EQ(ask(tool, dev(), push_pkt(0x5150, K852_FMW_DATA, 0x8000, block(0, 16))), K852_FMW_ST_REFUSED);
      ASSERT_EQ(ask(tool, dev(), push_pkt(0x5150, K852_FMW_LAST, 0x10000, block(0x10000, 100))), -1);
      EXPECT_EQ(g_app.calls.back().push.position, 0x10000u);
      EXPECT_EQ(g_app.calls.back().data, block(0x10000, 100));
      // The image passed: the session ends with 3 and is gone.
      EXPECT_EQ(k852_be_download_resume(be, 0, 1, 0x10000, K852_FMW_ST_ENDED), 0);
      ASSERT_TRUE(tool.wait(K852_PKT_FMW_PUSH_RES, n + 3));
      EXPECT_EQ(answer_of(tool.of(K852_PKT_FMW_PUSH_RES).back()).status, K852_FMW_ST_ENDED);
      EXPECT_EQ(state_of(be), K852_DL_FREE);
      EXPECT_EQ(k852_be_download_resume(be, 0, 1, 0x10000, K852_FMW_ST_OK), -1);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(Push, RequestsThatDoNotFitTheSessionAreRefusedAndTheSessionGoesOn) {
  run([&] {
    cnip_ccrtr_inst* h = tcp_device();
    k852_bectx* be = pushing(h);
    ASSERT_NE(be, nullptr);
    {
      TcpTool tool(cstest::addr(3), host_, devtest::kDevPort);
      TcpTool other_port(cstest::addr(3), host_, devtest::kDevPort);
      TcpTool other_host(cstest::addr(4), host_, devtest::kDevPort);
      // Nothing to push into yet.
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_DATA, 0, block(0, 8))), K852_FMW_ST_REFUSED);
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_START, 1000, block(0, 8))), K852_FMW_ST_REFUSED);
      g_app.start_result = -1;
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_START, 1000, {}, 1)), K852_FMW_ST_REFUSED);
      g_app.start_result = 0x10000;
      EXPECT_EQ(g_app.calls.size(), 1u);  // the start with data never reached it
      ASSERT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_START, 100000), nullptr), 0);
      ASSERT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_DATA, 0, block(0, 4096))), 0);

      struct Bad {
        const char* what;
        TcpTool* from;
        Bytes pkt;
      };
      const Bad bad[] = {
          {"another port of the host", &other_port, push_pkt(9, K852_FMW_DATA, 4096, block(4096, 16))},
          {"another host", &other_host, push_pkt(9, K852_FMW_DATA, 4096, block(4096, 16))},
          {"another session", &tool, push_pkt(10, K852_FMW_DATA, 4096, block(4096, 16))},
          {"a replayed block", &tool, push_pkt(9, K852_FMW_DATA, 0, block(0, 4096))},
          {"a gap", &tool, push_pkt(9, K852_FMW_DATA, 4100, block(4100, 16))},
          {"another download id", &tool, push_pkt(9, K852_FMW_DATA, 4096, block(4096, 16), 0, 2)},
          {"an abort of another host", &other_host, push_pkt(9, K852_FMW_ABORT, 4096)},
      };
      for (const Bad& b : bad) EXPECT_EQ(ask(*b.from, dev(), b.pkt), K852_FMW_ST_REFUSED) << b.what;
      // A start beside the session is not answered.
      EXPECT_EQ(ask(other_host, dev(), push_pkt(11, K852_FMW_START, 1000, {}, 0, 5)), -1);
      EXPECT_EQ(g_app.calls.size(), 2u);
      // Nothing of it was stored: the session takes the next block.
      uint32_t w = 0;
      ASSERT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_DATA, 4096, block(4096, 16)), &w), 0);
      EXPECT_EQ(w, 0x10000u - 4096 - 16);
      // The tool's abort reaches the application and frees the slot.
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_ABORT, 4112)), -1);
      EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 1);
      EXPECT_EQ(state_of(be), K852_DL_FREE);

      // A block that claims more data than came: refused, nothing taken.
      ASSERT_EQ(ask(tool, dev(), push_pkt(12, K852_FMW_START, 100000)), 0);
      Bytes cut = push_pkt(12, K852_FMW_DATA, 0, block(0, 64));
      cut.resize(cut.size() - 10);
      cnip_wr16(cut.data(), uint16_t(cut.size()));
      EXPECT_EQ(ask(tool, dev(), cut), K852_FMW_ST_REFUSED);
      ASSERT_EQ(ask(tool, dev(), push_pkt(12, K852_FMW_DATA, 0, block(0, 64)), &w), 0);
      EXPECT_EQ(w, 0x10000u - 64);
    }
    stop_be(be);
    stop(h);
  });
}

TEST_F(Push, AFailedSessionWaitsForAnAbortOrTwentySeconds) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = pushing(h);
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      g_app.start_result = 100;
      ASSERT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_START, 1000)), 0);
      const uint32_t t0 = devtest::now();
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_DATA, 0, block(0, 101))), K852_FMW_ST_FAILED);
      EXPECT_EQ(state_of(be), K852_DL_FAIL);
      // What the tool sends meanwhile is not answered and does not keep
      // the session.
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_DATA, 0, block(0, 10))), -1);
      sleep_ms(12000);
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_DATA, 0, block(0, 10))), -1);
      for (uint32_t t = 0; t < 25000 && g_app.controls(K852_FMW_ABORT) == 0; t += 100) sleep_ms(100);
      const uint32_t took = devtest::now() - t0;
      EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 1);
      EXPECT_GE(took, 19000u);
      EXPECT_LE(took, 20500u);
      EXPECT_EQ(state_of(be), K852_DL_FREE);

      // The application failing a full buffer: 1, with its result.
      g_app.full_result = -5;
      ASSERT_EQ(ask(tool, dev(), push_pkt(10, K852_FMW_START, 1000)), 0);
      uint32_t w = 0;
      EXPECT_EQ(ask(tool, dev(), push_pkt(10, K852_FMW_DATA, 0, block(0, 100)), &w), K852_FMW_ST_FAILED);
      EXPECT_EQ(w, uint32_t(-5) & 0xFFFFFFu);
      EXPECT_EQ(ask(tool, dev(), push_pkt(10, K852_FMW_ABORT, 100)), -1);
      EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 2);
      EXPECT_EQ(state_of(be), K852_DL_FREE);

      // A tool that stops: aborted 20 s after its last plain block.
      ASSERT_EQ(ask(tool, dev(), push_pkt(11, K852_FMW_START, 1000)), 0);
      sleep_ms(15000);
      ASSERT_EQ(ask(tool, dev(), push_pkt(11, K852_FMW_DATA, 0, block(0, 10))), 0);
      sleep_ms(15000);
      EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 2);
      sleep_ms(6000);
      EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 3);
      const Call& abort = g_app.calls.back();
      EXPECT_EQ(abort.push.session_id, 11u);
      EXPECT_EQ(abort.push.download_id, 1u);
      EXPECT_TRUE(abort.data.empty());
    }
    stop_be(be);
    stop(h);
  });
}

int locked() { return 1; }

TEST_F(Push, WhileTheConfigurationIsLockedOnAChannelWithoutMd5NoDownloadStarts) {
  run([&] {
    cnip_ccrtr_inst* h = registered();
    k852_bectx* be = pushing(h);
    ASSERT_NE(be, nullptr);
    k852_be_set_config_lock(locked);
    {
      Peer tool(cstest::addr(3), 0);
      EXPECT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_START, 1000)), K852_FMW_ST_REFUSED);
      EXPECT_TRUE(g_app.calls.empty());
    }
    k852_be_set_config_lock(nullptr);
    stop_be(be);
    stop(h);
  });
}

TEST_F(Push, AShutdownTellsTheApplicationAndKeepsTheBufferItHolds) {
  run([&] {
    cnip_ccrtr_inst* h = tcp_device();
    k852_bectx* be = pushing(h);
    ASSERT_NE(be, nullptr);
    {
      TcpTool tool(cstest::addr(3), host_, devtest::kDevPort);
      ASSERT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_START, 300000)), 0);
      fill_window(tool, 9);
      ASSERT_EQ(state_of(be), K852_DL_STALL);
      ASSERT_EQ(g_app.held_len, 0x10000u);
    }
    stop_be(be);
    EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 1);
    // The application's flashing thread still reads the buffer (under ASan
    // a freed one fails here), then resumes a session that is gone.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < g_app.held_len; ++i) sum += g_app.held[i];
    Bytes expect = block(0, 0x10000);
    uint32_t want = 0;
    for (uint8_t b : expect) want += b;
    EXPECT_EQ(sum, want);
    EXPECT_EQ(k852_be_download_resume(be, 0, 1, 0x10000, K852_FMW_ST_OK), -1);

    // A session in ACTV: the shutdown aborts it as well.
    g_app = App{};
    be = pushing(h);
    ASSERT_NE(be, nullptr);
    {
      Peer tool(cstest::addr(3), 0);
      ASSERT_EQ(ask(tool, dev(), push_pkt(9, K852_FMW_START, 300000)), 0);
    }
    stop_be(be);
    EXPECT_EQ(g_app.controls(K852_FMW_ABORT), 1);
    stop(h);
  });
}

}  // namespace
}  // namespace k852test

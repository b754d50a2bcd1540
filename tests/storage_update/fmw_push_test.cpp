// The K852 firmware push glue with a fake back-end: the test's task plays
// the back-end's thread, calls KArm852FmwCb as the download service does
// and waits for each resume, which the fake records.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "firmware/board/startup.h"
#include "firmware/k852/k852_be_download.h"
#include "firmware/storage/fmw_update.h"
#include "tests/storage_update/fmw_fixture.h"

using fmwtest::Board;
using fmwtest::image;

namespace {

struct Resume {
  void* be;
  uint8_t type;
  uint32_t id;
  uint32_t window;
  uint8_t status;
};

std::vector<Resume> g_resumes;
rtems_id g_resumed = 0;
int g_backend = 0;  // its address is the back-end context
int g_resume_result = 0;  // -1: the back-end has no such session any more

int fake_resume(void* be, uint8_t type, uint32_t id, uint32_t window, uint8_t status) {
  g_resumes.push_back({be, type, id, window, status});
  rtems_semaphore_release(g_resumed);
  return g_resume_result;
}

// The glue as a fresh board has it, resuming the fake.
void fresh_glue() {
  bsp_reset_modules();
  g_resumes.clear();
  g_resume_result = 0;
  ASSERT_EQ(rtems_semaphore_create(rtems_build_name('R', 'S', 'U', 'M'), 0, RTEMS_COUNTING_SEMAPHORE | RTEMS_FIFO, 0,
                                   &g_resumed),
            RTEMS_SUCCESSFUL);
  fmw_update_set_resume_fn(fake_resume);
}

k852_fmw_push request(uint8_t control, uint32_t session = 7, uint32_t position = 0, uint8_t* data = nullptr,
                      uint32_t length = 0) {
  k852_fmw_push p{};
  p.session_id = session;
  p.download_id = FMW_PUSH_ID;
  p.control = control;
  p.type = FMW_PUSH_TYPE;
  p.position = position;
  p.length = length;
  p.data = data;
  return p;
}

// Hands a piece over and waits for its resume; the resume's status, or -1
// when the callback refused the piece.
int push_piece(std::vector<uint8_t>& file, size_t at, size_t n, bool last, uint32_t session = 7) {
  k852_fmw_push p = request(last ? K852_FMW_LAST : K852_FMW_DATA, session, uint32_t(at), file.data() + at, uint32_t(n));
  if (KArm852FmwCb(&g_backend, &p, nullptr) != 0) return -1;
  EXPECT_EQ(fmw_push_state(), 2u);  // no second piece until this one is written
  EXPECT_EQ(rtems_semaphore_obtain(g_resumed, RTEMS_WAIT, 600000), RTEMS_SUCCESSFUL);
  return g_resumes.empty() ? -2 : g_resumes.back().status;
}

// The whole file in pieces of the push window: the resume statuses.
std::vector<int> push_file(std::vector<uint8_t>& file, uint32_t announced = 0) {
  std::vector<int> statuses;
  k852_fmw_push start = request(K852_FMW_START, 7, announced != 0 ? announced : uint32_t(file.size()));
  EXPECT_EQ(KArm852FmwCb(&g_backend, &start, nullptr), int32_t(FMW_PUSH_WINDOW));
  for (size_t at = 0; at < file.size(); at += FMW_PUSH_WINDOW) {
    size_t n = std::min<size_t>(FMW_PUSH_WINDOW, file.size() - at);
    int st = push_piece(file, at, n, at + n == file.size());
    statuses.push_back(st);
    if (st != K852_FMW_ST_OK) break;
  }
  return statuses;
}

TEST(FmwPush, EveryPieceIsWrittenThenResumedAndTheLastEndsTheDownload) {
  // 64 KB pieces on the bottom-boot chip cross its 8 and 32 KB sectors.
  fmwtest::run(fmwtest::Layout{}, [&](Board& b) {
    fresh_glue();
    auto file = image(200000, 1);
    EXPECT_EQ(push_file(file), (std::vector<int>{0, 0, 0, 3}));
    ASSERT_EQ(g_resumes.size(), 4u);
    for (const Resume& r : g_resumes) {
      EXPECT_EQ(r.be, &g_backend);
      EXPECT_EQ(r.type, FMW_PUSH_TYPE);
      EXPECT_EQ(r.id, FMW_PUSH_ID);
      EXPECT_EQ(r.window, FMW_PUSH_WINDOW);
    }
    EXPECT_EQ(fmw_push_state(), 0u);
    EXPECT_TRUE(b.holds(2, file));
    KbfHeader h{};
    auto back = b.peek(b.offset(2), file.size());
    EXPECT_EQ(kbf_read(&h, back.data(), uint32_t(file.size()), 0), 0);
    EXPECT_TRUE(b.files_intact());
  });
}

TEST(FmwPush, RefusedRequestsAndAnAbortThatClosesTheUpdate) {
  fmwtest::Layout l;
  l.files = false;
  fmwtest::run(l, [&](Board& b) {
    fresh_glue();
    auto before = b.flash();
    uint8_t byte = 0;
    k852_fmw_push p = request(K852_FMW_START, 7, 5000);
    p.type = 1;
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);
    p = request(K852_FMW_START, 7, 5000);
    p.download_id = 2;
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);
    p = request(4);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);
    EXPECT_EQ(KArm852FmwCb(&g_backend, nullptr, nullptr), -1);
    p = request(K852_FMW_DATA, 7, 0, &byte, 1);  // no download open
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);
    p = request(K852_FMW_ABORT);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);

    p = request(K852_FMW_START, 7, 5000);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), int32_t(FMW_PUSH_WINDOW));
    EXPECT_EQ(fmw_push_state(), 1u);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);  // one download at a time
    p = request(K852_FMW_LAST, 8, 0, &byte, 1);            // another session
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);
    p = request(K852_FMW_ABORT, 8);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), -1);
    p = request(K852_FMW_ABORT, 7);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), 0);
    EXPECT_EQ(fmw_push_state(), 0u);
    // Closed: a new download may start.
    p = request(K852_FMW_START, 9, 5000);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), int32_t(FMW_PUSH_WINDOW));
    p = request(K852_FMW_ABORT, 9);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &p, nullptr), 0);
    EXPECT_TRUE(g_resumes.empty());
    EXPECT_TRUE(b.flash() == before);
  });
}

TEST(FmwPush, AFailedPieceResumesWithStatusOneAndClosesTheUpdate) {
  fmwtest::Layout l;
  l.files = false;
  fmwtest::run(l, [&](Board& b) {
    fresh_glue();
    auto before = b.flash();
    auto foreign = fmwtest::pattern(150000, 3);
    EXPECT_EQ(push_file(foreign), (std::vector<int>{1}));
    EXPECT_EQ(fmw_push_state(), 0u);
    EXPECT_TRUE(b.flash() == before);  // refused before anything was erased
    // More data than the start announced: the piece that holds more fails.
    auto longer = image(70000, 4);
    longer.resize(80000, 0);
    EXPECT_EQ(push_file(longer, 70000), (std::vector<int>{0, 1}));
    // An image damaged in its data: the last piece reports the failure.
    auto damaged = image(150000, 5);
    damaged[140000] ^= 1;
    EXPECT_EQ(push_file(damaged), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(fmw_push_state(), 0u);
    // And the next one is taken.
    auto good = image(100000, 6);
    EXPECT_EQ(push_file(good), (std::vector<int>{0, 3}));
    EXPECT_TRUE(b.holds(2, good));
  });
}

TEST(FmwPush, APieceWrittenForASessionThatEndedMeanwhileClosesTheUpdate) {
  // The back-end aborted the session while the piece was written: its
  // resume finds none, and the update must not wait for more data.
  fmwtest::run(fmwtest::Layout{}, [&](Board&) {
    fresh_glue();
    auto file = image(200000, 7);
    k852_fmw_push start = request(K852_FMW_START, 7, uint32_t(file.size()));
    ASSERT_EQ(KArm852FmwCb(&g_backend, &start, nullptr), int32_t(FMW_PUSH_WINDOW));
    g_resume_result = -1;
    EXPECT_EQ(push_piece(file, 0, FMW_PUSH_WINDOW, false), K852_FMW_ST_OK);
    for (int t = 0; t < 100 && fmw_push_state() != 0; ++t) rtems_task_wake_after(10);
    EXPECT_EQ(fmw_push_state(), 0u);
    // Closed: the next download opens.
    g_resume_result = 0;
    k852_fmw_push again = request(K852_FMW_START, 8, uint32_t(file.size()));
    EXPECT_EQ(KArm852FmwCb(&g_backend, &again, nullptr), int32_t(FMW_PUSH_WINDOW));
    k852_fmw_push abort = request(K852_FMW_ABORT, 8);
    EXPECT_EQ(KArm852FmwCb(&g_backend, &abort, nullptr), 0);
  });
}

}  // namespace

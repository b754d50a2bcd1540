// The device's stored context on a board with its flash: the area's bytes,
// a restart that comes back with its lists, member CRs and session without
// asking the server again, damaged contexts and files, the rate limit.
#include "firmware/cnip/cnip_cc_nvctx.h"

#include "firmware/cnip/cnip_nvblm.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "tests/cnip/cnip_store_board.h"
#include "tests/cnip/device_fixture.h"
#include "tests/support/bytes.h"

namespace devtest {
namespace {

using storetest::file_bytes;
using storetest::put_file;

constexpr uint32_t kArea = CNIP_NVCTX_AREA_BASE;
constexpr uint32_t kCrFile = CNIP_NVCTX_CR_FILE_BASE;
constexpr uint32_t kStored = CNIP_IF_FIXED_CS | CNIP_IF_CR_FILE;

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t le16(const Bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// The context as stored: the area file without the NV area's own header.
Bytes stored_context() {
  storetest::settle();
  Bytes f = file_bytes(kArea);
  if (f.size() < OSSI_NVMEM_HDR) return {};
  return Bytes(f.begin() + OSSI_NVMEM_HDR, f.end());
}

// An area file holding the context bytes.
Bytes area_file(const Bytes& ctx) {
  Bytes f(OSSI_NVMEM_HDR, 0);
  uint32_t words[3] = {OSSI_NVMEM_MAGIC, 0, uint32_t(ctx.size())};
  for (int w = 0; w < 3; ++w) {
    for (int i = 0; i < 4; ++i) f[size_t(4 * w + i)] = uint8_t(words[w] >> (8 * i));
  }
  testbytes::append(f, ctx);
  return f;
}

int records(cnip_nvblm* f) {
  int total = 0;
  cnip_nvblm_dir(f, nullptr, 0, &total);
  return total;
}

class NvCtxTest : public DeviceTest {
 protected:
  // A channel of the device and two members with CRs and an SL entry.
  void channel() {
    a_ = far_member(1);
    b_ = far_member(2);
    cs_.add_member(a_, 0x300, cstest::cr_body(0x300, a_, 1, 1));
    cs_.add_member(b_, 0x301, cstest::cr_body(0x301, b_, 2, 3));
    cs_.sl_datetime = 0x900;
    cs_.sl = {a_};
  }
  void with_flash(const std::function<void()>& body) {
    run([&] {
      storetest::StoreBoard board;
      body();
    });
  }
  cnip_addr a_{}, b_{};
};

TEST(NvCtxLayout, TheCrRecordIsTheMultipleOf128AboveTheCrAndItsHead) {
  EXPECT_EQ(cnip_nvctx_tlv_len(112), 128);  // 1 node id, 1 item, 1 domain
  EXPECT_EQ(cnip_nvctx_tlv_len(100), 128);  // 1 domain
  EXPECT_EQ(cnip_nvctx_tlv_len(124), 256);  // 16 node ids and items, no domain
  EXPECT_EQ(cnip_nvctx_tlv_len(123), 128);
}

TEST(NvCtxLayout, TheMembershipDiffersByCountOrAnEntrysAddressInOrder) {
  testenv::run_in_executive([] {
    cnip_ccrtr_inst inst{};
    inst.tag = CNIP_CCRTR_TAG;
    cnip_cm_entry e[2] = {{0x0A000001, 1628, 0, 5}, {0x0A000002, 1628, 0, 6}};
    inst.cm.entries = e;
    inst.cm.count = 2;
    inst.cm.capacity = 2;
    Bytes img(CNIP_NVCTX_HEAD + 24, 0);
    img[136] = 2;
    img[140] = 2;
    for (int i = 0; i < 2; ++i) {
      size_t at = CNIP_NVCTX_HEAD + 12 * size_t(i);
      for (int k = 0; k < 4; ++k) img[at + size_t(k)] = uint8_t(e[i].ip >> (8 * k));
      img[at + 4] = uint8_t(1628 & 0xFF);
      img[at + 5] = uint8_t(1628 >> 8);
    }
    inst.nv_image = img.data();
    inst.nv_image_size = int32_t(img.size());
    EXPECT_EQ(cnip_ccrtr_nvctx_cm_changed(&inst, img.data()), 0) << "CR datetimes do not count";
    e[1].port = 1629;
    EXPECT_EQ(cnip_ccrtr_nvctx_cm_changed(&inst, img.data()), 1);
    e[1].port = 1628;
    inst.cm.count = 1;
    EXPECT_EQ(cnip_ccrtr_nvctx_cm_changed(&inst, img.data()), 1);
    inst.cm.count = 2;
    img[152] = 200;  // an SL capacity that puts the CM past the image
    EXPECT_EQ(cnip_ccrtr_nvctx_cm_changed(&inst, img.data()), 1);
    inst.nv_image = nullptr;
  });
}

TEST_F(NvCtxTest, AFirstStartStoresTheContextInItsLayoutAndARestartComesBackWithIt) {
  with_flash([&] {
    channel();
    cnip_ccrtr_inst* h = registered(kStored);
    ASSERT_EQ(h->cm.count, 3);
    ASSERT_EQ(h->cr_members_cnt, 2);
    sleep_ms(CNIP_CCRTR_SYNCTO_S * 1000);  // the routine SL update reaches the flash with the next window
    Bytes ctx = stored_context();
    ASSERT_GE(ctx.size(), size_t(CNIP_NVCTX_HEAD));
    // The head.
    uint32_t stored_session = le32(ctx, 0);
    EXPECT_EQ(stored_session, h->session_id);
    EXPECT_EQ(ctx[6], 0xFF);
    EXPECT_EQ(ctx[7], 0xFF);
    EXPECT_EQ(le32(ctx, 8), h->dc.datetime);
    EXPECT_EQ(le32(ctx, 8 + 28), cs_.addr().ip) << "CS IP in the DC";
    EXPECT_EQ(le16(ctx, 8 + 32), cs_.addr().port);
    EXPECT_EQ(ctx[8 + 95], h->dc.eto);
    EXPECT_EQ(le32(ctx, 124), cs_.cm_datetime);
    EXPECT_EQ(le16(ctx, 136), 3);
    uint32_t cm_cap = le32(ctx, 140);
    EXPECT_EQ(le32(ctx, 144), 0x900u);
    EXPECT_EQ(ctx[148], 1);
    uint32_t sl_cap = le32(ctx, 152);
    EXPECT_EQ(le32(ctx, 156), h->own_cr.datetime);
    EXPECT_EQ(le32(ctx, 168), h->own_cr.ucast_ip);
    // The lists and the own CR's record.
    size_t sl_at = CNIP_NVCTX_HEAD, cm_at = sl_at + 8 * sl_cap, tlv_at = cm_at + 12 * cm_cap;
    EXPECT_EQ(le32(ctx, sl_at), a_.ip);
    EXPECT_EQ(le16(ctx, sl_at + 4), a_.port);
    if (sl_cap > 1) {
      EXPECT_EQ(ctx[sl_at + 8], 0xFF) << "unused entries";
    }
    EXPECT_EQ(le32(ctx, cm_at), a_.ip);
    EXPECT_EQ(le32(ctx, cm_at + 8), 0x300u) << "its CR datetime";
    int cr_len = cnip_calc_cr_pkt_size(&h->own_cr);
    int tlv = cnip_nvctx_tlv_len(cr_len);
    ASSERT_EQ(ctx.size(), tlv_at + size_t(tlv));
    EXPECT_EQ(ctx[tlv_at], CNIP_NVCTX_TLV_CR);
    EXPECT_EQ(ctx[tlv_at + 1], 0);
    EXPECT_EQ(cnip_rd16(ctx.data() + tlv_at + 2), tlv);
    EXPECT_EQ(ctx.back(), 0xFF) << "the CR padded";
    // The member CR file: one record each, compact, first byte 1.
    ASSERT_NE(h->cr_file, nullptr);
    EXPECT_EQ(records(h->cr_file), 2);
    cnip_nvblm_dirent d[2];
    ASSERT_EQ(cnip_nvblm_dir(h->cr_file, d, 2, nullptr), 2);
    EXPECT_EQ(d[0].data[0], CNIP_NVCTX_REC_CR);
    Bytes cookie = file_bytes(kCrFile);
    ASSERT_GE(cookie.size(), 4u);
    EXPECT_EQ(le32(cookie, 0), CNIP_NVBLM_COOKIE);
    cnip_cm before = cm_of(h);
    stop(h);
    std::vector<Rx> asked_before = cs_.log_of(CNIP_PKT_CM_REQ);
    int cr_asks = cs_.count(CNIP_PKT_CR_REQ);
    int cm_asks = cs_.count(CNIP_PKT_CM_REQ);
    int sl_asks = cs_.count(CNIP_PKT_SL_REQ);

    // The restart: lists, CRs and session from the flash; nothing asked again.
    cnip_ccrtr_inst* h2 = start(cfg(kStored));
    EXPECT_EQ(h2->session_id, stored_session + 2);
    EXPECT_EQ(h2->cm.count, 3);
    EXPECT_EQ(h2->sl.count, 1);
    EXPECT_EQ(h2->cr_members_cnt, 2);
    EXPECT_EQ(h2->dc.cs_ip, cs_.addr().ip);
    ASSERT_TRUE(wait_state(h2, CNIP_ST_IDLE)) << cnip_ccrtr_state_name(h2->state);
    sleep_ms(200);
    EXPECT_EQ(cs_.count(CNIP_PKT_CM_REQ), cm_asks);
    EXPECT_EQ(cs_.count(CNIP_PKT_SL_REQ), sl_asks);
    EXPECT_EQ(cs_.count(CNIP_PKT_CR_REQ), cr_asks);
    cnip_cm after = cm_of(h2);
    ASSERT_EQ(after.count, before.count);
    for (int i = 0; i < after.count; ++i) {
      EXPECT_EQ(after.entries[i].ip, before.entries[i].ip);
      EXPECT_EQ(after.entries[i].port, before.entries[i].port);
    }
    std::free(before.entries);
    std::free(after.entries);
    stop(h2);
  });
}

TEST_F(NvCtxTest, AMemberThatLeftHasItsStoredCrDeletedAtTheNextStart) {
  with_flash([&] {
    channel();
    cnip_ccrtr_inst* h = registered(kStored);
    sleep_ms(100);
    stop(h);
    cs_.remove_member(b_.ip, b_.port);
    cs_.touch_cm();
    h = registered(kStored);  // loads B's CR, then the new CM prunes it
    sleep_ms(100);
    EXPECT_EQ(h->cr_members_cnt, 1);
    EXPECT_EQ(records(h->cr_file), 2) << "kept until the next load";
    stop(h);
    h = start(cfg(kStored));
    EXPECT_EQ(h->cr_members_cnt, 1);
    EXPECT_EQ(records(h->cr_file), 1);
    stop(h);
  });
}

TEST_F(NvCtxTest, DamagedContextsLoseTheirListsAndAForeignCrFileIsErased) {
  with_flash([&] {
    cs_.hook = [](const Rx&) { return true; };  // a silent server: only what is stored counts
    struct Case {
      const char* what;
      uint8_t sl_cnt;
      uint32_t sl_cap, cm_cap;
      uint16_t cm_cnt;
      size_t size;
      int lists;  // SL + CM entries loaded
    } cases[] = {
        {"sound", 1, 2, 2, 2, CNIP_NVCTX_HEAD + 16 + 24, 3},
        {"SL count 5 over capacity 4", 5, 4, 2, 2, CNIP_NVCTX_HEAD + 32 + 24, 0},
        {"CM count over capacity", 1, 2, 1, 2, CNIP_NVCTX_HEAD + 16 + 12, 0},
        {"capacities past the area", 1, 2, 2, 2, CNIP_NVCTX_HEAD + 16 + 23, 0},
        {"huge capacity", 1, 0xFFFFFFF0u, 2, 2, CNIP_NVCTX_HEAD + 16 + 24, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Bytes ctx(c.size, 0);
      ASSERT_GE(ctx.size(), 156u);
      ctx[0] = 0x40;  // session id 0x40
      ctx[8 + 94] = CNIP_DEV_MD5;
      ctx[8 + 24] = 0x09;  // SL datetime 0x909 in the DC
      ctx[8 + 25] = 0x09;
      for (int i = 0; i < 4; ++i) ctx[size_t(8 + 28 + i)] = uint8_t(cs_.addr().ip >> (8 * i));
      ctx[8 + 32] = uint8_t(cs_.addr().port);
      ctx[8 + 33] = uint8_t(cs_.addr().port >> 8);
      ctx[136] = uint8_t(c.cm_cnt);
      for (int i = 0; i < 4; ++i) ctx[size_t(140 + i)] = uint8_t(c.cm_cap >> (8 * i));
      ctx[148] = c.sl_cnt;
      for (int i = 0; i < 4; ++i) ctx[size_t(152 + i)] = uint8_t(c.sl_cap >> (8 * i));
      for (size_t i = CNIP_NVCTX_HEAD; i < ctx.size(); ++i) ctx[i] = uint8_t(i);
      put_file(kArea, area_file(ctx));
      put_file(kCrFile, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // not a block file
      cnip_ccrtr_inst* h = start(cfg(kStored));
      EXPECT_EQ(h->sl.count + h->cm.count, c.lists);
      // The head stays: the stored session + 2 (+ 1 for the own CR made anew).
      EXPECT_GE(h->session_id, 0x42u);
      EXPECT_LE(h->session_id, 0x43u);
      EXPECT_EQ(h->dc.dev_flags, CNIP_DEV_MD5 | CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION);
      if (c.lists == 0) {
        EXPECT_EQ(h->nv_image_size, CNIP_NVCTX_HEAD);
      }
      Bytes f = file_bytes(kCrFile);
      ASSERT_GE(f.size(), 4u);
      EXPECT_EQ(le32(f, 0), CNIP_NVBLM_COOKIE) << "erased and made anew";
      stop(h);
    }
  });
}

TEST_F(NvCtxTest, RoutineSyncsWaitForTheNextWindowAfterAnImmediateOne) {
  with_flash([&] {
    channel();
    cnip_ccrtr_inst* h = registered(kStored);
    sleep_ms(1500);  // past the first window
    // The test's task is the most urgent: the owner does not run meanwhile.
    EXPECT_GT(cnip_ccrtr_nvctx_sync(h, CNIP_NVCTX_SYNC_NOW), 0);
    uint32_t t0 = now();
    h->sl.datetime = 0x901;
    EXPECT_EQ(cnip_ccrtr_nvctx_sync(h, CNIP_NVCTX_SYNC_RATELIMIT), 0);
    h->sl.datetime = 0x902;
    EXPECT_EQ(cnip_ccrtr_nvctx_sync(h, CNIP_NVCTX_SYNC_RATELIMIT), 0);
    EXPECT_EQ(h->nv_write_postponed, 1);
    EXPECT_EQ(le32(stored_context(), 144), 0x900u);
    sleep_ms(CNIP_CCRTR_SYNCTO_S * 1000 - (now() - t0) - 2100);
    EXPECT_EQ(le32(stored_context(), 144), 0x900u);  // read 100 ms before the window's end
    sleep_ms(2200);
    EXPECT_EQ(le32(stored_context(), 144), 0x902u) << "written at the window's end";
    EXPECT_EQ(h->nv_write_postponed, 0);
    stop(h);
  });
}

}  // namespace
}  // namespace devtest

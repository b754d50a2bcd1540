// Tag block format, scans and repairs, edit buffers and merges.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "firmware/storage/systag.h"

namespace {

// Builds a block by hand: signature, the given raw tags, end mark, 0xFF
// free space and a terminator of four zero bytes.
struct BlockBuilder {
  // The block under construction grows at the back, one little-endian word or data byte at a time,
  // so the order of the calls is the order in the flash area.
  std::vector<uint8_t> bytes;
  size_t lead;
  // The lead bytes stand in front of the signature and push the block to any offset, even an odd
  // one. Their number is kept because padding has to be counted from the block's start, not the
  // vector's.
  explicit BlockBuilder(uint32_t lead_bytes = 0) : bytes(lead_bytes, 0xFF), lead(lead_bytes) {
    word(SYSTAG_SIG0);
    word(SYSTAG_SIG1);
    word(SYSTAG_SIG2);
  }
  void word(uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(w >> (8 * i)));
  }
  // The header packs the state into bits 26 to 31, sets bits 24 and 25, and puts the length in
  // bits 16 to 23 above a 16-bit id. Data must stay within 255 bytes: the bit for 256 would fall
  // on bit 24, which is set anyway, and the length would read as 0.
  BlockBuilder& tag(uint32_t state, uint32_t id, std::vector<uint8_t> data) {
    word((state << 26) | 0x03000000u | uint32_t(data.size()) << 16 | id);
    // Data is padded with 0xFF to the next word of the block, so three data bytes give an 8-byte
    // tag, the step a walk takes to the next header.
    for (uint8_t b : data) bytes.push_back(b);
    while ((bytes.size() - lead) % 4 != 0) bytes.push_back(0xFF);
    return *this;
  }
  // Closes the block and returns a copy. The zero word is the first thing after the end mark that
  // is not 0xFF, which lets a scan tell where the free space ends. Call it once, as each call
  // appends another tail.
  std::vector<uint8_t> finish(uint32_t free_bytes = 32) {
    word(SYSTAG_ENDMARK);
    bytes.insert(bytes.end(), free_bytes, 0xFF);
    word(0);
    return bytes;
  }
};

// The offset counts from the start of the vector, so a test with lead bytes has to add them.
uint32_t header_at(const std::vector<uint8_t>& b, uint32_t off) { return _systag_read32(b.data(), off); }

TEST(SystagBlock, HeaderFieldsAndSizes) {
  // Taken apart, 0x0F140068 is state 3 with both fixed bits set, length 0x14 (20) and id 0x68
  // (104).
  EXPECT_EQ(systag_valid_header(104, 20), 0x0F140068u);
  // A tag occupies 4 + length rounded up to 4, i.e. (length + 7) & ~3.
  for (uint32_t len : {0u, 1u, 3u, 4u, 5u, 255u}) EXPECT_EQ(systag_tag_size(len), (len + 7) & ~3u) << len;
  struct Case {
    uint32_t header;
    uint32_t len;
    uint32_t total;
  };
  // The top six bits are the state: 0x0F is 3, 0x1F is 7, 0x3F is 15. A length of 5 takes 4 + 8 =
  // 12 bytes. Where the length can't be relied on, the total is the bare 4-byte header, so a walk
  // still moves forward.
  for (Case c : {Case{0x0F050001, 5, 12}, Case{0x1F050001, 5, 12}, Case{0x07050001, 5, 12}, Case{0x03050001, 5, 12},
                 Case{0x3F05FFFF, 0, 4},  // length written, id still unset: header only
                 Case{0x3F050001, 5, 12}, Case{0x7F05FFFF, 0, 4}, Case{0x17050001, 0, 4} /* state 5: invalid */}) {
    EXPECT_EQ(_systag_get_len(c.header), c.len) << std::hex << c.header;
    EXPECT_EQ(_systag_get_totallen(c.header), c.total) << std::hex << c.header;
  }
}

TEST(SystagBlock, LookupRuleLastValidCopyWinsAndDeletionHides) {
  // Id 5 has two valid copies followed by a deleted one, which hides both. Id 6 has a copy that is
  // written but not yet marked valid, and it still counts.
  auto b = BlockBuilder()
               .tag(SYSTAG_ST_VALID, 5, {1})
               .tag(SYSTAG_ST_VALID, 5, {2, 2})
               .tag(SYSTAG_ST_DELETED, 5, {2, 2})
               .tag(SYSTAG_ST_WRITTEN, 6, {7})
               .tag(SYSTAG_ST_LENGTH, 6, {8})  // an unfinished later copy is ignored
               .finish();
  SystagList l;
  // The read-only scan is used because the repairing one would turn the written copy of id 6 into
  // a valid one, and the lookup would no longer meet that state.
  ASSERT_EQ(_systag_scan_ro(&l, b.data(), uint32_t(b.size())), 0);
  EXPECT_EQ(_systag_find(&l, 5), nullptr);
  uint8_t* t6 = _systag_find(&l, 6);
  ASSERT_NE(t6, nullptr);
  // The lookup returns the address of the header, so the data begins four bytes further on.
  EXPECT_EQ(t6[4], 7);

  // Iteration still reports every valid copy, in block order.
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // id, first data byte
  // The callback is a plain function pointer and can't capture, so the vector travels through the
  // user pointer.
  int n = _systag_iterate(
      l.block, l.capacity,
      [](void* u, uint32_t id, uint32_t, const uint8_t* d) {
        static_cast<decltype(seen)*>(u)->push_back({id, d[0]});
        return 0;
      },
      &seen);
  EXPECT_EQ(n, 4);  // signature, 5, 5, 6
  // The signature is reported like a tag and takes entry 0, which is why the checks start at entry
  // 1.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], (std::pair<uint32_t, uint32_t>{5, 1}));
  EXPECT_EQ(seen[2], (std::pair<uint32_t, uint32_t>{5, 2}));
  EXPECT_EQ(seen[3], (std::pair<uint32_t, uint32_t>{6, 7}));
}

TEST(SystagBlock, ScanFindsSignatureAnywhereAndRepairs) {
  auto b = BlockBuilder(7)  // unaligned start inside the area
               .tag(SYSTAG_ST_WRITTEN, 9, {1, 2, 3})
               .tag(SYSTAG_ST_DELETING, 10, {4})
               .tag(SYSTAG_ST_VALID, 11, {5})
               .finish(20);
  SystagList l;
  // Repairs are reported by a code of their own, not by 0, yet the list is filled in and usable.
  EXPECT_EQ(_systag_scan(&l, b.data(), uint32_t(b.size())), SYSTAG_EREPAIRED);
  EXPECT_EQ(l.offset, 7u);
  EXPECT_EQ(l.block, b.data() + 7);
  // The used size covers the signature and three 8-byte tags, 36 bytes, without the end mark. The
  // capacity adds the end mark and the 20 free bytes, giving 60, and leaves out the terminator.
  EXPECT_EQ(l.used, 12u + 8 + 8 + 8);
  EXPECT_EQ(l.capacity, l.used + 4 + 20);
  // An interrupted operation is completed, not rolled back: written becomes valid and deleting
  // becomes deleted.
  EXPECT_EQ(systag_state(header_at(b, 7 + 12)), SYSTAG_ST_VALID);
  EXPECT_EQ(systag_state(header_at(b, 7 + 20)), SYSTAG_ST_DELETED);
  EXPECT_EQ(header_at(b, 7 + 12) & 0x03FFFFFF, 0x03030009u);  // low 26 bits kept
  // A second scan finds nothing left to repair.
  EXPECT_EQ(_systag_scan(&l, b.data(), uint32_t(b.size())), 0);
}

TEST(SystagBlock, InvalidStateFailsScanButWalkGoesOn) {
  auto b = BlockBuilder().tag(SYSTAG_ST_WRITTEN, 1, {1}).finish();
  // Insert a state-5 (000101) header in front of the tag; it is stepped
  // over as a header alone and the repair behind it still happens.
  b.insert(b.begin() + 12, {0x00, 0x00, 0x00, 0x17});
  SystagList l;
  // The bad header outweighs the repair in the result, although the repair was made.
  EXPECT_EQ(_systag_scan(&l, b.data(), uint32_t(b.size())), SYSTAG_EIO);
  // The tag's header now lies at 16, since the inserted word moved it up by four.
  EXPECT_EQ(systag_state(header_at(b, 16)), SYSTAG_ST_VALID);
  EXPECT_EQ(l.used, 12u + 4 + 8);
  // The bad header is left in place, so a later scan fails too, here with the read-only scan's own
  // code.
  EXPECT_EQ(_systag_scan_ro(&l, b.data(), uint32_t(b.size())), SYSTAG_EGENERIC);
}

TEST(SystagBlock, ScanRefusesAreasWithoutSignatureEndMarkOrTerminator) {
  std::vector<uint8_t> blank(64, 0xFF);
  SystagList l;
  EXPECT_EQ(_systag_scan(&l, blank.data(), 64), SYSTAG_EIO);
  EXPECT_EQ(_systag_scan_ro(&l, blank.data(), 64), SYSTAG_EGENERIC);

  auto b = BlockBuilder().tag(SYSTAG_ST_VALID, 1, {1}).finish(8);
  b.resize(b.size() - 4);  // cut off the terminator: nothing but 0xFF follows
  EXPECT_EQ(_systag_scan(&l, b.data(), uint32_t(b.size())), SYSTAG_EIO);
  // The read-only scan needs no terminator.
  EXPECT_EQ(_systag_scan_ro(&l, b.data(), uint32_t(b.size())), 0);
  // Without a terminator the free space has no known end, so the capacity stops right after the
  // end mark and the eight 0xFF bytes don't count.
  EXPECT_EQ(l.capacity, l.used + 4);

  auto c = BlockBuilder().tag(SYSTAG_ST_VALID, 1, {1, 2, 3, 4, 5, 6}).finish();
  // The tag needs 12 bytes, but only its header and two of its six data bytes remain.
  c.resize(12 + 6);  // the area ends inside the tag: no end mark
  EXPECT_EQ(_systag_scan(&l, c.data(), uint32_t(c.size())), SYSTAG_EIO);
}

TEST(SystagBlock, InitRamMakesAnEmptyBlock) {
  // The filler is neither 0xFF nor 0, so the words checked below must have been written by the
  // call.
  std::vector<uint8_t> area(64, 0x55);
  SystagList l;
  ASSERT_EQ(_systag_list_initram(&l, area.data(), 64), 0);
  // The capacity is the area less 16 bytes. Only the signature counts as used; the end mark sits
  // right behind it, where the next tag's header will go.
  EXPECT_EQ(l.capacity, 48u);
  EXPECT_EQ(l.used, 12u);
  EXPECT_EQ(l.kind, SYSTAG_LIST_RAM);
  EXPECT_EQ(header_at(area, 12), SYSTAG_ENDMARK);
  EXPECT_EQ(header_at(area, 60), 0u);
  uint32_t h = 0;
  EXPECT_EQ(_systag_start(&l, &h), area.data());
  EXPECT_EQ(h, SYSTAG_SIG0);
  EXPECT_EQ(_systag_list_initram(&l, area.data(), 7), SYSTAG_EGENERIC);
  EXPECT_EQ(_systag_list_initram(nullptr, area.data(), 64), SYSTAG_EGENERIC);
}

TEST(SystagBlock, LittleEndianHelpersAtAnyAlignment) {
  // Offsets 1 and 5 are odd on purpose. The low byte comes first, so 0x44 lands at 1 and 0x11 at
  // 4, and the 16-bit value leaves 0xA1 at 6.
  uint8_t b[8] = {};
  _systag_write32(b, 1, 0x11223344);
  _systag_write16(b, 5, 0xA1B2);
  EXPECT_EQ(b[1], 0x44);
  EXPECT_EQ(b[4], 0x11);
  EXPECT_EQ(_systag_read32(b, 1), 0x11223344u);
  EXPECT_EQ(_systag_read16(b, 5), 0xA1B2u);
  EXPECT_EQ(_systag_read8(b, 6), 0xA1u);
}

// ---------------------------------------------------------------- edit buffers

struct EditDeleter {
  // Frees the buffer even when a failed assertion leaves the test early.
  void operator()(SystagEditBuffer* b) const { _systag_edit_free(b); }
};
using EditPtr = std::unique_ptr<SystagEditBuffer, EditDeleter>;

TEST(SystagEdit, AllocImportExportRoundTrip) {
  EXPECT_EQ(_systag_edit_alloc(0), nullptr);
  EditPtr e(_systag_edit_alloc(4));
  ASSERT_TRUE(e);
  auto b = BlockBuilder()
               .tag(SYSTAG_ST_VALID, 3, {1})
               .tag(SYSTAG_ST_VALID, 4, {2, 2})
               .tag(SYSTAG_ST_VALID, 3, {9, 9, 9})  // a later copy reuses the slot
               .tag(SYSTAG_ST_VALID, 0xFFFF, {})
               .finish();
  // The result counts the tags walked, signature included, not the slots filled: five here,
  // although ids 3 and 4 share out just two slots.
  EXPECT_EQ(_systag_edit_import(e.get(), b.data() , int32_t(b.size())), 5);
  uint8_t out[8] = {};
  EXPECT_EQ(_systag_edit_read(e.get(), 3, out, sizeof out), 3);
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(_systag_edit_read(e.get(), 0, out, sizeof out), SYSTAG_EGENERIC);       // the signature is not kept
  EXPECT_EQ(_systag_edit_read(e.get(), 0x10000, out, sizeof out), SYSTAG_EGENERIC);
  EXPECT_EQ(e->slots[0].id, 3);
  EXPECT_EQ(e->slots[1].id, 4);

  std::vector<uint8_t> area(64);
  ASSERT_EQ(_systag_edit_export(e.get(), area.data(), 64), 0);
  SystagList l;
  ASSERT_EQ(_systag_scan(&l, area.data(), 64), 0);
  ASSERT_NE(_systag_find(&l, 3), nullptr);
  EXPECT_EQ(systag_hdr_len(_systag_readtag(_systag_find(&l, 3))), 3u);
  // Only ids 3 and 4 are exported, 8 bytes each. The empty 0xFFFF tag was counted on import but
  // takes no room here.
  EXPECT_EQ(l.used, 12u + 8 + 8);
}

TEST(SystagEdit, ImportStopsWhenFullAndExportRunsOutOfRoom) {
  EditPtr e(_systag_edit_alloc(1));
  auto b = BlockBuilder().tag(SYSTAG_ST_VALID, 3, {1}).tag(SYSTAG_ST_VALID, 4, {2}).finish();
  // Running out of slots is no error: the import stops and returns the count so far.
  EXPECT_EQ(_systag_edit_import(e.get(), b.data(), int32_t(b.size())), 2);  // signature and tag 3
  EXPECT_EQ(_systag_edit_access(e.get(), 4), nullptr);
  EXPECT_EQ(_systag_edit_import(e.get(), b.data(), -1), SYSTAG_EGENERIC);

  // A 16-byte area holds the signature only.
  std::vector<uint8_t> area(16);
  // Signature and end mark fill the 16 bytes, leaving no room for the 8-byte tag. The signature is
  // written before the failure shows, so a failed export does change the area.
  EXPECT_EQ(_systag_edit_export(e.get(), area.data(), 16), SYSTAG_ENOSPC);
  EXPECT_EQ(header_at(area, 0), SYSTAG_SIG0);
  EXPECT_EQ(_systag_edit_export(e.get(), area.data(), 15), SYSTAG_EGENERIC);
}

TEST(SystagEdit, WriteReadDeleteLimits) {
  EditPtr e(_systag_edit_alloc(2));
  std::vector<uint8_t> big(256, 1);
  // The header has eight bits for the length, so 255 is the longest tag.
  EXPECT_EQ(_systag_edit_write(e.get(), 1, big.data(), 256), SYSTAG_EGENERIC);
  EXPECT_EQ(_systag_edit_write(e.get(), 1, big.data(), 255), 255);
  EXPECT_EQ(_systag_edit_write(e.get(), 2, nullptr, 1), SYSTAG_EGENERIC);
  EXPECT_EQ(_systag_edit_write(e.get(), 2, big.data(), 1), 1);
  EXPECT_EQ(_systag_edit_write(e.get(), 3, big.data(), 1), SYSTAG_EGENERIC);  // no free slot
  uint8_t two[2] = {};
  // A short buffer gets the first bytes, and the result is the number copied, not the tag's length
  // of 255.
  EXPECT_EQ(_systag_edit_read(e.get(), 1, two, 2), 2);
  EXPECT_EQ(_systag_edit_delete(e.get(), 1), 0);
  // Deleting an id that is not there succeeds, while an id wider than 16 bits is refused.
  EXPECT_EQ(_systag_edit_delete(e.get(), 1), 0);
  EXPECT_EQ(_systag_edit_delete(e.get(), 0x10000), SYSTAG_EGENERIC);
  EXPECT_EQ(_systag_edit_write(e.get(), 3, big.data(), 1), 1);  // the freed slot is reused
}

TEST(SystagEdit, MergeOperations) {
  // Ids 10..14 with one operation each; source has 10, 11, 12; destination
  // has 11, 12, 13, 14.
  struct Case {
    uint8_t op;
    uint32_t id;
    int expect;  // -1 absent, else first data byte in the destination
  };
  const std::vector<Case> cases = {
      {SYSTAG_MERGE_ADD, 10, 0xA0},     {SYSTAG_MERGE_ADD, 11, 0xD1},     // present in D: kept
      {SYSTAG_MERGE_REPLACE, 11, 0xA1}, {SYSTAG_MERGE_REPLACE, 13, 0xD3}, // absent in S: kept
      {SYSTAG_MERGE_MIRROR, 12, 0xA2},  {SYSTAG_MERGE_MIRROR, 13, -1},    // absent in S: deleted
      {SYSTAG_MERGE_KEEP, 10, -1},      {SYSTAG_MERGE_KEEP, 14, 0xD4},
      {SYSTAG_MERGE_DELETE, 14, -1},    {SYSTAG_MERGE_DELETE, 10, -1},
  };
  for (const Case& c : cases) {
    // Each case gets fresh buffers, so no merge sees the outcome of another.
    EditPtr s(_systag_edit_alloc(8)), d(_systag_edit_alloc(8));
    for (uint32_t id : {10u, 11u, 12u}) {
      // The high digit names the side a byte came from and the low digit the id: 0xA1 is id 11
      // from the source, 0xD1 is id 11 from the destination.
      uint8_t v = uint8_t(0xA0 + id - 10);
      _systag_edit_write(s.get(), id, &v, 1);
    }
    for (uint32_t id : {11u, 12u, 13u, 14u}) {
      uint8_t v = uint8_t(0xD0 + id - 10);
      _systag_edit_write(d.get(), id, &v, 1);
    }
    // The operations form an array whose first entry applies to the given id and the following
    // ones to the ids after it.
    ASSERT_EQ(_systag_edit_merge(s.get(), d.get(), &c.op, 1, c.id), 0);
    uint8_t v = 0;
    int r = _systag_edit_read(d.get(), c.id, &v, 1);
    if (c.expect < 0) {
      EXPECT_LT(r, 0) << "op " << int(c.op) << " id " << c.id;
    } else {
      EXPECT_EQ(r, 1) << "op " << int(c.op) << " id " << c.id;
      EXPECT_EQ(v, c.expect) << "op " << int(c.op) << " id " << c.id;
    }
  }
}

TEST(SystagEdit, MergeRefusesBadOperationsAndStopsWhenFull) {
  EditPtr s(_systag_edit_alloc(4)), d(_systag_edit_alloc(1));
  uint8_t v = 1;
  _systag_edit_write(s.get(), 1, &v, 1);
  _systag_edit_write(s.get(), 2, &v, 1);
  // The first operation alone would succeed. That id 1 stays absent shows the whole array is
  // checked before anything is merged.
  const uint8_t bad[2] = {SYSTAG_MERGE_ADD, 6};
  EXPECT_EQ(_systag_edit_merge(s.get(), d.get(), bad, 2, 1), SYSTAG_EGENERIC);
  EXPECT_EQ(_systag_edit_access(d.get(), 1), nullptr);  // nothing changed
  // Id 1 takes the destination's only slot, so the merge fails at id 2.
  const uint8_t ops[2] = {SYSTAG_MERGE_REPLACE, SYSTAG_MERGE_REPLACE};
  EXPECT_EQ(_systag_edit_merge(s.get(), d.get(), ops, 2, 1), SYSTAG_EGENERIC);
  EXPECT_NE(_systag_edit_access(d.get(), 1), nullptr);  // earlier ids stay merged
}

}  // namespace

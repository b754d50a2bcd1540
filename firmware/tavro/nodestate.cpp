/*
 * Carries node state, status and identity requests from a caller to the stack task and back. A
 * front end claims the shared tavroApiData block, fills in the handle and arguments and waits; the
 * matching Be function finds the device by that handle, works on its node record and leaves a
 * result code in the block. Records travel both ways in the block's rec bytes, so a front end must
 * copy its answer out before TavroApiEnd. The node state can be set and the status read only while
 * the device runs, whereas the self-documentation string and program ID can be set only while it
 * does not.
 */
#include "firmware/tavro/nodestate.h"

#include <cstring>

#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/nodedata.h"
#include "firmware/tavro/tavro_ctx.h"
#include "firmware/tavro/tavro_mbox.h"
#include "firmware/tavro/unitmem.h"
#include "platform/executive/executive.h"

namespace {

// The limit is tested before the byte is read, so nothing past max bytes is touched. A text
// without a NUL in that range gives max itself, which callers use to detect an overlong string.
size_t bounded_length(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0') ++n;
  return n;
}

TavroUnitCtx* dev_of(const TavroApiBlock* b) { return GetQnCtxFromHandle(b->handle); }

// The result of a change that was written and synced.
uint8_t stored(int r) {
  if (r >= 0) return 0;
  TavroSyncFailed();
  return 8;
}

// Changes the node state in memory first, then queues both records and syncs the file. Both
// refusals come before the first change, so results 1 and 16 leave the node as it was.
void set_state(TavroApiBlock* b, bool configured) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  if (dev->state != TAVRO_DEV_RUNNING) {
    b->result = 16;
    return;
  }
  TavroSetNodeState(dev, configured ? TAVRO_NODE_CONFIGURED : TAVRO_NODE_UNCONFIGURED);
  if (configured) {
    GoConfiguredNode(dev);
  } else {
    GoUnconfiguredNode(dev);
  }
  int r = WriteNodeMemRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED);
  // A failure only marks r, so the flags record and the sync are still attempted after an earlier
  // write failed, and one bad step is enough for result 8.
  if (WriteFlagsRec(UNITMEM_OWN, dev, CFG_WRITE_QUEUED) < 0) r = -1;
  if (UnitMemFileSync(dev) < 0) r = -1;
  b->result = stored(r);
}

// The out buffer is written only when the answer arrived in time with result 0; on an error or
// timeout the caller's bytes stay as they were. If TavroApiBegin fails the block is not held, so
// that path returns without TavroApiEnd.
int request(uint32_t code, KdiHandle h, const void* in, size_t in_size, void* out, size_t out_size) {
  if (TavroApiBegin(code) != 0) return TAVRO_API_TIMEOUT;
  TavroApiBlock& b = tavroApiData;
  b.handle = h;
  if (in != nullptr) std::memcpy(b.rec, in, in_size);
  int w = TavroApiWait();
  int r = w == 0 ? b.result : TAVRO_API_TIMEOUT;
  if (w == 0 && r == 0 && out != nullptr) std::memcpy(out, b.rec, out_size);
  TavroApiEnd();
  return r;
}

}  // namespace

void TavroGoConfiguredBe(TavroApiBlock* b) { set_state(b, true); }
void TavroGoUnconfiguredBe(TavroApiBlock* b) { set_state(b, false); }

void TavroRetrieveStatusBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  if (dev->state != TAVRO_DEV_RUNNING) {
    b->result = 16;
    return;
  }
  UpdateNodeStatistics(dev);
  // Layout built here: 0 node state, 1 reset cause, 2-25 counters, 26 and 27 single bytes, 28-31
  // held_out, 32-35 held_in, and the words array from 36. A change to a field's size moves what
  // callers read at fixed offsets.
  uint8_t* s = b->rec;
  std::memset(s, 0, TAVRO_STATUS_SIZE);
  s[0] = TavroNodeState(dev);
  s[1] = dev->node.flags.reset_cause;
  std::memcpy(s + 2, dev->stats.counters, 16);
  // The counters the application threads touch, taken together.
  _Thread_Disable_dispatch();
  // With dispatching disabled no other thread can run between these copies, so the values belong
  // to one moment. Keep this stretch short and free of calls that may block.
  std::memcpy(s + 18, dev->stats.counters + 8, 8);
  s[26] = dev->stats.lock;
  s[27] = dev->stats.spare;
  std::memcpy(s + 28, &dev->stats.held_out, 4);
  std::memcpy(s + 32, &dev->stats.held_in, 4);
  _Thread_Enable_dispatch();
  std::memcpy(s + 36, dev->stats.words, sizeof dev->stats.words);
  b->result = 0;
}

void TavroSetChannelIdBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  uint16_t channel = uint16_t(b->a[0]);
  // Stored high byte first: channel 0x0102 puts 0x01 in byte 0 and 0x02 in byte 1.
  TavroCfgByte(dev, 0) = uint8_t(channel >> 8);
  TavroCfgByte(dev, 1) = uint8_t(channel);
  b->result = stored(WriteNodeMemRecSync(dev));
}

void TavroSetLocationBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  for (uint32_t i = 0; i < 6; ++i) TavroCfgByte(dev, 2 + i) = b->rec[i];
  b->result = stored(WriteNodeMemRecSync(dev));
}

void TavroSetNonGroupTimerBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  // The unsigned conversion makes a negative argument a huge number, so this one test refuses both
  // ends of the range.
  uint32_t v = uint32_t(b->a[0]);
  if (v > 15) {
    b->result = 12;
    return;
  }
  uint8_t& h24 = TavroCfgByte(dev, 24);
  // The timer shares byte 24 with the authentication flag in bit 4, so only the low four bits are
  // replaced: 0x35 with value 9 becomes 0x39.
  h24 = uint8_t((h24 & 0xF0) | v);
  b->result = stored(WriteNodeMemRecSync(dev));
}

void TavroNMRequiresAuthBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  uint8_t& h24 = TavroCfgByte(dev, 24);
  // Any nonzero argument sets bit 4, and the timer in bits 0-3 is kept.
  h24 = uint8_t(b->a[0] != 0 ? h24 | 0x10 : h24 & ~0x10);
  b->result = stored(WriteNodeMemRecSync(dev));
}

void TavroSetSdStringBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  if (dev->state == TAVRO_DEV_RUNNING) {
    b->result = 11;
    return;
  }
  const char* text = reinterpret_cast<const char*>(b->rec);
  // Looking one byte beyond the limit separates a full string from an overlong one: 1023
  // characters pass, while 1024 bytes without a NUL give 1024 and are refused.
  size_t len = bounded_length(text, TAVRO_SD_MAX + 1);
  if (len > TAVRO_SD_MAX || dev->params.w[9] != 0) {
    b->result = 12;
    return;
  }
  TavroSelfDocRec& sd = dev->node.sd;
  // Clearing the whole array removes the tail of a longer earlier string and supplies the NUL that
  // sd_length counts; "abc" gives a length of 4.
  std::memset(sd.sd, 0, sizeof sd.sd);
  std::memcpy(sd.sd, text, len);
  sd.sd_length = int16_t(len + 1);
  b->result = stored(WriteSelfdocRecSync(dev));
}

void TavroSetProgIdBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  if (dev->state == TAVRO_DEV_RUNNING) {
    b->result = 11;
    return;
  }
  // The eight bytes fill 13-20 and end just before byte 21, which holds the node state.
  std::memcpy(dev->node.mem.ro + 13, b->rec, 8);
  b->result = stored(WriteNodeMemRecSync(dev));
}

void TavroGetNodeIdBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  std::memcpy(b->rec, dev->node.mem.ro, 6);
  b->result = 0;
}

void TavroGetLocationBe(TavroApiBlock* b) {
  TavroUnitCtx* dev = dev_of(b);
  if (dev == nullptr) {
    b->result = 1;
    return;
  }
  // Copied as a string of at most 6 bytes.
  std::memset(b->rec, 0, 6);
  // Bytes after the first zero are not returned, even if they were stored. A location of six
  // nonzero bytes comes back without a terminator, so callers must not treat it as a C string.
  for (uint32_t i = 0; i < 6; ++i) {
    uint8_t c = TavroCfgByte(dev, 2 + i);
    if (c == 0) break;
    b->rec[i] = c;
  }
  b->result = 0;
}

int TavroGoConfiguredNode(KdiHandle h) { return request(TAVRO_API_GO_CONFIGURED, h, nullptr, 0, nullptr, 0); }
int TavroGoUnconfiguredNode(KdiHandle h) { return request(TAVRO_API_GO_UNCONFIGURED, h, nullptr, 0, nullptr, 0); }

int TavroRetrieveStatus(KdiHandle h, uint8_t* status) {
  if (status == nullptr) return 12;
  return request(TAVRO_API_RETRIEVE_STATUS, h, nullptr, 0, status, TAVRO_STATUS_SIZE);
}

int TavroSetChannelId(KdiHandle h, uint16_t channel) {
  if (TavroApiBegin(TAVRO_API_SET_CHANNEL_ID) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = channel;
  int w = TavroApiWait();
  int r = w == 0 ? tavroApiData.result : TAVRO_API_TIMEOUT;
  TavroApiEnd();
  return r;
}

int TavroSetLocationString(KdiHandle h, const uint8_t* location) {
  if (location == nullptr) return 12;
  return request(TAVRO_API_SET_LOCATION, h, location, 6, nullptr, 0);
}

namespace {

// The value crosses as a signed word and the back end converts it back, so an out-of-range timer
// is still seen there and refused.
int with_value(uint32_t code, KdiHandle h, uint32_t value) {
  if (TavroApiBegin(code) != 0) return TAVRO_API_TIMEOUT;
  tavroApiData.handle = h;
  tavroApiData.a[0] = int32_t(value);
  int w = TavroApiWait();
  int r = w == 0 ? tavroApiData.result : TAVRO_API_TIMEOUT;
  TavroApiEnd();
  return r;
}

}  // namespace

int TavroSetNonGroupTimer(KdiHandle h, uint32_t value) { return with_value(TAVRO_API_SET_NON_GROUP_TIMER, h, value); }
int TavroNMRequiresAuth(KdiHandle h, uint32_t flag) { return with_value(TAVRO_API_NM_AUTH, h, flag); }

int TavroSetSdString(KdiHandle h, const char* text) {
  if (text == nullptr) return 12;
  // The block takes at most 1023 characters.
  char cut[TAVRO_SD_MAX + 1] = {};
  // Longer text is cut without an error, and the zeroed last byte guarantees the NUL, so the back
  // end's length test passes for calls made here.
  std::memcpy(cut, text, bounded_length(text, TAVRO_SD_MAX));
  return request(TAVRO_API_SET_SD_STRING, h, cut, sizeof cut, nullptr, 0);
}

int TavroSetProgIdString(KdiHandle h, const uint8_t* program_id) {
  if (program_id == nullptr) return 12;
  return request(TAVRO_API_SET_PROG_ID, h, program_id, 8, nullptr, 0);
}

int TavroGetNodeId(KdiHandle h, uint8_t* id) {
  if (id == nullptr) return 12;
  return request(TAVRO_API_GET_NODE_ID, h, nullptr, 0, id, 6);
}

int TavroGetLocationString(KdiHandle h, uint8_t* location) {
  if (location == nullptr) return 12;
  return request(TAVRO_API_GET_LOCATION, h, nullptr, 0, location, 6);
}

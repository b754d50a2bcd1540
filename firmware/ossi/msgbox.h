// Message box: a bounded first-in first-out queue of messages that other
// threads post to one owner thread.  Messages are allocated by the sender
// and linked into the box without copying; every post wakes the owner with
// the box's event bits, and the owner takes the messages out in order and
// frees them.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"

// Every message begins with the two links the box uses while the message
// is queued; the sender's data follows.  The links are cleared when the
// message is taken out.
struct MsgboxMessage {
  MsgboxMessage* next;
  MsgboxMessage* prev;
};

struct MsgboxHandle {
  MsgboxMessage list;  // sentinel: list.next the oldest, list.prev the newest
  int32_t count;       // queued messages
  int32_t capacity;    // most messages the box holds
  OssiMutexId mutex;   // guards list and count
  OssiThreadId owner;  // the receiving thread
  uint32_t event_bits; // sent to the owner on every post
};

// The new box, or null when memory is short.
MsgboxHandle* msgbox_init(int32_t capacity, OssiThreadId owner, uint32_t event_bits);
// 1 when the message was queued at the tail, 0 when the box was full or no
// box or message was given.  With a box the owner is woken either way.
int msgbox_post_message(MsgboxHandle* box, MsgboxMessage* message);
// The oldest message, taken out of the box, or null when it is empty.
MsgboxMessage* msgbox_get_message(MsgboxHandle* box);
// Frees the box.  Queued messages are not freed: they stay the property of
// whoever allocated them.
void msgbox_free(MsgboxHandle* box);

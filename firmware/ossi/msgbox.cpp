// Message box.
#include "firmware/ossi/msgbox.h"

#include <cstdlib>

#include "firmware/include/fw_assert.h"
#include "platform/executive/executive.h"

namespace {

[[noreturn]] void list_assert_failed() { fw_assert_failed("node && node->next && node->prev", "lists"); }

// An empty list is a head that points at itself, so adding and removing need no null cases and
// msgbox_get_message can test for empty by comparing list.next with the head.
void list_init(MsgboxMessage* head) { head->next = head->prev = head; }

void list_add_tail(MsgboxMessage* head, MsgboxMessage* node) {
  node->next = head;
  // The old tail is read from head->prev here, so this must come before head->prev is overwritten
  // below.
  node->prev = head->prev;
  head->prev->next = node;
  head->prev = node;
}

void list_remove(MsgboxMessage* node) {
  // Removal clears both links, so taking out the same message twice stops here instead of
  // corrupting its former neighbours.
  if (node == nullptr || node->next == nullptr || node->prev == nullptr) list_assert_failed();
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

}  // namespace

MsgboxHandle* msgbox_init(int32_t capacity, OssiThreadId owner, uint32_t event_bits) {
  auto* box = static_cast<MsgboxHandle*>(std::calloc(1, sizeof(MsgboxHandle)));
  if (box == nullptr) return nullptr;
  list_init(&box->list);
  box->capacity = capacity;
  box->owner = owner;
  box->event_bits = event_bits;
  if (_OssiMutexCreate(&box->mutex, 1) != OSSI_OK) {
    std::free(box);
    return nullptr;
  }
  return box;
}

int msgbox_post_message(MsgboxHandle* box, MsgboxMessage* message) {
  if (box == nullptr) return 0;
  // Copied before the wait because the event is sent after the mutex is released, when the box may
  // already have been freed.
  OssiThreadId owner = box->owner;
  uint32_t bits = box->event_bits;
  // A box freed while this poster waited for it is gone: touch nothing.
  if (_OssiMutexObtain(box->mutex, OSSI_WAIT_FOREVER) != OSSI_OK) return 0;
  int queued = 0;
  // With capacity 2 a third post returns 0 and the message stays with the sender; a capacity of 0
  // or less queues nothing.
  if (message != nullptr && box->count < box->capacity) {
    ++box->count;
    list_add_tail(&box->list, message);
    queued = 1;
  }
  _OssiMutexRelease(box->mutex);
  // Sent for a full box or a null message too, so a woken owner may find nothing to take.
  _OssiEventSend(owner, bits);
  return queued;
}

MsgboxMessage* msgbox_get_message(MsgboxHandle* box) {
  if (box == nullptr) return nullptr;
  if (_OssiMutexObtain(box->mutex, OSSI_WAIT_FOREVER) != OSSI_OK) return nullptr;
  MsgboxMessage* node = nullptr;
  if (box->count >= 1 && box->list.next != &box->list) {
    node = box->list.next;
    list_remove(node);
    --box->count;
  }
  _OssiMutexRelease(box->mutex);
  return node;
}

void msgbox_free(MsgboxHandle* box) {
  if (box == nullptr) return;
  OssiMutexId mutex = box->mutex;
  _OssiMutexObtain(mutex, OSSI_WAIT_FOREVER);
  box->count = 0;
  list_init(&box->list);
  // Release and delete the mutex before the record goes, so that nothing
  // reads the box after it is freed.
  _OssiMutexRelease(mutex);
  _OssiMutexDelete(mutex);
  std::free(box);
}

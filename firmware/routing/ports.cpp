/*
 * Keeps the table of the board's ports and answers queries about it, both to other firmware and
 * through module 0x91. PortMgmtInit builds the table and an index map of the same length. A slot
 * is then filled by PortAlloc, bound to a chip handle by PortInit and switched on by PortActivate,
 * each step refusing a port that has not reached the state before it. Nearly all queries go
 * through one bounds check, so a bad port number yields a neutral answer such as 0, -1 or null.
 * The table has no lock of its own.
 */
#include "firmware/routing/ports.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/escmod.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/tavro_pkt.h"

// Length of both tables. It is 0 while there is no table, which makes the bounds checks fail and
// the loops run zero times.
uint32_t uiMaxPortsTotal = 0;
PortRecord* qnPort = nullptr;
// Port number by chip index, -1 where no port has claimed the index.
int32_t* pQnIdx2Port = nullptr;

namespace {

PortRecord* entry(int32_t port) {
  // The negative test must precede the cast, which would turn -1 into a huge unsigned number.
  if (qnPort == nullptr || port < 0 || uint32_t(port) >= uiMaxPortsTotal) return nullptr;
  return &qnPort[port];
}

// A slot counts as occupied when its transceiver type is not 0; that field is the only mark.
const PortRecord* present(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr && p->xcvr_type != 0 ? p : nullptr;
}

void free_list(PortRecord* p) {
  XcvrCfgNode* n = p->xcvr_list;
  while (n != nullptr) {
    XcvrCfgNode* next = n->next;
    std::free(n);
    n = next;
  }
  // The head is cleared so that the slot can be used again and a second call finds nothing to
  // free.
  p->xcvr_list = nullptr;
}

void copy_name(char* dst, const char* src) {
  std::memset(dst, 0, PORT_NAME_SIZE);
  // At most PORT_NAME_SIZE - 1 characters are copied over the zeroed field, so a longer name is
  // cut and the last byte stays 0.
  std::memcpy(dst, src, strnlen(src, PORT_NAME_SIZE - 1));
}

void free_table() {
  if (qnPort != nullptr) {
    // Needs the old length, so uiMaxPortsTotal is reset only at the end. With the pointers null, a
    // repeated call does nothing.
    for (uint32_t i = 0; i < uiMaxPortsTotal; ++i) free_list(&qnPort[i]);
  }
  std::free(qnPort);
  std::free(pQnIdx2Port);
  qnPort = nullptr;
  pQnIdx2Port = nullptr;
  uiMaxPortsTotal = 0;
}

}  // namespace

int PortMgmtInit(uint32_t slots) {
  // The old table goes first: after a failed allocation there is no table at all, not the previous
  // one.
  free_table();
  // One byte at least, so that a table of 0 slots still exists.
  auto* table = static_cast<PortRecord*>(std::calloc(slots == 0 ? 1 : slots, sizeof(PortRecord)));
  auto* map = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * (slots == 0 ? 1 : slots)));
  if (table == nullptr || map == nullptr) {
    std::free(table);
    std::free(map);
    return -1;
  }
  for (uint32_t i = 0; i < slots; ++i) map[i] = -1;
  // Published only when both allocations have succeeded, so the two pointers are set or null
  // together.
  qnPort = table;
  pQnIdx2Port = map;
  uiMaxPortsTotal = slots;
  return 0;
}

int PortAlloc(int32_t port, const PortDesc* desc) {
  PortRecord* p = entry(port);
  if (p == nullptr || desc == nullptr || p->xcvr_type != 0) return -1;
  copy_name(p->device_name, desc->device_name);
  copy_name(p->display_name, desc->display_name);
  p->xcvr_type = desc->xcvr_type;
  p->xcvr_port = desc->xcvr_port;
  p->flags = desc->flags;
  p->port_class = desc->port_class;
  // Only a slave takes its master from the description; other ports are their own master, which
  // request 6 of the module relies on.
  p->master = desc->port_class == PORT_CLASS_SLAVE ? desc->master : port;
  return 0;
}

int PortRemove(int32_t port) {
  PortRecord* p = entry(port);
  // An active port cannot be removed, nor can an empty slot.
  if (p == nullptr || p->xcvr_type == 0 || p->active) return -1;
  std::memset(p->device_name, 0, PORT_NAME_SIZE);
  std::memset(p->display_name, 0, PORT_NAME_SIZE);
  p->flags = 0;
  p->xcvr_type = 0;
  p->port_class = 0;
  free_list(p);
  return 0;
}

int PortInit(int32_t port, KdiHandle handle) {
  PortRecord* p = entry(port);
  if (p == nullptr || p->xcvr_type == 0 || p->handle != 0) return -1;
  int32_t index = GetQnIndexFromHandler(handle);
  p->chip_index = index;
  // An index outside the map is still kept in the record, but Idx2Port cannot lead back from it.
  if (index >= 0 && uint32_t(index) < uiMaxPortsTotal) pQnIdx2Port[index] = port;
  p->handle = handle;
  return 0;
}

int PortActivate(int32_t port) {
  PortRecord* p = entry(port);
  if (p == nullptr || p->handle == 0 || p->active) return -1;
  p->active = 1;
  return 0;
}

// Appends, so the list keeps the order of the calls, and duplicates are accepted. The slot may
// still be empty: PortAlloc leaves the list alone, and the queries show it once the port is
// present.
int PortAddXcvrCfg(int32_t port, uint32_t id) {
  PortRecord* p = entry(port);
  if (p == nullptr) return -1;
  auto* n = static_cast<XcvrCfgNode*>(std::malloc(sizeof(XcvrCfgNode)));
  if (n == nullptr) return -1;
  n->id = id;
  n->next = nullptr;
  XcvrCfgNode** tail = &p->xcvr_list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = n;
  return 0;
}

int PortPresent(int32_t port) { return present(port) != nullptr ? 1 : 0; }

int PortActive(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr && p->active ? 1 : 0;
}

int PortInitialized(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr && p->handle != 0 ? 1 : 0;
}

int PortHidden(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr && (p->flags & PORT_FLAG_HIDDEN) ? 1 : 0;
}

int PortMNI(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr && (p->flags & PORT_FLAG_MNI) ? 1 : 0;
}

int PortRedundant(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr && (p->flags & PORT_FLAG_REDUNDANT) ? 1 : 0;
}

// Gives -1 without a table, so loops up to and including this index do not run.
int32_t PortMaxIdx() { return int32_t(uiMaxPortsTotal) - 1; }

uint32_t PortGetPresentCnt() {
  uint32_t n = 0;
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) n += uint32_t(PortPresent(i));
  return n;
}

uint32_t PortGetActiveCnt() {
  uint32_t n = 0;
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) n += uint32_t(PortActive(i));
  return n;
}

// Counts from 0 in port order: if ports 0, 2 and 5 have the class, n = 1 gives 2 and n = 3 gives
// -1.
int32_t PortGetClassPort(uint32_t port_class, uint32_t n) {
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) {
    const PortRecord* p = present(i);
    if (p == nullptr || p->port_class != port_class) continue;
    if (n == 0) return i;
    --n;
  }
  return -1;
}

uint32_t PortGetClass(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr ? p->port_class : 0;
}

uint32_t PortGetXcver(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr ? p->xcvr_type : 0;
}

uint32_t PortGetXcverPort(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr ? p->xcvr_port : 0;
}

int PortXcverPresent(uint32_t xcvr_type) {
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) {
    const PortRecord* p = present(i);
    if (p != nullptr && p->xcvr_type == xcvr_type) return 1;
  }
  return 0;
}

int32_t PortGetMasterPort(int32_t port) {
  const PortRecord* p = entry(port);
  // The master is reported only once PortInit has stored a handle; before that the answer is -1.
  return p != nullptr && p->handle != 0 ? p->master : -1;
}

// The pointer leads into the table itself, so it is valid only until the table is freed or
// rebuilt, and PortRemove blanks the text behind it.
const char* PortGetDeviceName(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr ? p->device_name : nullptr;
}

const char* PortGetDisplayName(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr ? p->display_name : nullptr;
}

int PortXcvrCfgAvailable(int32_t port, uint32_t id) {
  const PortRecord* p = present(port);
  if (p == nullptr) return 0;
  for (const XcvrCfgNode* n = p->xcvr_list; n != nullptr; n = n->next) {
    if (n->id == id) return 1;
  }
  return 0;
}

// The nodes stay owned by the table and are freed by PortRemove, so callers must not keep the
// pointer across it.
const XcvrCfgNode* PortGetXcvrCfgList(int32_t port) {
  const PortRecord* p = present(port);
  return p != nullptr ? p->xcvr_list : nullptr;
}

KdiHandle Port2Qn(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr ? p->handle : 0;
}

int32_t Qn2Port(KdiHandle handle) {
  // Handle 0 marks ports without PortInit, so searching for it would return the first of those.
  if (handle == 0) return -1;
  for (int32_t i = 0; i <= PortMaxIdx(); ++i) {
    if (qnPort[i].handle == handle) return i;
  }
  return -1;
}

int32_t Port2Idx(int32_t port) {
  const PortRecord* p = entry(port);
  return p != nullptr ? p->chip_index : -1;
}

int32_t Idx2Port(int32_t chip_index) {
  if (pQnIdx2Port == nullptr || chip_index < 0 || uint32_t(chip_index) >= uiMaxPortsTotal) return -1;
  return pQnIdx2Port[chip_index];
}

// The port management module (0x91): the port list, a port's state, names,
// transceiver word and whether the asking port is its pair's master.
namespace {

constexpr uint8_t kPortModule = 0x91;
constexpr uint8_t kPortModuleVersion = 2;

// -1, the "none" of the port queries, becomes 0xFF in the one-byte answer.
uint8_t as_byte(int32_t v) { return v < 0 ? 0xFF : uint8_t(v); }

int port_msg(TavroMsgIn*) { return 1; }

int port_req(TavroMsgIn* r) {
  // The length is tested before the module byte is read. A refused request returns 1 without an
  // answer being allocated.
  if ((r->code != ESC_CODE && r->code != ESC_OK) || !ChecksumOk(r) || !ESCCheckAuth(r) || r->length < 2 ||
      r->data[0] != kPortModule) {
    return 1;
  }
  const uint8_t* d = r->data;
  const uint32_t n = r->length;
  // Zeroed, so that a port number without a name is answered with a full field of zeros.
  uint8_t out[PORT_NAME_SIZE] = {};
  uint32_t length = 0;
  switch (d[1]) {
    case 1: {
      if (n != 4) return 1;
      const uint32_t m = PortListMask(d[2]);
      out[0] = uint8_t(__builtin_popcount(m));
      out[1] = uint8_t(m);
      length = 2;
      break;
    }
    case 2: {
      if (n != 4) return 1;
      const int32_t p = d[2];
      out[0] = as_byte(Port2Idx(p));
      // For example, an active, visible port that is initialized and present gives 1 + 4 + 8 =
      // 0x0D.
      out[1] = uint8_t((PortActive(p) ? 1 : 0) | (PortHidden(p) ? 2 : 0) | (PortInitialized(p) ? 4 : 0) |
                       (PortPresent(p) ? 8 : 0));
      out[2] = as_byte(PortGetMasterPort(p));
      length = 3;
      break;
    }
    case 3:
    case 4: {
      if (n != 4) return 1;
      const char* name = d[1] == 3 ? PortGetDisplayName(d[2]) : PortGetDeviceName(d[2]);
      if (name != nullptr) std::strncpy(reinterpret_cast<char*>(out), name, PORT_NAME_SIZE);
      length = PORT_NAME_SIZE;
      break;
    }
    case 5: {
      if (n != 4) return 1;
      const uint32_t x = PortGetXcver(d[2]);
      // Most significant byte first: 0x01020304 is sent as 01 02 03 04.
      out[0] = uint8_t(x >> 24);
      out[1] = uint8_t(x >> 16);
      out[2] = uint8_t(x >> 8);
      out[3] = uint8_t(x);
      length = 4;
      break;
    }
    case 6: {
      if (n != 3) return 1;
      // The asking port is found from the handle the request came in on, so this request carries
      // no port number and is one byte shorter.
      const int32_t p = Idx2Port(GetQnIndexFromHandler(r->handle));
      out[0] = p >= 0 && PortGetMasterPort(p) == p ? 1 : 0;
      length = 1;
      break;
    }
    default:
      std::printf("Code was %02X, failed\n", d[1]);
      return 1;
  }
  TavroRespOut* resp = TavroAllocRespOut(r, int32_t(length), ESC_OK);
  if (resp == nullptr) return 1;
  // The answer has to be filled in before the packet is confirmed.
  std::memcpy(resp->data, out, length);
  TavroConfirmPacket(r);
  return 0;
}

}  // namespace

uint32_t PortListMask(uint8_t filter) {
  uint32_t present_mask = 0, active_mask = 0, hidden_mask = 0;
  // Only ports 0 to 7 are listed, because the answer carries the mask in one byte.
  for (int32_t p = 0; p <= PortMaxIdx() && p < 8; ++p) {
    if (!PortPresent(p)) continue;
    present_mask |= 1u << p;
    if (PortActive(p)) active_mask |= 1u << p;
    if (PortHidden(p)) hidden_mask |= 1u << p;
  }
  // Filter 0 lists every present port, hidden ones included. Otherwise bit 0 adds the active ports
  // and bit 1 decides about the hidden ones. With ports 0 to 2 present, 0 and 1 active and 1
  // hidden, filter 0 gives 0x07, 1 gives 0x01, 2 gives 0x02 and 3 gives 0x03.
  if (filter == 0) return present_mask;
  uint32_t m = 0;
  if (filter & 1) m |= active_mask;
  if (filter & 2) {
    m |= hidden_mask;
  } else {
    // Hidden ports are taken out last, so an active hidden port does not show without bit 1.
    m &= ~hidden_mask;
  }
  return m;
}

int RegisterPortMgmtModule() { return ESCRegisterNmModule(kPortModule, kPortModuleVersion, port_msg, port_req); }

BSP_STARTUP_ENTRY(routing_ports, "ports", 70, nullptr, free_table);

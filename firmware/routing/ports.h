// The port table: the router's list of its ports (the chip ports, the IP
// port and the internal ports).  Each entry binds a port index to the stack
// device that serves it and tells whether the port exists (allocated),
// has its device (initialized) and runs (active), its transceiver, class,
// flags, names and the transceiver configurations it supports.  The
// start-up code fills the table; everyone else only reads it.
//
// The table has no lock: it is filled by the main thread while the board
// starts (and by the bit-rate detection thread for its port); readers take
// a non-zero device handle and the active flag as published by one aligned
// store.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi.h"

// Port classes.
constexpr uint32_t PORT_CLASS_CHIP = 1;
constexpr uint32_t PORT_CLASS_IP = 2;
constexpr uint32_t PORT_CLASS_INTERNAL = 3;
constexpr uint32_t PORT_CLASS_SLAVE = 4;  // belongs to a master port

// Port flags.
constexpr uint32_t PORT_FLAG_HIDDEN = 0x1;
constexpr uint32_t PORT_FLAG_MNI = 0x2;  // the device name carries a sub-port suffix
constexpr uint32_t PORT_FLAG_REDUNDANT = 0x4;

constexpr uint32_t PORT_NAME_SIZE = 16;

struct XcvrCfgNode {
  uint32_t id;
  XcvrCfgNode* next;
};

struct PortRecord {
  KdiHandle handle;  // 0: not yet bound
  int32_t chip_index;
  uint32_t active;
  uint32_t xcvr_type;  // non-zero: the port is present
  uint32_t xcvr_port;
  uint32_t flags;
  uint32_t port_class;
  int32_t master;
  XcvrCfgNode* xcvr_list;
  char device_name[PORT_NAME_SIZE];
  char display_name[PORT_NAME_SIZE];
};

// What PortAlloc copies into an entry.
struct PortDesc {
  char device_name[PORT_NAME_SIZE];
  char display_name[PORT_NAME_SIZE];
  uint32_t xcvr_type;
  uint32_t xcvr_port;
  uint32_t flags;
  uint32_t port_class;
  int32_t master;  // read for class 4 only
};

extern uint32_t uiMaxPortsTotal;
extern PortRecord* qnPort;
extern int32_t* pQnIdx2Port;

// 0, or -1 when the table cannot be made (a second call replaces it).
int PortMgmtInit(uint32_t slots);
// Results 0 or -1 (see each).
int PortAlloc(int32_t port, const PortDesc* desc);
int PortRemove(int32_t port);
int PortInit(int32_t port, KdiHandle handle);
int PortActivate(int32_t port);
int PortAddXcvrCfg(int32_t port, uint32_t id);

// Queries: the neutral value for an index out of range.
int PortPresent(int32_t port);
int PortActive(int32_t port);
int PortInitialized(int32_t port);
int PortHidden(int32_t port);
int PortMNI(int32_t port);
int PortRedundant(int32_t port);
int32_t PortMaxIdx();
uint32_t PortGetPresentCnt();
uint32_t PortGetActiveCnt();
int32_t PortGetClassPort(uint32_t port_class, uint32_t n);
uint32_t PortGetClass(int32_t port);
uint32_t PortGetXcver(int32_t port);
uint32_t PortGetXcverPort(int32_t port);
int PortXcverPresent(uint32_t xcvr_type);
int32_t PortGetMasterPort(int32_t port);
const char* PortGetDeviceName(int32_t port);
const char* PortGetDisplayName(int32_t port);
int PortXcvrCfgAvailable(int32_t port, uint32_t id);
const XcvrCfgNode* PortGetXcvrCfgList(int32_t port);
KdiHandle Port2Qn(int32_t port);
int32_t Qn2Port(KdiHandle handle);
int32_t Port2Idx(int32_t port);
int32_t Idx2Port(int32_t chip_index);

// The port list of the management modules: ports 0-7 of the present
// ports (filter 0), or the active present ports (filter bit 0) and the
// hidden present ports (bit 1; without it hidden ports are left out).
uint32_t PortListMask(uint8_t filter);

// The port management module (escape module 0x91, version 2): the
// registry's result, non-zero on success.
int RegisterPortMgmtModule();

// MNI sub-ports (a virtual device delivers a received frame into its own
// receive path with KdiL2Receive, kdi_virt, which this header brings in).
//
// An MNI sub-port is one of several CEA-709 nodes sharing one channel: two
// on each chip port, three on the CN/IP port, six on the null port.  Each is
// opened, configured and read like a port of its own; the channel's one real
// device (the parent) is opened by the first sub-port and closed by the
// last.  The first sub-port configured owns the channel: its configuration
// drives the parent, which then takes every frame (filter flags 0x20019000)
// and hands each to all sub-ports, whose own address filters decide.  A
// frame sent on a sub-port goes out on the parent and reaches its siblings
// as on a shared medium; on the null channel the siblings are all there is.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"
#include "firmware/kdi/kdi_virt.h"

constexpr uint32_t KDI_MNI_COUNT = 19;
constexpr uint32_t KDI_MNI_CHANNELS = 9;
constexpr uint32_t KDI_MNI_BUFFER = 260;  // a frame and its trailer read from the parent
constexpr uint32_t KDI_MNI_PARENT_FILTER = 0x20019000;

// One sub-port (device index 7..25).
struct KdiMniDev {
  uint32_t channel;     // index into MniChannel: chip port 0..4, 5 CN/IP, 6 null
  uint32_t subport;     // its number on the channel
  uint8_t has_parent;   // 1 for chip and CN/IP channels, 0 for the null channel
  uint32_t baseline[KDI_COUNTER_COUNT];  // the parent's counters when last read
  uint32_t xcvr_id;     // chosen through KdiSelect; 0 none
  uint32_t xcvr_port;
};
extern KdiMniDev KdiMniDevs[KDI_MNI_COUNT];
// Fills the record of device index 7..25 (called when the table is made).
void KdiMniInitDev(uint32_t index);

// One channel: a possible parent and its sub-ports.
struct MniChannelRecord {
  uint8_t open;
  int32_t owner;       // sub-port whose configuration drives the parent; -1 none
  KdiHandle parent;    // 0 none (always on the null channel)
  uint32_t first;      // device index of sub-port 0
  uint32_t count;
  uint8_t rx[KDI_MNI_BUFFER];
  uint32_t parent_counters[KDI_COUNTER_COUNT];
  uint8_t cnip;
  uint32_t cnip_instance;
  int32_t detect_result;
  uint32_t detect_type;
  uint32_t detect_value;
  uint32_t xcvr_id;    // selected for the channel by the owner; 0 none
  uint32_t xcvr_port;
  // The parent's callback may run in a thread and be entered again from the
  // interrupt: one drains, the other asks it to look again.
  volatile uint8_t rx_busy;
  volatile uint8_t rx_again;
};
extern MniChannelRecord MniChannel[KDI_MNI_CHANNELS];

// 0, or 1 when the sub-port cannot be opened (no parent, no CRI slots).
uint32_t KdiMniOpen(KdiDevice* dev, const char* parent_name);
// The sub-port's operations (KdiPortOps).
uint32_t KdiMniSetConfig(KdiDevice* dev, const KdiConfig* cfg);
uint32_t KdiMniSetFilter(KdiDevice* dev);
uint32_t KdiMniGetCounters(KdiDevice* dev);
uint32_t KdiMniTransmit(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t flags, uint32_t timeout);
uint32_t KdiMniClose(KdiDevice* dev);
uint32_t KdiMniDetectXcvr(KdiDevice* dev, uint32_t* type, uint32_t* value);
// Id 100 gives the channel's transceiver (22 while it has none); any other
// id is the sub-port's own choice.
uint32_t KdiMniSelectXcvr(KdiDevice* dev, uint32_t* id, uint32_t* port);
// Register and frame memory access of the parent; 16 on the null channel.
uint32_t KdiMniReadRam(KdiDevice* dev, uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiMniWriteRam(KdiDevice* dev, const uint8_t* buffer, uint32_t address, uint32_t length, uint32_t* done);
uint32_t KdiMniReadRegister(KdiDevice* dev, uint32_t first, uint8_t* buffer, uint32_t count);
uint32_t KdiMniWriteRegister(KdiDevice* dev, uint32_t first, const uint8_t* buffer, uint32_t count);
// The parent's receive callback (user: the channel record).
void KdiMniRcvCallback(KdiHandle parent, uint32_t events, KdiUser user);

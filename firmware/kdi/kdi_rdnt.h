// Redundant port pairs: two chip ports joined into one logical port on a
// ring-wired CEA-709 channel ("KdiPortR" a "R" b).  The pair receives every
// frame on both chips and delivers each once to port a's receive ring
// (port b's when a is not used), sends the node's own frames, and watches
// the ring: on a closed ring every frame reaches both ports and every own
// frame comes back on the other one.  When frames keep arriving on one port
// only the ring is open; then, as the mode asks, frames heard on one port
// are repeated on the other and own frames are copied there, so that both
// halves of the broken ring still hear each other.
//
// There is one pair (number 0).  Once configured, both chips' interrupts
// run the pair's routine and KDI calls on either port's handle come here.
#pragma once

#include <cstdint>

#include "firmware/kdi/kdi_dev.h"

// Mode bits of the pair.
constexpr uint32_t RDNT_MODE_OPEN = 0x1;
constexpr uint32_t RDNT_MODE_REPEAT_OWN = 0x2;     // copy own frames to the other port, ring open
constexpr uint32_t RDNT_MODE_REPEAT_SINGLE = 0x4;  // repeat single-port frames, ring open; deliver them all
constexpr uint32_t RDNT_MODE_PORT_A = 0x8;
constexpr uint32_t RDNT_MODE_PORT_B = 0x10;
constexpr uint32_t RDNT_MODE_CHOICE = 0x20;       // port b delivers single-port frames; own frames cross
constexpr uint32_t RDNT_MODE_ACCEPT_ALL = 0x100;  // the node's filter takes every frame

// Pair events.
constexpr uint32_t RDNT_EVENT_CLOSED = 0x1;  // the ring closed again
constexpr uint32_t RDNT_EVENT_OPEN = 0x2;    // the ring is open

// Loop states (RdntGetStat word 0).
constexpr uint32_t RDNT_LOOP_CLOSED = 1;
constexpr uint32_t RDNT_LOOP_OPEN = 2;
constexpr uint32_t RDNT_LOOP_FAILING = 4;  // failures seen, the ring not yet open

// RdntStat: the first block (word 0 reports the loop state; 1 ring-open
// events, 2 own frames whose echo did not return, 3 and 4 frames heard on
// port a / port b only, 5 own frames copied, 6 and 7 frames repeated from
// port a / from port b, 8 own frames refused (queue full), 9 repetitions and
// copies that did not fit the other port's pair queue), and the second
// (0 and 1 records of port a / b too long for the history, 2 and 3
// history entries of port a / b overwritten before they were handled).
constexpr uint32_t RDNT_STAT_WORDS = 10;
constexpr uint32_t RDNT_STAT2_WORDS = 4;

using RdntEventCallback = void (*)(uint32_t pair, uint32_t events, uintptr_t user);

// The application's calls: pair number 0, else 1.
// Config bits 0-4 become mode bits 1-5.  0, 2 (critical section).
uint32_t RdntSetConfig(uint32_t pair, const uint32_t* config);
// Adds the counters into first (RDNT_STAT_WORDS, word 0 set to the loop
// state) and second (RDNT_STAT2_WORDS), either may be none, and clears what
// was reported.  0; 3 pair not open, 5 no port, 4 port not opened by the
// pair, 2 critical section.
uint32_t RdntGetStat(uint32_t pair, uint32_t* first, uint32_t* second);
uint32_t RdntRegisterEvent(uint32_t pair, uint32_t mask, RdntEventCallback callback, uintptr_t user);

// ---- routed from KDI ------------------------------------------------------------------
// Opens the pair of the two chip ports; port a's handle (port b's when only
// b is used), or 0.  Called with KDI's init lock held.
KdiHandle KdiRdntOpen(const char* name_a, const char* name_b, uint32_t index_a, uint32_t index_b,
                      KdiDevice* dev_a, KdiDevice* dev_b);
uint32_t KdiRdntClose(KdiDevice* dev);
uint32_t KdiRdntSetConfig(KdiDevice* dev, const KdiConfig* cfg);
uint32_t KdiRdntClearRefData(KdiDevice* dev);
uint32_t KdiRdntSetNodeId(KdiDevice* dev, const uint8_t* id);
uint32_t KdiRdntSetDomainTE(KdiDevice* dev, uint32_t index, const uint8_t* entry);
uint32_t KdiRdntSetGroup(KdiDevice* dev, uint32_t domain, uint32_t group, uint32_t member);
uint32_t KdiRdntSetFilter(KdiDevice* dev, uint32_t filter);
uint32_t KdiRdntGetFilter(KdiDevice* dev, uint32_t* filter);
uint32_t KdiRdntWritePacket(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t* written, uint32_t flags);
// Called by the driver's interrupt routine for a device of role 3, with the
// device's critical section held; releases it.
uint32_t KdiRdntCallBackInterrupt(KdiDevice* dev);
// The pair role when the device's pair uses both ports, else 0.
uint32_t KdiRdntGetIndices(const KdiDevice* dev, uint32_t* index_a, uint32_t* index_b);
// The pair's first port for a chip port index, or the index itself.
uint32_t KdiRdntFirstIndex(uint32_t index);

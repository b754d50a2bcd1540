// Escape module 0x90, version 1: the Brisa configuration.  A network
// management tool reads and changes the router's basic configuration:
// transceiver settings per port, switch settings, router or switch mode,
// the configuration lock, the clock, the IP settings, DNS, host name, the
// web server switch, Ethernet and IP statistics, the port list and the
// firmware version.  Settings go into DeviceConfig or CnipConfig and are
// synced at once; those read only at start take effect after a reset.
//
// The configuration lock: while a configuration password is set, every
// command that writes answers 0x1D.  Command 8 sets the password on an
// unlocked device and clears it when given again; it travels in the
// clear (the tools' format), so after five wrong passwords in a row the
// command answers "locked" without comparing for 60 s.
//
// Also here: the commands the DravelRtr module 0x8C shares.
#pragma once

#include <cstdint>

#include "firmware/app/mgmtmsg.h"
#include "firmware/kdi/kdi.h"

struct TavroMsgIn;

// Registers the module for one device: the registry's result, non-zero on
// success.
int RegisterBrisaBConfigMgmtModuleEx(KdiHandle device);
// Command 7 (an unacknowledged message): 0 when taken.
int ProcessBrisaBConfigMgmtMessage(TavroMsgIn* message);
// 0 when the request was answered, 1 when it is not the module's.
int ProcessBrisaBConfigMgmtRequest(TavroMsgIn* request);

// ---- shared with the DravelRtr module ------------------------------------------------
// Wrong passwords in a row before command 8 stops comparing, and for how long.
constexpr uint32_t CFG_LOCK_TRIES = 5;
constexpr uint32_t CFG_LOCK_PAUSE_S = 60;

// How the two modules answer the commands they share.
struct CfgMgmtVariant {
  bool zero_backbone;     // command 2 (see CfgMgmtXcvrSet)
  bool router_answers_1;  // command 9: 1 in router mode (else 0 in router mode, 1 as a switch)
  bool sync_always;       // command 10 (see CfgMgmtRouterSet)
};
// Commands 1 to 6, 8, 9 and 10, with the request's bytes and length, the
// checks of length and lock done: true when cmd is one of them (answered).
bool CfgMgmtSharedCommand(const CfgMgmtVariant& v, uint8_t cmd, const uint8_t* d, uint32_t n, MgmtAnswer* a);

// Command 1: the transceiver settings of a port (0x1D above port 7).
void CfgMgmtXcvrGet(MgmtAnswer* a, uint8_t port);
// Command 2: sets them; for XF/TP-1250 with flag 0 the backbone id
// becomes 0 when zero_backbone, else the value.
void CfgMgmtXcvrSet(MgmtAnswer* a, const uint8_t* args, bool zero_backbone);
// Commands 3 and 4: the switch settings in their two bytes.
void CfgMgmtSwitchGet(MgmtAnswer* a);
void CfgMgmtSwitchSet(MgmtAnswer* a, uint8_t b0, uint8_t b1);
// Command 8: the argument bytes (before the checksum).
void CfgMgmtLock(MgmtAnswer* a, const uint8_t* arg, uint32_t length);
// Command 10: router mode from the flag; DeviceConfig is synced always,
// or only when the mode changed.
void CfgMgmtRouterSet(MgmtAnswer* a, uint8_t flag, bool sync_always);
// Commands that set one bit of the mode flags (0x90 command 20, 0x8C
// command 14): stored only when it changes.
void CfgMgmtModeBitSet(MgmtAnswer* a, uint8_t mask, bool on);
// The firmware version's four bytes (0x90 command 25, 0x8C command 15).
void CfgMgmtFirmwareVersion(MgmtAnswer* a);
// One bit of the mode flags, 1 or 0 (0x90 command 19, 0x8C command 13).
void CfgMgmtModeBitGet(MgmtAnswer* a, uint8_t mask);
// The count and the mask of the ports the filter lists (0x90 command 23,
// 0x8C command 11).
void CfgMgmtPortList(MgmtAnswer* a, uint8_t filter);
// Command 24: chip index and status bits of a port.
void CfgMgmtPortStatus(MgmtAnswer* a, uint8_t port);
// Command 7: the switch configuration reset, when the device is not
// locked (0 when taken).
int CfgMgmtResetSwitch();
// For tests: forget the wrong passwords counted.
void CfgMgmtLockForget();

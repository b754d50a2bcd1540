// The services of the layers above the application that the application
// calls: the LonMark helpers and the diagnostic node (lonmark/), and the
// web interface (web/).  Those layers sit above this one, so they hand
// their entry points to the application at start by filling this record;
// an entry that is still null stands for a service the image does not
// have, and the application goes on without it.
#pragma once

#include <cstdint>

#include "firmware/app/cfgchange.h"
#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_clock.h"

// A time of day broken down as UTC: the fields of a LonMark time stamp.
struct AppTimeStamp {
  uint16_t year;
  uint8_t month;  // 1-12
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

// One entry of the diagnostic node's device-monitor list.
constexpr uint32_t APP_RED_MON_ENTRIES = 128;
struct AppRedMonEntry {
  uint8_t type;  // 0 end of the list, 1 subnet and node, 2 Neuron ID
  uint8_t node;  // the node number shifted left by one (bit 0 is the monitor's)
  uint8_t subnet;
  uint8_t nid[6];
  char name[16];
};

struct AppUpper {
  // LonMark helpers: the channel-type code of a transceiver id; a time of
  // day as a time stamp (0, or 22).
  uint32_t (*TavroXcvrId2LonMarkChannelType)(uint32_t xcvr_id);
  int (*OssiTimeval2SNVT_time_stamp)(AppTimeStamp* out, const OssiTimeval* time);
  // The diagnostic node of the Brisa Duo: joins the redundant port pair
  // (before the ports are opened); its owner thread; the service button
  // pressed for a port; a packet of the router's own nodes offered to the
  // twin router (non-zero when it took the packet).
  int (*RedNodeEnableIf)();
  OssiThreadFunc RedNodeThread;
  int (*RedNodeServbtnDeliver)(int32_t port);
  int (*RedTwinObjReqHandleFn)(void* packet);
  // The diagnostic node's section of the configuration backup (marker
  // and body: bytes written, -1 when it does not fit; the restore: 0, or
  // 1 for a body it does not take), and its device-monitor list
  // (APP_RED_MON_ENTRIES entries, the first of type 0 ends it: 0, or a
  // refusal).
  int (*RedNodeBackup)(uint8_t* buffer, uint32_t size);
  int (*RedNodeRestore)(const uint8_t* body, uint32_t length);
  int (*RedMonObjGetNodeList)(AppRedMonEntry* list);
  int (*RedMonObjSetNodeList)(const AppRedMonEntry* list);
  // Their checks alone, so that a file is checked whole before any section
  // is applied (0, or 1 for a section that would be refused; null: none).
  int (*RedNodeRestoreCheck)(const uint8_t* body, uint32_t length);
  int (*RedMonObjCheckNodeList)(const AppRedMonEntry* list);

  // The web interface: its preparation and start (0, or -1 when the
  // server could not start), the console's password dialogue, the CSV
  // delimiter it keeps, and its stored configuration as the record of a
  // configuration change, with the delimiter's place in a copy (which a
  // backup restores).
  void (*InitWebserver)();
  int (*StartWebserver)();
  void (*ConsoleSetWebPwd)();
  char* WebCsvDelim;
  const CfgRecord* WebConfigRecord;
  void (*WebCfgSetCsvDelim)(void* copy, char delimiter);
};

extern AppUpper appUpper;

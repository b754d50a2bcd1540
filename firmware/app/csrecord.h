// The configuration server's settings as a record (ServerSettings): their
// layout, the rules the server applies to members (run on a copy), a
// running server read into a copy and made to match one, and the channel
// and own member a server is given when it starts.  cscfg ties the record
// to the router's own server and to a configuration change; this module
// works on any running server and calls nothing but the server, so that
// a program without the application (the tests' state writer) writes the
// server's settings as the image does.
#pragma once

#include <cstdint>

#include "firmware/cnip/cnip_cs_call.h"

struct cnip_cs_ctx;

constexpr uint32_t CSCFG_MEMBERS = 256;

struct CsMemberEntry {
  uint32_t uid;  // 0: a member the change adds
  uint32_t ip;
  uint32_t nat_ip;
  uint16_t port;
  uint16_t nat_port;  // 0: the port
  uint16_t flags;     // CNIP_CSDEV_AUTO, CNIP_CSDEV_LOCAL
  uint8_t disabled;
  uint8_t reserved;
  char name[16];
};

struct ServerSettings {
  uint8_t running;
  uint8_t restart;         // a put restarts a running server
  uint8_t replace;         // a put makes the members anew, in this order
  uint8_t settings_given;  // the channel, the flags and the own member's name are the copy's
  uint8_t members_given;   // the members are the copy's
  uint8_t reserved[3];
  uint16_t flags;  // CNIP_CS_API_FLAGS
  uint16_t count;  // members, the router's own included
  cnip_cs_chnl_info channel;
  CsMemberEntry members[CSCFG_MEMBERS];
};

// The member of a copy with this UID (null: none), and the router's own.
CsMemberEntry* CsCfgMember(ServerSettings* s, uint32_t uid);
CsMemberEntry* CsCfgLocal(ServerSettings* s);
// Appends a member the change adds: null when the list is full.
CsMemberEntry* CsCfgAdd(ServerSettings* s);
// Removes the member at that place of the list.
void CsCfgRemove(ServerSettings* s, CsMemberEntry* m);

// ---- what the server would refuse of a copy ---------------------------------------
// The rules the server's member calls apply (written in the server; here
// run on the copy): a member without address or port, one the server
// cannot tell from another (or from the router's own member), more
// members than the channel holds.
constexpr int CSCFG_OK = 0;
constexpr int CSCFG_NO_ADDRESS = 1;
constexpr int CSCFG_AMBIGUOUS = 2;
constexpr int CSCFG_TOO_MANY = 3;
// The router's own member as the server will run it.
struct CsLocalAddress {
  uint32_t ip;
  uint16_t port;
  uint32_t nat_ip;
};
// One of the CSCFG_* results; *at the index of the member refused.
int CsCfgCheck(const ServerSettings& s, const CsLocalAddress& local, uint32_t capacity, uint32_t* at);

// ---- a running server ---------------------------------------------------------------
// A server just started gets its channel 0 ("default" when it has none)
// and in it the router's own member: the member at the router's own
// address is marked as it (another is never taken over), or one named
// "local" is added.  0, or the steps that failed (CSCFG_OPEN_*; the rest
// is still done).
constexpr int CSCFG_OPEN_NO_DEFAULT = 0x1;   // the default channel could not be added
constexpr int CSCFG_OPEN_NO_CHANNEL = 0x2;   // channel 0 could not be read: no own member
constexpr int CSCFG_OPEN_NOT_MARKED = 0x4;   // the member at the own address could not be marked
constexpr int CSCFG_OPEN_NOT_ADDED = 0x8;    // the own member could not be added
int CsCfgOpen(cnip_cs_ctx* cs, const CsLocalAddress& own);
// A running server's settings as a copy (running, with its settings and
// members): 0, or -1 when it cannot be read (or there is no memory).
int CsCfgRead(cnip_cs_ctx* cs, ServerSettings* s);
// A running server made as the copy says: the channel, the flags and the
// own member's name when the copy gives them, then the members (found by
// their UID, a member the copy adds by its address; those the copy no
// longer holds are deleted; a copy that replaces the members keeps only
// the router's own and adds the copy's in their order); then it waits
// until the server's stores are on flash.  Not the start or stop of the
// server (`running`, `restart`).  0, or -1.
int CsCfgWrite(cnip_cs_ctx* cs, const ServerSettings& s);

// The configuration server's stored settings as one record of a
// configuration change: whether it runs, its flags, its channel 0 (name,
// MD5 authentication and secret, time-out, SNTP servers) and the members
// of that channel.  The server keeps them in its own stores (its context
// area and the channel's block file); putting a copy makes the running
// server match it and waits until those stores are on flash.
//
// A put starts or stops the server as the copy says (and restarts it when
// asked, so that it takes the ports of the IP configuration),
// sets the channel and the flags, and then the members: those of the copy
// are found by their UID, a member the copy adds (UID 0) by its address;
// members the copy no longer holds are deleted.  A copy that replaces the
// members (the restore) deletes every member but the router's own and
// adds the copy's in their order.  The router's own member keeps its
// address: only its name is taken.
#pragma once

#include <cstdint>

#include "firmware/app/cfgchange.h"
#include "firmware/cnip/cnip_cs_call.h"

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

extern const CfgRecord kServerRecord;
// The copy a change edits (null: no memory, or the server's channel
// cannot be read).  A server that does not run gives a copy with
// `running` 0 and nothing else: a put that starts it keeps the channel
// and the members the server has stored, unless the copy gives them.
ServerSettings* CsCfgEdit(CfgChange& change);
// A journal's copy waiting since the start is put (the start calls it
// once the server runs).
void CsCfgReady();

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

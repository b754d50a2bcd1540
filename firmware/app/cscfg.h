// The configuration server's stored settings as one record of a
// configuration change: whether it runs, its flags, its channel 0 (name,
// MD5 authentication and secret, time-out, SNTP servers) and the members
// of that channel.  The server keeps them in its own stores (its context
// area and the channel's block file); putting a copy makes the running
// server match it and waits until those stores are on flash.
//
// A put starts or stops the server as the copy says (and restarts it when
// asked, so that it takes the ports of the IP configuration), then makes
// the running server as the copy says (CsCfgWrite, csrecord.h: the
// channel and the flags, and then the members: those of the copy are
// found by their UID, a member the copy adds (UID 0) by its address;
// members the copy no longer holds are deleted.  A copy that replaces the
// members (the restore) deletes every member but the router's own and
// adds the copy's in their order.  The router's own member keeps its
// address: only its name is taken).
//
// The put takes steps, so a change of the record goes through the
// journal; its entry holds the head of the copy and only the members the
// put adds, changes or deletes, so that a save of one member journals one
// member however long the list is.  A start that finds it puts those onto
// the members as the server has them then (a member the cut put added
// already is found by its address).
#pragma once

#include "firmware/app/cfgchange.h"
#include "firmware/app/csrecord.h"

extern const CfgRecord kServerRecord;
// The copy a change edits (null: no memory, or the server's channel
// cannot be read).  A server that does not run gives a copy with
// `running` 0 and nothing else: a put that starts it keeps the channel
// and the members the server has stored, unless the copy gives them.
ServerSettings* CsCfgEdit(CfgChange& change);
// A journal's copy waiting since the start is put (the start calls it
// once the server runs).
void CsCfgReady();

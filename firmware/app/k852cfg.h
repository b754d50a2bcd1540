// The K852 back-end's extended configuration of the router's own device
// (the location string and the flags a tool may set) as one record of a
// configuration change.  The back-end keeps it in its own NV area;
// putting a copy hands it to the running back-end and waits until the
// area is on flash.
#pragma once

#include "firmware/app/cfgchange.h"
#include "firmware/k852/k852.h"

struct k852_bectx;

extern const CfgRecord kK852ConfigRecord;
// The copy a change edits: null when no back-end runs (or no memory).
k852_dc* K852CfgEdit(CfgChange& change);
// Where its owner keeps the running back-end (null there: none runs): the
// record follows it.  Called again once one runs, so that a journal's copy
// waiting since the start is put.
void K852CfgAttach(k852_bectx* const* where);

// The call record of the server's synchronous requests.
#include "firmware/cnip/cnip_cs_call.h"

#include <cstdlib>

#include "firmware/cnip/cnip_rto.h"
#include "platform/executive/executive.h"

void cnip_cs_call_free(cnip_cs_call* c) {
  if (c->req.sem != 0) _OssiSemDelete(c->req.sem);
  std::free(c->index.entries);
  std::free(c->rows);
  cri_clear(&c->cr.cri);
  bool stop = c->stop;
  std::free(c);
  if (stop) {
    cnip_rto_shutdown();
    cnip_msg_pool_free();
  }
}

// The owner thread is done with the call.
void cnip_cs_call_done(cnip_cs_call* c) {
  bool last;
  {
    CnipDispatchOff off;
    last = --c->refs == 0;
  }
  if (last) {
    cnip_cs_call_free(c);
  } else if (_OssiSemRelease(c->req.sem) != OSSI_OK) {
    CNIP_DBG(CNIP_DBG_CS, ": ERROR: can't release semaphore.\n");
  }
}

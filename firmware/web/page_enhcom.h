// The enhanced communication test of the statistics menu: a thread of its
// own asks the channel's configuration server and every member of the
// router's CEA-852 channel, one after the other, for its statistics and
// runs the K852 NAT diagnostic against it; the page shows the results
// while the test runs (reloading every 3 s) and for 30 s after it ends.
// One test at a time: it belongs to the web session that started it, the
// others watch it.
#pragma once

#include <cstdint>

#include "firmware/ossi/ossi.h"
#include "firmware/web/webpage.h"

void print_stat_enhcomtest(webs_t wp, const WebSession* session);

// One device tested: 16 bytes.  Entry 0 is the configuration server.
struct EnhComTestEntry {
  uint32_t ip;
  uint16_t port;
  int32_t result;  // ENHCOM_*
  int32_t rtt;     // ms, -1 unknown
};
static_assert(sizeof(EnhComTestEntry) == 16);

constexpr int32_t ENHCOM_RUNNING = 0;
constexpr int32_t ENHCOM_NO_ANSWER = 1;
constexpr int32_t ENHCOM_OK = 2;
constexpr int32_t ENHCOM_OK_ONE_WAY = 3;   // the return path not tested
constexpr int32_t ENHCOM_LOCAL_NAT = 4;    // the router's NAT configuration is wrong
constexpr int32_t ENHCOM_INTERNAL = 5;     // the probe could not be run

// The test's state; ossiEnhComTestSem guards everything else.
extern OssiSemId ossiEnhComTestSem;
extern bool bEnhComTestActive;
extern bool bEnhComTestFinished;
extern bool bEnhComTestTerminate;
extern bool bEnhComTestError;
extern bool bEnhComTestNATWarning;
extern int32_t iEnhComTestId;
extern EnhComTestEntry* pEnhComTestData;
extern int32_t iEnhComTestSize;

// Starts a test for the session (the caller holds the semaphore): 0
// started or already running, -1 no CEA-852 device, -2 the last test
// failed (its state is reset), -3 the channel is not configured, -4 out of
// memory, -5 the thread could not be made.
int EnhComTestStart(int32_t session_id);

// The seconds the results stay after the test, and the page's reload.
constexpr uint32_t ENHCOM_KEEP_S = 30;
constexpr int ENHCOM_RELOAD_S = 3;

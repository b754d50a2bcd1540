// The scheduler's rows: which step of the stack each row runs.  The steps
// stand on the scheduler (they signal its rows), so the table that names
// them is built here, above them.
#include <cstdlib>

#include "firmware/tavro/nodemgm.h"
#include "firmware/tavro/pres_lay.h"
#include "firmware/tavro/qnmgm.h"
#include "firmware/tavro/rcv.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_sched.h"
#include "firmware/tavro/tavro_task.h"
#include "firmware/tavro/trans.h"

namespace {

int32_t shutdown_row(uint32_t) {
  ShutdownStack();
  return 1;
}

// Rows 0-7; the credit column is set from the reload at init.
const TavroSchedEntry tavroSchedTabInit[TAVRO_FIXED_ROWS] = {
    {XmitTimerExpired, 0, 0, 0},     {ProcessConfirmation, 0, 0, 20}, {ProcessResp, 0, 0, 5},
    {ProcessMsgOrNv, 0, 0, 10},      {TavroApiCallBe, 0, 0, 10},      {CleanupTimerExpired, 0, 0, 100},
    {QnFailsafeTriggered, 0, 0, 0},  {shutdown_row, 0, 0, 0},
};

}  // namespace

int TavroSchedInit(uint32_t n) {
  TavroSchedData& s = tavroSchedData;
  s = {};
  uint32_t rows = 2 * n + 8;
  uint32_t words = (2 * n + 39) / 32;
  s.rows = static_cast<TavroSchedEntry*>(std::calloc(rows, sizeof(TavroSchedEntry)));
  s.bits = static_cast<uint32_t*>(std::calloc(2 * words, sizeof(uint32_t)));
  s.run_list = static_cast<uint32_t*>(std::calloc(rows, sizeof(uint32_t)));
  if (s.rows == nullptr || s.bits == nullptr || s.run_list == nullptr) {
    TavroSchedShutdown();
    return 8;
  }
  s.task = rtems_task_self();
  s.row_count = rows;
  s.words = words;
  for (uint32_t r = 0; r < TAVRO_FIXED_ROWS; ++r) s.rows[r] = tavroSchedTabInit[r];
  for (uint32_t i = 0; i < n; ++i) {
    s.rows[tavro_row_receive(i)] = {ProcessIncoming, i, 0, 0};
    s.rows[tavro_row_service_pin(i)] = {NmServicePinMessage, i, 0, 20};
  }
  for (uint32_t r = 0; r < rows; ++r) s.rows[r].credit = s.rows[r].reload;
  TavroSchedSetIdle(RegisterAllKdiEvents);
  return 0;
}

/*
 * Runs a communication test against the channel's devices in a thread and shows its progress. A
 * page request takes the semaphore, starts a test or joins the running one through
 * EnhComTestStart, and prints the entries before letting go. The thread works through the entries
 * in order and holds the semaphore only to read or write shared state, not during network calls,
 * so pages can be drawn meanwhile. When done it keeps the results for a while, then frees them and
 * clears bEnhComTestActive, which makes room for the next test.
 */
#include "firmware/web/page_enhcom.h"

#include <cstdlib>
#include <cstring>

#include "firmware/app/cnipstart.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_tools.h"
#include "firmware/k852/k852_be_diag.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/util/iph.h"
#include "firmware/util/timeh.h"
#include "firmware/web/webtmpl.h"

OssiSemId ossiEnhComTestSem = 0;
// Stays true from the start until the thread has freed the entries, so also while finished results
// are kept.
bool bEnhComTestActive = false;
bool bEnhComTestFinished = false;
// A request to the thread, which looks at it before each entry and while it keeps the results.
bool bEnhComTestTerminate = false;
// Set when the thread could not set itself up. bEnhComTestActive stays true then, so that the next
// EnhComTestStart notices the failure and reports it.
bool bEnhComTestError = false;
bool bEnhComTestNATWarning = false;
// The session that may restart the test.
int32_t iEnhComTestId = 0;
// Allocated by EnhComTestStart. While a test runs, its thread is the one to free it.
EnhComTestEntry* pEnhComTestData = nullptr;
int32_t iEnhComTestSize = 0;

namespace {

constexpr int kThreadPriority = 128;
constexpr uint32_t kThreadStack = 1024;
constexpr uint32_t kSemCode = 0x0300010C;

// Guards the creation on first use; after a failed creation the next sem_take tries again.
bool sem_created = false;

// Creates the semaphore with a count of one, so a holder that takes it again blocks itself. The
// page comes through here before it starts the thread, which thus finds the semaphore made.
void sem_take() {
  if (!sem_created) {
    if (_OssiSemCreate(&ossiEnhComTestSem, 1) != OSSI_OK) {
      _TavroErrorFunctionLong(kSemCode, "Could not create enh com test semaphore");
    } else {
      sem_created = true;
    }
  }
  if (sem_created && _OssiSemObtain(ossiEnhComTestSem, OSSI_WAIT_FOREVER) != OSSI_OK) {
    _TavroErrorFunctionLong(kSemCode, "Could not obtain enh com test semaphore");
  }
}

void sem_give() {
  if (sem_created && _OssiSemRelease(ossiEnhComTestSem) != OSSI_OK) {
    _TavroErrorFunctionLong(kSemCode, "Could not release enh com test semaphore");
  }
}

// The semaphore held for a scope.
struct SemHold {
  SemHold() { sem_take(); }
  ~SemHold() { sem_give(); }
  SemHold(const SemHold&) = delete;
  SemHold& operator=(const SemHold&) = delete;
};

// Under the semaphore.
void free_entries() {
  std::free(pEnhComTestData);
  pEnhComTestData = nullptr;
  iEnhComTestSize = 0;
}

// Under the semaphore: no test any more.
void reset_state() {
  free_entries();
  bEnhComTestActive = bEnhComTestFinished = bEnhComTestTerminate = bEnhComTestError = false;
  bEnhComTestNATWarning = false;
}

// Takes the semaphore itself, so it must not be called with it held.
bool terminate_asked() {
  SemHold hold;
  return bEnhComTestTerminate;
}

// The result of an entry from the K852 NAT diagnostic.
int32_t probe(uint32_t ip, uint16_t port, bool server, int32_t* rtt) {
  // Must be called without the semaphore, as it takes it to set the NAT warning. The round trip is
  // written only if the diagnostic ran; the caller sets -1 beforehand.
  k852_diag_result res{};
  const cnip_addr peer{ip, port, 0};
  if (cnipBeCtx == nullptr || k852_be_diag_nat_exec(cnipBeCtx, &peer, &res) != 0) return ENHCOM_INTERNAL;
  *rtt = res.rtt >= 0 ? res.rtt : -1;
  // Warns when a device saw the router at an address other than the configured one. With automatic
  // NAT there is no configured address to compare with.
  if (res.seen_ip != 0 && !(CnipConfig.flags & CNIPCFG_AUTO_NAT) && res.seen_ip != CnipConfig.nat_ip) {
    SemHold hold;
    bEnhComTestNATWarning = true;
  }
  switch (res.result) {
    case K852_DIAG_OK: return ENHCOM_OK;
    case K852_DIAG_UNREACHABLE:
      // For the server the device's operating state decides: 0 means one way OK, anything else no
      // answer. An unreachable member counts as one way OK, since it has just answered the
      // statistics query.
      if (server) return cnip_cc_get_opstate(pCnipCtx) != 0 ? ENHCOM_NO_ANSWER : ENHCOM_OK_ONE_WAY;
      return ENHCOM_OK_ONE_WAY;
    case K852_DIAG_LOCAL_NAT: return ENHCOM_LOCAL_NAT;
    default: return ENHCOM_INTERNAL;
  }
}

// Sets up, tests each entry, then keeps the results. The query tool and the diagnostic lock are
// given back before the waiting, so that they are not tied up for all that time.
void EnhComTestThread(uintptr_t, uintptr_t) {
  cnip_tool* tool = cnip_tool_init();
  cnip_dc dc{};
  bool locked = false;
  // The order matters: the lock is tried last, and locked tells the cleanup whether it was
  // obtained.
  const bool ready = tool != nullptr && pCnipCtx != nullptr && cnip_ccrtr_config_get(pCnipCtx, &dc) == 0 &&
                     cnip_tool_set_security(tool, (dc.dev_flags & CNIP_DEV_MD5) ? 1 : 0, dc.secret,
                                            sizeof dc.secret) == 0 &&
                     cnipBeCtx != nullptr && (locked = k852_be_diag_comm_lock(cnipBeCtx) == 0);
  if (!ready) {
    // What was set up goes, and the entries go under the semaphore: the
    // page may be writing them.
    if (tool != nullptr) cnip_tool_shutdown(tool);
    if (locked) k852_be_diag_comm_unlock(cnipBeCtx);
    SemHold hold;
    bEnhComTestError = true;
    free_entries();
    return;
  }
  const uint32_t half_second = time_ticks_per_second() / 2;
  for (int32_t i = 0;; ++i) {
    uint32_t ip = 0;
    uint16_t port = 0;
    {
      SemHold hold;
      // The break also releases the semaphore, through the destructor of hold. Address and port
      // are copied out so that the network calls can run without it.
      if (bEnhComTestTerminate || i >= iEnhComTestSize) break;
      pEnhComTestData[i].rtt = -1;
      ip = pEnhComTestData[i].ip;
      port = pEnhComTestData[i].port;
    }
    int32_t rtt = -1;
    int32_t result = ENHCOM_NO_ANSWER;
    const cnip_addr peer{ip, port, 0};
    cnip_stat st{};
    // The server, entry 0, goes to the diagnostic directly. A member must first answer the
    // statistics query; if not, it keeps ENHCOM_NO_ANSWER and a round trip of -1.
    if (i == 0 || cnip_tool_query_stat(tool, &peer, &st, 0, half_second) >= 0) result = probe(ip, port, i == 0, &rtt);
    // The array is still there after the gap: a restart waits for this thread to end before it
    // makes a new one.
    SemHold hold;
    pEnhComTestData[i].rtt = rtt;
    pEnhComTestData[i].result = result;
  }
  {
    SemHold hold;
    // A test that was stopped does not count as finished.
    if (!bEnhComTestTerminate) bEnhComTestFinished = true;
  }
  cnip_tool_shutdown(tool);
  k852_be_diag_comm_unlock(cnipBeCtx);
  if (!terminate_asked()) {
    // The wait is cut into pieces of 100 ticks so that a restart is noticed soon: at 1000 ticks
    // per second, 30 * 1000 / 100 gives 300 pieces.
    const uint32_t steps = ENHCOM_KEEP_S * time_ticks_per_second() / 100;
    for (uint32_t k = 0; k < steps && !terminate_asked(); ++k) _OssiThreadDelay(100);
  }
  // Freeing and clearing the flags happen under one hold, so a page sees either the whole result
  // or no test.
  SemHold hold;
  free_entries();
  bEnhComTestFinished = bEnhComTestTerminate = bEnhComTestActive = false;
}

// ---- the page ----

constexpr char template_stat_enhcomtest_0[] =
    "<form name=\"stat_enhcomtest\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" name=\"restart\" value=\"Restart\"></td>"
    "<td colspan=\"3\">%s</td></tr>\n"
    "<tr><td class=\"tabhead1\">EIA-852 Device Address</td><td class=\"tabhead1\" colspan=\"2\">Result</td>"
    "<td class=\"tabhead1\">Round Trip</td><td class=\"tabhead1\">Comment</td></tr>\n";
constexpr char template_stat_enhcomtest_finished[] = "<strong>Enhanced Communication Test finished</strong>";
constexpr char template_stat_enhcomtest_running[] = "<strong>Enhanced Communication Test running ...</strong>";
constexpr char template_stat_enhcomtest_row[] =
    "<tr><td>%s:%u%s</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td></td>"
    "<td>%s</td><td>%s</td></tr>\n";
constexpr char template_stat_enhcomtest_1[] =
    "<tr><td colspan=\"5\"><hr></td></tr>\n"
    "<tr><td colspan=\"5\">"
    "<img src=\"../images/sym_check.gif\" width=\"8\" height=\"8\" alt=\"\"> OK &nbsp; "
    "<img src=\"../images/sym_excla.gif\" width=\"8\" height=\"8\" alt=\"\"> FAILED &nbsp; "
    "<img src=\"../images/sym_quest.gif\" width=\"8\" height=\"8\" alt=\"\"> testing communication &nbsp; "
    "<img src=\"../images/sym_cross.gif\" width=\"8\" height=\"8\" alt=\"\"> not supported</td></tr>\n"
    "</table>\n"
    "</form>\n";
constexpr char template_stat_enhcomtest_summary[] =
    "<p></p>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Enhanced Communication Test Summary</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"250\">OK</td><td>%u Device(s)</td></tr>\n"
    "<tr><td class=\"tabhead2\">OK (return path not tested)</td><td>%u Device(s)</td></tr>\n"
    "<tr><td class=\"tabhead2\">FAILED</td><td>%u Device(s)</td></tr>\n";
constexpr char template_stat_enhcomtest_nat_warning[] =
    "<tr><td colspan=\"2\" class=\"warning\">Warning: a device saw the router at a NAT address other than the "
    "configured one: check the <a href=\"/config/ip\">IP configuration</a>.</td></tr>\n";
constexpr char template_stat_enhcomtest_summary_end[] = "</table>\n";

constexpr char template_stat_enhcomtest_restart_error[] =
    "<p>Can not restart enhanced communication test because the test is currently performed by another user! "
    "Please try again later!</p>\n";
constexpr char template_stat_enhcomtest_start_no_mem_error[] =
    "<p><strong>Error: </strong>No memory! Could not start enhanced communication test.</p>\n";
constexpr char template_stat_enhcomtest_start_no_cs_error[] =
    "<p><strong>Error: </strong>EIA-852 channel not configured! The router has no configuration server.</p>\n";
constexpr char template_stat_enhcomtest_start_no_cnip_error[] =
    "<p><strong>Error: </strong>EIA-852 interface disabled! Enable the IP port first.</p>\n";
constexpr char template_stat_enhcomtest_start_unknown_error[] =
    "<p><strong>Error: </strong>Could not start enhanced communications test!</p>\n";

// What a row shows for a result: the image and a text, which differs between server and member.
struct ResultText {
  const char* image;
  const char* server;  // the configuration server's row
  const char* member;
};
// Indexed by the ENHCOM_* values 0 to 5, so the order must follow them.
constexpr ResultText kResults[] = {
    {"sym_quest.gif", "Running", "Running"},
    {"sym_excla.gif", "Not reachable/not supported", "Peer not reachable"},
    {"sym_check.gif", "OK", "OK"},
    {"sym_check.gif", "Not reachable/not supported", "OK (return path not tested)"},
    {"sym_excla.gif", "Local NAT config. error", "Local NAT config. error"},
    {"sym_excla.gif", "Internal error", "Internal error"},
};

// Called by print_page while print_stat_enhcomtest holds the semaphore, so entries and flags stay
// put during the output. A failed write ends it with -1.
int print_enhcomtest_list(webs_t wp, va_list) {
  if (webtmplprintf(wp, WEB_TMPL(template_stat_enhcomtest_0),
                    bEnhComTestFinished ? template_stat_enhcomtest_finished : template_stat_enhcomtest_running) < 0) {
    return -1;
  }
  unsigned ok = 0, one_way = 0, failed = 0;
  for (int32_t i = 0; i < iEnhComTestSize && pEnhComTestData != nullptr; ++i) {
    const EnhComTestEntry& e = pEnhComTestData[i];
    // A value outside the table is shown as an internal error instead of being used as an index.
    const int32_t code = e.result >= 0 && e.result <= ENHCOM_INTERNAL ? e.result : ENHCOM_INTERNAL;
    const ResultText& t = kResults[code];
    // For the server, one way OK appears with the "not supported" image and not with the check
    // mark.
    const char* image = i == 0 && code == ENHCOM_OK_ONE_WAY ? "sym_cross.gif" : t.image;
    char ip[16], rtt[16];
    iph_iptostr(e.ip, ip, sizeof ip);
    if (e.rtt >= 0) {
      snprintfz(rtt, sizeof rtt, "%u ms", unsigned(e.rtt));
    } else {
      strncpyz(rtt, "n/a", sizeof rtt);
    }
    if (webtmplprintf(wp, WEB_TMPL(template_stat_enhcomtest_row), ip, unsigned(e.port), i == 0 ? " (CS)" : "", image,
                      rtt, i == 0 ? t.server : t.member) < 0) {
      return -1;
    }
    if (e.result == ENHCOM_OK) ++ok;
    if (e.result == ENHCOM_OK_ONE_WAY) ++one_way;
    // Entries still running count nowhere. Results 2, 3, 1 and 5 give one OK, one one-way and two
    // failed.
    if (e.result == ENHCOM_NO_ANSWER || e.result >= ENHCOM_LOCAL_NAT) ++failed;
  }
  if (webtmplprint(wp, WEB_TMPL(template_stat_enhcomtest_1)) < 0) return -1;
  if (!bEnhComTestFinished) return 0;
  if (webtmplprintf(wp, WEB_TMPL(template_stat_enhcomtest_summary), ok, one_way, failed) < 0) return -1;
  if (bEnhComTestNATWarning && webtmplprint(wp, WEB_TMPL(template_stat_enhcomtest_nat_warning)) < 0) return -1;
  return webtmplprint(wp, WEB_TMPL(template_stat_enhcomtest_summary_end));
}

// Both -4 and -5 appear as lack of memory; -2, a test that failed earlier, gets the general text.
// The templates arrive as pointers without an array size, so the length is counted here,
// terminator included.
void print_start_error(webs_t wp, const WebSession* session, int r) {
  const char* t = r == -4 || r == -5 ? template_stat_enhcomtest_start_no_mem_error
                  : r == -3          ? template_stat_enhcomtest_start_no_cs_error
                  : r == -1          ? template_stat_enhcomtest_start_no_cnip_error
                                     : template_stat_enhcomtest_start_unknown_error;
  print_page(wp, session, 0, nullptr, 0, "Enh. Com. Test", nullptr, t, std::strlen(t) + 1);
}

}  // namespace

int EnhComTestStart(int32_t session_id) {
  if (pCnipCtx == nullptr) return -1;
  if (bEnhComTestActive) {
    // Joining a running test is a success: the caller simply shows its entries.
    if (!bEnhComTestError) return 0;
    reset_state();
    return -2;
  }
  cnip_dc dc{};
  cnip_cm cm{};
  if (cnip_ccrtr_config_get(pCnipCtx, &dc) != 0 || cnip_ccrtr_cm_get(pCnipCtx, &cm) != 0 || dc.cs_ip == 0) {
    // cm starts zeroed, so freeing is also right when the list was never fetched.
    std::free(cm.entries);
    return -3;
  }
  // One more than the member count, for the server in front. The router's own entry is skipped
  // below, so a slot may stay unused: 3 members including the router take 4 slots and use 3.
  auto* entries = static_cast<EnhComTestEntry*>(std::calloc(size_t(cm.count) + 1, sizeof(EnhComTestEntry)));
  if (entries == nullptr) {
    std::free(cm.entries);
    return -4;
  }
  int32_t n = 0;
  entries[n++] = EnhComTestEntry{dc.cs_ip, dc.cs_port, ENHCOM_RUNNING, -1};
  for (uint16_t k = 0; k < cm.count; ++k) {
    const cnip_cm_entry& m = cm.entries[k];
    if (m.ip == dc.ip && m.port == dc.port) continue;
    entries[n++] = EnhComTestEntry{m.ip, m.port, ENHCOM_RUNNING, -1};
  }
  std::free(cm.entries);
  pEnhComTestData = entries;
  iEnhComTestSize = n;
  bEnhComTestActive = true;
  // All state is set before the thread is created; since the caller holds the semaphore, the
  // thread cannot look at it half done.
  iEnhComTestId = session_id;
  bEnhComTestFinished = bEnhComTestTerminate = bEnhComTestError = bEnhComTestNATWarning = false;
  OssiThreadId tid = 0;
  if (_OssiThreadCreate(&tid, kThreadPriority, kThreadStack, EnhComTestThread, 0, 0) != OSSI_OK ||
      _OssiThreadStart(tid) != OSSI_OK) {
    reset_state();
    return -5;
  }
  return 0;
}

// Without a restart, or with no test active, this starts or joins one. A restart is left to the
// session that owns the test; a request without a session counts as id 0.
void print_stat_enhcomtest(webs_t wp, const WebSession* session) {
  const int32_t me = session != nullptr ? session->id : 0;
  sem_take();
  int r = 0;
  if (websGetFormVar(wp, "restart", "")[0] == '\0' || !bEnhComTestActive) {
    r = EnhComTestStart(me);
  } else if (iEnhComTestId != me) {
    sem_give();
    print_page(wp, session, 0, nullptr, 0, "Enh. Com. Test", nullptr, WEB_TMPL(template_stat_enhcomtest_restart_error));
    return;
  } else if (bEnhComTestError) {
    reset_state();
    r = -2;
  } else {
    // This session's test: stopped, then a new one.
    bEnhComTestTerminate = true;
    // The semaphore is given up during each delay, because the thread needs it to see the request
    // and to clear bEnhComTestActive.
    while (bEnhComTestActive) {
      sem_give();
      _OssiThreadDelay(100);
      sem_take();
    }
    r = EnhComTestStart(me);
  }
  if (r < 0) {
    sem_give();
    return print_start_error(wp, session, r);
  }
  // The page reloads itself only until the test is finished. The semaphore is released after
  // printing, since the list reads the entries directly.
  print_page(wp, session, bEnhComTestFinished ? 0 : ENHCOM_RELOAD_S, nullptr, 0, "Enh. Com. Test",
             print_enhcomtest_list, nullptr, 0);
  sem_give();
}

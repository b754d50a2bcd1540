/*
 * Shows the CEA-852 counters of one channel member, asked from the member over the network while
 * the request waits. The member is looked up by its id in the running configuration server, then
 * queried with a tool set to the router's own MD5 settings. A member that does not answer gets a
 * short page of its own.
 */
#include "firmware/web/page_eia852stats.h"

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_tools.h"
#include "firmware/util/iph.h"
#include "firmware/util/timeh.h"
#include "firmware/web/page_eia852.h"
#include "firmware/web/page_eia852stats_text.h"
#include "firmware/web/webtmpl.h"

namespace {

using namespace eia852;
using namespace eia852stats_text;

}  // namespace

// The id comes from the form's hidden field after a clear, otherwise from the link's variable. The
// tool is shut down right after the queries, so the later returns have nothing to release.
void print_config_eia852chlist_stats(webs_t wp, const WebSession* session) {
  const char* member_text = websGetFormVar(wp, "member_post", nullptr);
  if (member_text == nullptr) member_text = websGetVar(wp, "member_get", "");
  uint32_t uid = 0;
  cnip_cs_member_info m{};
  // Id 0 is refused like an unreadable one; the lookup runs last because it needs both the server
  // and a valid id.
  if (pCsCtx == nullptr || !hidden_uint(member_text, &uid) || uid == 0 || cnip_cs_member_get(pCsCtx, uid, &m) < 0) {
    return print_error_page(wp, "Error: Member does not exist!");
  }
  cnip_tool* tool = cnip_tool_init();
  cnip_dc dc{};
  if (tool == nullptr || pCnipCtx == nullptr || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0 ||
      cnip_tool_set_security(tool, (dc.dev_flags & CNIP_DEV_MD5) ? 1 : 0, dc.secret, sizeof dc.secret) != 0) {
    if (tool != nullptr) cnip_tool_shutdown(tool);
    return print_error_page(wp, "Error: Internal error!");
  }
  cnip_addr peer{};
  peer.ip = m.dest_ip;
  peer.port = m.dest_port;
  const uint32_t half_second = time_ticks_per_second() / 2;
  cnip_stat st{};
  int r = 0;
  // A clear is a query of its own. If it succeeds, a second query fetches the counters as they
  // stand afterwards; if it fails, the second is skipped and the timeout page appears.
  if (websGetFormVar(wp, "clear", "")[0] != '\0') r = cnip_tool_query_stat(tool, &peer, &st, CNIP_STAT_CLEAR, half_second);
  if (r >= 0) r = cnip_tool_query_stat(tool, &peer, &st, 0, half_second);
  cnip_tool_shutdown(tool);

  char name[16], ip[16];
  strncpyz(name, m.name, sizeof name);
  iph_iptostr(m.dest_ip, ip, sizeof ip);
  WebFree esc(webhtmlesc(name));
  if (esc.p == nullptr) return print_error_page(wp, kNoMemory);
  if (r < 0) {
    print_page(wp, session, 0, nullptr, 0, "Config EIA-852 Client Stats", nullptr, WEB_TMPL(eia852chlist_stats_timeout),
               esc.get(), ip, unsigned(m.dest_port));
    return;
  }
  // One flat buffer of equal slots: text i starts at i * CNIP_STAT_SLOT, which is what v(i)
  // returns.
  char values[CNIP_STAT_TEXTS * CNIP_STAT_SLOT];
  CnipStat2String(&st, values);
  char cleared[32];
  CnipStatClearText(&st, cleared, sizeof cleared);
  auto v = [&values](int i) { return values + size_t(i) * CNIP_STAT_SLOT; };
  // The clear text goes between v(0) and v(1), so the order must match the rows of the template.
  print_page(wp, session, 0, nullptr, 0, "Config EIA-852 Client Stats", nullptr, WEB_TMPL(config_eia852chlist_stats),
             unsigned(uid), esc.get(), ip, unsigned(m.dest_port), v(0), cleared, v(1), v(2), v(3), v(4), v(5), v(6),
             v(7), v(8), v(9), v(10), v(11), v(12), v(13), v(14), v(15), v(16), v(17), v(18), v(19));
}

/*
 * Turns a posted editor form into one change of the configuration server's settings.
 * chlist_member_edit reads the uid and the page type and hands over to the member editor or the
 * NAT editor; both validate the input, edit the entries of a CfgChange and pass it to store, which
 * checks the whole list before committing. The result goes back in the ListRequest: a message, and
 * after invalid input also the typed texts and the editor to reopen. Those texts are pointers to
 * form variables and to the error list, so both must outlive the drawing of the list.
 */
#include "firmware/web/page_eia852member.h"

#include <cstring>

#include "firmware/app/chnllist.h"
#include "firmware/app/cnipstart.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/util/iph.h"
#include "firmware/web/page_eia852.h"
#include "firmware/web/webtmpl.h"

namespace {

using namespace eia852;

constexpr uint16_t kDevPort = CNIP_DEV_PORT_DEFAULT;

constexpr char nat_router_edit_success_local[] =
    "<strong>NAT router successfully updated</strong><br>\n"
    "The NAT address of the router itself is set on the <a href=\"ip\">IP configuration</a> page.";

// The change stored, when the server takes every member of it.
bool store(CfgChange& change, ServerSettings* s) {
  // The rules need the running server's own address and the capacity of channel 0. If either
  // cannot be read, or a rule fails, nothing is committed and the edits stay without effect.
  cnip_cs_config cfg{};
  cnip_cs_chnl_info chnl{};
  if (cnip_cs_config_get(pCsCtx, &cfg) < 0 || cnip_cs_chnl_get(pCsCtx, 0, &chnl) < 0) return false;
  const CsLocalAddress own{cfg.ip, CnipDevPort(CnipConfig), cfg.nat_ip};
  uint32_t at = 0;
  return CsCfgCheck(*s, own, chnl.capacity, &at) == CSCFG_OK && change.commit() == CFG_OK;
}

// A new member (uid 0) or an edited one.
int edit_member(webs_t wp, ListRequest* q, uint32_t uid, WebErrors& e) {
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  CfgChange change;
  ServerSettings* s = CsCfgEdit(change);
  // Null has two meanings here: for uid 0 a new member is wanted, while for another uid the member
  // is no longer in the settings, for example deleted since the form was drawn, and the save is
  // refused.
  CsMemberEntry* m = s != nullptr && uid != 0 ? CsCfgMember(s, uid) : nullptr;
  if (s == nullptr || (uid != 0 && m == nullptr)) {
    q->message = "<strong>Could not retrieve member info!</strong>";
    return 1;
  }
  const bool local = m != nullptr && (m->flags & CNIP_CSDEV_LOCAL) != 0;
  const char* name = var("dev_name");
  const char* ip_text = var("ip_addr");
  const char* port_text = var("port");
  uint32_t ip = 0;
  int p = 0;
  // The router's own row offers only the name, so address and port are left out of both the check
  // here and the assignment below.
  if (!local) {
    if (!parse_ip(ip_text, &ip) || !iph_verify_ip_addr(ip)) e.add("IP address invalid!");
    if (!web_read_range(port_text, 0, 65535, &p)) e.add("Port invalid!");
  }
  if (std::strlen(name) > 15) e.add("Device Name too long!");
  if (e.any()) {
    if (e.oom) {
      print_error_page(wp, kNoMemory);
      return -1;
    }
    q->message = e.get();
    // Reopens the same editor with the typed texts: the add row for uid 0, otherwise the row of
    // the edited member.
    q->add = uid == 0;
    q->edit_uid = uid;
    q->name = name;
    q->ip = ip_text;
    q->port = port_text;
    return 1;
  }
  // Added only after the input has passed; null here means no entry could be had, and the save is
  // reported as failed.
  if (m == nullptr) m = CsCfgAdd(s);
  bool ok = m != nullptr;
  if (ok) {
    if (!local) {
      m->ip = ip;
      // Port 0 stands for the default device port.
      m->port = uint16_t(p != 0 ? p : kDevPort);
    }
    strncpyz(m->name, name, sizeof m->name);
    m->nat_port = 0;
    ok = store(change, s);
  }
  q->message = ok ? "<strong>Device successfully saved</strong>" : "<strong>Could not save device!</strong>";
  if (q->page == -1) q->page = int(GetNumChnlMembers() / WEB_CHLIST_ROWS);
  return 1;
}

// The NAT router of the group of member uid (its address changed), or of
// the members assigned to one.
int edit_nat(webs_t wp, ListRequest* q, uint32_t uid, const uint32_t* new_nat, int n, WebErrors& e) {
  const char* ip_text = websGetFormVar(wp, "ip_addr", "");
  uint32_t nat = 0;
  // Address 0 is accepted and skips the address check: it stands for no NAT router, so saving it
  // takes the members out of their group.
  if (!parse_ip(ip_text, &nat) || (nat != 0 && !iph_verify_ip_addr(nat))) {
    e.add("NAT address invalid!");
    if (e.oom) {
      print_error_page(wp, kNoMemory);
      return -1;
    }
    q->message = e.get();
    q->ip = ip_text;
    if (uid != 0) {
      q->nat_uid = uid;
    } else {
      q->assign = true;
      q->selected = new_nat;
    }
    return 1;
  }
  CfgChange change;
  ServerSettings* s = CsCfgEdit(change);
  bool ok = s != nullptr;
  bool local_met = false;
  const auto set_nat = [nat](CsMemberEntry* m) {
    m->nat_ip = nat;
    m->nat_port = 0;
  };
  if (ok && uid != 0) {
    const CsMemberEntry* edited = CsCfgMember(s, uid);
    // A group has no id of its own: it is the set of members sharing one nat_ip, and uid merely
    // names one of them. If members 1 and 2 have router A and member 3 has B, editing through
    // member 1 changes 1 and 2. A value of 0 is no group; without this test every member without a
    // router would be changed.
    const uint32_t group = edited != nullptr ? edited->nat_ip : 0;
    if (group == 0) {
      q->message = "<strong>Could not update NAT router!</strong>";
      return 1;
    }
    for (uint32_t i = 0; i < s->count; ++i) {
      CsMemberEntry& m = s->members[i];
      if (m.nat_ip != group) continue;
      // The router's own NAT address is not set here, so its entry is skipped and the success text
      // points to the IP configuration page.
      if (m.flags & CNIP_CSDEV_LOCAL) {
        local_met = true;
        continue;
      }
      set_nat(&m);
    }
  } else if (ok) {
    // One uid that is no longer in the settings ends the loop and prevents the commit, so members
    // already updated in this copy are not stored either.
    for (int k = 0; k < n && ok; ++k) {
      CsMemberEntry* m = CsCfgMember(s, new_nat[k]);
      if (m == nullptr) {
        ok = false;
      } else {
        set_nat(m);
      }
    }
  }
  ok = ok && store(change, s);
  q->message = !ok        ? "<strong>Could not update NAT router for some devices!</strong>"
               : local_met ? nat_router_edit_success_local
                           : "<strong>NAT router successfully updated</strong>";
  return 1;
}

}  // namespace

int chlist_member_edit(webs_t wp, ListRequest* q, const uint32_t* new_nat, int n, WebErrors* errors) {
  uint32_t uid = 0;
  // Read before the page type, so a refused uid_edit ends in an error page for any kind of
  // request.
  if (!hidden_uint(websGetFormVar(wp, "uid_edit", ""), &uid)) {
    print_error_page(wp, kInternalError);
    return -1;
  }
  const char* page_type = websGetFormVar(wp, "page_type", "");
  if (std::strcmp(page_type, "dev_edit") == 0) return edit_member(wp, q, uid, *errors);
  if (std::strcmp(page_type, "nat_edit") == 0) return edit_nat(wp, q, uid, new_nat, n, *errors);
  return 0;
}

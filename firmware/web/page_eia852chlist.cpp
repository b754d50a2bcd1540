/*
 * Shows the configuration server's channel members page by page and carries out what the list's
 * form posts. A request is first reduced to a page number and a ListForm by read_rows; then either
 * an action changes the settings through act_on_selected, or a ListRequest is filled to say which
 * row or NAT group opens for editing. Each path that shows the list ends in show_chlist, which
 * hands the ListRequest through print_page to print_devlist. The row field names built while
 * reading must agree with the row numbers print_devlist gives the templates.
 */
#include "firmware/web/page_eia852chlist.h"

#include <cstdlib>
#include <cstring>

#include "firmware/app/chnllist.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/util/iph.h"
#include "firmware/web/page_eia852.h"
#include "firmware/web/page_eia852chlist_text.h"
#include "firmware/web/page_eia852member.h"
#include "firmware/web/webtmpl.h"

namespace {

using namespace eia852;
using namespace eia852chlist_text;

// A null list counts as empty. Since 0 ends the list, uid 0 is never found.
bool in_list(const uint32_t* list, uint32_t uid) {
  for (const uint32_t* p = list; p != nullptr && *p != 0; ++p) {
    if (*p == uid) return true;
  }
  return false;
}

// The NAT group of an entry: 0 outside groups, 1 the group being assigned,
// else its NAT address (the grouped list keeps each group together).
uint32_t group_of(const cnip_cs_member_index_entry& e, const ListRequest& q) {
  // The test comes before nat_ip so that a selected member already behind another router is drawn
  // in the new group. The 1 must equal the nat_group value print_devlist sets for an assignment.
  if (q.assign && in_list(q.selected, e.uid)) return 1;
  return e.nat_ip;
}

// Runs as print_page's callback and takes one variable argument, the ListRequest pointer. A
// negative return means that a template could not be written or memory ran out.
int print_devlist(webs_t wp, va_list args) {
  const ListRequest& q = *va_arg(args, const ListRequest*);
  cnip_cs_member_index* list = nullptr;
  BuildChnlList(&list);
  std::vector<cnip_cs_member_index_entry> e;
  // The entries are copied so that the list can be freed at once; the many early returns below
  // then have nothing to release.
  if (list != nullptr) e.assign(list->entries, list->entries + list->count);
  FreeChnlList(&list);
  if (q.assign) {
    // The selected members behind the first of them, the order kept.
    std::vector<cnip_cs_member_index_entry> out;
    bool placed = false;
    // With A B C D in the list and B and D selected, the result is A B D C: the whole selection
    // goes in where its first member stood, and later ones are skipped.
    for (const auto& x : e) {
      if (!in_list(q.selected, x.uid)) {
        out.push_back(x);
      } else if (!placed) {
        for (const auto& y : e) {
          if (in_list(q.selected, y.uid)) out.push_back(y);
        }
        placed = true;
      }
    }
    e.swap(out);
  }
  const int count = int(e.size());
  // Rounds up, and an empty list still has one page: 20 members give 1 page, 21 give (21 + 19) /
  // 20 = 2.
  const int pages = count == 0 ? 1 : (count + WEB_CHLIST_ROWS - 1) / WEB_CHLIST_ROWS;
  // A new device's row follows the last member, so adding opens the last page whatever page was
  // asked for.
  int page = q.page < 0 || q.add ? pages - 1 : q.page;
  auto page_of = [&](uint32_t uid) {
    for (int i = 0; i < count; ++i) {
      if (e[size_t(i)].uid == uid) return i / WEB_CHLIST_ROWS;
    }
    return -1;
  };
  int p = -1;
  if (q.assign) {
    for (int i = 0; i < count && p < 0; ++i) {
      if (in_list(q.selected, e[size_t(i)].uid)) p = i / WEB_CHLIST_ROWS;
    }
  } else if (q.edit_uid != 0) {
    p = page_of(q.edit_uid);
  } else if (q.nat_uid != 0) {
    p = page_of(q.nat_uid);
  }
  // The page holding the edited row or group wins over the requested one. If that member has left
  // the list, p stays -1 and the requested page is kept.
  if (p >= 0) page = p;
  // Deletions can leave a posted page number past the end, so it is limited to the last page.
  if (page >= pages) page = pages - 1;
  if (page < 0) page = 0;
  // The NAT group being edited.
  uint32_t nat_group = 0;
  for (const auto& x : e) {
    if (q.nat_uid != 0 && x.uid == q.nat_uid) nat_group = x.nat_ip;
  }
  if (q.assign) nat_group = 1;

  const bool editing_row = q.add || q.edit_uid != 0;
  // A member without a NAT address leaves nat_group at 0, and then no router row opens for
  // editing.
  const bool editing_nat = q.assign || (q.nat_uid != 0 && nat_group != 0);
  if (webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_0), q.message,
                    editing_row ? "dev_edit" : editing_nat ? "nat_edit" : "") < 0) {
    return -1;
  }
  const int first = page * WEB_CHLIST_ROWS;
  // With 45 members, page 2 covers indexes 40 to 44: first is 40 and last, one past the end, is
  // 45.
  const int last = first + WEB_CHLIST_ROWS < count ? first + WEB_CHLIST_ROWS : count;
  // The page's members, read in one call.
  static_assert(WEB_CHLIST_ROWS <= CNIP_CS_MEMBER_LIST_MAX);
  uint32_t uids[WEB_CHLIST_ROWS];
  cnip_cs_member_info members[WEB_CHLIST_ROWS];
  for (int i = first; i < last; ++i) uids[i - first] = e[size_t(i)].uid;
  // When the call fails the page is still printed, each row falling back to its index entry below.
  const bool read = cnip_cs_member_get_list(pCsCtx, uids, uint32_t(last - first), members) == 0;
  for (int i = first; i < last; ++i) {
    const cnip_cs_member_index_entry& x = e[size_t(i)];
    const int row = i - first;
    const uint32_t g = group_of(x, q);
    // The i == 0 test must stay ahead of the look at entry i - 1. The i == first test repeats the
    // router row when a group runs over from the previous page.
    const bool starts = g != 0 && (i == 0 || group_of(e[size_t(i - 1)], q) != g || i == first);
    // Looks at the whole list, not just this page, so a group that goes on overleaf keeps the
    // middle branch picture in the page's last row.
    const bool continues = g != 0 && i + 1 < count && group_of(e[size_t(i + 1)], q) == g;
    // The group's router row before its first member (again at the top
    // of a page).
    if (starts) {
      char nat[16];
      if (g == nat_group && editing_nat) {
        const char* typed = q.ip;
        // Typed text is shown again if there is any; otherwise the stored address, or an empty
        // field for a group still being assigned.
        if (typed == nullptr) {
          ip_or_empty(q.assign ? 0 : x.nat_ip, nat);
          typed = nat;
        }
        WebFree t(webhtmlesc(typed));
        if (t.p == nullptr ||
            webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit_nat), t.get(),
                          unsigned(q.assign ? 0 : q.nat_uid)) < 0) {
          return -1;
        }
      } else {
        ip_or_empty(x.nat_ip, nat);
        if (webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_nat), nat, row) < 0) return -1;
      }
    }
    cnip_cs_member_info m = read ? members[row] : cnip_cs_member_info{};
    // Covers a failed read as well as a single member that came back without data. The uid is
    // restored from the index, so the row's controls still name the right member.
    if (m.uid == 0) {
      m = cnip_cs_member_info{};
      m.uid = x.uid;
      m.ip = x.ip;
      m.port = x.port;
      m.cfg_state = CNIP_CS_CFG_INTERNAL_ERROR;
    }
    const char* tree = g == 0 ? "tree_view_none.gif" : continues ? "tree_view_middle.gif" : "tree_view_bottom.gif";
    const bool local = (m.flags & CNIP_CSDEV_LOCAL) != 0;
    char ip[16], port[12], no[12];
    web_ip_text(m.ip, ip);
    web_uint_text(m.port, port);
    // The visible number is the zero-based position in the whole list, whereas row restarts at 0
    // on each page and numbers the form fields.
    web_uint_text(uint32_t(i), no);
    char name[16];
    strncpyz(name, m.name, sizeof name);
    if (q.edit_uid != 0 && m.uid == q.edit_uid) {
      // Posted texts take precedence over stored ones. Entries 3 and 4 repeat the stored address
      // and port for the local device, whose form shows those instead of typed values.
      Escaped esc({q.name != nullptr ? q.name : name, q.ip != nullptr ? q.ip : ip, q.port != nullptr ? q.port : port,
                   ip, port});
      if (!esc.ok()) return -1;
      const int r = local ? webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit_name), no, tree, esc[0],
                                          esc[3], esc[4], row, unsigned(m.uid), unsigned(m.uid))
                          : webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit), no, tree, esc[0],
                                          esc[1], esc[2], row, unsigned(m.uid), unsigned(m.uid));
      if (r < 0) return -1;
      continue;
    }
    Escaped esc({name[0] != '\0' ? name : "(no name)"});
    if (!esc.ok()) return -1;
    const CfgStateDescription& st = cfgstate_of(m.cfg_state, m.flags);
    const char* flags = (m.flags & CNIP_CSDEV_AUTO) ? "A" : "";
    // Marks the members of the group being assigned; read_rows gathers the rows whose new_nat
    // field is not empty.
    const char* new_nat = q.assign && in_list(q.selected, m.uid) ? "1" : "";
    // The arguments are matched to the template by position, so a change in either row template
    // needs the same change here.
    const int r = local ? webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_local), unsigned(i), tree, esc[0],
                                        ip, port, st.image, st.text, flags, row, row, unsigned(m.uid), row, new_nat)
                        : webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row), unsigned(i), tree, esc[0], ip, ip,
                                        port, st.image, st.text, flags, row, row, row, row, unsigned(m.uid), row,
                                        new_nat);
    if (r < 0) return -1;
  }
  // The new device takes the next free number, count, and uid 0, as no member exists for it yet.
  if (q.add) {
    Escaped esc({q.name != nullptr ? q.name : "", q.ip != nullptr ? q.ip : "", q.port != nullptr ? q.port : "1628"});
    char no[8];
    snprintfz(no, sizeof no, "%d", count);
    if (!esc.ok() || webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_row_edit), no, "tree_view_none.gif", esc[0],
                                   esc[1], esc[2], last - first, 0u, 0u) < 0) {
      return -1;
    }
  }
  if (webtmplprint(wp, WEB_TMPL(template_eia852serv_devlist_1)) < 0) return -1;
  if (count > WEB_CHLIST_ROWS) {
    if (page > 0 && webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page), page - 1, "&lt;&lt;") < 0) return -1;
    for (int k = 0; k < pages; ++k) {
      char text[24];
      const int lo = k * WEB_CHLIST_ROWS;
      // The ranges are zero-based like the row numbers: 45 members give 0-19, 20-39 and 40-44.
      const int hi = lo + WEB_CHLIST_ROWS - 1 < count - 1 ? lo + WEB_CHLIST_ROWS - 1 : count - 1;
      char* o = web_uint_text(uint32_t(lo), text);
      o += std::strlen(o);
      *o++ = '-';
      web_uint_text(uint32_t(hi), o);
      const int r = k == page ? webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page_bold), k, text)
                              : webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page), k, text);
      if (r < 0) return -1;
    }
    if (page < pages - 1 && webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_page), page + 1, "&gt;&gt;") < 0) {
      return -1;
    }
  }
  if (webtmplprint(wp, WEB_TMPL(template_eia852serv_devlist_2)) < 0) return -1;
  // Passes the page actually shown, after the limits above, rather than the requested one.
  return webtmplprintf(wp, WEB_TMPL(template_eia852serv_devlist_3), page);
}



// ---- the list's actions: one change of the server's settings each ----

enum class Action { None, Enable, Disable, Delete, RemoveNat };

// The action on every selected member of a copy of the server's settings,
// stored whole: false when a member cannot take it (the router's own cannot
// be deleted or leave its NAT router here) or the change was not stored.
bool act_on_selected(Action action, const uint32_t* selected, int n) {
  CfgChange change;
  ServerSettings* s = CsCfgEdit(change);
  if (s == nullptr || !s->running) return false;
  for (int k = 0; k < n; ++k) {
    // Looked up anew for each uid, so no entry pointer is kept across a CsCfgRemove. Any early
    // return skips the commit, and changes already made to earlier members are not stored.
    CsMemberEntry* m = CsCfgMember(s, selected[k]);
    if (m == nullptr) return false;
    const bool own = (m->flags & CNIP_CSDEV_LOCAL) != 0;
    switch (action) {
      case Action::Enable:
      case Action::Disable:
        m->disabled = action == Action::Disable ? 1 : 0;
        break;
      case Action::Delete:
        if (own) return false;
        CsCfgRemove(s, m);
        break;
      case Action::RemoveNat:
        if (own) return false;
        m->nat_ip = 0;
        m->nat_port = 0;
        break;
      case Action::None:
        break;
    }
  }
  return change.commit() == CFG_OK;
}

// What the rows of the form say: the members selected, the members the
// form assigns to a NAT router, and the first row button pressed.
enum class Button { None, Edit, EditNat, Stats };
struct ListForm {
  // One element more than a page has rows, so a zero remains after a full selection. This relies
  // on the caller zeroing the structure first.
  uint32_t selected[WEB_CHLIST_ROWS + 1];  // zero-terminated
  uint32_t new_nat[WEB_CHLIST_ROWS + 1];
  int n_sel;
  int n_nat;
  Button button;
  uint32_t target;  // the member of the button's row
};

// False for a row whose member is not a number, or a button on an empty
// row (a forged form).
bool read_rows(webs_t wp, ListForm* f) {
  // Only a posted form has rows.
  if ((websGetRequestFlags(wp) & WEBS_POST_REQUEST) == 0) return true;
  for (int row = 0; row < WEB_CHLIST_ROWS; ++row) {
    char name[24];
    uint32_t uid = 0;
    // A row absent from the form reads as uid 0 and is passed over, so short pages need no row
    // count.
    if (!hidden_uint(websGetFormVar(wp, web_row_name("uid", uint32_t(row), name), ""), &uid)) return false;
    auto pressed = [&](const char* prefix) {
      char n[24];
      return websGetFormVar(wp, web_row_name(prefix, uint32_t(row), n), "")[0] != '\0';
    };
    if (pressed("checkbox") && uid != 0) f->selected[f->n_sel++] = uid;
    if (pressed("new_nat") && uid != 0) f->new_nat[f->n_nat++] = uid;
    // The first button found is kept, but the loop runs on to collect the selections and check the
    // uids of the remaining rows.
    if (f->button != Button::None) continue;
    const Button b = pressed("edit")       ? Button::Edit
                     : pressed("edit_nat") ? Button::EditNat
                     : pressed("stats")    ? Button::Stats
                                           : Button::None;
    if (b == Button::None) continue;
    if (uid == 0) return false;
    f->button = b;
    f->target = uid;
  }
  return true;
}

// Enabling and disabling succeed silently. The texts contain markup, and print_devlist passes the
// message to its template unescaped.
const char* message_of(Action action, bool ok) {
  switch (action) {
    case Action::Enable:
      return ok ? "" : "<strong>Could not enable all selected devices!</strong>";
    case Action::Disable:
      return ok ? "" : "<strong>Could not disable all selected devices!</strong>";
    case Action::Delete:
      return ok ? "<strong>Devices successfully deleted</strong>" : "<strong>Could not delete all selected devices!</strong>";
    case Action::RemoveNat:
      return ok ? "<strong>Devices successfully removed from NAT router</strong>"
                : "<strong>Could not remove all selected devices from NAT router!</strong>";
    case Action::None:
      break;
  }
  return "";
}

// The address of q travels as an untyped variable argument, so it must remain a ListRequest
// pointer, and q must live until the page is printed.
void show_chlist(webs_t wp, const WebSession* session, const ListRequest& q) {
  print_page(wp, session, 0, WEB_TMPL(eia852serv_devlist_on_load), "Config Channel List", print_devlist, nullptr, 0,
             &q);
}

}  // namespace


// The order of the tests decides which request wins when several fields are set: a list action,
// then add, the row buttons, recontact, the cancel and reload buttons, and last the member editor.
void print_config_eia852chlist(webs_t wp, const WebSession* session) {
  if (pCsCtx == nullptr) {
    print_page(wp, session, 0, nullptr, 0, "Config Channel List", nullptr, WEB_TMPL(chlist_disabled));
    return;
  }
  auto var = [wp](const char* name) { return websGetFormVar(wp, name, ""); };
  ListRequest q{};
  q.message = "";
  // The page: from a link, else from the form.
  const char* page_text = websGetVar(wp, "page_get", nullptr);
  if (page_text == nullptr) page_text = var("page_post");
  int page = 0;
  if (!web_read_int(page_text, &page)) return print_error_page(wp, kInternalError);
  q.page = page;

  ListForm f{};
  if (!read_rows(wp, &f)) return print_error_page(wp, kInternalError);
  q.selected = f.selected;

  const char* select = var("select");
  // Without a selected member, or with an unknown choice in select, the request goes on to the
  // tests below.
  if (var("execute")[0] != '\0' && f.n_sel > 0) {
    if (std::strcmp(select, "Assign to NAT") == 0) {
      // Nothing is stored yet: the list comes back with the selection grouped under an empty
      // router row, and the address typed there arrives in a later request.
      q.assign = true;
      return show_chlist(wp, session, q);
    }
    const Action action = std::strcmp(select, "Enable") == 0        ? Action::Enable
                          : std::strcmp(select, "Disable") == 0     ? Action::Disable
                          : std::strcmp(select, "Delete") == 0      ? Action::Delete
                          : std::strcmp(select, "Remove from NAT") == 0 ? Action::RemoveNat
                                                                    : Action::None;
    if (action != Action::None) {
      const bool ok = act_on_selected(action, f.selected, f.n_sel);
      q.message = message_of(action, ok);
      q.selected = nullptr;
      return show_chlist(wp, session, q);
    }
  }
  // The selection lists members for an assignment only, so it is dropped before the other views
  // and the member editor.
  q.selected = nullptr;
  if (var("add")[0] != '\0') {
    q.add = true;
    return show_chlist(wp, session, q);
  }
  if (f.button == Button::Edit) {
    q.edit_uid = f.target;
    return show_chlist(wp, session, q);
  }
  if (f.button == Button::EditNat) {
    q.nat_uid = f.target;
    return show_chlist(wp, session, q);
  }
  if (f.button == Button::Stats) {
    char url[64];
    // The fixed text takes 38 characters and a uid at most 10, so the URL fits the 64 bytes.
    snprintfz(url, sizeof url, "/config/eia852chlist_stats?member_get=%u", unsigned(f.target));
    websRedirect(wp, url);
    return;
  }
  if (var("recontact")[0] != '\0') {
    cnip_cs_chnl_refresh(pCsCtx, 0);
    return show_chlist(wp, session, q);
  }
  // No edit field of q is set here, so the list is printed without an open row and typed texts are
  // dropped.
  if (var("cancel")[0] != '\0' || var("cancel_nat")[0] != '\0' || var("reload")[0] != '\0') {
    return show_chlist(wp, session, q);
  }

  // The member editor's forms.
  WebErrors errors;
  // On a negative return no list is printed here; otherwise the list shows whatever the editor put
  // into q.
  if (chlist_member_edit(wp, &q, f.new_nat, f.n_nat, &errors) < 0) return;
  show_chlist(wp, session, q);
}

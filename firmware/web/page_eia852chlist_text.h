// The text of the channel list page: the list, its rows (a member, the
// router's own, a row being edited, a NAT router's row and its editor), the
// page links and the legend.
#pragma once

namespace eia852chlist_text {

// Puts the cursor where typing starts. The member editor has both dev_name and ip_addr, so the
// name is tested first; the NAT editor has only ip_addr, and a plain list falls through to the Add
// button. The test of f covers a page without the form, such as one showing chlist_disabled.
constexpr char eia852serv_devlist_on_load[] =
    "var f = document.eia852serv_devlist; if (f) { if (f.dev_name) f.dev_name.focus(); "
    "else if (f.ip_addr) f.ip_addr.focus(); else if (f.add) f.add.focus(); }";

constexpr char chlist_disabled[] =
    "<p>The configuration server is not enabled: the channel list is kept by the router only while it is its "
    "channel's configuration server. Enable it on the <a href=\"eia852serv\">EIA-852 Server</a> page.</p>\n";

// Opens the form and a table that template_eia852serv_devlist_3 closes. The second %s is the
// page_type that chlist_member_edit compares with "dev_edit" and "nat_edit"; with another value it
// handles nothing. The header spans nine columns (Stat takes two), so the cells of a row must add
// up to nine. The select-all script tries checkbox0 to checkbox19, one page of twenty rows, and
// skips names not on the page; a different page size needs a new limit here.
constexpr char template_eia852serv_devlist_0[] =
    "<p>%s</p>\n"
    "<form name=\"eia852serv_devlist\" method=\"post\" action=\"eia852chlist\">\n"
    "<input type=\"hidden\" name=\"page_type\" value=\"%s\">\n"
    "<input type=\"hidden\" name=\"dummy\" value=\"\">\n"
    "<table width=\"650\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"std\">\n"
    "<tr><td colspan=\"9\"><input type=\"submit\" name=\"add\" value=\"Add Device\">\n"
    "<input type=\"submit\" name=\"reload\" value=\"Reload\">\n"
    "<input type=\"submit\" name=\"recontact\" value=\"Recontact\">\n"
    "&nbsp;&nbsp;<select name=\"select\">\n"
    "<option value=\"\">Action on Selected</option>\n"
    "<option value=\"Disable\">Disable</option>\n"
    "<option value=\"Enable\">Enable</option>\n"
    "<option value=\"Delete\">Delete</option>\n"
    "<option value=\"Assign to NAT\">Assign to NAT</option>\n"
    "<option value=\"Remove from NAT\">Remove from NAT</option>\n"
    "</select>\n"
    "<input type=\"submit\" name=\"execute\" value=\"Execute\"></td></tr>\n"
    "<tr><td class=\"tabhead1\">No</td><td class=\"tabhead1\"></td><td class=\"tabhead1\">Name</td>"
    "<td class=\"tabhead1\">IP Address</td><td class=\"tabhead1\" colspan=\"2\">Stat</td>"
    "<td class=\"tabhead1\">Flags</td><td class=\"tabhead1\"></td>"
    "<td class=\"tabhead1\"><input type=\"checkbox\" name=\"checkbox_all\" onClick=\""
    "for (var i = 0; i < 20; ++i) { var b = document.eia852serv_devlist['checkbox' + i]; "
    "if (b) b.checked = this.checked; }\"></td></tr>\n";

// The row index goes into the name of each control, which ties them together: row 3 has edit3,
// stats3, checkbox3, uid3 and new_nat3. The uid travels with the row because the index alone says
// nothing about which member it showed. The address is needed twice, for the link and for its
// text.
constexpr char template_eia852serv_devlist_row[] =
    "<tr><td>%u</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td>"
    "<td><a href=\"http://%s/\">%s:%s</a></td>"
    "<td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td><td>%s</td>"
    "<td><input type=\"submit\" name=\"edit%d\" value=\"Edit\"> <input type=\"submit\" name=\"stats%d\" "
    "value=\"Stats\"></td>"
    "<td><input type=\"checkbox\" name=\"checkbox%d\" value=\"on\">"
    "<input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"new_nat%d\" value=\"%s\">"
    "</td></tr>\n";

// The router's own row keeps uid and new_nat but has no checkbox, so neither select-all nor a
// single tick can pick it for an action. It also has no link and no Stats button, hence fewer
// arguments than the normal row.
constexpr char template_eia852serv_devlist_row_local[] =
    "<tr><td>%u</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td>"
    "<td>%s:%s</td>"
    "<td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td><td>%s</td><td>%s</td>"
    "<td><input type=\"submit\" name=\"edit%d\" value=\"Edit\"></td>"
    "<td><input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"new_nat%d\" value=\"%s\">"
    "</td></tr>\n";

// The number is a %s here, unlike in the other rows, so the cell can also hold text or stay empty.
// The uid_edit value decides what a save does: edit_member adds a member for 0 and changes the
// member with that uid otherwise. The maxlength of 15 matches the limit edit_member checks again.
constexpr char template_eia852serv_devlist_row_edit[] =
    "<tr><td>%s</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td>"
    "<td><input type=\"text\" name=\"dev_name\" size=\"15\" maxlength=\"15\" value=\"%s\"></td>"
    "<td colspan=\"4\"><input type=\"text\" name=\"ip_addr\" size=\"16\" value=\"%s\">:"
    "<input type=\"text\" name=\"port\" size=\"6\" value=\"%s\"></td>"
    "<td><input type=\"submit\" name=\"save\" value=\"Save\"> <input type=\"submit\" name=\"cancel\" "
    "value=\"Cancel\"></td>"
    "<td><input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"uid_edit\" value=\"%u\">"
    "</td></tr>\n";

// The editor for a member whose address is not edited here: address and port are plain text, and
// edit_member neither checks nor stores them for a member flagged CNIP_CSDEV_LOCAL. The arguments
// have the same order as in the full editor.
constexpr char template_eia852serv_devlist_row_edit_name[] =
    "<tr><td>%s</td><td><img src=\"../images/%s\" width=\"8\" height=\"8\" alt=\"\"></td>"
    "<td><input type=\"text\" name=\"dev_name\" size=\"15\" maxlength=\"15\" value=\"%s\"></td>"
    "<td colspan=\"4\">%s:%s</td>"
    "<td><input type=\"submit\" name=\"save\" value=\"Save\"> <input type=\"submit\" name=\"cancel\" "
    "value=\"Cancel\"></td>"
    "<td><input type=\"hidden\" name=\"uid%d\" value=\"%u\"><input type=\"hidden\" name=\"uid_edit\" value=\"%u\">"
    "</td></tr>\n";

constexpr char template_eia852serv_devlist_row_nat[] =
    "<tr><td></td><td colspan=\"2\" class=\"tabhead2\">NAT Router</td><td colspan=\"4\">%s</td>"
    "<td><input type=\"submit\" name=\"edit_nat%d\" value=\"Edit\"></td><td></td></tr>\n";

// The input is called ip_addr as in the member editor, so only page_type tells the two apart. In
// uid_edit goes the uid of one member of the group, or 0 when the selected members are being
// assigned to a router.
constexpr char template_eia852serv_devlist_row_edit_nat[] =
    "<tr><td></td><td colspan=\"2\" class=\"tabhead2\">NAT Router</td>"
    "<td colspan=\"4\"><input type=\"text\" name=\"ip_addr\" size=\"16\" value=\"%s\"></td>"
    "<td><input type=\"submit\" name=\"save_nat\" value=\"Save\"> <input type=\"submit\" name=\"cancel_nat\" "
    "value=\"Cancel\"></td>"
    "<td><input type=\"hidden\" name=\"uid_edit\" value=\"%u\"></td></tr>\n";

// Leaves its cell open for the page links; template_eia852serv_devlist_2 begins by closing it.
constexpr char template_eia852serv_devlist_1[] = "<tr><td colspan=\"9\">";
constexpr char template_eia852serv_devlist_page[] = "<a href=\"eia852chlist?page_get=%d\">%s</a> ";
// Takes the same arguments as the plain link, so a caller can switch between the two formats in
// one call.
constexpr char template_eia852serv_devlist_page_bold[] = "<a href=\"eia852chlist?page_get=%d\"><b>%s</b></a> ";

// The icon names are fixed here while the rows receive theirs as arguments, so an icon newly used
// in a row needs its own entry to be explained.
constexpr char template_eia852serv_devlist_2[] =
    "</td></tr>\n"
    "<tr><td colspan=\"9\"><hr></td></tr>\n"
    "<tr><td colspan=\"9\">"
    "<img src=\"../images/sym_cross.gif\" width=\"8\" height=\"8\" alt=\"\"> unregistered &nbsp; "
    "<img src=\"../images/sym_quest.gif\" width=\"8\" height=\"8\" alt=\"\"> not contacted &nbsp; "
    "<img src=\"../images/sym_check.gif\" width=\"8\" height=\"8\" alt=\"\"> registered &nbsp; "
    "<img src=\"../images/sym_excla.gif\" width=\"8\" height=\"8\" alt=\"\"> not responding &nbsp; "
    "<img src=\"../images/sym_nonat.gif\" width=\"8\" height=\"8\" alt=\"\"> no ext. NAT &nbsp; "
    "<img src=\"../images/sym_disab.gif\" width=\"8\" height=\"8\" alt=\"\"> disabled<br>\n"
    "Flags: A = added automatically</td></tr>\n";

// A post carries the page number in page_post, while the page links carry it in the query as
// page_get.
constexpr char template_eia852serv_devlist_3[] =
    "</table>\n"
    "<input type=\"hidden\" name=\"page_post\" value=\"%d\">\n"
    "</form>\n";

}  // namespace eia852chlist_text

// The text of the CEA-852 server page: the form of a running server, the
// one of a server that does not run, and the page's error texts.
#pragma once

namespace eia852serv_text {

// Runs when the page of a running server has loaded. Index 0 is the "enabled" option, so the order
// of the two options in the form must stay. The ChnlConfig block starts hidden and would remain so
// without this script; after a rejected save that had chosen "disabled" it stays hidden on
// purpose.
constexpr char config_eia852serv_on_load[] =
    "if (document.config_eia852serv.cs_stat.selectedIndex == 0) xShow('ChnlConfig'); else xHide('ChnlConfig');";

// Form of a running server. The placeholders are filled by position from
// print_config_eia852serv_curr: message, the two status marks, port, name, member count (the only
// %u), mode, both SNTP addresses each with its port, timeout, then an on/off pair of marks for
// each of the three selections. A change here needs the same change in that call. The secret field
// is sent out empty, so the stored secret does not reach the browser; its 47 characters fit 16
// bytes as 32 hex digits with 15 separators. "Get Settings" posts without "save" and so just
// reloads the stored values.
constexpr char config_eia852serv[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852serv\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Configuration Server</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server:</td><td><select name=\"cs_stat\" onChange=\""
    "if (this.selectedIndex == 0) xShow('ChnlConfig'); else xHide('ChnlConfig');\">\n"
    "<option value=\"enabled\" %s>enabled</option>\n<option value=\"disabled\" %s>disabled</option>\n"
    "</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td>"
    "<td><input type=\"text\" name=\"cs_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "</table>\n"
    "<div id=\"ChnlConfig\" style=\"visibility: hidden\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Channel</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Channel Name:</td>"
    "<td><input type=\"text\" name=\"ch_name\" size=\"16\" maxlength=\"15\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Number of Members:</td><td>%u (<a href=\"eia852chlist\">Channel List</a>)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Mode:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Pri. SNTP Server:</td>"
    "<td><input type=\"text\" name=\"pri_sntp_serv_addr\" size=\"16\" value=\"%s\"> Port: "
    "<input type=\"text\" name=\"pri_sntp_serv_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Sec. SNTP Server:</td>"
    "<td><input type=\"text\" name=\"sec_sntp_serv_addr\" size=\"16\" value=\"%s\"> Port: "
    "<input type=\"text\" name=\"sec_sntp_serv_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Timeout [ms]:</td>"
    "<td><input type=\"text\" name=\"ch_to\" size=\"6\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Auto Members:</td><td><select name=\"auto_mem\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Roaming Members:</td><td><select name=\"roaming_mem\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Authentication:</td><td><select name=\"md5_auth\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Secret:</td>"
    "<td><input type=\"password\" name=\"md5_secret\" size=\"40\" maxlength=\"47\" value=\"\"> "
    "(16 bytes hex, empty: keep)</td></tr>\n"
    "</table>\n"
    "</div>\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td width=\"200\"></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

// Form of a server that does not run: there is no channel to read then, so only status and port
// are offered and no script is needed. It has four placeholders: message, the two status marks and
// the port. The field names match those of the long form, because one handler reads both.
constexpr char config_eia852serv_off[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852serv\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Configuration Server</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server:</td><td><select name=\"cs_stat\">\n"
    "<option value=\"enabled\" %s>enabled</option>\n<option value=\"disabled\" %s>disabled</option>\n"
    "</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td>"
    "<td><input type=\"text\" name=\"cs_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

// Used both when the form is drawn and when a save reads the running server's current channel;
// either way the page ends with this error and nothing is stored.
constexpr char kChnlReadError[] = "Error: Could not read channel configuration from CNIP device";

}  // namespace eia852serv_text

// The text of the CEA-852 device page: its two forms (the router as a client of
// another server, and as its own server) and its messages.
#pragma once

namespace eia852dev_text {

// The form for a router that is a client of another server. Its fourteen %s follow the argument
// order in print_config_eia852dev_curr: after the message come the fields from top to bottom, with
// two for the MD5 options, one of which is marked selected. The secret is sent out empty, and an
// empty one on return means keep. Its maxlength of 47 leaves room for 32 hex digits and a
// separator between the 16 bytes (32 + 15). The maxlength values bind only the browser, so the
// save checks the name and location lengths again.
constexpr char config_eia852dev[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852dev\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Device</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server Address:</td>"
    "<td><input type=\"text\" name=\"cs_addr\" size=\"16\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td>"
    "<td><input type=\"text\" name=\"cs_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Client Port:</td>"
    "<td><input type=\"text\" name=\"cc_port\" size=\"6\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Device Name:</td>"
    "<td><input type=\"text\" name=\"dev_name\" size=\"16\" maxlength=\"15\" value=\"%s\"></td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Mode:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Primary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Secondary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Timeout [ms]:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Escrow Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"escrow_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Aggregation Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"agg_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Authentication:</td><td><select name=\"md5_auth\">\n"
    "<option value=\"on\" %s>on</option>\n<option value=\"off\" %s>off</option>\n</select></td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Secret:</td>"
    "<td><input type=\"password\" name=\"md5_secret\" size=\"40\" maxlength=\"47\" value=\"\"> "
    "(16 bytes hex, empty: keep)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Location:</td>"
    "<td><input type=\"text\" name=\"location\" size=\"40\" maxlength=\"255\" value=\"%s\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

// The form for a router that is its own server, with twelve %s: the server address is the fixed
// word "local", and MD5 needs one text instead of two options. Only the two time-outs and the
// location are inputs, which are the fields the save handles in both modes. Turning another row
// into an input also needs its reading moved out of the branch for pCsCtx null in
// print_config_eia852dev, or the posted value is ignored.
constexpr char config_eia852dev_serv[] =
    "<p>%s</p>\n"
    "<form name=\"config_eia852dev\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Device</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"200\">Config Server Address:</td><td>local</td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Server Port:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Config Client Port:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Device Name:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Mode:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Primary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Secondary SNTP Server:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Channel Timeout [ms]:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Escrow Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"escrow_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">Aggregation Time-out [ms]:</td>"
    "<td><input type=\"text\" name=\"agg_to\" size=\"4\" value=\"%s\"> (empty to disable)</td></tr>\n"
    "<tr><td class=\"tabhead2\">MD5 Authentication:</td><td>%s</td></tr>\n"
    "<tr><td class=\"tabhead2\">Location:</td>"
    "<td><input type=\"text\" name=\"location\" size=\"40\" maxlength=\"255\" value=\"%s\"></td></tr>\n"
    "<tr><td></td><td><input type=\"submit\" name=\"save\" value=\"Save Settings\">\n"
    "<input type=\"submit\" name=\"get\" value=\"Get Settings\"></td></tr>\n"
    "<tr><td colspan=\"2\">The router is the configuration server of its channel: the server's settings are on "
    "the <a href=\"eia852serv\">EIA-852 Server</a> page.</td></tr>\n"
    "</table>\n"
    "</form>\n";

// Chosen when the save altered the IP configuration record, that is the client port or its flag.
// Like the other messages it is passed as an argument for the first %s, so its markup reaches the
// page as written.
constexpr char success_saved_reset_txt[] =
    "<span class=\"std\"><strong>Successfully saved settings<br>\nChanges will take effect after \n"
    "<a href=\"/reset/reset\">reset</a></strong></span>\n";
// Chosen when only the device or K852 part was saved, such as a new time-out or location.
constexpr char success_saved_txt[] = "<span class=\"std\"><strong>Successfully saved settings</strong></span>\n";
// Replaces either success text when one of the three edit copies could not be had or the commit
// failed. The form below it then shows the settings read back from the device, not the rejected
// input.
constexpr char failed_saved_txt[] = "<span class=\"warning\"><strong>Could not save settings!</strong></span>\n";

}  // namespace eia852dev_text

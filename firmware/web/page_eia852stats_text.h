// The text of a channel member's CEA-852 statistics page.
#pragma once

#include "firmware/web/page_eia852.h"

namespace eia852stats_text {

// The hidden id lets a clear come back for the same member. Id, name, address and port fill the
// first four placeholders; the 21 statistics texts go to the rows of the macro.
constexpr char config_eia852chlist_stats[] =
    "<form name=\"config_eia852chlist_stats\" method=\"post\">\n"
    "<input type=\"hidden\" name=\"member_post\" value=\"%u\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\"><a href=\"eia852chlist\">Back</a></td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">EIA-852 Device Statistics of %s (%s:%u)</td></tr>\n"
    WEB_EIA852_STAT_ROWS
    "</table>\n"
    "</form>\n";

// Takes name, address and port, and has no form, hence no clear.
constexpr char eia852chlist_stats_timeout[] =
    "<p><a href=\"eia852chlist\">Back</a></p>\n"
    "<p class=\"warning\">The device %s (%s:%u) did not answer the statistics request.</p>\n";

}  // namespace eia852stats_text

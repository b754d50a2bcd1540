/*
 * Serves the reset, contact, logout and backup pages and sends the configuration backup as a
 * download. Each handler looks at the form variables or the session of its request, decides
 * between showing a form and acting on one, and then sends one response. The HTML sits in
 * printf-style templates, whose placeholders must match in number and order the arguments handed
 * to print_page. A reset goes on after the request that asked for it, so its record is kept at
 * namespace scope, while the other handlers work with locals. A restored configuration takes
 * effect only after a reset, so the restore result links to the reset page.
 */
#include "firmware/web/page_admin.h"

#include <cstdlib>
#include <cstring>

#include "firmware/app/backup.h"
#include "firmware/app/csstart.h"
#include "firmware/app/ident.h"
#include "firmware/app/karm.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/util/timeh.h"
#include "firmware/web/websession.h"
#include "firmware/web/webtmpl.h"

namespace {

constexpr char reset_reset[] =
    "<form name=\"reset\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td>Do you really want to reset the Device?</td></tr>\n"
    "<tr><td><input type=\"submit\" name=\"reset\" value=\"Reset\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

// The %d takes WEB_RESET_SECONDS, the same value that print_page gets as its third argument, so
// the text and the browser's waiting time agree.
constexpr char resetting[] =
    "<span class=\"std\"><strong>Resetting device...</strong><br>\nThe reset will take about %d seconds.</span>\n";

constexpr char reset_success[] = "<span class=\"std\"><strong>Successfully reset device</strong></span>\n";

// The maker's contact data.
#define CONTACT_SECTION(title, mail, phone, fax)                                                   \
  "<tr><td class=\"tabhead1\">" title "</td></tr>\n"                                               \
  "<tr><td><table border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"std\">\n"              \
  "<tr><td class=\"tabhead2\" width=\"80\">email:</td><td><a href=\"mailto:" mail "\">" mail       \
  "</a></td></tr>\n"                                                                               \
  "<tr><td class=\"tabhead2\">phone:</td><td>" phone "</td></tr>\n"                                \
  "<tr><td class=\"tabhead2\">fax:</td><td>" fax "</td></tr>\n"                                    \
  "</table></td></tr>\n"

constexpr char contact_contact[] =
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td class=\"tabhead1\">Contact Address</td></tr>\n"
    "<tr><td>Kodran Systems<br>Industriestrasse 12<br>1100 Vienna<br>Austria<br>\n"
    "<a href=\"http://www.kodran.example/\">www.kodran.example</a></td></tr>\n"
    CONTACT_SECTION("Information", "info@kodran.example", "+43 1 000 00 00", "+43 1 000 00 01")
    CONTACT_SECTION("Sales Department", "sales@kodran.example", "+43 1 000 00 10", "+43 1 000 00 11")
    CONTACT_SECTION("Technical Support", "support@kodran.example", "+43 1 000 00 20", "+43 1 000 00 21")
    "</table>\n"
    "<p>The user manual and the newest firmware are in the "
    "<a href=\"http://www.kodran.example/download/\">download area</a>.</p>\n";

constexpr char logout_done[] = "<span class=\"std\"><strong>User %s logged out</strong></span>";
constexpr char logout_none[] = "<span class=\"std\"><strong>Not logged in</strong></span>";

// The shutdown runs in the background after the page: its record must
// outlive the request.
KarmShutdownRequest reset_request;

}  // namespace

// Three outcomes, tested in this order: the success text when "refreshed" is set, the reset itself
// when the form was posted, and otherwise the question with its button. The question changes
// nothing, so merely opening the page does not restart the device.
void print_reset_reset(webs_t wp, const WebSession* session) {
  // The browser's reload after the reset only shows a page: from the URL.
  if (websGetVar(wp, "refreshed", "")[0] != '\0') {
    print_page(wp, session, 0, nullptr, 0, "Reset", nullptr, WEB_TMPL(reset_success));
    return;
  }
  // The reset itself only from a posted form.
  if (websGetFormVar(wp, "reset", "")[0] != '\0') {
    // The page is written before the shutdown is requested, because afterwards the connection may
    // no longer be there to carry it.
    print_page(wp, session, WEB_RESET_SECONDS, nullptr, 0, "Reset", nullptr, WEB_TMPL(resetting), WEB_RESET_SECONDS);
    // The first field is two seconds expressed in ticks, so it follows the tick rate: at 100 ticks
    // per second it would be 200.
    reset_request = KarmShutdownRequest{2 * time_ticks_per_second(), KARM_ASYNC | KARM_RESET};
    karm_shutdown(&reset_request);
    return;
  }
  print_page(wp, session, 0, nullptr, 0, "Reset", nullptr, WEB_TMPL(reset_reset));
}

void print_contact_contact(webs_t wp, const WebSession* session) {
  print_page(wp, session, 0, nullptr, 0, "Contact", nullptr, WEB_TMPL(contact_contact));
}

// A null session means that nobody is logged in, so there is nothing to delete and only the text
// differs.
void print_logout_logout(webs_t wp, const WebSession* session) {
  if (session == nullptr) {
    print_page(wp, nullptr, 0, nullptr, 0, "Logout", nullptr, WEB_TMPL(logout_none));
    return;
  }
  delete_session(session->id);
  WebFree name(webhtmlesc(session->user_name));
  if (name.p == nullptr) return print_error_page(wp, "Error: Not enough memory");
  // Printed with a null session, because the one passed in has been deleted by now. The user name
  // goes in HTML-escaped, since it lands inside markup.
  print_page(wp, nullptr, 0, nullptr, 0, "Logout", nullptr, WEB_TMPL(logout_done), name.get());
}

namespace {

// The %s on top takes the error of a refused restore, or an empty text on a first visit. The file
// field needs the multipart encoding. Both buttons post this one form, and the handler tells them
// apart by the names "backup" and "restore".
constexpr char config_backup[] =
    "<p>%s</p>\n"
    "<form name=\"eia852serv_restore\" method=\"post\" enctype=\"multipart/form-data\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Backup Configuration</td></tr>\n"
    "<tr><td colspan=\"2\">The Backup button downloads the current configuration of the device to a file.</td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" name=\"backup\" value=\"Backup\"></td></tr>\n"
    "<tr><td colspan=\"2\"><hr></td></tr>\n"
    "<tr><td colspan=\"2\" class=\"tabhead1\">Restore Configuration</td></tr>\n"
    "<tr><td colspan=\"2\">Select a backup file and press the Restore button.</td></tr>\n"
    "<tr><td class=\"tabhead2\" width=\"100\">Filename</td><td><input type=\"file\" name=\"file\"></td></tr>\n"
    "<tr><td colspan=\"2\"><input type=\"submit\" name=\"restore\" value=\"Restore\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

constexpr char restore_success[] =
    "<span class=\"std\"><strong>Successfully restored %s \nconfiguration</strong><br>\n%s\n"
    "Restored configuration will take effect after \n<a href=\"/reset/reset\">reset</a></span>\n";

}  // namespace

void print_config_brisa_back(webs_t wp) {
  // The whole file first: a writer that fails gives an error page, not a
  // file cut short that looks like a backup.
  BackupFile file{};
  if (BackupBuildFile(&file) != 0) {
    print_error_page(wp, "Error: Could not create backup file");
    return;
  }
  // The response is a file and not a page, so its header is written here by hand. The empty line
  // ends the header; as no Content-Length is given, the HTTP/1.0 body lasts until the connection
  // closes.
  websWrite(wp, "HTTP/1.0 200 OK\n");
  websWrite(wp, "Pragma: no-cache\n");
  websWrite(wp, "Cache-control:  no-cache\n");
  websWrite(wp, "Content-Type: application/octet-stream\n");
  websWrite(wp, "\n");
  // Written by length and not as text, since binary data may hold zero bytes. The buffer is still
  // needed here, so it is freed only after the response is finished.
  websWriteBlock(wp, reinterpret_cast<const char*>(file.data), int(file.length));
  websDone(wp, 200);
  BackupFreeFile(&file);
}

void print_config_backup(webs_t wp, const WebSession* session) {
  const char* message = "";
  // Declared at function level because message may point into it until the page is printed at the
  // very end.
  char refused[240];
  if (websGetFormVar(wp, "backup", "")[0] != '\0') {
    // The browser is sent on to a separate URL for the file; this handler does not write the
    // download itself.
    websRedirect(wp, "/config/brisaconfig.bak");
    return;
  }
  if (websGetFormVar(wp, "restore", "")[0] != '\0') {
    const uint8_t* data = nullptr;
    size_t length = 0;
    // A failed upload and a length beyond 32 bits are both passed on as null data of length zero,
    // so the cast below cannot cut a length short.
    if (websGetUpload(wp, nullptr, &data, &length) != 0 || length > UINT32_MAX) {
      data = nullptr;
      length = 0;
    }
    // The restore checks the whole file before it applies any section: a
    // truncated or foreign file changes nothing.
    BackupRestoreReport report{};
    const int r = BackupRestoreFile(data, uint32_t(length), &report);
    if (r != BACKUP_APPLIED) {
      const char* error = r == BACKUP_INVALID ? "<strong>Error: Specified invalid file</strong>"
                                              : "<strong>Error: Could not restore backup due to internal error</strong>";
      // Nothing was changed; which section was refused, when one was.
      if (report.refused_type != 0) {
        // The buffer holds the longest case: 70 characters of error text, 66 of fixed text and
        // three numbers of up to ten digits make 166, plus the terminator.
        snprintfz(refused, sizeof refused, "%s<br>\nRefused: section %u (number %u of its type, at byte %u of the file)",
                  error, unsigned(report.refused_type), unsigned(report.refused_number),
                  unsigned(report.refused_offset));
        message = refused;
      } else {
        message = error;
      }
    } else {
      const char* warning = "";
      // At most one warning is shown. With neither flag set it stays empty and its placeholder in
      // the success text prints nothing.
      if (report.duo_missing) {
        warning = "<strong>Warning: Backup file did not contain Brisa Duo specific backup information (node "
                  "list, etc.)!</strong><br>";
      } else if (report.duo_ignored) {
        warning = "<strong>Warning: Backup file contains information for Brisa Duo! This information was "
                  "ignored!</strong><br>";
      }
      WebFree product(webhtmlesc(GetProductNameString()));
      if (product.p == nullptr) return print_error_page(wp, "Error: Not enough memory");
      print_page(wp, session, 0, nullptr, 0, "Config Backup", nullptr, WEB_TMPL(restore_success), product.get(),
                 warning);
      return;
    }
  }
  // Reached on a first visit and after a refused restore, so the user can pick another file right
  // below the error.
  print_page(wp, session, 0, nullptr, 0, "Config Backup", nullptr, WEB_TMPL(config_backup), message);
}

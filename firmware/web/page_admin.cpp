#include "firmware/web/page_admin.h"

#include <cstdlib>
#include <cstring>

#include "firmware/app/boot.h"
#include "firmware/app/csstart.h"
#include "firmware/app/ident.h"
#include "firmware/app/karm.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/util/timeh.h"
#include "firmware/web/webtmpl.h"

namespace {

constexpr char reset_reset[] =
    "<form name=\"reset\" method=\"post\">\n"
    "<table width=\"550\" border=\"0\" cellspacing=\"0\" cellpadding=\"3\" class=\"std\">\n"
    "<tr><td>Do you really want to reset the Device?</td></tr>\n"
    "<tr><td><input type=\"submit\" name=\"reset\" value=\"Reset\"></td></tr>\n"
    "</table>\n"
    "</form>\n";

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

void print_reset_reset(webs_t wp, const WebSession* session) {
  // The browser's reload after the reset only shows a page: from the URL.
  if (websGetVar(wp, "refreshed", "")[0] != '\0') {
    print_page(wp, session, 0, nullptr, 0, "Reset", nullptr, WEB_TMPL(reset_success));
    return;
  }
  // The reset itself only from a posted form.
  if (websGetFormVar(wp, "reset", "")[0] != '\0') {
    print_page(wp, session, WEB_RESET_SECONDS, nullptr, 0, "Reset", nullptr, WEB_TMPL(resetting), WEB_RESET_SECONDS);
    reset_request = KarmShutdownRequest{2 * time_ticks_per_second(), KARM_ASYNC | KARM_RESET};
    karm_shutdown(&reset_request);
    return;
  }
  print_page(wp, session, 0, nullptr, 0, "Reset", nullptr, WEB_TMPL(reset_reset));
}

void print_contact_contact(webs_t wp, const WebSession* session) {
  print_page(wp, session, 0, nullptr, 0, "Contact", nullptr, WEB_TMPL(contact_contact));
}

void print_logout_logout(webs_t wp, const WebSession* session) {
  if (session == nullptr) {
    print_page(wp, nullptr, 0, nullptr, 0, "Logout", nullptr, WEB_TMPL(logout_none));
    return;
  }
  delete_session(session->id);
  WebFree name(webhtmlesc(session->user_name));
  if (name.p == nullptr) return print_error_page(wp, "Error: Not enough memory");
  print_page(wp, nullptr, 0, nullptr, 0, "Logout", nullptr, WEB_TMPL(logout_done), name.get());
}

// The section writers and readers of the application core and of the
// diagnostic node.  Until a product's image holds them, the download and
// the restore say that they cannot work.
int BackupSystem(uint8_t* buffer, uint32_t size) __attribute__((weak));
int BackupCnip(uint8_t* buffer, uint32_t size) __attribute__((weak));
int BackupCc(uint8_t* buffer, uint32_t size) __attribute__((weak));
int BackupCs(uint8_t* buffer, uint32_t size) __attribute__((weak));
int BackupCsMember(uint32_t uid, uint8_t* buffer, uint32_t size) __attribute__((weak));
int BackupRedMon(uint8_t* buffer, uint32_t size) __attribute__((weak));
int RedNodeBackup(uint8_t* buffer, uint32_t size) __attribute__((weak));
int RestoreSystem(const uint8_t* data, uint32_t length) __attribute__((weak));
int RestoreCnip(const uint8_t* data, uint32_t length) __attribute__((weak));
int RestoreCc(const uint8_t* data, uint32_t length) __attribute__((weak));
int RestoreCs(const uint8_t* data, uint32_t length) __attribute__((weak));
int RestoreCsMember(const uint8_t* data, uint32_t length) __attribute__((weak));
int RestoreRedMon(const uint8_t* data, uint32_t length) __attribute__((weak));
int RedNodeRestore(const uint8_t* data, uint32_t length) __attribute__((weak));
// The application core's check of every section of a file, before the
// first is applied (a file invalid anywhere changes nothing).
struct BackupRestoreReport;
int BackupCheckFile(const uint8_t* file, uint32_t length, BackupRestoreReport* report) __attribute__((weak));

namespace {

constexpr uint8_t kSignature[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr size_t kWorkBuffer = 4096;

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

bool duo() { return GetDeviceId() == 16; }

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The file as it goes out, built whole before anything is sent.
struct BackupFile {
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  ~BackupFile() { std::free(data); }
  bool add(const uint8_t* bytes, size_t n) {
    if (length + n > capacity) {
      size_t cap = capacity == 0 ? 8192 : capacity;
      while (cap < length + n) cap *= 2;
      auto* grown = static_cast<uint8_t*>(std::realloc(data, cap));
      if (grown == nullptr) return false;
      data = grown;
      capacity = cap;
    }
    std::memcpy(data + length, bytes, n);
    length += n;
    return true;
  }
};

// One section by its writer into the work buffer, then into the file.
template <typename Writer>
bool add_section(BackupFile* file, uint8_t* work, Writer write) {
  int n = write(work);
  return n >= 4 && size_t(n) <= kWorkBuffer && file->add(work, size_t(n));
}

bool build_backup(BackupFile* file) {
  if (BackupSystem == nullptr || BackupCnip == nullptr || BackupCc == nullptr || BackupCs == nullptr ||
      BackupCsMember == nullptr || (duo() && (RedNodeBackup == nullptr || BackupRedMon == nullptr))) {
    return false;
  }
  WebFree work(static_cast<char*>(std::malloc(kWorkBuffer)));
  auto* w = reinterpret_cast<uint8_t*>(work.p);
  if (w == nullptr || !file->add(kSignature, sizeof kSignature)) return false;
  if (!add_section(file, w, [](uint8_t* b) { return BackupSystem(b, kWorkBuffer); }) ||
      !add_section(file, w, [](uint8_t* b) { return BackupCnip(b, kWorkBuffer); })) {
    return false;
  }
  if (pCsCtx != nullptr) {
    if (!add_section(file, w, [](uint8_t* b) { return BackupCs(b, kWorkBuffer); })) return false;
    cnip_cs_member_index* list = nullptr;
    if (cnip_cs_chnl_index_get(pCsCtx, 0, &list) < 0 || list == nullptr) return false;
    bool ok = true;
    for (uint16_t i = 0; ok && i < list->count; ++i) {
      cnip_cs_member_info m{};
      const uint32_t uid = list->entries[i].uid;
      if (cnip_cs_member_get(pCsCtx, uid, &m) < 0) {
        ok = false;
        break;
      }
      if ((m.flags & (CNIP_CSDEV_AUTO | CNIP_CSDEV_LOCAL)) != 0) continue;
      ok = add_section(file, w, [uid](uint8_t* b) { return BackupCsMember(uid, b, kWorkBuffer); });
    }
    cnip_cs_chnl_index_free(list);
    if (!ok) return false;
  } else if (!add_section(file, w, [](uint8_t* b) { return BackupCc(b, kWorkBuffer); })) {
    return false;
  }
  if (duo()) {
    if (!add_section(file, w, [](uint8_t* b) { return RedNodeBackup(b, kWorkBuffer); }) ||
        !add_section(file, w, [](uint8_t* b) { return BackupRedMon(b, kWorkBuffer); })) {
      return false;
    }
  }
  return true;
}

using SectionReader = int (*)(const uint8_t* data, uint32_t length);

SectionReader reader_of(uint16_t type) {
  switch (type) {
    case BACKUP_SYSTEM: return RestoreSystem;
    case BACKUP_IP: return RestoreCnip;
    case BACKUP_CNIP_DEVICE: return RestoreCc;
    case BACKUP_CS: return RestoreCs;
    case BACKUP_CS_MEMBER: return RestoreCsMember;
    case BACKUP_RED_NODE: return RedNodeRestore;
    case BACKUP_RED_MON: return RestoreRedMon;
    default: return nullptr;
  }
}

bool known(uint16_t type) {
  return type == BACKUP_SYSTEM || type == BACKUP_IP || type == BACKUP_CNIP_DEVICE || type == BACKUP_CS ||
         type == BACKUP_CS_MEMBER || type == BACKUP_RED_NODE || type == BACKUP_RED_MON;
}

// The restore walk over a file whose structure was checked: 0 applied, 1
// invalid data, other: not applied.  The Brisa Duo sections restored or
// met are counted.
int restore(const uint8_t* data, size_t length, uint32_t* duo_restored, uint32_t* duo_met) {
  size_t at = sizeof kSignature;
  while (at < length) {
    const uint16_t type = be16(data + at);
    const uint16_t len = be16(data + at + 2);
    at += 4;
    const bool duo_section = type == BACKUP_RED_NODE || type == BACKUP_RED_MON;
    if (duo_section) ++*duo_met;
    if (known(type) && (!duo_section || duo())) {
      SectionReader read = reader_of(type);
      if (read == nullptr) return 2;
      int r = read(data + at, len);
      if (r != 0) return r;
      if (duo_section) ++*duo_restored;
    }
    at += len;
  }
  return 0;
}

}  // namespace

int web_backup_check(const uint8_t* data, size_t length, uint32_t* duo_sections) {
  if (data == nullptr || length < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) {
    return 1;
  }
  uint32_t duo_count = 0;
  size_t at = sizeof kSignature;
  while (at < length) {
    if (length - at < 4) return 1;
    const uint16_t type = be16(data + at);
    const uint16_t len = be16(data + at + 2);
    at += 4;
    if (len > length - at) return 1;
    if (type == BACKUP_RED_NODE || type == BACKUP_RED_MON) ++duo_count;
    at += len;
  }
  if (duo_sections != nullptr) *duo_sections = duo_count;
  return 0;
}

void print_config_brisa_back(webs_t wp) {
  // The whole file first: a writer that fails gives an error page, not a
  // file cut short that looks like a backup.
  BackupFile file;
  if (!build_backup(&file)) {
    print_error_page(wp, "Error: Could not create backup file");
    return;
  }
  websWrite(wp, "HTTP/1.0 200 OK\n");
  websWrite(wp, "Pragma: no-cache\n");
  websWrite(wp, "Cache-control:  no-cache\n");
  websWrite(wp, "Content-Type: application/octet-stream\n");
  websWrite(wp, "\n");
  websWriteBlock(wp, reinterpret_cast<const char*>(file.data), int(file.length));
  websDone(wp, 200);
}

void print_config_backup(webs_t wp, const WebSession* session) {
  const char* message = "";
  if (websGetFormVar(wp, "backup", "")[0] != '\0') {
    websRedirect(wp, "/config/brisaconfig.bak");
    return;
  }
  if (websGetFormVar(wp, "restore", "")[0] != '\0') {
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (websGetUpload(wp, nullptr, &data, &length) != 0) length = 0;
    // The structure of the whole file is checked before any section is
    // applied: a truncated or foreign file changes nothing.
    uint32_t duo_restored = 0, duo_met = 0;
    int r = web_backup_check(data, length, nullptr);
    if (r == 0 && BackupCheckFile != nullptr && BackupCheckFile(data, uint32_t(length), nullptr) != 0) r = 1;
    if (r == 0) r = restore(data, length, &duo_restored, &duo_met);
    if (r == 1) {
      message = "<strong>Error: Specified invalid file</strong>";
    } else if (r != 0) {
      message = "<strong>Error: Could not restore backup due to internal error</strong>";
    } else {
      const char* warning = "";
      if (duo()) {
        if (duo_restored < 2) {
          warning = "<strong>Warning: Backup file did not contain Brisa Duo specific backup information (node "
                    "list, etc.)!</strong><br>";
        }
      } else if (duo_met > 0) {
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
  print_page(wp, session, 0, nullptr, 0, "Config Backup", nullptr, WEB_TMPL(config_backup), message);
}

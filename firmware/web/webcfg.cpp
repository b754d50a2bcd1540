/*
 * Holds the web accounts and the CSV delimiter in one global record, WebConfig, backed by an NV
 * area. WebCfgInit has to run before a committed change can reach NV memory: it maps the area onto
 * the record and sets g_mapped. From then on put_record, the commit side of a configuration
 * change, copies the edited record in and syncs it. reset_webcfg clears both the record and the
 * flag.
 */
#include "firmware/web/webcfg.h"

#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/web/webtmpl.h"

#ifndef BRISA_WEB_ADMIN_PASSWORD
#define BRISA_WEB_ADMIN_PASSWORD "admin"
#endif

WebConfigRecord WebConfig;
const char csv_delim_allow[] = ",;";
const char web_default_admin_password[] = BRISA_WEB_ADMIN_PASSWORD;
// sizeof counts the NUL, hence 2 to 16. An empty default is refused because web_authorize asks for
// no login where the password is empty.
static_assert(sizeof(web_default_admin_password) >= 2 && sizeof(web_default_admin_password) <= 16,
              "the default Administrator password has 1 to 15 characters");

namespace {

bool g_mapped = false;

int store() {
  if (OssiNvMemSync(WEBCFG_NV_ID) != OSSI_OK) {
    _TavroErrorFunctionLong(0x03000106, "Could not sync NV memory area for webserver configuration");
    return -1;
  }
  return 0;
}

void defaults(WebConfigRecord* c) {
  *c = WebConfigRecord{};
  strncpyz(c->account[WEB_ADMIN].name, "Administrator", sizeof c->account[0].name);
  strncpyz(c->account[WEB_ADMIN].password, web_default_admin_password, sizeof c->account[0].password);
  strncpyz(c->account[WEB_GUEST].name, "Guest", sizeof c->account[1].name);
  c->csv_delim = ',';
}

// A stored record may come from anywhere: its texts end inside their fields.
void terminate_texts(WebConfigRecord* c) {
  for (WebAccount& a : c->account) {
    a.name[sizeof a.name - 1] = '\0';
    a.password[sizeof a.password - 1] = '\0';
  }
}

int get_record(void* copy) {
  std::memcpy(copy, &WebConfig, sizeof WebConfig);
  return 0;
}

// Without its area (no web server on this board) the record lives in RAM.
int put_record(const void* copy) {
  std::memcpy(&WebConfig, copy, sizeof WebConfig);
  terminate_texts(&WebConfig);
  return g_mapped ? store() : 0;
}

void reset_webcfg() {
  WebConfig = WebConfigRecord{};
  g_mapped = false;
}

}  // namespace

void WebCfgInit() {
  // Set first, so that the accounts are usable in RAM when the create fails and the function
  // returns early.
  defaults(&WebConfig);
  uint32_t size = 0;
  if (OssiNvMemCreate(WEBCFG_NV_ID, &size, 0) != OSSI_OK) {
    _TavroErrorFunctionLong(0x03000104, "Could not create NV memory area for webserver configuration");
    return;
  }
  const uint32_t stored = size;
  if (size > sizeof WebConfig) size = sizeof WebConfig;
  // At most the record's size is mapped, and a new area gets the full size. A stored size of 100
  // maps 100 bytes here and is remapped to 324 below; a stored 400 is cut to 324 and remapped at
  // that size.
  if (OssiNvMemMap(WEBCFG_NV_ID, &WebConfig, size != 0 ? size : sizeof WebConfig, OSSI_NVMEM_DIRECT, 0) != OSSI_OK) {
    _TavroErrorFunctionLong(0x03000104, "Could not map NV memory area for webserver configuration");
    return;
  }
  g_mapped = true;
  if (stored == 0) defaults(&WebConfig);
  terminate_texts(&WebConfig);
  if (stored != sizeof WebConfig && OssiNvMemRemap(WEBCFG_NV_ID, &WebConfig, sizeof WebConfig) != OSSI_OK) {
    _TavroErrorFunctionLong(0x03000104, "Could not remap NV memory area for webserver configuration");
  }
  store();
}

void SyncWebConfig() { store(); }

bool WebCfgDelimiterOk(const char* text) {
  // The empty text is refused first because strchr also finds the terminating NUL and would accept
  // it. ";" passes, ",;" fails on its second character.
  return text[0] != '\0' && text[1] == '\0' && std::strchr(csv_delim_allow, text[0]) != nullptr;
}

bool WebCfgPasswordFits(const char* text) { return std::strlen(text) <= WEB_PASSWORD_MAX; }

const CfgRecord kWebConfigRecord{CFGREC_WEB, sizeof(WebConfigRecord), WEBCFG_NV_ID, 0, get_record, put_record};

WebConfigRecord* WebCfgEdit(CfgChange& change) { return static_cast<WebConfigRecord*>(change.edit(kWebConfigRecord)); }

BSP_STARTUP_ENTRY(web_webcfg, "webcfg", 80, nullptr, reset_webcfg);

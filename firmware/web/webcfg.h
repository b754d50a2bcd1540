// The stored web configuration (WebConfig): the two web accounts and the
// CSV delimiter of the downloads.  NV area 769, 324 bytes, laid out as in
// memory.  The account index is its access rank: 0 the Administrator, 1
// the Guest.  A password is kept for use only: no page, log or console
// line shows it.
//
// The record's module: its defaults and mapping at the web server's start,
// its sync, the rules the faces check, and the record of a configuration
// change (a page or the console edits a copy and commits it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/app/cfgchange.h"

struct WebAccount {
  char name[16];      // NUL-terminated, at most 15 characters
  char password[16];  // NUL-terminated, at most 15 characters; empty: no login needed
};
struct WebConfigRecord {
  WebAccount account[2];  // 0
  char csv_delim;         // 64: ',' or ';'
  uint8_t reserved[259];  // zero
};
static_assert(sizeof(WebConfigRecord) == 324);
static_assert(offsetof(WebConfigRecord, csv_delim) == 64);

constexpr uint32_t WEBCFG_NV_ID = 769;
constexpr int WEB_ACCOUNTS = 2;
constexpr int WEB_ADMIN = 0;
constexpr int WEB_GUEST = 1;
constexpr size_t WEB_PASSWORD_MAX = 15;

extern WebConfigRecord WebConfig;
// The delimiters the CSV downloads may use.
extern const char csv_delim_allow[];
// The Administrator's password of a new configuration (a build setting).
extern const char web_default_admin_password[];

// Maps WebConfig (defaults for a new area); failures are reported and the
// web server goes on with the RAM copy.
void WebCfgInit();
void SyncWebConfig();

// The rules: a delimiter the CSV files may use; a password that fits its
// field.
bool WebCfgDelimiterOk(const char* text);
bool WebCfgPasswordFits(const char* text);

// The record of a configuration change: the copy a change edits (null
// when there is no memory for it).
extern const CfgRecord kWebConfigRecord;
WebConfigRecord* WebCfgEdit(CfgChange& change);

// The reset page (the router restarts through the orderly shutdown), the
// contact page, the logout page, the backup download and the backup page
// with its restore of an uploaded backup file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firmware/web/webserver.h"

void print_reset_reset(webs_t wp, const WebSession* session);
void print_contact_contact(webs_t wp, const WebSession* session);
void print_logout_logout(webs_t wp, const WebSession* session);
void print_config_brisa_back(webs_t wp);
void print_config_backup(webs_t wp, const WebSession* session);

// The backup file: a 6-byte signature, then sections of a 4-byte marker
// (type and data length, 16-bit big-endian each) and their data.
constexpr uint16_t BACKUP_SYSTEM = 256;
constexpr uint16_t BACKUP_IP = 512;
constexpr uint16_t BACKUP_CNIP_DEVICE = 768;
constexpr uint16_t BACKUP_CS = 1024;
constexpr uint16_t BACKUP_CS_MEMBER = 1280;
constexpr uint16_t BACKUP_RED_NODE = 1536;
constexpr uint16_t BACKUP_RED_MON = 1792;
// 0 when the file holds the signature and whole sections to its end, 1
// when it does not (a restore then applies nothing).  Brisa Duo sections
// are counted in *duo_sections when given.
int web_backup_check(const uint8_t* data, size_t length, uint32_t* duo_sections);

// The seconds the reset page tells the browser to wait before it reloads.
constexpr int WEB_RESET_SECONDS = 45;

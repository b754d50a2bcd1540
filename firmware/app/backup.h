// The configuration backup file: the whole user configuration of the
// router in one binary file, which the web interface offers for download
// and takes back through its restore upload.
//
// Layout: the signature 11 22 33 44 55 66, then sections, each a marker
// {u16 type, u16 body length} (big-endian) and its body.  Numbers in
// bodies are big-endian; a string is a u16 length and that many bytes,
// without terminator.  Sections: 256 system (DeviceConfig, the switch
// flags, the web port and CSV delimiter), 512 IP (CnipConfig), 768 the
// CEA-852 device when no configuration server runs, else 1024 the server
// and one 1280 per member of its channel 0, and on the Brisa Duo 1536 the
// diagnostic node and 1792 its device-monitor list.
//
// Each section has one writer (Backup...: marker and body into a buffer,
// the bytes written or -1) and one reader (Restore...: a section body,
// checked and applied; one of the BACKUP_* results).  Secrets (the
// configuration password, MD5 secrets) go into the file as they are
// stored, so the file must be kept like the configuration itself.
//
// BackupBuildFile and BackupRestoreFile are the download and the restore
// of the whole file.  The restore stages every section onto copies of the
// records it changes and checks them, what the configuration server would
// refuse of them included, before it changes anything; then it applies
// them as one configuration change (cfgchange.h): a file that is refused
// anywhere changes nothing, and an apply that fails puts back what it had
// applied.  A restored configuration takes full effect after a reset.
#pragma once

#include <cstdint>

constexpr uint8_t BACKUP_HEADER[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr uint32_t BACKUP_MARKER_SIZE = 4;

// Section types.
constexpr uint16_t BACKUP_SYSTEM = 256;
constexpr uint16_t BACKUP_IP = 512;
constexpr uint16_t BACKUP_CC = 768;
constexpr uint16_t BACKUP_CS = 1024;
constexpr uint16_t BACKUP_CS_MEMBER = 1280;
constexpr uint16_t BACKUP_RED_NODE = 1536;
constexpr uint16_t BACKUP_RED_MON = 1792;

// Results of the readers.
constexpr int BACKUP_APPLIED = 0;
constexpr int BACKUP_INVALID = 1;      // the section is not valid: nothing was changed
constexpr int BACKUP_NOT_APPLIED = 2;  // applying failed or would fail: nothing was changed
constexpr int BACKUP_NOT_APPLICABLE = 3;  // not for this state, or a current value cannot be read

// The work buffer of one section.
constexpr uint32_t BACKUP_SECTION_BUFFER = 4096;

// 4.
int BackupMarker(uint8_t* buffer, uint16_t type, uint16_t length);
// 4, or -1 when fewer than 4 bytes remain.
int RestoreMarker(const uint8_t* data, uint32_t remaining, uint16_t* type, uint16_t* length);

// Writers: the bytes written (marker included), -1 when the buffer is too
// small or a value cannot be read.
int BackupSystem(uint8_t* buffer, uint32_t size);
int BackupCnip(uint8_t* buffer, uint32_t size);
int BackupCc(uint8_t* buffer, uint32_t size);
int BackupCs(uint8_t* buffer, uint32_t size);
int BackupCsMember(uint32_t uid, uint8_t* buffer, uint32_t size);
int BackupRedMon(uint8_t* buffer, uint32_t size);

// Readers.
int RestoreSystem(const uint8_t* body, uint32_t length);
int RestoreCnip(const uint8_t* body, uint32_t length);
int RestoreCc(const uint8_t* body, uint32_t length);
int RestoreCs(const uint8_t* body, uint32_t length);
int RestoreCsMember(const uint8_t* body, uint32_t length);
int RestoreRedMon(const uint8_t* body, uint32_t length);

// The whole file, in heap memory (BackupFreeFile releases it).
struct BackupFile {
  uint8_t* data;
  uint32_t length;
};
// 0 and the file; -1 when a writer failed or memory ran out: then there
// is no file (a short one would restore only part of the configuration).
int BackupBuildFile(BackupFile* file);
void BackupFreeFile(BackupFile* file);

// What a restore of the whole file did.
struct BackupRestoreReport {
  int result;          // BACKUP_APPLIED, or the first failure
  int duo_ignored;     // sections of the Brisa Duo met on another product (skipped)
  int duo_missing;     // on the Brisa Duo: the diagnostic node or its list was not in the file
  // The section refused (type 0: none, or the failure was not a
  // section's): where its marker starts in the file, and which of the
  // file's sections of its type it is (1 the first; 0 for a marker that
  // does not fit).
  uint16_t refused_type;
  uint32_t refused_offset;
  uint32_t refused_number;
};
// The result of the restore (as in the report).
int BackupRestoreFile(const uint8_t* file, uint32_t length, BackupRestoreReport* report);
// The check alone, nothing changed: BACKUP_APPLIED for a file the restore
// would take, else what the restore would answer without changing
// anything (BACKUP_INVALID, or BACKUP_NOT_APPLICABLE, BACKUP_NOT_APPLIED
// for sections this router or its server would refuse).
int BackupCheckFile(const uint8_t* file, uint32_t length, BackupRestoreReport* report);

// The texts of the restore page.
constexpr const char* BACKUP_TEXT_INVALID = "Error: Specified invalid file";
constexpr const char* BACKUP_TEXT_FAILED = "Error: Could not restore backup due to internal error";
constexpr const char* BACKUP_TEXT_SUCCESS = "Successfully restored %s \nconfiguration";  // product name
constexpr const char* BACKUP_TEXT_RESET = "Restored configuration will take effect after \nreset";
constexpr const char* BACKUP_TEXT_DUO_IGNORED =
    "Warning: Backup file contains information for Brisa Duo! This information was ignored!";
constexpr const char* BACKUP_TEXT_DUO_MISSING =
    "Warning: Backup file did not contain Brisa Duo specific backup information (node list, etc.)!";

// Firmware update: writes a new KBF1 image (or a new boot sector) into the
// boot flash while the system runs.  An update keeps a table of the images
// stored, chooses the image the new data replaces (or appends a new one),
// makes room by moving the images behind it and by giving sectors between
// the FFS partitions and the images, and takes the data piece by piece into
// a one-sector buffer that each commit erases and programs.
//
// The data of an image is always checked: its KBF header is parsed from
// the first 1024 bytes (header CRC, header + data length equal to the
// announced length, room in the device) before anything is moved or
// erased, and after the last sector the image is read back and its data
// CRC checked.  A boot sector is written only when it parses as one.
//
// Also here: the glue of the K852 firmware push (KArm852FmwCb, which the
// application registers with the back-end's download service, and
// FlashThread, which writes one pushed piece).  The glue resumes the
// back-end through a hook that the layer above installs.
//
// Results: 0 or a positive count on success, else one of the FMW_E*.
#pragma once

#include <cstdint>

#include "firmware/include/k852_fmw_push.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/kbf.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"

constexpr int FMW_EIO = -5;       // flash access failed
constexpr int FMW_ENOMEM = -12;   // no memory, or no room in the image table
constexpr int FMW_EBADHDR = -13;  // the KBF header in the data cannot be parsed (or is not the announced one)
constexpr int FMW_ESTORED = -14;  // a stored image header gave an unexpected parse result
constexpr int FMW_EINVAL = -22;   // invalid argument or state
constexpr int FMW_ENOSPC = -28;   // the images do not fit in the device
constexpr int FMW_EBADIMG = -74;  // the image written does not match its data CRC

constexpr uint32_t FMW_MAX_IMAGES = 8;
constexpr uint32_t FMW_HDR_BYTES = KBF_HDR_READ;  // data needed to parse the header
constexpr uint32_t FMW_PUSH_WINDOW = 0x10000;

// Request flags.
constexpr uint32_t FMW_MODE_MASK = 0x3;
constexpr uint32_t FMW_BY_CONTENTS = 0;
constexpr uint32_t FMW_BY_PRIORITY = 1;
constexpr uint32_t FMW_BY_INDEX = 2;
constexpr uint32_t FMW_BY_SECTOR = 3;
constexpr uint32_t FMW_AUTOCOMMIT = 0x20;
constexpr uint32_t FMW_PURGE = 0x40;
constexpr uint32_t FMW_VERBOSE = 0x80;

struct FmwUpdateRequest {
  uint32_t flags;
  uint32_t value;         // priority (mode 1), index (mode 2), first sector (mode 3)
  uint32_t total_length;  // 0: unknown, taken from the KBF header in the data
  uint32_t merge_op;      // low byte: applied to every tag id when sector 0 is rewritten
};

struct FmwImageEntry {
  uint32_t first_sector;
  uint32_t sector_count;       // sectors its total length covers from the first
  uint32_t new_first_sector;   // while images are moved
  uint32_t new_sector_count;
  uint32_t total_length;       // header + data
  uint32_t reserved;           // 0
  KbfHeader header;            // raw and data pointers cleared
};

struct FmwUpdateInfo {
  uint32_t received;
  uint32_t sector;
  uint32_t total_length;
  uint32_t sector_size;
  uint32_t offset;
};

struct FmwUpdateCtx {
  uint32_t images;
  FmwImageEntry* table;        // FMW_MAX_IMAGES entries
  FdaDevice* dev;
  uint8_t* buffer;             // one largest sector
  FdaDevInfo info;
  PartitionTable* parttab;
  FmwUpdateRequest request;
  KbfHeader header;            // of the incoming data
  uint32_t sector;             // the next sector to commit
  uint32_t fill_target;        // bytes the next commit programs
  uint32_t offset;             // where the next data goes in the buffer
  uint32_t received;           // data bytes that landed so far
  uint32_t total_length;
  uint32_t header_valid;       // the total length is known and, for an image, its header checked
  SystagEditBuffer* board_tags;  // boot-sector update only
  SystagEditBuffer* new_tags;
  FfsSectorMap map;
  FdaSecInfo secinfo;          // of the current sector
  // How far the update is.
  uint32_t chosen;             // index of the image written, FMW_NONE before the choice
  uint32_t room_made;          // the chosen image's sectors are its own
  uint32_t committed;          // data bytes in the sectors committed so far
  uint32_t high;               // highest buffer offset written in the current sector
  uint32_t complete;           // every sector committed (and the image checked)
  int32_t check_result;        // of the image check after the last sector
  uint8_t merge_ops[65536];
};
constexpr uint32_t FMW_NONE = 0xFFFFFFFF;

FmwUpdateCtx* fmw_update_open();
int fmw_update_start(FmwUpdateCtx* ctx, const FmwUpdateRequest* request);
int fmw_update_write(FmwUpdateCtx* ctx, const void* data, uint32_t n);
int fmw_update_write_at(FmwUpdateCtx* ctx, const void* data, uint32_t n, uint32_t offset);
int fmw_update_commit(FmwUpdateCtx* ctx);
int fmw_update_prepare(FmwUpdateCtx* ctx);
int fmw_update_info(FmwUpdateCtx* ctx, FmwUpdateInfo* info);
int fmw_update_abort(FmwUpdateCtx* ctx);
int fmw_update_close(FmwUpdateCtx* ctx);

// The number of sectors that length bytes cover from sector first (more
// than the device has when they run past its end).
uint32_t fmw_update_span(const FmwUpdateCtx* ctx, uint32_t first, uint32_t length);

// ---- K852 firmware push --------------------------------------------------

// The back-end's resume (k852_be_download_resume): installed by the layer
// that owns the back-end; without one, FlashThread resumes nobody.
using FmwResumeFn = int (*)(void* be, uint8_t type, uint32_t id, uint32_t window, uint8_t status);
void fmw_update_set_resume_fn(FmwResumeFn fn);

// The download callback: (back-end context, push request, user value).
int32_t KArm852FmwCb(void* be, k852_fmw_push* push, void* user);
// The thread body that writes one piece and resumes the back-end.
void FlashThread(rtems_task_argument arg);

constexpr uint8_t FMW_PUSH_TYPE = 0;  // the only download type and id taken
constexpr uint32_t FMW_PUSH_ID = 1;
constexpr rtems_task_priority FMW_FLASH_PRIORITY = 129;  // 128 in the OS services' numbering
constexpr uint32_t FMW_FLASH_STACK = 8192;

// The glue's state (for statistics and tests): 0 idle, 1 open and ready
// for data, 2 a piece is being written.
uint32_t fmw_push_state();

// The unit memory file of a stack device: its node memory as records of a
// record file (OSSI file id 12 + device index, kind 2).  A change rewrites
// only the records concerned, in place; a changed NV text is appended and
// supersedes the earlier ones.  A file that belongs to another firmware or
// configuration version, or that is damaged, is discarded and the node
// starts unconfigured.
#pragma once

#include <cstdint>

struct TavroUnitCtx;

constexpr uint32_t UNITMEM_FILE_BASE = 12;

// Record types and lengths.
constexpr uint32_t UNITMEM_REC_FLAGS = 1;
constexpr uint32_t UNITMEM_REC_NODEMEM = 2;
constexpr uint32_t UNITMEM_REC_KDICFG = 3;
constexpr uint32_t UNITMEM_REC_SELFDOC = 4;
constexpr uint32_t UNITMEM_REC_DOMAIN = 5;
constexpr uint32_t UNITMEM_REC_ADDRESS = 6;
constexpr uint32_t UNITMEM_REC_ALIAS = 7;
constexpr uint32_t UNITMEM_REC_NV = 8;
constexpr uint32_t UNITMEM_REC_NVTEXT = 9;
constexpr uint32_t UNITMEM_LEN_FLAGS = 20;
constexpr uint32_t UNITMEM_LEN_NODEMEM = 80;
constexpr uint32_t UNITMEM_LEN_KDICFG = 128;
constexpr uint32_t UNITMEM_LEN_SELFDOC = 1084;
constexpr uint32_t UNITMEM_LEN_DOMAIN = 32;
constexpr uint32_t UNITMEM_LEN_ADDRESS = 24;
constexpr uint32_t UNITMEM_LEN_ALIAS = 32;
constexpr uint32_t UNITMEM_LEN_NV = 72;
// Places after a rewrite.
constexpr uint32_t UNITMEM_AT_FLAGS = 20;
constexpr uint32_t UNITMEM_AT_NODEMEM = 40;
constexpr uint32_t UNITMEM_AT_KDICFG = 120;
constexpr uint32_t UNITMEM_AT_SELFDOC = 248;
constexpr uint32_t UNITMEM_AT_DOMAINS = 1332;
// Superseded NV texts that make the map rewrite the file.
constexpr uint32_t UNITMEM_MAX_REPLACED_TEXTS = 9;

// Offsets of the record writers: -1 the record's own place; -2 (NV texts)
// the end of the file.
constexpr int32_t UNITMEM_OWN = -1;
constexpr int32_t UNITMEM_APPEND = -2;

// Opens the device's file (creating it): 1 valid, 0 new or emptied, or a
// negative error.  Sets the file-valid flag.
int UnitMemFileInit(int32_t version, TavroUnitCtx* dev, int32_t storage);
// Allocates the zeroed tables for the device's table sizes: 0 or -1.
int UnitFlashMemInit(TavroUnitCtx* dev);
// 1 node memory loaded, 0 initial node memory, -1 failure.
int UnitMemFileMap(TavroUnitCtx* dev);
// Writes the whole file anew from memory, in the caller; 0 or -1.
int UnitMemFileRewrite(TavroUnitCtx* dev, int commit);
// Writes the magic (CFG_WRITE_NOW or CFG_WRITE_QUEUED), syncs, and marks
// the file valid: 0 or -1.
int UnitMemFileValidate(TavroUnitCtx* dev, uint32_t flags);
int UnitMemFileSync(TavroUnitCtx* dev);
int UnitMemFileShutdown(TavroUnitCtx* dev);
int UnitMemFileDelete(int32_t index, int32_t storage);

// The whole file as a rewrite writes it (the magic 0 until committed), an
// image of the node memory taken now; the in-memory records take their new
// places.  Null when memory is short; the caller frees it.
uint8_t* UnitMemFileImage(TavroUnitCtx* dev, uint32_t* length);
// Writes an image into the file (truncating it), commits it with the magic
// and syncs: 0 or -1.  Any thread that owns the file at the moment.
int UnitMemFileWriteImage(TavroUnitCtx* dev, const uint8_t* image, uint32_t length, int commit);

// Record writers (flags: CFG_WRITE_NOW or CFG_WRITE_QUEUED).  A record not
// yet in the file (offset 0) is not written: 0.  The ...Sync forms queue
// the write and then a sync.
int WriteFlagsRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags);
int WriteNodeMemRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags);
int WriteKdiCfgRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags);
int WriteSelfdocRec(int32_t offset, TavroUnitCtx* dev, uint32_t flags);
int WriteDomRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags);
int WriteAddrRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags);
int WriteAliasRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags);
int WriteNvRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags);
int WriteNvSdRec(int32_t offset, TavroUnitCtx* dev, int32_t index, uint32_t flags);
int WriteFlagsRecSync(TavroUnitCtx* dev);
int WriteNodeMemRecSync(TavroUnitCtx* dev);
int WriteKdiCfgRecSync(TavroUnitCtx* dev);
int WriteSelfdocRecSync(TavroUnitCtx* dev);
int WriteDomRecSync(TavroUnitCtx* dev, int32_t index);
int WriteAddrRecSync(TavroUnitCtx* dev, int32_t index);
int WriteAliasRecSync(TavroUnitCtx* dev, int32_t index);
int WriteNvRecSync(TavroUnitCtx* dev, int32_t index);
int WriteNvSdRecSync(TavroUnitCtx* dev, int32_t index);

// The 112-byte chip configuration block of a KdiConfig, and back.
void KdiConfigToBlock(const struct KdiConfig* cfg, uint8_t* block112);
void BlockToKdiConfig(const uint8_t* block112, struct KdiConfig* cfg);

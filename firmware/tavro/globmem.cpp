/*
 * Loads, builds and updates the record file that holds the device count and one name per device
 * index. GlobFlashMemInit allocates the table and GlobMemFileInit opens the file, emptying one it
 * cannot keep; both must precede GlobMemFileMap, which fills the table from the records or writes
 * a fresh file. Each entry remembers the offset of its record, so the write functions can later
 * replace that record in place. The open handle and the version are shared by all of these steps.
 */
#include "firmware/tavro/globmem.h"

#include <cstdlib>
#include <cstring>

#include "firmware/board/startup.h"
#include "firmware/tavro/cfgfile.h"

OssiFileHandle* glbMemFile;

namespace {

int32_t g_version;

void reset_globmem() {
  glbMemFile = nullptr;
  g_version = 0;
}

struct MapState {
  TavroGlbMem* g;
  bool have_count;
};

// The two failure values differ in effect: a read error makes GlobMemFileMap rebuild the file,
// while -1 makes it fail and leave the file as it is.
int map_record(void* user, uint32_t pos, const CfgRecHeader* rec, const uint8_t* body, uint32_t got) {
  auto* st = static_cast<MapState*>(user);
  if (rec->type == GLOBMEM_REC_COUNT) {
    if (body == nullptr || got < 4) return CFG_SCAN_READ_ERROR;
    if (cfg_get32(body) != st->g->count) return -1;
    st->g->count_offset = pos;
    st->have_count = true;
  } else if (rec->type == GLOBMEM_REC_NAME) {
    if (body == nullptr || got < 4 + GLOBMEM_NAME_SIZE) return CFG_SCAN_READ_ERROR;
    uint32_t i = cfg_get32(body);
    // Compared with the requested count rather than the one on file, so a name record may precede
    // the count record. With 4 devices, index 4 is refused.
    if (i >= st->g->count) return -1;
    TavroDevName& e = st->g->names[i];
    e.offset = pos;
    std::memcpy(e.name, body + 4, GLOBMEM_NAME_SIZE);
    e.name[GLOBMEM_NAME_SIZE - 1] = '\0';
  }
  return 0;
}

// The index sits at byte 12 and the name at 16 to 80; the last three bytes of the 84 stay zero
// from the memset.
void name_record(const TavroDevName* e, uint32_t index, uint8_t* rec) {
  std::memset(rec, 0, GLOBMEM_NAME_LEN);
  CfgRecHeaderToBuffer(GLOBMEM_NAME_LEN, GLOBMEM_REC_NAME, rec);
  cfg_put32(rec + 12, index);
  std::memcpy(rec + 16, e->name, GLOBMEM_NAME_SIZE);
  rec[16 + GLOBMEM_NAME_SIZE - 1] = '\0';
}

int build(TavroGlbMem* g) {
  if (OssiFileTruncate(glbMemFile, 0) != OSSI_OK) return -1;
  uint32_t build_id = 0;
  OssiGetBuildId(&build_id);
  // The version comes from the last GlobMemFileInit, which compares it with this header at the
  // next start.
  CfgFileHeader h{CFG_FILE_MAGIC, CFG_KIND_GLOBAL_MEM, g_version, build_id, 0};
  uint8_t hb[CFG_FILE_HEADER_SIZE];
  CfgFileHeaderToBuffer(&h, hb);
  if (CfgFileWrite(glbMemFile, 0, hb, sizeof hb, CFG_WRITE_NOW) != 0) return -1;
  g->count_offset = GLOBMEM_COUNT_OFFSET;
  if (WriteDevCountRec(-1, g) != 0) return -1;
  for (uint32_t i = 0; i < g->count; ++i) {
    TavroDevName& e = g->names[i];
    std::memset(e.name, 0, sizeof e.name);
    // Device 2 gets 36 + 84 * 2 = 204. The offset must be set before the write, because -1 makes
    // WriteDevNameRec take the position from the entry.
    e.offset = GLOBMEM_FIRST_NAME + GLOBMEM_NAME_LEN * i;
    if (WriteDevNameRec(-1, &e, i) != 0) return -1;
  }
  // The records are queued: the sync follows them.
  return GlobMemFileSync() == 0 ? 0 : -1;
}

}  // namespace

BSP_STARTUP_ENTRY(tavro_globmem, "globmem", 60, nullptr, reset_globmem);

int GlobFlashMemInit(TavroGlbMem* g, uint32_t count) {
  *g = {};
  g->count = count;
  // The zeroed offsets matter: GlobMemFileMap reads offset 0 as no record found for that index.
  g->names = static_cast<TavroDevName*>(std::calloc(count != 0 ? count : 1, sizeof(TavroDevName)));
  return g->names != nullptr ? 0 : -1;
}

void GlobFlashMemFree(TavroGlbMem* g) {
  std::free(g->names);
  *g = {};
}

int GlobMemFileInit(int32_t version, int32_t) {
  g_version = version;
  // A close of an earlier handle may still be queued.
  CfgFileFlush(OSSI_WAIT_FOREVER);
  glbMemFile = nullptr;
  OssiFileHandle* f = nullptr;
  int r = OssiFileOpen(GLOBMEM_FILE_ID, "rb+", 0, 0, &f);
  // Only a missing file is created. Any other open error is returned, since "wb+" would empty an
  // existing file.
  if (r == OSSI_ENOENT) {
    r = OssiFileOpen(GLOBMEM_FILE_ID, "wb+", 0, 0, &f);
    if (r != OSSI_OK) return -r;
    glbMemFile = f;
    return 0;
  }
  if (r != OSSI_OK) return -r;
  glbMemFile = f;
  uint8_t hb[CFG_FILE_HEADER_SIZE];
  uint32_t got = 0;
  if (CfgFileRead(f, 0, hb, sizeof hb, &got) == 0 && got == sizeof hb) {
    CfgFileHeader h{};
    CfgBufferToFileHeader(hb, &h);
    uint32_t build_id = 0;
    OssiGetBuildId(&build_id);
    if (h.magic == CFG_FILE_MAGIC && h.kind == CFG_KIND_GLOBAL_MEM && h.version == version &&
        (version != -1 || h.build_id == build_id)) {
      return 1;
    }
  }
  // Size 0 is what sends GlobMemFileMap straight to building.
  r = OssiFileTruncate(f, 0);
  return r == OSSI_OK ? 0 : -r;
}

int GlobMemFileMap(TavroGlbMem* g) {
  if (glbMemFile == nullptr || g->names == nullptr) return -1;
  uint32_t size = 0;
  if (OssiFileStat(glbMemFile, &size) != OSSI_OK) return -1;
  if (size != 0) {
    MapState st{g, false};
    int r = CfgFileScan(glbMemFile, map_record, &st);
    if (r == -1) return -1;
    bool complete = r == 0 && st.have_count;
    // A scan can end without error and still lack records, so the count and every index must have
    // been seen. Names loaded from an incomplete file are cleared again by build.
    for (uint32_t i = 0; complete && i < g->count; ++i) complete = g->names[i].offset != 0;
    if (complete) return 1;
    // A damaged or incomplete file (a bad header, a read error, a missing
    // record) is built anew rather than taken half-read.
  }
  return build(g) == 0 ? 0 : -1;
}

int WriteDevNameRec(int32_t offset, const TavroDevName* entry, uint32_t index) {
  int32_t at = offset == -1 ? int32_t(entry->offset) : offset;
  // Refuses positions inside the file header, which covers offset 0 of an entry that was neither
  // loaded nor built.
  if (at < int32_t(CFG_FILE_HEADER_SIZE) || glbMemFile == nullptr) return -1;
  uint8_t rec[GLOBMEM_NAME_LEN];
  name_record(entry, index, rec);
  return CfgFileWrite(glbMemFile, at, rec, sizeof rec, CFG_WRITE_QUEUED);
}

int WriteDevCountRec(int32_t offset, const TavroGlbMem* g) {
  int32_t at = offset == -1 ? int32_t(g->count_offset) : offset;
  if (at < int32_t(CFG_FILE_HEADER_SIZE) || glbMemFile == nullptr) return -1;
  uint8_t rec[GLOBMEM_COUNT_LEN];
  CfgRecHeaderToBuffer(GLOBMEM_COUNT_LEN, GLOBMEM_REC_COUNT, rec);
  cfg_put32(rec + 12, g->count);
  return CfgFileWrite(glbMemFile, at, rec, sizeof rec, CFG_WRITE_QUEUED);
}

int GlobMemFileSync() { return glbMemFile != nullptr ? CfgFileSync(glbMemFile) : -1; }

int GlobMemFileShutdown() {
  if (glbMemFile == nullptr) return 0;
  int r = CfgFileClose(glbMemFile);
  // Cleared even when the close reports an error, so later writes and syncs return -1 instead of
  // using the old handle.
  glbMemFile = nullptr;
  return r;
}

int GlobMemFileDelete(int32_t) {
  if (OssiFileRemove(GLOBMEM_FILE_ID, 0, 0) == OSSI_OK) return 0;
  OssiFileHandle* f = nullptr;
  // The removal error does not tell a missing file from one that could not be removed, so an open
  // decides: not found counts as success, anything else is -1.
  if (OssiFileOpen(GLOBMEM_FILE_ID, "rb", 0, 0, &f) == OSSI_ENOENT) return 0;
  if (f != nullptr) OssiFileClose(f);
  return -1;
}

/*
 * Keeps the router's counts, flags and tables in record files. RouterFileInit or
 * RouterFileRecreate must open a file first; the map functions then scan it, fill the context and
 * note each record's offset, and the write functions rewrite at that offset or append while it is
 * 0. Writes go directly or through the writer thread, and direct access first waits for the queue
 * so that both kinds keep their order. A damaged record shows as a cleared valid flag, not as an
 * error result.
 */
#include "firmware/routing/router_file.h"

#include <cstring>

#include "firmware/ossi/ossi.h"
#include "firmware/routing/router_core.h"
#include "firmware/tavro/cfgfile.h"

namespace {

// A direct write or sync runs in the caller once the writer thread has
// done whatever was queued for the file before.
void wait_writer() {
  if (CfgFileRunning() && !CfgFileIsWriter()) CfgFileFlush(OSSI_WAIT_FOREVER);
}

int write_at(RtrFile* f, uint32_t* offset, uint32_t type, const uint8_t* body, uint32_t length, int direct) {
  if (f->file == nullptr) return RTR_FILE_WRITE_ERROR;
  if (direct) wait_writer();
  // The file header occupies offset 0, so 0 can stand for a record not yet placed; the offset
  // found here is kept for later rewrites.
  if (*offset == 0) {
    // A new record goes behind everything the file holds or is about to.
    if (!direct) wait_writer();
    uint32_t size = 0;
    if (OssiFileStat(f->file, &size) != OSSI_OK || size == 0) return RTR_FILE_WRITE_ERROR;
    *offset = size;
  }
  static uint8_t rec[RTR_INST_EEPROM_LENGTH];  // the stack task is the only writer
  CfgRecHeaderToBuffer(length, type, rec);
  // length includes the 12-byte header: an EEPROM record is 12 + 4 + 2048 = 2064 bytes, which
  // fills rec exactly.
  std::memcpy(rec + CFG_REC_HEADER_SIZE, body, length - CFG_REC_HEADER_SIZE);
  if (CfgFileWrite(f->file, int32_t(*offset), rec, length, direct ? CFG_WRITE_NOW : CFG_WRITE_QUEUED) != 0) {
    return RTR_FILE_WRITE_ERROR;
  }
  return 0;
}

// Scans a mapped file record by record: fn(type, header, position)
// reads a known record (0 taken, non-zero a bad record); unknown types are
// skipped.  A short header, a bad CRC or a length below the header closes
// the file and marks it not valid.
template <typename Fn>
int map_file(RtrFile* f, Fn fn) {
  // An unusable file yields 0 with nothing read, so the caller has to look at valid.
  if (!f->valid || f->file == nullptr) return 0;
  wait_writer();
  uint32_t position = CFG_FILE_HEADER_SIZE;
  for (;;) {
    uint8_t hb[CFG_REC_HEADER_SIZE];
    uint32_t got = 0;
    if (CfgFileRead(f->file, position, hb, sizeof hb, &got) != 0) return RTR_FILE_OPEN_ERROR;
    if (got == 0) return 0;
    CfgRecHeader rec{};
    // A record shorter than its header would never move the scan on.
    if (got < sizeof hb || !CfgBufferToRecHeader(hb, &rec) || rec.length < CFG_REC_HEADER_SIZE) break;
    if (rec.type == RTR_REC_COUNTER || rec.type == RTR_REC_EEPROM) {
      // A later record of the same type overrides the earlier one, offset included, and rewrites
      // then go to the later place.
      if (fn(&rec, position) != 0) break;
    }
    // With the counter record of an instance first at 20, its 32 bytes put the next header at 52.
    position += rec.length;
  }
  RouterFileShutdown(f);
  f->valid = 0;
  return 0;
}

bool read_body(RtrFile* f, const CfgRecHeader* rec, uint32_t offset, uint32_t length, uint8_t* out) {
  if (rec->flag != 0 || rec->length != length) return false;
  uint32_t got = 0;
  const uint32_t n = length - CFG_REC_HEADER_SIZE;
  return CfgFileRead(f->file, offset + CFG_REC_HEADER_SIZE, out, n, &got) == 0 && got == n;
}

}  // namespace

int RouterFileInit(RtrFile* f, uint32_t id, int32_t version, uint32_t kind) {
  f->version = version;
  f->valid = 0;
  f->file = nullptr;
  uint32_t build = 0;
  if (OssiGetBuildId(&build) != OSSI_OK) return RTR_FILE_OPEN_ERROR;
  wait_writer();
  OssiFileHandle* h = nullptr;
  const int r = OssiFileOpen(id, "rb+", 0, 0, &h);
  if (r == OSSI_ENOENT) return 0;
  if (r != OSSI_OK) return RTR_FILE_OPEN_ERROR;
  f->file = h;
  uint8_t hb[CFG_FILE_HEADER_SIZE];
  uint32_t got = 0;
  CfgFileHeader hdr{};
  if (CfgFileRead(h, 0, hb, sizeof hb, &got) == 0 && got == sizeof hb) {
    CfgBufferToFileHeader(hb, &hdr);
    // Version -1 ties the file to the running build: the build id must match too. With another
    // version the id is ignored.
    if (hdr.magic == CFG_FILE_MAGIC && hdr.kind == kind && hdr.version == version &&
        (version != -1 || hdr.build_id == build)) {
      f->valid = 1;
      return 0;
    }
  }
  // An unsuitable file is closed but left on disk; the result is 0, as for an absent one.
  OssiFileClose(h);
  f->file = nullptr;
  return 0;
}

// f->version must already hold the value from RouterFileInit. Record offsets in the context are
// not reset here, and a record is appended only while its offset is 0.
int RouterFileRecreate(RtrFile* f, uint32_t id, uint32_t kind, uint8_t reserved) {
  wait_writer();
  if (f->file != nullptr) {
    OssiFileClose(f->file);
    f->file = nullptr;
  }
  f->valid = 0;
  OssiFileHandle* h = nullptr;
  if (OssiFileOpen(id, "wb+", 0, 0, &h) != OSSI_OK) return RTR_FILE_OPEN_ERROR;
  f->file = h;
  uint32_t build = 0;
  OssiGetBuildId(&build);
  CfgFileHeader hdr{CFG_FILE_MAGIC, kind, f->version, build, reserved};
  uint8_t hb[CFG_FILE_HEADER_SIZE];
  CfgFileHeaderToBuffer(&hdr, hb);
  // The header is written and synced before valid is set, so the first record finds a size of 20
  // and is placed behind it.
  if (CfgFileWrite(h, 0, hb, sizeof hb, CFG_WRITE_NOW) != 0 || OssiFileSync(h) != OSSI_OK) {
    return RTR_FILE_WRITE_ERROR;
  }
  f->valid = 1;
  return 0;
}

int RouterFileSync(RtrFile* f, int direct) {
  if (f->file == nullptr) return RTR_FILE_WRITE_ERROR;
  if (!direct) return CfgFileSync(f->file) == 0 ? 0 : RTR_FILE_WRITE_ERROR;
  wait_writer();
  return OssiFileSync(f->file) == OSSI_OK ? 0 : RTR_FILE_WRITE_ERROR;
}

int RouterFileShutdown(RtrFile* f) {
  if (f->file == nullptr) return 0;
  OssiFileHandle* h = f->file;
  // The handle is taken out first, so the file counts as closed even when the close fails.
  f->file = nullptr;
  f->valid = 0;
  if (CfgFileRunning()) return CfgFileClose(h) == 0 ? 0 : RTR_FILE_CLOSE_ERROR;
  return OssiFileClose(h) == OSSI_OK ? 0 : RTR_FILE_CLOSE_ERROR;
}

int RouterFileDelete(int32_t, uint32_t id) {
  wait_writer();
  if (OssiFileRemove(id, 0, 0) == OSSI_OK) return 0;
  OssiFileHandle* h = nullptr;
  // Opening tells a file that is not there, which counts as deleted, from one that resists
  // removal.
  const int r = OssiFileOpen(id, "rb", 0, 0, &h);
  if (r == OSSI_ENOENT) return 0;
  if (h != nullptr) OssiFileClose(h);
  return RTR_FILE_DELETE_ERROR;
}

void RouterFileRemoveInst() {
  wait_writer();
  for (uint32_t i = 0; i < RTR_FILE_INSTANCE_MAX; ++i) {
    // A gap ends the loop: with 1793, 1794 and 1796 present, 1796 stays.
    if (OssiFileRemove(RTR_FILE_INSTANCE + i, 0, 0) != OSSI_OK) break;
  }
}

int RouterFileReadGlbCntRec(const CfgRecHeader* rec, uint32_t offset) {
  uint8_t b[RTR_GLB_CNT_LENGTH];
  // The context is changed after a complete read, so a bad record leaves the counts alone.
  if (!read_body(&rtrCtx->file, rec, offset, RTR_GLB_CNT_LENGTH, b)) return RTR_FILE_OPEN_ERROR;
  rtrCtx->instance_count = int32_t(cfg_get32(b));
  rtrCtx->group_count = int32_t(cfg_get32(b + 4));
  rtrCtx->glb_offset = offset;
  return 0;
}

int RouterFileReadInstCntRec(int32_t instance, const CfgRecHeader* rec, uint32_t offset) {
  RtrInstance& in = rtrCtx->instances[instance];
  uint8_t b[RTR_INST_CNT_LENGTH];
  if (!read_body(&in.file, rec, offset, RTR_INST_CNT_LENGTH, b)) return RTR_FILE_OPEN_ERROR;
  in.stored_port[0] = int32_t(cfg_get32(b));
  in.stored_port[1] = int32_t(cfg_get32(b + 4));
  in.flood[0] = cfg_get32(b + 8);
  in.flood[1] = cfg_get32(b + 12);
  in.disabled = cfg_get32(b + 16);
  in.cnt_offset = offset;
  return 0;
}

int RouterFileReadInstEEPROMRec(int32_t instance, const CfgRecHeader* rec, uint32_t offset) {
  RtrInstance& in = rtrCtx->instances[instance];
  static uint8_t b[RTR_INST_EEPROM_LENGTH];
  if (!read_body(&in.file, rec, offset, RTR_INST_EEPROM_LENGTH, b)) return RTR_FILE_OPEN_ERROR;
  in.eeprom_alg = cfg_get32(b);
  std::memcpy(in.eeprom.t, b + 4, RTR_TABLES_SIZE);
  in.eeprom_offset = offset;
  return 0;
}

int RouterFileMapGlb() {
  return map_file(&rtrCtx->file, [](const CfgRecHeader* rec, uint32_t position) {
    // An EEPROM record has no place in the global file and is passed over without an error.
    return rec->type == RTR_REC_COUNTER ? RouterFileReadGlbCntRec(rec, position) : 0;
  });
}

int RouterFileMapInst(int32_t instance) {
  return map_file(&rtrCtx->instances[instance].file, [instance](const CfgRecHeader* rec, uint32_t position) {
    // map_file passes on two types, so whatever is not a counter record is an EEPROM record.
    return rec->type == RTR_REC_COUNTER ? RouterFileReadInstCntRec(instance, rec, position)
                                        : RouterFileReadInstEEPROMRec(instance, rec, position);
  });
}

int RouterFileWriteGlbCntRec(int direct) {
  uint8_t b[8];
  cfg_put32(b, uint32_t(rtrCtx->instance_count));
  cfg_put32(b + 4, uint32_t(rtrCtx->group_count));
  return write_at(&rtrCtx->file, &rtrCtx->glb_offset, RTR_REC_COUNTER, b, RTR_GLB_CNT_LENGTH, direct);
}

int RouterFileWriteInstCntRec(int32_t instance, int direct) {
  RtrInstance& in = rtrCtx->instances[instance];
  uint8_t b[20];
  cfg_put32(b, uint32_t(in.stored_port[0]));
  cfg_put32(b + 4, uint32_t(in.stored_port[1]));
  cfg_put32(b + 8, in.flood[0]);
  cfg_put32(b + 12, in.flood[1]);
  cfg_put32(b + 16, in.disabled);
  return write_at(&in.file, &in.cnt_offset, RTR_REC_COUNTER, b, RTR_INST_CNT_LENGTH, direct);
}

int RouterFileWriteInstEEPROMRec(int32_t instance, int direct) {
  RtrInstance& in = rtrCtx->instances[instance];
  static uint8_t b[RTR_INST_EEPROM_LENGTH - CFG_REC_HEADER_SIZE];
  // The persistent copy is saved, not the working one: a change made to ram_alg or ram alone is
  // not stored.
  cfg_put32(b, in.eeprom_alg);
  std::memcpy(b + 4, in.eeprom.t, RTR_TABLES_SIZE);
  return write_at(&in.file, &in.eeprom_offset, RTR_REC_EEPROM, b, RTR_INST_EEPROM_LENGTH, direct);
}

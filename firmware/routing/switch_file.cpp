// The switch's record file 2048: the configuration, the locked domains and
// the learned tables, each record rewritten in place at the position the
// switch remembers for it.
#include "firmware/routing/switch_file.h"

#include <cstring>

#include "firmware/routing/switch_core.h"
#include "firmware/tavro/cfgfile.h"

namespace {

// Keeps the switch's state in one file of length-prefixed records and reads it back.
// SwitchFileInit opens and checks the file, SwitchFileMap loads the records into sw and notes
// where each one lies, and the write functions use those positions to overwrite in place. A
// position of 0 means the record has no place yet and is appended at eof. Writes go through
// put_record, directly or queued. The update functions and SwitchFileConfigRead work on a file
// passed in and walk its records themselves.
uint32_t write_flags(int direct) { return direct ? CFG_WRITE_NOW : CFG_WRITE_QUEUED; }

// Writes one record at *position (0: at the end of the file, which then
// grows), directly (and synced) or queued.
int put_record(SwFileRec* f, uint32_t* position, const uint8_t* rec, uint32_t length, int direct) {
  // Without an open file a write reports 8 and leaves position and eof alone, so the record can
  // still be placed later.
  if (f->file == nullptr) return 8;
  if (*position == 0) {
    *position = f->eof;
    // The place is claimed before the write is done, so a second write of the same record, even
    // while the first is queued, goes to the same bytes instead of appending a copy.
    f->eof += length;
  }
  // Older queued writes must land first; otherwise an earlier copy of this record could overwrite
  // the direct one.
  if (direct) CfgFileFlush(OSSI_WAIT_FOREVER);
  if (CfgFileWrite(f->file, int32_t(*position), rec, length, write_flags(direct)) != 0) return 8;
  if (direct && OssiFileSync(f->file) != OSSI_OK) return 8;
  return 0;
}

void glb_rec(const TavroSwConfig* c, uint8_t* r) {
  std::memset(r, 0, SW_LEN_GLOBAL);
  CfgRecHeaderToBuffer(SW_LEN_GLOBAL, SW_REC_GLOBAL, r);
  // The file holds the low four flag bits alone; SwitchFileConfigRead keeps the caller's upper
  // four.
  r[12] = c->flags & 0x0F;
}

void port_rec(const TavroSwConfig* c, int32_t port, uint8_t* r) {
  std::memset(r, 0, SW_LEN_PORT);
  CfgRecHeaderToBuffer(SW_LEN_PORT, SW_REC_PORT, r);
  r[12] = uint8_t(port);
  r[13] = c->forward[port];
  r[14] = c->flood[port];
  r[15] = c->learning[port];
}

// Reads and checks the header at pos: 1 good, 0 the end of the file, -1 bad.
int read_header(SwFileRec* f, uint32_t pos, uint8_t* h, CfgRecHeader* rec) {
  uint32_t got = 0;
  if (CfgFileRead(f->file, pos, h, CFG_REC_HEADER_SIZE, &got) != 0) return -1;
  if (got == 0) return 0;
  // A partial header at the end, say 5 of the 12 bytes, counts as damage and not as the end of the
  // file.
  if (got < CFG_REC_HEADER_SIZE || !CfgBufferToRecHeader(h, rec)) return -1;
  return 1;
}

struct MapState {
  SwContext* s;
};

// Scan callback that loads one record into the switch and remembers its position for later
// rewrites. Body offsets are 12 less than in the write functions: the slot written at r[20] is
// read here as b[8]. A repeated record overrides the one visited before it. A known type with a
// wrong size or index returns -1, which SwitchFileMap treats as damage.
int map_record(void* user, uint32_t pos, const CfgRecHeader* rec, const uint8_t* b, uint32_t got) {
  SwContext* s = static_cast<MapState*>(user)->s;
  // The body must have been read in full: a 16-byte record needs exactly 4 body bytes.
  auto fits = [&](uint32_t len) { return rec->flag == 0 && rec->length == len && b != nullptr && got == len - 12; };
  switch (rec->type) {
    case SW_REC_GLOBAL:
      if (!fits(SW_LEN_GLOBAL)) return -1;
      s->cfg.flags = b[0] & 0x0F;
      s->glb_offset = pos;
      return 0;
    case SW_REC_PORT: {
      if (!fits(SW_LEN_PORT) || b[0] >= SW_PORTS) return -1;
      const uint32_t p = b[0];
      s->cfg.forward[p] = b[1];
      s->cfg.flood[p] = b[2];
      s->cfg.learning[p] = b[3];
      s->port_offset[p] = pos;
      return 0;
    }
    case SW_REC_LDOMAIN: {
      if (!fits(SW_LEN_LDOMAIN) || b[8] >= TAVRO_SW_LOCKED_DOMAINS) return -1;
      SwLockedDomain& d = s->locked[b[8]];
      d.length = b[0];
      std::memcpy(d.id, b + 1, 6);
      d.spare = b[7];
      d.offset = pos;
      return 0;
    }
    case SW_REC_DOMAIN: {
      if (!fits(SW_LEN_DOMAIN) || b[8] >= SW_SLOTS) return -1;
      SwDomainSlot& d = s->slots[b[8]];
      d.length = b[0];
      std::memcpy(d.id, b + 1, 6);
      d.fixed = b[7];
      d.dom_offset = pos;
      return 0;
    }
    case SW_REC_GROUP: {
      if (!fits(SW_LEN_GROUP) || b[256] >= SW_SLOTS) return -1;
      SwDomainSlot& d = s->slots[b[256]];
      std::memcpy(d.group, b, SW_GROUPS);
      d.grp_offset = pos;
      return 0;
    }
    case SW_REC_SUBNET: {
      if (!fits(SW_LEN_SUBNET) || b[128] >= SW_SLOTS) return -1;
      SwDomainSlot& d = s->slots[b[128]];
      std::memcpy(d.node[b[129]], b, SW_NODES);
      d.sn_offset[b[129]] = pos;
      return 0;
    }
    default:
      return 0;  // skipped by its length
  }
}

}  // namespace

// The flood masks stay zero from the initialisation, so by default no port receives frames beyond
// the mask chosen for them.
TavroSwConfig SwitchDefaultConfig() {
  TavroSwConfig c{};
  c.flags = TAVRO_SW_SN_LEARNING | TAVRO_SW_GP_LEARNING | TAVRO_SW_SB_FLOODING;
  std::memset(c.forward, 0xFF, sizeof c.forward);
  std::memset(c.learning, 1, sizeof c.learning);
  return c;
}

// Returns 0 with valid still 0 when the file is missing, too short or of another kind or version;
// the caller must then recreate it. 7 means the system calls failed.
int SwitchFileInit(SwFileRec* f, uint32_t id, int32_t version, uint32_t kind) {
  f->valid = 0;
  f->version = version;
  // Until a good header is seen, eof stands just behind the header, where the first record goes.
  f->eof = CFG_FILE_HEADER_SIZE;
  uint32_t build = 0;
  if (OssiGetBuildId(&build) != OSSI_OK) return 7;
  // A close of an earlier handle may still be queued.
  CfgFileFlush(OSSI_WAIT_FOREVER);
  f->file = nullptr;
  OssiFileHandle* h = nullptr;
  int r = OssiFileOpen(id, "r+", 0, 0, &h);
  if (r == OSSI_ENOENT) return 0;
  if (r != OSSI_OK) return 7;
  f->file = h;
  uint32_t size = 0;
  if (OssiFileStat(h, &size) != OSSI_OK) return 7;
  uint8_t hb[CFG_FILE_HEADER_SIZE];
  uint32_t got = 0;
  if (CfgFileRead(h, 0, hb, sizeof hb, &got) != 0 || got != sizeof hb) return 0;
  CfgFileHeader fh{};
  CfgBufferToFileHeader(hb, &fh);
  // Version -1 ties a file to the build that wrote it; with another version number, files from
  // other builds are accepted.
  if (fh.magic == CFG_FILE_MAGIC && fh.kind == kind && fh.version == version &&
      (version != -1 || fh.build_id == build)) {
    f->valid = 1;
    f->eof = size;
  }
  return 0;
}

// Starts an empty file with just a header. The version comes from f, so SwitchFileInit must have
// run before. Record positions remembered from the old file are not reset here.
int SwitchFileRecreate(SwFileRec* f, uint32_t id, uint32_t kind, uint8_t reserved) {
  // Queued writes still refer to the old handle, so they are finished before it is closed.
  CfgFileFlush(OSSI_WAIT_FOREVER);
  if (f->file != nullptr) OssiFileClose(f->file);
  f->file = nullptr;
  f->valid = 0;
  OssiFileHandle* h = nullptr;
  if (OssiFileOpen(id, "w+", 0, 0, &h) != OSSI_OK) return 7;
  f->file = h;
  uint32_t build = 0;
  OssiGetBuildId(&build);
  CfgFileHeader fh{CFG_FILE_MAGIC, kind, f->version, build, reserved};
  uint8_t hb[CFG_FILE_HEADER_SIZE];
  CfgFileHeaderToBuffer(&fh, hb);
  if (CfgFileWrite(h, 0, hb, sizeof hb, CFG_WRITE_NOW) != 0 || OssiFileSync(h) != OSSI_OK) return 8;
  f->eof = CFG_FILE_HEADER_SIZE;
  // Set after the header is written and synced; if either fails the file stays open but not valid.
  f->valid = 1;
  return 0;
}

int SwitchFileSync(SwFileRec* f, int direct) {
  if (f->file == nullptr) return 8;
  if (direct) {
    CfgFileFlush(OSSI_WAIT_FOREVER);
    return OssiFileSync(f->file) == OSSI_OK ? 0 : 8;
  }
  return CfgFileSync(f->file) == 0 ? 0 : 8;
}

int SwitchFileShutdown(SwFileRec* f) {
  if (f->file == nullptr) return 0;
  OssiFileHandle* h = f->file;
  // The handle is detached before the close, so later record writes return 8 instead of using it.
  f->file = nullptr;
  f->valid = 0;
  return CfgFileClose(h) == 0 ? 0 : 9;
}

// Finds the next record of this type and length at or after *position; a start below the file
// header size, such as -1, means the first record. No match gives 0 with *position at -1, so
// callers must test the position as well as the result. To go on, a caller adds the record length
// to the position.
int SwitchFileFindRec(SwFileRec* f, int32_t* position, uint32_t length, uint32_t type, uint8_t* header12) {
  uint32_t pos = *position < int32_t(CFG_FILE_HEADER_SIZE) ? CFG_FILE_HEADER_SIZE : uint32_t(*position);
  for (;;) {
    uint8_t h[CFG_REC_HEADER_SIZE];
    CfgRecHeader rec{};
    const int r = read_header(f, pos, h, &rec);
    if (r < 0) return 7;
    if (r == 0) {
      *position = -1;
      return 0;
    }
    if (rec.length == length && rec.type == type) {
      *position = int32_t(pos);
      if (header12 != nullptr) std::memcpy(header12, h, sizeof h);
      return 0;
    }
    // Positions are handed out as int32_t. At 0x7FFFFF00 a record longer than 0xFF would pass the
    // largest one, so the search ends as not found.
    if (rec.length > 0x7FFFFFFFu - pos) {
      *position = -1;
      return 0;
    }
    pos += rec.length;
  }
}

int SwitchFileWriteGlbCfgRec(int direct) {
  uint8_t r[SW_LEN_GLOBAL];
  glb_rec(&sw->cfg, r);
  return put_record(&sw->file, &sw->glb_offset, r, sizeof r, direct);
}

int SwitchFileWriteInstCfgRec(int32_t port, int direct) {
  uint8_t r[SW_LEN_PORT];
  port_rec(&sw->cfg, port, r);
  return put_record(&sw->file, &sw->port_offset[port], r, sizeof r, direct);
}

int SwitchFileWriteLDomainRec(int32_t index, int direct) {
  SwLockedDomain& d = sw->locked[index];
  uint8_t r[SW_LEN_LDOMAIN] = {};
  CfgRecHeaderToBuffer(SW_LEN_LDOMAIN, SW_REC_LDOMAIN, r);
  r[12] = d.length;
  std::memcpy(r + 13, d.id, 6);
  r[19] = d.spare;
  r[20] = uint8_t(index);
  return put_record(&sw->file, &d.offset, r, sizeof r, direct);
}

int SwitchFileWriteDomainRec(int32_t slot, int direct) {
  SwDomainSlot& d = sw->slots[slot];
  uint8_t r[SW_LEN_DOMAIN] = {};
  CfgRecHeaderToBuffer(SW_LEN_DOMAIN, SW_REC_DOMAIN, r);
  r[12] = d.length;
  std::memcpy(r + 13, d.id, 6);
  r[19] = d.fixed;
  r[20] = uint8_t(slot);
  return put_record(&sw->file, &d.dom_offset, r, sizeof r, direct);
}

int SwitchFileWriteGroupRec(int32_t slot, int direct) {
  SwDomainSlot& d = sw->slots[slot];
  uint8_t r[SW_LEN_GROUP] = {};
  CfgRecHeaderToBuffer(SW_LEN_GROUP, SW_REC_GROUP, r);
  std::memcpy(r + 12, d.group, SW_GROUPS);
  // The 256 group masks fill bytes 12 to 267, which puts the slot at 268, read back as b[256].
  r[268] = uint8_t(slot);
  return put_record(&sw->file, &d.grp_offset, r, sizeof r, direct);
}

int SwitchFileWriteSubnetRec(int32_t slot, uint32_t subnet, int direct) {
  SwDomainSlot& d = sw->slots[slot];
  uint8_t r[SW_LEN_SUBNET] = {};
  CfgRecHeaderToBuffer(SW_LEN_SUBNET, SW_REC_SUBNET, r);
  std::memcpy(r + 12, d.node[subnet], SW_NODES);
  // The 128 node entries end at byte 139; slot and subnet follow and together identify the record
  // when it is mapped.
  r[140] = uint8_t(slot);
  r[141] = uint8_t(subnet);
  return put_record(&sw->file, &d.sn_offset[subnet], r, sizeof r, direct);
}

// Changes the file without using positions in sw. It walks every global record and rewrites the
// last, because on reading a later record overrides an earlier one.
int SwitchFileUpdateGlbCfgRec(SwFileRec* f, const TavroSwConfig* c) {
  int32_t pos = -1;
  // Stays 0 when no record matches, which put_record takes as an append.
  int32_t last = 0;
  for (;;) {
    if (SwitchFileFindRec(f, &pos, SW_LEN_GLOBAL, SW_REC_GLOBAL, nullptr) != 0) return 7;
    if (pos < 0) break;
    last = pos;
    pos += int32_t(SW_LEN_GLOBAL);
  }
  uint8_t r[SW_LEN_GLOBAL];
  glb_rec(c, r);
  uint32_t at = uint32_t(last);
  return put_record(f, &at, r, sizeof r, 1);
}

int SwitchFileUpdateInstCfgRec(SwFileRec* f, const TavroSwConfig* c, int32_t port) {
  int32_t pos = -1;
  int32_t last = 0;
  for (;;) {
    uint8_t h[CFG_REC_HEADER_SIZE];
    if (SwitchFileFindRec(f, &pos, SW_LEN_PORT, SW_REC_PORT, h) != 0) return 7;
    if (pos < 0) break;
    uint8_t p = 0;
    uint32_t got = 0;
    // The header does not say which port a record belongs to, so the first body byte is read to
    // compare it.
    if (CfgFileRead(f->file, uint32_t(pos) + 12, &p, 1, &got) != 0 || got != 1) return 7;
    if (p == port) last = pos;
    pos += int32_t(SW_LEN_PORT);
  }
  uint8_t r[SW_LEN_PORT];
  port_rec(c, port, r);
  uint32_t at = uint32_t(last);
  return put_record(f, &at, r, sizeof r, 1);
}

int SwitchFileMap() {
  if (!sw->file.valid) return 0;
  MapState st{sw};
  const int r = CfgFileScan(sw->file.file, map_record, &st);
  // A read error says nothing about the contents, so the file is left as it is and 7 is returned.
  if (r == CFG_SCAN_READ_ERROR) return 7;
  if (r != 0) {
    // A damaged file: closed and marked not valid, so that the switch
    // builds it anew from the defaults.
    CfgFileFlush(OSSI_WAIT_FOREVER);
    OssiFileClose(sw->file.file);
    sw->file.file = nullptr;
    sw->file.valid = 0;
  }
  return 0;
}

// Reads the settings into c without touching sw. The result is 0 even for a damaged file: the
// caller must look at f->valid, and values read before the damage stay in c.
int SwitchFileConfigRead(SwFileRec* f, TavroSwConfig* c) {
  uint32_t pos = CFG_FILE_HEADER_SIZE;
  for (;;) {
    uint8_t h[CFG_REC_HEADER_SIZE];
    CfgRecHeader rec{};
    const int r = read_header(f, pos, h, &rec);
    if (r <= 0) {
      if (r < 0) f->valid = 0;
      return 0;
    }
    if (rec.type == SW_REC_GLOBAL || rec.type == SW_REC_PORT) {
      uint8_t b[4];
      uint32_t got = 0;
      // Both record types are 12 header bytes and 4 body bytes; the port is checked before it
      // indexes the arrays.
      if (rec.length != 16 || CfgFileRead(f->file, pos + 12, b, 4, &got) != 0 || got != 4 ||
          (rec.type == SW_REC_PORT && b[0] >= SW_PORTS)) {
        f->valid = 0;
        return 0;
      }
      if (rec.type == SW_REC_GLOBAL) {
        c->flags = uint8_t((c->flags & 0xF0) | (b[0] & 0x0F));
      } else {
        c->forward[b[0]] = b[1];
        c->flood[b[0]] = b[2];
        c->learning[b[0]] = b[3];
      }
    }
    if (rec.length > 0x7FFFFFFFu - pos) return 0;
    pos += rec.length;
  }
}

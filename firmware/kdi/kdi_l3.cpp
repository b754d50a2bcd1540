/*
 * Filters received frames in software and maintains the address table and filter word that decide
 * which ones are kept. The receive functions work in place on a record in the ring: they parse the
 * header, compare it with the table and write the result into the status bytes behind the frame.
 * The table operations change a copy in the device record and, unless filtering is done in
 * software, the chip's frame memory too. Each public operation that changes or reads the table or
 * filter takes the device's section around the whole change, and a virtual device is told of
 * changes through its filter operation.
 */
#include "firmware/kdi/kdi_l3.h"

#include <array>

#include "firmware/include/cea709_frame.h"
#include "firmware/kdi/kdi_sys.h"

namespace {

// Each entry is the remainder of one byte after eight shifts with polynomial 0x1021, so a frame
// costs one lookup per byte; entry 1 is 0x1021 itself.
constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x1021) : uint16_t(c << 1);
    t[i] = c;
  }
  return t;
}


// Frame memory registers.
constexpr uint32_t kMemHigh = 136;
constexpr uint32_t kMemLow = 137;
constexpr uint32_t kMemData = 138;

// Reading bytes of a record in a ring: byte n is readable while the record
// holds it in front of its h status bytes.
struct Record {
  uint8_t* ring;
  uint32_t size;
  uint32_t start;
  uint32_t length;
  uint32_t h;
  // Keeps reads out of the status bytes: with h = 6 and length 10 the frame has 4 bytes, so byte 3
  // is readable and byte 4 is not.
  bool has(uint32_t n) const { return length >= h + n + 1; }
  uint8_t& at(uint32_t n) const { return ring[(start + n) % size]; }
};

// Uses the register images rather than the chip, because the chip's registers may be opened wider
// than the filter that was set.
KdiFilterImages images_of(const KdiDevice* d) {
  return KdiFilterImages{d->shadow.r96, d->shadow.r97, d->shadow.r98, d->shadow.r99, d->shadow.r100};
}

// Each group has two neighbouring bits, one per domain, four groups to a byte from offset 28:
// group 10 in domain 1 is byte 30, bit 5.
bool group_bit(const uint8_t* table, uint8_t group, unsigned domain) {
  return (table[28 + group / 4] >> (2 * (group % 4) + domain)) & 1;
}

// Calls the virtual device's filter operation after a change of its tables
// or filter (section held).
uint32_t after_change(KdiDevice* d) {
  if (d->virt && d->ops.port_set_filter != nullptr) return d->ops.port_set_filter(d);
  return KDI_OK;
}

}  // namespace

const std::array<uint16_t, 256> CCITT_CRC = make_crc_table();

// Starts from 0xFFFF and inverts the result, so an empty frame gives 0.
uint16_t L2CRC(const uint8_t* frame, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ CCITT_CRC[((crc >> 8) ^ frame[i]) & 0xFF]);
  return uint16_t(~crc);
}

// Returns 0 for an accepted frame, 1 for one filtered out and 2 for a record too short for its own
// header. The ring and status are written only after acceptance, so a refused record stays
// unchanged. Positions wrap at ring_size, which lets a record run over the ring's end. status may
// be null.
uint32_t KdiL3Receive(uint8_t* ring, uint32_t ring_size, uint32_t start, uint32_t length, const uint8_t* t,
                      const KdiFilterImages& img, uint8_t* status, bool check) {
  Record rec{ring, ring_size, start, length, uint32_t(img.c4 & 0x0F)};
  // The status bytes sit h bytes before the record's end; fewer than three
  // would overlap the frame.
  if (rec.h < 3 || length < rec.h + 1) return 2;
  if (!rec.has(1)) return 2;
  const uint8_t b0 = rec.at(0);
  const uint8_t b1 = rec.at(1);
  const unsigned prio = b0 >> 7;
  const unsigned alt = (b0 >> 6) & 1;
  const unsigned backlog = b0 & 0x3F;
  const unsigned v = b1 >> 6;
  const unsigned pdu = (b1 >> 4) & 3;
  const unsigned f = (b1 >> 2) & 3;
  const unsigned dlc = b1 & 3;
  const uint8_t c0 = img.c0;
  const uint8_t c1 = img.c1;
  const uint8_t c2 = img.c2;
  auto bit = [](uint8_t x, unsigned n) { return ((x >> n) & 1) != 0; };

  bool d0 = false, d1 = false;
  bool sa0 = false, sb0 = false, sa1 = false, sb1 = false;
  bool z = false, u = false, g0 = false, g1 = false, odd = false;
  bool da0 = false, db0 = false, da1 = false, db1 = false;
  bool na0 = false, nb0 = false, na1 = false, nb1 = false;
  unsigned code = f;
  unsigned b = 2;
  uint8_t dest = 0;
  // Two bits of c2 belong to each version v: bit v lets the version in and bit v + 4 has its
  // addresses parsed. With v = 0, 0x11 filters by address, while 0x01 takes such frames
  // unfiltered.
  const bool parse = bit(c2, v) && bit(c2, v + 4);
  if (parse) {
    d0 = dlc == (t[14] & 3u) && (t[14] & 0x80);
    d1 = dlc == (t[21] & 3u) && (t[21] & 0x80);
    if (!rec.has(3)) return 2;
    const uint8_t s = rec.at(2);
    const uint8_t sn = rec.at(3);
    sa0 = s == t[0] && sn == t[4];
    sb0 = s == t[1] && sn == t[5];
    sa1 = s == t[2] && sn == t[6];
    sb1 = s == t[3] && sn == t[7];
    z = s == 0;
    // The top bit of the source node byte extends the format: f = 2 gives code 2 when it is clear
    // and code 6 when it is set.
    code = (sn >> 7) * 4 + f;
    odd = code == 0 || code == 1 || code == 3;
    if (odd && bit(c0, 7)) {
      b = 4;
    } else {
      if (!rec.has(4)) return 2;
      const uint8_t d = rec.at(4);
      dest = d;
      unsigned hdr = 0;
      if (code == 5) {
        g0 = group_bit(t, d, 0);
        g1 = group_bit(t, d, 1);
      } else {
        da0 = d == 0 || d == t[0];
        db0 = d == 0 || d == t[1];
        da1 = d == 0 || d == t[2];
        db1 = d == 0 || d == t[3];
      }
      if (code == 4) {
        hdr = 5;
        na0 = z;
      } else if (code == 5) {
        hdr = 5;
        na0 = g0;
        na1 = g1;
      } else if (code == 7) {
        if (!rec.has(10)) return 2;
        u = true;
        for (uint32_t i = 0; i < 6; ++i) u = u && rec.at(5 + i) == t[8 + i];
        da0 = u;
        hdr = 11;
      } else {
        if (!rec.has(5)) return 2;
        const uint8_t n = rec.at(5);
        na0 = n == 0 || n == t[4];
        nb0 = n == 0 || n == t[5];
        na1 = n == 0 || n == t[6];
        nb1 = n == 0 || n == t[7];
        // hdr is where the domain bytes start, after an address whose length depends on the code.
        // Code 2 has four address bytes from offset 4, so its domain starts at 8; with a 3-byte
        // domain the PDU starts at b = 11.
        hdr = code == 2 ? 8 : 6;
      }
      const unsigned dl = pbyDomainLen[dlc];
      if (dl != 0 && !rec.has(hdr + dl - 1)) return 2;
      for (unsigned i = 0; i < dl; ++i) {
        const uint8_t x = rec.at(hdr + i);
        d0 = d0 && x == t[15 + i];
        d1 = d1 && x == t[22 + i];
      }
      b = hdr + dl;
    }
  }
  // A frame whose source is one of the device's own addresses in a domain does not count as
  // addressed to it in that domain.
  const bool nos0 = !sa0 && !sb0;
  const bool nos1 = !sa1 && !sb1;
  // The bits of c0 and c1 each waive one comparison, so a set bit acts as a wildcard for the
  // domain, subnet, node, group or unique id. Subnet and node must match within the same address:
  // the subnet of the first with the node of the second is not a match.
  auto addressed = [&](bool dm, bool da, bool db, bool na, bool nb, bool g, bool nos) {
    if (!nos) return false;
    if (f == 0) return (dm || bit(c1, 0)) && (da || db || bit(c1, 1));
    if (code == 6) {
      return (dm || bit(c1, 2)) &&
             (((da || bit(c1, 3)) && (na || bit(c1, 4))) || ((db || bit(c1, 3)) && (nb || bit(c1, 4))));
    }
    if (code == 2) {
      return (dm || bit(c1, 5)) &&
             (((da || bit(c1, 6)) && (na || bit(c1, 7))) || ((db || bit(c1, 6)) && (nb || bit(c1, 7))));
    }
    if (f == 1) return (dm || bit(c0, 0)) && (g || bit(c0, 1));
    if (f == 3) return (dm || bit(c0, 2)) && (u || bit(c0, 3));
    return false;
  };
  const bool a0 = addressed(d0, da0, db0, na0, nb0, g0, nos0);
  const bool a1 = addressed(d1, da1, db1, na1, nb1, g1, nos1);
  const bool fz = na0 && dlc == 0 && f == 0;
  const bool g = a0 || a1 || (fz && bit(c0, 5));

  if (!bit(c2, v)) return 1;
  bool accept = false;
  // Bit 7 of c0 takes every parsed frame, odd codes included. Bit 4 takes every frame whose code
  // is not odd, addressed or not. With both clear, only addressed frames of the other codes pass.
  if ((g || bit(c0, 4) || bit(c0, 7)) && (bit(c0, 7) || !odd)) {
    accept = true;
  } else if (!bit(c2, v + 4)) {
    accept = true;
  }
  if (!accept) return 1;

  const uint32_t p = length - rec.h;
  auto flag = [](bool on, uint8_t mask) { return on ? mask : uint8_t(0); };
  const uint8_t st0 = uint8_t(flag(prio != 0, CEA709_ST0_PRIORITY) | flag(g, CEA709_ST0_ADDRESSED) |
                              flag(fz, CEA709_ST0_ZERO_BCAST) | flag(a1 && d1, CEA709_ST0_IN_DOMAIN1) |
                              flag(a0 && d0, CEA709_ST0_IN_DOMAIN0) | code << CEA709_ST0_CLASS_SHIFT);
  // The trailer bytes already hold bits from the producer, which are masked in here and must
  // survive. The PDU offset has five bits; the largest, 11 + 6 = 17 for code 7 with a 6-byte
  // domain, fits.
  const uint8_t st1 = uint8_t((rec.at(p + 1) & CEA709_ST1_PRODUCER) | pdu << CEA709_ST1_PDU_FORMAT_SHIFT |
                              (b & 0x1F) << CEA709_ST1_PDU_OFFSET_SHIFT);
  const uint8_t st2 = uint8_t(v | dlc << CEA709_ST2_DOMAIN_CODE_SHIFT | (rec.at(p + 2) & CEA709_ST2_PRODUCER) |
                              flag(d1, CEA709_ST2_DOMAIN1_MATCH) | flag(d0, CEA709_ST2_DOMAIN0_MATCH));
  rec.at(p) = st0;
  rec.at(p + 1) = st1;
  rec.at(p + 2) = st2;
  if (check && rec.h >= 4) rec.at(p + 3) = dest;
  if (status != nullptr) {
    status[0] = st0;
    status[1] = st1;
    status[2] = st2;
    // With b0 = 0x45 and an even code, alt is 1 and backlog is 5, giving 0x16.
    status[3] = uint8_t(alt << 1 | backlog << 2 | unsigned(odd));
    status[4] = dest;
  }
  return 0;
}

// Recomputes only the two domain match bits and leaves the rest of the status byte alone. Records
// that are too short or whose addresses are not parsed are left unchanged. The address lengths
// have to agree with the header offsets in KdiL3Receive, or the wrong bytes are compared as the
// domain.
void KdiL3AddDmBits(uint8_t* ring, uint32_t ring_size, uint32_t start, uint32_t length, const uint8_t* t,
                    const KdiFilterImages& img) {
  Record rec{ring, ring_size, start, length, uint32_t(img.c4 & 0x0F)};
  if (length < rec.h + 1 || !rec.has(3) || rec.h < 3) return;
  const uint8_t b1 = rec.at(1);
  const unsigned v = b1 >> 6;
  const unsigned f = (b1 >> 2) & 3;
  const unsigned dlc = b1 & 3;
  if (!((img.c2 >> v) & 1) || !((img.c2 >> (v + 4)) & 1)) return;
  const unsigned code = (rec.at(3) >> 7) * 4 + f;
  const bool odd = code == 0 || code == 1 || code == 3;
  if (odd && (img.c0 & 0x80)) return;
  unsigned alen = 2;
  if (code == 4 || code == 5) alen = 1;
  if (code == 7) alen = 7;
  if (code == 2) alen = 4;
  const unsigned at = 4 + alen;
  const unsigned dl = pbyDomainLen[dlc];
  if (dl != 0 && !rec.has(at + dl - 1)) return;
  bool d0 = dlc == (t[14] & 3u) && (t[14] & 0x80);
  bool d1 = dlc == (t[21] & 3u) && (t[21] & 0x80);
  for (unsigned i = 0; i < dl; ++i) {
    d0 = d0 && rec.at(at + i) == t[15 + i];
    d1 = d1 && rec.at(at + i) == t[22 + i];
  }
  uint8_t& st2 = rec.at(length - rec.h + 2);
  st2 = uint8_t((st2 & ~CEA709_ST2_DOMAIN_MATCH) | (d0 ? CEA709_ST2_DOMAIN0_MATCH : 0) |
                (d1 ? CEA709_ST2_DOMAIN1_MATCH : 0));
}

uint32_t KdiL3ReceiveDev(KdiDevice* dev, uint32_t start, uint32_t length, bool check) {
  return KdiL3Receive(dev->ring, KDI_RING_SIZE, start, length, dev->table, images_of(dev), dev->rx_status, check);
}

void KdiL3AddDmBitsDev(KdiDevice* dev, uint32_t start, uint32_t length) {
  KdiL3AddDmBits(dev->ring, KDI_RING_SIZE, start, length, dev->table, images_of(dev));
  // The image of register 38 carries the match bits of the last frame.
  const uint32_t h = dev->shadow.r100 & 0x0F;
  if (h >= 3 && length >= h + 1) dev->rx_status[2] = dev->ring[(start + length - h + 2) % KDI_RING_SIZE];
}

// ---- the address table -------------------------------------------------------------------

void KdiFrameMemWrite(const KdiDevice* dev, uint32_t address, uint8_t value) {
  // The address registers select the byte that the data register then reaches, so another access
  // between these steps would hit the wrong byte; the section has to be held.
  KdiWr(dev, kMemHigh, uint8_t(address >> 8));
  KdiWr(dev, kMemLow, uint8_t(address));
  KdiWr(dev, kMemData, value);
}

uint8_t KdiFrameMemRead(const KdiDevice* dev, uint32_t address) {
  KdiWr(dev, kMemHigh, uint8_t(address >> 8));
  KdiWr(dev, kMemLow, uint8_t(address));
  return KdiRd(dev, kMemData);
}

// The copy is updated even when the chip holds the table, because the software filter reads only
// the copy. An index beyond the table is ignored.
void KdiTableWrite(KdiDevice* dev, uint32_t index, uint8_t value) {
  if (index >= KDI_TABLE_SIZE) return;
  dev->table[index] = value;
  if (KdiHasChip(dev) && !dev->sw_filter) KdiFrameMemWrite(dev, index, value);
}

uint8_t KdiTableRead(const KdiDevice* dev, uint32_t index) {
  if (index >= KDI_TABLE_SIZE) return 0;
  if (dev->sw_filter || !KdiHasChip(dev)) return dev->table[index];
  return KdiFrameMemRead(dev, index);
}

uint32_t KdiDrvClearRefData(KdiDevice* dev) {
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  for (uint32_t j = 0; j < KDI_TABLE_SIZE; ++j) {
    if (j >= 8 && j <= 13) continue;  // the node id stays
    KdiTableWrite(dev, j, 0);
  }
  // The table has already changed at this point, so an error from the virtual device's operation
  // is reported but nothing is rolled back.
  uint32_t r = after_change(dev);
  _KdiSysCSUnlock(dev->cs);
  return r;
}

uint32_t KdiDrvSetNodeId(KdiDevice* dev, const uint8_t* id) {
  if (id == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  for (uint32_t i = 0; i < 6; ++i) KdiTableWrite(dev, 8 + i, id[i]);
  uint32_t r = after_change(dev);
  _KdiSysCSUnlock(dev->cs);
  return r;
}

uint32_t KdiDrvGetNodeId(KdiDevice* dev, uint8_t* id) {
  if (id == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  for (uint32_t i = 0; i < 6; ++i) id[i] = KdiTableRead(dev, 8 + i);
  _KdiSysCSUnlock(dev->cs);
  return KDI_OK;
}

// Entry layout: byte 0 is the domain length times two plus a flag, 1 and 2 the node bytes, 3 to 8
// the domain, 9 and 10 the subnets. Byte 0 = 7 means length 3 with the flag set; without the flag
// the domain never matches. All checks come before the lock, so a refused entry changes nothing.
uint32_t KdiDrvSetDomainTE(KdiDevice* dev, uint32_t index, const uint8_t* e) {
  if (e == nullptr) return KDI_ERROR_POINTER_NULL;
  if (index > 1) return KDI_ERROR_OUT_OF_RANGE;
  const int code = cea709_domain_code_of(e[0] >> 1);
  if (e[0] >= 14 || code < 0) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  // Moves bit 0 to bit 7, where the node bytes of a frame carry their extra bit, so that the
  // filter can compare whole bytes: 0x0B is stored as 0x85.
  auto rotr = [](uint8_t x) { return uint8_t((x >> 1) | (x & 1) << 7); };
  KdiTableWrite(dev, 0 + 2 * index, e[9]);
  KdiTableWrite(dev, 1 + 2 * index, e[10]);
  KdiTableWrite(dev, 4 + 2 * index, rotr(e[1]));
  KdiTableWrite(dev, 5 + 2 * index, rotr(e[2]));
  KdiTableWrite(dev, 14 + 7 * index, uint8_t(code | (e[0] & 1) << 7));
  for (uint32_t i = 0; i < 6; ++i) KdiTableWrite(dev, 15 + 7 * index + i, e[3 + i]);
  uint32_t r = after_change(dev);
  _KdiSysCSUnlock(dev->cs);
  return r;
}

// Undoes the rotation and packing of KdiDrvSetDomainTE and clears byte 11, so the caller's buffer
// needs 12 bytes.
uint32_t KdiDrvGetDomainTE(KdiDevice* dev, uint32_t index, uint8_t* e) {
  if (e == nullptr) return KDI_ERROR_POINTER_NULL;
  if (index > 1) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  auto rotl = [](uint8_t x) { return uint8_t((x << 1) | (x >> 7)); };
  uint8_t ctl = KdiTableRead(dev, 14 + 7 * index);
  e[0] = uint8_t(pbyDomainLen[ctl & 3] << 1 | (ctl >> 7));
  e[1] = rotl(KdiTableRead(dev, 4 + 2 * index));
  e[2] = rotl(KdiTableRead(dev, 5 + 2 * index));
  for (uint32_t i = 0; i < 6; ++i) e[3 + i] = KdiTableRead(dev, 15 + 7 * index + i);
  e[9] = KdiTableRead(dev, 0 + 2 * index);
  e[10] = KdiTableRead(dev, 1 + 2 * index);
  e[11] = 0;
  _KdiSysCSUnlock(dev->cs);
  return KDI_OK;
}

uint32_t KdiDrvSetGroup(KdiDevice* dev, uint32_t domain, uint32_t group, uint32_t member) {
  if (domain > 1 || group > 255) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t j = 28 + group / 4;
  uint8_t m = uint8_t(1u << (2 * (group % 4) + domain));
  // The byte is shared by four groups in both domains, so it is read, changed in one bit and
  // written back under the same lock.
  uint8_t v = KdiTableRead(dev, j);
  v = member ? uint8_t(v | m) : uint8_t(v & ~m);
  KdiTableWrite(dev, j, v);
  uint32_t r = after_change(dev);
  _KdiSysCSUnlock(dev->cs);
  return r;
}

uint32_t KdiDrvGetGroup(KdiDevice* dev, uint32_t domain, uint32_t group, uint8_t* member) {
  if (member == nullptr) return KDI_ERROR_POINTER_NULL;
  if (domain > 1 || group > 255) return KDI_ERROR_OUT_OF_RANGE;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  *member = (KdiTableRead(dev, 28 + group / 4) >> (2 * (group % 4) + domain)) & 1;
  _KdiSysCSUnlock(dev->cs);
  return KDI_OK;
}

// Splits the filter word: bits 0-7 go to register 97, bits 8-15 under a mask to 96, bit 16 to 99
// and bit 29 to bit 5 of 100. The other bits of 100 are kept, since its low four give the number
// of status bytes. The images are set first, so a virtual device's operation already sees the new
// values. Called with the section held.
uint32_t KdiL3ApplyFilter(KdiDevice* dev, uint32_t w) {
  KdiCfgShadow& sh = dev->shadow;
  sh.r96 = uint8_t((w >> 8) & 0x9F);
  sh.r97 = uint8_t(w);
  sh.r99 = uint8_t(((w >> 16) & 1) | 6);
  sh.r100 = uint8_t((sh.r100 & 0xDF) | ((w >> 29) & 1) << 5);
  if (dev->virt) {
    dev->filter = w;
    if (dev->ops.port_set_filter != nullptr) return dev->ops.port_set_filter(dev);
    return KDI_OK;
  }
  if (dev->sw_filter) {
    // Opens the chip's filter so that the software sees the frames and decides by the images,
    // which keep the real setting.
    KdiWr(dev, 97, 0xFF);
    KdiWr(dev, 96, 0xBF);
  } else {
    KdiWr(dev, 97, sh.r97);
    // Revisions up to 3 run with bit 4 forced on; the image stays without it, so KdiDrvGetFilter
    // returns what was set.
    KdiWr(dev, 96, dev->revision <= 3 ? uint8_t(sh.r96 | 0x10) : sh.r96);
  }
  KdiWr(dev, 99, sh.r99);
  KdiWr(dev, 100, sh.r100);
  return KDI_OK;
}

uint32_t KdiDrvSetFilter(KdiDevice* dev, uint32_t filter) {
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  uint32_t r = KdiL3ApplyFilter(dev, filter);
  _KdiSysCSUnlock(dev->cs);
  return r;
}

// A virtual device returns the whole word as it was set. A chip port rebuilds it from the
// registers or images, so bits that no register holds read as 0.
uint32_t KdiDrvGetFilter(KdiDevice* dev, uint32_t* filter) {
  if (filter == nullptr) return KDI_ERROR_POINTER_NULL;
  if (!_KdiSysCSLock(dev->cs)) return KDI_ERROR_CRITICAL_SECTION;
  if (dev->virt) {
    *filter = dev->filter;
  } else {
    // The images hold the real filter where the chip's registers are
    // opened for software filtering or forced for older revisions.
    const bool images = dev->sw_filter != 0;
    uint8_t c0 = (images || dev->revision <= 3) ? dev->shadow.r96 : uint8_t(KdiRd(dev, 96) & 0x9F);
    uint8_t c1 = images ? dev->shadow.r97 : KdiRd(dev, 97);
    uint8_t r99 = images ? dev->shadow.r99 : KdiRd(dev, 99);
    uint8_t r100 = images ? dev->shadow.r100 : KdiRd(dev, 100);
    *filter = uint32_t(c1) | uint32_t(c0) << 8 | uint32_t(r99 & 1) << 16 | uint32_t((r100 >> 5) & 1) << 29;
  }
  _KdiSysCSUnlock(dev->cs);
  return KDI_OK;
}

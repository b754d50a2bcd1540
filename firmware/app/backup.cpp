/*
 * Writes the device configuration as a file of sections and restores it from one. After the header
 * each section has a marker with its type and length, then its body. Building runs the section
 * writers one after another into a shared buffer and appends each result. Restoring parses a
 * section completely, stages it onto a CfgChange, checks the staged server and commits once at the
 * end, so a section refused on the way means no commit. The order of sections counts: the IP
 * section settles whether the server runs, which decides if the CC, CS and member sections apply.
 */
#include "firmware/app/backup.h"

#include <cstdlib>
#include <cstring>

#include "firmware/app/boardstate.h"
#include "firmware/app/ccdevcfg.h"
#include "firmware/app/cfgchange.h"
#include "firmware/app/cnipcfg.h"
#include "firmware/app/cnipstate.h"
#include "firmware/app/cscfg.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/ident.h"
#include "firmware/app/k852cfg.h"
#include "firmware/app/rednodecfg.h"
#include "firmware/app/swcfg.h"
#include "firmware/app/upper.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/drivers/dinput.h"
#include "firmware/k852/k852_be.h"
#include "firmware/routing/ports.h"
#include "firmware/routing/switch.h"
#include "platform/bsdnet/netif.h"

namespace {

// Tags of the optional parts.
constexpr uint8_t kTagWeb = 0x27;
// An optional part is recognised by this one byte at the place where it may begin. The writers
// must emit the parts in the order in which the parsers look for them, or the section is left with
// unread bytes and is invalid.
constexpr uint8_t kTagMember = 0x28;
constexpr uint8_t kTagHostName = 0x29;
constexpr uint8_t kTagMedia = 0x2A;
constexpr uint8_t kTagCsvDelimiter = 0x2B;

constexpr uint32_t kSystemMin = 37;
constexpr uint32_t kNameMax = 15;      // device, channel and member names
constexpr uint32_t kTextMax = 255;     // host and domain names, the location
constexpr uint32_t kMulticastMax = 4;
// The fixed fields in front: two flag bytes, four bytes of cto and two time servers of 4 + 2 bytes
// make 18. The same count gives 6 for a member (address, port) and 7 for CC (flags, address,
// port).
constexpr uint32_t kCsMin = 18;
constexpr uint32_t kMemberMin = 6;
constexpr uint32_t kCcMin = 7;
constexpr uint32_t kRedNodeBody = 59;
// Type, subnet, six bytes of node address and the name, which leaves 16 for the name.
constexpr uint32_t kRedMonEntry = 24;
// The switch flags a system section carries, one byte for each of bits 0 to 2. The other flags of
// the record are left alone when these are replaced.
constexpr uint8_t kSwModeBits = TAVRO_SW_SN_LEARNING | TAVRO_SW_GP_LEARNING | TAVRO_SW_SB_FLOODING;

// ---------------------------------------------------------------- writing

// A section being written: bytes past the buffer are counted, never
// stored, so that a section that does not fit is answered -1 whole.
struct Out {
  uint8_t* p;
  uint32_t size;
  // Starts behind the marker, whose length field can be filled in only when the body is complete.
  uint32_t n = BACKUP_MARKER_SIZE;

  void u8(uint32_t v) {
    if (n < size) p[n] = uint8_t(v);
    ++n;
  }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void bytes(const void* src, uint32_t k) {
    for (uint32_t i = 0; i < k; ++i) u8(static_cast<const uint8_t*>(src)[i]);
  }
  void str(const char* s, uint32_t max) {
    // A string goes out as a 16-bit length and its characters, without a terminator, cut at max:
    // "gw" becomes 00 02 67 77.
    const uint32_t k = uint32_t(strnlen(s, max));
    u16(k);
    bytes(s, k);
  }
  // Puts the marker in front: the section's length, or -1.
  int end(uint16_t type) {
    // n has also counted the bytes that were dropped, so comparing it with size detects the
    // overflow. A body above 65535 bytes does not fit the marker's length field. For a body of 10
    // bytes n is 14, and 14 is returned.
    if (p == nullptr || n > size || n - BACKUP_MARKER_SIZE > 0xFFFF) return -1;
    return BackupMarker(p, type, uint16_t(n - BACKUP_MARKER_SIZE)) + int(n - BACKUP_MARKER_SIZE);
  }
};

// ---------------------------------------------------------------- reading

// A section body being read: a field that does not fit marks it bad and
// reads as zero.
struct In {
  const uint8_t* p;
  uint32_t n;
  uint32_t at = 0;
  bool bad = false;

  bool has(uint32_t k) {
    // at does not pass n, so the subtraction cannot wrap, whereas at + k could for a large k. Once
    // set, bad stays set, and the parsers can read on and test it a single time in done().
    if (bad || n - at < k) bad = true;
    return !bad;
  }
  uint8_t u8() { return has(1) ? p[at++] : 0; }
  uint16_t u16() {
    if (!has(2)) return 0;
    at += 2;
    return uint16_t(p[at - 2] << 8 | p[at - 1]);
  }
  uint32_t u32() {
    // The high half is read in a statement of its own, because C++ does not fix the order of two
    // calls joined by an operator.
    const uint32_t hi = u16();
    return hi << 16 | u16();
  }
  void bytes(void* dst, uint32_t k) {
    if (!has(k)) return;
    std::memcpy(dst, p + at, k);
    at += k;
  }
  // A string of at most max bytes into dst (max + 1 bytes, terminated).
  void str(char* dst, uint32_t max) {
    const uint16_t k = u16();
    // A string that is too long makes the section invalid; it is not shortened, since the fields
    // behind it would then be read from the wrong place.
    if (k > max) bad = true;
    if (!has(k)) return;
    std::memcpy(dst, p + at, k);
    dst[k] = '\0';
    at += k;
  }
  // Takes the tag of an optional part when it comes next.
  bool tag(uint8_t t) {
    // A missing tag is no error and leaves the position alone, so the next optional part can be
    // tried at the same byte.
    if (bad || at >= n || p[at] != t) return false;
    ++at;
    return true;
  }
  void skip(uint32_t k) {
    if (has(k)) at += k;
  }
  bool left() const { return at < n; }
  // The whole body was read and valid.
  bool done() const { return !bad && at == n; }
};

// ---------------------------------------------------------------- section 256

struct SystemSection {
  uint8_t source, auto_mask, backbone_mask;
  uint8_t backbone_id[APP_XCVR_PORTS];
  uint8_t chnl[APP_XCVR_PORTS];
  char password[sizeof deviceConfig.password];
  uint8_t router;
  bool sw_given;
  uint8_t sw_bits;  // switch flag bits 0-2
  bool web_given;
  uint16_t web_port;
  bool bit3_given;
  uint8_t bit3;
  bool delimiter_given;
  char delimiter;
};

bool parse_system(const uint8_t* body, uint32_t length, SystemSection* s) {
  *s = SystemSection{};
  if (length < kSystemMin) return false;
  In in{body, length};
  s->source = in.u8();
  s->auto_mask = in.u8();
  s->backbone_mask = in.u8();
  in.bytes(s->backbone_id, sizeof s->backbone_id);
  in.bytes(s->chnl, sizeof s->chnl);
  in.bytes(s->password, sizeof s->password);
  s->router = in.u8() != 0 ? 1 : 0;
  // The router flag comes twice. The second one tells whether switch flags follow: a switch writes
  // 0, 0 and three flag bytes, a router writes 1, 1 and nothing more.
  if (in.u8() == 0) {
    s->sw_given = true;
    for (uint32_t k = 0; k < 3; ++k) s->sw_bits = uint8_t(s->sw_bits | (in.u8() != 0 ? 1u << k : 0));
  }
  if (in.tag(kTagWeb)) {
    s->web_given = true;
    s->web_port = in.u16();
    // The same pattern again: 0 is followed by the byte for the block-domains flag, any other
    // value by nothing.
    if (in.u8() == 0) {
      s->bit3_given = true;
      s->bit3 = in.u8() != 0 ? 1 : 0;
    }
  }
  if (in.tag(kTagCsvDelimiter)) {
    s->delimiter_given = true;
    s->delimiter = char(in.u8());
  }
  return in.done();
}

// The system section onto copies of the device configuration, the switch
// settings and the web configuration (null: this image has none).
int stage_system(const SystemSection& s, DeviceConfig* d, SwitchSettings* swset, void* web) {
  // The present positions of the DIP switches, since the restored values are compared with the
  // switches of this device and not with those of the device that wrote the file.
  uint32_t dip[7];
  for (uint32_t k = 0; k < 7; ++k) dip[k] = _dinput_state(k);
  TavroSwConfig& sw = swset->config;
  XcvrCfgBlock& cfg = d->xcvr_cfg;
  cfg.source = s.source;
  cfg.auto_mask = s.auto_mask;
  cfg.backbone_mask = s.backbone_mask;
  std::memcpy(cfg.backbone_id, s.backbone_id, sizeof cfg.backbone_id);
  // The file holds channel codes, which are turned back into transceiver selections here;
  // BackupSystem does the reverse.
  for (uint32_t i = 0; i < APP_XCVR_PORTS; ++i) d->xcvr_select.selected[i] = Chnl2Xcvr(s.chnl[i]);
  std::memcpy(d->password, s.password, sizeof d->password);
  VerifyChannelConfigOf(d);
  // The transceivers are configured again at the next start.
  d->xcvr_state = XcvrStateBlock{};
  d->mode = uint8_t(s.router ? d->mode | DEVCFG_MODE_ROUTER : d->mode & ~DEVCFG_MODE_ROUTER);
  // A router's section brings no switch flags, so the flags of this device then stay as they are.
  if (s.sw_given) sw.flags = uint8_t((sw.flags & ~kSwModeBits) | s.sw_bits);

  // A set source bit makes its setting follow the DIP switches. Clearing it is what lets a
  // restored value stand that differs from the switch.
  const auto source_set = [d](uint32_t bit) { return (d->xcvr_cfg.source >> bit) & 1; };
  const auto clear_source = [d](uint32_t bit) { d->xcvr_cfg.source = uint8_t(d->xcvr_cfg.source & ~(1u << bit)); };
  // The restored mode against the first two DIP switches: when they do
  // not agree, router mode and learning no longer follow the switches.
  if (source_set(DEVCFG_SRC_ROUTER) || source_set(DEVCFG_SRC_LEARNING)) {
    static constexpr uint8_t kDipFlags[4] = {0, 4, 3, 7};
    // Switch 0 counts 1 and switch 1 counts 2. Pair 0 agrees with router mode only; the other
    // pairs need switch mode with exactly the listed flags. With switch 0 off and switch 1 on the
    // pair is 2, so flags of 3 agree, while flags of 7 clear both source bits.
    const uint32_t pair = (dip[0] ? 1 : 0) + 2 * (dip[1] ? 1 : 0);
    const bool agree = pair == 0 ? s.router != 0 : !s.router && (sw.flags & kSwModeBits) == kDipFlags[pair];
    if (!agree) {
      clear_source(DEVCFG_SRC_ROUTER);
      clear_source(DEVCFG_SRC_LEARNING);
    }
  }
  if (PortXcverPresent(1) && source_set(DEVCFG_SRC_AUTO)) {
    const uint8_t dip_mask = dip[2] ? 0xFF : 0;
    // The switch can express only all ports or none. A restored mask such as 0x0F equals neither
    // 0xFF nor 0, so the mask stops following the switch.
    if (cfg.auto_mask != dip_mask) clear_source(DEVCFG_SRC_AUTO);
  }
  d->web_port = s.web_given ? s.web_port : 0;
  // Three cases: a given bit is taken over; a body without the web part clears the flag, since
  // bit3 is then 0; a web part without the bit, as a router writes it, leaves the flag unchanged.
  if (s.bit3_given || !s.web_given) {
    sw.flags = uint8_t(s.bit3 ? sw.flags | TAVRO_SW_BLOCK_DOMAINS : sw.flags & ~TAVRO_SW_BLOCK_DOMAINS);
  }
  if (web != nullptr && appUpper.WebCfgSetCsvDelim != nullptr) {
    // A body without the delimiter part sets the comma, the same default the writer uses.
    appUpper.WebCfgSetCsvDelim(web, s.delimiter_given ? s.delimiter : ',');
  }
  return BACKUP_APPLIED;
}

// ---------------------------------------------------------------- section 512

struct IpSection {
  CnipConfigRecord rec;
  bool media_given;
  uint32_t media;
};

bool parse_cnip(const uint8_t* body, uint32_t length, IpSection* s) {
  std::memset(s, 0, sizeof *s);
  if (length < 7) return false;
  In in{body, length};
  CnipConfigRecord& r = s->rec;
  // Each of the seven flags has a byte of its own, lowest bit first: 1, 0, 1, 0, 0, 0, 0 gives
  // flags of 5.
  for (uint32_t k = 0; k < 7; ++k) r.flags = uint8_t(r.flags | (in.u8() & 1) << k);
  // With BOOTP or DHCP the body has no address fields at all, so the flags must be known before
  // anything else is read. The record then takes the defaults from bootArg.
  if (!(r.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP))) {
    r.ip = in.u32();
    r.netmask = in.u32();
    in.str(r.host_name, kTextMax);
    in.str(r.domain_name, kTextMax);
    r.gateway = in.u32();
    for (uint32_t& d : r.dns) d = in.u32();
  } else {
    r.ip = bootArg.uiDefIpAddr;
    r.netmask = bootArg.uiDefNetmask;
    r.gateway = bootArg.uiDefGateway;
  }
  // The fields from here on follow their flag bits in the same way, and BackupCnip tests the same
  // bits in the same order. A condition changed on one side shifts the fields after it on the
  // other.
  if (r.flags & CNIPCFG_OWN_MAC) in.bytes(r.mac, sizeof r.mac);
  // The multicast addresses fill the group's word and the three after it.
  const uint8_t mcast = in.u8();
  // There is room for four addresses: mcast_ip and three words of reserved2. More would be written
  // past them.
  if (mcast > kMulticastMax) return false;
  r.mcast_cnt = mcast;
  for (uint32_t k = 0; k < mcast; ++k) {
    const uint32_t a = in.u32();
    if (k == 0) {
      r.mcast_ip = a;
    } else {
      r.reserved2[k - 1] = a;
    }
  }
  if (r.flags & CNIPCFG_OWN_DEV_PORT) r.dev_port = in.u16();
  if (r.flags & CNIPCFG_OWN_CS_PORT) r.cs_port = in.u16();
  r.nat_ip = in.u32();
  if (r.flags & CNIPCFG_KEEPALIVE) {
    r.keepalive_ip = in.u32();
    r.keepalive_interval = in.u32();
  }
  // The body may end after the fields above; automatic NAT then stays off.
  if (in.left() && (in.u8() & 1)) r.flags |= CNIPCFG_AUTO_NAT;
  // Replaces the name read above. With an automatic address that earlier name was not in the body,
  // and this is the sole source.
  if (in.tag(kTagHostName)) in.str(r.host_name, kTextMax);
  if (in.tag(kTagMedia)) {
    s->media_given = true;
    s->media = in.u32();
  }
  return in.done();
}

// ---------------------------------------------------------------- section 768

struct CcSection {
  uint8_t flags;
  uint32_t cs_ip;
  uint16_t cs_port;
  char name[kNameMax + 1];
  uint8_t eto, ato;
  uint8_t secret[16];
  char location[kTextMax + 1];
};

bool parse_cc(const uint8_t* body, uint32_t length, CcSection* s) {
  std::memset(s, 0, sizeof *s);
  if (length < kCcMin) return false;
  In in{body, length};
  s->flags = in.u8();
  s->cs_ip = in.u32();
  s->cs_port = in.u16();
  in.str(s->name, kNameMax);
  // A timeout or secret is in the body only when its flag is set, so the flags decide where the
  // fields behind it begin.
  if (s->flags & CNIP_DEV_ESCROW) s->eto = in.u8();
  if (s->flags & CNIP_DEV_AGGREGATION) s->ato = in.u8();
  if (s->flags & CNIP_DEV_MD5) in.bytes(s->secret, sizeof s->secret);
  in.str(s->location, kTextMax);
  return in.done();
}

// The device flags a restore may change; the remaining bits of dev_flags keep their staged value.
constexpr uint8_t kDevFlagBits = CNIP_DEV_MD5 | CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION;

void take_name(char* dst, uint32_t size, const char* src) {
  // The whole field is cleared first, so nothing of a longer old name stays behind the new one,
  // and the last byte remains the terminator.
  std::memset(dst, 0, size);
  std::memcpy(dst, src, strnlen(src, size - 1));
}

// ---------------------------------------------------------------- section 1024

struct CsSection {
  uint8_t chnl_flags, server_flags;
  uint32_t cto;
  uint32_t ts_ip[2];
  uint16_t ts_port[2];
  uint8_t secret[16];
  char chnl_name[kNameMax + 1];
  uint8_t dev_flags;
  char dev_name[kNameMax + 1];
  uint8_t eto, ato;
  char location[kTextMax + 1];
};

bool parse_cs(const uint8_t* body, uint32_t length, CsSection* s) {
  std::memset(s, 0, sizeof *s);
  if (length < kCsMin) return false;
  In in{body, length};
  s->chnl_flags = in.u8();
  s->server_flags = in.u8();
  s->cto = in.u32();
  for (uint32_t k = 0; k < 2; ++k) {
    s->ts_ip[k] = in.u32();
    s->ts_port[k] = in.u16();
  }
  // The secret depends on the channel's flag. An MD5 bit in dev_flags brings no secret here,
  // unlike in a CC section.
  if (s->chnl_flags & 1) in.bytes(s->secret, sizeof s->secret);
  in.str(s->chnl_name, kNameMax);
  s->dev_flags = in.u8();
  in.str(s->dev_name, kNameMax);
  if (s->dev_flags & CNIP_DEV_ESCROW) s->eto = in.u8();
  if (s->dev_flags & CNIP_DEV_AGGREGATION) s->ato = in.u8();
  in.str(s->location, kTextMax);
  return in.done();
}

// ---------------------------------------------------------------- section 1280

struct MemberSection {
  uint32_t ip;
  uint16_t port;
  char name[kNameMax + 1];
  uint32_t nat_ip;
  uint32_t state;
};

bool parse_member(const uint8_t* body, uint32_t length, MemberSection* s) {
  std::memset(s, 0, sizeof *s);
  if (length < kMemberMin) return false;
  In in{body, length};
  s->ip = in.u32();
  s->port = in.u16();
  in.str(s->name, kNameMax);
  // Without this part the NAT address and the state stay 0 from the memset.
  if (in.tag(kTagMember)) {
    s->nat_ip = in.u32();
    s->state = in.u32();
  }
  return in.done();
}

// ---------------------------------------------------------------- sections 1536 and 1792

bool parse_red_mon(const uint8_t* body, uint32_t length, AppRedMonEntry* list) {
  std::memset(list, 0, sizeof(AppRedMonEntry) * APP_RED_MON_ENTRIES);
  if (length < 4) return false;
  In in{body, length};
  const uint32_t count = in.u32();
  // The count is limited before it is multiplied, so the product cannot overflow. Two entries need
  // exactly 4 + 48 = 52 bytes.
  if (count > APP_RED_MON_ENTRIES || length != 4 + kRedMonEntry * count) return false;
  for (uint32_t i = 0; i < count; ++i) {
    AppRedMonEntry& e = list[i];
    e.type = in.u8();
    e.subnet = in.u8();
    if (e.type == 1) {
      // The list keeps the node number shifted left by one bit: 5 in the file becomes 10 here, and
      // BackupRedMon shifts it back. The five bytes skipped next give both entry types the same
      // length.
      e.node = uint8_t(in.u8() << 1);
      in.skip(5);
    } else if (e.type == 2) {
      in.bytes(e.nid, sizeof e.nid);
    } else {
      // One entry of another type refuses the whole list, as type 0 would mark its end in memory.
      return false;
    }
    in.bytes(e.name, sizeof e.name);
  }
  return in.done();
}

// ---------------------------------------------------------------- the restore

// A restore stages every section onto copies of the records it changes,
// in the file's order, as one configuration change; checks what the
// server would refuse of the staged copies; and only then applies the
// change whole (or, for a check alone, drops it).
struct Restore {
  CfgChange change;
  bool apply = false;
  BackupRestoreReport* report = nullptr;
  // The media type the IP section asks for, set on eth0 just before the
  // change is committed.
  bool media_given = false;
  uint32_t media = 0;
  // Where each member section is in the file (for the report).
  uint32_t member_sections = 0;
  uint32_t* member_offset = nullptr;
  uint32_t member_offsets_room = 0;
  // walk returns from many places, so the offsets are freed here and not at each return.
  ~Restore() { std::free(member_offset); }

  // Whether the configuration server runs once the change is applied.
  bool server_runs() {
    // Once the change holds a server record, its running flag decides; before that, the live
    // context does. An IP section that enables the server thus lets the CS section behind it apply
    // although no server runs yet.
    const void* staged = change.base(kServerRecord) != nullptr ? change.edit(kServerRecord) : nullptr;
    return staged != nullptr ? static_cast<const ServerSettings*>(staged)->running != 0 : pCsCtx != nullptr;
  }
};

void refuse(Restore& r, uint16_t type, uint32_t offset, uint32_t number) {
  // Keeps the first refusal; type 0 stands for none so far.
  if (r.report->refused_type != 0) return;
  r.report->refused_type = type;
  r.report->refused_offset = offset;
  r.report->refused_number = number;
}

int stage_cnip(Restore& rs, IpSection& s) {
  if (!EthPresent()) return BACKUP_NOT_APPLICABLE;
  CnipConfigRecord* c = CnipCfgEdit(rs.change);
  ServerSettings* server = CsCfgEdit(rs.change);
  if (c == nullptr || server == nullptr) return BACKUP_NOT_APPLICABLE;
  CnipConfigRecord& r = s.rec;
  // The link setting is kept out of the copy. commit changes it after eth0 has accepted the new
  // media, so the record does not claim a media type that was refused.
  r.link = c->link;
  rs.media_given = s.media_given && s.media != c->link;
  rs.media = s.media;
  *c = r;
  // A server that runs stops; one the restored flags enable starts anew,
  // and the member sections that follow make its member list.
  server->restart = server->running;
  // The line above has to come first, as it saves the old running state that is overwritten here.
  server->running = (r.flags & CNIPCFG_CS) ? 1 : 0;
  if (server->running) {
    server->replace = 1;
    server->members_given = 1;
    CsMemberEntry* own = CsCfgLocal(server);
    // Copied by value, because the list is emptied next and CsCfgAdd may hand out the very entry
    // that own points to. The router's own member thereby survives, and the other members come
    // from the file.
    const CsMemberEntry kept = own != nullptr ? *own : CsMemberEntry{};
    server->count = 0;
    if (own != nullptr) *CsCfgAdd(server) = kept;
  }
  return BACKUP_APPLIED;
}

int stage_cc(Restore& rs, const CcSection& s) {
  // Without a server the device takes its settings from this section; with one, the CS section
  // carries them, so a file that holds the wrong kind for the staged state is refused as not
  // applicable.
  if (rs.server_runs() || pCnipCtx == nullptr) return BACKUP_NOT_APPLICABLE;
  k852_dc* k = K852CfgEdit(rs.change);
  cnip_dc* dc = CcCfgEdit(rs.change);
  if (dc == nullptr || k == nullptr) return BACKUP_NOT_APPLICABLE;
  dc->dev_flags = uint8_t((dc->dev_flags & ~kDevFlagBits) | (s.flags & kDevFlagBits));
  dc->cs_ip = s.cs_ip;
  dc->cs_port = s.cs_port;
  take_name(dc->name, sizeof dc->name, s.name);
  // The file has a timeout or secret only under its flag. For a cleared flag the parsed value is
  // just 0, and the present setting is kept.
  if (s.flags & CNIP_DEV_ESCROW) dc->eto = s.eto;
  if (s.flags & CNIP_DEV_AGGREGATION) dc->ato = s.ato;
  if (s.flags & CNIP_DEV_MD5) std::memcpy(dc->secret, s.secret, sizeof dc->secret);
  take_name(k->location, sizeof k->location, s.location);
  return BACKUP_APPLIED;
}

int stage_cs(Restore& rs, const CsSection& s) {
  // The counterpart of the test in stage_cc: here the server must run after the change.
  if (!rs.server_runs() || pCnipCtx == nullptr) return BACKUP_NOT_APPLICABLE;
  ServerSettings* server = CsCfgEdit(rs.change);
  k852_dc* k = K852CfgEdit(rs.change);
  cnip_dc* dc = CcCfgEdit(rs.change);
  if (server == nullptr || k == nullptr || dc == nullptr) return BACKUP_NOT_APPLICABLE;
  server->settings_given = 1;
  cnip_cs_chnl_info& chnl = server->channel;
  chnl.md5 = s.chnl_flags & 1;
  chnl.cto = s.cto;
  for (uint32_t i = 0; i < 2; ++i) {
    chnl.ts_ip[i] = s.ts_ip[i];
    chnl.ts_port[i] = s.ts_port[i];
  }
  // With MD5 off the file holds no secret, and the channel's staged one stays.
  if (chnl.md5) std::memcpy(chnl.secret, s.secret, sizeof chnl.secret);
  take_name(chnl.name, sizeof chnl.name, s.chnl_name);
  server->flags = uint16_t(s.server_flags & CNIP_CS_API_FLAGS);
  // The router's own member takes the device's name.
  CsMemberEntry* own = CsCfgLocal(server);
  // When the own member is missing, one is added and marked local. If the list is full, own stays
  // null and the name below is left out.
  if (own == nullptr && (own = CsCfgAdd(server)) != nullptr) own->flags = CNIP_CSDEV_LOCAL;
  if (own != nullptr) take_name(own->name, sizeof own->name, s.dev_name);
  // The router's own device takes the channel's security.
  dc->dev_flags = uint8_t((dc->dev_flags & ~kDevFlagBits) | (chnl.md5 ? CNIP_DEV_MD5 : 0) |
                          (s.dev_flags & (CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION)));
  // The channel's staged secret goes to the device in both cases, so the two agree even when MD5
  // is off and the secret was not replaced.
  std::memcpy(dc->secret, chnl.secret, sizeof dc->secret);
  take_name(dc->name, sizeof dc->name, s.dev_name);
  if (s.dev_flags & CNIP_DEV_ESCROW) dc->eto = s.eto;
  if (s.dev_flags & CNIP_DEV_AGGREGATION) dc->ato = s.ato;
  take_name(k->location, sizeof k->location, s.location);
  return BACKUP_APPLIED;
}

int stage_member(Restore& rs, const MemberSection& s, uint32_t offset) {
  if (!rs.server_runs()) return BACKUP_NOT_APPLICABLE;
  ServerSettings* server = CsCfgEdit(rs.change);
  if (server == nullptr) return BACKUP_NOT_APPLICABLE;
  server->members_given = 1;
  // New members go behind those already staged; check_server relies on that to find a member's
  // section from its place in the list.
  CsMemberEntry* m = CsCfgAdd(server);
  if (m == nullptr) return BACKUP_NOT_APPLIED;  // more than a channel holds
  m->ip = s.ip;
  m->port = s.port;
  m->nat_ip = s.nat_ip;
  take_name(m->name, sizeof m->name, s.name);
  m->disabled = s.state == CNIP_CS_CFG_DISABLED ? 1 : 0;
  if (rs.member_sections == rs.member_offsets_room) {
    // Grows from 0 to 16, 48, 112 and so on, so long member lists need few reallocations.
    const uint32_t room = rs.member_offsets_room * 2 + 16;
    // The result goes to p first: if it is null, the old block still belongs to rs and is freed by
    // its destructor.
    auto* p = static_cast<uint32_t*>(std::realloc(rs.member_offset, room * sizeof(uint32_t)));
    if (p == nullptr) return BACKUP_NOT_APPLIED;
    rs.member_offset = p;
    rs.member_offsets_room = room;
  }
  rs.member_offset[rs.member_sections++] = offset;
  return BACKUP_APPLIED;
}

int stage_red_node(Restore& rs, const uint8_t* body, uint32_t length) {
  // A longer body is accepted, but just its first 59 bytes are staged.
  if (length < kRedNodeBody) return BACKUP_INVALID;
  if (appUpper.RedNodeRestore == nullptr) return BACKUP_NOT_APPLICABLE;
  if (appUpper.RedNodeRestoreCheck != nullptr && appUpper.RedNodeRestoreCheck(body, length) != 0) return BACKUP_INVALID;
  auto* copy = static_cast<uint8_t*>(rs.change.edit(kRedNodeRecord));
  if (copy == nullptr) return BACKUP_NOT_APPLICABLE;
  // The staged record has the form of a file section, marker included, although its length is the
  // fixed 59 and not that of the body.
  BackupMarker(copy, BACKUP_RED_NODE, uint16_t(kRedNodeBody));
  std::memcpy(copy + BACKUP_MARKER_SIZE, body, kRedNodeBody);
  return BACKUP_APPLIED;
}

int stage_red_mon(Restore& rs, const uint8_t* body, uint32_t length) {
  // One list shared by all calls and refilled by each, so it is copied into the change before the
  // function returns.
  static AppRedMonEntry list[APP_RED_MON_ENTRIES];
  if (!parse_red_mon(body, length, list)) return BACKUP_INVALID;
  if (appUpper.RedMonObjSetNodeList == nullptr) return BACKUP_NOT_APPLICABLE;
  if (appUpper.RedMonObjCheckNodeList != nullptr && appUpper.RedMonObjCheckNodeList(list) != 0) return BACKUP_INVALID;
  void* copy = rs.change.edit(kRedMonRecord);
  if (copy == nullptr) return BACKUP_NOT_APPLICABLE;
  std::memcpy(copy, list, sizeof list);
  return BACKUP_APPLIED;
}

// One section onto the change.
int stage(Restore& rs, uint16_t type, const uint8_t* body, uint32_t length, uint32_t offset) {
  // Each case parses into a structure of its own before it touches the change, so a malformed body
  // reaches no staged record.
  switch (type) {
    case BACKUP_SYSTEM: {
      SystemSection s;
      if (!parse_system(body, length, &s)) return BACKUP_INVALID;
      DeviceConfig* d = DevCfgEdit(rs.change);
      SwitchSettings* sw = SwCfgEdit(rs.change);
      if (d == nullptr || sw == nullptr) return BACKUP_NOT_APPLICABLE;
      // An image without a web record passes null, and stage_system then leaves the delimiter out.
      void* web = appUpper.WebConfigRecord != nullptr ? rs.change.edit(*appUpper.WebConfigRecord) : nullptr;
      return stage_system(s, d, sw, web);
    }
    case BACKUP_IP: {
      static IpSection s;  // 700 bytes of record: off the stack
      if (!parse_cnip(body, length, &s)) return BACKUP_INVALID;
      return stage_cnip(rs, s);
    }
    case BACKUP_CC: {
      CcSection s;
      if (!parse_cc(body, length, &s)) return BACKUP_INVALID;
      return stage_cc(rs, s);
    }
    case BACKUP_CS: {
      CsSection s;
      if (!parse_cs(body, length, &s)) return BACKUP_INVALID;
      return stage_cs(rs, s);
    }
    case BACKUP_CS_MEMBER: {
      MemberSection s;
      if (!parse_member(body, length, &s)) return BACKUP_INVALID;
      return stage_member(rs, s, offset);
    }
    case BACKUP_RED_NODE:
      return stage_red_node(rs, body, length);
    case BACKUP_RED_MON:
      return stage_red_mon(rs, body, length);
    default:
      return BACKUP_APPLIED;  // not ours: skipped
  }
}

// What the server would refuse of its staged copy: the member it would
// not add (an answer the apply would give).
int check_server(Restore& rs) {
  // No section has touched the server's record, so there is nothing to check.
  if (rs.change.base(kServerRecord) == nullptr) return BACKUP_APPLIED;
  ServerSettings* s = CsCfgEdit(rs.change);
  if (s == nullptr || !s->running) return BACKUP_APPLIED;
  const CnipConfigRecord* ip = CnipCfgEdit(rs.change);
  const CnipConfigRecord& cfg = ip != nullptr ? *ip : CnipConfig;
  // The address is the one eth0 has now, while the port and the NAT address come from the staged
  // configuration.
  const CsLocalAddress own{CnipEth0Address(), CnipDevPort(cfg), cfg.nat_ip};
  cnip_cs_chnl_info chnl{};
  // A server that runs on keeps the capacity of its channel; one that is started or restarted is
  // measured against CSCFG_MEMBERS.
  const uint32_t capacity = pCsCtx != nullptr && !s->restart && cnip_cs_chnl_get(pCsCtx, 0, &chnl) >= 0
                                ? chnl.capacity
                                : CSCFG_MEMBERS;
  uint32_t at = 0;
  if (CsCfgCheck(*s, own, capacity, &at) == CSCFG_OK) return BACKUP_APPLIED;
  // The member's section: the staged list holds the file's members last.
  const uint32_t first_of_file = s->count - rs.member_sections;
  // With 5 staged members and 3 member sections, the file's members begin at index 2. A refusal at
  // index 3 gives k = 1 and is reported as member section 2 at its own offset. A lower index is no
  // member of the file, so no section is named.
  if (at >= first_of_file) {
    const uint32_t k = at - first_of_file;
    refuse(rs, BACKUP_CS_MEMBER, rs.member_offset[k], k + 1);
  }
  return BACKUP_NOT_APPLIED;
}

// The change, whole: the media type first (the rest of the IP
// configuration waits for the reset), then every record.
int commit(Restore& rs) {
  // The present media type, kept so that it can be set again if the commit fails.
  const uint32_t link = CnipConfig.link;
  bool media_set = false;
  if (rs.media_given) {
    int32_t media = int32_t(rs.media);
    CnipConfigRecord* c = CnipCfgEdit(rs.change);
    // If eth0 refuses the media type, the old link stays in the record and the rest of the change
    // is still committed.
    if (c != nullptr && rtems_bsdnet_ifconfig("eth0", BSD_SIOCSIFMEDIA, &media) == 0) {
      c->link = rs.media;
      media_set = true;
    }
  }
  if (rs.change.commit() == CFG_OK) return BACKUP_APPLIED;
  // The media type took effect outside the change, so a failed commit does not undo it; it has to
  // be put back by hand.
  if (media_set) {
    int32_t media = int32_t(link);
    rtems_bsdnet_ifconfig("eth0", BSD_SIOCSIFMEDIA, &media);
  }
  return BACKUP_NOT_APPLIED;
}

// Walks the file: every section staged, then the server's checks, then,
// when asked, the change applied.  The first non-zero result, or 1 for a
// file that is not well formed.
int walk(const uint8_t* file, uint32_t length, bool apply, BackupRestoreReport* report) {
  *report = BackupRestoreReport{};
  Restore rs;
  rs.apply = apply;
  rs.report = report;
  // The length is tested before the comparison, so a short file is not read past its end.
  if (file == nullptr || length < sizeof BACKUP_HEADER || std::memcmp(file, BACKUP_HEADER, sizeof BACKUP_HEADER) != 0) {
    return report->result = BACKUP_INVALID;
  }
  const bool duo = GetDeviceId() == 16;
  bool node = false, list = false;
  uint32_t at = sizeof BACKUP_HEADER;
  uint32_t numbers[8] = {};  // sections met, by type / 256
  while (at < length) {
    uint16_t type = 0, body = 0;
    const uint32_t marker = at;
    // The order of the two tests matters: a marker that was read proves that at least its own
    // bytes are left, so the subtraction cannot wrap. A body that runs past the end of the file is
    // refused before it is parsed.
    if (RestoreMarker(file + at, length - at, &type, &body) < 0 || body > length - at - BACKUP_MARKER_SIZE) {
      refuse(rs, type, marker, 0);
      return report->result = BACKUP_INVALID;
    }
    at += BACKUP_MARKER_SIZE;
    // Counts sections per type, from 1, for the report: type 1280 uses slot 5. Types that are no
    // multiple of 256, or lie beyond the table, get number 0.
    const uint32_t number = type % 256 == 0 && type / 256 < 8 ? ++numbers[type / 256] : 0;
    int r = BACKUP_APPLIED;
    // On other devices these two sections are skipped and noted in the report, so a file from
    // device 16 can still be restored there.
    if ((type == BACKUP_RED_NODE || type == BACKUP_RED_MON) && !duo) {
      report->duo_ignored = 1;
    } else {
      r = stage(rs, type, file + at, body, marker);
      if (r == BACKUP_APPLIED && type == BACKUP_RED_NODE) node = true;
      if (r == BACKUP_APPLIED && type == BACKUP_RED_MON) list = true;
    }
    if (r != BACKUP_APPLIED) {
      refuse(rs, type, marker, number);
      return report->result = r;
    }
    at += body;
  }
  // Runs after the last section, when the member list is complete and the number of member
  // sections is known.
  if (int r = check_server(rs); r != BACKUP_APPLIED) return report->result = r;
  if (apply) {
    if (int r = commit(rs); r != BACKUP_APPLIED) return report->result = r;
  }
  // A remark and not a refusal: the file was accepted, but on device 16 it lacked the node
  // section, the list section or both.
  report->duo_missing = duo && !(node && list) ? 1 : 0;
  return report->result = BACKUP_APPLIED;
}

// A file of one section (the readers of single sections).
int restore_one(uint16_t type, const uint8_t* body, uint32_t length) {
  // The body is wrapped in a header and one marker, so that a single section passes the same
  // parsing, staging and checks as a whole file. For 7 bytes of body the file is the header plus 4
  // plus 7 bytes.
  if (body == nullptr && length != 0) return BACKUP_INVALID;
  const uint32_t size = uint32_t(sizeof BACKUP_HEADER) + BACKUP_MARKER_SIZE + length;
  if (length > 0xFFFF) return BACKUP_INVALID;
  auto* f = static_cast<uint8_t*>(std::malloc(size));
  if (f == nullptr) return BACKUP_NOT_APPLIED;
  std::memcpy(f, BACKUP_HEADER, sizeof BACKUP_HEADER);
  BackupMarker(f + sizeof BACKUP_HEADER, type, uint16_t(length));
  if (length != 0) std::memcpy(f + sizeof BACKUP_HEADER + BACKUP_MARKER_SIZE, body, length);
  BackupRestoreReport report{};
  // What a lone section may do depends on the live state: a CS section, for instance, applies only
  // while a server runs, as no IP section comes before it.
  const int r = walk(f, size, true, &report);
  std::free(f);
  return r;
}

// ---------------------------------------------------------------- the file

// A growing file in heap memory.
bool append(BackupFile* f, uint32_t* capacity, const uint8_t* data, int n) {
  // The section writers return -1 on failure, and passing their result straight in ends the build
  // here.
  if (n < 0) return false;
  if (f->length + uint32_t(n) > *capacity) {
    // Doubling plus n leaves enough room in one step: with a capacity of 100, 90 bytes used and 50
    // to add, it becomes 250.
    uint32_t c = *capacity * 2 + uint32_t(n);
    auto* p = static_cast<uint8_t*>(std::realloc(f->data, c));
    // The old block is still in f->data and is freed later by BackupFreeFile.
    if (p == nullptr) return false;
    f->data = p;
    *capacity = c;
  }
  std::memcpy(f->data + f->length, data, uint32_t(n));
  f->length += uint32_t(n);
  return true;
}

bool build(BackupFile* f, uint8_t* buf) {
  uint32_t capacity = 0;
  // System and IP go first, because a restore stages in file order and must know from the IP flags
  // whether a server will run. Each section is copied out of buf before the next writer uses it.
  if (!append(f, &capacity, BACKUP_HEADER, sizeof BACKUP_HEADER) ||
      !append(f, &capacity, buf, BackupSystem(buf, BACKUP_SECTION_BUFFER)) ||
      !append(f, &capacity, buf, BackupCnip(buf, BACKUP_SECTION_BUFFER))) {
    return false;
  }
  if (pCsCtx != nullptr) {
    if (!append(f, &capacity, buf, BackupCs(buf, BACKUP_SECTION_BUFFER))) return false;
    cnip_cs_member_index* list = nullptr;
    // A list that cannot be read fails the build; otherwise the file would look complete without
    // its members.
    if (cnip_cs_chnl_index_get(pCsCtx, 0, &list) < 0 || list == nullptr) return false;
    bool ok = true;
    for (uint32_t i = 0; i < list->count && ok; ++i) {
      cnip_cs_member_info m{};
      const uint32_t uid = list->entries[i].uid;
      ok = cnip_cs_member_get(pCsCtx, uid, &m) >= 0;
      // The local member is left out because a restore keeps or adds the router's own entry
      // itself. Members marked automatic are not written either.
      if (ok && !(m.flags & (CNIP_CSDEV_AUTO | CNIP_CSDEV_LOCAL))) {
        ok = append(f, &capacity, buf, BackupCsMember(uid, buf, BACKUP_SECTION_BUFFER));
      }
    }
    // Freed before ok is tested, so a failed member does not leak the list.
    cnip_cs_chnl_index_free(list);
    if (!ok) return false;
  } else if (!append(f, &capacity, buf, BackupCc(buf, BACKUP_SECTION_BUFFER))) {
    return false;
  }
  // The diagnostic node of the Brisa Duo, when the image has it.
  if (GetDeviceId() == 16 && appUpper.RedNodeBackup != nullptr) {
    if (!append(f, &capacity, buf, appUpper.RedNodeBackup(buf, BACKUP_SECTION_BUFFER)) ||
        !append(f, &capacity, buf, BackupRedMon(buf, BACKUP_SECTION_BUFFER))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int BackupMarker(uint8_t* buffer, uint16_t type, uint16_t length) {
  // Both values go high byte first: type 1280 with a length of 6 gives 05 00 00 06.
  buffer[0] = uint8_t(type >> 8);
  buffer[1] = uint8_t(type);
  buffer[2] = uint8_t(length >> 8);
  buffer[3] = uint8_t(length);
  return int(BACKUP_MARKER_SIZE);
}

int RestoreMarker(const uint8_t* data, uint32_t remaining, uint16_t* type, uint16_t* length) {
  // Only the marker itself is checked to be there; whether the body fits is for the caller to
  // test.
  if (data == nullptr || remaining < BACKUP_MARKER_SIZE) return -1;
  *type = uint16_t(data[0] << 8 | data[1]);
  *length = uint16_t(data[2] << 8 | data[3]);
  return int(BACKUP_MARKER_SIZE);
}

int BackupSystem(uint8_t* buffer, uint32_t size) {
  Out o{buffer, size};
  const XcvrCfgBlock& cfg = deviceConfig.xcvr_cfg;
  o.u8(cfg.source);
  o.u8(cfg.auto_mask);
  o.u8(cfg.backbone_mask);
  o.bytes(cfg.backbone_id, sizeof cfg.backbone_id);
  for (uint32_t i = 0; i < APP_XCVR_PORTS; ++i) o.u8(Xcvr2Chnl(deviceConfig.xcvr_select.selected[i]));
  o.bytes(deviceConfig.password, sizeof deviceConfig.password);
  const uint8_t router = deviceConfig.mode & DEVCFG_MODE_ROUTER ? 1 : 0;
  TavroSwConfig sw{};
  // The switch settings are read only in switch mode, and if that fails there is no section at
  // all, rather than one with zero flags.
  if (!router && TavroSwGetConfig(&sw) != 0) return -1;
  o.u8(router);
  if (router) {
    o.u8(router);
  } else {
    o.u8(0);
    for (uint32_t k = 0; k < 3; ++k) o.u8((sw.flags >> k) & 1);
  }
  o.u8(kTagWeb);
  o.u16(deviceConfig.web_port);
  // Again tells the reader whether a flag byte follows: 0 for yes, 1 for no.
  o.u8(router);
  if (!router) o.u8(sw.flags & TAVRO_SW_BLOCK_DOMAINS ? 1 : 0);
  o.u8(kTagCsvDelimiter);
  o.u8(uint8_t(appUpper.WebCsvDelim != nullptr ? *appUpper.WebCsvDelim : ','));
  return o.end(BACKUP_SYSTEM);
}

int BackupCnip(uint8_t* buffer, uint32_t size) {
  Out o{buffer, size};
  const CnipConfigRecord& r = CnipConfig;
  for (uint32_t k = 0; k < 7; ++k) o.u8((r.flags >> k) & 1);
  if (!(r.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP))) {
    o.u32(r.ip);
    o.u32(r.netmask);
    o.str(r.host_name, kTextMax);
    o.str(r.domain_name, kTextMax);
    o.u32(r.gateway);
    for (uint32_t d : r.dns) o.u32(d);
  }
  if (r.flags & CNIPCFG_OWN_MAC) o.bytes(r.mac, sizeof r.mac);
  // A count above 4 is cut, as the reader refuses more and the record has no further words.
  const uint32_t mcast = r.mcast_cnt < kMulticastMax ? r.mcast_cnt : kMulticastMax;
  o.u8(mcast);
  for (uint32_t k = 0; k < mcast; ++k) o.u32(k == 0 ? r.mcast_ip : r.reserved2[k - 1]);
  if (r.flags & CNIPCFG_OWN_DEV_PORT) o.u16(r.dev_port);
  if (r.flags & CNIPCFG_OWN_CS_PORT) o.u16(r.cs_port);
  o.u32(r.nat_ip);
  if (r.flags & CNIPCFG_KEEPALIVE) {
    o.u32(r.keepalive_ip);
    o.u32(r.keepalive_interval);
  }
  // Not among the seven flag bytes in front, so it has a byte of its own here.
  o.u8(r.flags & CNIPCFG_AUTO_NAT ? 1 : 0);
  // The host name again, so that an automatic address keeps it too.
  o.u8(kTagHostName);
  o.str(r.host_name, kTextMax);
  o.u8(kTagMedia);
  o.u32(r.link);
  return o.end(BACKUP_IP);
}

int BackupCc(uint8_t* buffer, uint32_t size) {
  cnip_dc dc{};
  k852_dc k{};
  // Both configurations are read before anything is written, so the section is built from complete
  // data or not at all.
  if (pCnipCtx == nullptr || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0 || k852_be_config_get(cnipBeCtx, &k) != 0) {
    return -1;
  }
  Out o{buffer, size};
  o.u8(dc.dev_flags);
  o.u32(dc.cs_ip);
  o.u16(dc.cs_port);
  o.str(dc.name, kNameMax);
  if (dc.dev_flags & CNIP_DEV_ESCROW) o.u8(dc.eto);
  if (dc.dev_flags & CNIP_DEV_AGGREGATION) o.u8(dc.ato);
  if (dc.dev_flags & CNIP_DEV_MD5) o.bytes(dc.secret, sizeof dc.secret);
  o.str(k.location, kTextMax);
  return o.end(BACKUP_CC);
}

int BackupCs(uint8_t* buffer, uint32_t size) {
  cnip_cs_chnl_info chnl{};
  cnip_cs_config cfg{};
  cnip_dc dc{};
  k852_dc k{};
  if (pCsCtx == nullptr || pCnipCtx == nullptr || cnip_cs_chnl_get(pCsCtx, 0, &chnl) < 0 ||
      cnip_cs_config_get(pCsCtx, &cfg) < 0 || cnip_ccrtr_config_get(pCnipCtx, &dc) != 0 ||
      k852_be_config_get(cnipBeCtx, &k) != 0) {
    return -1;
  }
  Out o{buffer, size};
  // Must match the test for the secret below, since the reader decides by this byte whether the
  // secret follows.
  o.u8(chnl.md5 & 1);
  o.u8(cfg.flags & CNIP_CS_API_FLAGS);
  o.u32(chnl.cto);
  for (uint32_t i = 0; i < 2; ++i) {
    o.u32(chnl.ts_ip[i]);
    o.u16(chnl.ts_port[i]);
  }
  if (chnl.md5 & 1) o.bytes(chnl.secret, sizeof chnl.secret);
  o.str(chnl.name, kNameMax);
  // The whole flag byte is written, but no device secret: the reader gives the device the
  // channel's one.
  o.u8(dc.dev_flags);
  o.str(dc.name, kNameMax);
  if (dc.dev_flags & CNIP_DEV_ESCROW) o.u8(dc.eto);
  if (dc.dev_flags & CNIP_DEV_AGGREGATION) o.u8(dc.ato);
  o.str(k.location, kTextMax);
  return o.end(BACKUP_CS);
}

int BackupCsMember(uint32_t uid, uint8_t* buffer, uint32_t size) {
  cnip_cs_member_info m{};
  if (pCsCtx == nullptr || cnip_cs_member_get(pCsCtx, uid, &m) < 0) return -1;
  Out o{buffer, size};
  o.u32(m.ip);
  o.u16(m.port);
  o.str(m.name, kNameMax);
  o.u8(kTagMember);
  o.u32(m.nat_ip);
  o.u32(m.cfg_state);
  return o.end(BACKUP_CS_MEMBER);
}

int BackupRedMon(uint8_t* buffer, uint32_t size) {
  static AppRedMonEntry list[APP_RED_MON_ENTRIES];
  std::memset(list, 0, sizeof list);
  // The list was cleared before this call, so entries the function does not fill have type 0 and
  // end the count below.
  if (appUpper.RedMonObjGetNodeList == nullptr || appUpper.RedMonObjGetNodeList(list) != 0) return -1;
  uint32_t count = 0;
  while (count < APP_RED_MON_ENTRIES && list[count].type != 0) ++count;
  Out o{buffer, size};
  o.u32(count);
  for (uint32_t i = 0; i < count; ++i) {
    const AppRedMonEntry& e = list[i];
    o.u8(e.type);
    o.u8(e.subnet);
    if (e.type == 1) {
      o.u8(e.node >> 1);
      // Padding to the six bytes that a node id takes in the other entry type.
      for (uint32_t k = 0; k < 5; ++k) o.u8(0);
    } else {
      o.bytes(e.nid, sizeof e.nid);
    }
    o.bytes(e.name, sizeof e.name);
  }
  return o.end(BACKUP_RED_MON);
}

int RestoreSystem(const uint8_t* body, uint32_t length) { return restore_one(BACKUP_SYSTEM, body, length); }
int RestoreCnip(const uint8_t* body, uint32_t length) { return restore_one(BACKUP_IP, body, length); }
int RestoreCc(const uint8_t* body, uint32_t length) { return restore_one(BACKUP_CC, body, length); }
int RestoreCs(const uint8_t* body, uint32_t length) { return restore_one(BACKUP_CS, body, length); }
int RestoreCsMember(const uint8_t* body, uint32_t length) { return restore_one(BACKUP_CS_MEMBER, body, length); }
int RestoreRedMon(const uint8_t* body, uint32_t length) { return restore_one(BACKUP_RED_MON, body, length); }

int BackupBuildFile(BackupFile* file) {
  if (file == nullptr) return -1;
  *file = BackupFile{};
  auto* buf = static_cast<uint8_t*>(std::malloc(BACKUP_SECTION_BUFFER));
  const bool ok = buf != nullptr && build(file, buf);
  // free accepts null, so a failed allocation needs no path of its own. The partly built file is
  // released below, and the caller gets an empty structure with -1.
  std::free(buf);
  if (!ok) {
    BackupFreeFile(file);
    return -1;
  }
  return 0;
}

void BackupFreeFile(BackupFile* file) {
  if (file == nullptr) return;
  // The structure is cleared afterwards, so calling this twice frees nothing twice.
  std::free(file->data);
  *file = BackupFile{};
}

int BackupCheckFile(const uint8_t* file, uint32_t length, BackupRestoreReport* report) {
  BackupRestoreReport r;
  // Takes the same path as a restore, without the commit. The local report stands in when the
  // caller wants just the result, as walk writes to the report without testing for null.
  return walk(file, length, false, report != nullptr ? report : &r);
}

int BackupRestoreFile(const uint8_t* file, uint32_t length, BackupRestoreReport* report) {
  BackupRestoreReport r;
  return walk(file, length, true, report != nullptr ? report : &r);
}

// The image's link asks for this module: the web pages reach its writers
// and readers as weak references, which alone pull nothing in.
extern "C" void app_backup_link() {}

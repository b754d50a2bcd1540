// The configuration backup file on a router with an Ethernet port
// (platform 7): the sections as the writers lay them out (pinned bytes),
// the whole file with and without the router's own configuration server,
// the restore's checks (a file invalid anywhere changes nothing), the DIP
// switch comparison, the diagnostic node's sections on the Brisa Duo, and
// a file carried from one router into a new one.
#include "firmware/app/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/app/cnipstart.h"
#include "firmware/app/csstart.h"
#include "firmware/app/devcfg.h"
#include "firmware/app/upper.h"
#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/k852/k852_be.h"
#include "firmware/ossi/ossi_clock.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/routing/switch.h"
#include "platform/hw/switches.h"
#include "tests/app/app_fixture.h"

namespace {

using apptest::Board;
using Bytes = std::vector<uint8_t>;

Bytes hex(const char* text) {
  Bytes v;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    v.push_back(uint8_t(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return v;
}

// Bytes as hex text, for comparisons that show every byte.
std::string hx(const Bytes& b) {
  std::string s;
  char x[4];
  for (uint8_t c : b) {
    std::snprintf(x, sizeof x, "%02X ", c);
    s += x;
  }
  return s;
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

Bytes marker(uint16_t type, size_t length) {
  return {uint8_t(type >> 8), uint8_t(type), uint8_t(length >> 8), uint8_t(length)};
}
Bytes section(uint16_t type, const Bytes& body) { return cat({marker(type, body.size()), body}); }
Bytes file(std::initializer_list<Bytes> sections) {
  Bytes f(BACKUP_HEADER, BACKUP_HEADER + sizeof BACKUP_HEADER);
  for (const Bytes& s : sections) f.insert(f.end(), s.begin(), s.end());
  return f;
}

// The sections of a file: type and body, in order.
std::vector<std::pair<uint16_t, Bytes>> sections_of(const Bytes& f) {
  std::vector<std::pair<uint16_t, Bytes>> out;
  for (size_t at = 6; at + 4 <= f.size();) {
    uint16_t type = uint16_t(f[at] << 8 | f[at + 1]);
    size_t n = size_t(f[at + 2] << 8 | f[at + 3]);
    out.push_back({type, Bytes(f.begin() + long(at + 4), f.begin() + long(at + 4 + n))});
    at += 4 + n;
  }
  return out;
}

Bytes build() {
  BackupFile f{};
  EXPECT_EQ(BackupBuildFile(&f), 0);
  Bytes v(f.data, f.data + f.length);
  BackupFreeFile(&f);
  return v;
}

int restore(const Bytes& f, BackupRestoreReport* r = nullptr) {
  BackupRestoreReport local{};
  return BackupRestoreFile(f.data(), uint32_t(f.size()), r != nullptr ? r : &local);
}

Board ip_board(uint32_t device = 10) {
  Board b;
  b.platform = 7;
  b.device_id = device;
  b.tags.push_back({80, {0x00, 0x0C, 0x4A, 0x12, 0x34, 0x56}});
  return b;
}

void set_clock() {
  OssiTimeval t{1798000000, 0};
  _OssiClockSetTOD(&t);
}

// The IP configuration stored before the start, as in the IP tests.
void store_server_flag(const Board& b) {
  apptest::run(b, [&] {
    static CnipConfigRecord rec;
    bootArg.uiDefIpAddr = 0xC0A801FE;
    bootArg.uiDefNetmask = 0xFFFFFF00;
    bootArg.uiDefGateway = 0xC0A801FE;
    uint32_t size = 0;
    ASSERT_EQ(OssiNvMemCreate(512, &size, 0), OSSI_OK);
    ASSERT_EQ(OssiNvMemMap(512, &rec, sizeof rec, OSSI_NVMEM_DIRECT, 0), OSSI_OK);
    CnipConfigDefaults(&rec);
    rec.flags |= CNIPCFG_CS;
    ASSERT_EQ(OssiNvMemSync(512), OSSI_OK);
  });
}

// Known settings of the CEA-852 device and the K852 location.
void set_device(const char* name, uint8_t flags) {
  cnip_dc dc{};
  ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
  std::strcpy(dc.name, name);
  dc.dev_flags = flags;
  dc.cs_ip = 0xC0A8010A;
  dc.cs_port = 1629;
  dc.eto = 7;
  dc.ato = 9;
  for (int i = 0; i < 16; ++i) dc.secret[i] = uint8_t(i + 1);
  ASSERT_EQ(cnip_ccrtr_config_set(pCnipCtx, &dc), 0);
  k852_dc k{};
  ASSERT_EQ(k852_be_config_get(cnipBeCtx, &k), 0);
  std::strcpy(k.location, "Hall 3");
  ASSERT_EQ(k852_be_config_set(cnipBeCtx, &k), 0);
}

void set_system() {
  deviceConfig.xcvr_cfg.backbone_mask = 0x02;
  deviceConfig.xcvr_cfg.backbone_id[1] = 5;
  std::memset(deviceConfig.password, 0, sizeof deviceConfig.password);
  std::strcpy(deviceConfig.password, "secret");
  deviceConfig.web_port = 8080;
}

const Bytes kSystemHead = hex("07 00 02 00 05 00 00 00 00 00 00 03 03 0E 00 00 00 00 00");
const Bytes kPassword = hex("73 65 63 72 65 74 00 00 00 00 00 00 00 00 00 00");
const Bytes kIpBody = cat({hex("00 00 00 00 00 00 00 C0 A8 01 FE FF FF FF 00 00 08"), text("newbrisa"),
                           hex("00 00 C0 A8 01 FE 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 29 00 08"),
                           text("newbrisa"), hex("2A 00 00 00 20")});

// The sections of a router without a server, byte for byte; then the
// same router as a switch (the switch flags join section 256).
TEST(Backup, SectionsOfARouterAndOfASwitch) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    set_system();
    set_device("rtrA", CNIP_DEV_MD5 | CNIP_DEV_ESCROW);
    const Bytes router = build();
    const Bytes expected = file({
        section(256, cat({kSystemHead, kPassword, hex("01 01 27 1F 90 01 2B 2C")})),
        section(512, kIpBody),
        section(768, cat({hex("03 C0 A8 01 0A 06 5D 00 04"), text("rtrA"), hex("07"),
                          hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 00 06"), text("Hall 3")})),
    });
    EXPECT_EQ(hx(router), hx(expected));
    auto s = sections_of(router);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].second.size(), 43u);

    // A switch: flags 0x0B (subnet/node and group learning, unknown
    // domains blocked); bit 2 (flooding) clear.
    deviceConfig.mode &= uint8_t(~DEVCFG_MODE_ROUTER);
    TavroSwConfig sw{};
    ASSERT_EQ(TavroSwGetConfig(&sw), 0);
    sw.flags = 0x0B;
    ASSERT_EQ(TavroSwSetConfig(&sw), 0);
    *appUpper.WebCsvDelim = ';';
    s = sections_of(build());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].second, cat({kSystemHead, kPassword, hex("00 00 01 01 00 27 1F 90 00 01 2B 3B")}));
    EXPECT_EQ(s[0].second.size(), 47u);
  });
}

// Restores of whole files on a router: what is taken, what is skipped,
// and files that are refused whole (nothing changes, not even the
// sections before the fault).
TEST(Backup, RestoreTakesValidFilesOnlyAndChangesNothingOtherwise) {
  apptest::run(ip_board(), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    const Bytes sys37 = section(256, cat({hex("03 00 00 00 00 00 00 00 00 00 00 03 03 0E 00 00 00 00 00"),
                                          Bytes(16, 0), hex("01 01")}));
    const Bytes ip = section(512, kIpBody);
    Bytes long_name = cat({hex("00 00 00 00 00 00 00 C0 A8 01 FE FF FF FF 00 01 00"), Bytes(256, 'h')});
    const struct {
      const char* what;
      Bytes file;
      int result;
    } cases[] = {
        {"the signature alone", file({}), BACKUP_APPLIED},
        {"another signature", hex("11 22 33 44 55 67"), BACKUP_INVALID},
        {"one byte after the last section", file({sys37, hex("00")}), BACKUP_INVALID},
        {"three bytes after the last section", file({sys37, hex("00 01 00")}), BACKUP_INVALID},
        {"a body past the end", file({sys37, hex("02 00 00 41 00")}), BACKUP_INVALID},
        {"an unknown section", file({section(0x0800, hex("AA BB")), sys37}), BACKUP_APPLIED},
        {"section 256 too short", file({section(256, Bytes(36, 0))}), BACKUP_INVALID},
        {"section 256 with a byte left over", file({section(256, cat({Bytes(sys37.begin() + 4, sys37.end()), hex("00")}))}),
         BACKUP_INVALID},
        {"a host name of 256 bytes", file({sys37, section(512, long_name)}), BACKUP_INVALID},
        {"five multicast addresses",
         file({sys37, section(512, hex("00 01 00 00 00 00 00 05 E0 00 00 01 E0 00 00 02 E0 00 00 03 E0 00 00 04 "
                                       "E0 00 00 05 00 00 00 00"))}),
         BACKUP_INVALID},
        {"a device name of 16 bytes", file({sys37, section(768, cat({hex("00 00 00 00 00 00 00 00 10"), Bytes(16, 'n'),
                                                                    hex("00 00")}))}),
         BACKUP_INVALID},
        {"a member name of 16 bytes", file({sys37, section(1280, cat({hex("C0 A8 01 03 06 5C 00 10"), Bytes(16, 'm')}))}),
         BACKUP_INVALID},
        {"a location without its bytes", file({sys37, section(768, hex("00 00 00 00 00 00 00 00 00 00 05 41"))}),
         BACKUP_INVALID},
    };
    for (const auto& c : cases) {
      if (c.result != BACKUP_APPLIED) {
        deviceConfig.web_port = 8080;
        deviceConfig.xcvr_cfg.source = 7;
      }
      BackupRestoreReport r{};
      EXPECT_EQ(restore(c.file, &r), c.result) << c.what << ": " << hx(c.file);
      if (c.result != BACKUP_APPLIED) {
        EXPECT_EQ(deviceConfig.web_port, 8080) << c.what;
        EXPECT_EQ(deviceConfig.xcvr_cfg.source, 7) << c.what;
      }
      EXPECT_EQ(r.duo_ignored, 0) << c.what;
      EXPECT_EQ(r.duo_missing, 0) << c.what;
    }

    // Section 256 of 37 bytes: no web part, no delimiter.
    deviceConfig.web_port = 8080;
    *appUpper.WebCsvDelim = ';';
    deviceConfig.xcvr_state.detected[0] = 10;
    deviceConfig.xcvr_state.downloaded[0] = 201;
    ASSERT_EQ(restore(file({sys37})), BACKUP_APPLIED);
    EXPECT_EQ(deviceConfig.web_port, 0);
    EXPECT_EQ(*appUpper.WebCsvDelim, ',');
    EXPECT_EQ(deviceConfig.xcvr_cfg.source, 3);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[0], 201u);
    EXPECT_EQ(deviceConfig.xcvr_select.selected[2], 2001u);
    EXPECT_EQ(deviceConfig.xcvr_state.detected[0], 0);  // loaded again at the next start
    EXPECT_EQ(deviceConfig.xcvr_state.downloaded[0], 0u);
    EXPECT_EQ(deviceConfig.mode & DEVCFG_MODE_ROUTER, DEVCFG_MODE_ROUTER);

    // The Brisa Duo's sections are skipped with the warning; the restore
    // succeeds.
    BackupRestoreReport r{};
    EXPECT_EQ(restore(file({section(1536, Bytes(59, 0)), section(1792, hex("00 00 00 00")), sys37}), &r),
              BACKUP_APPLIED);
    EXPECT_EQ(r.duo_ignored, 1);
    EXPECT_EQ(r.duo_missing, 0);

    // A restore of IP settings: DHCP takes the default address and keeps
    // the host name of the tagged part.
    ASSERT_EQ(restore(file({section(512, cat({hex("00 01 00 00 00 00 00 00 00 00 00 00 01 29 00 04"), text("dhcp"),
                                              hex("2A 00 00 00 20")}))})),
              BACKUP_APPLIED);
    EXPECT_EQ(CnipConfig.flags, CNIPCFG_DHCP | CNIPCFG_AUTO_NAT);
    EXPECT_EQ(CnipConfig.ip, 0xC0A801FEu);
    EXPECT_EQ(CnipConfig.netmask, 0xFFFFFF00u);
    EXPECT_EQ(CnipConfig.gateway, 0xC0A801FEu);
    EXPECT_STREQ(CnipConfig.host_name, "dhcp");
  });
}

// The first two DIP switches against the restored mode: when they do not
// agree, router mode and learning stop following them (config source
// bits 0 and 1 are cleared).
TEST(Backup, RestoredModeAgainstTheDipSwitches) {
  struct Case {
    uint8_t dips;    // switches 1 and 2
    bool router;     // restored
    uint8_t flags;   // restored switch flag bits 0-2
    bool agree;
  } cases[] = {
      {0, true, 0, true},  {0, false, 7, false}, {1, false, 4, true}, {1, false, 7, false},
      {2, false, 3, true}, {2, true, 0, false},  {3, false, 7, true}, {3, false, 3, false},
  };
  apptest::run(ip_board(), [&] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    for (const Case& c : cases) {
      hw::switches::set_dips(c.dips);
      Bytes body = cat({hex("07 FF 00 00 00 00 00 00 00 00 00 03 03 0E 00 00 00 00 00"), Bytes(16, 0)});
      body.push_back(c.router ? 1 : 0);
      if (c.router) {
        body.push_back(1);
      } else {
        body.push_back(0);
        for (int k = 0; k < 3; ++k) body.push_back((c.flags >> k) & 1);
      }
      ASSERT_EQ(restore(file({section(256, body)})), BACKUP_APPLIED);
      SCOPED_TRACE(testing::Message() << "dips " << int(c.dips) << " router " << c.router << " flags "
                                      << int(c.flags));
      EXPECT_EQ(deviceConfig.xcvr_cfg.source & 3, c.agree ? 3 : 0);
      EXPECT_EQ(deviceConfig.xcvr_cfg.source & 4, 4);  // no RS-485 port: bit 2 stays
      EXPECT_EQ((deviceConfig.mode & DEVCFG_MODE_ROUTER) != 0, c.router);
      if (!c.router) {
        TavroSwConfig sw{};
        ASSERT_EQ(TavroSwGetConfig(&sw), 0);
        EXPECT_EQ(sw.flags & 7, c.flags);
      }
    }
  });
}

// A router that is its channel's server: section 1024 and one 1280 per
// member of channel 0 (never the router's own device, never a member
// that registered by itself).  Restored into a new router with a server,
// the members but its own are replaced by the file's.
TEST(Backup, ServerSectionsAndTheirRestoreIntoANewRouter) {
  Board a = ip_board();
  a.backing_file = tavrotest::state_file("backup-a");
  store_server_flag(a);
  a.write_boot_flash = false;
  Bytes saved;
  apptest::run(a, [&] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    set_system();
    cnip_cs_chnl_info chnl{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
    chnl.md5 = 1;
    chnl.cto = 2000;
    chnl.ts_ip[0] = 0xC0A80101;
    chnl.ts_port[0] = 123;
    std::memset(chnl.secret, 0x5A, sizeof chnl.secret);
    std::strcpy(chnl.name, "hall");
    ASSERT_GE(cnip_cs_chnl_set(pCsCtx, 0, &chnl), 0);
    cnip_cs_member_info m{};
    m.ip = 0xC0A80103;
    m.port = 1628;
    std::strcpy(m.name, "B");
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &m), 0);
    cnip_cs_member_info c{};
    c.ip = 0xC0A80104;
    c.port = 1628;
    c.nat_ip = 0x0A000001;
    std::strcpy(c.name, "C");
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &c), 0);
    ASSERT_GE(cnip_cs_member_enable(pCsCtx, c.uid, 0), 0);
    cnip_cs_member_info auto_member{};
    auto_member.ip = 0xC0A80105;
    auto_member.port = 1628;
    auto_member.flags = CNIP_CSDEV_AUTO;
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &auto_member), 0);
    k852_dc k{};
    ASSERT_EQ(k852_be_config_get(cnipBeCtx, &k), 0);
    std::strcpy(k.location, "Hall 3");
    ASSERT_EQ(k852_be_config_set(cnipBeCtx, &k), 0);

    saved = build();
    auto s = sections_of(saved);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].first, 256);
    EXPECT_EQ(s[1].first, 512);
    EXPECT_EQ(s[1].second[5], 1);  // the server flag
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    EXPECT_EQ(s[2].first, 1024);
    EXPECT_EQ(hx(s[2].second), hx(cat({hex("01 02 00 00 07 D0 C0 A8 01 01 00 7B 00 00 00 00 00 00"), Bytes(16, 0x5A),
                                hex("00 04"), text("hall"), {dc.dev_flags}, {0, uint8_t(std::strlen(dc.name))},
                                text(dc.name), {dc.eto, dc.ato}, hex("00 06"), text("Hall 3")})));
    EXPECT_EQ(dc.dev_flags, CNIP_DEV_ESCROW | CNIP_DEV_AGGREGATION);
    EXPECT_EQ(s[3].first, 1280);
    EXPECT_EQ(Bytes(s[3].second.begin(), s[3].second.end() - 4), cat({hex("C0 A8 01 03 06 5C 00 01"), text("B"),
                                                                      hex("28 00 00 00 00")}));
    EXPECT_EQ(s[4].first, 1280);
    EXPECT_EQ(Bytes(s[4].second.begin(), s[4].second.begin() + 8), hex("C0 A8 01 04 06 5C 00 01"));
    EXPECT_EQ(Bytes(s[4].second.end() - 9, s[4].second.end()), hex("28 0A 00 00 01 00 00 00 04"));  // disabled

    // A device section beside a running server is not for this router.
    Bytes cc = file({section(768, cat({hex("00 00 00 00 00 00 00 00 00 00 00")}))});
    EXPECT_EQ(restore(cc), BACKUP_NOT_APPLICABLE);
  });
  std::remove(a.backing_file.c_str());

  // A new router whose own server has a member of its own: the file's
  // members replace it.
  Board d = ip_board();
  d.backing_file = tavrotest::state_file("backup-d");
  store_server_flag(d);
  d.write_boot_flash = false;
  apptest::run(d, [&] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    cnip_cs_member_info x{};
    x.ip = 0xC0A80109;
    x.port = 1628;
    std::strcpy(x.name, "X");
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &x), 0);
    BackupRestoreReport r{};
    ASSERT_EQ(restore(saved, &r), BACKUP_APPLIED);
    EXPECT_STREQ(deviceConfig.password, "secret");
    EXPECT_EQ(deviceConfig.web_port, 8080);
    ASSERT_NE(pCsCtx, nullptr);
    cnip_cs_chnl_info chnl{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
    EXPECT_STREQ(chnl.name, "hall");
    EXPECT_EQ(chnl.cto, 2000u);
    EXPECT_EQ(chnl.md5, 1);
    EXPECT_EQ(chnl.members, 3);
    std::vector<std::string> names;
    cnip_cs_member_index* list = nullptr;
    ASSERT_GE(cnip_cs_chnl_index_get(pCsCtx, 0, &list), 0);
    for (uint32_t i = 0; i < list->count; ++i) {
      cnip_cs_member_info m{};
      ASSERT_GE(cnip_cs_member_get(pCsCtx, list->entries[i].uid, &m), 0);
      names.push_back(m.name);
      if (std::string(m.name) == "C") {
        EXPECT_EQ(m.cfg_state, CNIP_CS_CFG_DISABLED);
      }
    }
    cnip_cs_chnl_index_free(list);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_NE(std::find(names.begin(), names.end(), "B"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "C"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "X"), names.end());
    k852_dc k{};
    ASSERT_EQ(k852_be_config_get(cnipBeCtx, &k), 0);
    EXPECT_STREQ(k.location, "Hall 3");
    cnip_dc dc{};
    ASSERT_EQ(cnip_ccrtr_config_get(pCnipCtx, &dc), 0);
    EXPECT_EQ(dc.dev_flags & CNIP_DEV_MD5, CNIP_DEV_MD5);
    EXPECT_EQ(dc.secret[0], 0x5A);
  });
  std::remove(d.backing_file.c_str());
}

// A file the server refuses in part: its sections parse, but a member
// section names a member the server would refuse (the address of one
// before it, the router's own, no port) or there are more than a channel
// holds.  Nothing changes, not even the sections before it, and the
// report names the member section.
TEST(Backup, AFileTheServerRefusesInPartChangesNothing) {
  Board a = ip_board();
  a.backing_file = tavrotest::state_file("backup-refused");
  store_server_flag(a);
  a.write_boot_flash = false;
  apptest::run(a, [&] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    ASSERT_NE(pCsCtx, nullptr);
    cnip_cs_member_info b{};
    b.ip = 0xC0A80103;
    b.port = 1628;
    std::strcpy(b.name, "B");
    ASSERT_GE(cnip_cs_member_add(pCsCtx, 0, &b), 0);
    const Bytes saved = build();
    auto s = sections_of(saved);
    ASSERT_EQ(s.size(), 4u);  // 256, 512, 1024, 1280 B
    // The file changes the web port, the channel's name and adds members.
    Bytes system = s[0].second;
    Bytes cs = s[2].second;
    auto member = [](const char* ip4, uint16_t port, const char* name) {
      Bytes body = hex(ip4);
      body.push_back(uint8_t(port >> 8));
      body.push_back(uint8_t(port));
      body.push_back(0);
      body.push_back(uint8_t(std::strlen(name)));
      Bytes t = text(name);
      body.insert(body.end(), t.begin(), t.end());
      return section(1280, body);
    };
    const size_t port_at = system.size() - 5;  // 0x27, the web port, the router flag, 0x2B, the delimiter
    ASSERT_EQ(system[port_at - 1], 0x27);
    system[port_at] = 0x1F;
    system[port_at + 1] = 0x90;  // 8080
    const Bytes head = cat({section(256, system), section(512, s[1].second), section(1024, cs),
                            member("C0 A8 01 03", 1628, "B"), member("C0 A8 01 07", 1628, "D")});
    const uint32_t eth0 = CnipEth0Address();
    const Bytes own = {uint8_t(eth0 >> 24), uint8_t(eth0 >> 16), uint8_t(eth0 >> 8), uint8_t(eth0)};
    struct Case {
      const char* what;
      Bytes refused;
    } cases[] = {
        {"twice the address of D", member("C0 A8 01 07", 1628, "D2")},
        {"the router's own address", section(1280, cat({own, hex("06 5C 00 03"), text("own")}))},
        {"no port", member("C0 A8 01 08", 0, "E")},
    };
    const uint16_t port_before = deviceConfig.web_port;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Bytes f = file({head, c.refused});
      BackupRestoreReport r{};
      EXPECT_EQ(BackupCheckFile(f.data(), uint32_t(f.size()), &r), BACKUP_NOT_APPLIED);
      EXPECT_EQ(restore(f, &r), BACKUP_NOT_APPLIED);
      EXPECT_EQ(r.refused_type, 1280);
      EXPECT_EQ(r.refused_number, 3u);
      EXPECT_EQ(r.refused_offset, uint32_t(f.size() - c.refused.size()));
      EXPECT_EQ(deviceConfig.web_port, port_before);
      ASSERT_NE(pCsCtx, nullptr);
      cnip_cs_chnl_info chnl{};
      ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
      EXPECT_EQ(chnl.members, 2);  // the router's own and B, as before
    }
    // The file without the refused section is taken whole.
    BackupRestoreReport r{};
    ASSERT_EQ(restore(file({head}), &r), BACKUP_APPLIED);
    EXPECT_EQ(r.refused_type, 0);
    EXPECT_EQ(deviceConfig.web_port, 8080);
    cnip_cs_chnl_info chnl{};
    ASSERT_GE(cnip_cs_chnl_get(pCsCtx, 0, &chnl), 0);
    EXPECT_EQ(chnl.members, 3);
  });
  std::remove(a.backing_file.c_str());
}

// The Brisa Duo writes the diagnostic node's section and the
// device-monitor list after the others, and restores them; a file
// without them restores with the warning that they were missing.
TEST(Backup, DiagnosticNodeSectionsOnTheBrisaDuo) {
  static std::vector<AppRedMonEntry> stored;
  static Bytes node_body;
  apptest::run(ip_board(16), [] {
    set_clock();
    ASSERT_TRUE(apptest::start_product());
    stored = {{1, 6, 3, {}, "node 3/3"}, {2, 0, 4, {1, 2, 3, 4, 5, 6}, "by id"}};
    appUpper.RedNodeBackup = [](uint8_t* buffer, uint32_t size) -> int {
      if (size < 63) return -1;
      BackupMarker(buffer, 1536, 59);
      for (int i = 0; i < 59; ++i) buffer[4 + i] = uint8_t(i);
      return 63;
    };
    appUpper.RedNodeRestore = [](const uint8_t* body, uint32_t length) -> int {
      node_body.assign(body, body + length);
      return 0;
    };
    // This node takes every body and every list (the image's checks may be
    // linked in: they are not this node's).
    appUpper.RedNodeRestoreCheck = [](const uint8_t*, uint32_t) -> int { return 0; };
    appUpper.RedMonObjCheckNodeList = [](const AppRedMonEntry*) -> int { return 0; };
    appUpper.RedMonObjGetNodeList = [](AppRedMonEntry* list) -> int {
      for (size_t i = 0; i < stored.size(); ++i) list[i] = stored[i];
      return 0;
    };
    appUpper.RedMonObjSetNodeList = [](const AppRedMonEntry* list) -> int {
      stored.clear();
      for (uint32_t i = 0; i < APP_RED_MON_ENTRIES && list[i].type != 0; ++i) stored.push_back(list[i]);
      return 0;
    };
    const Bytes f = build();
    auto s = sections_of(f);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[3].first, 1536);
    EXPECT_EQ(s[3].second.size(), 59u);
    EXPECT_EQ(s[4].first, 1792);
    Bytes name1(16, 0), name2(16, 0);
    std::memcpy(name1.data(), "node 3/3", 8);
    std::memcpy(name2.data(), "by id", 5);
    EXPECT_EQ(s[4].second, cat({hex("00 00 00 02 01 03 03 00 00 00 00 00"), name1, hex("02 04 01 02 03 04 05 06"),
                                name2}));

    stored.clear();
    BackupRestoreReport r{};
    ASSERT_EQ(restore(f, &r), BACKUP_APPLIED);
    EXPECT_EQ(r.duo_missing, 0);
    EXPECT_EQ(node_body.size(), 59u);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].node, 6);
    EXPECT_STREQ(stored[1].name, "by id");

    // An empty list empties it; a file without the node's sections warns.
    EXPECT_EQ(restore(file({section(1792, hex("00 00 00 00"))}), &r), BACKUP_APPLIED);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(r.duo_missing, 1);
    // Lists the restore refuses: a length that is not the count's, a
    // count above 128, an entry type it does not know.
    const Bytes entry = cat({hex("01 03 03 00 00 00 00 00"), Bytes(16, 'n')});
    Bytes big = hex("00 00 00 81");
    for (int i = 0; i < 129; ++i) big.insert(big.end(), entry.begin(), entry.end());
    for (const Bytes& body : {cat({hex("00 00 00 02"), entry}), big, cat({hex("00 00 00 01 03"), Bytes(23, 0)})}) {
      stored = {{1, 2, 1, {}, "kept"}};
      EXPECT_EQ(restore(file({section(1792, body)})), BACKUP_INVALID);
      EXPECT_EQ(stored.size(), 1u);
    }
    // Without the diagnostic node the sections cannot be applied.
    appUpper.RedNodeRestore = nullptr;
    EXPECT_EQ(restore(f), BACKUP_NOT_APPLICABLE);
    // A writer that fails gives no file at all, never a short one.
    appUpper.RedMonObjGetNodeList = [](AppRedMonEntry*) -> int { return 22; };
    BackupFile none{};
    EXPECT_EQ(BackupBuildFile(&none), -1);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(none.length, 0u);
    appUpper.RedNodeBackup = nullptr;
    appUpper.RedMonObjGetNodeList = nullptr;
    appUpper.RedMonObjSetNodeList = nullptr;
  });
}

}  // namespace

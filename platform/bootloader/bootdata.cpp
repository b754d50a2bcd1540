#include "platform/bootloader/bootdata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/hw/bus_model.h"

namespace bootloader {
namespace {

// ------------------------------------------------------------------ bytes

void put32l(std::vector<uint8_t>& v, uint32_t off, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[off + i] = uint8_t(x >> (8 * i));
}
void put32b(std::vector<uint8_t>& v, uint32_t off, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[off + i] = uint8_t(x >> (24 - 8 * i));
}
uint32_t get32b(const std::vector<uint8_t>& v, uint32_t off) {
  return uint32_t(v[off]) << 24 | uint32_t(v[off + 1]) << 16 | uint32_t(v[off + 2]) << 8 | v[off + 3];
}
void app32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void app16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// ------------------------------------------------------------------ description

// The keys the boot data reads, with the values used when the description
// does not carry them (see board_keys.txt).
struct KeyDefault {
  const char* key;
  const char* def;
};
constexpr KeyDefault kDefaults[] = {
    {"device_id", "10"},
    {"platform", "7"},
    {"vendor_id", "1"},
    {"serial", "auto"},
    {"ip", "127.0.0.2"},
    {"mac", "00:0c:4a:00:00:01"},
    {"ram_mb", "32"},
    {"bootloader_flags", "0x90"},
    {"bootloader_flags0", "0"},
    {"dip_switches", "0"},
    {"rtc_mode", "0"},
    {"k852_vendor_code", "0x0852"},
    {"port_xcvr_type", "4"},
    {"port_xcvr_port", "1"},
    {"xcvr_default", "0"},
    {"usr1_sectors", "0"},
    {"flash_device", "0x000122D8"},
};

std::string value(const BoardDesc& d, const char* key) {
  const std::string& v = d.str(key);
  if (!v.empty()) return v;
  for (const KeyDefault& k : kDefaults) {
    if (std::strcmp(k.key, key) == 0) return k.def;
  }
  return "";
}

uint32_t number(const BoardDesc& d, const char* key) {
  std::string v = value(d, key);
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (v.empty() || *end != '\0') return 0;
  return uint32_t(n);
}

std::vector<uint8_t> mac_bytes(const BoardDesc& d) {
  std::string m = value(d, "mac");
  std::vector<uint8_t> out(6, 0);
  for (size_t i = 0; i < 6 && i * 3 + 1 < m.size(); ++i) {
    out[i] = uint8_t(std::strtoul(m.substr(i * 3, 2).c_str(), nullptr, 16));
  }
  return out;
}


// The serial number of a board that has none of its own: the form the
// image reads, with its host address in the last eight digits, so that
// boards side by side are told apart.
std::string serial_of_address(const std::string& ip) {
  uint32_t a = 0;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = ip.find('.', at);
    a = a << 8 | (uint32_t(std::strtoul(ip.substr(at, dot - at).c_str(), nullptr, 10)) & 0xFF);
    at = dot == std::string::npos ? ip.size() : dot + 1;
  }
  char s[24];
  std::snprintf(s, sizeof s, "000000-0000%08X", unsigned(a));
  return s;
}

std::vector<uint8_t> u16v(uint32_t x) {
  std::vector<uint8_t> v;
  app16(v, x);
  return v;
}
std::vector<uint8_t> u32v(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> v;
  for (uint32_t w : words) app32(v, w);
  return v;
}

// A node id: the MAC address as a 48-bit number plus a device offset, then
// the count of consecutive ids the device and its sub-ports use.
std::vector<uint8_t> node_id(const std::vector<uint8_t>& mac, uint32_t add, uint8_t count) {
  uint64_t n = 0;
  for (uint8_t b : mac) n = n << 8 | b;
  n = (n + add) & 0xFFFFFFFFFFFFull;
  std::vector<uint8_t> v(8, 0);
  for (int i = 0; i < 6; ++i) v[i] = uint8_t(n >> (40 - 8 * i));
  v[6] = count;
  return v;
}

constexpr uint32_t kSys0 = 0x53595330;  // "SYS0"
constexpr uint32_t kUsr1 = 0x55535231;  // "USR1"
constexpr uint32_t kHeaderLength = 128;
constexpr uint32_t kTagAreaInSector = 4096;  // tag area of the boot sector

// The running image occupies sector 1.
uint32_t image_offset(const FlashGeometry& geo) { return geo.offset(1); }

}  // namespace

uint32_t chip_ports(uint32_t platform) {
  switch (platform) {
    case 8:
    case 15:
      return 5;
    case 11:
    case 18:
      return 4;
    default:
      return 2;
  }
}

// Off the chip, beside the two on-chip controllers, on vectors the board
// leaves free.
OffChipPort off_chip_port(uint32_t k) {
  static constexpr uint32_t kVectors[3] = {24, 26, 27};
  return {0x80002000u + 0x1000u * k, kVectors[k < 3 ? k : 2]};
}

uint32_t FlashGeometry::offset(uint32_t sector) const {
  uint32_t o = 0;
  for (uint32_t i = 0; i < sector && i < sector_sizes.size(); ++i) o += sector_sizes[i];
  return o;
}

FlashGeometry geometry_of(const hw::norflash::Chip* chip) {
  FlashGeometry g;
  g.sector_sizes.clear();
  uint32_t n = hw::norflash::sector_count(chip);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t end = i + 1 < n ? hw::norflash::sector_offset(chip, i + 1) : hw::norflash::size(chip);
    g.sector_sizes.push_back(end - hw::norflash::sector_offset(chip, i));
  }
  return g;
}

uint32_t tag_area_address(const BoardDesc& desc) {
  uint32_t mb = number(desc, "ram_mb");
  if (mb == 0) mb = 32;
  return kRamBase + (mb << 20) - kTagAreaSize;
}

// ------------------------------------------------------------------ KBF1

std::vector<uint8_t> make_image_data(const ImageIdentity& id, uint32_t length) {
  std::string text = id.name + " firmware image " + std::to_string(id.version >> 24) + "." +
                     std::to_string((id.version >> 16) & 0xFF) + "." + std::to_string((id.version >> 8) & 0xFF) +
                     " (" + id.build_tag + ")";
  std::vector<uint8_t> data(length, 0);
  std::memcpy(data.data(), text.data(), std::min<size_t>(text.size(), length));
  // The rest is a pattern seeded by the text, so that the data (and with it
  // the build id) differs between builds.
  uint32_t x = kbf_crc(0xFFFFFFFF, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (size_t i = text.size() + 1; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = uint8_t(x >> 16);
  }
  return data;
}

std::vector<uint8_t> make_kbf_image(const ImageIdentity& id, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> img(kHeaderLength, 0);
  put32l(img, 0, 0xA3D0FC18);
  std::memcpy(img.data() + 4, "KBF1", 4);
  img[8] = 1;
  img[10] = uint8_t(kHeaderLength);
  img[11] = uint8_t(kHeaderLength >> 8);
  put32l(img, 16, id.priority);
  put32l(img, 20, id.timestamp);
  put32l(img, 24, uint32_t(data.size()));
  put32l(img, 28, ~kbf_crc(0xFFFFFFFF, data.data(), data.size()));
  put32l(img, 32, id.version);
  std::memcpy(img.data() + 40, id.name.data(), std::min<size_t>(id.name.size(), 31));
  put32l(img, kHeaderLength - 4, ~kbf_crc(0xFFFFFFFF, img.data(), kHeaderLength - 4));
  img.insert(img.end(), data.begin(), data.end());
  return img;
}

// ------------------------------------------------------------------ tags

std::vector<Tag> board_tags(const BoardDesc& desc, const FlashGeometry& geo) {
  std::vector<Tag> t;
  uint32_t platform = number(desc, "platform");
  t.push_back({1, u16v(number(desc, "vendor_id"))});
  t.push_back({2, u16v(number(desc, "device_id"))});
  uint32_t flags1 = (number(desc, "bootloader_flags") & ~0x7F00u) | (number(desc, "dip_switches") & 0x7F) << 8;
  t.push_back({7, u32v({number(desc, "bootloader_flags0"), flags1})});
  t.push_back({8, u32v({0})});
  t.push_back({9, u32v({geo.sector_sizes[0]})});
  // Primary firmware area from sector 1; the further area spared by the
  // primary-image eraser is the boot loader's own sector.
  t.push_back({11, u32v({image_offset(geo), 0})});
  t.push_back({12, u32v({geo.size() - image_offset(geo), geo.sector_sizes[0]})});
  std::string serial = value(desc, "serial");
  if (serial == "auto") serial = serial_of_address(value(desc, "ip"));
  std::vector<uint8_t> sv(serial.begin(), serial.end());
  sv.push_back(0);
  t.push_back({14, sv});
  t.push_back({15, u16v(platform)});

  std::vector<uint8_t> mac = mac_bytes(desc);
  uint32_t ports = chip_ports(platform);
  for (uint32_t k = 0; k < ports; ++k) t.push_back({48 + k, node_id(mac, 0x10 * (k + 1), 3)});
  // The controllers of ports 3 and on are off the chip: tags 32 and on
  // tell where (base, a reserved word, kind 5, vector).
  for (uint32_t k = 2; k < ports; ++k) {
    const OffChipPort o = off_chip_port(k - 2);
    t.push_back({32 + (k - 2), u32v({o.base, 0, 5, o.vector})});
  }
  t.push_back({64, node_id(mac, 0x60, 4)});
  t.push_back({72, node_id(mac, 0x70, 7)});
  t.push_back({80, mac});

  // Flash device description: every sector usable by file systems.
  uint32_t n = geo.sectors();
  uint32_t bitmap_bytes = (n + 7) / 8;
  std::vector<uint8_t> fd = u32v({0, kBootFlashBase});
  fd.push_back(uint8_t(bitmap_bytes));
  for (uint32_t i = 0; i < bitmap_bytes; ++i) {
    uint32_t left = n - i * 8;
    fd.push_back(left >= 8 ? 0xFF : uint8_t(0xFF << (8 - left)));
  }
  t.push_back({96, fd});

  // Partition table: "SYS0" on the lower sectors, "USR1" on the upper ones
  // (by default the upper half).  The boot sector and the image sectors are
  // taken out by the partition table itself.
  uint32_t usr1 = number(desc, "usr1_sectors");
  if (usr1 == 0 || usr1 >= n - 2) usr1 = n / 2;
  uint32_t split = n - usr1;  // first USR1 sector
  std::vector<uint8_t> pt = {2, 0, 0, 0};
  auto entry = [&pt](uint32_t id, uint32_t first, uint32_t last) {
    app32(pt, id);
    app32(pt, kBootFlashBase);
    app16(pt, first);
    app16(pt, last);
    app16(pt, first);
    app16(pt, last);
  };
  entry(kSys0, 1, split - 1);
  entry(kUsr1, split, n - 1);
  t.push_back({104, pt});
  std::vector<uint8_t> pf = {2, 0, 0, 0};
  for (uint32_t id : {kSys0, kUsr1}) {
    app32(pf, id);
    app32(pf, 0);
    app32(pf, 0);
    app32(pf, 0);
  }
  t.push_back({108, pf});

  std::vector<uint8_t> xd;
  for (int i = 0; i < 8; ++i) app32(xd, number(desc, "xcvr_default"));
  t.push_back({516, xd});
  t.push_back({517, u32v({number(desc, "rtc_mode")})});
  t.push_back({521, u32v({number(desc, "k852_vendor_code")})});
  for (auto [tag, key] : {std::pair<uint32_t, const char*>{519, "port_avail"}, {520, "port_mni"}}) {
    std::vector<uint8_t> b;
    if (parse_bytes(value(desc, key), &b) && !b.empty()) t.push_back({tag, b});
  }
  for (uint32_t k = 0; k < ports; ++k) {
    std::vector<uint8_t> x = {0, uint8_t(number(desc, "port_xcvr_port"))};
    app32(x, number(desc, "port_xcvr_type"));
    t.push_back({2048 + k, x});
  }
  return t;
}

Tag running_image_tag(uint32_t image_no, uint32_t header_offset) {
  std::vector<uint8_t> v(8, 0);
  v[1] = uint8_t(image_no);
  put32l(v, 4, header_offset);
  return {17, v};
}

bool make_tag_block(const std::vector<Tag>& tags, std::vector<uint8_t>* area, uint32_t length) {
  if (length < 16) return false;
  area->assign(length, 0xFF);
  put32l(*area, 0, 0x0F080000);
  put32l(*area, 4, 0x4E8C06D2);
  put32l(*area, 8, 0x91A5F3B7);
  uint32_t used = 12;
  for (const auto& [id, data] : tags) {
    if (data.size() > 255) return false;
    uint32_t size = 4 + ((uint32_t(data.size()) + 3) & ~3u);
    if (used + size + 4 > length - 16) return false;  // room for the end mark, as the firmware's writers keep
    put32l(*area, used, 0x0F000000u | uint32_t(data.size()) << 16 | id);
    if (!data.empty()) std::memcpy(area->data() + used + 4, data.data(), data.size());
    used += size;
  }
  std::memset(area->data() + length - 4, 0, 4);
  return true;
}

std::vector<uint8_t> make_boot_sector(const std::vector<Tag>& tags, uint32_t sector_size) {
  std::vector<uint8_t> s(sector_size, 0xFF);
  // The boot loader's code: a branch over its text (the first byte carries
  // 0xE in its high nibble, as every boot-loader image does).
  static const char kText[] = "Brisa boot loader (simulated board)";
  s[0] = 0xEA;
  s[1] = 0x00;
  s[2] = 0x00;
  s[3] = 0x0E;
  std::memcpy(s.data() + 8, kText, sizeof kText);
  uint32_t t = sector_size - 16 - kTagAreaInSector;
  std::vector<uint8_t> block;
  make_tag_block(tags, &block, kTagAreaInSector);
  std::memcpy(s.data() + t, block.data(), block.size());
  // Version-2 trailer, big-endian: a word that is not all ones (the boot
  // loader's own version), the tag-area offset, the version byte and the
  // XOR of the words before the tag area.
  put32b(s, sector_size - 16, 0x00010000);
  put32b(s, sector_size - 12, t);
  s[sector_size - 8] = 2;
  s[sector_size - 7] = 0;
  s[sector_size - 6] = 0;
  s[sector_size - 5] = 0;
  uint32_t x = 0;
  for (uint32_t o = 0; o < t; o += 4) x ^= get32b(s, o);
  put32b(s, sector_size - 4, x);
  return s;
}

std::vector<uint8_t> make_boot_flash(const BoardDesc& desc, const FlashGeometry& geo, const ImageIdentity& id) {
  std::vector<uint8_t> flash(geo.size(), 0xFF);
  std::vector<uint8_t> boot = make_boot_sector(board_tags(desc, geo), geo.sector_sizes[0]);
  std::memcpy(flash.data(), boot.data(), boot.size());
  std::vector<uint8_t> img = make_kbf_image(id, make_image_data(id, 4096 - kHeaderLength));
  std::memcpy(flash.data() + image_offset(geo), img.data(), img.size());
  return flash;
}

std::vector<uint8_t> make_ram_tag_area(const BoardDesc& desc, const FlashGeometry& geo, uint32_t image_no,
                                       uint32_t header_offset) {
  std::vector<Tag> tags = board_tags(desc, geo);
  tags.push_back(running_image_tag(image_no, header_offset == kFirstImage ? image_offset(geo) : header_offset));
  std::vector<uint8_t> area;
  if (!make_tag_block(tags, &area, kTagAreaSize)) area.clear();
  return area;
}

// ------------------------------------------------------------------ power-on

namespace {
std::vector<uint8_t> g_tag_bytes;
hw::Ram g_tag_ram{nullptr, 0};
uint32_t g_tag_base = 0;
}  // namespace

bool prepare_boot_data(const BoardDesc& desc, const std::string& state_dir, hw::norflash::Chip* boot_flash,
                       std::string* error, BootChoice* choice) {
  if (boot_flash == nullptr) {
    *error = "no boot flash for the boot data";
    return false;
  }
  FlashGeometry geo = geometry_of(boot_flash);
  if (geo.sectors() < 4 || geo.sector_sizes[0] < 4096 + 16 + 64 || geo.sector_sizes[1] < 4096) {
    *error = "the boot flash is too small for a boot sector, an image and two partitions";
    return false;
  }
  std::string marker = state_dir + "/bootdata";
  struct stat st{};
  if (stat(marker.c_str(), &st) != 0) {
    std::vector<uint8_t> flash = make_boot_flash(desc, geo, ImageIdentity{});
    hw::norflash::poke(boot_flash, 0, flash.data(), flash.size());
    std::ofstream m(marker);
    m << "boot flash written for device " << value(desc, "device_id") << ", platform " << value(desc, "platform")
      << "\n";
    if (!m) {
      *error = "cannot write " + marker;
      return false;
    }
  }
  // The image to start, at every power-on and reset.
  BootChoice local;
  BootChoice& chosen = choice != nullptr ? *choice : local;
  chosen = BootChoice{};
  uint32_t image_no = 1;
  uint32_t header = image_offset(geo);
  if (number(desc, "bootloader_flags0") & 1) {
    chosen.checked = false;
  } else {
    chosen = choose_image(boot_flash);
    if (chosen.chosen >= 0) {
      image_no = chosen.images[size_t(chosen.chosen)].number;
      header = chosen.images[size_t(chosen.chosen)].offset;
    }
  }
  release_boot_data();
  g_tag_bytes = make_ram_tag_area(desc, geo, image_no, header);
  if (g_tag_bytes.size() != kTagAreaSize) {
    *error = "the board's system tags do not fit the boot loader's 1024-byte RAM area";
    return false;
  }
  g_tag_ram = hw::Ram{g_tag_bytes.data(), kTagAreaSize};
  g_tag_base = tag_area_address(desc);
  hw::bus_map(g_tag_base, kTagAreaSize, &hw::kRamOps, &g_tag_ram, "boot loader tag area");
  return true;
}

hw::norflash::Chip* attach_boot_flash(const BoardDesc& desc, const std::string& state_dir, std::string* error,
                                      BootChoice* choice) {
  uint32_t codes = number(desc, "flash_device");
  hw::norflash::Config cfg;
  if (!hw::norflash::preset(uint16_t(codes >> 16), uint16_t(codes), &cfg)) {
    *error = "flash_device " + value(desc, "flash_device") + " is not a flash chip the drivers know";
    return nullptr;
  }
  cfg.base = kBootFlashBase;
  cfg.backing_file = state_dir + "/bootflash.bin";
  hw::norflash::Chip* chip = hw::norflash::attach(cfg);
  if (chip == nullptr) {
    *error = "cannot attach the boot flash (" + cfg.backing_file + ")";
    return nullptr;
  }
  if (!prepare_boot_data(desc, state_dir, chip, error, choice)) {
    hw::norflash::detach(chip);
    return nullptr;
  }
  return chip;
}

void release_boot_data() {
  if (g_tag_base != 0) hw::bus_unmap(g_tag_base);
  g_tag_base = 0;
}

}  // namespace bootloader

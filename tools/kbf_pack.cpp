// kbf-pack: makes a KBF1 firmware image from a file, for the serial
// download (sdt-send), the firmware push or the download management.
//
//   kbf-pack [--name NAME] [--version X.Y.Z] [--priority N] [--timestamp SECONDS] INPUT OUTPUT
//
// Without --timestamp the image carries the build's own time stamp.
//
// The image is a 128-byte header (magic, "KBF1", the header length, the
// priority, the timestamp, the data length, the data CRC, the version and
// the name, then the header CRC; all little-endian) followed by the file's
// bytes.  The boot loader starts the valid image of highest priority, the
// later one in the flash on a tie; the data CRC becomes the firmware's
// build id.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brisa_build_stamp.h"

namespace {

constexpr uint32_t kMagic = 0xA3D0FC18;
constexpr uint32_t kHeaderLength = 128;
constexpr uint32_t kNameLength = 32;

// The image format's CRC: polynomial 0x04C11DB7, most significant bit
// first, each table entry made with nine shift steps; stored complemented.
uint32_t crc(uint32_t reg, const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t r = v << 24;
      for (int step = 0; step < 9; ++step) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      table[v] = r;
    }
    made = true;
  }
  for (size_t i = 0; i < n; ++i) reg = table[(reg >> 24) ^ p[i]] ^ (reg << 8);
  return reg;
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: kbf-pack [--name NAME] [--version X.Y.Z] [--priority N] [--timestamp SECONDS] INPUT OUTPUT\n"
               "Makes a KBF1 firmware image of INPUT.  Defaults: the name \"Brisa\", version 1.0.0,\n"
               "priority 1, the time stamp of this build (%lu; see the README).\n"
               "The name has at most 31 characters.\n",
               (unsigned long)BRISA_BUILD_STAMP);
}

bool parse_version(const std::string& s, uint32_t* out) {
  unsigned a = 0, b = 0, c = 0;
  char extra = 0;
  if (std::sscanf(s.c_str(), "%u.%u.%u%c", &a, &b, &c, &extra) != 3 || a > 255 || b > 255 || c > 255) return false;
  *out = a << 24 | b << 16 | c << 8;
  return true;
}

bool parse_u32(const std::string& s, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "Brisa";
  uint32_t version = 0x01000000;
  uint32_t priority = 1;
  uint32_t timestamp = BRISA_BUILD_STAMP;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kbf-pack: %s needs %s\n", a.c_str(), what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--name") {
      name = value("a name");
      if (name.size() >= kNameLength) {
        std::fprintf(stderr, "kbf-pack: the name \"%s\" is longer than %u characters\n", name.c_str(), kNameLength - 1);
        return 2;
      }
    } else if (a == "--version") {
      std::string v = value("X.Y.Z");
      if (!parse_version(v, &version)) {
        std::fprintf(stderr, "kbf-pack: --version %s: expected X.Y.Z with numbers up to 255\n", v.c_str());
        return 2;
      }
    } else if (a == "--priority" || a == "--timestamp") {
      std::string v = value("a number");
      if (!parse_u32(v, a == "--priority" ? &priority : &timestamp)) {
        std::fprintf(stderr, "kbf-pack: %s %s: not a 32-bit number\n", a.c_str(), v.c_str());
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "kbf-pack: unknown option %s (try --help)\n", a.c_str());
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) {
    usage(stderr);
    return 2;
  }
  std::vector<uint8_t> data;
  if (!read_file(files[0], &data)) {
    std::fprintf(stderr, "kbf-pack: cannot read %s: %s\n", files[0].c_str(), std::strerror(errno));
    return 1;
  }
  if (data.size() > 0xFFFFFFFFu - kHeaderLength) {
    std::fprintf(stderr, "kbf-pack: %s is too large for an image\n", files[0].c_str());
    return 1;
  }
  std::vector<uint8_t> img(kHeaderLength, 0);
  put32(img, 0, kMagic);
  std::memcpy(img.data() + 4, "KBF1", 4);
  img[8] = 1;
  img[10] = uint8_t(kHeaderLength);
  img[11] = uint8_t(kHeaderLength >> 8);
  put32(img, 16, priority);
  put32(img, 20, timestamp);
  put32(img, 24, uint32_t(data.size()));
  uint32_t data_crc = ~crc(0xFFFFFFFF, data.data(), data.size());
  put32(img, 28, data_crc);
  put32(img, 32, version);
  std::memcpy(img.data() + 40, name.data(), name.size());
  put32(img, kHeaderLength - 4, ~crc(0xFFFFFFFF, img.data(), kHeaderLength - 4));
  img.insert(img.end(), data.begin(), data.end());

  FILE* out = std::fopen(files[1].c_str(), "wb");
  bool written = out != nullptr && std::fwrite(img.data(), 1, img.size(), out) == img.size();
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "kbf-pack: cannot write %s: %s\n", files[1].c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("kbf-pack: %s: \"%s\" %u.%u.%u, priority %u, %zu bytes (data CRC %08x)\n", files[1].c_str(),
              name.c_str(), version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF, priority, img.size(),
              data_crc);
  return 0;
}

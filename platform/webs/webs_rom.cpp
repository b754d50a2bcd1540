// The ROM page table of the board's web server: the pages' images, two-
// colour GIF pictures of our own made at compile time from the small
// bitmaps below (the pages give each its size on screen).
//
// The encoder writes every pixel as a literal LZW code of three bits and a
// clear code after each second one, so that the decoder's table never grows
// past the first code size: larger than a packed picture, but short and
// valid for every decoder.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/webs/webs_rom.h"

namespace {

// encode takes a picture as a template argument, so each one must be a constexpr object at
// namespace scope. A '#' is colour index 1 and any other character index 0.
struct Picture {
  int w;
  int h;
  uint32_t c0;  // colour of '.', 0xRRGGBB
  uint32_t c1;  // colour of '#'
  bool transparent;  // '.' is transparent
  const char* bits;  // w * h characters, row by row
};

// The 2 x 8 banner has 16 pixels: 1 + 16 + 8 + 1 = 26 codes. For an odd number of pixels this
// allows one clear code more than encode writes, and the spare bits stay zero.
constexpr size_t codes_of(const Picture& p) {
  size_t n = size_t(p.w) * size_t(p.h);
  return 1 + n + (n + 1) / 2 + 1;  // clear, the pixels with a clear after each pair, end
}
// Three bits a code, rounded up to whole bytes: 26 codes are 78 bits, so 10 bytes.
constexpr size_t data_bytes_of(const Picture& p) { return (codes_of(p) * 3 + 7) / 8; }
constexpr size_t gif_size(const Picture& p) {
  size_t data = data_bytes_of(p);
  size_t blocks = (data + 254) / 255;
  // The terms follow the order in which encode writes: signature, screen descriptor, two colours,
  // the optional transparency block, image descriptor, code size, data with a length byte for each
  // block, end of data, trailer. The banner takes 6 + 7 + 6 + 0 + 10 + 1 + 10 + 1 + 1 + 1 = 43
  // bytes. A change to what encode writes must be matched here: too small a sum stops the
  // compilation, too large a one leaves zero bytes after the trailer.
  return 6 + 7 + 6 + (p.transparent ? 8 : 0) + 10 + 1 + data + blocks + 1 + 1;
}

// A cursor over an array of fixed size. It runs in constant evaluation here, where a write beyond
// N is a compile error instead of a stray store.
template <size_t N>
struct Writer {
  std::array<uint8_t, N> out{};
  size_t at = 0;
  constexpr void byte(uint32_t b) { out[at++] = uint8_t(b); }
  // GIF stores its 16-bit numbers low byte first: a width of 28 becomes 1C 00.
  constexpr void le16(uint32_t v) {
    byte(v & 0xFF);
    byte(v >> 8);
  }
  constexpr void rgb(uint32_t c) {
    // byte keeps the low eight bits only, so the shifted values need no mask.
    byte(c >> 16);
    byte(c >> 8);
    byte(c);
  }
};

constexpr size_t length_of(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

template <const Picture& P>
constexpr std::array<uint8_t, gif_size(P)> encode() {
  // The pixel loop indexes bits by w * h alone. A row one character short would shift all rows
  // after it, so a wrong total fails the build.
  static_assert(length_of(P.bits) == size_t(P.w) * size_t(P.h), "a bitmap row by row, w * h characters");
  Writer<gif_size(P)> w;
  for (char c : {'G', 'I', 'F', '8', '9', 'a'}) w.byte(uint8_t(c));
  w.le16(uint32_t(P.w));
  w.le16(uint32_t(P.h));
  w.byte(0x80);  // a global table of two colours
  w.byte(0);
  w.byte(0);
  w.rgb(P.c0);
  w.rgb(P.c1);
  if (P.transparent) {
    // The flag 01 turns transparency on and the last byte but one names the transparent colour,
    // index 0, which is '.'.
    for (uint32_t b : {0x21u, 0xF9u, 0x04u, 0x01u, 0x00u, 0x00u, 0x00u, 0x00u}) w.byte(b);
  }
  // One image at offset 0, 0 that covers the whole screen area.
  w.byte(0x2C);
  w.le16(0);
  w.le16(0);
  w.le16(uint32_t(P.w));
  w.le16(uint32_t(P.h));
  w.byte(0);
  // Two is the least the format allows, even for two colours. It makes 4 the clear code, 5 the end
  // code and three bits the first code width.
  w.byte(2);  // LZW minimum code size
  // The code stream, packed least significant bit first.
  std::array<uint8_t, data_bytes_of(P)> data{};
  size_t bit = 0;
  // A code may straddle two bytes. The spacer's codes 4, 0, 5 fill bits 0 to 8 and give the bytes
  // 44 01.
  auto put = [&](uint32_t code) {
    for (int i = 0; i < 3; ++i, ++bit) {
      if ((code >> i) & 1) data[bit / 8] = uint8_t(data[bit / 8] | (1u << (bit % 8)));
    }
  };
  put(4);
  const size_t n = size_t(P.w) * size_t(P.h);
  for (size_t i = 0; i < n; ++i) {
    put(P.bits[i] == '#' ? 1 : 0);
    // After a clear, the decoder adds no table entry for the first pixel and entry 6 for the
    // second. A third pixel would add entry 7, and the decoder would then read four bits a code
    // while put still writes three.
    if (i % 2 == 1) put(4);
  }
  put(5);
  // A data block holds at most 255 bytes, since its length is a single byte. The largest picture
  // here, 28 x 7, needs 111 bytes and so one block.
  for (size_t at = 0; at < data.size(); at += 255) {
    size_t len = data.size() - at < 255 ? data.size() - at : 255;
    w.byte(uint32_t(len));
    for (size_t k = 0; k < len; ++k) w.byte(data[at + k]);
  }
  // A block of length zero ends the image data; the byte after it ends the file.
  w.byte(0);
  w.byte(0x3B);
  return w.out;
}

constexpr uint32_t kNavy = 0x333366, kLilac = 0x9191B5, kWhite = 0xFFFFFF, kGrey = 0x999999;
constexpr uint32_t kGreen = 0x2E9E3E, kRed = 0xD03030, kOrange = 0xFF6600, kBlue = 0x3366CC;

// The maker's name on the banner.
constexpr Picture kKodran{28, 7, kNavy, kWhite, false,
                          "............................"
                          ".#..#..##..###..###...#..#.#"
                          ".#.#..#..#.#..#.#..#.#.#.##."
                          ".##...#..#.#..#.###..###.#.#"
                          ".#.#..#..#.#..#.#.#..#.#.#.#"
                          ".#..#..##..###..#..#.#.#.#.#"
                          "............................"};
constexpr Picture kBanner{2, 8, kNavy, kLilac, false, "#.#..#.##.#..#.#"};
// The only pixel is transparent, so the picture takes up room and shows nothing.
constexpr Picture kSpacer{1, 1, kWhite, kWhite, true, "."};
// Both colours are the same, so the characters don't matter, only their number.
constexpr Picture kSquareGrey{4, 4, kGrey, kGrey, false, "################"};
constexpr Picture kSquareWhite{4, 4, kWhite, kWhite, false, "################"};
constexpr Picture kCheck{8, 8, kWhite, kGreen, true, "......##.....##.#...##..##.##...####.....##....................."};
constexpr Picture kCross{8, 8, kWhite, kRed, true, "##....##.##..##...####.....##.....####...##..##.##....##........"};
constexpr Picture kDisab{8, 8, kWhite, kGrey, true, "..####...#....#.#.#....##..#...##...#..##....#.#.#....#...####.."};
constexpr Picture kExcla{8, 8, kWhite, kOrange, true, "...##......##......##......##......##..............##......##..."};
constexpr Picture kNonat{8, 8, kWhite, kBlue, true, "#......#.#....#...#..#.....##......##.....#..#...#....#.#......#"};
constexpr Picture kOffl{8, 8, kWhite, kGrey, true, "..####...#....#.#......##......##......##......#.#....#...####.."};
constexpr Picture kOne{8, 8, kWhite, kNavy, true, "...##.....###......##......##......##......##.....####.........."};
constexpr Picture kOnl{8, 8, kWhite, kGreen, true, "..####...######.################################.######...####.."};
constexpr Picture kQuest{8, 8, kWhite, kOrange, true, "..####...##..##......##.....##.....##..............##......##..."};
constexpr Picture kTwo{8, 8, kWhite, kNavy, true, "..####...##..##......##.....##.....##.....##.....######........."};
constexpr Picture kTreeBottom{8, 8, kWhite, kGrey, true, "...#.......#.......#.......#####................................"};
// Blank but of the same size as the other tree pictures.
constexpr Picture kTreeNone{8, 8, kWhite, kWhite, true, "................................................................"};
constexpr Picture kTreeMiddle{8, 8, kWhite, kGrey, true, "...#.......#.......#.......#####...#.......#.......#.......#...."};
constexpr Picture kButton{31, 6, kLilac, kNavy, false,
                          "..............................."
                          ".###.###.##..###.###...#..#.#.."
                          ".#...#.#.#.#.#...#.#..#.#.##.#."
                          ".##..#.#.#.#.##..###..###.#.##."
                          ".#...###.##..###.#.#..#.#.#..#."
                          "..............................."};

// The encoded files are named objects of static storage because the table below keeps pointers
// into them. A new picture needs its bitmap, a line here and an entry in the table.
constexpr auto kKodranGif = encode<kKodran>();
constexpr auto kBannerGif = encode<kBanner>();
constexpr auto kSpacerGif = encode<kSpacer>();
constexpr auto kSquareGreyGif = encode<kSquareGrey>();
constexpr auto kSquareWhiteGif = encode<kSquareWhite>();
constexpr auto kCheckGif = encode<kCheck>();
constexpr auto kCrossGif = encode<kCross>();
constexpr auto kDisabGif = encode<kDisab>();
constexpr auto kExclaGif = encode<kExcla>();
constexpr auto kNonatGif = encode<kNonat>();
constexpr auto kOfflGif = encode<kOffl>();
constexpr auto kOneGif = encode<kOne>();
constexpr auto kOnlGif = encode<kOnl>();
constexpr auto kQuestGif = encode<kQuest>();
constexpr auto kTwoGif = encode<kTwo>();
constexpr auto kTreeBottomGif = encode<kTreeBottom>();
constexpr auto kTreeMiddleGif = encode<kTreeMiddle>();
constexpr auto kTreeNoneGif = encode<kTreeNone>();
constexpr auto kButtonGif = encode<kButton>();

// N comes from the array's type, so the stored length can't drift from the data. The array must
// outlive the entry, which copies nothing.
template <size_t N>
constexpr websRomPageIndexType gif(const char* path, const std::array<uint8_t, N>& a) {
  return websRomPageIndexType{path, a.data(), N, "image/gif"};
}

}  // namespace

// constinit makes the compiler refuse a table that would need code at startup, so it is complete
// before any constructor runs. It carries no count; the entry with a null path marks its end and
// has to stay last.
constinit const websRomPageIndexType websRomPageIndex[] = {
    gif("/images/kodran.gif", kKodranGif),
    gif("/images/banner.gif", kBannerGif),
    gif("/images/spacer.gif", kSpacerGif),
    gif("/images/square_grey.gif", kSquareGreyGif),
    gif("/images/square_white.gif", kSquareWhiteGif),
    gif("/images/sym_check.gif", kCheckGif),
    gif("/images/sym_cross.gif", kCrossGif),
    gif("/images/sym_disab.gif", kDisabGif),
    gif("/images/sym_excla.gif", kExclaGif),
    gif("/images/sym_nonat.gif", kNonatGif),
    gif("/images/sym_offl.gif", kOfflGif),
    gif("/images/sym_one.gif", kOneGif),
    gif("/images/sym_onl.gif", kOnlGif),
    gif("/images/sym_quest.gif", kQuestGif),
    gif("/images/sym_two.gif", kTwoGif),
    gif("/images/tree_view_bottom.gif", kTreeBottomGif),
    gif("/images/tree_view_middle.gif", kTreeMiddleGif),
    gif("/images/tree_view_none.gif", kTreeNoneGif),
    gif("/images/ws_button3.gif", kButtonGif),
    {nullptr, nullptr, 0, nullptr},
};

// The board description: a small text file of `key = value` lines ('#'
// starts a comment) that says which board to simulate.  Every key has a
// default, so an empty description makes a Brisa on platform 7.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bootloader {

struct BoardDesc {
  std::map<std::string, std::string> values;  // every known key, defaulted
  // Where each key that was given came from: "board.txt:3" for a line of a
  // description, "--set platform=7" for the command line.
  std::map<std::string, std::string> given;

  const std::string& str(const std::string& key) const;
  uint32_t u32(const std::string& key) const;

  // Frequently used settings.
  uint32_t device_id() const { return u32("device_id"); }
  uint32_t platform_id() const { return u32("platform"); }
  const std::string& console() const { return str("console"); }
  bool fast() const { return str("pace") == "fast"; }
};

// Parses a description.  On an unknown key or a bad value it returns false
// and sets error to a message naming the line ("board.txt:3: ...").
bool parse_board(const std::string& text, const std::string& file_name, BoardDesc* out, std::string* error);
bool load_board(const std::string& path, BoardDesc* out, std::string* error);
// Checks and sets one key (used for command-line overrides); `from` names
// where it was given.
bool set_board_key(BoardDesc* desc, const std::string& key, const std::string& value, std::string* error,
                   const std::string& from = "");
BoardDesc default_board();
// After every key is in: a description that gives no platform gets the
// product's own (the Dravel Max's is 11, the others' 7); a platform the
// product does not exist on is refused with a message that begins where
// the platform was given ("board.txt:4: ...").  Device ids of no product
// are left to the image's own checks.
bool finish_board(BoardDesc* desc, std::string* error);

// The value of a bytes key: none (empty) or one to eight bytes.
bool parse_bytes(const std::string& value, std::vector<uint8_t>* out);

// A line per known key with its default and meaning, for --help.
std::string board_keys_help();

}  // namespace bootloader

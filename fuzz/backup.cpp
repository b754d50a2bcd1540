// The configuration backup file as an upload brings it: the whole-file
// check (signature, markers, lengths, every section's own checks: lengths,
// strings, counts, tags, leftovers, and what this board would refuse of
// it), and each section reader on
// its section's body, on a board where none can be applied (no IP port,
// no server, no CEA-852 device, no diagnostic node), so that the readers
// parse and then refuse.
//
// Input: the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/app/backup.h"
#include "fuzz/support/exec_loop.h"
#include "fuzz/support/seeds.h"

namespace {

// abort ends the process, so libFuzzer reports the input being run as a crash.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

// Nothing is brought up here; a port or server started at this point would let readers apply
// sections and change the results one_input may accept.
void setup() {}

// The walk over the sections does not depend on the check's result and skips the signature without
// comparing it, so the readers also get bodies from files the check refused. A file no longer than
// the signature gives them nothing.
void one_input(const uint8_t* data, size_t size) {
  // Zeroed so that the comparison with the returned result never reads an indeterminate value.
  BackupRestoreReport r{};
  const int checked = BackupCheckFile(data, uint32_t(size), &r);
  if (checked != BACKUP_APPLIED && checked != BACKUP_INVALID && checked != BACKUP_NOT_APPLICABLE &&
      checked != BACKUP_NOT_APPLIED) {
    fail("the check gives another result");
  }
  if (r.result != checked) fail("the report does not tell the check's result");
  // Every section's reader on its body: nothing here can be applied.
  for (size_t at = sizeof BACKUP_HEADER; at < size;) {
    uint16_t type = 0, length = 0;
    if (RestoreMarker(data + at, uint32_t(size - at), &type, &length) < 0) break;
    at += BACKUP_MARKER_SIZE;
    // A length equal to the rest is accepted, as the last section ends with the file. The
    // subtraction is unsigned and relies on RestoreMarker refusing a rest shorter than a marker.
    if (length > size - at) break;
    // Keeps this value for a type without a reader below, so such a section passes the test after
    // the switch and is stepped over.
    int res = BACKUP_APPLIED;
    switch (type) {
      case BACKUP_IP:
        res = RestoreCnip(data + at, length);
        break;
      case BACKUP_CC:
        res = RestoreCc(data + at, length);
        break;
      case BACKUP_CS:
        res = RestoreCs(data + at, length);
        break;
      case BACKUP_CS_MEMBER:
        res = RestoreCsMember(data + at, length);
        break;
      case BACKUP_RED_MON:
        res = RestoreRedMon(data + at, length);
        break;
      default:
        break;
    }
    // Narrower than the set accepted from the whole-file check: BACKUP_NOT_APPLIED from a reader
    // ends the run.
    if (res != BACKUP_APPLIED && res != BACKUP_INVALID && res != BACKUP_NOT_APPLICABLE) {
      fail("a reader applied something on a board without the parts it needs");
    }
    at += length;
  }
}

// Puts each body behind a marker of type and length, both 16 bits with the high byte first: type
// 256 with a 43-byte body starts 01 00 00 2B. A body must stay below 65536 bytes, or its length is
// cut.
std::vector<uint8_t> file(std::initializer_list<std::pair<uint16_t, std::string>> sections) {
  std::vector<uint8_t> f(BACKUP_HEADER, BACKUP_HEADER + sizeof BACKUP_HEADER);
  for (const auto& [type, body] : sections) {
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.push_back(uint8_t(body.size() >> 8));
    f.push_back(uint8_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
  }
  return f;
}

fuzzseed::Seeds make_seeds() {
  // Literals holding NULs carry an explicit count, since a string built from the bare literal
  // would end at the first NUL.
  const std::string sys = std::string("\x07\xFF\x00", 3) + std::string(8, '\0') + std::string("\x03\x03\x0E", 3) +
                          std::string(5, '\0') + "secret" + std::string(10, '\0') +
                          std::string("\x01\x01\x27\x1F\x90\x01\x2B\x2C", 8);
  const std::string ip = std::string(7, '\0') + std::string("\xC0\xA8\x01\xFE\xFF\xFF\xFF\x00\x00\x08", 10) +
                         "newbrisa" + std::string("\x00\x00\xC0\xA8\x01\xFE", 6) + std::string(17, '\0') +
                         std::string("\x01\x29\x00\x08", 4) + "newbrisa" + std::string("\x2A\x00\x00\x00\x20", 5);
  // Each text follows its 16-bit length, 00 04 before "rtrA" and 00 06 before "Hall 3", so change
  // both together.
  const std::string cc = std::string("\x03\xC0\xA8\x01\x0A\x06\x5D\x00\x04", 9) + "rtrA" + "\x07" +
                         std::string(16, '\x5A') + std::string("\x00\x06", 2) + "Hall 3";
  const std::string cs = std::string("\x01\x02\x00\x00\x07\xD0\xC0\xA8\x01\x01\x00\x7B", 12) + std::string(6, '\0') +
                         std::string(16, '\x5A') + std::string("\x00\x04", 2) + "hall" +
                         std::string("\x06\x00\x05", 3) + "local" + std::string("\x40\x10\x00\x06", 4) + "Hall 3";
  // "B" stays a literal of its own: joined to the one before, it would be read as the hex escape
  // \x1B.
  const std::string member = std::string("\xC0\xA8\x01\x03\x06\x5C\x00\x01", 8) + "B" +
                             std::string("\x28\x00\x00\x00\x00\x00\x00\x00\x02", 9);
  const std::string mon = std::string("\x00\x00\x00\x01\x01\x03\x03", 7) + std::string(5, '\0') + std::string(16, 'n');
  fuzzseed::Seeds s;
  s.push_back({"router", file({{256, sys}, {512, ip}, {768, cc}})});
  s.push_back({"server", file({{256, sys}, {512, ip}, {1024, cs}, {1280, member}})});
  s.push_back({"duo", file({{256, sys}, {1536, std::string(59, '\0')}, {1792, mon}})});
  // The signature alone, so the section loop does not run.
  s.push_back({"signature", file({})});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::handle(argc, argv, make_seeds);
  fuzzexec::quiet_stdout();
  return 0;
}

// The lambda holds references to data and size, valid only until this call returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzexec::run(setup, [&] { one_input(data, size); });
  return 0;
}

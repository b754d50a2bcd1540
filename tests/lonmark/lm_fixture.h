// Two nodes with node objects for the LonMark tests: the two chip ports of
// the test board on one channel (A 1/1 and B 1/2 of domain 4B, the tap at
// 1/20), each running a node object whose NVs are bound to selectors of
// their own (A 0x100 + slot, B 0x200 + slot; outputs go unacknowledged to
// the tap), with a file store of memory files, and an owner thread that
// hands every packet and timer event to the node objects as the diagnostic
// node's thread does.  Runs inside tavrotest::run, in simulated time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "firmware/lonmark/nodeobj.h"
#include "tests/tavro/wire_fixture.h"

namespace lmtest {

using Bytes = std::vector<uint8_t>;

// A node's files: index i of the directory is files[i] (a name of "" is no
// file).  A write collects into `incoming` and replaces the file on a kept
// close; every close is counted.
struct MemFile {
  std::string name;
  uint16_t type = 0x10;
  Bytes data;
};
struct Store {
  std::vector<MemFile> files;
  bool seekable = true;
  int write_limit = -1;      // bytes a write accepts before it fails (-1 any)
  int commit_result = 0;     // what a kept close answers
  Bytes incoming;
  int kept = 0, discarded = 0, opens = 0;
  TavroFtFileInfo info{};
};

struct Options {
  bool config = true, time_set = true, file_transfer = true, heartbeat = true, alarms = true, date_event = true;
  SNVT_elapsed_tm max_sts{0, 0, 0, 10, 0};
};

struct Node {
  KdiHandle h = 0;
  uint16_t base = 0;  // selector of slot 0
  Store store;
  uint16_t nv[NODEOBJ_NV_COUNT] = {};
  std::vector<OssiTimeval> times_set;
};

struct Env {
  wiretest::Nodes wire;
  Node a, b;
  // Packets no node object took; return true when the hook released it.
  std::function<bool(void*)> other;
  std::vector<Bytes> seen;  // frames taken from the tap, not yet consumed
};

// Starts both nodes and their objects (Start included).
void start(Env* e, const Options& a = {}, const Options& b = {});
void stop(Env* e);

Bytes head_to(const Node& n);  // the tap's frame head to the node
// An NV update from the tap to the node's NV of that slot.
void update(Env* e, const Node& n, int slot, const Bytes& data, uint32_t ms = 30);
// The node's value of that slot by NV fetch from the tap (empty: no answer).
Bytes fetch(Env* e, const Node& n, int slot, uint32_t ms = 30);
// NV updates the tap saw from a node since the last call: (slot, data).
struct Seen {
  int slot;
  Bytes data;
};
std::vector<Seen> outputs(Env* e, const Node& n);
std::vector<Seen> take_outputs(Env* e, const Node& n);  // and forget the rest
// Frames the tap saw since the last take (without CRC).
std::vector<Bytes> frames(Env* e);
void clear(Env* e);

Bytes hex(const char* text);

}  // namespace lmtest

#include "fuzz/support/tavro_nodes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "firmware/ossi/ossi.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/storage/fda.h"
#include "firmware/storage/ffs.h"
#include "firmware/storage/parttab.h"
#include "firmware/storage/systag.h"
#include "firmware/tavro/cfgfile.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/nodestate.h"
#include "firmware/tavro/tavro_api.h"
#include "firmware/tavro/tavro_dev.h"
#include "firmware/tavro/tavro_pkt.h"
#include "firmware/tavro/tavro_stack.h"
#include "fuzz/support/flash_board.h"
#include "platform/executive/executive.h"
#include "platform/hw/quenel.h"
#include "platform/media/cea709.h"

namespace fuzztavro {
namespace {

fuzzboard::FlashBoard* g_board = nullptr;
media::cea709::Tap g_tap;
std::string g_channel;
KdiHandle g_a = 0;
KdiHandle g_b = 0;
std::vector<std::pair<uint32_t, FfsSectorMap>> g_maps;

void listener(TavroUnitCtx*) {}

TavroQnInitParams port_params() {
  // Tables of 2 domains, 15 addresses, 62 NVs and 62 aliases.
  TavroQnInitParams p{};
  const int32_t w[20] = {2, 15, 62, 62, 0, 0, 0, 1, 0, 0, 0, 32, 20000000, 6, TAVRO_INIT_MARKER, 0, 0, -1, 0, 0};
  for (int i = 0; i < 20; ++i) p.w[i] = w[i];
  return p;
}

KdiHandle start_port(const char* name) {
  KdiHandle h = TavroOpenQn(name);
  if (h == 0) fail("the chip port does not open");
  TavroQnInitParams p = port_params();
  if (TavroConfigInterface(h, 10, &p, 0) != 0 || TavroStart(h, 0) != 0) fail("the chip port does not start");
  return h;
}

// A packet given to the application must be a sound record: its data
// inside the frame it came in.
void check(void* p) {
  const uint8_t kind = *static_cast<uint8_t*>(p);
  if (kind < TAVRO_PK_MSG_IN || kind > TAVRO_PK_NVRESP_IN) return;
  const auto* in = static_cast<const TavroMsgIn*>(p);
  if (in->frame == nullptr || in->frame_length > in->alloc_size) fail("a record's frame is longer than its buffer");
  if (in->length != 0 && (in->data < in->frame || in->data + in->length > in->frame + in->frame_length)) {
    fail("a record's data lies outside its frame");
  }
  volatile uint8_t sum = 0;
  for (uint32_t i = 0; i < in->length; ++i) sum = uint8_t(sum + in->data[i]);
}

}  // namespace

void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

void setup() {
  g_board = fuzzboard::flash_board_up(fuzzboard::boot_chip());
  if (g_board->chip == nullptr) fail("no boot flash");
  if (fda_init() != 0 || _systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size())) != 0) {
    fail("no system tags");
  }
  // The partitions of the board's table, mounted without the wear rate
  // limiter: the inputs write far more than a board does, and its waits
  // would only slow them down.
  PartitionTable* t = parttab_open();
  if (t == nullptr || parttab_mount(t) != 0) fail("the partitions do not mount");
  for (PartitionRecord* part = &t->part[0]; part != nullptr; part = part->next) {
    g_maps.push_back({part->id, part->first->map});
    g_maps.back().second.next = nullptr;
  }
  parttab_unmount(t);
  parttab_close(t);
  _systag_cleanup();  // the flash store's hold on the boot flash goes too, and its rate groups with it
  _systag_init_on(g_board->ram.data(), uint32_t(g_board->ram.size()));
  for (auto& [id, map] : g_maps) {
    if (ffs_init(id, &map, 0) < 0) fail("a partition does not mount");
  }
  ossiSysPartition = PARTTAB_SYS0;
  ossiUserPartition = PARTTAB_USR1;
  if (ossi_nvmem_init() != 0) fail("no NV memory service");
  // The test's task counts as the main thread of OSSI.
  ossiInitialized = 1;
  ++ossiThreadCnt;
  // A channel of this process: targets run side by side.
  g_channel = "tavro-fuzz-" + std::to_string(getpid());
  for (unsigned i = 0; i < 2; ++i) {
    hw::quenel::Options o;
    o.base = i == 0 ? hw::quenel::kOnChipBase0 : hw::quenel::kOnChipBase1;
    o.vector = i == 0 ? hw::quenel::kOnChipVector0 : hw::quenel::kOnChipVector1;
    std::memcpy(o.unique_id.data(), kUniqueId, 6);
    o.unique_id[5] = uint8_t(o.unique_id[5] + i);
    media::cea709::connect_quenel(hw::quenel::attach(o), g_channel.c_str());
  }
  media::cea709::tap_attach(&g_tap, g_channel.c_str());
}

void start() {
  TavroInitParams p;
  TavroInitStackInitStruct(&p);
  int32_t devices = 2;
  if (uint8_t r = TavroInit(&devices, &p, listener); r != 0) {
    std::fprintf(stderr, "fuzz: TavroInit gives %u\n", r);
    fail("the stack does not start");
  }
  g_a = start_port("KdiPort1");
  g_b = start_port("KdiPort2");
  // A: node 1/1 of domain 0x4B (one byte), key 0.
  uint8_t e[TAVRO_DOMAIN_ENTRY] = {0x4B, 0, 0, 0, 0, 0, 1, 1 << 1, 1};
  if (TavroUpdateDomain(g_a, 0, e) != 0 || TavroGoConfiguredNode(g_a) != 0) fail("node A is not configured");
  media::cea709::tap_clear(&g_tap);
}

void stop() {
  serve_application(0);
  TavroShutdown();
  if (TavroWaitStackGone(OSSI_WAIT_FOREVER) != 1) fail("the stack does not end");
  CloseErrorLog();
  CfgFileShutdown();
  if (TavroClearNVMem(0) != 0) fail("the stack's files are not deleted");
  // What is still on the channel or in the chips' rings is dropped.
  rtems_task_wake_after(2);
  media::cea709::tap_clear(&g_tap);
  g_a = g_b = 0;
}

KdiHandle node_a() { return g_a; }
KdiHandle node_b() { return g_b; }

void send(const Bytes& frame, uint32_t ms) {
  if (!media::cea709::tap_send(&g_tap, frame)) fail("the tap could not send");
  serve_application(ms);
}

std::vector<Bytes> take_frames() {
  std::vector<Bytes> out;
  for (Bytes f : media::cea709::tap_frames(&g_tap)) {
    if (f.size() >= 2) f.resize(f.size() - 2);
    out.push_back(f);
  }
  media::cea709::tap_clear(&g_tap);
  return out;
}

void serve_application(uint32_t ms) {
  for (uint32_t waited = 0;; ++waited) {
    while (void* p = TavroReceivePacket()) {
      check(p);
      if (TavroConfirmPacket(p) != 0) fail("a packet could not be confirmed");
    }
    if (waited >= ms) return;
    rtems_task_wake_after(1);
  }
}

}  // namespace fuzztavro

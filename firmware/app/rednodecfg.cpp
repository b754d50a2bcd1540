/*
 * Adapts the node's entry points in appUpper to the get and put pairs of two CfgRecords, reducing
 * each outcome to 0 or -1. A null entry point fails the call before anything is read or changed. A
 * put hands the copy over first and then blocks in settled().
 */
#include "firmware/app/rednodecfg.h"

#include "firmware/app/upper.h"
#include "firmware/ossi/ossi_nvmem.h"
#include "firmware/util/timeh.h"

namespace {

// How long a put waits for the node's areas to reach the flash.
constexpr uint32_t kSettleMs = 30000;
constexpr uint32_t kMarker = 4;

// A failure here comes after the node has accepted the values, so a put's -1 does not mean that
// nothing changed.
int settled() { return OssiNvMemSettle(uint32_t(time_ms_to_ticks(kSettleMs))) == OSSI_OK ? 0 : -1; }

int get_node(void* copy) {
  if (appUpper.RedNodeBackup == nullptr) return -1;
  // The backup must report all 63 bytes; a shorter count fails the get.
  return appUpper.RedNodeBackup(static_cast<uint8_t*>(copy), REDNODECFG_SECTION) == int(REDNODECFG_SECTION) ? 0 : -1;
}

int put_node(const void* copy) {
  if (appUpper.RedNodeRestore == nullptr) return -1;
  const auto* section = static_cast<const uint8_t*>(copy);
  // The restore takes the body without its marker: 63 - 4 = 59 bytes from offset 4.
  if (appUpper.RedNodeRestore(section + kMarker, REDNODECFG_SECTION - kMarker) != 0) return -1;
  return settled();
}

int get_mon(void* copy) {
  if (appUpper.RedMonObjGetNodeList == nullptr) return -1;
  return appUpper.RedMonObjGetNodeList(static_cast<AppRedMonEntry*>(copy)) == 0 ? 0 : -1;
}

int put_mon(const void* copy) {
  if (appUpper.RedMonObjSetNodeList == nullptr) return -1;
  if (appUpper.RedMonObjSetNodeList(static_cast<const AppRedMonEntry*>(copy)) != 0) return -1;
  return settled();
}

}  // namespace

const CfgRecord kRedNodeRecord{CFGREC_REDNODE, REDNODECFG_SECTION, 0, CFGREC_PUT_ALWAYS, get_node, put_node};
const CfgRecord kRedMonRecord{CFGREC_REDMON, sizeof(AppRedMonEntry) * APP_RED_MON_ENTRIES, 0, 0, get_mon, put_mon};

uint8_t* RedNodeCfgEdit(CfgChange& change) {
  auto* section = static_cast<uint8_t*>(change.edit(kRedNodeRecord));
  return section != nullptr ? section + kMarker : nullptr;
}

void RedNodeCfgReady() {
  CfgReplay(kRedNodeRecord);
  CfgReplay(kRedMonRecord);
}

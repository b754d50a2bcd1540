/*
 * Defines the shared device, interface and interrupt tables and converts between device indices,
 * base names and handles. The name lookup formats each candidate with the routine that makes the
 * names, so both directions agree.
 */
#include "firmware/kdi/kdi_dev.h"

#include <cstdio>
#include <cstring>

KdiDevice KdiDevices[KDI_DEVICE_COUNT];
KdiInterfaceEntry KdiInterface[KDI_DEVICE_COUNT];
KdiDevice* KdiIsrTable[RTEMS_VECTOR_COUNT];
rtems_isr_entry KdiOldIsr[RTEMS_VECTOR_COUNT];
uint32_t KdiInterruptMask;
rtems_id KdiInitSem = KDI_SYS_NO_SEM;
volatile uint32_t KdiInitialized;
KdiCalls KdiCall;

namespace {

const char* const kBaseNames[] = {"KdiPort", "KdiPort", "KdiPort", "KdiPort", "KdiPort", "KdiCNIP", "KdiNull"};
constexpr uint32_t kBaseNumbers[] = {1, 2, 3, 4, 5, 1, 1};

}  // namespace

void KdiBaseName(uint32_t index, char* out, size_t size) {
  if (index > KDI_INDEX_NULL) {
    if (size > 0) out[0] = '\0';
    return;
  }
  std::snprintf(out, size, "%s%u", kBaseNames[index], unsigned(kBaseNumbers[index]));
}

int KdiBaseNameIndex(const char* name) {
  if (name == nullptr) return -1;
  for (uint32_t i = 0; i <= KDI_INDEX_NULL; ++i) {
    char n[16];
    KdiBaseName(i, n, sizeof n);
    if (std::strcmp(n, name) == 0) return int(i);
  }
  return -1;
}

KdiDevice* KdiDeviceOf(KdiHandle h) {
  // The lower bound is tested first because the subtraction is unsigned; 0x10000005 gives index 5,
  // while 0x1000001A gives 26 and is refused.
  if (h < KDI_HANDLE_BASE || h - KDI_HANDLE_BASE >= KDI_DEVICE_COUNT) return nullptr;
  KdiDevice* d = &KdiDevices[h - KDI_HANDLE_BASE];
  if (d->open_count == 0 || d->cs == nullptr) return nullptr;
  return d;
}

/*
 * Backs the internal RAM with one static array and maps it on the bus at its home address; the
 * remap register maps or unmaps the same array at address 0 too, so both ranges show the same
 * bytes.
 */
#include "platform/hw/iram.h"

#include <array>

#include "platform/executive/cpu_model.h"
#include "platform/hw/bus_model.h"

namespace hw::iram {
namespace {

std::array<uint8_t, kSize> g_bytes{};
Ram g_ram{g_bytes.data(), kSize};
bool g_remapped = false;

uint32_t remap_read(void*, uint32_t, unsigned) { return g_remapped ? 1 : 0; }

void remap_write(void*, uint32_t, uint32_t value, unsigned) {
  bool want = (value & 0xFF) == 1;
  // Acting only on a change keeps address 0 from being mapped twice, or unmapped when nothing is
  // there.
  if (want && !g_remapped) bus_map(0, kSize, &kRamOps, &g_ram, "iram@0");
  if (!want && g_remapped) bus_unmap(0);
  g_remapped = want;
}

const DeviceOps kRemapOps = {
    .read = remap_read,
    .write = remap_write,
};

}  // namespace

void attach() {
  cpu::Guard lock(cpu::platform_mutex());
  g_bytes.fill(0);
  g_remapped = false;
  bus_map(kBase, kSize, &kRamOps, &g_ram, "iram");
  bus_map(kRemap, 4, &kRemapOps, nullptr, "remap");
}

void detach() {
  cpu::Guard lock(cpu::platform_mutex());
  bus_unmap(kBase);
  bus_unmap(kRemap);
  if (g_remapped) bus_unmap(0);
  g_remapped = false;
}

bool remapped() {
  cpu::Guard lock(cpu::platform_mutex());
  return g_remapped;
}

uint8_t* bytes() { return g_bytes.data(); }

}  // namespace hw::iram

#include "firmware/app/sysmon.h"

#include <cstdlib>

#include "firmware/board/startup.h"
#include "firmware/tavro/errorlog.h"
#include "firmware/tavro/tavro_pkt.h"

int16_t nvoSupplyVolt = 0;
uint16_t nvoSystemTemp = 0;
SysMon sys_mon{};

namespace {

constexpr int kPriority = 253;
constexpr uint32_t kStack = 1024;
constexpr int32_t kNvLength = 2;
// The sensor counts tenths of a kelvin from 0.0 degrees Celsius at 2732;
// SNVT_temp puts 0.0 degrees Celsius at 2740.
constexpr int32_t kKelvinToSnvtTemp = 2740 - 2732;

// The limits, in the variables' units.
constexpr int16_t kOverVolt = 400;   // above 40.0 V
constexpr int16_t kUnderVolt = 89;   // 8.9 V and below
constexpr uint16_t kTempLimit[3] = {3480, 3380, 3280};  // above 74.0, 64.0, 54.0 degrees Celsius
constexpr uint32_t kTempWarning[3] = {51, 52, 53};
constexpr const char* kTempText[3] = {"Temperature exceeded 75 degree C (100C at CPU)",
                                      "Temperature exceeded 65 degree C (90C at CPU)",
                                      "Temperature exceeded 55 degree C (80C at CPU)"};

int g_volt_level = 0;  // 1 over-voltage reported, -1 under-voltage reported
int g_temp_level = 0;  // the highest temperature limit reported, 0-3

int send_nv(KdiHandle device, int32_t nv_index, uint16_t value) {
  TavroMsgOut* m = TavroInitNvOut(device, nullptr, kNvLength, nv_index);
  if (m == nullptr) return OSSI_ENOMEM;
  uint8_t* d = TavroGetDataPointer(m);
  d[0] = uint8_t(value >> 8);
  d[1] = uint8_t(value);
  if (TavroSendPacket(m) != 0) {
    TavroFree(m);
    return OSSI_EOTHER;
  }
  TavroFlushPackets();
  return OSSI_OK;
}

// Sends a value to the one output of every registered node; false when
// the list could not be had.
bool send_all(bool temperature, uint16_t value) {
  if (_OssiMutexObtain(sys_mon.lock, OSSI_WAIT_FOREVER) != OSSI_OK) return false;
  for (SysMonIf* i = sys_mon.list; i != nullptr; i = i->next) {
    const int32_t nv = temperature ? i->temp_nv : i->volt_nv;
    if (nv >= 0) send_nv(i->device, nv, value);
  }
  _OssiMutexRelease(sys_mon.lock);
  return true;
}

int16_t read_volt() {
  const int16_t v = SysMonReadVolt(sys_mon.adc);
  nvoSupplyVolt = v;
  if (v != 0) SysMonCheckVolt(v);
  return v;
}

uint16_t read_temp() {
  const uint16_t t = SysMonReadTemp(sys_mon.temp);
  nvoSystemTemp = t;
  if (t != 0) SysMonCheckTemp(t);
  return t;
}

void reset_sysmon() {
  nvoSupplyVolt = 0;
  nvoSystemTemp = 0;
  sys_mon = SysMon{};
  g_volt_level = 0;
  g_temp_level = 0;
}

}  // namespace

int16_t SysMonReadVolt(AdcHandle* adc) {
  uint32_t r = 0;
  const uint32_t range = adc_get_range(adc);
  if (adc == nullptr || range == 0 || adc_read(adc, &r) != 0) return 0;
  return int16_t((r * 520 + range / 2) / range + 14);
}

uint16_t SysMonReadTemp(TempSensHandle* sensor) {
  int32_t t = 0;
  if (sensor == nullptr || temp_sens_get_temp(sensor, &t) != 0) return 0;
  t += kKelvinToSnvtTemp;
  return t < 0 ? 0 : uint16_t(t);
}

void SysMonCheckVolt(int16_t volt) {
  if (volt > kOverVolt) {
    if (g_volt_level != 1) {
      g_volt_level = 1;
      _TavroErrorFunctionLong(54, "Supply voltage exceeds 40V");
    }
  } else if (volt <= kUnderVolt && g_volt_level != -1) {
    g_volt_level = -1;
    _TavroErrorFunctionLong(55, "Supply voltage falls below 9V");
  }
}

void SysMonCheckTemp(uint16_t temp) {
  for (int k = 0; k < 3; ++k) {
    if (temp <= kTempLimit[k]) continue;
    // The first limit crossed decides; a lower one is not given after it.
    if (g_temp_level < 3 - k) {
      g_temp_level = 3 - k;
      _TavroErrorFunctionLong(kTempWarning[k], kTempText[k]);
    }
    return;
  }
}

int SysMonStart(const SysMonParams* params) {
  sys_mon.period = params != nullptr ? params->period_ticks : 0;
  sys_mon.list = nullptr;
  // The list takes nodes even when nothing is measured, so that a port's
  // start does not fail on a board without sensor and converter.
  if (sys_mon.lock == 0 && _OssiMutexCreate(&sys_mon.lock, 1) != OSSI_OK) {
    sys_mon.lock = 0;
    return OSSI_EOTHER;
  }
  sys_mon.temp = temp_sens_open("temp_sens_0");
  if (sys_mon.temp == nullptr) _TavroErrorFunctionLong(28, "Could not open temperature sensor");
  sys_mon.adc = adc_open("adc_0");
  if (sys_mon.adc == nullptr) _TavroErrorFunctionLong(29, "Could not open ADC");
  if (sys_mon.temp == nullptr && sys_mon.adc == nullptr) return OSSI_OK;
  read_volt();
  read_temp();
  if (_OssiThreadCreate(&sys_mon.thread, kPriority, kStack, MonitorThread, 0, 0) != OSSI_OK ||
      _OssiThreadStart(sys_mon.thread) != OSSI_OK) {
    sys_mon.thread = 0;
    return OSSI_EOTHER;
  }
  return OSSI_OK;
}

int SysMonAddIf(KdiHandle device, int32_t temp_nv_index, int32_t volt_nv_index) {
  if (sys_mon.lock == 0 || _OssiMutexObtain(sys_mon.lock, OSSI_WAIT_FOREVER) != OSSI_OK) return OSSI_EOTHER;
  auto* entry = static_cast<SysMonIf*>(std::malloc(sizeof(SysMonIf)));
  if (entry == nullptr) {
    _OssiMutexRelease(sys_mon.lock);
    return OSSI_ENOMEM;
  }
  *entry = SysMonIf{device, temp_nv_index, volt_nv_index, sys_mon.list};
  sys_mon.list = entry;
  _OssiMutexRelease(sys_mon.lock);
  return OSSI_OK;
}

int SysMonSendNvoSystemTemp(KdiHandle device, int32_t nv_index) { return send_nv(device, nv_index, nvoSystemTemp); }

int SysMonSendNvoSupplyVolt(KdiHandle device, int32_t nv_index) {
  return send_nv(device, nv_index, uint16_t(nvoSupplyVolt));
}

void MonitorPass(int16_t* volt, uint16_t* temp) {
  const int16_t v = read_volt();
  if (v != *volt && send_all(false, uint16_t(v))) *volt = v;
  const uint16_t t = read_temp();
  if (t != *temp && send_all(true, t)) *temp = t;
}

void MonitorThread(uintptr_t, uintptr_t) {
  int16_t sent_volt = nvoSupplyVolt;
  uint16_t sent_temp = nvoSystemTemp;
  for (;;) {
    MonitorPass(&sent_volt, &sent_temp);
    // A list that could not be had is tried again after the period, not
    // at once.
    _OssiThreadDelay(sys_mon.period);
  }
}

void SysMonClose() {
  if (sys_mon.thread != 0) _OssiThreadDelete(sys_mon.thread);
  if (sys_mon.temp != nullptr) temp_sens_close(sys_mon.temp);
  if (sys_mon.adc != nullptr) adc_close(sys_mon.adc);
  while (SysMonIf* i = sys_mon.list) {
    sys_mon.list = i->next;
    std::free(i);
  }
  if (sys_mon.lock != 0) _OssiMutexDelete(sys_mon.lock);
  reset_sysmon();
}

BSP_STARTUP_ENTRY(app_sysmon, "sysmon", 90, nullptr, reset_sysmon);

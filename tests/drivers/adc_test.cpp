/*
 * Runs the generic ADC class, the adcs7477 driver beneath it and the csim serial layer against
 * modelled hardware, each test inside the executive. board() attaches the models and clears the
 * driver globals, which would otherwise carry state from one test into the next; unboard()
 * detaches the models at the end. A test sets a raw word, a value or a supply voltage on the
 * converter model, then reads it back through one of the three layers.
 */
#include <gtest/gtest.h>

#include "firmware/board/qn7k_hw.h"
#include "firmware/drivers/adc.h"
#include "firmware/drivers/adcs7477.h"
#include "firmware/drivers/csim.h"
#include "platform/hw/adcs7477.h"
#include "platform/hw/csi.h"
#include "platform/hw/gpio.h"
#include "platform/hw/sysctl.h"
#include "tests/support/exec_fixture.h"

namespace {

void board() {
  hw::sysctl::attach();
  qn7k_clk_init(4000000);
  hw::gpio::attach();
  hw::csi::attach();
  hw::adcs7477::attach();
  // The device table and the bus flags are globals that outlive a test. Cleared here, they make
  // the next open start without a serial handle and find the bus not yet set up.
  _adcs7477_devices[0] = Adcs7477Dev{};
  csi_interface_initialized = 0;
  csi_sem = 0;
}

void unboard() {
  hw::adcs7477::detach();
  hw::csi::detach();
  hw::gpio::detach();
}

TEST(Adc, ReadsTheConverterValue) {
  testenv::run_in_executive([] {
    board();
    AdcHandle* a = adc_open("adc_0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(adc_get_range(a), 1023u);
    // The ten value bits sit above two low bits, so value = (word >> 2) & 0x3FF: 0x0800 >> 2 is
    // 512, and 0xFFFC >> 2 is 0x3FFF, of which 0x3FF = 1023 remains.
    struct Case {
      uint16_t word;
      uint32_t value;
    } cases[] = {{0x0FFC, 1023}, {0x0004, 1}, {0x0000, 0}, {0x0800, 512},
                 // bits outside the value's field do not leak into it
                 {0xFFFC, 1023}, {0xF004, 1}};
    for (const Case& c : cases) {
      hw::adcs7477::set_word(c.word);
      uint32_t v = 9999;
      EXPECT_EQ(adc_read(a, &v), 0);
      EXPECT_EQ(v, c.value) << std::hex << c.word;
    }
    // The supply voltage as the system monitor computes it.
    hw::adcs7477::set_supply_decivolts(240);
    uint32_t v = 0;
    ASSERT_EQ(adc_read(a, &v), 0);
    // Adding 1023 / 2 = 511 rounds the division to the nearest. With v = 445: (231400 + 511) /
    // 1023 = 226, plus 14 gives 240.
    EXPECT_NEAR(double((v * 520 + 1023 / 2) / 1023 + 14), 240.0, 1.0);
    EXPECT_EQ(adc_read(a, nullptr), -1);
    EXPECT_EQ(adc_close(a), 0);
    unboard();
  });
}

TEST(Adc, SharedSerialHandleAndTheFirstConversion) {
  testenv::run_in_executive([] {
    board();
    uint64_t c0 = hw::adcs7477::conversions();
    Adcs7477Dev* a = adcs7477_open("adcs7477_0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hw::adcs7477::conversions() - c0, 1u);  // discarded
    CsimHandle* serial = a->serial;
    Adcs7477Dev* b = adcs7477_open("adcs7477_0");
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->serial, serial);
    EXPECT_EQ(hw::adcs7477::conversions() - c0, 1u);
    EXPECT_EQ(adcs7477_close(a), 0);
    // The first close only gives up one of two uses. The handle goes with the last one, and from
    // then on reading and closing fail.
    EXPECT_EQ(a->serial, serial);
    uint32_t v;
    EXPECT_EQ(adcs7477_read(a, &v), 0);
    EXPECT_EQ(adcs7477_close(a), 0);
    EXPECT_EQ(a->serial, nullptr);
    EXPECT_EQ(adcs7477_read(a, &v), -1);
    EXPECT_EQ(adcs7477_close(a), -1);
    EXPECT_EQ(adcs7477_open("adcs7477_1"), nullptr);
    unboard();
  });
}

// With no converter on its chip select nothing drives the data line: the
// open fails, and so does a reading once the converter is gone; the
// supply the board's control sets reads back as given.
TEST(Adc, AMissingConverterIsNoReading) {
  testenv::run_in_executive([] {
    board();
    hw::adcs7477::set_present(false);
    EXPECT_EQ(adcs7477_open("adcs7477_0"), nullptr);
    EXPECT_EQ(adc_open("adc_0"), nullptr);
    EXPECT_EQ(_adcs7477_devices[0].serial, nullptr);
    hw::adcs7477::set_present(true);
    AdcHandle* a = adc_open("adc_0");
    ASSERT_NE(a, nullptr);
    uint32_t v = 0;
    // 14 and 534 are the ends of the scale, v = 0 and v = 1023. One count is about half a decivolt
    // (520 / 1023), so every decivolt in between has a v and the comparison can be exact.
    for (uint32_t dv : {14u, 49u, 50u, 89u, 240u, 400u, 401u, 500u, 501u, 534u}) {
      hw::adcs7477::set_supply_decivolts(dv);
      ASSERT_EQ(adc_read(a, &v), 0);
      EXPECT_EQ((v * 520 + 1023 / 2) / 1023 + 14, dv);
    }
    hw::adcs7477::set_present(false);
    EXPECT_EQ(adc_read(a, &v), -1);
    EXPECT_EQ(adc_close(a), 0);
    unboard();
  });
}

TEST(Adc, GenericDeviceByName) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(adc_open("adc_1"), nullptr);
    EXPECT_EQ(adc_open(nullptr), nullptr);
    EXPECT_EQ(adc_get_range(nullptr), 0u);
    AdcHandle empty{};
    EXPECT_EQ(adc_get_range(&empty), 0u);
    EXPECT_EQ(adc_close(nullptr), -1);
    unboard();
  });
}

TEST(Csim, ChipSelectAndModes) {
  testenv::run_in_executive([] {
    board();
    EXPECT_EQ(csim_open(1, 1, 6, 0), nullptr);
    EXPECT_FALSE(hw::gpio::pin_is_peripheral(16));  // bus 1: pins untouched
    CsimHandle* h = csim_open(0, 1, 6, CSIM_F_16BIT | CSIM_F_MODE1 | 0x6);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(hw::gpio::pin_is_peripheral(16));
    EXPECT_TRUE(hw::gpio::pin_is_peripheral(18));
    EXPECT_TRUE(hw::gpio::pin_is_output(22));
    EXPECT_TRUE(hw::gpio::pin_output_level(22));  // inactive: high
    hw::adcs7477::set_value(300);
    EXPECT_EQ(csim_xfer_value(h, 0), 300u << 2);
    EXPECT_EQ(hw::csi::mode(), 0x00u | 3u);  // table entry 1, divider field 6 >> 1
    EXPECT_EQ(hw::csi::control(), 0xE0u);
    EXPECT_TRUE(hw::gpio::pin_output_level(22));  // driven for the word only
    // Selected: the chip select stays active across transfers.
    csim_select(h);
    EXPECT_FALSE(hw::gpio::pin_output_level(22));
    csim_xfer_value(h, 0);
    EXPECT_FALSE(hw::gpio::pin_output_level(22));
    uint8_t rx[4] = {};
    // Three bytes asked of a 16-bit handle are rounded up to two whole words, so the result is 4
    // and rx needs room for it. A word is stored high byte first: 300 << 2 is 0x04B0, giving 0x04,
    // 0xB0.
    EXPECT_EQ(csim_xfer_buffer(h, nullptr, rx, 3), 4u);
    EXPECT_EQ(rx[0], uint8_t((300 << 2) >> 8));
    EXPECT_EQ(rx[1], uint8_t(300 << 2));
    csim_deselect(h);
    EXPECT_TRUE(hw::gpio::pin_output_level(22));
    csim_close(h);
    // Active-high chip select starts low.
    CsimHandle* hh = csim_open(0, 1, 5, CSIM_F_CS_HIGH | CSIM_F_CTRL10);
    EXPECT_FALSE(hw::gpio::pin_output_level(21));
    csim_xfer_value(hh, 0x5A);
    EXPECT_EQ(hw::csi::control(), 0xD0u);
    csim_close(hh);
    unboard();
  });
}

}  // namespace

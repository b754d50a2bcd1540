// The serial download on the board's console: UART 1 with the console
// driver and the terminal layer, the far end of the line played by the
// test, and a boot flash with its partitions mounted.  HwSdtAccept runs in
// a task of its own, as the console command will run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/storage/hwsdt.h"
#include "platform/bootloader/bootdata.h"
#include "platform/executive/libio.h"
#include "platform/hw/uart1.h"
#include "tests/storage_update/fmw_fixture.h"
#include "tests/storage_update/sdt_fixture.h"

using sdttest::command;
using sdttest::Flash;
using sdttest::Host;
using sdttest::run;
using sdttest::xor_words;

namespace {

bool image_at(const Flash& f, uint32_t sector, const std::vector<uint8_t>& img) { return f.image_at(sector, img); }

TEST(SerialDownload, ACommandAfterOtherTextIsFoundByItsPrefixAndTheImageFlashed) {
  run([](Flash& f, Host& h) {
    auto img = fmwtest::image(256, 1);
    h.start();
    // Waiting for the line end makes sure that the whole ACCEPT line is in h.out before it is
    // compared.
    ASSERT_TRUE(h.wait_for("\n"));
    char accept[64];
    std::snprintf(accept, sizeof accept, "SDT:100 ACCEPT %08x %08x 00000000", f.primary, f.geo.size() - f.primary);
    // Position 0 means that nothing is printed before the ACCEPT line. It offers the range from
    // the primary area to the end of the flash, as start and length in hex.
    EXPECT_EQ(h.out.find(accept), 0u) << h.out;
    // A line longer than 80 characters keeps only its last 80: this
    // prefix is lost, nothing is answered.
    h.send("SDT:WRITEBIN" + std::string(80, ' ') + "40000 100 0 0;");
    // The address 0x40000 is accepted but does not place the image: it ends in sector 2, just as
    // in the tests that send f.primary.
    h.send("some text on the line\r\n" + command(0x40000, img.size()));
    ASSERT_TRUE(h.wait_for("SDT:102 PARMOK"));
    h.send(img);
    EXPECT_EQ(h.finish(), 0);
    // Exactly one PARMOK for two command lines proves that the overlong one got no answer.
    EXPECT_EQ(h.count("SDT:102 PARMOK"), 1u) << h.out;
    EXPECT_EQ(h.count("SDT:501 STATUS Flashing 00"), 1u) << h.out;
    EXPECT_EQ(h.count("SDT:502 STATUS Flashed  00"), 1u) << h.out;
    // 256 bytes never fill a kilobyte, so no progress line is due.
    EXPECT_EQ(h.count("SDT:500"), 0u) << h.out;
    EXPECT_NE(h.out.find("SDT:101 DONE"), std::string::npos) << h.out;
    EXPECT_TRUE(image_at(f, 2, img));
  });
}

TEST(SerialDownload, ProgressAfterEachFullKilobyteAndAFlashPairPerKilobyte) {
  run([](Flash& f, Host& h) {
    // 2500 bytes arrive as 1024 + 1024 + 452: two full kilobytes for the progress lines, three
    // blocks for the flash.
    auto img = fmwtest::image(2500, 2);
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    h.send(command(f.primary, img.size(), xor_words(img), 1));
    ASSERT_TRUE(h.wait_for("PARMOK"));
    h.send(img);
    EXPECT_EQ(h.finish(), 0);
    // The checksum in a progress line runs from the first byte of the download, so the second line
    // covers 2048 bytes and not just the second kilobyte.
    std::vector<uint8_t> first(img.begin(), img.begin() + 1024), two(img.begin(), img.begin() + 2048);
    char p1[64], p2[64];
    std::snprintf(p1, sizeof p1, "SDT:500 STATUS Rcvd 00000400 Chk %08x\r\n", xor_words(first));
    std::snprintf(p2, sizeof p2, "SDT:500 STATUS Rcvd 00000800 Chk %08x\r\n", xor_words(two));
    size_t a = h.out.find(p1), b = h.out.find(p2);
    EXPECT_NE(a, std::string::npos) << h.out;
    EXPECT_NE(b, std::string::npos) << h.out;
    EXPECT_EQ(h.count("SDT:500"), 2u) << h.out;  // none after the last 452 bytes
    EXPECT_EQ(h.count("SDT:501"), 3u) << h.out;
    EXPECT_EQ(h.count("SDT:502"), 3u) << h.out;
    // The first block is reported as flashed before the second kilobyte is reported as received,
    // so the flash is written while the data still come in.
    EXPECT_LT(h.out.find("SDT:502"), b);
    EXPECT_NE(h.out.find("SDT:101 DONE"), std::string::npos) << h.out;
    EXPECT_TRUE(image_at(f, 2, img));
  });
}

TEST(SerialDownload, TheChecksumIsTheXorOfBigEndianWords) {
  run([](Flash& f, Host& h) {
    // 01 02 03 04 and zeros: the running checksum is 0x01020304 (the data
    // is no image, so it is read to its end and refused).
    std::vector<uint8_t> data(2048, 0);
    // The bytes 01 02 03 04 form the first word with 01 on top, 0x01020304. The zero words that
    // follow do not change an XOR, so both progress lines show the same value.
    for (uint8_t i = 0; i < 4; ++i) data[i] = uint8_t(i + 1);
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    h.send(command(f.primary, data.size(), 0x01020304, 1));
    ASSERT_TRUE(h.wait_for("PARMOK"));
    h.send(data);
    // The expected checksum was right, so 204 comes from the missing image header and not from the
    // transfer.
    EXPECT_EQ(h.finish(), 204);
    EXPECT_NE(h.out.find("SDT:500 STATUS Rcvd 00000400 Chk 01020304"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("SDT:500 STATUS Rcvd 00000800 Chk 01020304"), std::string::npos) << h.out;
    // An image with a wrong expected value: found after the data is in
    // flash.
    auto img = fmwtest::image(3001, 3);  // a last partial word, padded with zeros
    // Host keeps collecting output over several downloads. Without the clear, wait_for would find
    // the ACCEPT of the last run and return before the new one is ready.
    h.out.clear();
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    // One flipped bit in the expected value; the image itself is good.
    h.send(command(f.primary, img.size(), xor_words(img) ^ 1, 1));
    ASSERT_TRUE(h.wait_for("PARMOK"));
    h.send(img);
    EXPECT_EQ(h.finish(), 200);
    size_t fail = h.out.find("SDT:200 COMMFAIL Checksum error");
    EXPECT_NE(fail, std::string::npos) << h.out;
    // rfind takes the last of the flashed lines, so the failure is shown to come after all blocks
    // are written.
    EXPECT_LT(h.out.rfind("SDT:502"), fail);
    EXPECT_EQ(h.out.find("DONE"), std::string::npos);
    // The result 200 does not mean that the flash is unchanged: the image is there, whole and
    // valid.
    EXPECT_TRUE(image_at(f, 2, img));
    // The right one.
    h.out.clear();
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    h.send(command(f.primary, img.size(), xor_words(img), 1));
    ASSERT_TRUE(h.wait_for("PARMOK"));
    h.send(img);
    EXPECT_EQ(h.finish(), 0) << h.out;
  });
}

TEST(SerialDownload, CommandLineFailures) {
  struct Case {
    const char* what;
    std::string line;
    int result;
    const char* status;
  };
  // The numbers in a command line are hex without 0x. The first line has the right prefix but a
  // longer word, the second an address outside the flash, the third a length of 0.
  const Case cases[] = {
      {"other word", "SDT:WRITEBINX 4000 100 0 0;", 201, "SDT:201 PARMFAIL"},
      {"address outside the flash", "SDT:WRITEBIN 200000 100 0 0;", 201, "SDT:201 PARMFAIL"},
      {"nothing to download", "SDT:WRITEBIN 4000 0 0 0;", 201, "SDT:201 PARMFAIL"},
  };
  run([&](Flash&, Host& h) {
    for (const Case& k : cases) {
      h.out.clear();
      h.start();
      ASSERT_TRUE(h.wait_for("ACCEPT"));
      h.send(k.line);
      EXPECT_EQ(h.finish(), k.result) << k.what;
      EXPECT_NE(h.out.find(k.status), std::string::npos) << k.what << ": " << h.out;
    }
    // PARMOK comes before the address is looked at.
    EXPECT_NE(h.out.find("SDT:102 PARMOK"), std::string::npos);
    // An acceptance callback's refusal.
    HwSdtParams refuse = hwSdtAcceptDefault;
    // What the callback returns becomes the result of the download and is printed with three
    // digits, so 77 shows as 077. The params, with this callback, must live until finish() has
    // seen the task end.
    refuse.callback = [](uint32_t, uint32_t, uint32_t) { return 77; };
    h.params = &refuse;
    h.out.clear();
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    h.send("SDT:WRITEBIN 4000 100 0 0;");
    EXPECT_EQ(h.finish(), 77);
    EXPECT_NE(h.out.find("SDT:077 ABORT"), std::string::npos) << h.out;
    // The callback is asked before PARMOK, so a refused host is never told to send data.
    EXPECT_EQ(h.out.find("PARMOK"), std::string::npos) << h.out;
    // A user abort while the device waits for the command line.
    h.params = nullptr;
    h.out.clear();
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    // 0 from HwSdtAbort means that the abort was taken; the download then ends by itself with 203.
    EXPECT_EQ(HwSdtAbort(0), 0);
    EXPECT_EQ(h.finish(), 203);
    EXPECT_NE(h.out.find("SDT:203 ABORT User abort"), std::string::npos) << h.out;
    EXPECT_EQ(HwSdtAbort(1), -1);  // nothing active
  });
}

TEST(SerialDownload, LineErrorsInTheDataPhase) {
  struct Case {
    const char* what;
    uint8_t error;
    int result;
    const char* status;
  };
  const Case cases[] = {
      {"break", hw::uart1::kBreak, 203, "SDT:203 ABORT Break detected"},
      {"parity", hw::uart1::kParity, 200, "SDT:200 COMMFAIL Transmission error"},
  };
  run([&](Flash& f, Host& h) {
    auto img = fmwtest::image(6000, 4);
    for (const Case& k : cases) {
      h.out.clear();
      h.start();
      ASSERT_TRUE(h.wait_for("ACCEPT"));
      h.send(command(f.primary, img.size()));
      ASSERT_TRUE(h.wait_for("PARMOK"));
      // A third of the announced 6000 bytes arrives well, then one zero byte is marked with the
      // line error. The transfer has to stop there and not wait for the rest.
      h.send(std::string(img.begin(), img.begin() + 2000));
      h.send(std::string(1, '\0'), k.error);
      EXPECT_EQ(h.finish(), k.result) << k.what;
      EXPECT_NE(h.out.find(k.status), std::string::npos) << k.what << ": " << h.out;
      EXPECT_EQ(h.out.find("DONE"), std::string::npos);
    }
    // The data phase ignores HwSdtAbort(0) but not HwSdtAbort(1).
    h.out.clear();
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    h.send(command(f.primary, img.size()));
    ASSERT_TRUE(h.wait_for("PARMOK"));
    h.send(std::string(img.begin(), img.begin() + 100));
    // The pause lets the download task run and get into the data phase, where the two kinds of
    // abort differ.
    rtems_task_wake_after(100);
    EXPECT_EQ(HwSdtAbort(0), -1);
    EXPECT_EQ(HwSdtAbort(1), 0);
    EXPECT_EQ(h.finish(), 203);
    EXPECT_NE(h.out.find("SDT:203 ABORT User abort"), std::string::npos) << h.out;
  });
}

TEST(SerialDownload, RefusedImagesAreReadToTheirEndAndNothingIsErased) {
  auto good = fmwtest::image(5000, 5);
  auto bad_header = good;
  // Byte 60 is in the 128-byte header and byte 4000 in the data behind it. That decides whether
  // the image is refused before or after the flash is written.
  bad_header.at(60) ^= 0x10;
  auto bad_data = good;
  bad_data[4000] ^= 0x10;
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    // The length put in the command line, which is also the number of bytes sent. It is less than
    // data.size() only for the 6000-byte image sent as 5000.
    size_t announced;
    int result;
    const char* status;
    // True where the fault can show only after blocks have gone to flash; the comparison with the
    // old contents is then left out.
    bool erases;
  };
  const Case cases[] = {
      {"foreign file", fmwtest::pattern(5000, 6), 5000, 204, "SDT:204 FATAL Error reading header", false},
      {"damaged header", bad_header, 5000, 204, "SDT:204 FATAL Error reading header", false},
      {"length unlike the header's", fmwtest::image(6000, 7), 5000, 204, "SDT:204 FATAL Error reading header", false},
      {"damaged data", bad_data, 5000, 200, "SDT:200 COMMFAIL Checksum error", true},
  };
  run([&](Flash& f, Host& h) {
    for (const Case& k : cases) {
      auto before = f.all();
      h.out.clear();
      h.start();
      ASSERT_TRUE(h.wait_for("ACCEPT"));
      h.send(command(f.primary, k.announced));
      ASSERT_TRUE(h.wait_for("PARMOK"));
      h.send(std::string(k.data.begin(), k.data.begin() + long(k.announced)));
      EXPECT_EQ(h.finish(), k.result) << k.what;
      EXPECT_NE(h.out.find(k.status), std::string::npos) << k.what << ": " << h.out;
      // All failure lines begin with SDT:2, so a count of one means that the download gives a
      // single verdict and no second error follows while the rest is read.
      EXPECT_EQ(h.count("SDT:2"), 1u) << k.what << ": " << h.out;
      if (!k.erases) {
        EXPECT_TRUE(f.all() == before) << k.what;
      }
      // Nothing of the transfer is left for the console to read.
      uint32_t waiting = 1;
      // The count is preset to 1, so the 0 below must have been written by the ioctl.
      EXPECT_EQ(libio_ioctl(0, TERMIOS_IOC_INQ, &waiting), 0);
      EXPECT_EQ(waiting, 0u) << k.what;
      // Input can wait in two places, the terminal layer and the UART. Bytes left in either would
      // reach the console as if they had been typed.
      EXPECT_EQ(hw::uart1::rx_pending(), 0u) << k.what;
    }
    // And a good one still goes in.
    h.out.clear();
    h.start();
    ASSERT_TRUE(h.wait_for("ACCEPT"));
    h.send(command(f.primary, good.size()));
    ASSERT_TRUE(h.wait_for("PARMOK"));
    h.send(good);
    EXPECT_EQ(h.finish(), 0) << h.out;
    EXPECT_TRUE(image_at(f, 2, good));
  });
}

TEST(SerialDownload, ASetUpFailurePrintsNothing) {
  run([](Flash&, Host& h) {
    char mem[16] = {};
    // A memory stream has no terminal behind it, so the set-up fails before the ACCEPT line. That
    // is why the test does not wait for one.
    FILE* other = fmemopen(mem, sizeof mem, "r");
    ASSERT_NE(other, nullptr);
    HwSdtParams p = hwSdtAcceptDefault;
    p.in = other;  // no board stream
    h.params = &p;
    h.start();
    EXPECT_EQ(h.finish(), 204);
    // The caller learns of the failure only from the result 204.
    EXPECT_EQ(h.out, "");
    // The stream is closed after finish(), when the download task no longer uses it.
    std::fclose(other);
  });
}

}  // namespace

// The helper of the generic device classes, on a made-up class of three
// devices whose middle one has no chip.
#include "firmware/drivers/devclass.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/exec_fixture.h"

namespace {

struct FakeRow {
  char lowlevel[32];
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int value;
};
struct FakeHandle {
  void* ll;
  void* (*open)(const char* name);
  int (*close)(void* ll);
  int value;
};

std::string g_opened, g_closed, g_failed;
int g_chip = 0;

void* fake_open(const char* name) {
  g_opened = name;
  return std::string(name) == "chip_1" ? nullptr : &g_chip;
}
int fake_close(void*) {
  g_closed = "closed";
  return 7;
}
void fill(FakeHandle* h, const FakeRow& r) {
  h->open = r.open;
  h->close = r.close;
  h->value = r.value;
}
void failed(const char* lowlevel) { g_failed = lowlevel; }

const FakeRow kRows[3] = {
    {"chip_0", fake_open, fake_close, 10}, {"chip_1", fake_open, fake_close, 11}, {"chip_2", fake_open, fake_close, 12}};

FakeHandle* open_fake(const char* name) { return devclass_open<FakeHandle>("fake_", name, kRows, fill, failed); }

TEST(DevClass, NamesPickTheirRow) {
  struct Case {
    const char* name;
    int row;
  };
  const Case cases[] = {{"fake_0", 0}, {"fake_2", 2}, {"fake_3", -1}, {"fake_02", -1},
                        {"fake_", -1}, {"fake_2 ", -1}, {"FAKE_0", -1}, {nullptr, -1}};
  for (const Case& c : cases) EXPECT_EQ(devclass_find("fake_", c.name, 3), c.row) << (c.name ? c.name : "null");
}

TEST(DevClass, OpenCopyAndClose) {
  testenv::run_in_executive([] {
    g_opened = g_closed = g_failed = "";
    FakeHandle* h = open_fake("fake_2");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g_opened, "chip_2");
    EXPECT_EQ(h->ll, &g_chip);
    FakeHandle c{};
    ASSERT_TRUE(devclass_copy(h, &c));
    EXPECT_EQ(c.value, 12);
    EXPECT_EQ(devclass_close(h), 7);  // the low-level close's result
    EXPECT_EQ(g_closed, "closed");
    EXPECT_EQ(devclass_close<FakeHandle>(nullptr), -1);
    EXPECT_FALSE(devclass_copy<FakeHandle>(nullptr, &c));
    // The device without a chip: no handle, and the class hears of it.
    EXPECT_EQ(open_fake("fake_1"), nullptr);
    EXPECT_EQ(g_failed, "chip_1");
    g_opened = "";
    EXPECT_EQ(open_fake("fake_9"), nullptr);
    EXPECT_EQ(g_opened, "");  // an unknown name opens nothing
  });
}

}  // namespace

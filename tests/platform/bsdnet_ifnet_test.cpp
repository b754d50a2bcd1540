// The bottom of the network stack: the hooks that the parts above register
// to hear of an address change of the board's interface.
#include <gtest/gtest.h>

#include <string>

#include "platform/bsdnet/ifnet.h"

namespace {

std::string g_heard;

void heard(void* user, const ifnet* ifp) {
  g_heard += *static_cast<const char*>(user);
  g_heard += std::to_string(ifp->if_addr & 0xFF);
}

TEST(BsdnetIfnet, AddressHooksHearTheBoardsInterfaceInTheOrderRegistered) {
  static char a = 'a', b = 'b', c = 'c', d = 'd', e = 'e';
  g_heard.clear();
  arpcom first{}, second{};
  first.ac_if.if_name = second.ac_if.if_name = "eth";
  second.ac_if.if_unit = 1;
  if_attach(&first.ac_if);
  if_attach(&second.ac_if);
  ASSERT_EQ(bsdnet_interfaces(), &first.ac_if);
  ASSERT_EQ(ifunit("eth1"), &second.ac_if);

  EXPECT_FALSE(bsdnet_address_listen(nullptr, &a));
  EXPECT_TRUE(bsdnet_address_listen(heard, &b));
  EXPECT_TRUE(bsdnet_address_listen(heard, &a));
  EXPECT_TRUE(bsdnet_address_listen(heard, &b));  // already there: not twice
  EXPECT_TRUE(bsdnet_address_listen(heard, &c));
  EXPECT_TRUE(bsdnet_address_listen(heard, &d));
  EXPECT_FALSE(bsdnet_address_listen(heard, &e));  // the table is full

  first.ac_if.if_addr = 7;
  second.ac_if.if_addr = 9;
  bsdnet_note_address(&second.ac_if);  // not the board's own interface
  bsdnet_note_address(nullptr);
  EXPECT_EQ(g_heard, "");
  bsdnet_note_address(&first.ac_if);
  EXPECT_EQ(g_heard, "b7a7c7d7");

  // The stack's stop forgets interfaces and hooks.
  bsdnet_ifnet_reset();
  EXPECT_EQ(bsdnet_interfaces(), nullptr);
  g_heard.clear();
  if_attach(&first.ac_if);
  bsdnet_note_address(&first.ac_if);
  EXPECT_EQ(g_heard, "");
  bsdnet_ifnet_reset();
}

}  // namespace

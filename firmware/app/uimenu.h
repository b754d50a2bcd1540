// What the console's IP-side menus share: the operator's choice (and the
// end of the console's input, which leaves a menu as "q" does), a yes/no
// answer, the texts of addresses and ports, the port entry with its limit
// and the entry of an MD5 secret.  The menus themselves are in ipmenu, ccmenu, csmenu and devstats.
#pragma once

#include <cstddef>
#include <cstdint>

// The choice of ui_choose; UI_END once the console's input has ended.
constexpr int UI_END = -2;
int UiMenuChoice();
// "Invalid choice!" on a line of its own.
void UiInvalidChoice();
// The answer to a (y/n) question: 'y', 'n', or 0 for anything else
// (UI_END at the end of input).
int UiYesNo();
// "a.b.c.d" of an address (host order) in one of four buffers used in turn,
// so that a line may show up to four addresses.
const char* UiIpText(uint32_t ip);
// The dotted address, or "none" for 0.
const char* UiIpOrNone(uint32_t ip);
// Reads a port: 0 and the value (the stored one kept on an empty line), or
// -1 for a line that is not a number or a number above 65535.
int UiScanPort(uint16_t* port);
// Copies at most max characters of a text into a field of max + 1 bytes,
// the rest of the field zeroed.
void UiCopyText(char* dst, size_t max, const char* src);
// The MD5 secret entry of the device and server menus: a valid key of 16
// bytes replaces the secret, an invalid one leaves it; the key is typed
// with the echo off and never shown.
void UiReadMd5Key(uint8_t secret[16]);

/*
 * Wraps the ui_ input calls and address formatting for the menus, passing results back as return
 * values or through the caller's buffer.
 */
#include "firmware/app/uimenu.h"

#include <cstdio>
#include <cstring>

#include "firmware/util/iph.h"
#include "firmware/util/ui.h"

namespace {

constexpr unsigned kPortMax = 65535;
char g_ip[4][16];
unsigned g_next = 0;

}  // namespace

int UiMenuChoice() {
  const int c = ui_choose();
  if (c < 0 && std::feof(stdin)) return UI_END;
  return c;
}

void UiInvalidChoice() {
  std::printf("Invalid choice!\n");
  std::fflush(stdout);
}

int UiYesNo() {
  const int c = UiMenuChoice();
  if (c == UI_END || c == 'y' || c == 'n') return c;
  return 0;
}

const char* UiIpText(uint32_t ip) {
  // The fifth call overwrites the first call's text, so a result must not be kept.
  char* b = g_ip[g_next++ % 4];
  iph_iptostr(ip, b, sizeof g_ip[0]);
  return b;
}

const char* UiIpOrNone(uint32_t ip) { return ip != 0 ? UiIpText(ip) : "none"; }

int UiScanPort(uint16_t* port) {
  // Starts from the stored port for an empty line; the wider type lets 65536 be refused instead of
  // wrapping to 0.
  unsigned v = *port;
  if (ui_scan_int(&v) != 0 || v > kPortMax) return -1;
  *port = uint16_t(v);
  return 0;
}

void UiCopyText(char* dst, size_t max, const char* src) {
  const size_t n = strnlen(src, max);
  std::memcpy(dst, src, n);
  // At least one zero is written: with max 15, a 20-character text gives n = 15 and one
  // terminator.
  std::memset(dst + n, 0, max + 1 - n);
}

void UiReadMd5Key(uint8_t secret[16]) {
  std::printf("Enter new 16-byte MD5 security key (hex): ");
  const int r = ui_scan_hex_secret(secret, 16);
  if (r < 0) {
    std::printf("Invalid MD5 security key!\n");
  } else if (r == 0) {
    std::printf("New MD5 security key set.\n");
  }
}

/*
 * Text helpers for the web pages: they format templates into a response or into heap memory,
 * collect growing text, escape it for HTML and read numbers from form fields. The printf-like
 * functions end in webvasprintf for memory or in websWriteVa for the response. Text returned
 * through an out pointer, by webhtmlesc or in a WebGrowText is malloc memory that the caller must
 * free, while templates loaded from flash go back through unload_template.
 */
#include "firmware/web/webtmpl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "firmware/storage/kbf.h"

// strncpy leaves a full buffer unterminated, hence the last byte: with size 16 at most 15
// characters are kept. Null src gives an empty string.
char* strncpyz(char* dst, const char* src, size_t size) {
  if (dst == nullptr || size == 0) return dst;
  if (src == nullptr) src = "";
  std::strncpy(dst, src, size);
  dst[size - 1] = '\0';
  return dst;
}

// Returns the length the whole text would have, so a result of size or more means it was cut.
int snprintfz(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, size, format, ap);
  va_end(ap);
  if (buf != nullptr && size != 0) buf[size - 1] = '\0';
  return n;
}

// The buffer needs 11 bytes, ten digits for 4294967295 and the zero. Digits come out lowest first,
// 120 as 0, 2, 1, and are then copied in reverse; the do loop makes 0 print as "0".
char* web_uint_text(uint32_t v, char* buffer) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char* o = buffer;
  while (n > 0) *o++ = digits[--n];
  *o = '\0';
  return buffer;
}

// Prefix "row" and row 12 give "row12"; the buffer needs the prefix length plus 11 bytes.
char* web_row_name(const char* prefix, uint32_t row, char* buffer) {
  const size_t n = std::strlen(prefix);
  std::memcpy(buffer, prefix, n);
  web_uint_text(row, buffer + n);
  return buffer;
}

// Clears the caller's pointer, so a second call does nothing.
void unload_template(char** tmpl) {
  if (tmpl == nullptr || *tmpl == nullptr) return;
  _kbf_flashdata_unload(*tmpl);
  *tmpl = nullptr;
}

// On failure -1 is returned and *out is left as it was; on success the caller frees *out.
int webvasprintf(char** out, const char* format, va_list ap) {
  if (out == nullptr || format == nullptr) return -1;
  // A short text is formatted once, into a buffer on the stack, then
  // copied; a longer one is measured first.
  char shortbuf[256];
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(shortbuf, sizeof shortbuf, format, ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  char* text = static_cast<char*>(std::malloc(size_t(n) + 1));
  if (text == nullptr) {
    va_end(again);
    return -1;
  }
  // n leaves out the zero: 255 characters still fit the stack buffer, 256 take the second pass.
  if (size_t(n) < sizeof shortbuf) {
    std::memcpy(text, shortbuf, size_t(n) + 1);
  } else if (std::vsnprintf(text, size_t(n) + 1, format, again) != n) {
    std::free(text);
    va_end(again);
    return -1;
  }
  va_end(again);
  *out = text;
  return n;
}

int webasprintf(char** out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = webvasprintf(out, format, ap);
  va_end(ap);
  return n;
}

// The templates are formats chosen by the page (never outside input).  A
// template is read where it lies in the image: a write formats it straight
// into the response, with no copy of it in RAM.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int webtemplasprintf(char** out, const char* tmpl, size_t size, ...) {
  // size only rules out an empty template; formatting itself runs to the terminating zero.
  if (tmpl == nullptr || size == 0) return -1;
  va_list ap;
  va_start(ap, size);
  int n = webvasprintf(out, tmpl, ap);
  va_end(ap);
  return n;
}

// Returns 0 on success, not the number of characters written.
int webvtmplprintf(webs_t wp, const char* tmpl, size_t size, va_list ap) {
  if (tmpl == nullptr || size == 0) return -1;
  int w = websWriteVa(wp, tmpl, ap);
  return w < 0 ? -1 : 0;
}
#pragma GCC diagnostic pop

int webtmplprintf(webs_t wp, const char* tmpl, size_t size, ...) {
  va_list ap;
  va_start(ap, size);
  int r = webvtmplprintf(wp, tmpl, size, ap);
  va_end(ap);
  return r;
}

// Writes the template as it is, so a percent sign needs no doubling here; a short write counts as
// failure.
int webtmplprint(webs_t wp, const char* tmpl, size_t size) {
  if (tmpl == nullptr || size == 0) return -1;
  int len = int(strnlen(tmpl, size));
  int w = websWriteBlock(wp, tmpl, len);
  return w == len ? 0 : -1;
}

// Takes over *source on success, freeing it and setting it to null. On failure it still belongs to
// the caller and the collected text is unchanged.
char* webastrcat(WebGrowText* text, char** source, size_t first, size_t step) {
  if (text == nullptr || source == nullptr || *source == nullptr) return nullptr;
  size_t cur = text->text != nullptr ? std::strlen(text->text) : 0;
  size_t add = std::strlen(*source);
  size_t need = cur + add + 1;
  if (text->capacity < need) {
    // With first 2048 and step 1024, a need of 3000 gives 3072; a step of 0 grows to exactly what
    // is needed.
    size_t cap = text->capacity == 0 ? first : text->capacity;
    while (cap < need) cap += step != 0 ? step : need - cap;
    char* grown = static_cast<char*>(std::realloc(text->text, cap));
    if (grown == nullptr) return nullptr;
    if (text->text == nullptr) grown[0] = '\0';
    text->text = grown;
    text->capacity = cap;
  }
  std::memcpy(text->text + cur, *source, add + 1);
  std::free(*source);
  *source = nullptr;
  return text->text;
}

void webgrowfree(WebGrowText* text) {
  if (text == nullptr) return;
  std::free(text->text);
  text->text = nullptr;
  text->capacity = 0;
}

char* AddErrorHeader(WebGrowText* errors, const char* message) {
  char* line = nullptr;
  if (webasprintf(&line, "%s<span class=\"warning\">Error: %s</span>", errors->text != nullptr ? "<br>" : "",
                  message) < 0) {
    return nullptr;
  }
  char* r = webastrcat(errors, &line, 2048, 1024);
  // Null after a successful append, so this frees the line only when webastrcat failed.
  std::free(line);
  return r;
}

// Measures first, then fills: "a<b" needs 1 + 4 + 1 bytes and the zero. The sizes counted here
// must match the replacements below, or the second loop would overrun the block. The caller frees
// the result.
char* webhtmlesc(const char* text) {
  if (text == nullptr) text = "";
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    switch (*p) {
      case '&': n += 5; break;
      case '<':
      case '>': n += 4; break;
      case '"':
      case '\'': n += 5; break;
      default: n += 1;
    }
  }
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  char* o = out;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* e = nullptr;
    switch (*p) {
      case '&': e = "&amp;"; break;
      case '<': e = "&lt;"; break;
      case '>': e = "&gt;"; break;
      case '"': e = "&#34;"; break;
      case '\'': e = "&#39;"; break;
      // Goes on with the next character, skipping the copy of a replacement.
      default: *o++ = *p; continue;
    }
    size_t l = std::strlen(e);
    std::memcpy(o, e, l);
    o += l;
  }
  *o = '\0';
  return out;
}

void print_error_page(webs_t wp, const char* message) {
  websHeader(wp);
  // Passed as an argument, so percent signs in the message are not taken as formats.
  websWrite(wp, "%s", message);
  websFooter(wp);
  websDone(wp, 200);
}

WebFree::~WebFree() { std::free(p); }

// The time is UTC, and the text keeps the newline that asctime_r puts at its end if size has room
// for it.
char* web_ctime(uint32_t seconds, char* buffer, size_t size) {
  std::time_t t = std::time_t(seconds);
  std::tm tm{};
  char text[32];
  if (gmtime_r(&t, &tm) == nullptr || asctime_r(&tm, text) == nullptr) {
    strncpyz(buffer, "unknown", size);
  } else {
    strncpyz(buffer, text, size);
  }
  return buffer;
}

// Blank text reads as 0 and succeeds; a sign without a digit fails and leaves *value alone.
bool web_read_int(const char* text, int* value) {
  if (text == nullptr || value == nullptr) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') {
    *value = 0;
    return true;
  }
  // The sign and the digits, kept inside an int.
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Holding v at 2147483648 stops long input from overflowing, yet leaves room for -2147483648.
    // A positive value is lowered to 2147483647 afterwards.
    if (v > 2147483648LL) v = 2147483648LL;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  *value = int(v);
  return true;
}

// *value changes only on success. Blank text counts as 0, so it passes only when the range
// includes 0.
bool web_read_range(const char* text, int lo, int hi, int* value) {
  int v = 0;
  if (!web_read_int(text, &v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

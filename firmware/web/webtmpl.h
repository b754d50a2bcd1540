// Page templates and the output helpers every page uses: a template is a
// constant printf format in the image, always passed with its size
// (terminating NUL included); it is formatted or written where it lies.  Also bounded copies, formatted texts in new
// memory, the growable text that collects a form's error messages, the
// HTML escape of outside texts, and the error page.
//
// Results: a negative number (or null) is a failure, after which nothing
// allocated is left to the caller.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "platform/webs/webs.h"

// A template and its size, for the helpers' (template, size) arguments.
#define WEB_TMPL(name) name, sizeof(name)

// Copies at most size - 1 characters and always ends with a NUL.
char* strncpyz(char* dst, const char* src, size_t size);
// Bounded formatting that always ends with a NUL; the length the full text
// would have.
int snprintfz(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The decimal text of v ("%u"); the buffer (at least 11 bytes).
char* web_uint_text(uint32_t v, char* buffer);
// A row's form name: the prefix and the row's number ("uid" and 3 give
// "uid3"); the buffer (at least the prefix's length and 11 bytes).
char* web_row_name(const char* prefix, uint32_t row, char* buffer);

// Releases a loaded template and sets the reference to null.
void unload_template(char** tmpl);

// A new allocated text from the format; its length, or -1.
int webasprintf(char** out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int webvasprintf(char** out, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));
// The template loaded, formatted into a new allocated text, released.
int webtemplasprintf(char** out, const char* tmpl, size_t size, ...);
// The template formatted and written to the request: 0 or -1.
int webtmplprintf(webs_t wp, const char* tmpl, size_t size, ...);
int webvtmplprintf(webs_t wp, const char* tmpl, size_t size, va_list ap);
// The template written as it stands ("%%" stays "%%"): 0 or -1.
int webtmplprint(webs_t wp, const char* tmpl, size_t size);

// A growable text: the text (null for none) and the size of its buffer.
struct WebGrowText {
  char* text;
  size_t capacity;
};
// Appends the allocated source text and frees it (source set to null).
// The buffer grows to first (from none), then by steps until the text
// fits.  The text, or null when the buffer could not grow (the growable
// text is unchanged and the source stays with the caller).
char* webastrcat(WebGrowText* text, char** source, size_t first, size_t step);
void webgrowfree(WebGrowText* text);

// Adds "<span class=\"warning\">Error: message</span>" to the collected
// errors ("<br>" between two).  The text, or null when memory ran out.
char* AddErrorHeader(WebGrowText* errors, const char* message);

// The text with &, <, >, " and ' written as entities, in new memory; null
// when memory ran out.  Every text from outside (a form, a cookie) or from
// storage is written into a page through it.
char* webhtmlesc(const char* text);

// Header, message, footer, done (200).
void print_error_page(webs_t wp, const char* message);

// The error messages a form collects (AddErrorHeader); out of memory is
// remembered, and the page then ends with "Error: Not enough memory".
struct WebErrors {
  WebGrowText text{nullptr, 0};
  bool oom = false;
  WebErrors() = default;
  WebErrors(const WebErrors&) = delete;
  WebErrors& operator=(const WebErrors&) = delete;
  ~WebErrors() { webgrowfree(&text); }
  void add(const char* message) {
    if (AddErrorHeader(&text, message) == nullptr) oom = true;
  }
  bool any() const { return oom || text.text != nullptr; }
  const char* get() const { return text.text != nullptr ? text.text : ""; }
};

// A time of day (seconds since 1970) as ctime writes it on the board,
// whose clock is UTC: "Sun Dec 27 10:23:18 2026" and a line feed; "unknown"
// for a time that cannot be written.  The buffer; at least 26 bytes.
char* web_ctime(uint32_t seconds, char* buffer, size_t size);

// A form number as the pages read it: a leading decimal number is enough
// and an empty field is 0 ("%d").  False when the text holds no number.
bool web_read_int(const char* text, int* value);
// The same, the number from lo to hi.
bool web_read_range(const char* text, int lo, int hi, int* value);

// Frees an allocated text when it goes out of scope.
struct WebFree {
  char* p = nullptr;
  WebFree() = default;
  explicit WebFree(char* q) : p(q) {}
  ~WebFree();
  WebFree(const WebFree&) = delete;
  WebFree& operator=(const WebFree&) = delete;
  const char* get() const { return p != nullptr ? p : ""; }
};

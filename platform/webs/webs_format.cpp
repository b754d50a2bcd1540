/*
 * Appends printf-style text to a string, first in a fast pass of its own and, if that meets a
 * conversion it doesn't know, through vsnprintf. The fast pass walks the format once and writes
 * into a stack buffer that is emptied into the string when full. If it gives up, the string is cut
 * back to its old length and the whole format starts again from a copy of the arguments made
 * beforehand. No state outlives a call.
 */
#include "platform/webs/webs_format.h"

#include <cstdio>
#include <cstring>

namespace {

// The digits of v in the base, backwards from end; where they begin.
char* digits(unsigned long v, unsigned base, bool upper, char* end) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // The body runs before the test, so 0 still yields one digit.
  do {
    *--end = set[v % base];
    v /= base;
  } while (v != 0);
  return end;
}

// Collects the text in a buffer of its own and hands it on to the string
// a buffer's worth at a time.
class Sink {
 public:
  explicit Sink(std::string* out) : out_(out) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  void put(const char* text, size_t n) {
    // What is buffered goes out before a longer piece, so the order of the text holds; a piece
    // over 2048 bytes skips the buffer.
    if (n > sizeof buf_ - used_) {
      flush();
      if (n > sizeof buf_) {
        out_->append(text, n);
        return;
      }
    }
    std::memcpy(buf_ + used_, text, n);
    used_ += n;
  }
  void put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  void fill(char c, size_t n) {
    while (n-- > 0) put(c);
  }
  // No destructor does this: text still buffered is lost unless the owner calls flush at the end.
  void flush() {
    out_->append(buf_, used_);
    used_ = 0;
  }

 private:
  std::string* out_;
  size_t used_ = 0;
  char buf_[2048];
};

// The text of a format whose conversions are all plain ones; false at the
// first other one (what was written is then the caller's to drop).
bool append_plain(Sink* out, const char* f, va_list ap) {
  for (;;) {
    const char* pct = strchrnul(f, '%');
    out->put(f, size_t(pct - f));
    if (*pct == '\0') return true;
    f = pct + 1;
    bool left = false, zero = false;
    for (;; ++f) {
      if (*f == '-') {
        left = true;
      } else if (*f == '0') {
        zero = true;
      } else {
        break;
      }
    }
    size_t width = 0;
    while (*f >= '0' && *f <= '9') {
      width = width * 10 + size_t(*f++ - '0');
      // Stops before width can overflow; "%5000d" goes to the C library.
      if (width > 4096) return false;
    }
    const bool is_long = *f == 'l';
    if (is_long) ++f;
    if (left) zero = false;
    char num[24];
    char* const end = num + sizeof num;
    const char* text = nullptr;
    size_t len = 0;
    bool negative = false;
    // At the end of the format this reads the terminator, which falls to default, so the loop
    // never runs past it.
    const char conversion = *f++;
    switch (conversion) {
      case '%':
        if (left || zero || width != 0 || is_long) return false;
        out->put('%');
        continue;
      case 's':
        if (zero || is_long) return false;
        text = va_arg(ap, const char*);
        if (text == nullptr) text = "(null)";
        len = std::strlen(text);
        break;
      case 'c':
        if (zero || is_long) return false;
        num[0] = char(va_arg(ap, int));
        text = num;
        len = 1;
        break;
      case 'd':
      case 'i': {
        const long v = is_long ? va_arg(ap, long) : long(va_arg(ap, int));
        negative = v < 0;
        // Negating as unsigned keeps the most negative long defined, where -v would overflow.
        text = digits(negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v), 10, false, end);
        len = size_t(end - text);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const unsigned long v = is_long ? va_arg(ap, unsigned long) : static_cast<unsigned long>(va_arg(ap, unsigned));
        text = digits(v, conversion == 'u' ? 10 : 16, conversion == 'X', end);
        len = size_t(end - text);
        break;
      }
      default:
        return false;
    }
    if (width == 0) {
      if (negative) out->put('-');
      out->put(text, len);
      continue;
    }
    const size_t shown = len + (negative ? 1 : 0);
    // With -42, "%05d" gives shown 3 and pad 2: the sign goes before the zeros, "-0042", but after
    // the blanks of "%5d", "  -42".
    const size_t pad = width > shown ? width - shown : 0;
    if (!left && !zero) out->fill(' ', pad);
    if (negative) out->put('-');
    if (zero) out->fill('0', pad);
    out->put(text, len);
    if (left) out->fill(' ', pad);
  }
}

}  // namespace

int webs_format_append(std::string* out, const char* format, va_list ap) {
  if (out == nullptr || format == nullptr) return -1;
  const size_t at = out->size();
  va_list again;
  // Taken before the fast pass, which uses up ap.
  va_copy(again, ap);
  Sink sink(out);
  const bool plain = append_plain(&sink, format, ap);
  sink.flush();
  if (plain) {
    va_end(again);
    return int(out->size() - at);
  }
  // Another conversion: the C library writes the whole text.
  out->resize(at);
  char text[1024];
  // Measuring uses up a list too, so again stays fresh for the second call.
  va_list measure;
  va_copy(measure, again);
  const int n = std::vsnprintf(text, sizeof text, format, measure);
  va_end(measure);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  if (size_t(n) < sizeof text) {
    out->append(text, size_t(n));
  } else {
    // One byte more for the terminator, cut off again below.
    out->resize(at + size_t(n) + 1);
    std::vsnprintf(out->data() + at, size_t(n) + 1, format, again);
    out->resize(at + size_t(n));
  }
  va_end(again);
  return n;
}

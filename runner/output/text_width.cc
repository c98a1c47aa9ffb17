#include "runner/output/text_width.h"

#include <locale.h>
#include <wchar.h>

namespace tervok::runner {

namespace {

// Decodes the UTF-8 character at text[*at], moving *at past it. Returns the
// code point, or -1 for a byte that begins no well-formed character (then
// *at moves by one).
long next_code_point(std::string_view text, std::size_t* at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(*at);
  int length = 0;
  long cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    ++*at;
    return -1;
  }
  if (*at + length > text.size()) {
    ++*at;
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char c = byte(*at + i);
    if ((c & 0xC0) != 0x80) {
      ++*at;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are no
  // characters.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*at;
    return -1;
  }
  *at += length;
  return cp;
}

// The C.UTF-8 locale, made once; null when the C library has none.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

}  // namespace

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t at = 0;
  locale_t previous = nullptr;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++width;
      ++at;
      continue;
    }
    const long cp = next_code_point(text, &at);
    int w = 1;
    if (cp >= 0 && utf8_locale() != nullptr) {
      if (previous == nullptr) previous = uselocale(utf8_locale());
      w = wcwidth(static_cast<wchar_t>(cp));
      if (w < 0) w = 1;
    }
    width += static_cast<std::size_t>(w);
  }
  if (previous != nullptr) uselocale(previous);
  return width;
}

std::string padded_right(std::string_view text, std::size_t columns) {
  std::string out(text);
  const std::size_t width = text_width(text);
  if (width < columns) out.append(columns - width, ' ');
  return out;
}

}  // namespace tervok::runner

#include "code_page.h"

#include <cstddef>

namespace quillo::platform {
namespace {

// The code whose glyph a character is, or -1. ASCII stands for itself and never comes here,
// so the blank that code 0 shows stays a blank and 0 is never produced. Should two codes
// share a glyph, the lower one is taken.
int CodeOfGlyph(char32_t point) {
  if (point < 0x80) return -1;
  for (int code = 1; code < 256; ++code)
    if (GlyphOf(code) == point) return code;
  return -1;
}

// A valid UTF-8 sequence of two or three bytes at text (code points up to U+FFFF: every glyph
// lies there) gives its code point and length; anything else gives 0.
int DecodeUtf8(const unsigned char* text, std::size_t left, char32_t& point) {
  auto continuation = [&](std::size_t i) { return i < left && (text[i] & 0xC0) == 0x80; };
  unsigned char lead = text[0];
  if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
    point = static_cast<char32_t>((lead & 0x1F) << 6 | (text[1] & 0x3F));
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
    point = static_cast<char32_t>((lead & 0x0F) << 12 | (text[1] & 0x3F) << 6 | (text[2] & 0x3F));
    // Overlong forms and UTF-16 surrogates are not valid UTF-8.
    if (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return 3;
  }
  return 0;
}

}  // namespace

std::string ToCodePage(const std::string& text) {
  std::string result;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t point = 0;
    int length = DecodeUtf8(bytes + i, text.size() - i, point);
    int code = length > 0 ? CodeOfGlyph(point) : -1;
    if (code > 0) {
      result.push_back(static_cast<char>(code));
      i += static_cast<std::size_t>(length);
    } else {
      result.push_back(text[i++]);
    }
  }
  return result;
}

}  // namespace quillo::platform

#include "code_page.h"

#include <array>
#include <cstddef>

namespace {

struct GlyphCode {
  char16_t Glyph;
  unsigned char Code;
};

// The 128 high codes by glyph, for a binary search: a directory of a million names outside
// ASCII is named through here once for each of their characters.
constexpr std::array<GlyphCode, 128> ByGlyph = [] {
  std::array<GlyphCode, 128> table{};
  for (int code = 0x80; code < 0x100; ++code)
    table[static_cast<std::size_t>(code - 0x80)] = {CodePageGlyphs[code], static_cast<unsigned char>(code)};
  // An insertion sort, stable: of two codes with one glyph the lower stays first.
  for (std::size_t i = 1; i < table.size(); ++i)
    for (std::size_t j = i; j > 0 && table[j].Glyph < table[j - 1].Glyph; --j) {
      GlyphCode t = table[j];
      table[j] = table[j - 1];
      table[j - 1] = t;
    }
  return table;
}();

}  // namespace

int HighCodeOfGlyph(char32_t point) {
  if (point < 0x80 || point > 0xFFFF) return -1;
  std::size_t low = 0, high = ByGlyph.size();
  while (low < high) {
    std::size_t mid = (low + high) / 2;
    if (ByGlyph[mid].Glyph < point) low = mid + 1;
    else high = mid;
  }
  return low < ByGlyph.size() && ByGlyph[low].Glyph == point ? ByGlyph[low].Code : -1;
}

int NameCharacter(const unsigned char* text, std::size_t left, unsigned char& code) {
  unsigned char lead = text[0];
  code = 0;
  if (lead < 0x80) {
    if (lead >= 0x20 && lead != 0x7F) code = lead;
    return 1;
  }
  auto continuation = [&](std::size_t i) { return i < left && (text[i] & 0xC0) == 0x80; };
  int length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  for (int i = 1; i < length; ++i)
    if (!continuation(static_cast<std::size_t>(i))) length = 0;
  if (length == 0) return 1;
  char32_t point = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (int i = 1; i < length; ++i) point = point << 6 | (text[i] & 0x3F);
  // Overlong forms, UTF-16 surrogates and points past U+10FFFF are no valid UTF-8: each of their
  // bytes is a character of its own.
  if ((length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
      (length == 4 && (point < 0x10000 || point > 0x10FFFF)))
    return 1;
  int high = HighCodeOfGlyph(point);
  if (high > 0) code = static_cast<unsigned char>(high);
  return length;
}

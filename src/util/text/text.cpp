/*
 * Trims, splits, converts and changes the case of texts passed by value, so a routine may shorten
 * or rewrite its argument without touching the caller's. Trimming and taking a path's tail both
 * finish in Piece, whose clamping covers the empty results. Number conversion takes its digits
 * from DigitValue and uses one output for either the value or an error position.
 */
#include "text.h"

ShortText StripBlanks(ShortText text) {
  while (text.Length > 0 && text.Chars[text.Length - 1] <= 0x20) --text.Length;
  int lead = 0;
  while (lead < text.Length && text.Chars[lead] <= 0x20) ++lead;
  // A text of blanks alone is already empty here, so Piece gets start 1 past length 0 and returns
  // the empty text.
  return Piece(text, lead + 1, text.Length - lead);
}

ShortText NthWord(std::uint8_t n, ShortText text, CharSet delimiters) {
  ShortText result;
  int count = 0;
  int pos = 1;
  // Each pass skips delimiters, counts a run and walks over it, copying only when it is the n-th.
  // For n = 2 in "a  b" the first pass passes over "a" and the second copies "b". With n = 0 the
  // loop never starts.
  while (pos <= text.Length && count != n) {
    while (pos <= text.Length && HasChar(delimiters, CharAt(text, pos))) ++pos;
    if (pos <= text.Length) ++count;
    while (pos <= text.Length && !HasChar(delimiters, CharAt(text, pos))) {
      if (count == n) AppendChar(result, CharAt(text, pos));
      ++pos;
    }
  }
  return result;
}

int DigitValue(unsigned char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool TextToWord(ShortText text, std::uint16_t& value) {
  while (text.Length > 0 && text.Chars[text.Length - 1] == ' ') --text.Length;
  int pos = 1;
  // Callers must test the result before using value: "1A" gives false with 2, the place of the
  // "A", while a lone "+" gives 2, one past its end.
  auto fail = [&](int at) {
    value = static_cast<std::uint16_t>(at);
    return false;
  };
  while (pos <= text.Length && CharAt(text, pos) == ' ') ++pos;
  if (pos > text.Length) return fail(pos);
  bool negative = false;
  if (CharAt(text, pos) == '+' || CharAt(text, pos) == '-') {
    negative = CharAt(text, pos) == '-';
    if (++pos > text.Length) return fail(pos);
  }
  bool hex = false;
  if (CharAt(text, pos) == '$') {
    hex = true;
    if (++pos > text.Length) return fail(pos);
  }
  std::uint32_t number = 0;
  do {
    int digit = DigitValue(CharAt(text, pos), hex);
    if (digit < 0) return fail(pos);
    if (hex) {
      // A digit would push a set top bit out of the 32 bits.
      if (number & 0xF0000000u) return fail(pos);
      number = number * 16 + static_cast<std::uint32_t>(digit);
    } else {
      // The limit is rearranged so that the test itself cannot overflow: after 214748364 a 7 is
      // accepted, giving 2147483647, and an 8 is refused.
      if (number > (0x7FFFFFFFu - static_cast<std::uint32_t>(digit)) / 10) return fail(pos);
      number = number * 10 + static_cast<std::uint32_t>(digit);
    }
  } while (++pos <= text.Length);
  if (negative) number = 0u - number;
  // Only the low 16 bits are kept, without an error: "65536" yields 0 and "-1" yields 65535.
  value = static_cast<std::uint16_t>(number & 0xFFFFu);
  return true;
}

ShortText PathTail(ShortText path) {
  int last = 0;
  for (int pos = 1; pos <= path.Length; ++pos) {
    unsigned char c = CharAt(path, pos);
    if (c == 0 || c == ':' || c == '\\') last = pos;
  }
  // Without a delimiter last stays 0 and the piece starts at 1. In "C:\WORK\A.TXT" last is 8, so
  // it starts at 9; a path ending in a delimiter gives the empty text.
  return Piece(path, last + 1, 64);
}

namespace {

// Upper case of 0x81 to 0xA7.
constexpr unsigned char UpperHigh[39] = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,  // 81-8D
    0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A,  // 8E-9A
    0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F,  // 9B-A7
};

// Lower case of 0x80 to 0xA5; only the eight capitals of the range change.
constexpr unsigned char LowerHigh[38] = {
    0x87, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C,  // 80-8C
    0x8D, 0x84, 0x86, 0x82, 0x91, 0x91, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x94,  // 8D-99
    0x81, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA4,        // 9A-A5
};

}  // namespace

unsigned char UpperChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 0x20);
  // The bounds must match the table: they keep the index between 0 and 38.
  if (c >= 0x81 && c <= 0xA7) return UpperHigh[c - 0x81];
  return c;
}

ShortText UpperText(ShortText text) {
  for (int i = 0; i < text.Length; ++i) text.Chars[i] = UpperChar(text.Chars[i]);
  return text;
}

unsigned char LowerChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 0x20);
  if (c >= 0x80 && c <= 0xA5) return LowerHigh[c - 0x80];
  return c;
}

ShortText LowerText(ShortText text) {
  for (int i = 0; i < text.Length; ++i) text.Chars[i] = LowerChar(text.Chars[i]);
  return text;
}

/*
 * Builds, joins, cuts and compares length-prefixed texts, and keeps sets of byte values as bits.
 * Positions count from 1 for callers and from 0 in Chars, so the routines here convert between the
 * two. Lengths are clamped before they are narrowed to the 8-bit Length.
 */
#include "short_text.h"

#include <cstring>

ShortText MakeText(const char* s, std::size_t n) {
  ShortText text;
  if (n > ShortTextCapacity) n = ShortTextCapacity;
  if (n > 0) std::memcpy(text.Chars, s, n);
  text.Length = static_cast<std::uint8_t>(n);
  return text;
}

ShortText MakeText(const char* s) { return MakeText(s, std::strlen(s)); }

unsigned char CharAt(const ShortText& text, int pos) {
  if (pos < 1 || pos > text.Length) return 0;
  return text.Chars[pos - 1];
}

void AppendChar(ShortText& text, unsigned char c) {
  if (text.Length < ShortTextCapacity) text.Chars[text.Length++] = c;
}

ShortText Join(const ShortText& a, const ShortText& b) {
  ShortText result = a;
  int room = ShortTextCapacity - a.Length;
  // Limiting take to the room keeps the sum within a byte: lengths 250 and 10 leave room for 5, so
  // the result is 255 long.
  int take = b.Length < room ? b.Length : room;
  // A short second text (a name behind its directory, once per entry) is copied as sixteen
  // bytes where they fit: what lies past the length is no part of the text.
  if (take <= 16 && room >= 16) std::memcpy(result.Chars + a.Length, b.Chars, 16);
  else std::memcpy(result.Chars + a.Length, b.Chars, static_cast<std::size_t>(take));
  result.Length = static_cast<std::uint8_t>(a.Length + take);
  return result;
}

ShortText Piece(const ShortText& text, int start, int count) {
  ShortText result;
  if (start < 1) start = 1;
  if (count < 0) count = 0;
  if (start > text.Length) return result;
  int left = text.Length - start + 1;
  // Comparing count with what is left avoids computing start + count, which could overflow for a
  // huge count.
  int take = count < left ? count : left;
  std::memcpy(result.Chars, text.Chars + start - 1, static_cast<std::size_t>(take));
  result.Length = static_cast<std::uint8_t>(take);
  return result;
}

int FindChar(const ShortText& text, unsigned char c) {
  for (int i = 0; i < text.Length; ++i)
    if (text.Chars[i] == c) return i + 1;
  return 0;
}

// Only the used bytes count, since Join may leave stray ones past the length.
bool operator==(const ShortText& a, const ShortText& b) {
  return a.Length == b.Length && std::memcmp(a.Chars, b.Chars, a.Length) == 0;
}

CharSet MakeCharSet(const char* members) {
  CharSet set;
  for (const char* p = members; *p; ++p) AddChar(set, static_cast<unsigned char>(*p));
  return set;
}

// The upper three bits pick the word and the lower five the bit: ':' (58) is bit 26 of word 1.
void AddChar(CharSet& set, unsigned char c) { set.Bits[c >> 5] |= 1u << (c & 31); }

bool HasChar(const CharSet& set, unsigned char c) { return (set.Bits[c >> 5] >> (c & 31)) & 1u; }

// Length-prefixed text of 0 to 255 bytes in code page 437, positions counted from 1.
// Assigning or joining cuts the result to the capacity; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int ShortTextCapacity = 255;

struct ShortText {
  std::uint8_t Length = 0;
  unsigned char Chars[ShortTextCapacity] = {};
};

// The first 255 bytes of a zero-terminated string, or of the n bytes at s.
ShortText MakeText(const char* s);
ShortText MakeText(const char* s, std::size_t n);

// Character at position pos (from 1); 0 outside the text.
unsigned char CharAt(const ShortText& text, int pos);

// Appends one character unless the text is full.
void AppendChar(ShortText& text, unsigned char c);

// The two texts joined, cut to 255 characters.
ShortText Join(const ShortText& a, const ShortText& b);

// At most count characters from position start: start below 1 counts as 1, a start past the
// end gives the empty text, a count below 0 counts as 0.
ShortText Piece(const ShortText& text, int start, int count);

// Position of the first c, or 0 when the text holds none.
int FindChar(const ShortText& text, unsigned char c);

bool operator==(const ShortText& a, const ShortText& b);

// A set of byte values, one membership bit each.
struct CharSet {
  std::uint32_t Bits[8] = {};
};

CharSet MakeCharSet(const char* members);
void AddChar(CharSet& set, unsigned char c);
bool HasChar(const CharSet& set, unsigned char c);

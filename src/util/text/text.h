// Text routines over ShortText. All of them are pure: arguments are copies, results are new texts.
#pragma once

#include <cstdint>

#include "short_text.h"

// The text without the characters of code 0x20 or below at either end.
ShortText StripBlanks(ShortText text);

// The n-th maximal run of characters outside the delimiter set; empty when there is none
// (n = 0 included).
ShortText NthWord(std::uint8_t n, ShortText text, CharSet delimiters);

// The value of a decimal digit, or with hex also of a hexadecimal one in either case; -1 for
// any other character.
int DigitValue(unsigned char c, bool hex);

// Converts a decimal or $-hexadecimal number with an optional sign. True with the value modulo
// 65536 in value; false with the position (from 1) of the offending character in value.
bool TextToWord(ShortText text, std::uint16_t& value);

// What follows the last NUL, ":" or "\" of a path, at most 64 characters.
ShortText PathTail(ShortText path);

// Upper case in code page 437.
unsigned char UpperChar(unsigned char c);
ShortText UpperText(ShortText text);

// Lower case in code page 437.
unsigned char LowerChar(unsigned char c);
ShortText LowerText(ShortText text);

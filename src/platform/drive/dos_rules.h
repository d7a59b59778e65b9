// DOS rules shared by every drive back end: the 8.3 name template, wildcard matching, the
// returned name format, which words an attribute write may carry, which entries a search
// admits. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "dos_files.h"
#include "short_text.h"

namespace quillo::platform {

// 8 name bytes and 3 extension bytes, padded with blanks, as a directory entry holds them.
using DosName = std::array<unsigned char, 11>;

DosName BlankName();
DosName DotName();
DosName DotDotName();

// What a component stands for: a name (or template), the directory itself, or its parent.
enum class ComponentRole { Name, Dot, DotDot };

struct Component {
  ComponentRole Role = ComponentRole::Name;
  DosName Name{};
  bool Wild = false;  // holds "?" (a "*" fills its field with "?")
};

// One component of a path, between backslashes, into its template: upper-cased, "*" filling
// the rest of its field, a name longer than 8 or an extension longer than 3 cut without an
// error. 3 for an empty component, a second dot or a character DOS forbids.
DosError ParseComponent(std::string_view text, Component& out);

// A pattern made ready to be matched against every name of a directory, eight bytes at a time:
// the high bit of each byte that it fixes (is no "?"), and the bytes. "?" in the pattern
// matches any byte, the padding blank included; the rest match byte for byte.
struct PreparedPattern {
  std::uint64_t Care[2] = {};
  std::uint64_t Bytes[2] = {};
};
PreparedPattern PreparePattern(const DosName& pattern);

// The high bit of every byte of v that is not zero.
constexpr std::uint64_t NonZeroBytes(std::uint64_t v) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
  return (((v & low7) + low7) | v) & ~low7;
}

inline bool Matches(const PreparedPattern& pattern, const DosName& name) {
  // The extension as the top three bytes of the last four, shifted down: a load of a whole
  // word, where a copy of three bytes would go through memory.
  std::uint64_t head;
  std::uint32_t last4;
  std::memcpy(&head, name.data(), 8);
  std::memcpy(&last4, name.data() + 7, 4);
  const std::uint64_t tail = last4 >> 8;
  return ((NonZeroBytes(pattern.Bytes[0] ^ head) & pattern.Care[0]) |
          (NonZeroBytes(pattern.Bytes[1] ^ tail) & pattern.Care[1])) == 0;
}

// The name as a search returns it: the name bytes without trailing blanks, then a dot and the
// extension when it is not blank. At most 12 characters.
ShortText FormatName(const DosName& name);
// Inline: a search formats every name it returns.
inline void FormatName(const DosName& name, ShortText& text) {
  // Whole fields are copied, then the length cut: copies of a fixed size cost no call.
  std::size_t end = 8;
  while (end > 0 && name[end - 1] == ' ') --end;
  std::memcpy(text.Chars, name.data(), 8);
  std::size_t extEnd = 11;
  while (extEnd > 8 && name[extEnd - 1] == ' ') --extEnd;
  if (extEnd > 8) {
    text.Chars[end] = '.';
    std::memcpy(text.Chars + end + 1, name.data() + 8, 3);
    end += 1 + (extEnd - 8);
  }
  text.Length = static_cast<std::uint8_t>(end);
}

// Whether the name, as a search returns it, parses back into itself as one component (no
// wildcard, nothing that upper-casing changes, nothing a name may not hold), so that naming the
// entry by its returned name reaches it.
bool IsPlainName(const DosName& name);

// Both judgements of a name at once, as bits: NameAddressable (IsAddressableName) and
// NamePlain (IsPlainName).
constexpr std::uint8_t NameAddressable = 1, NamePlain = 2;

// For each byte, what it takes from a name: NotAddressableByte for "\\", "/", ":" and NUL,
// NotPlainByte for a byte that a name component does not keep as it is (not allowed in a name,
// a wildcard, or not its own upper case).
constexpr std::uint8_t NotAddressableByte = 1, NotPlainByte = 2;
extern const std::array<std::uint8_t, 256> NameByteClasses;

[[gnu::always_inline]] inline std::uint8_t ClassifyName(const DosName& name) {
  // Every byte is looked up, without a branch per byte: listings judge each of their names.
  const auto& t = NameByteClasses;
  auto found = static_cast<std::uint8_t>(t[name[0]] | t[name[1]] | t[name[2]] | t[name[3]] | t[name[4]] |
                                         t[name[5]] | t[name[6]] | t[name[7]] | t[name[8]] | t[name[9]] |
                                         t[name[10]]);
  std::uint8_t result = 0;
  if (!(found & NotAddressableByte)) result |= NameAddressable;
  // A base of blanks only is formatted as nothing, or as a name that starts with a dot.
  std::uint64_t base;
  std::memcpy(&base, name.data(), 8);
  if (!(found & NotPlainByte) && base != 0x2020202020202020u) result |= NamePlain;
  return result;
}

// A character that may stand in a DOS name.
bool IsNameChar(unsigned char c);

// An attribute write may carry read-only, hidden, system and archive only.
inline bool IsWritableWord(std::uint16_t word) { return (word & ~unsigned{AttrChangeable}) == 0; }

// The attribute byte an accepted write leaves: the word, with the directory and volume-label
// bits of the entry kept, so that no write turns a directory into a file.
inline std::uint8_t StoredAttributes(std::uint8_t current, std::uint16_t word) {
  return static_cast<std::uint8_t>((current & (AttrDirectory | AttrVolume)) | (word & AttrChangeable));
}

// Whether the 11 name bytes of an entry can stand as one component of a path: none is "\",
// "/", ":" or NUL. Only a damaged or crafted disk holds another; a search never returns such an
// entry (as it never returns a long-name entry), since joined to a directory its name would
// read as a path to somewhere else.
bool IsAddressableName(const DosName& name);

// Whether a search with the attribute mask returns an entry with the attribute byte.
bool Admits(std::uint16_t mask, std::uint8_t attribute);

// Whether a search with the attribute mask returns every entry that is not a volume label,
// whatever its attributes, so that it need not read them.
bool AdmitsEveryFile(std::uint16_t mask);

}  // namespace quillo::platform

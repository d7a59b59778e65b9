/*
 * Turns path text into fixed 11-byte, blank-padded templates and judges names and attributes
 * against DOS search rules. Parsed templates go through PreparePattern, whose masks let the
 * header's Matches compare whole words. One character table decides both what the parser accepts
 * and, through NameByteClasses, which stored names count as plain. Nothing here keeps state
 * between calls.
 */
#include "dos_rules.h"

#include <cstring>
#include <string_view>

#include "text.h"

namespace quillo::platform {

DosName BlankName() {
  DosName name;
  name.fill(' ');
  return name;
}

DosName DotName() {
  DosName name = BlankName();
  name[0] = '.';
  return name;
}

DosName DotDotName() {
  DosName name = DotName();
  name[1] = '.';
  return name;
}

bool IsNameChar(unsigned char c) {
  // Blanks, "*", "?" and every byte from 0x80 up count as allowed, so callers that care about
  // wildcards must test for them separately.
  static constexpr auto Allowed = [] {
    std::array<bool, 256> allowed{};
    for (int code = 0x20; code < 256; ++code) allowed[static_cast<std::size_t>(code)] = true;
    for (unsigned char forbidden : std::string_view("\"/\\[]:|<>+=;,."))
      allowed[forbidden] = false;
    return allowed;
  }();
  return Allowed[c];
}

namespace {

// Fills one field of the template from text starting at pos; stops at a dot or the end.
// Returns false on a forbidden character.
bool ParseField(std::string_view text, std::size_t& pos, unsigned char* field, int width,
                bool& wild) {
  int used = 0;
  while (pos < text.size() && text[pos] != '.') {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c == '*') {
      // Whatever follows the star in its field is dropped.
      while (used < width) field[used++] = '?';
      wild = true;
      while (pos < text.size() && text[pos] != '.') {
        auto rest = static_cast<unsigned char>(text[pos]);
        if (rest != '*' && rest != '?' && !IsNameChar(rest)) return false;
        ++pos;
      }
      return true;
    }
    if (c != '?' && !IsNameChar(c)) return false;
    if (c == '?') wild = true;
    // Past the width, characters are checked but not stored, so "readme.text" ends up with the
    // extension "TEX".
    if (used < width) field[used++] = UpperChar(c);
    ++pos;
  }
  return true;
}

}  // namespace

DosError ParseComponent(std::string_view text, Component& out) {
  out = Component{};
  if (text == ".") {
    out.Role = ComponentRole::Dot;
    out.Name = DotName();
    return Success;
  }
  if (text == "..") {
    out.Role = ComponentRole::DotDot;
    out.Name = DotDotName();
    return Success;
  }
  // The two dot names have been handled by now, so a leading dot here means an empty base, as in
  // ".txt".
  if (text.empty() || text[0] == '.') return PathNotFound;
  out.Name = BlankName();
  std::size_t pos = 0;
  if (!ParseField(text, pos, out.Name.data(), 8, out.Wild)) return PathNotFound;
  if (pos < text.size()) {
    ++pos;  // the dot
    if (!ParseField(text, pos, out.Name.data() + 8, 3, out.Wild)) return PathNotFound;
    // ParseField succeeds only at a dot or the end, so text left over means another dot. "A."
    // passes, with a blank extension.
    if (pos < text.size()) return PathNotFound;  // a second dot
  }
  return Success;
}

PreparedPattern PreparePattern(const DosName& pattern) {
  constexpr std::uint64_t wild = 0x3F3F3F3F3F3F3F3Fu;  // "?" in every byte
  PreparedPattern prepared;
  std::memcpy(&prepared.Bytes[0], pattern.data(), 8);
  std::memcpy(&prepared.Bytes[1], pattern.data() + 8, 3);
  // A "?" byte XORs to zero and gets no care bit, so a mismatch there is masked out.
  prepared.Care[0] = NonZeroBytes(prepared.Bytes[0] ^ wild);
  // Only the three bytes of the extension count in the second word.
  prepared.Care[1] = NonZeroBytes(prepared.Bytes[1] ^ wild) & 0x808080u;
  return prepared;
}

ShortText FormatName(const DosName& name) {
  ShortText text;
  FormatName(name, text);
  return text;
}

const std::array<std::uint8_t, 256> NameByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int code = 0; code < 256; ++code) {
    auto c = static_cast<unsigned char>(code);
    std::uint8_t cls = 0;
    if (c == '\\' || c == '/' || c == ':' || c == 0) cls |= NotAddressableByte;
    // The bits are independent: "/" gets both, while "*" gets only NotPlainByte and stays
    // addressable.
    if (!IsNameChar(c) || c == '*' || c == '?' || UpperChar(c) != c) cls |= NotPlainByte;
    classes[c] = cls;
  }
  return classes;
}();

bool IsAddressableName(const DosName& name) { return (ClassifyName(name) & NameAddressable) != 0; }

bool IsPlainName(const DosName& name) { return (ClassifyName(name) & NamePlain) != 0; }

bool Admits(std::uint16_t mask, std::uint8_t attribute) {
  // A mask of the volume bit alone returns labels only; combined with other bits, it adds labels
  // to the ordinary entries.
  if (mask == AttrVolume) return (attribute & AttrVolume) != 0;
  if (attribute & AttrVolume) return (mask & AttrVolume) != 0;
  constexpr std::uint8_t special = AttrHidden | AttrSystem | AttrDirectory;
  // Read-only and archive never exclude an entry; a hidden directory needs both of its bits in the
  // mask.
  return (attribute & special & ~mask) == 0;
}

bool AdmitsEveryFile(std::uint16_t mask) {
  constexpr std::uint8_t special = AttrHidden | AttrSystem | AttrDirectory;
  return mask != AttrVolume && (mask & special) == special;
}

}  // namespace quillo::platform

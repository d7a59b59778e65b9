/*
 * Reads and rewrites a stored attribute value held as hex text or as a binary blob. Parsing tries
 * the text form first, then the blob layout, and reports which one matched. Patching parses the
 * same bytes again, swaps the DOS bits and writes back the form it found, so both directions rely
 * on the same offset rules. No state is kept between calls.
 */
#include "dos_attrib.h"

#include <cstdio>
#include <span>

#include "le_bytes.h"
#include "text.h"

namespace quillo::platform {

namespace {

constexpr std::uint32_t DosBits = 0x27;

// "0x" and one to eight hex digits, the whole of text.
bool ParseHex(const std::string& text, std::uint32_t& value) {
  // Ten characters hold at most eight digits, so the sum below cannot overflow 32 bits.
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return false;
  value = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    int digit = DigitValue(static_cast<unsigned char>(text[i]), true);
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

std::uint16_t Load16(const std::string& s, std::size_t at) { return LoadLe16(BytesOf(s), at); }
std::uint32_t Load32(const std::string& s, std::size_t at) { return LoadLe32(BytesOf(s), at); }

void Store32(std::string& s, std::size_t at, std::uint32_t v) {
  StoreLe32(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()), at, v);
}

std::size_t Align(std::size_t at, std::size_t to) { return (at + to - 1) / to * to; }

// Samba's blob: a NUL-terminated hex string, padding to 2, the version and the union level
// (equal to it), padding to 4, then the info structure, whose attribute field comes first in
// version 1 and behind a flags word in versions 2 to 5.
struct BlobLayout {
  std::string Hex;
  std::uint16_t Version = 0;
  std::size_t InfoOffset = 0;
  std::size_t AttributeOffset = 0;
};

// With "0x21" in front, the NUL is at 4, the version at 6, the level at 8 and the info structure
// at 12; version 3 then has its attributes at 16 and needs 20 bytes.
bool ParseBlob(const std::string& raw, BlobLayout& layout) {
  std::size_t nul = raw.find('\0');
  if (nul == std::string::npos) return false;
  layout.Hex = raw.substr(0, nul);
  std::uint32_t ignored;
  if (!layout.Hex.empty() && !ParseHex(layout.Hex, ignored)) return false;
  std::size_t at = Align(nul + 1, 2);
  if (at + 4 > raw.size()) return false;
  layout.Version = Load16(raw, at);
  if (layout.Version < 1 || layout.Version > 5 || Load16(raw, at + 2) != layout.Version) return false;
  layout.InfoOffset = Align(at + 4, 4);
  layout.AttributeOffset = layout.InfoOffset + (layout.Version == 1 ? 0 : 4);
  return layout.AttributeOffset + 4 <= raw.size();
}

}  // namespace

std::string DosAttribText(std::uint32_t attributes) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", attributes);
  return text;
}

DosAttribValue ParseDosAttrib(const std::string& raw) {
  DosAttribValue value;
  std::string text = raw;
  // A text value may be stored with its terminator.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  if (ParseHex(text, value.Attributes)) {
    value.Kind = DosAttribValue::Form::Text;
    return value;
  }
  BlobLayout layout;
  if (ParseBlob(raw, layout)) {
    value.Kind = DosAttribValue::Form::Blob;
    value.Attributes = Load32(raw, layout.AttributeOffset);
  }
  return value;
}

bool PatchDosAttrib(const std::string& raw, std::uint8_t word, std::string& patched) {
  DosAttribValue value = ParseDosAttrib(raw);
  // Bits outside the mask survive: 0x31 with word 0x02 gives 0x12.
  std::uint32_t attributes = (value.Attributes & ~DosBits) | word;
  if (value.Kind == DosAttribValue::Form::Text) {
    patched = DosAttribText(attributes);
    return true;
  }
  // The parsed value carries no offsets, so the layout is worked out again.
  BlobLayout layout;
  if (value.Kind != DosAttribValue::Form::Blob || !ParseBlob(raw, layout)) return false;
  // The hex prefix carries the attribute too, and its new length moves the padding.
  std::string hex = layout.Hex.empty() ? std::string() : DosAttribText(attributes);
  patched = hex;
  patched.push_back('\0');
  patched.resize(Align(patched.size(), 2), '\0');
  // Version and level are copied from their old offset, which the old prefix length decides.
  patched.append(raw, Align(layout.Hex.size() + 1, 2), 4);
  patched.resize(Align(patched.size(), 4), '\0');
  // Going from "0x21" to "0x1" moves this from 12 to 8.
  std::size_t infoOffset = patched.size();
  patched.append(raw, layout.InfoOffset, std::string::npos);
  // Overwrites the old attributes just copied with the structure.
  Store32(patched, infoOffset + (layout.AttributeOffset - layout.InfoOffset), attributes);
  return true;
}

}  // namespace quillo::platform

/*
 * Turns the four attribute switches in ChangeRequest into new attribute words, either directly on
 * each call or through masks that PrepareAttributeEdit builds and ApplyAttributeEdit uses; a later
 * change to ChangeRequest reaches the masks only when they are prepared again.
 */
#include "attr_edit.h"

#include "command_line.h"

namespace {

// The six attribute bits of a word; clearing one also drops anything above them.
constexpr std::uint16_t AttributeBits = 0x3F;

std::uint16_t ApplyOp(std::uint16_t word, AttrOp op, std::uint16_t bit) {
  // Clearing bit 20h masks with 1Fh, so 0127h becomes 07h, while Set and Keep leave the high bits
  // alone.
  if (op == Clear) return static_cast<std::uint16_t>(word & (AttributeBits & ~bit));
  if (op == Set) return static_cast<std::uint16_t>(word | bit);
  return word;
}

}  // namespace

std::uint16_t EditedAttributes(std::uint16_t attributes) {
  attributes = ApplyOp(attributes, ChangeRequest.ReadOnlyOp, AttrReadOnly);
  attributes = ApplyOp(attributes, ChangeRequest.HiddenOp, AttrHidden);
  attributes = ApplyOp(attributes, ChangeRequest.SystemOp, AttrSystem);
  return ApplyOp(attributes, ChangeRequest.ArchiveOp, AttrArchive);
}

std::uint8_t SetBits() {
  std::uint8_t bits = 0;
  if (ChangeRequest.ReadOnlyOp == Set) bits |= AttrReadOnly;
  if (ChangeRequest.HiddenOp == Set) bits |= AttrHidden;
  if (ChangeRequest.SystemOp == Set) bits |= AttrSystem;
  if (ChangeRequest.ArchiveOp == Set) bits |= AttrArchive;
  return bits;
}

AttributeEditMasks AttributeEdit;

void PrepareAttributeEdit() {
  // Starts from masks that change nothing, so no switch of an earlier run lingers.
  AttributeEditMasks masks;
  const AttrOp ops[] = {ChangeRequest.ReadOnlyOp, ChangeRequest.HiddenOp, ChangeRequest.SystemOp, ChangeRequest.ArchiveOp};
  const std::uint16_t bits[] = {AttrReadOnly, AttrHidden, AttrSystem, AttrArchive};
  for (int i = 0; i < 4; ++i) {
    if (ops[i] == Clear) masks.Keep = static_cast<std::uint16_t>(masks.Keep & (AttributeBits & ~bits[i]));
    if (ops[i] == Set) masks.Sets = static_cast<std::uint16_t>(masks.Sets | bits[i]);
  }
  AttributeEdit = masks;
}

std::uint16_t ApplyAttributeEdit(FileRecord& file, std::uint16_t attributes) {
  // LastDosError is read straight after the write, before another file service can replace it.
  WriteAttributes(file, PreparedEdit(attributes));
  return LastDosError;
}

#include "app/attr_edit.h"

#include "app/command_line.h"

namespace {

std::uint16_t ApplyOp(std::uint16_t word, AttrOp op, std::uint16_t bit) {
  if (op == Clear) return static_cast<std::uint16_t>(word & (0x3F & ~bit));
  if (op == Set) return static_cast<std::uint16_t>(word | bit);
  return word;
}

}  // namespace

std::uint16_t EditedAttributes(std::uint16_t attributes) {
  attributes = ApplyOp(attributes, ChangeRequest.ReadOnlyOp, 0x01);
  attributes = ApplyOp(attributes, ChangeRequest.HiddenOp, 0x02);
  attributes = ApplyOp(attributes, ChangeRequest.SystemOp, 0x04);
  return ApplyOp(attributes, ChangeRequest.ArchiveOp, 0x20);
}

void ApplyAttributeEdit(FileRecord& file, std::uint16_t attributes) {
  WriteAttributes(file, EditedAttributes(attributes));
}

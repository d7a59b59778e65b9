// The attribute switches of the command line, carried out on one entry.
#pragma once

#include <cstdint>

#include "dos_files.h"

// The word with the requested operations applied: read-only, hidden, system, archive in that
// order. A Clear keeps only the six DOS bits of the word, less its own.
std::uint16_t EditedAttributes(std::uint16_t attributes);

// The attribute bits the command line sets (the + switches).
std::uint8_t SetBits();

// The edit of the command line as two masks, made once before a run's search: the bits a
// word keeps and the bits it gets. The four bits are distinct and every bit set is among the
// six a Clear keeps, so the order of the operations no longer matters.
struct AttributeEditMasks {
  std::uint16_t Keep = 0xFFFF;
  std::uint16_t Sets = 0;
};
extern AttributeEditMasks AttributeEdit;

// Makes AttributeEdit from the switches of ChangeRequest.
void PrepareAttributeEdit();

// The word with the prepared edit applied: what EditedAttributes gives.
inline std::uint16_t PreparedEdit(std::uint16_t attributes) {
  return static_cast<std::uint16_t>((attributes & AttributeEdit.Keep) | AttributeEdit.Sets);
}

// Stores the word with the prepared edit back, also when the edit left it as it was; Success,
// or the code the write failed with.
std::uint16_t ApplyAttributeEdit(FileRecord& file, std::uint16_t attributes);

// The attribute switches of the command line, carried out on one entry.
#pragma once

#include <cstdint>

#include "dos_files.h"

// The word with the requested operations applied: read-only, hidden, system, archive in that
// order. A Clear keeps only the six DOS bits of the word, less its own.
std::uint16_t EditedAttributes(std::uint16_t attributes);

// The attribute bits the command line sets (the + switches).
std::uint8_t SetBits();

// Stores the edited word back, also when the edit left it as it was; Success, or the code the
// write failed with.
std::uint16_t ApplyAttributeEdit(FileRecord& file, std::uint16_t attributes);

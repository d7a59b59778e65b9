// The user.DOSATTRIB extended attribute: the text form ("0x21") and Samba's binary blobs.
#pragma once

#include <cstdint>
#include <string>

namespace quillo::platform {

struct DosAttribValue {
  enum class Form { Text, Blob, Unknown };
  Form Kind = Form::Unknown;
  std::uint32_t Attributes = 0;  // for Text and Blob
};

// Reads a stored value.
DosAttribValue ParseDosAttrib(const std::string& raw);

// The stored value with its DOS bits (0x27) replaced by those of the word, every other byte
// kept; false for a value that is neither form, which is left alone.
bool PatchDosAttrib(const std::string& raw, std::uint8_t word, std::string& patched);

// The text form of a value.
std::string DosAttribText(std::uint32_t attributes);

}  // namespace quillo::platform

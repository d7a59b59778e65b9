// Little-endian numbers in bytes, as FAT volumes, partition tables and Samba's attribute blobs
// store them: the one place the platform decodes and encodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillo::platform {

inline std::uint16_t LoadLe16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

inline std::uint32_t LoadLe32(std::span<const std::uint8_t> b, std::size_t at) {
  return LoadLe16(b, at) | static_cast<std::uint32_t>(LoadLe16(b, at + 2)) << 16;
}

inline std::uint64_t LoadLe64(std::span<const std::uint8_t> b, std::size_t at) {
  return LoadLe32(b, at) | static_cast<std::uint64_t>(LoadLe32(b, at + 4)) << 32;
}

inline void StoreLe16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void StoreLe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  StoreLe16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
  StoreLe16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The bytes of a text, for values that arrive as one (an extended attribute).
inline std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quillo::platform

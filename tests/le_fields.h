// Little-endian numbers in the bytes of an image, for the tests, the fuzzers and the benchmark
// image makers alike: the bytes are anything that indexes as bytes (a string, a vector of
// bytes, a pointer into them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quillo::test {

// The number held in the width bytes (1 to 4) at at.
template <class Bytes>
std::uint32_t Le(const Bytes& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The eight-byte number at at.
template <class Bytes>
std::uint64_t Le64(const Bytes& b, std::size_t at) {
  return Le(b, at, 4) | std::uint64_t{Le(b, at + 4, 4)} << 32;
}

// Writes the low width bytes (1 to 8) of v at at.
template <class Bytes>
void PutLe(Bytes&& b, std::size_t at, std::uint64_t v, int width) {
  using Byte = std::remove_cvref_t<decltype(b[at])>;
  for (int i = 0; i < width; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<Byte>(v >> (8 * i) & 0xFF);
}

}  // namespace quillo::test

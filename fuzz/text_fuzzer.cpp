// The text routines and the resolver, each with a property checked on every input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "driver.h"
#include "test_hooks.h"
#include "path.h"
#include "text.h"

namespace {

// A small drive Q: for the resolver to query; names without a drive are only queried, so
// they may look at the working directory, whatever it is.
void MakeFixture() {
  static bool made = false;
  if (made) return;
  made = true;
  // Under TMPDIR, as everything the tests and fuzzers write.
  std::string root = (std::filesystem::temp_directory_path() / "quillo-fuzz-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) std::abort();
  mkdir((root + "/work").c_str(), 0755);
  mkdir((root + "/dir.ext").c_str(), 0755);
  for (const char* name : {"/file.txt", "/work/notes.txt", "/long file name.txt"})
    close(open((root + name).c_str(), O_WRONLY | O_CREAT, 0644));
  setenv("QUILLO_DRIVE_Q", root.c_str(), 1);
}

bool IsDelimiter(unsigned char c) { return c <= 0x20; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MakeFixture();
  if (size == 0) return 0;
  std::uint8_t n = data[0];
  ShortText text = MakeText(reinterpret_cast<const char*>(data + 1), size - 1);

  ShortText upper = UpperText(text);
  if (upper.Length != text.Length || !(UpperText(upper) == upper)) std::abort();

  CharSet own;
  for (std::size_t i = 1; i < size && i < 5; ++i) AddChar(own, data[i]);
  for (const CharSet& set : {MakeCharSet("-/"), MakeCharSet(":"), own})
    if (NthWord(n, text, set).Length > text.Length) std::abort();

  ShortText stripped = StripBlanks(text);
  if (stripped.Length > 0 && (IsDelimiter(stripped.Chars[0]) || IsDelimiter(stripped.Chars[stripped.Length - 1])))
    std::abort();
  if (PathTail(text).Length > 64) std::abort();

  // A decimal number's text converts to that number modulo 65536.
  if (size >= 5) {
    std::uint32_t number;
    std::memcpy(&number, data + 1, 4);
    number &= 0x7FFFFFFF;
    bool negative = data[0] & 1;
    char digits[16];
    std::snprintf(digits, sizeof digits, negative ? "-%u" : "%u", number);
    std::uint16_t value = 0;
    if (!TextToWord(MakeText(digits), value)) std::abort();
    std::uint32_t expected = negative ? 0u - number : number;
    if (value != (expected & 0xFFFF)) std::abort();
  }
  std::uint16_t ignored;
  TextToWord(text, ignored);

  ResetRunState();
  ShortText mask, prefix;
  if (ResolveFileSpec(text, mask, prefix)) {
    if (prefix.Length > 0 && prefix.Chars[prefix.Length - 1] != ':' && prefix.Chars[prefix.Length - 1] != '\\')
      std::abort();
  }
  return 0;
}

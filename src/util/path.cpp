#include "path.h"

#include "dos_files.h"
#include "text.h"

namespace {

// Longest name that the query is asked about; one more character would not leave room for
// the "\*.*" that a directory gets behind it.
constexpr int LongestQueriedName = 76;

ShortText CutBackToDelimiter(ShortText text) {
  while (!EndsWithDelimiter(text)) --text.Length;
  return text;
}

}  // namespace

std::uint8_t PathAttributes(const ShortText& name, std::uint16_t& attributes) {
  FileRecord file;
  BindFile(file, name);
  attributes = ReadAttributes(file);
  return static_cast<std::uint8_t>(LastDosError & 0xFF);
}

bool EndsWithDelimiter(const ShortText& text) {
  if (text.Length == 0) return true;
  unsigned char last = CharAt(text, text.Length);
  return last == ':' || last == '\\';
}

bool ResolveFileSpec(ShortText fileSpec, ShortText& mask, ShortText& prefix) {
  ShortText s = UpperText(StripBlanks(fileSpec));
  if (EndsWithDelimiter(s)) {
    prefix = s;
    mask = Join(s, MakeText("*.*"));
    return true;
  }
  if (s.Length > LongestQueriedName) {
    // What the services answer for a name longer than they take: a bad path.
    LastDosError = PathNotFound;
    return false;
  }
  std::uint16_t attributes = 0;
  std::uint8_t code = PathAttributes(s, attributes);
  if (code == Success && (attributes & AttrDirectory)) {
    mask = Join(s, MakeText("\\*.*"));
    prefix = Join(s, MakeText("\\"));
    return true;
  }
  if (code == Success) {
    mask = s;
    prefix = CutBackToDelimiter(s);
    return true;
  }
  if (code == PathNotFound) {
    mask = s;
    ShortText cut = CutBackToDelimiter(s);
    // A colon is a drive delimiter only in the second position.
    if (cut.Length > 0 && CharAt(cut, cut.Length) == ':' && cut.Length != 2) return false;
    prefix = cut;
    return true;
  }
  return false;
}

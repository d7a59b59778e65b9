#include "dos_aliases.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "code_page.h"
#include "drive.h"
#include "text.h"

namespace quillo::platform {

namespace {

constexpr std::uint32_t LastNumber = 9999999;  // "~" and 7 digits fill the 8 characters

unsigned DigitsOf(std::uint32_t number) {
  unsigned digits = 1;
  for (; number >= 10; number /= 10) ++digits;
  return digits;
}

std::uint32_t FirstWithDigits(unsigned digits) {
  std::uint32_t number = 1;
  while (--digits > 0) number *= 10;
  return number;
}

// Whether the base of an 8.3 name holds a "~": its 8 bytes as one word, each byte that is "~"
// made zero and found by the borrow it takes.
bool HasTilde(const DosName& name) {
  constexpr std::uint64_t Ones = 0x0101010101010101, Highs = 0x8080808080808080;
  std::uint64_t word;
  std::memcpy(&word, name.data(), 8);
  word ^= Ones * '~';
  return ((word - Ones) & ~word & Highs) != 0;
}

// Whether a text holds a byte of 80h or above, eight bytes at a time.
bool HasHighByte(std::string_view text) {
  constexpr std::uint64_t Highs = 0x8080808080808080;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if (word & Highs) return true;
  }
  for (; at < text.size(); ++at)
    if (static_cast<unsigned char>(text[at]) >= 0x80) return true;
  return false;
}

std::string_view Trimmed(const unsigned char* field, std::size_t width) {
  std::size_t length = width;
  while (length > 0 && field[length - 1] == ' ') --length;
  return {reinterpret_cast<const char*>(field), length};
}

// The aliases taken so far. An alias is a head, "~", a number and an extension; aliases with
// the same head and extension form a family, in which each taken number points at a number at
// or above the next that may be free. Following those pointers (halving the path each time)
// skips a run of taken numbers at once, so that names whose stems meet in a shorter head never
// step one by one over the numbers the others took.
class AliasSpace {
 public:

  std::uint32_t Family(std::string_view head, std::string_view ext) {
    std::string key;
    key.reserve(head.size() + 1 + ext.size());
    key.append(head).push_back('.');
    key.append(ext);
    return families_.try_emplace(std::move(key), static_cast<std::uint32_t>(families_.size())).first->second;
  }

  std::uint32_t FirstFree(std::uint32_t family, std::uint32_t number) {
    for (;;) {
      auto it = next_.find(Slot(family, number));
      if (it == next_.end()) return number;
      auto after = next_.find(Slot(family, it->second));
      if (after == next_.end()) return it->second;
      it->second = after->second;
      number = after->second;
    }
  }

  void Take(std::uint32_t family, std::uint32_t number) { next_[Slot(family, number)] = number + 1; }

  void Reserve(std::size_t aliases) { next_.reserve(next_.size() + aliases); }

  // A valid 8.3 name of the alias form (a number without leading zeros behind the last "~")
  // takes that number in its family.
  // Inline, the test only: most names have no alias form, and cost no call.
  [[gnu::always_inline]] void TakeShortName(const DosName& name) {
    if (HasTilde(name)) TakeAliasForm(name);
  }

 private:
  void TakeAliasForm(const DosName& name) {
    std::string_view base = Trimmed(name.data(), 8);
    std::size_t tilde = base.rfind('~');
    if (tilde == std::string_view::npos || tilde + 1 == base.size() || base[tilde + 1] == '0') return;
    std::uint32_t number = 0;
    for (char c : base.substr(tilde + 1)) {
      if (c < '0' || c > '9') return;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number <= LastNumber) Take(Family(base.substr(0, tilde), Trimmed(name.data() + 8, 3)), number);
  }

  static std::uint64_t Slot(std::uint32_t family, std::uint32_t number) {
    return static_cast<std::uint64_t>(family) << 32 | number;
  }
  std::unordered_map<std::string, std::uint32_t> families_;
  std::unordered_map<std::uint64_t, std::uint32_t> next_;
};

std::string CleanPart(std::string_view text, std::size_t limit) {
  std::string part;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size() && part.size() < limit;) {
    unsigned char c = 0;
    int length = NameCharacter(bytes + i, text.size() - i, c);
    bool glyph = c != 0 || bytes[i] < 0x80;  // a control code is dropped, as a blank is
    i += static_cast<std::size_t>(length);
    if (!glyph) {
      part.push_back('_');  // a character with no glyph
      continue;
    }
    if (c <= 0x20 || c == '.' || std::strchr("\"*/:<>?\\|", c)) continue;
    if (c < 0x80 && std::strchr("+,;=[]", c)) c = '_';
    part.push_back(static_cast<char>(UpperChar(c)));
  }
  return part;
}

}  // namespace

std::uint64_t BytePrefix(std::string_view text) {
  if (text.size() >= 8) {  // most names: one load, its bytes put in order of significance
    std::uint64_t word;
    std::memcpy(&word, text.data(), 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
  }
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i)
    prefix = prefix << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return prefix;
}

namespace {

// Every code as it stands in an 8.3 name, upper-cased; 0 for those no 8.3 name holds, the dot
// (which only parts the name) and the control codes among them. The plain table is the same
// for the codes below 80h, and 0 for the rest.
struct NameTables {
  std::array<unsigned char, 256> Codes{}, Plain{};
};

const NameTables& Tables() {
  static const NameTables tables = [] {
    NameTables t;
    for (int c = 0x21; c < 0x100; ++c) {
      auto code = static_cast<unsigned char>(c);
      if (code != '*' && code != '?' && code != '.' && code != 0x7F && IsNameChar(code)) t.Codes[code] = UpperChar(code);
      if (c < 0x80) t.Plain[code] = t.Codes[code];
    }
    return t;
  }();
  return tables;
}

// ShortNameOf for a name that holds a byte of 80h or above: one pass over the characters,
// each put in the base or, after the dot, the extension. A byte below 80h is the character
// itself; the rest are read as UTF-8, and one that has no glyph in code page 437 makes the
// name no 8.3 name.
[[gnu::noinline]] std::optional<DosName> ShortNameOfUtf8(std::string_view host) {
  const std::array<unsigned char, 256>& codes = Tables().Codes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(host.data());
  DosName name = BlankName();
  std::size_t base = 0, ext = 0;
  bool dotted = false;
  for (std::size_t at = 0; at < host.size();) {
    unsigned char c = bytes[at];
    if (c < 0x80) {
      ++at;
    } else {
      at += static_cast<std::size_t>(NameCharacter(bytes + at, host.size() - at, c));
      if (c == 0) return std::nullopt;
    }
    if (c == '.') {
      if (dotted || base == 0) return std::nullopt;  // a second dot, or no base before it
      dotted = true;
      continue;
    }
    unsigned char code = codes[c];
    if (code == 0) return std::nullopt;
    if (!dotted) {
      if (base == 8) return std::nullopt;
      name[base++] = code;
    } else {
      if (ext == 3) return std::nullopt;
      name[8 + ext++] = code;
    }
  }
  if (base == 0 || (dotted && ext == 0)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<DosName> ShortNameOf(std::string_view host) {
  // A directory is named through here once for each of its entries, and most names are
  // ASCII: the base up to the first byte that is no plain character of an 8.3 name, then the
  // extension behind a dot, one look-up a byte. Where a byte of 80h or above stops either, the
  // name is read as UTF-8.
  const std::size_t length = host.size();
  if (length == 0 || length > 12 * 4) return std::nullopt;
  const std::array<unsigned char, 256>& plain = Tables().Plain;
  const auto* bytes = reinterpret_cast<const unsigned char*>(host.data());
  DosName name;
  name.fill(' ');
  std::size_t i = 0;
  for (std::size_t limit = std::min<std::size_t>(length, 8); i < limit && plain[bytes[i]] != 0; ++i) name[i] = plain[bytes[i]];
  if (i == length) return name;
  if (bytes[i] == '.' && i > 0) {
    std::size_t k = 0;
    for (std::size_t limit = std::min<std::size_t>(length - i - 1, 3); k < limit && plain[bytes[i + 1 + k]] != 0; ++k)
      name[8 + k] = plain[bytes[i + 1 + k]];
    if (i + 1 + k == length) return k > 0 ? std::optional<DosName>(name) : std::nullopt;
    if (bytes[i + 1 + k] < 0x80) return std::nullopt;  // a fourth character, a second dot, or one no name holds
  } else if (bytes[i] < 0x80) {
    return std::nullopt;  // a ninth character, a leading dot, or one no name holds
  }
  return ShortNameOfUtf8(host);
}

AliasStem AliasStemOf(std::string_view host) {
  std::size_t lead = host.find_first_not_of('.');
  std::string_view stem = lead == std::string_view::npos ? std::string_view() : host.substr(lead);
  std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos) return {CleanPart(stem, 6), std::string()};
  return {CleanPart(stem.substr(0, dot), 6), CleanPart(stem.substr(dot + 1), 3)};
}

std::optional<DosName> AliasName(const AliasStem& stem, std::uint32_t number) {
  if (number < 1 || number > LastNumber) return std::nullopt;
  std::string tail = "~" + std::to_string(number);
  std::string full = stem.Base.substr(0, 8 - tail.size()) + tail;
  DosName name = BlankName();
  std::copy(full.begin(), full.end(), name.begin());
  std::copy_n(stem.Ext.begin(), std::min<std::size_t>(3, stem.Ext.size()), name.begin() + 8);
  return name;
}

std::vector<std::optional<DosName>> AliasDirectory(const std::vector<std::string_view>& hosts) {
  return AliasDirectory(hosts, KnownNames{});
}

std::vector<std::optional<DosName>> AliasDirectory(const std::vector<std::string_view>& hosts, const KnownNames& known) {
  std::vector<std::optional<DosName>> names(hosts.size());
  Listing shortNames;  // the 8.3 names taken so far
  shortNames.Reserve(hosts.size());
  AliasSpace aliases;
  if (!known.Kept.empty()) {
    // An entry the medium keeps no DOS name for is reached by its own name where that is a
    // valid 8.3 name. A name the medium keeps for another entry does not take it from it: on
    // NTFS anyone who may write the directory may store any DOS name beside a long name, and
    // so could draw a change meant for a plain-named file onto a file of their own.
    Listing own;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (known.Kept[i]) continue;
      if (std::optional<DosName> name = ShortNameOf(hosts[i]); name && own.Find(*name) == NoEntry) own.Add(*name);
    }
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const std::optional<DosName>& name = known.Kept[i];
      if (name && shortNames.Find(*name) == NoEntry && own.Find(*name) == NoEntry) {
        shortNames.Add(*name);
        names[i] = name;
        aliases.TakeShortName(*name);
      }
    }
  }
  // The names that need an alias, in the order they are numbered: byte order, or where the
  // birth of files is known, first the names whose stem is their own (whose number no other
  // name's order can change), then those that share a stem, oldest first.
  struct Pending {
    std::uint32_t Index;
    AliasStem Stem;
    std::string Key;  // the stem as one text
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (names[i]) continue;
    std::optional<DosName> name = ShortNameOf(hosts[i]);
    if (name && shortNames.AddIfAbsent(*name)) {
      names[i] = name;
      aliases.TakeShortName(*name);
      continue;
    }
    AliasStem stem = AliasStemOf(hosts[i]);
    std::string key = stem.Base + "." + stem.Ext;
    pending.push_back({static_cast<std::uint32_t>(i), std::move(stem), std::move(key)});
  }
  std::vector<std::uint32_t> order(pending.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  if (known.Birth) {
    std::unordered_map<std::string_view, std::uint32_t> sharing;
    sharing.reserve(pending.size());
    for (const Pending& p : pending) ++sharing[p.Key];
    std::vector<std::pair<BirthKey, std::uint32_t>> born;
    std::size_t own = 0;
    for (std::uint32_t i = 0; i < pending.size(); ++i) {
      if (sharing[pending[i].Key] > 1) born.emplace_back(known.Birth(pending[i].Index), i);
      else order[own++] = i;
    }
    std::sort(born.begin(), born.end());
    for (const auto& b : born) order[own++] = b.second;
  }

  // Each stem goes on from the number it got last, as Windows does.
  aliases.Reserve(pending.size());
  std::unordered_map<std::string, std::uint32_t> lastNumber;
  for (std::uint32_t at : order) {
    const Pending& p = pending[at];
    const AliasStem& stem = p.Stem;
    std::uint32_t& last = lastNumber[p.Key];
    for (std::uint32_t number = last + 1; number <= LastNumber;) {
      unsigned digits = DigitsOf(number);
      std::size_t headLength = std::min<std::size_t>(stem.Base.size(), 7 - digits);
      std::uint32_t family = aliases.Family(std::string_view(stem.Base).substr(0, headLength), stem.Ext);
      std::uint32_t free = aliases.FirstFree(family, number);
      if (DigitsOf(free) == digits) {
        aliases.Take(family, free);
        last = free;
        names[p.Index] = AliasName(stem, free);
        break;
      }
      number = FirstWithDigits(digits + 1);  // a longer number, and a shorter head
    }
  }
  return names;
}

std::vector<std::optional<DosName>> FormerAliases(const std::vector<std::string_view>& hosts, const KnownNames& known,
                                                  bool eachByte) {
  if (std::none_of(hosts.begin(), hosts.end(), HasHighByte)) return {};
  // Each character outside ASCII as a byte that begins no UTF-8 sequence: the rule of today
  // makes it one "_" and no 8.3 name, as the former rule did.
  std::vector<std::string> former(hosts.size());
  std::vector<std::string_view> views(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(hosts[i].data());
    for (std::size_t at = 0; at < hosts[i].size();) {
      unsigned char code = 0;
      std::size_t length = eachByte || bytes[at] < 0x80 ? 1 : static_cast<std::size_t>(NameCharacter(bytes + at, hosts[i].size() - at, code));
      former[i].push_back(bytes[at] < 0x80 ? static_cast<char>(bytes[at]) : static_cast<char>(0xFF));
      at += length;
    }
    views[i] = former[i];
  }
  KnownNames then;
  then.Birth = known.Birth;
  then.Kept.reserve(known.Kept.size());
  for (const std::optional<DosName>& kept : known.Kept) {
    bool plain = kept && std::none_of(kept->begin(), kept->end(), [](unsigned char c) { return c >= 0x80; });
    then.Kept.push_back(plain ? kept : std::nullopt);
  }
  return AliasDirectory(views, then);
}

std::vector<NamedEntry> NameDirectory(const std::vector<std::string_view>& hosts) {
  return NameDirectory(hosts, KnownNames{});
}

std::vector<NamedEntry> NameDirectory(const std::vector<std::string_view>& hosts, const KnownNames& known) {
  std::vector<std::optional<DosName>> names = AliasDirectory(hosts, known);

  // Byte order of the names as a search shows them ("A" < "A.B" < "AB").
  struct Shown {
    std::uint64_t Head;  // the first 8 characters, then the last 4, as numbers
    std::uint32_t Tail;
    std::uint32_t Host;
  };
  std::vector<Shown> shown;
  shown.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (!names[i]) continue;
    ShortText text = FormatName(*names[i]);
    std::string_view view(reinterpret_cast<const char*>(text.Chars), text.Length);
    std::string_view rest = view.size() > 8 ? view.substr(8) : std::string_view();
    shown.push_back({BytePrefix(view), static_cast<std::uint32_t>(BytePrefix(rest) >> 32), static_cast<std::uint32_t>(i)});
  }
  // The names come in byte order, which is already the order of their DOS names where no
  // alias or change of case moves one (a directory of 8.3 names in one case): then the
  // directory is sorted once, not twice.
  auto before = [](const Shown& a, const Shown& b) { return a.Head != b.Head ? a.Head < b.Head : a.Tail < b.Tail; };
  if (!std::is_sorted(shown.begin(), shown.end(), before)) std::sort(shown.begin(), shown.end(), before);
  std::vector<NamedEntry> entries;
  entries.reserve(shown.size());
  for (const Shown& s : shown) entries.push_back({s.Host, *names[s.Host]});
  return entries;
}

}  // namespace quillo::platform

#include "exfat_drive.h"

#include <time.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "code_page.h"
#include "dos_aliases.h"
#include "le_bytes.h"
#include "text.h"

namespace quillo::platform {

namespace {

// Boot sector fields.
constexpr std::size_t BS_FileSystemName = 3, BS_MustBeZero = 11, BS_VolumeLength = 72, BS_FatOffset = 80,
                      BS_FatLength = 84, BS_ClusterHeapOffset = 88, BS_ClusterCount = 92,
                      BS_FirstClusterOfRootDirectory = 96, BS_VolumeFlags = 106, BS_BytesPerSectorShift = 108,
                      BS_SectorsPerClusterShift = 109, BS_NumberOfFats = 110, BS_PercentInUse = 112,
                      BS_BootSignature = 510;
constexpr std::size_t MustBeZeroLength = 53;
constexpr std::uint16_t ActiveFat = 0x0001;  // of VolumeFlags: the second FAT is the one in use
// A boot region is the boot sector, eight extended boot sectors, the OEM parameters, a
// reserved sector and the checksum sector; the backup region follows the main one.
constexpr std::uint64_t BootRegionSectors = 12;

// Directory entries: 32 bytes, the first the entry type.
constexpr std::size_t EntrySize = 32;
constexpr std::uint8_t TypeEnd = 0x00, TypeUpcase = 0x82, TypeLabel = 0x83, TypeFile = 0x85, TypeStream = 0xC0,
                       TypeName = 0xC1;
constexpr std::uint8_t InUse = 0x80, SecondaryEntry = 0x40;
// The File entry that starts a set.
constexpr std::size_t FE_SecondaryCount = 1, FE_SetChecksum = 2, FE_FileAttributes = 4, FE_CreateTimestamp = 8,
                      FE_LastModifiedTimestamp = 12, FE_Create10msIncrement = 20, FE_LastModified10msIncrement = 21,
                      FE_CreateUtcOffset = 22, FE_LastModifiedUtcOffset = 23;
constexpr std::uint8_t MinSecondaries = 2, MaxSecondaries = 18;
constexpr std::uint8_t UtcOffsetValid = 0x80;
// The Stream Extension entry, the set's first secondary.
constexpr std::size_t SE_GeneralSecondaryFlags = 1, SE_NameLength = 3, SE_FirstCluster = 20, SE_DataLength = 24;
constexpr std::uint8_t NoFatChain = 0x02;
// File Name entries, 15 UTF-16 characters each.
constexpr std::size_t FN_FileName = 2, NameCharsPerEntry = 15;
// The Volume Label entry.
constexpr std::size_t VL_CharacterCount = 1, VL_VolumeLabel = 2, LabelChars = 11;
// The Up-case Table entry.
constexpr std::size_t UT_TableChecksum = 4, UT_FirstCluster = 20, UT_DataLength = 24;
constexpr std::uint64_t MaxUpcaseBytes = 2 * 65536;

// The bits of FileAttributes a DOS attribute byte shows; the rest are reserved, and kept.
constexpr std::uint16_t ShownAttributes = AttrReadOnly | AttrHidden | AttrSystem | AttrDirectory | AttrArchive;

// The largest directory exFAT allows, and a bound on the entries read on any image.
constexpr std::uint64_t MaxDirBytes = 256 << 20;
constexpr std::uint64_t MaxScanned = std::uint64_t{1} << 24;

// The checksum of the boot region and the up-case table: each byte added to the sum rotated
// right by one (an entry set's is the same in 16 bits).
std::uint32_t AddToChecksum32(std::uint32_t sum, std::uint8_t byte) { return (sum >> 1 | sum << 31) + byte; }

// The boot region's checksum covers its first 11 sectors but VolumeFlags and PercentInUse,
// which change while the volume is in use.
std::uint32_t BootChecksum(std::span<const std::uint8_t> sectors) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < sectors.size(); ++i)
    if (i != BS_VolumeFlags && i != BS_VolumeFlags + 1 && i != BS_PercentInUse) sum = AddToChecksum32(sum, sectors[i]);
  return sum;
}

// The entries of a set, each byte as a 16-bit word: so each step of a checksum adds a word
// straight from memory. Not inlined, so that the widening stays what it is and is not undone
// into a load of each byte.
[[gnu::noinline]] void WidenSet(const std::uint8_t* file, const std::uint8_t* secondaries, std::size_t count,
                                std::uint16_t* wide) {
  auto widen = [wide](const std::uint8_t* entry, std::size_t to) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + to), _mm_unpacklo_epi8(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + to + 8), _mm_unpackhi_epi8(low, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + to + 16), _mm_unpacklo_epi8(high, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wide + to + 24), _mm_unpackhi_epi8(high, zero));
#else
    for (std::size_t i = 0; i < EntrySize; ++i) wide[to + i] = entry[i];
#endif
  };
  widen(file, 0);
  for (std::size_t n = 0; n < count; ++n) widen(secondaries + n * EntrySize, (1 + n) * EntrySize);
}

// A set's checksum covers all its entries but the checksum field itself. Each change makes it
// anew, so the sum's chain of rotations and additions is all the work: two instructions a
// byte, each entry in one unrolled stretch.
std::uint16_t SetChecksum(const std::uint8_t* file, const std::uint8_t* secondaries, std::size_t count) {
  std::uint16_t wide[(1 + MaxSecondaries) * EntrySize];
  WidenSet(file, secondaries, count, wide);
  std::uint16_t sum = 0;
  auto add = [&sum](std::uint16_t byte) { sum = static_cast<std::uint16_t>(std::rotr(sum, 1) + byte); };
  auto addEntry = [&add](const std::uint16_t* b, std::size_t from) {
#pragma GCC unroll 32
    for (std::size_t i = from; i < EntrySize; ++i) add(b[i]);
  };
  add(wide[0]);
  add(wide[1]);
  addEntry(wide, FE_SetChecksum + 2);
  for (std::size_t n = 1; n <= count; ++n) addEntry(wide + n * EntrySize, 0);
  return sum;
}

// The checksums of eight sets of count secondaries each, the File entry of each at files and
// its secondaries at secondaries: all eight at once where the processor has the lanes for it
// (a directory is read whole, and its sets are checked together), each on its own where it
// has not.
constexpr std::size_t Lanes = 8;
void SumSets(const std::uint8_t* const (&files)[Lanes], const std::uint8_t* const (&secondaries)[Lanes],
             std::size_t count, std::uint16_t (&sums)[Lanes]) {
#if defined(__SSE2__)
  // The sum of each set in a 16-bit lane. Each step takes sixteen bytes of every set, turns
  // them so that each vector holds one byte position of all eight, widens those to words and
  // adds them in order.
  __m128i sum = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  auto add = [&sum](__m128i bytes) {
    sum = _mm_add_epi16(_mm_or_si128(_mm_srli_epi16(sum, 1), _mm_slli_epi16(sum, 15)), bytes);
  };
  auto row = [&](std::size_t set, std::size_t at) {
    const std::uint8_t* bytes = at < EntrySize ? files[set] + at : secondaries[set] + (at - EntrySize);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  };
  // Two byte positions, each of the eight sets, from the low and the high half.
  auto addPair = [&](__m128i two) {
    add(_mm_unpacklo_epi8(two, zero));
    add(_mm_unpackhi_epi8(two, zero));
  };
  const std::size_t bytes = (1 + count) * EntrySize;
  for (std::size_t at = 0; at < bytes; at += 16) {
    __m128i r0 = row(0, at), r1 = row(1, at), r2 = row(2, at), r3 = row(3, at);
    __m128i p0 = _mm_unpacklo_epi8(r0, r1), p1 = _mm_unpackhi_epi8(r0, r1);
    __m128i p2 = _mm_unpacklo_epi8(r2, r3), p3 = _mm_unpackhi_epi8(r2, r3);
    __m128i q0 = _mm_unpacklo_epi16(p0, p2), q1 = _mm_unpackhi_epi16(p0, p2);
    __m128i q2 = _mm_unpacklo_epi16(p1, p3), q3 = _mm_unpackhi_epi16(p1, p3);
    __m128i r4 = row(4, at), r5 = row(5, at), r6 = row(6, at), r7 = row(7, at);
    __m128i p4 = _mm_unpacklo_epi8(r4, r5), p5 = _mm_unpackhi_epi8(r4, r5);
    __m128i p6 = _mm_unpacklo_epi8(r6, r7), p7 = _mm_unpackhi_epi8(r6, r7);
    __m128i q4 = _mm_unpacklo_epi16(p4, p6), q5 = _mm_unpackhi_epi16(p4, p6);
    __m128i q6 = _mm_unpacklo_epi16(p5, p7), q7 = _mm_unpackhi_epi16(p5, p7);
    __m128i t0 = _mm_unpacklo_epi32(q0, q4);  // positions 0 and 1
    if (at != 0) {
      addPair(t0);
      addPair(_mm_unpackhi_epi32(q0, q4));
    } else {  // positions 2 and 3 of the File entry are the checksum itself
      addPair(t0);
    }
    addPair(_mm_unpacklo_epi32(q1, q5));
    addPair(_mm_unpackhi_epi32(q1, q5));
    addPair(_mm_unpacklo_epi32(q2, q6));
    addPair(_mm_unpackhi_epi32(q2, q6));
    addPair(_mm_unpacklo_epi32(q3, q7));
    addPair(_mm_unpackhi_epi32(q3, q7));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), sum);
#else
  for (std::size_t i = 0; i < Lanes; ++i) sums[i] = SetChecksum(files[i], secondaries[i], count);
#endif
}

// The checksum a set's File entry holds.
std::uint16_t StoredChecksum(const std::uint8_t* file) {
  return static_cast<std::uint16_t>(file[FE_SetChecksum] | file[FE_SetChecksum + 1] << 8);
}

// Where the active FAT, the cluster heap and the root stand by the boot sector (whose region's
// checksum holds), each value the rest relies on checked first.
Recognition CheckLayout(std::span<const std::uint8_t> boot, std::uint64_t length, ClusterLayout& v) {
  std::uint32_t sectorShift = boot[BS_BytesPerSectorShift];
  std::uint32_t clusterShift = boot[BS_SectorsPerClusterShift];
  std::uint64_t volumeLength = LoadLe64(boot, BS_VolumeLength);
  std::uint64_t fatOffset = LoadLe32(boot, BS_FatOffset), fatLength = LoadLe32(boot, BS_FatLength);
  std::uint64_t heapOffset = LoadLe32(boot, BS_ClusterHeapOffset);
  std::uint64_t clusters = LoadLe32(boot, BS_ClusterCount);
  std::uint32_t fats = boot[BS_NumberOfFats];
  if (clusterShift > 25 - sectorShift || (fats != 1 && fats != 2)) return Recognition::Damaged;
  if (fatOffset < 24 || fatLength << sectorShift < (clusters + 2) * 4) return Recognition::Damaged;
  if (heapOffset < fatOffset + fats * fatLength || clusters == 0 || clusters > 0xFFFFFFF5) return Recognition::Damaged;
  if (volumeLength > (std::uint64_t{1} << (64 - sectorShift)) - 1 || heapOffset + (clusters << clusterShift) > volumeLength)
    return Recognition::Damaged;
  v.SectorBytes = std::uint32_t{1} << sectorShift;
  v.ClusterShift = sectorShift + clusterShift;
  v.Chains = ChainFormat::Exfat;
  bool second = fats == 2 && (LoadLe16(boot, BS_VolumeFlags) & ActiveFat) != 0;
  v.FatOffset = (fatOffset + (second ? fatLength : 0)) << sectorShift;
  v.HeapOffset = heapOffset << sectorShift;
  v.ClusterCount = static_cast<std::uint32_t>(clusters);
  v.RootCluster = LoadLe32(boot, BS_FirstClusterOfRootDirectory);
  if (!v.IsDataCluster(v.RootCluster)) return Recognition::Damaged;
  // The partition's bounds are the table's: a volume that claims more is damaged.
  if (volumeLength > length >> sectorShift) return Recognition::Damaged;
  return Recognition::Volume;
}

// The boot region at offset into region, and whether it passes its checksum; its first bytes
// are known, when they were read already. Success; 161 read fault.
DosError ReadBootRegion(const Window& w, std::uint64_t offset, std::uint32_t sectorBytes, std::span<const std::uint8_t> known,
                        std::vector<std::uint8_t>& region, bool& valid) {
  valid = false;
  region.resize(BootRegionSectors * sectorBytes);
  if (!w.Holds(offset, region.size())) return Success;
  std::copy(known.begin(), known.end(), region.begin());
  if (w.Read(offset + known.size(), std::span(region).subspan(known.size())) != Success) return ReadFault;
  std::uint32_t sum = BootChecksum(std::span(region).first(11 * sectorBytes));
  for (std::size_t at = 11 * sectorBytes; at < region.size(); at += 4)
    if (LoadLe32(region, at) != sum) return Success;
  valid = true;
  return Success;
}

Recognition Probe(const Window& w, ClusterLayout& v) {
  std::array<std::uint8_t, 512> boot{};
  if (!w.Holds(0, boot.size())) return Recognition::None;
  if (w.Read(0, boot) != Success) return Recognition::Unreadable;
  // The name, the zeros where a FAT volume has its BPB, and the signature: a FAT volume
  // whose OEM name reads "EXFAT" is no exFAT volume.
  if (std::memcmp(boot.data() + BS_FileSystemName, "EXFAT   ", 8) != 0 || LoadLe16(boot, BS_BootSignature) != 0xAA55 ||
      std::any_of(boot.begin() + BS_MustBeZero, boot.begin() + BS_MustBeZero + MustBeZeroLength,
                  [](std::uint8_t b) { return b != 0; }))
    return Recognition::None;
  std::uint32_t sectorShift = boot[BS_BytesPerSectorShift];
  if (sectorShift < 9 || sectorShift > 12) return Recognition::Damaged;
  std::uint32_t sectorBytes = std::uint32_t{1} << sectorShift;
  // The main region, else its backup; a region whose checksum fails is not believed.
  std::vector<std::uint8_t> region;
  bool valid = false;
  for (std::uint64_t at : {std::uint64_t{0}, BootRegionSectors * sectorBytes}) {
    std::span<const std::uint8_t> known = at == 0 ? std::span<const std::uint8_t>(boot) : std::span<const std::uint8_t>();
    if (ReadBootRegion(w, at, sectorBytes, known, region, valid) != Success) return Recognition::Unreadable;
    if (valid && region[BS_BytesPerSectorShift] == sectorShift && LoadLe16(region, BS_BootSignature) == 0xAA55)
      return CheckLayout(std::span(region).first(512), w.Length(), v);
  }
  return Recognition::Damaged;
}

// The offset from UTC, in 15-minute units, that TZ gives the local time of a stamp; false
// when TZ knows no such time or its offset is none that exFAT can store.
bool UtcOffsetOf(PackedStamp stamp, std::int8_t& units) {
  struct tm broken {};
  broken.tm_year = 80 + static_cast<int>(stamp >> 25);
  broken.tm_mon = static_cast<int>(stamp >> 21 & 15) - 1;
  broken.tm_mday = static_cast<int>(stamp >> 16 & 31);
  broken.tm_hour = static_cast<int>(stamp >> 11 & 31);
  broken.tm_min = static_cast<int>(stamp >> 5 & 63);
  broken.tm_sec = static_cast<int>(stamp & 31) * 2;
  broken.tm_isdst = -1;
  time_t when = mktime(&broken);
  struct tm local {};
  if (when == static_cast<time_t>(-1) || localtime_r(&when, &local) == nullptr) return false;
  long offset = local.tm_gmtoff;
  if (offset % 900 != 0 || offset / 900 < -64 || offset / 900 > 63) return false;
  units = static_cast<std::int8_t>(offset / 900);
  return true;
}

// When a set's file came to be, for the order of aliases as the host drive numbers them: its
// creation stamp with the 10 ms increment, in UTC where its offset is marked valid, as
// nanoseconds; then its place in the directory.
BirthKey BirthOf(std::span<const std::uint8_t> file, std::uint32_t place) {
  std::uint32_t stamp = LoadLe32(file, FE_CreateTimestamp);
  // Days since 1 January 1970, counted from 1 March of year 0 so that a leap day ends its year.
  std::int64_t year = 1980 + (stamp >> 25), month = stamp >> 21 & 15, day = stamp >> 16 & 31;
  if (month <= 2) --year;
  std::int64_t shifted = (month + 9) % 12;
  std::int64_t days = year * 365 + year / 4 - year / 100 + year / 400 + (153 * shifted + 2) / 5 + day - 1 - 719468;
  std::int64_t seconds = days * 86400 + (stamp >> 11 & 31) * 3600 + (stamp >> 5 & 63) * 60 + (stamp & 31) * 2;
  std::uint8_t offset = file[FE_CreateUtcOffset];
  if (offset & UtcOffsetValid) seconds -= static_cast<std::int8_t>(static_cast<std::uint8_t>(offset << 1)) / 2 * 900;
  return {seconds * 1000000000 + std::int64_t{file[FE_Create10msIncrement]} * 10000000, place};
}

class ExfatDrive final : public ClusterDrive {
 public:
  ExfatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length, const ClusterLayout& layout)
      : ClusterDrive(std::move(disk), offset, length, layout, MaxScanned) {
    auto root = std::make_unique<ExDir>();
    root->FirstCluster = layout.RootCluster;
    root->Length = MaxDirBytes;
    root->IsRoot = true;
    // A damaged directory entry that names the root's clusters reaches the root itself, never
    // a second listing of the same entries.
    AddDir(layout.RootCluster, std::move(root));
  }

  DosError Child(DirId dir, EntryIndex index, DirId& child) override {
    ExDir* listed = ExDirOf(dir);
    if (listed == nullptr || index >= listed->Entries.size()) return PathNotFound;
    ExDir& d = *listed;
    const Entry& e = d.Entries[index];
    if (e.Kind == Role::Self || e.Kind == Role::Up) {
      child = e.Kind == Role::Self ? dir : d.Parent;
      return Success;
    }
    if (e.Kind != Role::Set || e.Gone || !(LoadLe16(FileOf(d, e), FE_FileAttributes) & AttrDirectory)) return PathNotFound;
    std::span<const std::uint8_t> stream = StreamOf(d, e);
    std::uint32_t cluster = LoadLe32(stream, SE_FirstCluster);
    std::uint64_t length = LoadLe64(stream, SE_DataLength);
    if (length != 0 && !Layout().IsDataCluster(cluster)) return PathNotFound;
    if (length == 0) cluster = 0;  // a directory without clusters holds nothing
    // One without clusters is known by its entry, beyond every cluster number.
    std::uint64_t key = cluster != 0 ? cluster : (std::uint64_t{dir} + 1) << 32 | index;
    bool contiguous = (stream[SE_GeneralSecondaryFlags] & NoFatChain) != 0;
    child = DirFor(key, [&] {
      auto c = std::make_unique<ExDir>();
      c->FirstCluster = cluster;
      c->Length = std::min(length, MaxDirBytes);
      c->Contiguous = contiguous;
      c->Parent = dir;
      c->IndexInParent = index;
      return c;
    });
    return Success;
  }

  DosError List(DirId dir, const Listing*& listing) override {
    // The root holds the up-case table that every name is compared through. Its own fault is
    // not this directory's: it is answered when the root is listed, and without the table names
    // are compared by the ASCII rule alone.
    if (dir != RootDir && Dir(dir) != nullptr && !Dir(RootDir)->Loaded) {
      const Listing* root = nullptr;
      static_cast<void>(ClusterDrive::List(RootDir, root));
    }
    return ClusterDrive::List(dir, listing);
  }

  DosError ReadEntry(DirId dir, EntryIndex index, EntryInfo& info) override {
    const Entry* e = nullptr;
    const ExDir* d = nullptr;
    if (!Holder(dir, index, d, e)) return FileNotFound;
    info = EntryInfo{};
    if (e == nullptr) {  // the root, which has no entry
      info.Attribute = AttrDirectory;
      return Success;
    }
    if (e->Kind == Role::Label) {
      info.Attribute = AttrVolume;
      return Success;
    }
    std::span<const std::uint8_t> file = FileOf(*d, *e);
    std::uint16_t attributes = LoadLe16(file, FE_FileAttributes);
    info.Attribute = static_cast<std::uint8_t>(attributes & ShownAttributes);
    info.Stamp = LoadLe32(file, FE_LastModifiedTimestamp);
    if (!(attributes & AttrDirectory))
      info.Size = static_cast<std::uint32_t>(std::min<std::uint64_t>(LoadLe64(StreamOf(*d, *e), SE_DataLength), 0xFFFFFFFF));
    return Success;
  }

  // As ReadEntry, without the stamp and the size: a query of the byte alone comes once per
  // entry of a run.
  DosError ReadAttribute(DirId dir, EntryIndex index, std::uint8_t& attribute) override {
    const Entry* e = nullptr;
    const ExDir* d = nullptr;
    if (!Holder(dir, index, d, e)) return FileNotFound;
    attribute = e == nullptr              ? AttrDirectory
                : e->Kind == Role::Label ? AttrVolume
                                         : static_cast<std::uint8_t>(LoadLe16(FileOf(*d, *e), FE_FileAttributes) & ShownAttributes);
    return Success;
  }

  // The byte's bits go into FileAttributes, its reserved bits kept. The root and the label have
  // no attributes to store, and a set has no place for the label bit: the medium refuses a byte
  // that would need one, and takes the one it shows already as no change.
  DosError WriteAttribute(DirId dir, EntryIndex index, std::uint8_t attribute) override {
    Entry* e = nullptr;
    ExDir* d = nullptr;
    if (!Holder(dir, index, d, e)) return FileNotFound;
    if (e == nullptr || e->Kind == Role::Label)
      return attribute == (e == nullptr ? AttrDirectory : AttrVolume) ? Success : AccessDenied;
    if (attribute & AttrVolume) return AccessDenied;
    std::array<std::uint8_t, EntrySize> changed;
    std::memcpy(changed.data(), FileOf(*d, *e).data(), EntrySize);
    std::uint16_t attributes = LoadLe16(changed, FE_FileAttributes);
    StoreLe16(changed, FE_FileAttributes,
              static_cast<std::uint16_t>((attributes & ~ShownAttributes) | (attribute & ShownAttributes)));
    return Store(*d, *e, changed);
  }

  // The last-modified stamp, to two seconds as DOS keeps it: no 10 ms increment. Where the
  // entry marks its UTC offset valid, it becomes TZ's offset at the new local time, so that the
  // stamp means that time where the run is, as it does on the host drive. Where TZ's offset is
  // none the field can hold (more than 15:45 east, not whole quarter hours), the offset is
  // marked not valid: the stamp is then local time of no known zone, which exfat-fuse and
  // Windows read in their own zone, the run's moment where they share its TZ. The old offset
  // would put it hours away for every reader, and a stamp moved to UTC would no longer be the
  // date and time that DOS, and this drive's listing, show as asked.
  DosError WriteStamp(DirId dir, EntryIndex index, PackedStamp stamp) override {
    Entry* e = nullptr;
    ExDir* d = nullptr;
    if (!Holder(dir, index, d, e)) return FileNotFound;
    if (e == nullptr || e->Kind == Role::Label) return AccessDenied;
    std::array<std::uint8_t, EntrySize> changed;
    std::memcpy(changed.data(), FileOf(*d, *e).data(), EntrySize);
    StoreLe32(changed, FE_LastModifiedTimestamp, stamp);
    changed[FE_LastModified10msIncrement] = 0;
    std::int8_t units = 0;
    if (changed[FE_LastModifiedUtcOffset] & UtcOffsetValid)
      changed[FE_LastModifiedUtcOffset] =
          UtcOffsetOf(stamp, units) ? static_cast<std::uint8_t>(UtcOffsetValid | (units & 0x7F)) : std::uint8_t{0};
    return Store(*d, *e, changed);
  }

 private:
  enum class Role : std::uint8_t {
    Set,    // a file or directory: a File entry and its secondaries
    Label,  // the Volume Label entry
    Self,   // ".", which names its directory
    Up,     // "..", which names the directory above
  };

  // An entry of a listing: where it stands in the volume and where its bytes are kept in the
  // directory's copy of its entries; a set's File entry with its secondaries behind it, or the
  // label entry; nothing for "." and "..".
  struct Entry {
    std::uint64_t Slot = 0;  // where the entry stands in the volume
    std::uint32_t At = 0;    // where its bytes stand in Kept
    Role Kind = Role::Set;
    bool Gone = false;  // a change found the medium no longer holding it as listed
  };

  struct ExDir final : ClusterDir {
    std::vector<Entry> Entries;  // beside Names
    // The entries of every set and label listed, as read and as written since: a set's
    // secondaries never change, its File entry only as a change reached the medium.
    std::unique_ptr<std::uint8_t[]> Kept;
  };

  static std::span<std::uint8_t, EntrySize> FileOf(const ExDir& d, const Entry& e) {
    return std::span<std::uint8_t, EntrySize>(d.Kept.get() + e.At, EntrySize);
  }
  static std::span<const std::uint8_t> StreamOf(const ExDir& d, const Entry& e) {
    return std::span<const std::uint8_t>(d.Kept.get() + e.At + EntrySize, EntrySize);
  }

  // The set or label that holds what an entry of dir stands for: itself, or for "." and ".."
  // the entry of the directory they name in its parent; null for the root, which has none.
  // False for an entry the drive never listed, or one that has gone.
  ExDir* ExDirOf(DirId dir) { return static_cast<ExDir*>(Dir(dir)); }

  template <typename D, typename E>
  bool Holder(DirId dir, EntryIndex index, D*& holderDir, E*& entry) {
    ExDir* listed = ExDirOf(dir);
    if (listed == nullptr || index >= listed->Entries.size()) return false;
    Entry& e = listed->Entries[index];
    holderDir = listed;
    entry = &e;
    if (e.Kind == Role::Self || e.Kind == Role::Up) {
      DirId named = e.Kind == Role::Self ? dir : listed->Parent;
      entry = nullptr;
      if (named == RootDir) return true;
      ExDir* namedDir = ExDirOf(named);
      holderDir = ExDirOf(namedDir->Parent);
      entry = &holderDir->Entries[namedDir->IndexInParent];
    }
    return entry == nullptr || !entry->Gone;
  }

  // Writes a set's changed File entry with the set's checksum made anew; nothing when nothing
  // changes. The secondaries the checksum covers are those the listing checked and admitted.
  DosError Store(ExDir& d, Entry& e, std::array<std::uint8_t, EntrySize> changed) {
    std::span<std::uint8_t, EntrySize> file = FileOf(d, e);
    if (std::memcmp(changed.data(), file.data(), EntrySize) == 0) return Success;
    StoreLe16(changed, FE_SetChecksum, SetChecksum(changed.data(), file.data() + EntrySize, file[FE_SecondaryCount]));
    if (DosError error = Change(e.Slot, file, 0, changed)) {
      e.Gone = error == FileNotFound;
      return error;
    }
    std::memcpy(file.data(), changed.data(), EntrySize);
    return Success;
  }

  // Reads one directory. Its entry sets are taken as they stand, each with its checksum
  // checked: a set whose checksum fails, that ends early or lacks its Stream Extension or name
  // is damaged, and is not listed, so that nothing is ever written to it. The names are
  // compared through the up-case table and given their aliases once all are read.
  void Load(ClusterDir& dir) override {
    ExDir& d = static_cast<ExDir&>(dir);
    std::vector<DirStretch> runs;
    DosError error = d.FirstCluster == 0 ? Success : Gather(d.FirstCluster, d.Length, d.Contiguous, runs);
    std::uint64_t total = 0;
    for (const DirStretch& run : runs) total += run.Length;
    // Every entry read is kept at most once: the directory's length bounds the copy.
    const std::size_t capacity = static_cast<std::size_t>(total / EntrySize * EntrySize);
    d.Kept.reset(new std::uint8_t[capacity]);
    std::uint8_t* kept = d.Kept.get();
    std::size_t used = 0;
    std::vector<Entry> found;
    found.reserve(static_cast<std::size_t>(total / EntrySize / 3));

    Entry set;
    std::size_t wanted = 0;  // secondaries the set being read still needs
    std::array<std::uint8_t, EntrySize> upcase{};
    bool haveUpcase = false;
    auto keep = [&](std::span<const std::uint8_t> raw) {
      std::memcpy(kept + used, raw.data(), EntrySize);
      used += EntrySize;
    };
    auto take = [&](std::span<const std::uint8_t> raw, std::uint64_t slot) {
      if (used + EntrySize > capacity) return false;
      std::uint8_t type = raw[0];
      if (wanted > 0) {
        if ((type & (InUse | SecondaryEntry)) == (InUse | SecondaryEntry)) {
          keep(raw);
          if (--wanted == 0) {
            if (HoldsTogether(kept + set.At)) found.push_back(set);
            else used = set.At;
          }
          return true;
        }
        used = set.At;  // a set that ends early: this entry stands on its own
        wanted = 0;
      }
      if (type == TypeEnd) return false;
      if (type == TypeFile && raw[FE_SecondaryCount] >= MinSecondaries && raw[FE_SecondaryCount] <= MaxSecondaries) {
        set = Entry{slot, static_cast<std::uint32_t>(used), Role::Set};
        keep(raw);
        wanted = raw[FE_SecondaryCount];
      } else if (type == TypeLabel && d.IsRoot && raw[VL_CharacterCount] != 0) {
        // A label of no characters is how a volume without a label says so.
        found.push_back(Entry{slot, static_cast<std::uint32_t>(used), Role::Label});
        keep(raw);
      } else if (type == TypeUpcase && d.IsRoot && !haveUpcase) {
        std::copy(raw.begin(), raw.end(), upcase.begin());
        haveUpcase = true;
      }
      return true;
    };
    if (DosError read = ReadEntries(runs, take); read != Success) error = read;
    KeepSound(kept, found);
    if (d.IsRoot) ReadUpcaseTable(haveUpcase ? &upcase : nullptr);
    Name(d, found);
    d.Error = error;
  }

  // Whether a whole set holds together: a Stream Extension, and File Name entries enough for
  // the name's length. Its checksum is checked with the others', by KeepSound.
  static bool HoldsTogether(const std::uint8_t* set) {
    std::size_t count = set[FE_SecondaryCount];
    const std::uint8_t* secondaries = set + EntrySize;
    if (secondaries[0] != TypeStream) return false;
    std::size_t length = secondaries[SE_NameLength];
    std::size_t names = (length + NameCharsPerEntry - 1) / NameCharsPerEntry;
    if (length == 0 || 1 + names > count) return false;
    for (std::size_t n = 1; n <= names; ++n)
      if (secondaries[n * EntrySize] != TypeName) return false;
    return true;
  }

  // Keeps of the sets and labels found the labels and the sets whose checksum holds, in the
  // order they stand. The sets of one count of secondaries are checked eight together as they
  // come, the few left over one by one.
  static void KeepSound(const std::uint8_t* kept, std::vector<Entry>& found) {
    std::vector<std::uint8_t> sound(found.size(), 1);
    std::array<std::array<std::uint32_t, Lanes>, MaxSecondaries + 1> waiting;  // places in found, by count
    std::array<std::size_t, MaxSecondaries + 1> queued{};
    bool all = true;
    for (std::uint32_t i = 0; i < found.size(); ++i) {
      if (found[i].Kind != Role::Set) continue;
      std::size_t count = kept[found[i].At + FE_SecondaryCount];
      std::array<std::uint32_t, Lanes>& group = waiting[count];
      group[queued[count]++] = i;
      if (queued[count] < Lanes) continue;
      queued[count] = 0;
      const std::uint8_t* files[Lanes];
      const std::uint8_t* secondaries[Lanes];
      std::uint16_t sums[Lanes];
      for (std::size_t k = 0; k < Lanes; ++k) {
        files[k] = kept + found[group[k]].At;
        secondaries[k] = files[k] + EntrySize;
      }
      SumSets(files, secondaries, count, sums);
      for (std::size_t k = 0; k < Lanes; ++k) {
        bool holds = sums[k] == StoredChecksum(files[k]);
        sound[group[k]] = holds;
        all = all && holds;
      }
    }
    for (std::size_t count = MinSecondaries; count <= MaxSecondaries; ++count)
      for (std::size_t k = 0; k < queued[count]; ++k) {
        const std::uint8_t* set = kept + found[waiting[count][k]].At;
        bool holds = SetChecksum(set, set + EntrySize, count) == StoredChecksum(set);
        sound[waiting[count][k]] = holds;
        all = all && holds;
      }
    if (all) return;
    std::size_t to = 0;
    for (std::size_t i = 0; i < found.size(); ++i)
      if (sound[i]) found[to++] = found[i];
    found.resize(to);
  }

  // The up-case table that the root's entry names, when its checksum holds; else one that
  // upper-cases ASCII only.
  void ReadUpcaseTable(const std::array<std::uint8_t, EntrySize>* entry) {
    upcase_.resize(65536);
    std::iota(upcase_.begin(), upcase_.end(), std::uint16_t{0});
    if (entry == nullptr || !ReadUpcaseEntries(*entry))
      for (std::uint16_t c = 'a'; c <= 'z'; ++c) upcase_[c] = static_cast<std::uint16_t>(c - 0x20);
    // The byte each ASCII character of a name becomes, where it stays one byte; 0 where the
    // table makes it another character, which the whole rule then reads.
    for (std::uint16_t c = 0; c < 0x80; ++c) {
      std::uint16_t upper = upcase_[c];
      bool glyph = upper >= 0x80 && HighCodeOfGlyph(upper) > 0;
      asciiUpper_[c] = glyph ? 0 : static_cast<char>(upper < 0x80 ? upper : c);
    }
    // As nearly every table has it: a to z upper-cased, every other ASCII character itself.
    plainAscii_ = true;
    for (int c = 1; c < 0x80; ++c)
      plainAscii_ = plainAscii_ && asciiUpper_[c] == static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  }

  // Fills upcase_, which holds every character as itself, from the table; false when the table
  // cannot be read or its checksum fails.
  bool ReadUpcaseEntries(const std::array<std::uint8_t, EntrySize>& entry) {
    std::uint64_t length = LoadLe64(entry, UT_DataLength);
    if (length == 0 || length > MaxUpcaseBytes || length % 2 != 0) return false;
    // The table's clusters are a FAT chain; where the chain ends too soon they are taken to
    // follow each other, and the checksum decides.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::uint32_t cluster = LoadLe32(entry, UT_FirstCluster);
    for (std::size_t done = 0; done < bytes.size();) {
      if (!Layout().IsDataCluster(cluster)) return false;
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(Layout().ClusterBytes(), bytes.size() - done));
      if (Volume().Read(Layout().ClusterOffset(cluster), std::span(bytes).subspan(done, piece)) != Success) return false;
      done += piece;
      std::uint32_t next = 0;
      if (done < bytes.size() && NextCluster(cluster, next) != Success) return false;
      cluster = next != 0 ? next : cluster + 1;
    }
    std::uint32_t sum = 0;
    for (std::uint8_t b : bytes) sum = AddToChecksum32(sum, b);
    if (sum != LoadLe32(entry, UT_TableChecksum)) return false;
    // FFFFh and a count: so many characters that are their own upper case.
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < bytes.size() && at < upcase_.size(); i += 2) {
      std::uint16_t unit = LoadLe16(bytes, i);
      if (unit == 0xFFFF && i + 3 < bytes.size()) {
        at += LoadLe16(bytes, i + 2);
        i += 2;
      } else {
        upcase_[at++] = unit;
      }
    }
    return true;
  }

  // A set's name as the alias rule reads it, in UTF-8 as a host name is: each character
  // upper-cased through the up-case table, where its upper case is a code page 437 glyph (else
  // as it stands, for the rule's own upper case); a character that is no glyph there (a
  // surrogate pair as one) as one byte that begins no UTF-8 sequence, which the rule shows as
  // one "_". Written at to, which has room for three bytes a character; returns the end. An
  // ASCII character that stays ASCII, as most do, is one look-up; high is set where any byte
  // is 80h or above.
  char* PutName(const std::uint8_t* set, char* to, bool& high) const {
    const std::uint8_t* names = set + 2 * EntrySize;  // the first File Name entry
    const std::size_t length = set[EntrySize + SE_NameLength];
    // The character at i of the File Name entries one after another.
    auto unitAt = [names](std::size_t i) {
      const std::uint8_t* p = names + i / NameCharsPerEntry * EntrySize + FN_FileName + i % NameCharsPerEntry * 2;
      return static_cast<std::uint16_t>(p[0] | p[1] << 8);
    };
    bool pairTaken = false;  // the unit before began a surrogate pair, which is one character
    std::size_t i = 0;
    for (const std::uint8_t* entry = names; i < length; entry += EntrySize) {
      const std::uint8_t* p = entry + FN_FileName;
      for (std::size_t end = std::min(i + NameCharsPerEntry, length); i < end; ++i, p += 2) {
        if constexpr (std::endian::native == std::endian::little) {
          // Four characters as one word, where all four are ASCII that stays one byte and the
          // up-case table is the usual one for ASCII; any other, one character at a time.
          while (plainAscii_ && end - i >= 4) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0xFF80FF80FF80FF80) break;
            // Each character in its 16-bit lane, below 80h: none is 0, and a to z lose 20h.
            constexpr std::uint64_t Lane = 0x0001000100010001;
            if (((word + Lane * 0x7F) & Lane * 0x80) != Lane * 0x80) break;
            std::uint64_t lower = (word + Lane * (0x80 - 'a')) & ~(word + Lane * (0x80 - 'z' - 1)) & Lane * 0x80;
            word -= lower >> 2;
            std::uint64_t packed = word | word >> 8;  // the four low bytes in bytes 0, 1, 4 and 5
            auto four = static_cast<std::uint32_t>((packed & 0xFFFF) | (packed >> 16 & 0xFFFF0000));
            std::memcpy(to, &four, 4);
            to += 4;
            i += 4;
            p += 8;
          }
          if (i == end) break;
        }
        std::uint16_t c = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        if (c < 0x80 && asciiUpper_[c] != 0) {
          *to++ = asciiUpper_[c];
          continue;
        }
        if (pairTaken) {  // the second half of the pair
          pairTaken = false;
          continue;
        }
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && unitAt(i + 1) >= 0xDC00 && unitAt(i + 1) < 0xE000) {
          pairTaken = true;
          *to++ = static_cast<char>(0xFF);
          high = true;
          continue;
        }
        std::uint16_t upper = upcase_[c];
        if (upper < 0x80 || HighCodeOfGlyph(upper) > 0) c = upper;
        if (c < 0x80) {
          *to++ = static_cast<char>(c);
          continue;
        }
        high = true;
        if (HighCodeOfGlyph(c) < 0) {
          *to++ = static_cast<char>(0xFF);
        } else if (c < 0x800) {
          *to++ = static_cast<char>(0xC0 | c >> 6);
          *to++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
          *to++ = static_cast<char>(0xE0 | c >> 12);
          *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          *to++ = static_cast<char>(0x80 | (c & 0x3F));
        }
      }
    }
    return to;
  }

  // The label as its 11 bytes: each character upper-cased in code page 437, one that has no
  // glyph there "_", blanks after it.
  // exFAT keeps a label's case; a FAT label, like every 8.3 name, is upper case, and a search
  // matches it as any name.
  static DosName LabelName(std::span<const std::uint8_t> label) {
    DosName name = BlankName();
    std::size_t count = std::min<std::size_t>(label[VL_CharacterCount], LabelChars);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t c = LoadLe16(label, VL_VolumeLabel + 2 * i);
      int code = c < 0x80 ? c : HighCodeOfGlyph(c);
      name[i] = code > 0 ? UpperChar(static_cast<unsigned char>(code)) : static_cast<unsigned char>('_');
    }
    return name;
  }

  // The listing: "." and ".." first in a subdirectory, as DOS shows them (exFAT keeps none on
  // disk), then the sets and the label in the order they stand, each set under its alias,
  // numbered as on the host drive: the names in byte order, those that share a stem in the
  // order their files were made.
  void Name(ExDir& d, const std::vector<Entry>& found) {
    const std::uint8_t* kept = d.Kept.get();
    std::vector<std::uint32_t> sets;  // positions in found
    sets.reserve(found.size());
    std::size_t room = 0;
    for (std::uint32_t i = 0; i < found.size(); ++i) {
      if (found[i].Kind != Role::Set) continue;
      sets.push_back(i);
      room += 3 * std::size_t{kept[found[i].At + EntrySize + SE_NameLength]};
    }
    std::unique_ptr<char[]> text(new char[room]);
    std::vector<std::uint32_t> starts(sets.size() + 1);
    bool high = false;
    char* to = text.get();
    for (std::uint32_t s = 0; s < sets.size(); ++s) {
      starts[s] = static_cast<std::uint32_t>(to - text.get());
      to = PutName(kept + found[sets[s]].At, to, high);
    }
    starts[sets.size()] = static_cast<std::uint32_t>(to - text.get());
    auto nameOf = [&](std::uint32_t s) { return std::string_view(text.get() + starts[s], starts[s + 1] - starts[s]); };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(sets.size());
    for (std::uint32_t s = 0; s < sets.size(); ++s) keyed[s] = {BytePrefix(nameOf(s)), s};
    auto before = [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      int order = nameOf(a.second).compare(nameOf(b.second));
      return order != 0 ? order < 0 : a.second < b.second;
    };
    // Sets written by one tool often stand in byte order already: then there is nothing to sort,
    // and a set's place in that order is its own.
    bool inOrder = std::is_sorted(keyed.begin(), keyed.end(), before);
    if (!inOrder) std::sort(keyed.begin(), keyed.end(), before);
    std::vector<std::string_view> ordered;
    ordered.reserve(keyed.size());
    for (const auto& k : keyed) ordered.push_back(nameOf(k.second));
    KnownNames known;
    known.Birth = [&](std::uint32_t k) {
      std::uint32_t set = keyed[k].second;
      return BirthOf(FileOf(d, found[sets[set]]), sets[set]);
    };
    std::vector<std::optional<DosName>> aliases = AliasDirectory(ordered, known);
    std::vector<std::uint32_t> rank;  // of each set in that order
    if (!inOrder) {
      rank.resize(sets.size());
      for (std::uint32_t k = 0; k < keyed.size(); ++k) rank[keyed[k].second] = k;
    }
    // Before names outside ASCII were read in code page 437, each of their characters was one "_".
    std::vector<std::optional<DosName>> formerAliases;
    if (high) formerAliases = FormerAliases(ordered, known, false);
    std::vector<std::pair<DosName, EntryIndex>> formers;

    d.Names.Reserve(found.size() + 2);
    d.Entries.reserve(found.size() + 2);
    if (!d.IsRoot) {
      d.Names.Add(DotName());
      d.Entries.push_back(Entry{0, 0, Role::Self});
      d.Names.Add(DotDotName());
      d.Entries.push_back(Entry{0, 0, Role::Up});
    }
    std::uint32_t s = 0;
    for (const Entry& e : found) {
      if (e.Kind == Role::Label) {
        DosName label = LabelName(FileOf(d, e));
        if (!IsAddressableName(label)) continue;
        d.Names.Add(label, true);
        d.Entries.push_back(e);
        continue;
      }
      std::uint32_t k = inOrder ? s : rank[s];
      ++s;
      const std::optional<DosName>& alias = aliases[k];
      if (!alias) continue;
      if (!formerAliases.empty() && formerAliases[k] && *formerAliases[k] != *alias)
        formers.emplace_back(*formerAliases[k], static_cast<EntryIndex>(d.Names.Size()));
      d.Names.AddDistinct(*alias);  // AliasDirectory gives no two sets one name
      d.Entries.push_back(e);
    }
    for (const auto& [former, index] : formers) d.Names.AddFormer(former, index);
  }

  std::vector<std::uint16_t> upcase_;
  std::array<char, 0x80> asciiUpper_{};
  bool plainAscii_ = false;  // asciiUpper_ upper-cases a to z and keeps every other character
};

}  // namespace

Recognition ProbeExfatVolume(const Window& stretch, ClusterLayout& layout) { return Probe(stretch, layout); }

std::unique_ptr<Drive> MakeExfatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length,
                                      const ClusterLayout& layout) {
  return std::make_unique<ExfatDrive>(std::move(disk), offset, length, layout);
}

std::unique_ptr<Drive> MakeExfatDrive(std::unique_ptr<Medium> disk, std::uint64_t offset, std::uint64_t length) {
  ClusterLayout layout;
  if (Probe(Window(*disk, offset, length), layout) != Recognition::Volume) return nullptr;
  return MakeExfatDrive(std::move(disk), offset, length, layout);
}

}  // namespace quillo::platform

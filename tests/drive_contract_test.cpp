// One contract for every drive back end: each back end's medium holds the same entries (a host
// directory, and images made by mkfs.fat and filled by mtools from it), and the drive interface
// must answer the same on each, call by call, through one table of cases: the plain answers,
// and the faults a medium has (an entry that vanishes under the run, a write-protected medium,
// an image cut short under the run, a damaged directory). Each drive is reached as a run reaches
// it, through QUILLO_DRIVE_X and the drive table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dos_rules.h"
#include "drive_table.h"
#include "le_fields.h"
#include "support.h"
#include "test_hooks.h"

using namespace quillo::platform;
using namespace quillo::test;

namespace {

DosName Template(const char* text) {
  Component component;
  EXPECT_EQ(ParseComponent(text, component), Success) << text;
  return component.Name;
}

// The names of a listing; a volume label, which only some media have in their root, left out.
std::string Listed(const Listing* listing) {
  std::string names;
  if (listing == nullptr) return names;
  for (EntryIndex i = 0; i < listing->Size(); ++i)
    if (!listing->IsLabel(i)) names += ToString(FormatName(listing->Name(i))) + " ";
  return names;
}

std::string Info(Drive& drive, DirId dir, EntryIndex index) {
  EntryInfo info;
  DosError error = drive.ReadEntry(dir, index, info);
  // The byte alone is the same answer.
  std::uint8_t attribute = 0;
  EXPECT_EQ(drive.ReadAttribute(dir, index, attribute), error) << "entry " << index;
  if (error == Success) {
    EXPECT_EQ(attribute, info.Attribute) << "entry " << index;
  }
  std::ostringstream out;
  out << error;
  if (error == Success) out << " attr " << std::hex << int(info.Attribute) << " stamp " << info.Stamp << std::dec << " size " << info.Size;
  return out.str();
}

// The attribute and kind of an entry only: a directory's stamp and size are the medium's own.
std::string Kind(Drive& drive, DirId dir, EntryIndex index) { return Info(drive, dir, index).substr(0, 10); }

constexpr PackedStamp Christmas = (10u << 25 | 12u << 21 | 25u << 16) | (13u << 11 | 45u << 5 | 15u);

// What a case may do to the medium while the drive has it. Each back end says how its medium
// does it; one that cannot show a fault leaves it empty, and the cases that need it are not run
// on that back end.
struct Faults {
  // The root's NOTES.TXT goes, as another program that ignores the drive's locks removes it.
  std::function<void()> Vanish;
  // Whether the medium still holds, after the run, what it held where NOTES.TXT was.
  std::function<bool()> VanishedUntouched;
  // The medium is cut short just before SUB's own directory.
  std::function<void()> CutBeforeSub;
  // Before the drive opens: SUB's entry names a directory outside the volume; SUB's chain
  // comes back to its own first cluster.
  std::function<void()> SubOutsideVolume;
  std::function<void()> SubChainLoops;
};

struct Fixture {
  std::string Medium;  // the QUILLO_DRIVE_X value
  Faults Fault;
};

// Reads and writes of an image file's bytes, directly, whatever locks a drive holds on it.
class RawImage {
 public:
  explicit RawImage(const std::string& image) : image_(image) {}
  std::string Bytes(std::uint64_t at, std::size_t n) const {
    std::string out(n, '\0');
    int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : pread(fd, out.data(), n, static_cast<off_t>(at));
    if (fd >= 0) close(fd);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
  }
  void Put(std::uint64_t at, const std::string& bytes) const {
    int fd = open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << image_;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

 private:
  std::string image_;
};

// A FAT image as made here: where its root entries and SUB's chain stand.
class FatLayout : public RawImage {
 public:
  FatLayout(const std::string& image, int bits) : RawImage(image), bits_(bits) {
    std::string b = ReadBinary(image).substr(0, 512);
    bps_ = U16(b, 11);
    spc_ = static_cast<unsigned char>(b[13]);
    fat_ = std::uint64_t{U16(b, 14)} * bps_;
    std::uint64_t fatSectors = U16(b, 22) != 0 ? U16(b, 22) : U32(b, 36);
    std::uint64_t rootEntries = U16(b, 17);
    std::uint64_t rootAt = fat_ + static_cast<unsigned char>(b[16]) * fatSectors * bps_;
    data_ = rootAt + (rootEntries * 32 + bps_ - 1) / bps_ * bps_;
    root_ = bits == 32 ? Cluster(U32(b, 44)) : rootAt;
  }
  std::uint64_t Cluster(std::uint32_t n) const { return data_ + std::uint64_t{n - 2} * spc_ * bps_; }
  // The offset of the root entry with the 11-byte name.
  std::uint64_t RootEntry(const std::string& name) const {
    std::string root = Bytes(root_, 64 * 32);
    for (std::size_t at = 0; at + 32 <= root.size(); at += 32)
      if (root.compare(at, 11, name) == 0) return root_ + at;
    ADD_FAILURE() << name << " is not in the root";
    return 0;
  }
  std::uint32_t FirstCluster(std::uint64_t entry) const {
    std::string e = Bytes(entry, 32);
    return U16(e, 26) | (bits_ == 32 ? std::uint32_t{U16(e, 20)} << 16 : 0);
  }
  void SetFirstCluster(std::uint64_t entry, std::uint32_t cluster) const {
    Put(entry + 26, {static_cast<char>(cluster & 0xFF), static_cast<char>(cluster >> 8 & 0xFF)});
    if (bits_ == 32) Put(entry + 20, {static_cast<char>(cluster >> 16 & 0xFF), static_cast<char>(cluster >> 24 & 0xFF)});
  }
  void SetFat(std::uint32_t cluster, std::uint32_t next) const {
    if (bits_ == 12) {
      std::uint64_t at = fat_ + cluster + cluster / 2;
      std::string pair = Bytes(at, 2);
      std::uint16_t v = U16(pair, 0);
      v = cluster & 1 ? static_cast<std::uint16_t>((v & 0x000F) | next << 4) : static_cast<std::uint16_t>((v & 0xF000) | (next & 0x0FFF));
      Put(at, {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)});
    } else if (bits_ == 16) {
      Put(fat_ + cluster * 2, {static_cast<char>(next & 0xFF), static_cast<char>(next >> 8 & 0xFF)});
    } else {
      Put(fat_ + cluster * 4, {static_cast<char>(next & 0xFF), static_cast<char>(next >> 8 & 0xFF),
                               static_cast<char>(next >> 16 & 0xFF), static_cast<char>(next >> 24 & 0x0F)});
    }
  }
 private:
  static std::uint16_t U16(const std::string& s, std::size_t at) { return static_cast<std::uint16_t>(Le(s, at, 2)); }
  static std::uint32_t U32(const std::string& s, std::size_t at) { return Le(s, at, 4); }
  int bits_;
  std::uint32_t bps_ = 512, spc_ = 1;
  std::uint64_t fat_ = 0, data_ = 0, root_ = 0;
};

// The medium that build makes at the path it is given, made once for the whole test program
// and copied (sparse, with its modes, times and extended attributes) into dir for each case.
std::string CopyOf(const std::string& name, const TempDir& dir, const std::function<void(const std::string&)>& build) {
  static std::map<std::string, std::unique_ptr<TempDir>> made;
  std::unique_ptr<TempDir>& original = made[name];
  if (!original) {
    original = std::make_unique<TempDir>();
    build(*original / name);
  }
  std::string copy = dir / name;
  EXPECT_EQ(ExitStatus("cp -a --sparse=always '" + *original / name + "' '" + copy + "'"), 0);
  return copy;
}

// The entries every medium holds.
void MakeTree(const std::string& host) {
  ASSERT_EQ(ExitStatus("mkdir -p '" + host + "/sub'"), 0);
  WriteFile(host + "/hidden.txt", "hidden\n");
  WriteFile(host + "/notes.txt", "meeting at ten\n");
  WriteFile(host + "/README", "read me\n");
  WriteFile(host + "/ro.txt", "fixed\n");
  WriteFile(host + "/sub/inner.txt", "");
  SetDosAttrib(host + "/hidden.txt", "0x22");
  ASSERT_EQ(ExitStatus("chmod a-w '" + host + "/ro.txt' && touch -d '2024-03-01 09:30:10' '" + host + "'/*.* '" + host +
                       "/README' '" + host + "/sub/inner.txt'"),
            0);
}

Fixture HostMedium(const TempDir&, const std::string& host) {
  Fixture f;
  f.Medium = host;
  f.Fault.Vanish = [host] { ASSERT_EQ(unlink((host + "/notes.txt").c_str()), 0); };
  f.Fault.VanishedUntouched = [host] { return access((host + "/notes.txt").c_str(), F_OK) != 0; };
  // A host tree has no chain to cut or damage: the kernel's file system answers for it.
  return f;
}

// A FAT image of the given FAT width and size in KB, holding the host tree's entries, copied in
// the order the host drive lists them so that its on-disk order is the same.
Fixture FatMedium(const TempDir& dir, const std::string& host, int bits, const std::string& kilobytes) {
  Fixture f;
  std::string image = CopyOf("fat" + std::to_string(bits) + ".img", dir, [&](const std::string& made) {
    std::string cluster = bits == 32 ? " -s 1" : "";
    EXPECT_EQ(ExitStatus("mkfs.fat -C -F " + std::to_string(bits) + cluster + " '" + made + "' " + kilobytes), 0);
    std::string i = "mcopy -m -i '" + made + "' ";
    for (const char* name : {"hidden.txt", "notes.txt", "README", "ro.txt"})
      EXPECT_EQ(ExitStatus(i + "'" + host + "/" + name + "' ::/"), 0);
    EXPECT_EQ(ExitStatus("mmd -i '" + made + "' ::/SUB"), 0);
    EXPECT_EQ(ExitStatus(i + "'" + host + "/sub/inner.txt' ::/SUB/"), 0);
    EXPECT_EQ(ExitStatus("mattrib -i '" + made + "' +h ::/HIDDEN.TXT"), 0);
    EXPECT_EQ(ExitStatus("mattrib -i '" + made + "' +r ::/RO.TXT"), 0);
  });
  f.Medium = image;
  FatLayout layout(image, bits);
  std::uint64_t notes = layout.RootEntry("NOTES   TXT"), sub = layout.RootEntry("SUB        ");
  std::string before = layout.Bytes(notes, 32);
  f.Fault.Vanish = [layout, notes] { layout.Put(notes, "\xE5"); };
  f.Fault.VanishedUntouched = [layout, notes, before] { return layout.Bytes(notes, 32) == "\xE5" + before.substr(1); };
  f.Fault.CutBeforeSub = [layout, sub, image] {
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(layout.Cluster(layout.FirstCluster(sub)))), 0);
  };
  f.Fault.SubOutsideVolume = [layout, sub] { layout.SetFirstCluster(sub, 0x0FFFFFF0); };
  f.Fault.SubChainLoops = [layout, sub] {
    std::uint32_t first = layout.FirstCluster(sub);
    layout.SetFat(first, first);
  };
  return f;
}

// An exFAT card made by mkfs.exfat and filled through exfat-fuse, with the attributes that
// exfat-fuse cannot set written into the File entries and their set checksums made anew.
Fixture ExfatMedium(const TempDir& dir, const std::string&) {
  Fixture f;
  std::string image = CopyOf("card.img", dir, [](const std::string& made) {
    MakeExfatImage(made, 16 << 20, "CARD");
    EXPECT_EQ(InExfatImage(made, "printf 'hidden\\n' > hidden.txt && printf 'meeting at ten\\n' > notes.txt && "
                                 "printf 'read me\\n' > README && printf 'fixed\\n' > ro.txt && mkdir sub && "
                                 ": > sub/inner.txt && touch -d '2024-03-01 09:30:10' *.txt README sub/inner.txt"),
              0) << "the card could not be filled through exfat-fuse";
    std::string bytes = ReadBinary(made);
    for (auto [name, attribute] : {std::pair{"hidden.txt", 0x22}, std::pair{"ro.txt", 0x21}}) {
      std::size_t at = ExfatSetAt(bytes, name);
      ASSERT_NE(at, std::string::npos) << name;
      bytes[at + 4] = static_cast<char>(attribute);
      std::uint16_t sum = ExfatSetChecksum(ExfatSet(bytes, at));
      bytes[at + 2] = static_cast<char>(sum & 0xFF);
      bytes[at + 3] = static_cast<char>(sum >> 8);
    }
    std::ofstream(made, std::ios::binary | std::ios::trunc) << bytes;
  });
  f.Medium = image;
  std::string bytes = ReadBinary(image);
  std::size_t notes = ExfatSetAt(bytes, "notes.txt"), sub = ExfatSetAt(bytes, "sub");
  if (notes == std::string::npos || sub == std::string::npos) {
    ADD_FAILURE() << "notes.txt or sub is not on the card";
    return f;
  }
  RawImage raw(image);
  std::string before = bytes.substr(notes, 32);
  // The File entry's in-use bit goes, as a deletion leaves it.
  f.Fault.Vanish = [raw, notes] { raw.Put(notes, "\x05"); };
  f.Fault.VanishedUntouched = [raw, notes, before] { return raw.Bytes(notes, 32) == "\x05" + before.substr(1); };
  std::uint64_t sectorBytes = std::uint64_t{1} << static_cast<unsigned char>(bytes[108]);
  std::uint64_t clusterBytes = sectorBytes << static_cast<unsigned char>(bytes[109]);
  std::uint64_t heap = Le(bytes, 88, 4) * sectorBytes;
  std::uint32_t first = Le(bytes, sub + 32 + 20, 4);
  f.Fault.CutBeforeSub = [image, heap, first, clusterBytes] {
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(heap + (first - 2) * clusterBytes)), 0);
  };
  // SUB's set, changed with its checksum made anew, so that it is still listed.
  auto changeSub = [raw, sub](std::size_t at, const std::string& value) {
    std::string set = raw.Bytes(sub, 32 * (1 + static_cast<unsigned char>(raw.Bytes(sub + 1, 1)[0])));
    set.replace(at, value.size(), value);
    std::uint16_t sum = ExfatSetChecksum(set);
    set[2] = static_cast<char>(sum & 0xFF);
    set[3] = static_cast<char>(sum >> 8);
    raw.Put(sub, set);
  };
  f.Fault.SubOutsideVolume = [changeSub] { changeSub(32 + 20, std::string("\xF0\xFF\xFF\x0F", 4)); };
  // SUB's clusters a FAT chain (not marked contiguous) as long as a directory may be, whose
  // first cluster comes back to itself.
  std::uint64_t fat = Le(bytes, 80, 4) * sectorBytes;
  f.Fault.SubChainLoops = [raw, changeSub, sub, fat, first] {
    std::string flags = raw.Bytes(sub + 32 + 1, 1);
    changeSub(32 + 1, std::string(1, static_cast<char>(flags[0] & ~0x02)));
    changeSub(32 + 24, std::string("\x00\x00\x00\x10\x00\x00\x00\x00", 8));  // 256 MB
    raw.Put(fat + 4 * std::uint64_t{first}, std::string{static_cast<char>(first & 0xFF), static_cast<char>(first >> 8 & 0xFF),
                                                        static_cast<char>(first >> 16 & 0xFF), static_cast<char>(first >> 24)});
  };
  return f;
}

// Every back end, with the medium it is held to the contract on. A new back end adds its line
// here: a medium of its kind with the same entries, and the faults its medium can show.
struct BackEnd {
  const char* Name;
  std::vector<const char*> Tools;
  Fixture (*Make)(const TempDir& dir, const std::string& host);
};

void PrintTo(const BackEnd& backEnd, std::ostream* out) { *out << backEnd.Name; }

const BackEnd BackEnds[] = {
    {"host", {}, HostMedium},
    {"fat12", {"mkfs.fat", "mcopy"}, [](const TempDir& d, const std::string& h) { return FatMedium(d, h, 12, "1440"); }},
    {"fat16", {"mkfs.fat", "mcopy"}, [](const TempDir& d, const std::string& h) { return FatMedium(d, h, 16, "16384"); }},
    {"fat32", {"mkfs.fat", "mcopy"}, [](const TempDir& d, const std::string& h) { return FatMedium(d, h, 32, "34000"); }},
    {"exfat", {"mkfs.exfat", "mount.exfat-fuse", "losetup"}, ExfatMedium},
};

struct Opened {
  Drive& On;
  const Listing* Root;
  EntryIndex Notes, Sub;
};

// One case: what it needs of the medium, and the answers every back end gives.
struct Case {
  const char* Name;
  // Before the drive opens; null for none.
  std::function<void()> Faults::*Before;
  // Needed during the run, besides Before; null for none.
  std::function<void()> Faults::*During;
  bool ReadOnlyMount;
  std::string (*Transcript)(Opened& drive, const Faults& faults);
  std::string Expected;
};

// Everything the interface answers for the fixture, in order, including the changes it makes.
std::string Answers(Opened& o, const Faults&) {
  Drive& drive = o.On;
  const Listing* root = o.Root;
  std::ostringstream out;
  for (const char* name : {"HIDDEN.TXT", "NOTES.TXT", "README", "RO.TXT"})
    out << name << ": " << Info(drive, RootDir, root->Find(Template(name))) << "\n";
  out << "missing: " << (root->Find(Template("NONE.TXT")) == NoEntry) << "\n";
  DirId sub = 99, notDir = 99;
  out << "child SUB: " << drive.Child(RootDir, o.Sub, sub) << "\n";
  out << "child NOTES.TXT: " << drive.Child(RootDir, o.Notes, notDir) << "\n";
  out << "SUB: " << Kind(drive, RootDir, o.Sub) << "\n";
  const Listing* inner = nullptr;
  out << "list SUB: " << drive.List(sub, inner) << " " << Listed(inner) << "\n";
  out << "INNER.TXT: " << Info(drive, sub, inner->Find(Template("INNER.TXT"))) << "\n";
  DirId parent = 99;
  EntryIndex self = NoEntry;
  out << "parent SUB: " << drive.Parent(sub, parent, self) << " " << (parent == RootDir) << " " << (self == o.Sub) << "\n";
  out << "parent root: " << drive.Parent(RootDir, parent, self) << "\n";
  const Listing* none = nullptr;
  out << "list unknown: " << drive.List(12345, none) << "\n";
  out << "entry past the listing: " << Info(drive, RootDir, root->Size()) << "\n";
  out << "write 27: " << drive.WriteAttribute(RootDir, o.Notes, 0x27) << " " << Info(drive, RootDir, o.Notes) << "\n";
  out << "write 20: " << drive.WriteAttribute(RootDir, o.Notes, 0x20) << " " << Info(drive, RootDir, o.Notes) << "\n";
  out << "write SUB 11: " << drive.WriteAttribute(RootDir, o.Sub, 0x11) << " " << Kind(drive, RootDir, o.Sub) << "\n";
  out << "write SUB 10: " << drive.WriteAttribute(RootDir, o.Sub, 0x10) << " " << Kind(drive, RootDir, o.Sub) << "\n";
  out << "stamp: " << drive.WriteStamp(RootDir, o.Notes, Christmas) << " " << Info(drive, RootDir, o.Notes) << "\n";
  out << "flush: " << drive.Flush() << "\n";
  return out.str();
}

// NOTES.TXT goes after the listing: no write reaches what stands in its place now, and once a
// write was refused the entry reads as gone.
std::string Vanished(Opened& o, const Faults& faults) {
  std::ostringstream out;
  faults.Vanish();
  out << "write 21: " << o.On.WriteAttribute(RootDir, o.Notes, 0x21) << "\n";
  out << "stamp: " << o.On.WriteStamp(RootDir, o.Notes, Christmas) << "\n";
  // The refused change has shown every back end that the entry is gone: it is read as gone.
  out << "NOTES.TXT: " << Info(o.On, RootDir, o.Notes) << "\n";
  DirId notDir = 99;
  out << "child NOTES.TXT: " << o.On.Child(RootDir, o.Notes, notDir) << "\n";
  out << "README: " << Info(o.On, RootDir, o.Root->Find(Template("README"))) << "\n";
  out << "flush: " << o.On.Flush() << "\n";
  out << "untouched: " << faults.VanishedUntouched() << "\n";
  return out.str();
}

// Everything is read; a write that would change something is refused, one that would not is
// no write at all.
std::string WriteProtected(Opened& o, const Faults&) {
  std::ostringstream out;
  out << "write 27: " << o.On.WriteAttribute(RootDir, o.Notes, 0x27) << " " << Info(o.On, RootDir, o.Notes) << "\n";
  out << "write 20: " << o.On.WriteAttribute(RootDir, o.Notes, 0x20) << "\n";
  out << "stamp: " << o.On.WriteStamp(RootDir, o.Notes, Christmas) << " " << Info(o.On, RootDir, o.Notes) << "\n";
  out << "flush: " << o.On.Flush() << "\n";
  return out.str();
}

// The medium ends before SUB's directory: its listing is a read fault, and what was listed
// before can still be changed.
std::string CutShort(Opened& o, const Faults& faults) {
  std::ostringstream out;
  DirId sub = 99;
  out << "child SUB: " << o.On.Child(RootDir, o.Sub, sub) << "\n";
  faults.CutBeforeSub();
  const Listing* inner = nullptr;
  // What could be read stays listed: "." and ".." where the medium does not store them.
  out << "list SUB: " << o.On.List(sub, inner) << " INNER.TXT listed: " << (inner && inner->Find(Template("INNER.TXT")) != NoEntry) << "\n";
  out << "write 21: " << o.On.WriteAttribute(RootDir, o.Notes, 0x21) << " " << Info(o.On, RootDir, o.Notes) << "\n";
  out << "flush: " << o.On.Flush() << "\n";
  return out.str();
}

std::string SubDamaged(Opened& o, const Faults&) {
  std::ostringstream out;
  DirId sub = 99;
  DosError child = o.On.Child(RootDir, o.Sub, sub);
  out << "child SUB: " << child << "\n";
  const Listing* inner = nullptr;
  if (child == Success) out << "list SUB: " << o.On.List(sub, inner) << " " << Listed(inner) << "\n";
  out << "NOTES.TXT: " << Info(o.On, RootDir, o.Notes) << "\n";
  return out.str();
}

const Case Cases[] = {
    {"answers", nullptr, nullptr, false, Answers,
     "HIDDEN.TXT: 0 attr 22 stamp 58614bc5 size 7\n"
     "NOTES.TXT: 0 attr 20 stamp 58614bc5 size 15\n"
     "README: 0 attr 20 stamp 58614bc5 size 8\n"
     "RO.TXT: 0 attr 21 stamp 58614bc5 size 6\n"
     "missing: 1\n"
     "child SUB: 0\n"
     "child NOTES.TXT: 3\n"
     "SUB: 0 attr 10 \n"
     "list SUB: 0 . .. INNER.TXT \n"
     "INNER.TXT: 0 attr 20 stamp 58614bc5 size 0\n"
     "parent SUB: 0 1 1\n"
     "parent root: 3\n"
     "list unknown: 3\n"
     "entry past the listing: 2\n"
     "write 27: 0 0 attr 27 stamp 58614bc5 size 15\n"
     "write 20: 0 0 attr 20 stamp 58614bc5 size 15\n"
     "write SUB 11: 0 0 attr 11 \n"
     "write SUB 10: 0 0 attr 10 \n"
     "stamp: 0 0 attr 20 stamp 15996daf size 15\n"
     "flush: 0\n"},
    {"vanished entry", nullptr, &Faults::Vanish, false, Vanished,
     "write 21: 2\n"
     "stamp: 2\n"
     "NOTES.TXT: 2\n"
     "child NOTES.TXT: 3\n"
     "README: 0 attr 20 stamp 58614bc5 size 8\n"
     "flush: 0\n"
     "untouched: 1\n"},
    {"write-protected medium", nullptr, nullptr, true, WriteProtected,
     "write 27: 150 0 attr 20 stamp 58614bc5 size 15\n"
     "write 20: 0\n"
     "stamp: 150 0 attr 20 stamp 58614bc5 size 15\n"
     "flush: 0\n"},
    {"cut short under the run", nullptr, &Faults::CutBeforeSub, false, CutShort,
     "child SUB: 0\n"
     "list SUB: 161 INNER.TXT listed: 0\n"
     "write 21: 0 0 attr 21 stamp 58614bc5 size 15\n"
     "flush: 0\n"},
    {"directory outside the volume", &Faults::SubOutsideVolume, nullptr, false, SubDamaged,
     "child SUB: 3\n"
     "NOTES.TXT: 0 attr 20 stamp 58614bc5 size 15\n"},
    {"directory chain that loops", &Faults::SubChainLoops, nullptr, false, SubDamaged,
     "child SUB: 0\n"
     "list SUB: 0 . .. INNER.TXT \n"
     "NOTES.TXT: 0 attr 20 stamp 58614bc5 size 15\n"},
};

// Runs the case's transcript on drive D over the medium.
std::string RunCase(const Case& c, const Fixture& fixture) {
  ResetDrives();
  setenv("QUILLO_DRIVE_D", fixture.Medium.c_str(), 1);
  Drive& drive = DriveFor('D');
  const Listing* root = nullptr;
  DosError listed = drive.List(RootDir, root);
  if (listed != Success) return "list root: " + std::to_string(listed) + "\n";
  std::string names = Listed(root);
  if (names != "HIDDEN.TXT NOTES.TXT README RO.TXT SUB ") return "list root: " + names + "\n";
  Opened opened{drive, root, root->Find(Template("NOTES.TXT")), root->Find(Template("SUB"))};
  std::string transcript = c.Transcript(opened, fixture.Fault);
  ResetDrives();
  unsetenv("QUILLO_DRIVE_D");
  return transcript;
}

// The same while the directory that holds the medium is a read-only bind mount of itself: a
// write-protected medium of any kind. The test process takes a mount namespace of its own for
// it, once, so that no other process sees the mount, which goes again after the case.
std::string RunCaseReadOnly(const Case& c, const Fixture& fixture, const std::string& dir) {
  static const int ownNamespace = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
  if (ownNamespace != 0) return std::string("no mount namespace of its own: ") + std::strerror(ownNamespace) + "\n";
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("no bind mount: ") + std::strerror(errno) + "\n";
  std::string out = mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0
                        ? RunCase(c, fixture)
                        : std::string("no read-only remount: ") + std::strerror(errno) + "\n";
  EXPECT_EQ(umount2(dir.c_str(), MNT_DETACH), 0) << dir;
  return out;
}

class DriveContractTest : public ::testing::TestWithParam<BackEnd> {
 protected:
  void SetUp() override { setenv("TZ", "UTC", 1); }
  void TearDown() override {
    ResetDrives();
    unsetenv("QUILLO_DRIVE_D");
    unsetenv("TZ");
  }
};

TEST_P(DriveContractTest, AnswersEveryCaseAsTheContractSays) {
  const BackEnd& backEnd = GetParam();
  for (const char* tool : backEnd.Tools)
    if (!MissingTools({tool}).empty()) SKIP_OR_FAIL(std::string("not installed: ") + tool);
  int run = 0;
  for (const Case& c : Cases) {
    // Each case on a medium of its own, made anew.
    TempDir dir;
    std::string host = dir / "host";
    MakeTree(host);
    Fixture fixture = backEnd.Make(dir, host);
    if (HasFailure()) return;
    if ((c.Before && !(fixture.Fault.*c.Before)) || (c.During && !(fixture.Fault.*c.During))) continue;
    if (c.Before) (fixture.Fault.*c.Before)();
    std::string transcript = c.ReadOnlyMount ? RunCaseReadOnly(c, fixture, dir.Path()) : RunCase(c, fixture);
    EXPECT_EQ(transcript, c.Expected) << backEnd.Name << ": " << c.Name;
    ++run;
  }
  EXPECT_GE(run, 3) << "every back end answers the plain case, a vanished entry and a write-protected medium";
}

INSTANTIATE_TEST_SUITE_P(BackEnds, DriveContractTest, ::testing::ValuesIn(BackEnds),
                         [](const auto& test) { return std::string(test.param.Name); });

}  // namespace

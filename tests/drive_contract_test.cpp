// One contract for every drive back end: a host directory and a FAT image made by mkfs.fat and
// mtools hold the same entries, and the drive interface must answer the same for both, call by
// call: the same listings, codes, attributes and stamps.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dos_rules.h"
#include "drive_table.h"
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

std::string Listed(const Listing& listing) {
  std::string names;
  for (EntryIndex i = 0; i < listing.Size(); ++i) names += ToString(FormatName(listing.Name(i))) + " ";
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

// Everything the interface answers for the fixture, in order, including the changes it makes.
std::string Transcript(Drive& drive) {
  std::ostringstream out;
  const Listing* root = nullptr;
  out << "list root: " << drive.List(RootDir, root) << " " << Listed(*root) << "\n";
  for (const char* name : {"HIDDEN.TXT", "NOTES.TXT", "README", "RO.TXT"})
    out << name << ": " << Info(drive, RootDir, root->Find(Template(name))) << "\n";
  out << "missing: " << (root->Find(Template("NONE.TXT")) == NoEntry) << "\n";

  DirId sub = 99, notDir = 99;
  EntryIndex subIndex = root->Find(Template("SUB"));
  out << "child SUB: " << drive.Child(RootDir, subIndex, sub) << "\n";
  out << "child NOTES.TXT: " << drive.Child(RootDir, root->Find(Template("NOTES.TXT")), notDir) << "\n";
  out << "SUB: " << (Info(drive, RootDir, subIndex).substr(0, 10)) << "\n";
  const Listing* inner = nullptr;
  out << "list SUB: " << drive.List(sub, inner) << " " << Listed(*inner) << "\n";
  out << "INNER.TXT: " << Info(drive, sub, inner->Find(Template("INNER.TXT"))) << "\n";
  DirId parent = 99;
  EntryIndex self = NoEntry;
  out << "parent SUB: " << drive.Parent(sub, parent, self) << " " << (parent == RootDir) << " " << (self == subIndex) << "\n";
  out << "parent root: " << drive.Parent(RootDir, parent, self) << "\n";
  const Listing* none = nullptr;
  out << "list unknown: " << drive.List(12345, none) << "\n";

  EntryIndex notes = root->Find(Template("NOTES.TXT"));
  out << "write 27: " << drive.WriteAttribute(RootDir, notes, 0x27) << " " << Info(drive, RootDir, notes) << "\n";
  out << "write 20: " << drive.WriteAttribute(RootDir, notes, 0x20) << " " << Info(drive, RootDir, notes) << "\n";
  out << "write SUB 1: " << drive.WriteAttribute(RootDir, subIndex, 0x11) << " " << Info(drive, RootDir, subIndex).substr(0, 10) << "\n";
  out << "write SUB 0: " << drive.WriteAttribute(RootDir, subIndex, 0x10) << " " << Info(drive, RootDir, subIndex).substr(0, 10) << "\n";
  PackedStamp christmas = (10u << 25 | 12u << 21 | 25u << 16) | (13u << 11 | 45u << 5 | 15u);
  out << "stamp: " << drive.WriteStamp(RootDir, notes, christmas) << " " << Info(drive, RootDir, notes) << "\n";
  out << "flush: " << drive.Flush() << "\n";
  return out.str();
}

class DriveContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    ResetDrives();
    std::string host = dir / "host";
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

    // The image holds the same files, copied in the order the host drive lists them so that
    // its on-disk order is the same.
    std::string image = dir / "disk.img";
    ASSERT_EQ(ExitStatus("mkfs.fat -C '" + image + "' 1440"), 0) << "mkfs.fat (dosfstools) is needed";
    std::string i = "mcopy -m -i '" + image + "' ";
    for (const char* name : {"hidden.txt", "notes.txt", "README", "ro.txt"})
      ASSERT_EQ(ExitStatus(i + "'" + host + "/" + name + "' ::/"), 0) << "mcopy (mtools) is needed";
    ASSERT_EQ(ExitStatus("mmd -i '" + image + "' ::/SUB"), 0);
    ASSERT_EQ(ExitStatus(i + "'" + host + "/sub/inner.txt' ::/SUB/"), 0);
    ASSERT_EQ(ExitStatus("mattrib -i '" + image + "' +h ::/HIDDEN.TXT"), 0);
    ASSERT_EQ(ExitStatus("mattrib -i '" + image + "' +r ::/RO.TXT"), 0);
    setenv("QUILLO_DRIVE_H", host.c_str(), 1);
    setenv("QUILLO_DRIVE_F", image.c_str(), 1);
  }

  void TearDown() override {
    ResetDrives();
    unsetenv("QUILLO_DRIVE_H");
    unsetenv("QUILLO_DRIVE_F");
    unsetenv("TZ");
  }

  TempDir dir;
};

TEST_F(DriveContractTest, BothBackEndsAnswerAlike) {
  std::string expected =
      "list root: 0 HIDDEN.TXT NOTES.TXT README RO.TXT SUB \n"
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
      "write 27: 0 0 attr 27 stamp 58614bc5 size 15\n"
      "write 20: 0 0 attr 20 stamp 58614bc5 size 15\n"
      "write SUB 1: 0 0 attr 11 \n"
      "write SUB 0: 0 0 attr 10 \n"
      "stamp: 0 0 attr 20 stamp 15996daf size 15\n"
      "flush: 0\n";
  EXPECT_EQ(Transcript(DriveFor('H')), expected) << "host directory";
  EXPECT_EQ(Transcript(DriveFor('F')), expected) << "FAT image";
}

}  // namespace

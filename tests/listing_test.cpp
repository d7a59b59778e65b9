// The listing's index: every name found where it first stands, labels never, at any size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "drive.h"

using namespace quillo::platform;

namespace {

// Fills listings in memory and checks that a lookup by name returns the position in order of
// adding, counting labels and twins although it never returns them. Name copies exactly 11 bytes
// without a terminator, eight for the name and three for the extension, so its text must be padded
// with spaces.
DosName Name(const char* eleven) {
  DosName name;
  std::memcpy(name.data(), eleven, 11);
  return name;
}

TEST(ListingTest, FindsTheFirstOfEachNameAndNoLabel) {
  // No room, less than the four entries need, and far more: the answers must be the same.
  for (std::size_t reserved : {0u, 3u, 100000u}) {
    Listing listing;
    listing.Reserve(reserved);
    listing.Add(Name("MY LABEL   "), true);
    listing.Add(Name("NOTES   TXT"));
    listing.Add(Name("NOTES   TXT"));  // a damaged directory's twin
    listing.Add(Name("README     "));
    EXPECT_EQ(listing.Find(Name("MY LABEL   ")), NoEntry);
    EXPECT_EQ(listing.Find(Name("NOTES   TXT")), 1u);
    EXPECT_EQ(listing.Find(Name("README     ")), 3u);
    EXPECT_EQ(listing.Find(Name("NOTES   TX ")), NoEntry);
    // Index 0 is the label and index 2 the twin.
    bool found[] = {false, true, false, true};
    for (EntryIndex i = 0; i < 4; ++i) EXPECT_EQ(listing.IsFoundByName(i), found[i]) << i << " reserved " << reserved;
    EXPECT_TRUE(listing.IsLabel(0));
    EXPECT_FALSE(listing.IsLabel(1));
  }
}

TEST(ListingTest, NamesThatDifferInOneByteAllStayFoundAsItGrows) {
  Listing listing;
  // F, seven digits and TXT make 11 characters, plus the terminator.
  char text[12];
  for (int i = 0; i < 70000; ++i) {
    std::snprintf(text, sizeof text, "F%07dTXT", i);
    listing.Add(Name(text));
  }
  ASSERT_EQ(listing.Size(), 70000u);
  for (int i = 0; i < 70000; i += 997) {
    std::snprintf(text, sizeof text, "F%07dTXT", i);
    EXPECT_EQ(listing.Find(Name(text)), static_cast<EntryIndex>(i));
  }
  // The first number that was not added.
  EXPECT_EQ(listing.Find(Name("F0070000TXT")), NoEntry);
}

}  // namespace

// What the disk fuzz targets share: the directories of drive A: found with the file services'
// search, and the whole tool run over each of them as a user would run it, with attribute
// switches, a date and a time that change from one directory to the next. A run must end with
// its count, and with 0, 1 (a change not made: a read-only file's stamp, a write that failed)
// or 2 (a directory that could not be searched) as its status.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "driver.h"
#include "dos_files.h"
#include "test_hooks.h"
#include "text.h"

namespace whole_tool {

inline ShortText T(const std::string& s) { return MakeText(s.data(), s.size()); }

// The directories below prefix, to depth 3, as a search finds them.
inline void Discover(const std::string& prefix, int depth, int& budget, std::vector<std::string>& found) {
  SearchEntry entry;
  FindFirstEntry(T(prefix + "*.*"), SearchEveryEntry, entry);
  std::vector<std::string> directories;
  while (LastDosError == 0 && budget-- > 0) {
    if (entry.Name.Length > 12) std::abort();
    std::string name(reinterpret_cast<const char*>(entry.Name.Chars), entry.Name.Length);
    if ((entry.Attribute & AttrDirectory) && name != "." && name != "..") directories.push_back(name);
    FindNextEntry(entry);
  }
  for (const std::string& d : directories) {
    found.push_back(prefix + d + "\\");
    if (depth < 3) Discover(prefix + d + "\\", depth + 1, budget, found);
  }
}

struct Ended {};

// The whole tool over one directory, with the console caught.
inline void RunTool(const std::vector<std::string>& arguments) {
  ResetRunState();
  quillo::platform::SetArguments(arguments);
  std::string console;
  quillo::platform::CaptureConsole(&console);
  quillo::platform::SetEndHook([](int status) {
    if (status < 0 || status > 2) std::abort();
    throw Ended{};
  });
  try {
    RunQuillo();
  } catch (const Ended&) {
  }
  quillo::platform::SetEndHook(nullptr);
  quillo::platform::CaptureConsole(nullptr);
  if (console.find(" files read\r\n") == std::string::npos) std::abort();
}

// The root of drive A: and each directory found below it (at most 8), each run over by the
// tool; then the drives are reset, which flushes what the drive held back. seed varies the
// switches from one input to the next.
inline void RunOverDriveA(std::size_t seed) {
  int budget = 5000;
  std::vector<std::string> directories{"A:\\"};
  Discover("A:\\", 0, budget, directories);
  static const std::vector<std::string> Switches[] = {
      {"A+", "H-", "1/2/03"}, {"R+", "S+", "A-", "12/25/90", "13:45:30"}, {"R-", "H+", "23:59:58"}};
  for (std::size_t n = 0; n < directories.size() && n < 8; ++n) {
    std::vector<std::string> arguments{"quillo"};
    const auto& switches = Switches[(n + seed) % 3];
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    arguments.push_back(directories[n] + "*.*");
    RunTool(arguments);
  }
  quillo::platform::ResetDrives();
}

}  // namespace whole_tool

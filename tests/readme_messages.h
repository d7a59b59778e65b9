// The messages for refused arguments as the README's Messages section lists them, each the
// text between the backquotes of a "- `...`" line, in the README's order.
#pragma once

#include <fstream>
#include <string>
#include <vector>

inline std::vector<std::string> ReadmeMessages(const char* readmePath) {
  std::ifstream readme(readmePath);
  std::vector<std::string> found;
  bool inSection = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Messages";
    if (inSection && line.rfind("- `", 0) == 0) found.push_back(line.substr(3, line.find('`', 3) - 3));
  }
  return found;
}

// The program in a real terminal emulator (tmux), looked at as the user sees it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace quillo::test;

namespace {

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_TOOLS("tmux");
    socket = "quillo-test-" + std::to_string(getpid());
  }
  void TearDown() override { Shell(Tmux("kill-server") + " 2>/dev/null"); }

  std::string Tmux(const std::string& arguments) const { return "tmux -L " + socket + " " + arguments; }

  // The pane stays when its program ends, so that its exit status can be read.
  void Start(const std::string& command) {
    std::string config = config_ / "tmux.conf";
    WriteFile(config, "set -g remain-on-exit on\n");
    Shell(Tmux("-f " + config + " new-session -d -x 80 -y 25 -s s \"" + command + "\""));
  }

  std::string DeadStatus() {
    for (int i = 0; i < 600; ++i) {
      // The pane reads as dead once its terminal closes, which can come a moment before
      // tmux has collected the exit status.
      std::string status = Shell(Tmux("display-message -p -t s '#{pane_dead}:#{pane_dead_status}'"));
      if (status.rfind("1:", 0) == 0 && status.size() > 3) return status.substr(2, status.size() - 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "no exit status: " + Shell(Tmux("display-message -p -t s 'dead #{pane_dead} signal #{pane_dead_signal}'")) +
           Shell(Tmux("capture-pane -t s -p | tail -n 5"));
  }

  TempDir config_;

  // Waits until the pane shows the text; returns the plain pane.
  std::string WaitFor(const std::string& text) {
    std::string pane;
    for (int i = 0; i < 200; ++i) {
      pane = Shell(Tmux("capture-pane -t s -p"));
      if (pane.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pane;
  }

  std::string socket;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(TmuxTest, UsageScreenAsTheUserSeesIt) {
  Start(QuilloPath() + "; sleep 30");
  std::string pane = WaitFor("A+ set archive attrib");
  std::vector<std::string> rows = Lines(pane);
  ASSERT_GE(rows.size(), 17u);
  // The screen was cleared: the title is the top row, after two glyphs of code 12.
  EXPECT_EQ(rows[0], "\xE2\x99\x80\xE2\x99\x80Quillo - sets DOS file attributes, dates and times");
  EXPECT_EQ(rows[1], "Usage:  quillo [Options FileName]");
  EXPECT_EQ(rows[3], "Options:");
  EXPECT_EQ(rows[8], "                change. i.e. R- H+");  // tmux drops the trailing blank
  EXPECT_EQ(rows[16], "             A+ set archive attrib");

  // Which rows are drawn in high intensity: follow the renditions that tmux reports.
  std::vector<std::string> styled = Lines(Shell(Tmux("capture-pane -t s -p -e")));
  bool bold = false;
  std::vector<bool> rowBold;
  for (const std::string& row : styled) {
    bool seen = false, rowIsBold = false;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] == '\x1b') {
        std::size_t end = row.find('m', i);
        std::string sgr = row.substr(i + 2, end - i - 2);
        if (sgr == "1") bold = true;
        if (sgr == "0" || sgr == "22") bold = false;
        i = end;
        continue;
      }
      if (!seen && row[i] != ' ') {
        seen = true;
        rowIsBold = bold;
      }
    }
    rowBold.push_back(rowIsBold);
  }
  ASSERT_GE(rowBold.size(), 17u);
  for (int row : {0, 1, 2}) EXPECT_TRUE(rowBold[row]) << row;
  EXPECT_FALSE(rowBold[3]);
  for (int row = 4; row <= 16; ++row) EXPECT_TRUE(rowBold[row]) << row;
}

TEST_F(TmuxTest, CtrlCEndsTheRunWithStatus255) {
  TempDir dir;
  for (int i = 0; i < 60000; ++i) {
    std::string name = dir / ("F" + std::to_string(i) + ".TXT");
    close(open(name.c_str(), O_WRONLY | O_CREAT, 0644));
  }
  Start("env QUILLO_DRIVE_Q=" + dir.Path() + " " + QuilloPath() + " Q:*.*");
  WaitFor(".TXT  Archive");
  Shell(Tmux("send-keys -t s C-c"));
  EXPECT_EQ(DeadStatus(), "255");
  std::string pane = Shell(Tmux("capture-pane -t s -p"));
  // The last line the run wrote is "^C" (the terminal's own echo of the key may stand before it).
  std::size_t caret = pane.rfind("^C\n");
  ASSERT_NE(caret, std::string::npos) << pane;
  EXPECT_EQ(pane.find(".TXT", caret), std::string::npos) << pane;
  EXPECT_EQ(pane.find("files read"), std::string::npos);
}

}  // namespace

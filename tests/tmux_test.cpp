// The program in a real terminal emulator (tmux), looked at as the user sees it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times";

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
    REQUIRE_TOOLS("tmux", "dash", "stty");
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

  // An interactive shell in the pane, prompt "$ ", with the variables set: what is typed into
  // it stays short and needs no quoting.
  void StartShell(const std::map<std::string, std::string>& variables) {
    std::string profile = config_ / "profile";
    std::string text = "PS1='$ '\n";
    for (const auto& [name, value] : variables) text += "export " + name + "='" + value + "'\n";
    WriteFile(profile, text);
    Start("env ENV=" + profile + " dash -i");
    WaitFor("$");
  }

  // Types the text (it holds no single quote), then Enter.
  void Type(const std::string& text) {
    Shell(Tmux("send-keys -t s -l '" + text + "'"));
    Shell(Tmux("send-keys -t s Enter"));
  }

  // The pane terminal's modes as stty shows them.
  std::string Modes() {
    std::string tty = Shell(Tmux("display-message -p -t s '#{pane_tty}'"));
    if (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return Shell("stty -a -F " + tty);
  }

  // Waits until the terminal's modes are the run's own; false if they do not come.
  bool WaitForRunModes() {
    for (int i = 0; i < 200; ++i) {
      std::string modes = Modes();
      if (modes.find("-opost") != std::string::npos && modes.find(" -echo ") != std::string::npos &&
          modes.find(" noflsh") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The process that the pane's shell started, or 0.
  pid_t ShellChild() {
    std::string pid = Shell(Tmux("display-message -p -t s '#{pane_pid}'"));
    pid = pid.substr(0, pid.find('\n'));
    for (int i = 0; i < 200; ++i) {
      std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
      pid_t child = 0;
      if (children >> child) return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  // The first word of a file, waited for.
  std::string WaitForWord(const std::string& path) {
    std::string word;
    for (int i = 0; i < 500 && word.empty(); ++i) {
      std::ifstream(path) >> word;
      if (word.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return word;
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

// Whether a row is a report line of the long runs (F0000001.TXT and on); with whole false,
// the name alone counts as well.
bool IsReportLine(const std::string& row, bool whole = true) {
  if (row.size() < 12 || row[0] != 'F' || row.compare(8, 4, ".TXT") != 0) return false;
  if (!std::all_of(row.begin() + 1, row.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return row.compare(12, std::string::npos, "  Archive") == 0 || (!whole && row.size() == 12);
}

// Drives for a long run: 65,533 files in one directory of an image, or 200,000 files in a host
// directory. Each gives the variables that the shell needs to reach it.
std::map<std::string, std::string> FullImage(const TempDir& dir) {
  std::string image = dir / "many.img";
  EXPECT_EQ(std::system((std::string(MAKE_FAT_IMAGE) + " '" + image + "' 65533").c_str()), 0);
  return {{"QUILLO_DRIVE_A", image}, {"F", "A:\\MANY\\*.*"}};
}

std::map<std::string, std::string> LargeDirectory(const TempDir& dir) {
  std::string drive = dir / "drive";
  mkdir(drive.c_str(), 0755);
  char name[32];
  for (int i = 1; i <= 200000; ++i) {
    std::snprintf(name, sizeof name, "/F%07d.TXT", i);
    int fd = open((drive + name).c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    close(fd);
  }
  return {{"QUILLO_DRIVE_Q", drive}, {"F", "Q:*.*"}};
}

// The variables for a run whose status the shell writes to the file S.
std::map<std::string, std::string> ShellVariables(const TempDir& work, std::map<std::string, std::string> drive) {
  drive["Q"] = QuilloPath();
  drive["S"] = work / "status";
  return drive;
}

TEST_F(TmuxTest, CtrlCShowsOneCaretAfterTheLastText) {
  REQUIRE_TOOLS("mkfs.fat");
  struct Case {
    const char* Drive;
    std::map<std::string, std::string> (*Make)(const TempDir& dir);
  } cases[] = {{"image", FullImage}, {"host directory", LargeDirectory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Drive);
    TempDir work;
    StartShell(ShellVariables(work, c.Make(work)));
    std::string before = Modes();
    Type("\"$Q\" \"$F\"; echo $? >\"$S\"");
    WaitFor(".TXT  Archive");
    EXPECT_TRUE(WaitForRunModes()) << Modes();
    Shell(Tmux("send-keys -t s C-c"));
    std::string status = WaitForWord(work / "status");
    EXPECT_EQ(status, "255");
    EXPECT_EQ(Modes(), before);

    std::string pane = WaitFor("\n$\n");
    std::vector<std::string> rows = Lines(pane);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::size_t caret = pane.find("^C");
    ASSERT_NE(caret, std::string::npos) << pane;
    EXPECT_EQ(pane.find("^C", caret + 1), std::string::npos) << pane;  // the terminal echoes nothing
    EXPECT_EQ(pane.find("files read"), std::string::npos) << pane;
    // The caret stands right after what the run wrote last, the prompt on the next row.
    ASSERT_GE(rows.size(), 2u) << pane;
    const std::string& last = rows[rows.size() - 2];
    ASSERT_GE(last.size(), 2u) << pane;
    EXPECT_EQ(last.substr(last.size() - 2), "^C") << pane;
    std::string written = last.substr(0, last.size() - 2);
    EXPECT_TRUE(written.empty() || IsReportLine(written, false)) << pane;
    EXPECT_EQ(rows.back(), "$") << pane;
    // Every line of the run starts in the first column.
    for (std::size_t i = 0; i + 2 < rows.size(); ++i)
      EXPECT_TRUE(IsReportLine(rows[i]) || rows[i] == Banner || rows[i].rfind("$ \"$Q\"", 0) == 0)
          << "row " << i << ":\n" << pane;
    Shell(Tmux("kill-server") + " 2>/dev/null");
  }
}

TEST_F(TmuxTest, TerminalModesComeBackAfterSigterm) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir work;
  StartShell(ShellVariables(work, FullImage(work)));
  std::string before = Modes();
  Type("\"$Q\" \"$F\"; echo $? >\"$S\"");
  WaitFor(".TXT  Archive");
  EXPECT_TRUE(WaitForRunModes()) << Modes();
  pid_t program = ShellChild();
  ASSERT_NE(program, 0);
  kill(program, SIGTERM);
  std::string status = WaitForWord(work / "status");
  EXPECT_EQ(status, "143");  // ended by the signal, as the shell reports it
  EXPECT_EQ(Modes(), before);
}

TEST_F(TmuxTest, TerminalModesGoAndComeBackWithCtrlZAndFg) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir work;
  StartShell(ShellVariables(work, FullImage(work)));
  std::string before = Modes();
  Type("\"$Q\" \"$F\"");
  WaitFor(".TXT  Archive");
  EXPECT_TRUE(WaitForRunModes()) << Modes();
  pid_t program = ShellChild();
  ASSERT_NE(program, 0);
  Shell(Tmux("send-keys -t s C-z"));
  WaitFor("Stopped");
  // While the run is stopped the shell has the terminal as it was.
  EXPECT_EQ(Modes(), before);
  Type("fg");
  EXPECT_TRUE(WaitForRunModes()) << Modes();
  Shell(Tmux("send-keys -t s C-c"));
  for (int i = 0; i < 500 && kill(program, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Type("echo $? >\"$S\"");
  std::string status = WaitForWord(work / "status");
  EXPECT_EQ(status, "255");
  EXPECT_EQ(Modes(), before);
}

TEST_F(TmuxTest, LineFeedInTheProgramNameMovesDownInTheSameColumn) {
  TempDir dir;
  CopyProgram(dir / "AB\nCD");
  ASSERT_EQ(symlink("AB\nCD", (dir / "run").c_str()), 0);
  Start(dir / "run" + "; sleep 30");
  std::vector<std::string> rows = Lines(WaitFor("[Options FileName]"));
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[1], "Usage:  AB");
  EXPECT_EQ(rows[2], "          CD [Options FileName]");
  EXPECT_EQ(rows[3], "FileName is any legal DOS file preceded by optional drive and pathname.");
}

TEST_F(TmuxTest, NamesAreShownAsGlyphs) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir dir;
  std::string image = MakeImageWithNames(
      dir, {"B\x07" "ELL   TXT", "BS\x08\x08" "OK  TXT", "LF\x0A" "X    TXT", "CR\x0D" "X    TXT"}, 0);
  Start("env QUILLO_DRIVE_A=" + image + " " + QuilloPath() + " 'A:*.*'; sleep 30");
  std::vector<std::string> rows = Lines(WaitFor("files read"));
  std::vector<std::string> expected = {Banner,
                                       "B\xE2\x80\xA2" "ELL.TXT  None",              // •
                                       "BS\xE2\x97\x98\xE2\x97\x98" "OK.TXT  None",  // ◘◘
                                       "LF\xE2\x97\x99" "X.TXT  None",               // ◙
                                       "CR\xE2\x99\xAA" "X.TXT  None",               // ♪
                                       "4 files read"};
  ASSERT_GE(rows.size(), expected.size());
  rows.resize(expected.size());
  EXPECT_EQ(rows, expected);
}

}  // namespace

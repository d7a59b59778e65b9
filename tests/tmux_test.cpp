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

  // Ends this server and names a new one for the next case: a server that is still going away
  // could take the next session with it.
  void NextServer() {
    Shell(Tmux("kill-server") + " 2>/dev/null");
    socket = "quillo-test-" + std::to_string(getpid()) + "-" + std::to_string(++servers);
  }
  int servers = 0;

  std::string Tmux(const std::string& arguments) const { return "tmux -L " + socket + " " + arguments; }

  // The pane stays when its program ends, so that its exit status can be read.
  void Start(const std::string& command, int width = 80, int height = 25) {
    std::string config = config_ / "tmux.conf";
    WriteFile(config, "set -g remain-on-exit on\n");
    Shell(Tmux("-f " + config + " new-session -d -x " + std::to_string(width) + " -y " + std::to_string(height) + " -s s \"" + command + "\""));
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
    // No core files from the runs that a signal ends.
    std::string text = "PS1='$ '\nulimit -c 0\n";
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

// For each row of a pane captured with its renditions (capture-pane -e): whether its first
// character that is not a blank is drawn in high intensity.
std::vector<bool> BoldRows(const std::string& styled);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The rendition of the first character of each row that is not a blank: high intensity, and
// the foreground colour (30 to 37, or 39 for the default).
struct Rendition {
  bool Bold = false;
  int Colour = 39;
};

std::vector<Rendition> RowRenditions(const std::string& styled) {
  Rendition now;
  std::vector<Rendition> rows;
  for (const std::string& row : Lines(styled)) {
    bool seen = false;
    Rendition first;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] == '\x1b') {
        std::size_t end = row.find('m', i);
        std::string sgr = row.substr(i + 2, end - i - 2);
        // tmux reports a rendition as SGR parameters separated by semicolons.
        std::size_t start = 0;
        while (start <= sgr.size()) {
          std::size_t stop = sgr.find(';', start);
          if (stop == std::string::npos) stop = sgr.size();
          std::string parameter = sgr.substr(start, stop - start);
          int value = parameter.empty() ? 0 : std::atoi(parameter.c_str());
          if (value == 0) now = Rendition{};
          if (value == 1) now.Bold = true;
          if (value == 22) now.Bold = false;
          if ((value >= 30 && value <= 37) || value == 39) now.Colour = value;
          start = stop + 1;
        }
        i = end;
        continue;
      }
      if (!seen && row[i] != ' ') {
        seen = true;
        first = now;
      }
    }
    rows.push_back(first);
  }
  return rows;
}

std::vector<bool> BoldRows(const std::string& styled) {
  std::vector<bool> bold;
  for (const Rendition& r : RowRenditions(styled)) bold.push_back(r.Bold);
  return bold;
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

  // Which rows are drawn in high intensity.
  std::vector<bool> rowBold = BoldRows(Shell(Tmux("capture-pane -t s -p -e")));
  ASSERT_GE(rowBold.size(), 17u);
  for (int row : {0, 1, 2}) EXPECT_TRUE(rowBold[row]) << row;
  EXPECT_FALSE(rowBold[3]);
  for (int row = 4; row <= 16; ++row) EXPECT_TRUE(rowBold[row]) << row;
}

// A colour set before the run is kept: normal intensity ends high intensity and nothing else.
TEST_F(TmuxTest, TheColourFoundAtStartIsKept) {
  std::string script = config_ / "green.sh";
  WriteFile(script, "printf '\\033[32m'\n'" + QuilloPath() + "' '?'\nsleep 30\n");
  Start("sh " + script);
  WaitFor("A+ set archive attrib");
  std::vector<Rendition> rows = RowRenditions(Shell(Tmux("capture-pane -t s -p -e")));
  ASSERT_GE(rows.size(), 17u);
  for (int row = 0; row <= 16; ++row) {
    EXPECT_EQ(rows[row].Colour, 32) << row;
    EXPECT_EQ(rows[row].Bold, row != 3) << row;
  }
}

// Whether a row is a report line of the long runs (F0000001.TXT and on); with whole false,
// the name alone counts as well.
bool IsReportLine(const std::string& row, bool whole = true) {
  if (row.size() < 12 || row[0] != 'F' || row.compare(8, 4, ".TXT") != 0) return false;
  if (!std::all_of(row.begin() + 1, row.begin() + 8, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return row.compare(12, std::string::npos, "  Archive") == 0 || (!whole && row.size() == 12);
}

// A drive for a long run, 200,000 files in a host directory, as the variables that the shell
// needs to reach it. A terminal is fast now: a run over an image's full directory ends before
// a key sent after its first lines arrives.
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

// Whether a row holds the start of a report line of the long runs: the terminal throws away
// what it had not yet shown when Ctrl-C comes, which can end a row anywhere.
bool IsReportLineStart(const std::string& row) {
  const std::string shape = "F0000000.TXT  Archive";
  if (row.size() > shape.size()) return false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    bool digit = i >= 1 && i <= 7;
    if (digit ? !(row[i] >= '0' && row[i] <= '9') : row[i] != shape[i]) return false;
  }
  return true;
}

TEST_F(TmuxTest, CtrlCShowsOneCaretAfterTheLastText) {
  // Where the terminal echoes control characters (as by default) its own echo is the ^C;
  // where it does not, the run writes it. Either way there is one.
  struct Case {
    const char* What;
    const char* Stty;
  } cases[] = {{"the terminal echoes ^C", ""}, {"stty -echoctl", "stty -echoctl"}};
  TempDir drive;
  std::map<std::string, std::string> large = LargeDirectory(drive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir work;
    StartShell(ShellVariables(work, large));
    if (*c.Stty) {
      Type(std::string(c.Stty) + "; clear");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::string before = Modes();
    Type("\"$Q\" \"$F\"; echo $? >\"$S\"");
    WaitFor(".TXT  Archive");
    Shell(Tmux("send-keys -t s C-c"));
    std::string status = WaitForWord(work / "status");
    EXPECT_EQ(status, "255");
    EXPECT_EQ(Modes(), before);

    std::string pane = WaitFor("\n$\n");
    std::vector<std::string> rows = Lines(pane);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    // The kernel sends the signal before it echoes the key, and the run's own line end can
    // reach the screen in between: then the ^C stands first on the last row, with the prompt
    // after it.
    if (!*c.Stty && !rows.empty() && rows.back() == "^C$") {
      rows.back() = "^C";
      rows.push_back("$");
    }
    std::size_t caret = pane.find("^C");
    ASSERT_NE(caret, std::string::npos) << pane;
    EXPECT_EQ(pane.find("^C", caret + 1), std::string::npos) << pane;
    EXPECT_EQ(pane.find("files read"), std::string::npos) << pane;
    // The caret stands right after what reached the screen last, the prompt on the next row;
    // where the terminal had shown a whole line up to its carriage return and then dropped the
    // line feed, the caret (the echo, or the run's own) stands over that line's first two
    // characters.
    ASSERT_GE(rows.size(), 2u) << pane;
    const std::string& last = rows[rows.size() - 2];
    ASSERT_GE(last.size(), 2u) << pane;
    bool atEnd = last.substr(last.size() - 2) == "^C";
    EXPECT_TRUE(atEnd || last.rfind("^C", 0) == 0) << pane;
    EXPECT_TRUE(atEnd ? IsReportLineStart(last.substr(0, last.size() - 2))
                      : IsReportLineStart(last.substr(2)) || IsReportLine("F0" + last.substr(2)))
        << pane;
    EXPECT_EQ(rows.back(), "$") << pane;
    // Every line of the run starts in the first column.
    for (std::size_t i = 0; i + 2 < rows.size(); ++i)
      EXPECT_TRUE(IsReportLine(rows[i]) || rows[i] == Banner || rows[i].rfind("$ \"$Q\"", 0) == 0 || rows[i] == "$")
          << "row " << i << ":\n" << pane;
    NextServer();
  }
}

TEST_F(TmuxTest, SigtermEndsTheRunAtALineEnd) {
  TempDir work;
  StartShell(ShellVariables(work, LargeDirectory(work)));
  std::string before = Modes();
  Type("\"$Q\" \"$F\"; echo $? >\"$S\"");
  WaitFor(".TXT  Archive");
  pid_t program = ShellChild();
  ASSERT_NE(program, 0);
  kill(program, SIGTERM);
  std::string status = WaitForWord(work / "status");
  EXPECT_EQ(status, "143");  // ended by the signal, as the shell reports it
  EXPECT_EQ(Modes(), before);
  // Every line the run wrote is whole, and the prompt starts a row of its own.
  std::string pane = WaitFor("\n$\n");
  std::vector<std::string> rows = Lines(pane);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_GE(rows.size(), 2u) << pane;
  EXPECT_EQ(rows.back(), "$") << pane;
  EXPECT_EQ(pane.find("files read"), std::string::npos) << pane;
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    EXPECT_TRUE(IsReportLine(rows[i]) || rows[i] == Banner || rows[i].rfind("$ \"$Q\"", 0) == 0 ||
                (i + 2 == rows.size() && rows[i] == "Terminated"))
        << "row " << i << ":\n" << pane;
}

TEST_F(TmuxTest, CtrlZAndFgLeaveTheModesAlone) {
  TempDir work;
  StartShell(ShellVariables(work, LargeDirectory(work)));
  std::string before = Modes();
  Type("\"$Q\" \"$F\"");
  WaitFor(".TXT  Archive");
  pid_t program = ShellChild();
  ASSERT_NE(program, 0);
  Shell(Tmux("send-keys -t s C-z"));
  WaitFor("Stopped");
  EXPECT_EQ(Modes(), before);
  Type("fg");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Modes(), before);
  Shell(Tmux("send-keys -t s C-c"));
  for (int i = 0; i < 500 && kill(program, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Type("echo $? >\"$S\"");
  std::string status = WaitForWord(work / "status");
  EXPECT_EQ(status, "255");
  EXPECT_EQ(Modes(), before);
}

// The terminal's modes are the user's: another program that takes a snapshot of them while a
// run is going (less at the end of a pipe, a second run) puts back what the user had, and a
// signal that no one handles leaves nothing changed.
TEST_F(TmuxTest, TheModesStayTheUsers) {
  REQUIRE_TOOLS("less");
  struct Case {
    const char* What;
    std::string Command;
    int Signal;       // sent to the run once it is under way
    bool QuitLess;
    const char* Status;
  } cases[] = {
      {"| less, then q", "\"$Q\" \"$F\" | less; echo $? >\"$S\"", 0, true, "0"},
      {"two overlapping runs in a script", "sh \"$R\"; echo $? >\"$S\"", 0, false, "0"},
      {"a run killed by SIGXCPU", "\"$Q\" \"$F\"; echo $? >\"$S\"", SIGXCPU, false, "152"},
  };
  TempDir drive;
  std::map<std::string, std::string> large = LargeDirectory(drive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir work;
    std::map<std::string, std::string> variables = ShellVariables(work, large);
    variables["R"] = work / "overlap.sh";
    variables["LESS"] = "";
    // The second starts while the first is under way, and the first ends before it.
    WriteFile(work / "overlap.sh", "\"$Q\" \"$F\" &\nsleep 0.3\n\"$Q\" \"$F\"\nwait\n");
    StartShell(variables);
    std::string before = Modes();
    Type(c.Command);
    WaitFor(".TXT  Archive");
    if (c.Signal != 0) {
      pid_t program = ShellChild();
      ASSERT_NE(program, 0);
      kill(program, c.Signal);
    }
    std::string status;
    for (int i = 0; i < 100 && status.empty(); ++i) {
      if (c.QuitLess) Shell(Tmux("send-keys -t s q"));
      for (int wait = 0; wait < 10 && status.empty(); ++wait) {
        std::ifstream(work / "status") >> status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_EQ(status, c.Status);
    EXPECT_EQ(Modes(), before);
    NextServer();
  }
}

// No way out leaves the shell's lines in high intensity: the usage screen is cut at its seventh
// write, the text after its second change to high intensity (each change is a write of its
// own), by the signal (strace delivers it there).
TEST_F(TmuxTest, NoSignalLeavesHighIntensityOn) {
  REQUIRE_TOOLS("strace");
  for (const char* signal : {"SIGTERM", "SIGHUP", "SIGQUIT"}) {
    SCOPED_TRACE(signal);
    TempDir work;
    StartShell({{"Q", QuilloPath()}, {"S", work / "status"}});
    // LeakSanitizer cannot run under ptrace, which a sanitizer build would otherwise report.
    Type(std::string("ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=write -e inject=write:signal=") + signal +
         ":when=7 \"$Q\"; echo $? >\"$S\"; echo AFTER");
    EXPECT_NE(WaitForWord(work / "status"), "");
    std::vector<std::string> rows = Lines(WaitFor("\nAFTER\n"));
    std::vector<bool> bold = BoldRows(Shell(Tmux("capture-pane -t s -p -e")));
    auto after = std::find(rows.begin(), rows.end(), "AFTER");
    ASSERT_NE(after, rows.end());
    std::size_t row = static_cast<std::size_t>(after - rows.begin());
    ASSERT_LT(row, bold.size());
    EXPECT_FALSE(bold[row]);
    // The run got as far as high intensity.
    EXPECT_TRUE(std::find(bold.begin(), bold.end(), true) != bold.end());
    NextServer();
  }
}

// A run stopped in the middle of the usage screen, and the terminal put to normal intensity
// meanwhile (as a shell's prompt does), goes on drawing in high intensity when it continues:
// the stop comes with its sixth write, the second change to high intensity, and the lines in
// high intensity are the seventh.
TEST_F(TmuxTest, AStoppedRunGoesOnInTheIntensityItHad) {
  REQUIRE_TOOLS("strace");
  TempDir work;
  std::string trace = work / "trace";
  StartShell({{"Q", QuilloPath()}, {"T", trace}});
  Type("ASAN_OPTIONS=detect_leaks=0 strace -o \"$T\" -e trace=write -e inject=write:signal=SIGTSTP:when=6 \"$Q\"; sleep 30");
  // strace notes in its trace when the run is stopped; the run is the tracer's child.
  pid_t program = 0;
  for (int i = 0; i < 500 && program == 0; ++i) {
    if (ReadBinary(trace).find("--- stopped by SIGTSTP ---") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pid_t tracer = ShellChild();
    std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
    children >> program;
  }
  ASSERT_NE(program, 0);
  std::string tty = Shell(Tmux("display-message -p -t s '#{pane_tty}'"));
  tty.erase(tty.find_last_not_of('\n') + 1);
  {
    std::ofstream terminal(tty);
    terminal << "\x1b[0m";
  }
  kill(program, SIGCONT);
  WaitFor("A+ set archive attrib");
  std::vector<bool> rowBold = BoldRows(Shell(Tmux("capture-pane -t s -p -e")));
  ASSERT_GE(rowBold.size(), 17u);
  for (int row : {0, 1, 2}) EXPECT_TRUE(rowBold[row]) << row;
  EXPECT_FALSE(rowBold[3]);
  for (int row = 4; row <= 16; ++row) EXPECT_TRUE(rowBold[row]) << row;
}

// With the terminal's own entry, without terminfo (TERM dumb, unset or unknown: the column
// is kept with blanks), and past the right edge, where the terminal wrapped the row.
TEST_F(TmuxTest, LineFeedInTheProgramNameMovesDownInTheSameColumn) {
  struct Case {
    const char* What;
    const char* Env;  // what env does to TERM before the run
    int Width;
    std::string Name;
    std::vector<std::string> Rows;  // from the row that starts "Usage:"
  } cases[] = {
      {"the pane's TERM", "", 80, "AB\nCD", {"Usage:  AB", "          CD [Options FileName]"}},
      {"TERM=dumb", "TERM=dumb", 80, "AB\nCD", {"Usage:  AB", "          CD [Options FileName]"}},
      {"TERM unset", "-u TERM", 80, "AB\nCD", {"Usage:  AB", "          CD [Options FileName]"}},
      {"an unknown TERM", "TERM=no-such-terminal", 80, "AB\nCD", {"Usage:  AB", "          CD [Options FileName]"}},
      // 23 glyphs on a row of 20: the cursor stands in column 3 of the wrapped row.
      {"past the right edge", "", 20, "ABCDEFGHIJKLMNO\nX", {"Usage:  ABCDEFGHIJKL", "MNO", "   X [Options FileNa"}},
      {"past the right edge without terminfo", "TERM=dumb", 20, "ABCDEFGHIJKLMNO\nX",
       {"Usage:  ABCDEFGHIJKL", "MNO", "   X [Options FileNa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    CopyProgram(dir / c.Name);
    ASSERT_EQ(symlink(c.Name.c_str(), (dir / "run").c_str()), 0);
    // Tall enough for the whole usage screen, wrapped.
    Start("env " + std::string(c.Env) + " " + (dir / "run") + "; sleep 30", c.Width, 100);
    std::vector<std::string> rows = Lines(WaitFor("archive attrib"));
    auto usage = std::find_if(rows.begin(), rows.end(), [](const std::string& row) { return row.rfind("Usage:", 0) == 0; });
    ASSERT_NE(usage, rows.end());
    ASSERT_GE(static_cast<std::size_t>(rows.end() - usage), c.Rows.size() + 1);
    EXPECT_EQ(std::vector<std::string>(usage, usage + static_cast<long>(c.Rows.size())), c.Rows);
    if (c.Width == 80) {
      EXPECT_EQ(usage[2], "FileName is any legal DOS file preceded by optional drive and pathname.");
    }
    NextServer();
  }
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

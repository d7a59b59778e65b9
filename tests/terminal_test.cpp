// The program on a pseudo-terminal that the test drives byte by byte: it types the interrupt
// key into the terminal, reads the screen slowly or not at all, and stops the run while the
// hold shim keeps it before a chosen write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

struct PtyProgram {
  pid_t Child = -1;
  int Master = -1;
  int Hold = -1;  // the hold shim's socket, when the run is preloaded with it
};

// Starts the program on a new pseudo-terminal, its controlling terminal, with the terminal's
// output processing on or off; with hold given, the hold shim is preloaded and holds the run
// as QUILLO_HOLD says.
PtyProgram StartOnPty(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
                      bool outputProcessing, const std::string& hold = "", bool ownGroup = false) {
  int pair[2] = {-1, -1};
  if (!hold.empty() && socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ADD_FAILURE() << "socketpair";
  PtyProgram run;
  struct winsize size {25, 80, 0, 0};
  pid_t child = forkpty(&run.Master, nullptr, nullptr, &size);
  if (child == 0) {
    struct termios modes {};
    tcgetattr(STDIN_FILENO, &modes);
    if (outputProcessing) {
      modes.c_oflag |= OPOST | ONLCR;
    } else {
      modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    signal(SIGINT, SIG_DFL);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (!hold.empty()) {
      close(pair[0]);
      setenv("QUILLO_HOLD", hold.c_str(), 1);
      setenv("QUILLO_HOLD_FD", std::to_string(pair[1]).c_str(), 1);
      setenv("LD_PRELOAD", HOLD_SHIM, 1);
      setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
    }
    if (ownGroup) {
      // As a shell with job control starts it: in a process group of its own, the terminal's
      // foreground group, beside the session leader, so that a stop is not dropped as it is for
      // an orphaned group. The leader ends with the run's status.
      pid_t job = fork();
      if (job != 0) {
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
    }
    std::string program = QuilloPath();
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv{program.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  run.Child = child;
  if (!hold.empty()) {
    close(pair[1]);
    run.Hold = pair[0];
  }
  return run;
}

// Reads what the terminal has for the reader, at most limit bytes, waiting up to the timeout
// for the first; empty at the end.
std::string ReadSome(int master, std::size_t limit, int timeoutMs) {
  struct pollfd p {master, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return {};
  std::string text(limit, '\0');
  ssize_t n = read(master, text.data(), limit);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

std::string ReadToEnd(int master) {
  std::string text;
  for (std::string part; !(part = ReadSome(master, 65536, 20000)).empty();) text += part;
  return text;
}

int Finish(PtyProgram& run) {
  int status = 0;
  waitpid(run.Child, &status, 0);
  close(run.Master);
  if (run.Hold >= 0) close(run.Hold);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until the terminal holds output that nobody reads and the run writes no more of it:
// the run is then waiting in a write.
void WaitUntilTheTerminalIsFull(int master) {
  int last = -1, steady = 0;
  for (int i = 0; i < 1000 && steady < 5; ++i) {
    int queued = 0;
    ioctl(master, FIONREAD, &queued);
    steady = queued > 0 && queued == last ? steady + 1 : 0;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether the text is the start (or the whole) of a report line of the many-entry image,
// "F0000001.TXT  None" and on, or of "." and "..".
bool IsLineStart(const std::string& text) {
  const std::string shape = "F0000000.TXT  None";
  if (text == "." || text == "..") return true;
  if (text.size() > shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = i >= 1 && i <= 7;
    if (digit ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
  }
  return true;
}

// After Ctrl-C on a terminal that echoes it, the screen ends with the echo and the run's line
// end, nothing between or after them (the line end may reach the terminal just before the
// echo, as the kernel sends the signal first); before them stand the banner and whole report
// lines, and at most the start of one more.
void ExpectNothingAfterTheCaret(const std::string& screen, bool outputProcessing, const std::string& what) {
  const std::string end = outputProcessing ? "\r\r\n" : "\r\n";
  std::size_t caret = screen.find("^C");
  ASSERT_NE(caret, std::string::npos) << what << "\n" << screen.substr(screen.size() > 300 ? screen.size() - 300 : 0);
  EXPECT_EQ(screen.find("^C", caret + 2), std::string::npos) << what;
  std::string tail = screen.substr(caret);
  bool endAfter = tail == "^C" + end;
  bool endBefore = tail == "^C" && caret >= end.size() && screen.compare(caret - end.size(), end.size(), end) == 0;
  ASSERT_TRUE(endAfter || endBefore) << what << ": after the caret " << testing::PrintToString(tail)
                                     << ", before it " << testing::PrintToString(screen.substr(caret > 60 ? caret - 60 : 0, 60));
  std::string before = screen.substr(0, endBefore ? caret - end.size() : caret);
  const std::string lineEnd = outputProcessing ? "\r\r\n" : "\r\n";
  std::size_t start = 0, at;
  std::vector<std::string> lines;
  while ((at = before.find(lineEnd, start)) != std::string::npos) {
    lines.push_back(before.substr(start, at - start));
    start = at + lineEnd.size();
  }
  ASSERT_FALSE(lines.empty()) << what;
  EXPECT_EQ(lines[0], Banner) << what;
  for (std::size_t i = 1; i < lines.size(); ++i)
    ASSERT_TRUE(IsLineStart(lines[i]) && (lines[i].size() <= 2 || lines[i].size() == 18)) << what << ": " << lines[i];
  // The last line may have gone out up to a carriage return, with the line feed dropped.
  std::string last = before.substr(start);
  while (!last.empty() && last.back() == '\r') last.pop_back();
  EXPECT_TRUE(IsLineStart(last) || last.empty()) << what << ": " << testing::PrintToString(before.substr(start));
}

// A write that the signal cuts short is issued again when the handler returns (SA_RESTART):
// it must not put the rest of its line after the kernel's ^C, with output processing or
// without, whether the terminal reads slowly or reads nothing until the key.
TEST(TerminalBreakTest, NothingFollowsTheEchoedCaretButTheLineEnd) {
  TempDir dir;
  std::string image = dir / "many.img";
  ASSERT_EQ(std::system((std::string(MAKE_FAT_IMAGE) + " '" + image + "' 65533 clear").c_str()), 0);
  std::map<std::string, std::string> env = {{"QUILLO_DRIVE_A", image}, {"TERM", "xterm"}};
  // QUILLO_BREAK_RUNS sets the number of runs of each kind, for a longer soak.
  const char* runsSet = std::getenv("QUILLO_BREAK_RUNS");
  int runs = runsSet != nullptr ? std::atoi(runsSet) : 4;
  for (bool outputProcessing : {true, false}) {
    for (bool slowReader : {false, true}) {
      for (int i = 0; i < runs; ++i) {
        std::string what = std::string(outputProcessing ? "opost" : "-opost") + (slowReader ? ", read slowly" : ", not read") +
                           ", run " + std::to_string(i);
        PtyProgram run = StartOnPty({"A:\\MANY\\*.*"}, env, outputProcessing);
        std::string screen;
        if (slowReader) {
          // A few hundred bytes at a time, until some lines in; the key comes while a write of
          // the run waits for the reader.
          while (screen.size() < 20000u + 997u * static_cast<std::size_t>(i)) {
            std::string part = ReadSome(run.Master, 300, 20000);
            if (part.empty()) break;
            screen += part;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        } else {
          WaitUntilTheTerminalIsFull(run.Master);
        }
        ASSERT_EQ(write(run.Master, "\x03", 1), 1);
        screen += ReadToEnd(run.Master);
        int status = Finish(run);
        EXPECT_EQ(status, 255) << what;
        ExpectNothingAfterTheCaret(screen, outputProcessing, what);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// A Ctrl-C that comes before the program's main (here from a preloaded library as it loads)
// finds the handler in place: the run ends at its first output with status 255, having
// changed nothing.
TEST(TerminalBreakTest, ABreakBeforeMainEndsTheRunAtItsFirstOutput) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir dir;
  std::string image = MakeImageWithNames(dir, {"A       TXT", "B       TXT"}, 0);
  const std::string pristine = ReadBinary(image);
  std::map<std::string, std::string> env = {{"QUILLO_DRIVE_A", image},
                                            {"LD_PRELOAD", HOLD_SHIM},
                                            {"QUILLO_RAISE_AT_LOAD", std::to_string(SIGINT)},
                                            {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
  // The banner's first output call is "Quillo - ".
  const std::string shown = "Quillo - ^C\r\n";
  // Without a terminal.
  RunOptions options;
  options.Env = env;
  RunResult piped = RunQuillo({"A+", "A:*.*"}, options);
  EXPECT_EQ(piped.Status, 255);
  EXPECT_EQ(piped.Err, shown);
  EXPECT_TRUE(ReadBinary(image) == pristine);
  // On a terminal.
  PtyRun pty = RunOnPty({"A+", "A:*.*"}, options);
  EXPECT_EQ(pty.Status, 255);
  EXPECT_EQ(pty.Screen, ThroughOutputProcessing(shown));
  EXPECT_TRUE(ReadBinary(image) == pristine);
}

// The one child of a process, or 0.
pid_t ChildOf(pid_t parent) {
  std::string path = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  for (int i = 0; i < 500; ++i) {
    pid_t child = 0;
    if (std::ifstream(path) >> child) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Waits until the process is in the state that /proc shows (T: stopped).
bool WaitForState(pid_t process, char state) {
  for (int i = 0; i < 1000; ++i) {
    std::string stat = ReadBinary("/proc/" + std::to_string(process) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// On a terminal the lines are held in blocks, but none waits behind a drive: what is held goes
// out before the run opens a drive, and before it reads a directory.
TEST(TerminalBlocksTest, HeldLinesGoOutBeforeTheRunWaitsOnADrive) {
  REQUIRE_TOOLS("strace", "script", "mkfs.fat");
  TempDir dir;
  std::string image = MakeImageWithNames(dir, {"A       TXT", "B       TXT"});
  mkdir((dir / "sub").c_str(), 0755);
  struct Case {
    const char* What;
    std::string Drive, Pattern, Waits;  // the call that waits on the drive, as strace shows it
  } cases[] = {
      {"an image opened", image, "Q:*.*", "openat(AT_FDCWD, \"" + image + "\""},
      {"a host directory read", dir.Path(), "Q:\\SUB\\*.*", "getdents64("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string trace = dir / "trace";
    int status = 0;
    std::string said = Shell("ASAN_OPTIONS=detect_leaks=0 QUILLO_DRIVE_Q='" + c.Drive + "' script -qec \"strace -qq -o '" +
                                 trace + "' -e trace=write,openat,getdents64 '" + QuilloPath() + "' '" + c.Pattern +
                                 "'\" /dev/null >/dev/null",
                             &status);
    ASSERT_EQ(status, 0) << said;
    std::string calls = ReadBinary(trace);
    std::size_t banner = calls.find("write(");
    ASSERT_NE(banner, std::string::npos) << calls;
    EXPECT_EQ(calls.compare(calls.find('"', banner) + 1, 9, "Quillo - "), 0) << calls;
    std::size_t waits = calls.find(c.Waits);
    ASSERT_NE(waits, std::string::npos) << calls;
    EXPECT_LT(banner, waits) << calls;
  }
}

// The intensity controls in what the terminal received, in order: true for high intensity.
std::vector<bool> IntensityChanges(const std::string& screen) {
  std::vector<bool> changes;
  for (std::size_t at = screen.find("\x1b["); at != std::string::npos; at = screen.find("\x1b[", at + 2)) {
    if (screen.compare(at, 4, "\x1b[1m") == 0) changes.push_back(true);
    if (screen.compare(at, 5, "\x1b[22m") == 0 || screen.compare(at, 3, "\x1b[m") == 0 ||
        screen.compare(at, 4, "\x1b[0m") == 0)
      changes.push_back(false);
  }
  return changes;
}

// Ctrl-Z while the write that ends high intensity waits for the terminal: the screen is still
// in high intensity, whatever the run holds, and the shell must get it in normal intensity.
TEST(TerminalStopTest, AStopWhileTheReturnToNormalWaitsLeavesNoHighIntensity) {
  PtyProgram run = StartOnPty({}, {{"TERM", "xterm"}}, true, "write:1:\x1b[22m", true);
  std::string screen;
  // The run reaches the hold: the usage screen's first lines in high intensity are out.
  struct pollfd held {run.Hold, POLLIN, 0};
  char mark = 0;
  for (int i = 0; i < 3000 && poll(&held, 1, 20) == 0; ++i) screen += ReadSome(run.Master, 65536, 0);
  ASSERT_EQ(read(run.Hold, &mark, 1), 1);
  ASSERT_EQ(mark, 'h');
  pid_t program = ChildOf(run.Child);
  ASSERT_NE(program, 0);
  kill(program, SIGTSTP);
  ASSERT_TRUE(WaitForState(program, 'T'));
  for (std::string part; !(part = ReadSome(run.Master, 65536, 200)).empty();) screen += part;
  std::vector<bool> changes = IntensityChanges(screen);
  ASSERT_FALSE(changes.empty()) << testing::PrintToString(screen);
  EXPECT_TRUE(changes.front());
  EXPECT_FALSE(changes.back()) << "the terminal is left in high intensity: " << testing::PrintToString(screen);
  // It goes on, and ends as a usage screen does.
  kill(program, SIGCONT);
  ASSERT_EQ(write(run.Hold, "g", 1), 1);
  screen += ReadToEnd(run.Master);
  EXPECT_EQ(Finish(run), 0);
  EXPECT_NE(screen.find("A+ set archive attrib"), std::string::npos);
  changes = IntensityChanges(screen);
  ASSERT_FALSE(changes.empty());
  EXPECT_FALSE(changes.back());
}

// Controls come without padding: TERM=vt100 asks for delays that tputs sends as NUL bytes, and
// an entry with npc (no pad character) makes tputs sleep for them, which here would be a few
// hundred milliseconds with the break held off. Neither reaches the terminal or the clock.
TEST(TerminalControlsTest, PaddingIsNeitherSentNorSleptFor) {
  REQUIRE_TOOLS("tic", "strace", "script");
  TempDir dir;
  std::string source = dir / "slow.ti";
  WriteFile(source,
            "quillo-slow|terminal whose controls ask for long delays,\n"
            "\tam, xenl, npc, colors#8, cols#80, lines#24,\n"
            "\tbold=\\E[1m$<300>, sgr0=\\E[m$<300*/>, clear=\\E[H\\E[2J$<300>, ind=^J, hpa=\\E[%i%p1%dG$<50>,\n");
  std::string terminfo = dir / "terminfo";
  ASSERT_EQ(ExitStatus("tic -o '" + terminfo + "' '" + source + "'"), 0);
  struct Case {
    const char* Term;
    std::string Bold, Clear;
  } cases[] = {{"vt100", "\x1b[1m", "\x1b[H\x1b[J"}, {"quillo-slow", "\x1b[1m", "\x1b[H\x1b[2J"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Term);
    std::string trace = dir / "trace", screen = dir / "screen";
    int status = 0;
    // LeakSanitizer cannot run under ptrace.
    std::string said = Shell("ASAN_OPTIONS=detect_leaks=0 TERMINFO='" + terminfo + "' TERM=" + c.Term +
                                 " script -qec \"strace -f -qq -o '" + trace +
                                 "' -e trace=nanosleep,clock_nanosleep,select,pselect6,poll,ppoll '" + QuilloPath() +
                                 "'\" '" + screen + "' >/dev/null",
                             &status);
    ASSERT_EQ(status, 0) << said;
    std::string shown = ReadBinary(screen);
    EXPECT_EQ(shown.find('\0'), std::string::npos) << testing::PrintToString(shown.substr(0, 200));
    EXPECT_EQ(shown.find("$<"), std::string::npos);
    EXPECT_NE(shown.find(c.Bold + c.Clear), std::string::npos) << testing::PrintToString(shown.substr(0, 200));
    EXPECT_EQ(ReadBinary(trace), "");
  }
}

}  // namespace

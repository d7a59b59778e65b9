// The built program, run as a user runs it: without a terminal (the console is standard
// error), under a pseudo-terminal, and in tmux.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace quillo::test;

namespace {

// Console text in these tests is expected to start with this line. Its CR LF is what the program
// itself writes, so runs without a terminal compare it raw, while the terminal tests pass it
// through ThroughOutputProcessing first.
const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";
const std::string FemaleSign = "\xE2\x99\x80";  // code 12 as its glyph

// Compared byte for byte, including the blank after "H+" and the column padding. The terminal
// tests spell out the parts they need instead, because intensity controls fall between these lines
// there.
const std::string UsageBody =
    "Usage:  quillo [Options FileName]\r\n"
    "FileName is any legal DOS file preceded by optional drive and pathname.\r\n"
    "Options:\r\n"
    "  date    Change file date. Date is specified as mm/dd/yy\r\n"
    "  time    Change file time. Time is specified as hh:mm:ss,\r\n"
    "             At least hh:mm must be specified.\r\n"
    "  attrib  Change file attribute.  insert a space between each\r\n"
    "                change. i.e. R- H+ \r\n"
    "             R- remove read-only attrib\r\n"
    "             R+ set red-only attrib\r\n"
    "             H- remove hidden attrib\r\n"
    "             H+ set hidden attrib\r\n"
    "             S- remove system attrib\r\n"
    "             S+ set system attrib\r\n"
    "             A- remove archive attrib\r\n"
    "             A+ set archive attrib\r\n";

// Maps drive Q to the temporary directory through the environment, so Q:ONE.TXT names one.txt in
// it. Callers that need more, such as a time zone or another user, add it to the returned options.
RunOptions OnDrive(const TempDir& dir) {
  RunOptions options;
  options.Env["QUILLO_DRIVE_Q"] = dir.Path();
  return options;
}

// Four ways to the same screen: no arguments, an argument of blanks only, a lone "?", and a "?"
// between a file name and an edit, where it wins over both.
TEST(ProgramTest, UsageScreenWithoutATerminal) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"  \t "}, std::vector<std::string>{"?"},
        std::vector<std::string>{"a.txt", "?", "R+"}}) {
    RunResult run = RunQuillo(arguments);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "");
    // The banner is expected twice: once at the start, and again between the glyphs and the body
    // as part of the usage screen. On a terminal the clear falls between the two.
    EXPECT_EQ(run.Err, Banner + FemaleSign + FemaleSign + Banner + UsageBody);
  }
}

TEST(ProgramTest, MessagesEndTheRunAndChangeNothing) {
  TempDir dir;
  WriteFile(dir / "a.txt");
  std::int64_t stamp = LocalTime(2005, 1, 1, 0, 0, 0);
  SetTimes(dir / "a.txt", stamp, stamp);
  struct Case {
    std::vector<std::string> Arguments;
    std::string Text;
  } cases[] = {
      {{"R+", "Q:*.*", "13/1/90"}, Message(DateMessage)},
      {{"R+", "Q:*.*", "25:00"}, Message(TimeMessage)},
      {{"Q:*.*", "X+"}, Message(AttributeMessage)},
      {{"R+", "12/25/90"}, Message(NoFileMessage)},
  };
  for (const Case& c : cases) {
    RunResult run = RunQuillo(c.Arguments, OnDrive(dir));
    // Nothing was searched: a script sees that in the status.
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Err, Banner + c.Text + "\r\n");
    EXPECT_EQ(ModeOf(dir / "a.txt"), 0644u);
    EXPECT_EQ(MtimeOf(dir / "a.txt"), stamp);
  }
}

// Three starting states meet one mask: notes.txt has no stored value and counts as Archive,
// list.txt is read-only by its mode, and old.txt has a stored word without bits. skip.doc lies
// outside the mask and must not be counted.
TEST(ProgramTest, ListingAndArchiveClear) {
  TempDir dir;
  mkdir((dir / "work").c_str(), 0755);
  WriteFile(dir / "work/notes.txt");
  WriteFile(dir / "work/list.txt");
  chmod((dir / "work/list.txt").c_str(), 0444);
  WriteFile(dir / "work/old.txt");
  SetDosAttrib(dir / "work/old.txt", "0x0");
  WriteFile(dir / "work/skip.doc");

  RunResult first = RunQuillo({"A-", "q:\\work\\*.txt"}, OnDrive(dir));
  EXPECT_EQ(first.Status, 0);
  EXPECT_EQ(first.Out, "");
  // The report shows attributes as they were before the edit: Archive is still printed although A-
  // was given. The lines come in name order, not in the order of creation.
  EXPECT_EQ(first.Err, Banner +
                           "LIST.TXT  Read-Only  Archive\r\n"
                           "NOTES.TXT  Archive\r\n"
                           "OLD.TXT  None\r\n"
                           "3 files read\r\n");
  // A second run without edits makes the effect of the first visible. It also spells the path in
  // capitals, where the first used small letters, and must reach the same files.
  RunResult second = RunQuillo({"Q:\\WORK\\*.TXT"}, OnDrive(dir));
  EXPECT_EQ(second.Err, Banner +
                            "LIST.TXT  Read-Only\r\n"
                            "NOTES.TXT  None\r\n"
                            "OLD.TXT  None\r\n"
                            "3 files read\r\n");
  // Unchanged words are not stored: OLD.TXT keeps its value as it was.
  EXPECT_EQ(GetDosAttrib(dir / "work/old.txt"), "0x0");
  // Clearing Archive must leave the read-only state alone, which lives in the file's mode.
  EXPECT_EQ(ModeOf(dir / "work/list.txt"), 0444u);
}

TEST(ProgramTest, NothingMatchedAndSingleFiles) {
  TempDir dir;
  WriteFile(dir / "one.txt");
  mkdir((dir / "sub").c_str(), 0755);
  struct Case {
    std::vector<std::string> Arguments;
    std::string Console;
    int Status;  // a search that matched nothing is 0; one that could not be made, 2
  } cases[] = {
      {{"Q:*.XYZ"}, "0 files read\r\n", 0},
      {{"Q:NONE.TXT"}, "0 files read\r\n", 0},
      {{"Q:\\NODIR\\*.*"}, "0 files read\r\n", 2},
      {{"XY:*.*"}, "0 files read\r\n", 2},
      {{"Q:ONE.TXT"}, "ONE.TXT  Archive\r\n1 files read\r\n", 0},
      {{"Q:SUB\\."}, ".\r\n..\r\n2 files read\r\n", 0},
      {{"Q:SUB\\*."}, ".\r\n..\r\n2 files read\r\n", 0},
  };
  for (const Case& c : cases) {
    RunResult run = RunQuillo(c.Arguments, OnDrive(dir));
    EXPECT_EQ(run.Status, c.Status) << c.Arguments[0];
    EXPECT_EQ(run.Err, Banner + c.Console) << c.Arguments[0];
  }
}

TEST(ProgramTest, ReadOnlyOrderWithStamps) {
  TempDir dir;
  RunOptions options = OnDrive(dir);
  // The program gets the zone through its environment and this process through setenv and tzset.
  // Both must agree, or the stamps computed here would differ from those the program writes by the
  // zone offset.
  options.Env["TZ"] = "UTC0";
  setenv("TZ", "UTC0", 1);
  tzset();
  std::int64_t before = LocalTime(2005, 6, 7, 8, 9, 10);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    WriteFile(dir / name);
    SetTimes(dir / name, before, before);
  }
  chmod((dir / "b.txt").c_str(), 0444);
  // A read-only file among the matches keeps its stamp; the others get theirs.
  RunResult run = RunQuillo({"12/25/90", "Q:*.TXT"}, options);
  EXPECT_EQ(run.Err, Banner + "A.TXT  Archive\r\nB.TXT  Read-Only  Archive\r\nC.TXT  Archive\r\n3 files read\r\n");
  // Only a date was given, so the time of day stays: 2005-06-07 08:09:10 becomes 1990-12-25
  // 08:09:10.
  EXPECT_EQ(MtimeOf(dir / "a.txt"), LocalTime(1990, 12, 25, 8, 9, 10));
  EXPECT_EQ(MtimeOf(dir / "b.txt"), before);
  EXPECT_EQ(MtimeOf(dir / "c.txt"), LocalTime(1990, 12, 25, 8, 9, 10));
  // R- clears the bit before the stamp rewrite opens the file; R+ sets it first.
  RunQuillo({"R-", "1/2/91", "Q:B.TXT"}, options);
  EXPECT_EQ(MtimeOf(dir / "b.txt"), LocalTime(1991, 1, 2, 8, 9, 10));
  EXPECT_EQ(ModeOf(dir / "b.txt"), 0644u);
  RunQuillo({"R+", "10:00", "Q:A.TXT"}, options);
  // Still 08:09:10 and not 10:00: the file was already read-only when its stamp was due, while the
  // mode below shows that R+ itself went through.
  EXPECT_EQ(MtimeOf(dir / "a.txt"), LocalTime(1990, 12, 25, 8, 9, 10));
  EXPECT_EQ(ModeOf(dir / "a.txt"), 0444u);
  // The environment is shared by the tests in this process, so later ones must not inherit UTC0.
  unsetenv("TZ");
  tzset();
}

TEST(ProgramTest, AnEntryWhoseQueryFailsIsShownAsNoneAndLeftAlone) {
  // The search returns the entry, but its full path is longer than a file record holds, so
  // the query fails: the edit must not build a word from 0 and wipe hidden and system.
  TempDir dir;
  // The two spellings of one directory grow together: host is the real path, typed the DOS one.
  // "Q:\" is 3 characters, seven levels of 9 make 66, and "abcd\" makes 71. The mask adds 5 for
  // 76, the file name 12 for 83.
  std::string host = dir.Path(), typed = "Q:\\";
  for (const char* level : {"directry", "directry", "directry", "directry", "directry", "directry",
                            "directry", "abcd"}) {
    host += "/" + std::string(level);
    typed += std::string(level) + "\\";
    mkdir(host.c_str(), 0755);
  }
  ASSERT_EQ(typed.size() + 5, 76u);  // the mask is queried; each full path has 83 characters
  WriteFile(host + "/abcdefgh.txt");
  // 0x27 is read-only 1, hidden 2, system 4 and archive 0x20. R- and A- applied to it would give
  // 0x06, and applied to a failed query's 0 would give 0. Finding 0x27 afterwards rules out both.
  SetDosAttrib(host + "/abcdefgh.txt", "0x27");
  chmod((host + "/abcdefgh.txt").c_str(), 0444);
  std::int64_t before = LocalTime(2005, 6, 7, 8, 9, 10);
  SetTimes(host + "/abcdefgh.txt", before, before);
  RunResult run = RunQuillo({"R-", "A-", "1/1/99", typed + "*.TXT"}, OnDrive(dir));
  // The entry is still listed and counted; the failed query costs it only its attributes and the
  // edits.
  EXPECT_EQ(run.Err, Banner + "ABCDEFGH.TXT  None\r\n1 files read\r\n");
  EXPECT_EQ(GetDosAttrib(host + "/abcdefgh.txt"), "0x27");
  EXPECT_EQ(ModeOf(host + "/abcdefgh.txt"), 0444u);
  EXPECT_EQ(MtimeOf(host + "/abcdefgh.txt"), before);
}

TEST(ProgramTest, ARemovedWorkingDirectoryIsNoStartingPoint) {
  TempDir dir;
  std::string gone = dir / "gone";
  mkdir(gone.c_str(), 0755);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    if (chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) _exit(120);
    std::string err = dir / "err";
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    std::string program = QuilloPath();
    execl(program.c_str(), program.c_str(), "*.*", nullptr);  // a listing: it changes nothing, whatever it reaches
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Relative names reach nothing, least of all the host root: a search that cannot be made.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  std::ifstream err(dir / "err");
  std::stringstream console;
  console << err.rdbuf();
  EXPECT_EQ(console.str(), Banner + "0 files read\r\n");
}

// The copy is started with "whatever" as its argv[0], yet the usage line must say Tool. The name
// thus comes from the executable's path, cut at the first dot: Tool.Two.bin gives Tool, with its
// case kept.
TEST(ProgramTest, ProgramNameComesFromItsOwnPath) {
  TempDir dir;
  std::string copy = dir / "Tool.Two.bin";
  CopyProgram(copy);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::string err = dir / "err";
    int fd = open(err.c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(fd, 2);
    execl(copy.c_str(), "whatever", nullptr);
    _exit(127);
  }
  int status;
  // Waiting for the child first ensures that its output is complete before it is read.
  waitpid(child, &status, 0);
  std::ifstream errFile(dir / "err");
  std::stringstream text;
  text << errFile.rdbuf();
  EXPECT_NE(text.str().find("\r\nUsage:  Tool [Options FileName]\r\n"), std::string::npos) << text.str();
}

TEST(ProgramTest, CountGoesPast65535) {
  TempDir dir;
  // 65537 is 65536 + 1, so a 16-bit counter would wrap round and report 1. The names have no
  // extension, which "*.*" must match as well. Each descriptor is closed at once, since so many
  // could not stay open.
  for (int i = 0; i < 65537; ++i) {
    std::string name = dir / ("F" + std::to_string(i));
    close(open(name.c_str(), O_WRONLY | O_CREAT, 0644));
  }
  RunResult run = RunQuillo({"Q:*.*"}, OnDrive(dir));
  EXPECT_EQ(run.Status, 0);
  // Only the end is kept, so that a failure prints 40 characters and not 65537 lines. The banner
  // alone is longer than that, so the subtraction cannot wrap once it has been printed.
  std::string tail = run.Err.substr(run.Err.size() - 40);
  EXPECT_NE(tail.find("\r\n65537 files read\r\n"), std::string::npos) << tail;
}

TEST(ProgramTest, OrdinaryOwnerChangesAReadOnlyFile) {
  TempDir dir;
  // The program runs as another user here, who must be able to enter the directory to reach the
  // files and the copy of the program placed in it.
  chmod(dir.Path().c_str(), 0755);
  for (const char* name : {"ro.txt", "plain.txt"}) {
    WriteFile(dir / name);
    ASSERT_EQ(chown((dir / name).c_str(), 65534, 65534), 0);
  }
  chmod((dir / "ro.txt").c_str(), 0444);
  std::int64_t before = LocalTime(2005, 6, 7, 8, 9, 10);
  SetTimes(dir / "ro.txt", before, before);
  RunOptions options = OnDrive(dir);
  options.AsNobody = true;
  options.Program = dir / "quillo";
  CopyProgram(options.Program);

  // Hidden on a read-only file: owner write is lent for the change and taken back.
  RunResult hide = RunQuillo({"H+", "1/1/99", "Q:RO.TXT"}, options);
  EXPECT_EQ(hide.Err, Banner + "RO.TXT  Read-Only  Archive\r\n1 files read\r\n");
  // Read-only 1, hidden 2 and archive 0x20. The stamp asked for in the same run is not applied,
  // because H+ leaves the file read-only.
  EXPECT_EQ(GetDosAttrib(dir / "ro.txt"), "0x23");
  EXPECT_EQ(ModeOf(dir / "ro.txt"), 0444u);
  EXPECT_EQ(MtimeOf(dir / "ro.txt"), before);

  RunResult clear = RunQuillo({"R-", "Q:*.TXT"}, options);
  EXPECT_EQ(clear.Status, 0);
  // R- takes bit 1 from 0x23, leaving 0x22, and the mode regains owner write.
  EXPECT_EQ(GetDosAttrib(dir / "ro.txt"), "0x22");
  EXPECT_EQ(ModeOf(dir / "ro.txt"), 0644u);
  // plain.txt matched the mask too, but R- changes nothing on a writable file, so no value is
  // stored for it.
  EXPECT_FALSE(GetDosAttrib(dir / "plain.txt"));

  // A file the user does not own stays as it was.
  WriteFile(dir / "root.txt");
  RunResult foreign = RunQuillo({"S+", "1/1/99", "Q:ROOT.TXT"}, options);
  // Reading is enough for the report, so the line appears even though both edits are refused.
  EXPECT_EQ(foreign.Err, Banner + "ROOT.TXT  Archive\r\n1 files read\r\n");
  EXPECT_FALSE(GetDosAttrib(dir / "root.txt"));
}

// An ordinary user gets all or nothing: on a root-owned 666 file the value could be written but
// not the mode, so neither changes; a value the user may not read is never taken for none.
TEST(ProgramTest, AnOrdinaryUserChangesAllOrNothing) {
  if (geteuid() != 0) SKIP_OR_FAIL("needs root to act as another user");
  TempDir dir;
  chmod(dir.Path().c_str(), 0755);
  std::int64_t before = LocalTime(2005, 6, 7, 8, 9, 10);
  // Each row is both the setup and the expected end state. R+ and S+ would turn 0x20 into 0x25 and
  // drop the write bits, so a partial change shows in Value or Mode. unread.txt belongs to the
  // user but has no read permission: its 0x27 cannot be read, and it is reported as None.
  struct Case {
    const char* Name;
    uid_t Owner;
    mode_t Mode;
    std::string Value;  // empty: none
    std::string Line;   // the report line
  } cases[] = {
      {"open.txt", 0, 0666, "", "OPEN.TXT  Archive"},
      {"valued.txt", 0, 0666, "0x20", "VALUED.TXT  Archive"},
      {"unread.txt", 65534, 0200, "0x27", "UNREAD.TXT  None"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / c.Name);
    if (!c.Value.empty()) SetDosAttrib(dir / c.Name, c.Value);
    ASSERT_EQ(chown((dir / c.Name).c_str(), c.Owner, c.Owner), 0);
    chmod((dir / c.Name).c_str(), c.Mode);
    // Stamps are set after the file is written, since writing would replace them.
    SetTimes(dir / c.Name, before, before);
  }
  RunOptions options = OnDrive(dir);
  options.AsNobody = true;
  options.Program = dir / "quillo";
  CopyProgram(options.Program);
  chmod(options.Program.c_str(), 0755);
  RunResult run = RunQuillo({"R+", "S+", "Q:*.TXT"}, options);
  for (const Case& c : cases) {
    EXPECT_NE(run.Err.find(std::string(c.Line) + "\r\n"), std::string::npos) << c.Name << run.Err;
    // A missing value is folded to the empty string, which is how the table writes "none".
    EXPECT_EQ(GetDosAttrib(dir / c.Name).value_or(""), c.Value) << c.Name;
    EXPECT_EQ(ModeOf(dir / c.Name), c.Mode) << c.Name;
    EXPECT_EQ(MtimeOf(dir / c.Name), before) << c.Name;
  }
}

TEST(TerminalTest, UsageScreenOnTheTerminal) {
  // The controls are xterm's from terminfo; normal intensity is SGR 22, which keeps a colour.
  RunOptions options;
  options.Env["TERM"] = "xterm";
  PtyRun run = RunOnPty({}, options);
  EXPECT_EQ(run.Status, 0);
  // Byte for byte what the program wrote, through the terminal's own output processing.
  const std::string& screen = run.Screen;
  std::string bold = "\x1b[1m", normal = "\x1b[22m";
  // The first banner goes out before the clear, so it is in the byte stream although the clear
  // wipes it from view. Intensity drops to normal for the "Options:" heading and returns to bold
  // after it.
  std::string expected = Banner + bold + "\x1b[H\x1b[2J" + FemaleSign + FemaleSign + Banner +
                         "Usage:  quillo [Options FileName]\r\n"
                         "FileName is any legal DOS file preceded by optional drive and pathname.\r\n" +
                         normal + "Options:\r\n" + bold;
  expected = ThroughOutputProcessing(expected);
  EXPECT_EQ(screen.substr(0, expected.size()), expected);
  std::string tail = ThroughOutputProcessing("             A+ set archive attrib\r\n" + normal);
  // Keeps the subtraction below from wrapping when the screen is shorter than the expected end.
  // That end includes the switch to normal, so the terminal is not left bold.
  ASSERT_GE(screen.size(), tail.size());
  EXPECT_EQ(screen.substr(screen.size() - tail.size()), tail);
}

TEST(TerminalTest, ControlsComeFromTheTerminalsEntry) {
  // A terminal without intensity or clearing gets plain text; tmux's entry clears with its own
  // sequence; an unknown or missing TERM is a terminal of which nothing is known.
  struct Case {
    const char* Term;
    std::string Bold, Normal, Clear;
  } cases[] = {
      {"xterm", "\x1b[1m", "\x1b[22m", "\x1b[H\x1b[2J"},
      {"tmux-256color", "\x1b[1m", "\x1b[22m", "\x1b[H\x1b[J"},
      {"vt220", "\x1b[1m", "\x1b[m\x1b(B", "\x1b[H\x1b[J"},  // no colours: sgr0
      {"dumb", "", "", ""},
      {"no-such-terminal", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.Env["TERM"] = c.Term;
    PtyRun run = RunOnPty({}, options);
    EXPECT_EQ(run.Status, 0) << c.Term;
    // The expectation runs on to "  date " to prove that bold comes back right after the heading,
    // with nothing in between.
    std::string expected = ThroughOutputProcessing(Banner + c.Bold + c.Clear + FemaleSign + FemaleSign + Banner +
                                                   "Usage:  quillo [Options FileName]\r\n"
                                                   "FileName is any legal DOS file preceded by optional drive and pathname.\r\n" +
                                                   c.Normal + "Options:\r\n" + c.Bold + "  date ");
    EXPECT_EQ(run.Screen.substr(0, expected.size()), expected) << c.Term;
    std::string tail = ThroughOutputProcessing("             A+ set archive attrib\r\n" + c.Normal);
    ASSERT_GE(run.Screen.size(), tail.size());
    EXPECT_EQ(run.Screen.substr(run.Screen.size() - tail.size()), tail) << c.Term;
    // The comparisons above cover only the start and the end; this one covers the whole screen, so
    // no control may slip into the option lines either.
    if (c.Bold.empty()) {
      EXPECT_EQ(run.Screen.find('\x1b'), std::string::npos) << c.Term;
    }
  }
}

// With a terminal present the listing goes there even when standard output is a file. That file
// exists before the search begins, so it lists itself as OUT.TXT and must still be empty at the
// end.
TEST(TerminalTest, RedirectedOutputCapturesNothing) {
  TempDir dir;
  WriteFile(dir / "a.txt");
  std::string out = dir / "out.txt";
  RunOptions options;
  options.Cwd = dir.Path();
  PtyRun run = RunOnPty({"*.*"}, options, out);
  EXPECT_EQ(run.Status, 0);
  EXPECT_NE(run.Screen.find("A.TXT  Archive"), std::string::npos) << run.Screen;
  EXPECT_NE(run.Screen.find("OUT.TXT  Archive"), std::string::npos);
  struct stat st {};
  stat(out.c_str(), &st);
  EXPECT_EQ(st.st_size, 0);
}

TEST(TerminalTest, NamesAreGlyphsNeverControlSequences) {
  // Only a FAT image can hold such bytes in a name; on the host they are aliased. Either way
  // no byte of a name may reach the terminal as ESC.
  TempDir dir;
  // The first name carries a window title sequence ended by BEL, the second a form feed and a
  // screen clear. Sent raw, either would act on the terminal.
  WriteFile(dir / "x\x1b]0;owned\x07.txt");
  WriteFile(dir / "\x0c\x1b[2J");
  RunOptions options = OnDrive(dir);
  PtyRun run = RunOnPty({"Q:*.*"}, options);
  EXPECT_EQ(run.Screen.find('\x1b'), std::string::npos) << run.Screen;
  EXPECT_EQ(run.Screen.find('\x07'), std::string::npos);
  // Both files are counted, so the missing control bytes are not due to skipped entries.
  EXPECT_NE(run.Screen.find("2 files read"), std::string::npos);
}

TEST(TerminalTest, CtrlCEndsALongListing) {
  TempDir dir;
  // Enough files that the listing is still running when the interrupt arrives.
  for (int i = 0; i < 20000; ++i) {
    std::string name = dir / ("F" + std::to_string(i) + ".TXT");
    close(open(name.c_str(), O_WRONLY | O_CREAT, 0644));
  }
  PtyRun run = RunOnPty({"A-", "Q:*.*"}, OnDrive(dir), "", 2000);
  // An interrupted run ends with 255, where a finished one gives 0, and prints no count line.
  EXPECT_EQ(run.Status, 255);
  ASSERT_GE(run.Screen.size(), 4u);
  EXPECT_EQ(run.Screen.find("files read"), std::string::npos);
  // Searching from the end and comparing all that follows shows that nothing is printed after the
  // ^C and its line end.
  std::size_t caret = run.Screen.rfind("^C");
  ASSERT_NE(caret, std::string::npos);
  EXPECT_EQ(run.Screen.substr(caret), ThroughOutputProcessing("^C\r\n"));
}

}  // namespace

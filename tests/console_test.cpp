// The console and run-time services: the command line taken in code page 437, names drawn as
// glyphs, and the built program started with standard descriptors closed or interrupted at
// any moment of a run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "support.h"
#include "test_hooks.h"

using namespace quillo::test;

namespace {

const std::string Banner = "Quillo - sets DOS file attributes, dates and times\r\n";

// What the console sends for a text written as a name, or as the tool's own text.
std::string Shown(const std::string& bytes, void (*write)(const ShortText&)) {
  std::string screen;
  quillo::platform::CaptureConsole(&screen);
  write(MakeText(bytes.data(), bytes.size()));
  quillo::platform::CaptureConsole(nullptr);
  return screen;
}

void WriteOwnText(const ShortText& text) { WriteText(text); }

std::vector<std::string> Words(const std::vector<std::string>& arguments) {
  quillo::platform::SetArguments(arguments);
  std::vector<std::string> words;
  for (int i = 1; i <= ArgumentCount(); ++i) words.push_back(ToString(ArgumentText(i)));
  return words;
}

TEST(ArgumentTest, TypedGlyphsBecomeTheirCodes) {
  struct Case {
    const char* What;
    std::vector<std::string> Arguments;
    std::vector<std::string> Words;
  } cases[] = {
      {"sigma", {"A:\\\xCF\x83" "ABC.TXT"}, {"A:\\\xE5" "ABC.TXT"}},
      {"U umlaut", {"A:\\\xC3\x9C" "BER.TXT"}, {"A:\\\x9A" "BER.TXT"}},
      {"box, house, pi", {"\xE2\x94\x80\xE2\x8C\x82\xCF\x80"}, {"\xC4\x7F\xE3"}},
      {"no-break space is code 255", {"A\xC2\xA0" "B"}, {"A\xFF" "B"}},
      {"glyphs of low codes stay in their word", {"\xE2\x98\xBA" "A \xE2\x80\xA2\xE2\x97\x98\xE2\x97\x99\xE2\x99\xAA"},
       {"\x01" "A", "\x07\x08\x0A\x0D"}},
      {"ASCII and switches", {"R+", "12/25/90", "a.txt"}, {"R+", "12/25/90", "a.txt"}},
      {"raw code page 437 from a script", {"A:\\\xE5" "ABC.TXT", "\x9A\x81\xFF"},
       {"A:\\\xE5" "ABC.TXT", "\x9A\x81\xFF"}},
      {"a lead byte before the next character", {"\xC3(\xE2\x98" "A"}, {"\xC3(\xE2\x98" "A"}},
      {"a cut sequence at the end", {"A\xE2\x98"}, {"A\xE2\x98"}},
      {"stray continuation bytes", {"\x80\xBF"}, {"\x80\xBF"}},
      {"overlong forms", {"\xC1\x81\xE0\x81\x81\xE0\x9F\xBF"}, {"\xC1\x81\xE0\x81\x81\xE0\x9F\xBF"}},
      {"a UTF-16 surrogate", {"\xED\xA0\x80"}, {"\xED\xA0\x80"}},
      {"characters without a glyph: euro, A macron, an emoji", {"\xE2\x82\xAC\xC4\x80\xF0\x9F\x98\x80"},
       {"\xE2\x82\xAC\xC4\x80\xF0\x9F\x98\x80"}},
      {"glyphs among raw bytes", {"\xE5\xCF\x83\xE5"}, {"\xE5\xE5\xE5"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Words(c.Arguments), c.Words) << c.What;
}

TEST(ArgumentTest, WhatIsShownCanBeTypedBack) {
  // Every code but the blank, drawn as a name and handed back as an argument.
  for (int code = 1; code < 256; ++code) {
    if (code == 32) continue;
    std::string byte(1, static_cast<char>(code));
    std::string glyph = Shown(byte, WriteName);
    EXPECT_EQ(Words({"<" + glyph + ">"}), std::vector<std::string>{"<" + byte + ">"}) << code;
  }
}

TEST(ConsoleTest, NamesAreDrawnWhereTheToolsTextsAct) {
  const std::string name = "A\x07\x08\x0A\x0D" "B";
  EXPECT_EQ(Shown(name, WriteName), "A\xE2\x80\xA2\xE2\x97\x98\xE2\x97\x99\xE2\x99\xAA" "B");  // A•◘◙♪B
  EXPECT_EQ(Shown(name, WriteOwnText), name);
  EXPECT_EQ(Shown(std::string("\x1B\x0C\x00\xFF", 4), WriteOwnText), "\xE2\x86\x90\xE2\x99\x80 \xC2\xA0");
}

TEST(ConsoleTest, ABytePastPlainASCIIIsDrawnAsItsGlyphWhereverItStands) {
  // Plain text is sent as it is, eight bytes checked at a time: one other byte at any place of
  // a text of any length must still be drawn as its glyph.
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char odd : {'\x07', '\x1F', '\x7F', '\xE5'}) {
        std::string text(length, 'N');
        text[at] = odd;
        std::string glyph = Shown(std::string(1, odd), WriteName);
        ASSERT_NE(glyph, std::string(1, odd));
        EXPECT_EQ(Shown(text, WriteName), std::string(at, 'N') + glyph + std::string(length - at - 1, 'N'))
            << length << " " << at << " " << int(static_cast<unsigned char>(odd));
      }
    }
    EXPECT_EQ(Shown(std::string(length, '~'), WriteName), std::string(length, '~'));
  }
}

// A drive made afresh for each run, and everything about it that a run could change.
struct DriveKind {
  const char* Name;
  void (*Make)(const TempDir& dir, std::map<std::string, std::string>& env);
  std::string (*State)(const TempDir& dir);
};

void MakeImage(const TempDir& dir, std::map<std::string, std::string>& env) {
  env["QUILLO_DRIVE_A"] = MakeImageWithNames(dir, {"A       TXT", "B       TXT", "C       DOC"});
}

std::string ImageState(const TempDir& dir) { return ReadBinary(dir / "names.img"); }

void MakeHostDir(const TempDir& dir, std::map<std::string, std::string>& env) {
  std::string drive = dir / "drive";
  std::filesystem::remove_all(drive);
  mkdir(drive.c_str(), 0755);
  WriteFile(drive + "/a.txt", "alpha\n");
  WriteFile(drive + "/b.txt");
  WriteFile(drive + "/c.doc", "gamma\n");
  std::int64_t stamp = LocalTime(2005, 6, 7, 8, 9, 10);
  for (const char* name : {"a.txt", "b.txt", "c.doc"}) SetTimes(drive + "/" + name, stamp, stamp);
  env["QUILLO_DRIVE_A"] = drive;
}

std::string HostState(const TempDir& dir) {
  std::ostringstream state;
  for (const char* name : {"a.txt", "b.txt", "c.doc"}) {
    std::string path = dir / "drive/" + name;
    state << name << ' ' << ModeOf(path) << ' ' << MtimeOf(path) << ' ' << GetDosAttrib(path).value_or("-") << ' '
          << ReadBinary(path) << '\n';
  }
  return state.str();
}

TEST(ClosedDescriptorTest, NothingLandsInWhatTheRunOpened) {
  REQUIRE_TOOLS("mkfs.fat");
  const DriveKind kinds[] = {{"image", MakeImage, ImageState}, {"host directory", MakeHostDir, HostState}};
  // R+ comes before the stamp, so the new date is refused to the file it made read-only: a
  // change not made, status 1, with or without the standard descriptors.
  const struct {
    std::vector<std::string> Words;
    int Status;
  } requests[] = {{{"A:\\*.*"}, 0}, {{"R+", "1/2/99", "A:\\*.TXT"}, 1}};
  struct Case {
    const char* Redirection;
    std::array<bool, 3> Closed;
  } cases[] = {
      {"0<&-", {true, false, false}},
      {"1>&-", {false, true, false}},
      {"2>&-", {false, false, true}},
      {"0<&- 1>&- 2>&-", {true, true, true}},
  };
  for (const DriveKind& kind : kinds) {
    for (const auto& [request, status] : requests) {
      TempDir dir;
      std::map<std::string, std::string> env;
      kind.Make(dir, env);
      std::string pristine = kind.State(dir);
      RunOptions options;
      options.Env = env;
      RunResult reference = RunQuillo(request, options);
      std::string expected = kind.State(dir);
      ASSERT_EQ(reference.Status, status);
      ASSERT_NE(reference.Err.find("files read"), std::string::npos) << reference.Err;
      // A listing changes nothing; the changes change something.
      EXPECT_EQ(expected == pristine, request.size() == 1) << kind.Name;
      for (const Case& c : cases) {
        kind.Make(dir, env);
        options.Env = env;
        options.Closed = c.Closed;
        RunResult run = RunQuillo(request, options);
        std::string what = std::string(kind.Name) + ", " + request[0] + ", " + c.Redirection;
        EXPECT_EQ(run.Status, status) << what;
        EXPECT_TRUE(kind.State(dir) == expected) << what;
        EXPECT_EQ(run.Out, "") << what;
        // Without a terminal the console is standard error, or nothing at all.
        EXPECT_EQ(run.Err, c.Closed[2] ? "" : reference.Err) << what;
      }
    }
  }
}

TEST(TypedNameTest, UTF8ArgumentsReachTheirEntries) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir dir;
  // A first byte E5h is stored as 05h.
  std::string image = MakeImageWithNames(dir, {"\x05" "ABC    TXT", "\x9A" "BER    TXT"});
  std::string pristine = ReadBinary(image);
  std::size_t root = pristine.find(std::string("\x05" "ABC    TXT"));
  ASSERT_NE(root, std::string::npos);
  struct Case {
    std::string Argument;
    int Entry;
    std::string Shown;
  } cases[] = {
      {"A:\\\xCF\x83" "ABC.TXT", 0, "\xCF\x83" "ABC.TXT"},  // σ
      {"A:\\\xC3\x9C" "BER.TXT", 1, "\xC3\x9C" "BER.TXT"},  // Ü
      {"A:\\\xE5" "ABC.TXT", 0, "\xCF\x83" "ABC.TXT"},      // the raw byte
  };
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = image;
  for (const Case& c : cases) {
    WriteFile(image, pristine);
    RunResult run = RunQuillo({"R+", c.Argument}, options);
    EXPECT_EQ(run.Err, Banner + c.Shown + "  Archive\r\n1 files read\r\n") << c.Argument;
    std::string after = ReadBinary(image);
    std::string expected = pristine;
    expected[root + 32 * static_cast<std::size_t>(c.Entry) + 11] = 0x21;
    EXPECT_TRUE(after == expected) << c.Argument;
  }
}

TEST(TypedNameTest, TheProgramsOwnPathIsTakenInCodePage437) {
  // Unconverted, the two bytes of sigma would show as two glyphs of their own.
  TempDir dir;
  RunOptions options;
  options.Program = dir / "T\xCF\x83ol.bin";
  CopyProgram(options.Program);
  RunResult run = RunQuillo({}, options);
  EXPECT_NE(run.Err.find("\r\nUsage:  T\xCF\x83ol [Options FileName]\r\n"), std::string::npos) << run.Err;
}

// Names that would ring, back up over the name or return to the line's start are drawn. The
// files have no attribute set, which is what the report shows whether or not the attribute
// query accepts such a name.
const std::vector<std::string> ActingNames = {"B\x07" "ELL   TXT", "BS\x08\x08" "OK  TXT", "LF\x0A" "X    TXT",
                                              "CR\x0D" "X    TXT"};
const std::string ActingNamesShown =
    "B\xE2\x80\xA2" "ELL.TXT  None\r\n"
    "BS\xE2\x97\x98\xE2\x97\x98" "OK.TXT  None\r\n"
    "LF\xE2\x97\x99" "X.TXT  None\r\n"
    "CR\xE2\x99\xAA" "X.TXT  None\r\n"
    "4 files read\r\n";

TEST(TypedNameTest, NamesNeverActOnTheConsole) {
  REQUIRE_TOOLS("mkfs.fat");
  TempDir dir;
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = MakeImageWithNames(dir, ActingNames, 0);
  RunResult run = RunQuillo({"A:*.*"}, options);
  EXPECT_EQ(run.Err, Banner + ActingNamesShown);
  // On a terminal, byte for byte: nothing else reaches it but what the terminal's own output
  // processing adds to each line feed.
  PtyRun pty = RunOnPty({"A:*.*"}, options);
  EXPECT_EQ(pty.Status, 0);
  EXPECT_EQ(pty.Screen, ThroughOutputProcessing(Banner + ActingNamesShown));
}

// The run's own output, not a capture: plain names go out a word or a vector at a time, and
// one byte outside printable ASCII anywhere in a name of any length must still be drawn.
TEST(TypedNameTest, AByteOutsidePlainASCIIIsDrawnWhereverItStandsInAName) {
  REQUIRE_TOOLS("mkfs.fat");
  struct Odd {
    char Byte;
    const char* Glyph;
  };
  const Odd odds[] = {{'\x1F', "\xE2\x96\xBC"}, {'\x7F', "\xE2\x8C\x82"}, {'\x80', "\xC3\x87"}};
  std::vector<std::string> names;
  std::string shown;
  for (auto [base, extension] : std::vector<std::pair<int, int>>{{1, 0}, {3, 0}, {4, 0}, {7, 0}, {8, 0}, {1, 3},
                                                                  {3, 1}, {4, 3}, {5, 2}, {8, 1}, {8, 3}}) {
    for (int at = 0; at < base + extension; ++at) {
      for (const Odd& odd : odds) {
        std::string name = std::string(static_cast<std::size_t>(base), 'N') + std::string(8 - static_cast<std::size_t>(base), ' ') +
                           std::string(static_cast<std::size_t>(extension), 'X') + std::string(3 - static_cast<std::size_t>(extension), ' ');
        name[static_cast<std::size_t>(at < base ? at : 8 + at - base)] = odd.Byte;
        names.push_back(name);
        std::string line = std::string(static_cast<std::size_t>(base), 'N');
        if (extension > 0) line += "." + std::string(static_cast<std::size_t>(extension), 'X');
        std::size_t place = static_cast<std::size_t>(at < base ? at : at + 1);
        shown += line.substr(0, place) + odd.Glyph + line.substr(place + 1) + "  None\r\n";
      }
    }
  }
  TempDir dir;
  RunOptions options;
  options.Env["QUILLO_DRIVE_A"] = MakeImageWithNames(dir, names, 0);
  RunResult run = RunQuillo({"A:*.*"}, options);
  EXPECT_EQ(run.Err, Banner + shown + std::to_string(names.size()) + " files read\r\n");
}

// Offsets where two images of one size differ, found a block at a time.
std::vector<std::size_t> Differences(const std::string& a, const std::string& b) {
  std::vector<std::size_t> at;
  constexpr std::size_t Block = 4096;
  for (std::size_t start = 0; start < a.size() && start < b.size(); start += Block) {
    std::size_t end = std::min({start + Block, a.size(), b.size()});
    if (a.compare(start, end - start, b, start, end - start) == 0) continue;
    for (std::size_t i = start; i < end; ++i)
      if (a[i] != b[i]) at.push_back(i);
  }
  return at;
}

int Fsck(const std::string& image) {
  return std::system(("fsck.fat -n '" + image + "' >/dev/null 2>&1").c_str());
}

TEST(BreakTest, SigintAtAnyMomentEndsTheRunWithItsStatus) {
  REQUIRE_TOOLS("mkfs.fat", "fsck.fat");
  TempDir dir;
  std::string image = dir / "many.img";
  ASSERT_EQ(std::system((std::string(MAKE_FAT_IMAGE) + " '" + image + "' 65533").c_str()), 0);
  const std::string original = ReadBinary(image);
  const std::vector<std::string> arguments = {"A-", "12/25/90", "13:45:30", "A:\\MANY\\*.*"};
  std::string program = QuilloPath();
  std::vector<char*> argv{program.data()};
  std::vector<std::string> copies = arguments;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Made before any fork: fsck.fat runs in other threads meanwhile.
  std::string drive = "QUILLO_DRIVE_A=" + image;
  std::vector<char*> envp{drive.data()};
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  envp.push_back(nullptr);
  std::string err = dir / "err";

  // Starts a run with the console on a file and waits for its first output: from then on the
  // break is the run's to handle.
  auto start = [&]() {
    WriteFile(image, original);
    WriteFile(err, "");
    pid_t child = fork();
    if (child == 0) {
      setsid();
      // As from an interactive shell: the test itself may have been started with SIGINT ignored.
      signal(SIGINT, SIG_DFL);
      int fd = open(err.c_str(), O_WRONLY);
      dup2(fd, 2);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    struct stat st {};
    for (int wait = 0; wait < 100000 && stat(err.c_str(), &st) == 0 && st.st_size == 0; ++wait)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    return child;
  };
  auto clock = std::chrono::steady_clock::now;
  pid_t first = start();
  auto began = clock();
  int status = 0;
  waitpid(first, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto length = clock() - began;

  // Whether the summary line is out: the run is in its end, flushing the drive.
  auto summaryWritten = [&]() {
    std::ifstream in(err, std::ios::binary | std::ios::ate);
    std::streamoff size = in.tellg();
    if (size < 20) return false;
    std::string tail(20, '\0');
    in.seekg(size - 20);
    in.read(tail.data(), 20);
    return tail.find("files read\r\n") != std::string::npos;
  };

  // Most signals are spread over the whole run and a little past its end; the last few come
  // within a few milliseconds after the summary line, while the drive is flushed and the
  // process goes.
  constexpr int Tries = 20, SpreadTries = 14;
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> within(0.0, 1.0);
  std::vector<std::string> checked;
  std::vector<std::future<int>> fscks;
  int broken = 0, ended = 0;
  for (int i = 0; i < Tries; ++i) {
    pid_t child = start();
    std::chrono::microseconds delay;
    if (i < SpreadTries) {
      double share = (i + within(random)) * 1.25 / SpreadTries;
      delay = std::chrono::duration_cast<std::chrono::microseconds>(length * share);
    } else {
      for (int wait = 0; wait < 100000 && !summaryWritten(); ++wait)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      delay = std::chrono::microseconds(static_cast<int>(within(random) * 3000));
    }
    std::this_thread::sleep_for(delay);
    kill(child, SIGINT);
    waitpid(child, &status, 0);
    std::string when = "try " + std::to_string(i) + ", " + std::to_string(delay.count()) + " us" +
                       (i < SpreadTries ? " into the run" : " after the summary");
    ASSERT_TRUE(WIFEXITED(status)) << when << ": ended by signal " << WTERMSIG(status);
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 255) << when << ": status " << code;
    ++(code == 0 ? ended : broken);
    std::string console = ReadBinary(err);
    if (code == 255) {
      EXPECT_EQ(console.substr(console.size() - 4), "^C\r\n") << when;
    }

    std::map<std::size_t, std::uint32_t> fields;  // entry -> one bit for each changed byte
    for (std::size_t at : Differences(original, ReadBinary(image))) fields[at / 32] |= 1u << (at % 32);
    for (const auto& [entry, changed] : fields) {
      // The archive bit went and the stamp's time and date both changed, and nothing else did.
      bool done = (changed & 1u << 11) && (changed & 3u << 22) && (changed & 3u << 24);
      ASSERT_TRUE(done && (changed & ~(1u << 11 | 15u << 22)) == 0) << when << ": entry " << entry;
    }
    if (code == 0) {
      EXPECT_EQ(fields.size(), 65533u) << when;
    }
    // fsck.fat takes seconds over a full directory: two images are checked beside the tries
    // that follow.
    if (i == 3 || i == 9) {
      checked.push_back(dir / ("checked" + std::to_string(i) + ".img"));
      std::filesystem::rename(image, checked.back());
      fscks.push_back(std::async(std::launch::async, Fsck, checked.back()));
    }
  }
  for (std::size_t i = 0; i < fscks.size(); ++i) EXPECT_EQ(fscks[i].get(), 0) << checked[i];
  // Both ends were met: a run cut short, and one that was not.
  EXPECT_GT(broken, 0);
  EXPECT_GT(ended, 0);
}

}  // namespace

namespace {

// A run of the built program in a new session (no terminal), with its console, standard error,
// on a pipe that the test reads; the pipe non-blocking when asked, and SIGINT ignored when
// asked, as a non-interactive shell leaves it for a background job.
struct PipedRun {
  pid_t Child = -1;
  int Reader = -1;
};

PipedRun StartPiped(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
                    bool nonBlocking, bool ignoreInterrupt) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  if (nonBlocking) fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  std::string program = QuilloPath();
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    setsid();
    // No core file from a run that SIGQUIT ends.
    struct rlimit none {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal(SIGINT, ignoreInterrupt ? SIG_IGN : SIG_DFL);
    dup2(ends[1], 2);
    close(ends[0]);
    close(ends[1]);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(ends[1]);
  return {child, ends[0]};
}

// Reads until the run has written at least that much (or to the end, with -1).
std::string ReadPipe(int reader, long atLeast = -1) {
  std::string text;
  char buffer[65536];
  while (atLeast < 0 || static_cast<long>(text.size()) < atLeast) {
    ssize_t n = read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int WaitStatus(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

std::map<std::string, std::string> ManyHostFiles(const TempDir& dir, int count) {
  std::string drive = dir / "drive";
  mkdir(drive.c_str(), 0755);
  for (int i = 0; i < count; ++i) close(open((drive + "/F" + std::to_string(i) + ".TXT").c_str(), O_WRONLY | O_CREAT, 0644));
  return {{"QUILLO_DRIVE_Q", drive}};
}

TEST(ErrorStreamTest, ANonBlockingStreamLosesNoLine) {
  // The reader starts late, so the pipe is full and a write finds no room (EAGAIN) many times.
  TempDir dir;
  std::map<std::string, std::string> env = ManyHostFiles(dir, 20000);
  RunOptions options;
  options.Env = env;
  RunResult reference = RunQuillo({"Q:*.*"}, options);
  ASSERT_NE(reference.Err.find("20000 files read\r\n"), std::string::npos);
  PipedRun run = StartPiped({"Q:*.*"}, env, true, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string console = ReadPipe(run.Reader);
  close(run.Reader);
  int status = WaitStatus(run.Child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(console.size(), reference.Err.size());
  EXPECT_TRUE(console == reference.Err);
}

TEST(BreakTest, AnInheritedIgnoreOfSigintIsKept) {
  // The output is far more than the pipe holds: the run waits for the reader, so it is still
  // going when the signal comes.
  TempDir dir;
  std::map<std::string, std::string> env = ManyHostFiles(dir, 8000);
  PipedRun run = StartPiped({"Q:*.*"}, env, false, true);
  std::string console = ReadPipe(run.Reader, 100);
  kill(run.Child, SIGINT);
  console += ReadPipe(run.Reader);
  close(run.Reader);
  int status = WaitStatus(run.Child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(console.find("\r\n8000 files read\r\n"), std::string::npos) << console.substr(console.size() - 100);
  EXPECT_EQ(console.find("^C"), std::string::npos);
}

// SIGTERM and SIGHUP end a run as a break does, at the start of a line: every line reported
// is delivered whole, every entry reported was changed and its change written to the image
// (what the image held back included), none after it was, and the run ends by the signal.
TEST(BreakTest, SigtermAndSighupWithoutATerminalDeliverEveryReportedLine) {
  TempDir dir;
  std::string image = dir / "many.img";
  ASSERT_EQ(std::system((std::string(MAKE_FAT_IMAGE) + " '" + image + "' 65533 clear").c_str()), 0);
  const std::string original = ReadBinary(image);
  const std::string first = std::string("F0000001TXT");
  const std::size_t entries = original.find(first);
  ASSERT_NE(entries, std::string::npos);
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    WriteFile(image, original);
    PipedRun run = StartPiped({"A+", "A:\\MANY\\*.*"}, {{"QUILLO_DRIVE_A", image}}, false, false);
    std::string console = ReadPipe(run.Reader, 200000);
    kill(run.Child, signal);
    console += ReadPipe(run.Reader);
    close(run.Reader);
    int status = WaitStatus(run.Child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(console.find("files read"), std::string::npos);
    ASSERT_GE(console.size(), 2u);
    EXPECT_EQ(console.substr(console.size() - 2), "\r\n");
    // The report lines of the files, in directory order.
    std::size_t reported = 0;
    for (std::size_t at = console.find("\r\nF"); at != std::string::npos; at = console.find("\r\nF", at + 2)) {
      char name[16];
      std::snprintf(name, sizeof name, "F%07zu.TXT", reported + 1);
      ASSERT_EQ(console.compare(at + 2, 20, std::string(name) + "  None\r\n"), 0) << reported;
      ++reported;
    }
    EXPECT_GT(reported, 5000u);
    EXPECT_LT(reported, 65533u);
    std::string after = ReadBinary(image);
    std::size_t archived = 0;
    for (std::size_t i = 0; i < 65533; ++i) {
      std::size_t entry = entries + 32 * i;
      bool set = (after[entry + 11] & 0x20) != 0;
      EXPECT_EQ(set, i < reported) << "entry " << i + 1 << " of " << reported << " reported";
      if (set) ++archived;
      if (set != (i < reported)) break;
    }
    EXPECT_EQ(archived, reported);
  }
}

// After an A- run over the 20,000 files of ManyHostFiles that a signal ended midway: some but
// not all were changed, and the console delivered a report line for each file changed, and
// perhaps one more, for the entry being changed when the signal came.
void ExpectALineForEachChange(const TempDir& dir, const std::string& console) {
  std::size_t changed = 0;
  for (int i = 0; i < 20000; ++i)
    if (GetDosAttrib(dir / ("drive/F" + std::to_string(i) + ".TXT"))) ++changed;
  std::size_t delivered = 0;
  for (std::size_t at = console.find("  Archive\r\n"); at != std::string::npos; at = console.find("  Archive\r\n", at + 1))
    ++delivered;
  EXPECT_GT(changed, 1000u);
  EXPECT_LT(changed, 20000u);
  EXPECT_TRUE(delivered == changed || delivered == changed + 1) << delivered << " lines, " << changed << " changed";
}

// SIGQUIT ends a run at once, but with what the console held written: every entry that was
// changed had its report line written first, and that line is delivered.
TEST(BreakTest, SigquitWithoutATerminalDeliversTheLinesItHeld) {
  TempDir dir;
  std::map<std::string, std::string> env = ManyHostFiles(dir, 20000);
  PipedRun run = StartPiped({"A-", "Q:*.*"}, env, false, false);
  std::string console = ReadPipe(run.Reader, 100000);
  kill(run.Child, SIGQUIT);
  console += ReadPipe(run.Reader);
  close(run.Reader);
  int status = WaitStatus(run.Child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  ExpectALineForEachChange(dir, console);
}

// Whether the process has taken the signal: it is no longer pending, or the process is gone.
bool SignalTaken(pid_t process, int signal) {
  for (int i = 0; i < 500; ++i) {
    std::istringstream status(ReadBinary("/proc/" + std::to_string(process) + "/status"));
    bool pending = false, zombie = false;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
        pending |= (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    if (zombie || !pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The same while the console waits for a reader that reads nothing yet: the block under way,
// which the signal cuts short, is written whole before the run ends (the reader takes it
// later), and so is the rest of what was held.
TEST(BreakTest, SignalsThatEndAtOnceFinishTheBlockBeingWritten) {
  TempDir dir;
  std::map<std::string, std::string> env = ManyHostFiles(dir, 20000);
  for (int signal : {SIGUSR1, SIGQUIT, SIGXCPU}) {
    SCOPED_TRACE(strsignal(signal));
    for (int i = 0; i < 20000; ++i) removexattr((dir / ("drive/F" + std::to_string(i) + ".TXT")).c_str(), "user.DOSATTRIB");
    PipedRun run = StartPiped({"A-", "Q:*.*"}, env, false, false);
    // The pipe fills and stays full: the run waits in a write.
    int last = -1, steady = 0;
    for (int i = 0; i < 1000 && steady < 5; ++i) {
      int queued = 0;
      ASSERT_EQ(ioctl(run.Reader, FIONREAD, &queued), 0);
      steady = queued > 60000 && queued == last ? steady + 1 : 0;
      last = queued;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(steady, 5) << "the pipe never filled";
    kill(run.Child, signal);
    // Nothing is read until the run has taken the signal: a reader that frees room at once
    // lets the write go through before the kernel delivers it.
    ASSERT_TRUE(SignalTaken(run.Child, signal));
    std::string console = ReadPipe(run.Reader);
    close(run.Reader);
    int status = WaitStatus(run.Child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    ExpectALineForEachChange(dir, console);
    // Every line delivered is whole but perhaps the last, which was being made.
    std::size_t lastEnd = console.rfind("\r\n");
    ASSERT_NE(lastEnd, std::string::npos);
    EXPECT_LT(console.size() - lastEnd - 2, 24u);
  }
}

// The sizes of the write calls that strace saw to the console, in order: to the descriptor of
// the banner's write (a sanitizer's run-time writes elsewhere too).
std::vector<std::size_t> WriteSizes(const std::string& trace) {
  std::vector<std::size_t> sizes;
  std::istringstream in(trace);
  std::string line, console;
  while (std::getline(in, line)) {
    if (line.rfind("write(", 0) != 0) continue;
    std::string fd = line.substr(6, line.find(',') - 6);
    if (console.empty() && line.find("\"Quillo - ") != std::string::npos) console = fd;
    if (fd != console) continue;
    std::size_t equals = line.rfind("= ");
    if (equals != std::string::npos) sizes.push_back(std::stoul(line.substr(equals + 2)));
  }
  return sizes;
}

// Whole lines go out in blocks of up to 4,096 bytes, on a terminal as without one: every write
// ends at a line end. Without a terminal every block but the last is nearly full; on one a
// block also goes out when its first line has waited a moment, which a loaded machine can make
// come sooner, so there the blocks are only far fewer than the lines.
TEST(ConsoleWritesTest, WholeLinesGoOutInBlocks) {
  REQUIRE_TOOLS("strace", "script", "mkfs.fat");
  TempDir dir;
  ManyHostFiles(dir, 5000);
  std::string image = dir / "many.img";
  ASSERT_EQ(std::system((std::string(MAKE_FAT_IMAGE) + " '" + image + "' 5000 clear").c_str()), 0);
  struct Case {
    const char* What;
    std::string Drive, Pattern;
    bool Terminal;
  } cases[] = {
      {"host directory on a terminal", dir / "drive", "Q:*.*", true},
      {"image on a terminal", image, "Q:\\MANY\\*.*", true},
      {"host directory without a terminal", dir / "drive", "Q:*.*", false},
      {"image without a terminal", image, "Q:\\MANY\\*.*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string trace = dir / "trace", console = dir / "console";
    // What the run writes: a listing sends no control, so without a terminal it is the same.
    RunOptions options;
    options.Env["QUILLO_DRIVE_Q"] = c.Drive;
    std::string text = RunQuillo({c.Pattern}, options).Err;
    ASSERT_NE(text.find("files read\r\n"), std::string::npos);
    // LeakSanitizer cannot run under ptrace: a sanitizer build's run would fail at its end.
    std::string run = "ASAN_OPTIONS=detect_leaks=0 QUILLO_DRIVE_Q='" + c.Drive + "' ";
    std::string traced = "strace -qq -o '" + trace + "' -e trace=write '" + QuilloPath() + "' '" + c.Pattern + "'";
    int status = 0;
    // script gives the run a pseudo-terminal as its controlling terminal.
    std::string said = Shell(c.Terminal ? run + "script -qec \"" + traced + "\" '" + console + "' >/dev/null"
                                        : "true; (" + run + "setsid -w " + traced + " 2>'" + console + "' </dev/null)",
                             &status);
    ASSERT_EQ(status, 0) << said;
    if (!c.Terminal) {
      EXPECT_TRUE(ReadBinary(console) == text);
    }
    std::vector<std::size_t> sizes = WriteSizes(ReadBinary(trace));
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      at += sizes[i];
      ASSERT_LE(at, text.size());
      EXPECT_EQ(text[at - 1], '\n') << "write " << i;
      EXPECT_LE(sizes[i], 4096u);
      if (!c.Terminal && i + 1 < sizes.size()) {
        EXPECT_GT(sizes[i], 4096u - 64u) << "write " << i;
      }
    }
    EXPECT_EQ(at, text.size());
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (c.Terminal) {
      EXPECT_LE(sizes.size(), lines / 20) << sizes.size() << " writes";
    } else {
      EXPECT_LE(sizes.size(), text.size() / (4096 - 64) + 1);
    }
  }
}

}  // namespace

// The console on Linux: the controlling terminal, or standard error without terminal control
// sequences when there is none. Bytes are code page 437 glyphs; in the tool's own texts only
// bell, backspace, line feed and carriage return act, and in a name nothing acts, so no byte
// of a name reaches the terminal as a control code.
//
// While the run is the terminal's foreground job it sets three of the terminal's modes, and
// puts back what it found on every way out (end, break, SIGTERM, SIGHUP, SIGQUIT) and while a
// Ctrl-Z has it stopped; without a terminal nothing changes:
//   OPOST off   our bytes reach the screen unprocessed: code 10 moves down in the same
//               column and code 13 returns, as on DOS (the terminal would make 10 a CR LF);
//   ECHO off    keys typed during the run, Ctrl-C included, are not echoed into the report;
//               as on DOS they wait for whoever reads the keyboard next, here the shell;
//   NOFLSH on   a Ctrl-C does not throw away output already written.
//
// The command line is taken in code page 437: what the display shows as a glyph can be typed
// back in a UTF-8 terminal.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "drive_table.h"
#include "test_hooks.h"

namespace quillo::platform {
namespace {

// Unicode code points of the 256 glyphs of code page 437.
constexpr char16_t Glyphs[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    // 0x20 to 0x7E are ASCII, filled in below; 0x7F is the house.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr char16_t GlyphOf(int code) {
  return (code >= 0x20 && code < 0x7F) ? static_cast<char16_t>(code) : Glyphs[code];
}

// The bytes sent for a code: the glyph in UTF-8, or the code itself where it acts.
struct GlyphBytes {
  char Bytes[3];
  std::uint8_t Length;
};

using GlyphTable = std::array<GlyphBytes, 256>;

constexpr GlyphTable MakeGlyphTable(bool controlsAct) {
  GlyphTable table{};
  for (int code = 0; code < 256; ++code) {
    char16_t point = GlyphOf(code);
    if (controlsAct && (code == 7 || code == 8 || code == 10 || code == 13)) point = static_cast<char16_t>(code);
    GlyphBytes& g = table[static_cast<std::size_t>(code)];
    if (point < 0x80) {
      g = {{static_cast<char>(point), 0, 0}, 1};
    } else if (point < 0x800) {
      g = {{static_cast<char>(0xC0 | point >> 6), static_cast<char>(0x80 | (point & 0x3F)), 0}, 2};
    } else {
      g = {{static_cast<char>(0xE0 | point >> 12), static_cast<char>(0x80 | ((point >> 6) & 0x3F)),
            static_cast<char>(0x80 | (point & 0x3F))},
           3};
    }
  }
  return table;
}

// The tool's own texts: bell, backspace, line feed and carriage return act.
constexpr GlyphTable TextGlyphs = MakeGlyphTable(true);
// Names come from the drive, which may be damaged or hostile: every byte is drawn.
constexpr GlyphTable NameGlyphs = MakeGlyphTable(false);

// The code whose glyph a character is, or -1. ASCII stands for itself and never comes here,
// so the blank that code 0 shows stays a blank and 0 is never produced. Should two codes
// share a glyph, the lower one is taken.
int CodeOfGlyph(char32_t point) {
  if (point < 0x80) return -1;
  for (int code = 1; code < 256; ++code)
    if (GlyphOf(code) == point) return code;
  return -1;
}

// A valid UTF-8 sequence of two or three bytes at text (code points up to U+FFFF: every glyph
// lies there) gives its code point and length; anything else gives 0.
int DecodeUtf8(const unsigned char* text, std::size_t left, char32_t& point) {
  auto continuation = [&](std::size_t i) { return i < left && (text[i] & 0xC0) == 0x80; };
  unsigned char lead = text[0];
  if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
    point = static_cast<char32_t>((lead & 0x1F) << 6 | (text[1] & 0x3F));
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
    point = static_cast<char32_t>((lead & 0x0F) << 12 | (text[1] & 0x3F) << 6 | (text[2] & 0x3F));
    // Overlong forms and UTF-16 surrogates are not valid UTF-8.
    if (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return 3;
  }
  return 0;
}

// Each valid UTF-8 sequence whose character is a code page 437 glyph becomes that code; every
// other byte (ASCII, broken or foreign UTF-8, raw code page 437 from a script) stays as it is.
std::string ToCodePage(const std::string& text) {
  std::string result;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t point = 0;
    int length = DecodeUtf8(bytes + i, text.size() - i, point);
    int code = length > 0 ? CodeOfGlyph(point) : -1;
    if (code > 0) {
      result.push_back(static_cast<char>(code));
      i += static_cast<std::size_t>(length);
    } else {
      result.push_back(text[i++]);
    }
  }
  return result;
}

constexpr std::uint8_t NormalAttribute = 0x07;

int Display = -1;          // where output goes; -1: nowhere
bool IsTerminal = false;   // control sequences and terminal modes only on a terminal
bool ErrorStreamClosed = false;  // standard error was closed when the run started
std::uint8_t CurrentAttribute = NormalAttribute;
volatile sig_atomic_t BreakSeen = 0;
std::string* Capture = nullptr;
void (*EndHook)(int) = nullptr;

std::vector<std::string> Words;
std::string ProgramPath;

// The terminal's modes as the run found them; ModesSet while ours are in force.
struct termios FoundModes {};
volatile sig_atomic_t ModesSet = 0;

// The signals whose handlers touch the terminal or end the run: each handler runs with all
// of them held, and the end of the run holds them all.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) sigaddset(&set, signal);
  return set;
}

// The modes are the foreground job's: from the background a change would stop the process,
// and would clobber the modes of whoever reads the terminal then.
bool InForeground() { return IsTerminal && tcgetpgrp(Display) == getpgrp(); }

// Sets the run's modes, first noting what there is to put back. Safe in a signal handler.
void ApplyModes() {
  if (!InForeground()) return;
  if (!ModesSet && tcgetattr(Display, &FoundModes) != 0) return;
  struct termios ours = FoundModes;
  ours.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ours.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  ours.c_lflag |= NOFLSH;
  if (tcsetattr(Display, TCSANOW, &ours) == 0) ModesSet = 1;
}

// Puts back the modes found. Safe in a signal handler.
void RestoreModes() {
  if (!ModesSet) return;
  ModesSet = 0;
  if (InForeground()) tcsetattr(Display, TCSANOW, &FoundModes);
}

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = HandledSignals();
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Ends the process by the signal with its standard action, as if it had never been caught.
void RaiseStandard(int signal) {
  SetAction(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

void OnBreak(int) { BreakSeen = 1; }

// SIGTERM, SIGHUP and SIGQUIT end the run at once, by the signal as without a handler, but
// with the terminal as it was found.
void OnEndSignal(int signal) {
  RestoreModes();
  RaiseStandard(signal);
  _exit(128 + signal);  // only if the signal did not end the process
}

// Ctrl-Z: the terminal is put back while the run is stopped, and ours set again when it goes
// on (here, or in OnContinue when someone else stopped it). The kernel drops the stop for an
// orphaned process group, and then the run goes on at once.
void OnSuspend(int) {
  int saved = errno;
  RestoreModes();
  RaiseStandard(SIGTSTP);
  SetAction(SIGTSTP, OnSuspend);
  ApplyModes();
  errno = saved;
}

void OnContinue(int) {
  int saved = errno;
  ApplyModes();
  errno = saved;
}

// Hooks a signal unless the run was started with it ignored, as nohup leaves SIGHUP.
void HookUnlessIgnored(int signal, void (*handler)(int)) {
  struct sigaction old {};
  if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  SetAction(signal, handler);
}

// Without a terminal the console is a stream that scripts and logs read by the line: a line
// goes out whole, in one write, when it ends. On a terminal every call is on the screen when
// it returns.
char Pending[4096];
std::size_t PendingLength = 0;

void WriteOut(const char* bytes, std::size_t length) {
  while (length > 0 && Display >= 0) {
    ssize_t written = write(Display, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // console output never fails the run
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void FlushLine() {
  WriteOut(Pending, PendingLength);
  PendingLength = 0;
}

void Send(const char* bytes, std::size_t length, bool lineEnds = false) {
  if (Capture != nullptr) {
    Capture->append(bytes, length);
    return;
  }
  if (IsTerminal) {
    WriteOut(bytes, length);
    return;
  }
  if (PendingLength + length > sizeof Pending) FlushLine();
  if (length > sizeof Pending) {
    WriteOut(bytes, length);
    return;
  }
  std::memcpy(Pending + PendingLength, bytes, length);
  PendingLength += length;
  if (lineEnds) FlushLine();
}

void SendControl(const char* sequence) {
  if (IsTerminal && Capture == nullptr) Send(sequence, std::strlen(sequence));
}

[[noreturn]] void EndRun(int status) {
  // From here on a break, a stop or a kill waits for the process to end, which discards it:
  // the drives are flushed and the terminal is put back, whatever comes. The break hook is
  // never undone, so no Ctrl-C can end the run by the signal.
  sigset_t held = HandledSignals(), before;
  sigprocmask(SIG_BLOCK, &held, &before);
  if (CurrentAttribute != NormalAttribute) {
    SendControl("\x1b[0m");
    CurrentAttribute = NormalAttribute;
  }
  FlushLine();
  // A write that the flush cannot make is deliberately not reported: as with every other file
  // service failure, the run shows nothing of it and ends with the status it was given.
  static_cast<void>(FlushDrives());
  RestoreModes();
  if (EndHook != nullptr) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    EndHook(status);
  }
  std::exit(status);
}

// Every output call ends here: a break seen since the last one ends the run.
void AfterOutput() {
  if (!BreakSeen) return;
  BreakSeen = 0;
  Send("^C\r\n", 4, true);
  EndRun(255);
}

// Whether every byte is printable ASCII, its own glyph: eight bytes at a time, since most of
// what is written is.
bool IsPlainAscii(const unsigned char* text, std::size_t length) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  // A byte below 0x20, or above 0x7E, sets its high bit in one of the two terms.
  auto plain = [](std::uint64_t x) { return ((((x - ones * 0x20) & ~x) | ((x + ones * (127 - 0x7E)) | x)) & highs) == 0; };
  std::uint64_t x = ones * 'A';
  if (length < 8) {
    std::memcpy(&x, text, length);  // the rest stays "A"
    return plain(x);
  }
  for (std::size_t i = 0; i + 8 < length; i += 8) {
    std::memcpy(&x, text + i, 8);
    if (!plain(x)) return false;
  }
  std::memcpy(&x, text + length - 8, 8);  // the last eight, which may overlap the word before
  return plain(x);
}

void Draw(const unsigned char* text, std::size_t length, const GlyphTable& glyphs) {
  if (IsPlainAscii(text, length)) {
    Send(reinterpret_cast<const char*>(text), length);
    AfterOutput();
    return;
  }
  char buffer[ShortTextCapacity * 3];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = text[i];
    if (c >= 0x20 && c < 0x7F) {  // most of what is written: a glyph of one byte, itself
      buffer[used++] = static_cast<char>(c);
      continue;
    }
    const GlyphBytes& g = glyphs[c];
    std::memcpy(buffer + used, g.Bytes, 3);
    used += g.Length;
  }
  Send(buffer, used);
  AfterOutput();
}

// Words are cut at the bytes of code 32 and below before the glyphs typed in a word become
// their codes: a typed glyph of a low code (the smiling face of code 1, say) stays inside its
// word and reaches a name that holds that code, and never splits the word.
void CutIntoWords(const char* argument) {
  const char* p = argument;
  while (*p) {
    while (*p && static_cast<unsigned char>(*p) <= 32) ++p;
    const char* start = p;
    while (*p && static_cast<unsigned char>(*p) > 32) ++p;
    if (p > start) Words.push_back(ToCodePage(std::string(start, p)));
  }
}

}  // namespace

void SetEndHook(void (*hook)(int)) { EndHook = hook; }
void CaptureConsole(std::string* sink) { Capture = sink; }

void SetArguments(const std::vector<std::string>& arguments) {
  Words.clear();
  for (const std::string& argument : arguments) CutIntoWords(argument.c_str());
}

}  // namespace quillo::platform

using namespace quillo::platform;

void StartRunTime(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would be the number of the next
  // file the run opens, and whatever writes to it (the console on 2, a library's last words)
  // would land in an image or a file.
  ErrorStreamClosed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDERR_FILENO) ErrorStreamClosed = true;
    int filler = open("/dev/null", O_RDWR | O_NOCTTY);
    // Without /dev/null (a bare chroot): the root directory, held for its path only, on which
    // every read and write fails.
    if (filler < 0) filler = open("/", O_PATH | O_DIRECTORY);
    // The lowest free number is this one, since the lower ones are open by now.
    if (filler >= 0 && filler != fd) {
      dup2(filler, fd);
      close(filler);
    }
  }
  // The break is honoured from the first moment: a Ctrl-C before the console is up ends the
  // run at its first output.
  SetAction(SIGINT, OnBreak);

  Words.clear();
  for (int i = 1; i < argc; ++i) CutIntoWords(argv[i]);
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ProgramPath = ToCodePage(length > 0 ? std::string(path, static_cast<std::size_t>(length))
                                      : (argc > 0 && argv[0] ? argv[0] : ""));
  for (char& c : ProgramPath)
    if (c == '/') c = '\\';
  // Only the name part matters to the tool, and it sits at the end.
  if (ProgramPath.size() > ShortTextCapacity) ProgramPath.erase(0, ProgramPath.size() - ShortTextCapacity);
}

void StartConsole() {
  CurrentAttribute = NormalAttribute;
  // No signal may come between setting the modes and being ready to put them back.
  sigset_t held = HandledSignals(), before;
  sigprocmask(SIG_BLOCK, &held, &before);
  Display = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  IsTerminal = Display >= 0;
  // Without a terminal the console is standard error, unless the run was started without one.
  if (!IsTerminal) Display = ErrorStreamClosed ? -1 : STDERR_FILENO;
  signal(SIGPIPE, SIG_IGN);
  if (IsTerminal) {
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) HookUnlessIgnored(signal, OnEndSignal);
    HookUnlessIgnored(SIGTSTP, OnSuspend);
    SetAction(SIGCONT, OnContinue);
    ApplyModes();
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void WriteText(const ShortText& text) { Draw(text.Chars, text.Length, TextGlyphs); }

void WriteText(const char* text) {
  std::size_t length = std::strlen(text);
  Draw(reinterpret_cast<const unsigned char*>(text), std::min<std::size_t>(length, ShortTextCapacity), TextGlyphs);
}

void WriteName(const ShortText& name) { Draw(name.Chars, name.Length, NameGlyphs); }

void WriteNumber(std::uint32_t number) {
  char digits[16];
  int length = 0;
  do digits[sizeof digits - 1 - length++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) != 0);
  Send(digits + sizeof digits - length, static_cast<std::size_t>(length));
  AfterOutput();
}

void WriteLineEnd() {
  Send("\r\n", 2, true);
  AfterOutput();
}

void ClearScreen() {
  SendControl("\x1b[H\x1b[2J");
  AfterOutput();
}

void HighIntensity() {
  if (!(CurrentAttribute & 0x08)) SendControl("\x1b[1m");
  CurrentAttribute |= 0x08;
  AfterOutput();
}

void NormalIntensity() {
  if (CurrentAttribute != NormalAttribute) SendControl("\x1b[0m");
  CurrentAttribute = NormalAttribute;
  AfterOutput();
}

int ArgumentCount() { return static_cast<int>(Words.size()); }

ShortText ArgumentText(int n) {
  if (n == 0) return MakeText(ProgramPath.data(), ProgramPath.size());
  if (n < 0 || static_cast<std::size_t>(n) > Words.size()) return ShortText{};
  const std::string& word = Words[static_cast<std::size_t>(n - 1)];
  return MakeText(word.data(), word.size());
}

void EndProgram(int status) { EndRun(status); }

// The console on Linux: the controlling terminal, or standard error without terminal control
// sequences when there is none. Bytes are code page 437 glyphs; in the tool's own texts only
// bell, backspace, line feed and carriage return act, and in a name nothing acts, so no byte
// of a name reaches the terminal as a control code.
//
// The terminal's modes are the user's: the run changes none of them, since a program beside it
// (less at the end of a pipe, a second run) may take a snapshot of the modes at any moment and
// put that back later. Its controls (intensity, clearing, index) come from terminfo for TERM;
// where one is missing the run writes plain text. Intensity changes keep the colour found at
// start-up. A stop with Ctrl-Z leaves the shell the terminal in normal intensity, and the run
// goes on in the intensity it had.
//
// A line reaches the terminal in one write, when it ends; without a terminal whole lines go out
// a block at a time. Whatever is held is written at the end, at a break, and before a signal
// ends the run.
//
// The command line is taken in code page 437: what the display shows as a glyph can be typed
// back in a UTF-8 terminal.
#include <fcntl.h>
#include <poll.h>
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
#include "edit_signals.h"
#include "terminal_controls.h"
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

// The text attribute byte: light grey on black, and the bit that makes the foreground bright.
constexpr std::uint8_t NormalAttribute = 0x07;
constexpr std::uint8_t HighIntensityBit = 0x08;

int Display = -1;          // where output goes; -1: nowhere
bool IsTerminal = false;   // control sequences only on a terminal
bool ErrorStreamClosed = false;  // standard error was closed when the run started
TerminalControls Controls;
std::uint8_t CurrentAttribute = NormalAttribute;
// Whether the terminal is in high intensity after what has been written: what a stop takes
// back and a continue puts back.
volatile sig_atomic_t ScreenHigh = 0;
// What the tool asked the end of the run to do before the process goes.
void (*EndOfRun)() = nullptr;

volatile sig_atomic_t BreakSeen = 0;
volatile sig_atomic_t BreakFromTerminal = 0;  // the kernel sent it for the interrupt key
volatile sig_atomic_t BreakDuringWrite = 0;   // it came while a line was being written
volatile sig_atomic_t EndSignal = 0;          // SIGTERM or SIGHUP waiting for the next line
std::string* Capture = nullptr;
void (*EndHook)(int) = nullptr;

std::vector<std::string> Words;
std::string ProgramPath;

// SIGTERM and SIGHUP end the run as a break does, at the start of the next line. The others
// that end a process end it at once, with what is held written and the attribute put back.
constexpr int EndSignals[] = {SIGTERM, SIGHUP};
constexpr int FatalSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGPWR};

// The signals whose handlers write or end the run: each handler runs with all of them held,
// and the end of the run holds them all.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTSTP, SIGCONT}) sigaddset(&set, signal);
  for (int signal : EndSignals) sigaddset(&set, signal);
  for (int signal : FatalSignals) sigaddset(&set, signal);
  return set;
}

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = HandledSignals();
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// Hooks a signal unless the run was started with it ignored, as nohup leaves SIGHUP and a
// non-interactive shell leaves SIGINT for a background job.
bool IgnoredAtStart(int signal) {
  struct sigaction old {};
  return sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN;
}

void HookUnlessIgnored(int signal, void (*handler)(int)) {
  if (!IgnoredAtStart(signal)) SetAction(signal, handler);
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

// What the console holds: on a terminal the line being drawn, written when it ends, so that
// a line reaches the screen in one write; without one, whole lines written a block at a time
// (a block of at most PIPE_BUF bytes reaches a pipe in one piece), and the line being made.
char Held[4096];
std::size_t HeldLength = 0;
std::size_t LineStart = 0;  // where the line being made begins; before it, whole lines
volatile sig_atomic_t Writing = 0;  // a write of what is held is under way
// The column of the held line at ColumnFrom, where the count of MoveDown starts.
std::size_t ColumnFrom = 0;
int ColumnAt = 0;

// Writes everything, however the stream is set: a non-blocking one (the flag belongs to the
// open file, which the run may share with whoever set it) is waited for. Console output never
// fails the run; a stream that refuses the bytes loses them.
void WriteOut(const char* bytes, std::size_t length) {
  while (length > 0 && Display >= 0) {
    ssize_t written = write(Display, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd ready {Display, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void WriteHeld(std::size_t length) {
  Writing = 1;
  WriteOut(Held, length);
  Writing = 0;
  std::memmove(Held, Held + length, HeldLength - length);
  HeldLength -= length;
  LineStart -= std::min(LineStart, length);
  ColumnFrom -= std::min(ColumnFrom, length);
}

// The column the held line has reached, from ColumnFrom: a glyph moves one column, code 13
// returns, code 8 backs up, control sequences and other controls move none.
int HeldColumn() {
  int column = ColumnAt;
  for (std::size_t i = ColumnFrom; i < HeldLength; ++i) {
    auto c = static_cast<unsigned char>(Held[i]);
    if (c == 0x1B) {
      if (i + 1 < HeldLength && Held[i + 1] == '[') {
        i += 2;
        while (i < HeldLength && !(Held[i] >= 0x40 && Held[i] <= 0x7E)) ++i;
      } else {
        ++i;
      }
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      column = std::max(0, column - 1);
    } else if ((c >= 0x20 && c < 0x7F) || c >= 0xC0) {
      ++column;
    }
  }
  return column;
}

void FlushHeld() {
  if (IsTerminal) {
    ColumnAt = HeldColumn();
    ColumnFrom = HeldLength;
  }
  WriteHeld(HeldLength);
  ScreenHigh = (CurrentAttribute & HighIntensityBit) != 0;
}

void HoldSlowly(const char* bytes, std::size_t length) {
  if (Capture != nullptr) {
    Capture->append(bytes, length);
    return;
  }
  if (HeldLength + length > sizeof Held) {
    WriteHeld(LineStart);
    if (HeldLength + length > sizeof Held) FlushHeld();
    if (length > sizeof Held) {
      Writing = 1;
      WriteOut(bytes, length);
      Writing = 0;
      return;
    }
  }
  std::memcpy(Held + HeldLength, bytes, length);
  HeldLength += length;
}

// Inline, so that the copy of a text of known length (a line end) is a move or two.
inline __attribute__((always_inline)) void Hold(const char* bytes, std::size_t length) {
  if (Capture != nullptr || HeldLength + length > sizeof Held) return HoldSlowly(bytes, length);
  std::memcpy(Held + HeldLength, bytes, length);
  HeldLength += length;
}

void Hold(const std::string& bytes) { Hold(bytes.data(), bytes.size()); }

// A line is complete: on a terminal it goes to the screen now.
void EndLine() {
  LineStart = HeldLength;
  if (IsTerminal) {
    // The next line starts in column 0, however far this one reached: no count of it.
    ColumnAt = 0;
    ColumnFrom = HeldLength;
    WriteHeld(HeldLength);
    ScreenHigh = (CurrentAttribute & HighIntensityBit) != 0;
  }
}

void SendControl(const std::string& sequence) {
  if (IsTerminal && Capture == nullptr) Hold(sequence);
}

// Code 10 in the tool's own text: one row down in the same column, as on DOS. The terminal's
// index does that, but where it is a line feed that output processing makes CR LF, the column
// is put back after it.
void MoveDown() {
  int column = Controls.IndexReturns ? HeldColumn() : 0;
  Hold(Controls.Index);
  if (!Controls.IndexReturns) return;
  Hold(MoveToColumn(Controls, column));
  ColumnFrom = HeldLength;
  ColumnAt = column;
}

// Whether the terminal is in high intensity now, as far as a handler can tell: while a write
// is under way, it carries the attribute that the held text ends in.
bool ScreenIsHigh() { return Writing ? (CurrentAttribute & HighIntensityBit) != 0 : ScreenHigh != 0; }

void WriteControl(const std::string& control) { WriteOut(control.data(), control.size()); }

// SIGQUIT and the like: what is held is written (unless a write of it was under way, which
// the handler cut short) and the terminal left in normal intensity, then the signal ends the
// process as without a handler.
void EndNow(int signal) {
  if (Capture == nullptr) {
    if (!Writing) WriteOut(Held, HeldLength);
    if (IsTerminal && (ScreenIsHigh() || CurrentAttribute != NormalAttribute)) WriteControl(Controls.NormalIntensity);
  }
  RaiseStandard(signal);
  _exit(128 + signal);  // only if the signal did not end the process
}

void OnFatalSignal(int signal) {
  if (!WaitsForEdit(signal)) EndNow(signal);
}

// The first SIGTERM or SIGHUP waits for the next line; a second one, which comes when a run
// is stuck (on a stream nobody reads, say), ends it at once.
void OnEndSignal(int signal) {
  if (WaitsForEdit(signal)) return;
  if (EndSignal == 0) {
    EndSignal = signal;
    return;
  }
  EndNow(signal);
}

void OnBreak(int, siginfo_t* info, void*) {
  BreakFromTerminal = info != nullptr && info->si_code == SI_KERNEL;
  BreakDuringWrite = Writing;
  BreakSeen = 1;
}

// Ctrl-Z: the shell gets the terminal in normal intensity, and the run's attribute comes back
// when it goes on (in OnContinue; here when the kernel dropped the stop of an orphaned process
// group, which no SIGCONT follows).
void ReassertAttribute() {
  if (ScreenIsHigh()) WriteControl(Controls.HighIntensity);
}

void OnSuspend(int) {
  if (WaitsForEdit(SIGTSTP)) return;
  int saved = errno;
  if (ScreenIsHigh()) WriteControl(Controls.NormalIntensity);
  RaiseStandard(SIGTSTP);
  SetAction(SIGTSTP, OnSuspend);
  sigset_t pending;
  if (sigpending(&pending) == 0 && !sigismember(&pending, SIGCONT)) ReassertAttribute();
  errno = saved;
}

void OnContinue(int) {
  if (WaitsForEdit(SIGCONT)) return;
  int saved = errno;
  ReassertAttribute();
  errno = saved;
}

// Whether the terminal itself showed the break: the kernel echoes the interrupt key as ^C
// where ISIG, ECHO and ECHOCTL are set.
bool BreakEchoed() {
  struct termios modes {};
  if (!IsTerminal || !BreakFromTerminal || tcgetattr(Display, &modes) != 0) return false;
  constexpr tcflag_t echoing = ISIG | ECHO | ECHOCTL;
  return (modes.c_lflag & echoing) == echoing;
}

// Ends the run: normal intensity, everything held written, the drives flushed; by the signal
// when a SIGTERM or SIGHUP asked for the end.
[[noreturn]] void EndRun(int status) {
  // From here on a break, a stop or a kill waits for the process to end, which discards it:
  // the drives are flushed and the attribute is put back, whatever comes. The break hook is
  // never undone, so no Ctrl-C can end the run by the signal.
  sigset_t held = HandledSignals(), before;
  sigprocmask(SIG_BLOCK, &held, &before);
  if (CurrentAttribute != NormalAttribute) {
    SendControl(Controls.NormalIntensity);
    CurrentAttribute = NormalAttribute;
  }
  FlushHeld();
  if (EndOfRun != nullptr) EndOfRun();
  if (EndHook != nullptr) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    EndHook(status);
  }
  if (EndSignal != 0) RaiseStandard(EndSignal);
  std::exit(status);
}

// Before every output call: a SIGTERM or SIGHUP ends the run before a new line begins, so
// every line written is whole and every entry reported was dealt with.
void BeforeOutput() {
  if (EndSignal != 0 && HeldLength == LineStart) EndRun(0);
}

// After every output call: a break seen since the last one ends the run. Where the terminal
// echoed ^C, the name the run holds, which would now stand after the ^C, goes unshown, and the
// run ends the ^C's row, unless a line it was writing went out after the echo and ended it.
void AfterOutput() {
  if (!BreakSeen) return;
  BreakSeen = 0;
  if (BreakEchoed()) {
    HeldLength = LineStart;
    if (!BreakDuringWrite) Hold("\r\n", 2);
  } else {
    Hold("^C\r\n", 4);
  }
  EndLine();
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

// Adds printable ASCII text, most of what is written, to what is held in a few word moves,
// checking it on the way: false, with nothing held, when a byte is not its own glyph or there
// is no room. The words are read only inside the text; bytes put past the held length before
// the check fails are not held.
bool HoldIfPlain(const unsigned char* text, std::size_t length) {
  if (Capture != nullptr || HeldLength + length > sizeof Held) return false;
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto bad = [](std::uint64_t x) { return (((x - ones * 0x20) & ~x) | ((x + ones * (127 - 0x7E)) | x)) & highs; };
  unsigned char* out = reinterpret_cast<unsigned char*>(Held) + HeldLength;
  std::uint64_t faults = 0;
  if (length >= 8) {
    std::uint64_t x;
    for (std::size_t i = 0; i + 8 < length; i += 8) {
      std::memcpy(&x, text + i, 8);
      faults |= bad(x);
      std::memcpy(out + i, &x, 8);
    }
    std::memcpy(&x, text + length - 8, 8);  // the last eight, which may overlap the word before
    faults |= bad(x);
    std::memcpy(out + length - 8, &x, 8);
  } else if (length >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, text, 4);
    std::memcpy(&last, text + length - 4, 4);
    faults = bad(first | std::uint64_t{last} << 32);
    std::memcpy(out, &first, 4);
    std::memcpy(out + length - 4, &last, 4);
  } else if (length > 0) {
    unsigned char a = text[0], b = text[length / 2], c = text[length - 1];
    faults = bad((ones * 'A' & ~std::uint64_t{0xFFFFFF}) | a | std::uint64_t{b} << 8 | std::uint64_t{c} << 16);
    out[0] = a;
    out[length / 2] = b;
    out[length - 1] = c;
  }
  if (faults != 0) return false;
  HeldLength += length;
  return true;
}

// Text with glyphs of more than one byte or controls, byte by byte.
[[gnu::noinline]] void HoldGlyphs(const unsigned char* text, std::size_t length, const GlyphTable& glyphs) {
  if (IsPlainAscii(text, length)) {  // captured, or no room left
    Hold(reinterpret_cast<const char*>(text), length);
    return;
  }
  const bool moveDown = &glyphs == &TextGlyphs && IsTerminal && Capture == nullptr;
  char buffer[ShortTextCapacity * 3];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = text[i];
    if (c >= 0x20 && c < 0x7F) {  // most of what is written: a glyph of one byte, itself
      buffer[used++] = static_cast<char>(c);
      continue;
    }
    if (c == 10 && moveDown) {
      Hold(buffer, used);
      used = 0;
      MoveDown();
      continue;
    }
    const GlyphBytes& g = glyphs[c];
    std::memcpy(buffer + used, g.Bytes, 3);
    used += g.Length;
  }
  Hold(buffer, used);
}

void Draw(const unsigned char* text, std::size_t length, const GlyphTable& glyphs) {
  BeforeOutput();
  if (!HoldIfPlain(text, length)) HoldGlyphs(text, length, glyphs);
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
  // run at its first output. A run started with SIGINT ignored (a background job of a script)
  // keeps it ignored, as it keeps the others.
  if (!IgnoredAtStart(SIGINT)) {
    struct sigaction action {};
    action.sa_sigaction = OnBreak;
    action.sa_mask = HandledSignals();
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGINT, &action, nullptr);
  }
  for (int signal : EndSignals) HookUnlessIgnored(signal, OnEndSignal);
  for (int signal : FatalSignals) HookUnlessIgnored(signal, OnFatalSignal);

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
  // The handlers read what is set up here.
  sigset_t held = HandledSignals(), before;
  sigprocmask(SIG_BLOCK, &held, &before);
  Display = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  IsTerminal = Display >= 0;
  // Without a terminal the console is standard error, unless the run was started without one.
  if (!IsTerminal) Display = ErrorStreamClosed ? -1 : STDERR_FILENO;
  signal(SIGPIPE, SIG_IGN);
  if (IsTerminal) {
    Controls = ReadTerminalControls(Display);
    HookUnlessIgnored(SIGTSTP, OnSuspend);
    SetAction(SIGCONT, OnContinue);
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
  BeforeOutput();
  char digits[16];
  int length = 0;
  do digits[sizeof digits - 1 - length++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) != 0);
  Hold(digits + sizeof digits - length, static_cast<std::size_t>(length));
  AfterOutput();
}

void WriteLineEnd() {
  BeforeOutput();
  Hold("\r\n", 2);
  EndLine();
  AfterOutput();
}

void ClearScreen() {
  BeforeOutput();
  SendControl(Controls.Clear);
  AfterOutput();
}

void HighIntensity() {
  BeforeOutput();
  if (!(CurrentAttribute & HighIntensityBit)) SendControl(Controls.HighIntensity);
  CurrentAttribute |= HighIntensityBit;
  AfterOutput();
}

void NormalIntensity() {
  BeforeOutput();
  if (CurrentAttribute != NormalAttribute) SendControl(Controls.NormalIntensity);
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

void SetEndOfRun(void (*finish)()) { EndOfRun = finish; }

void EndProgram(int status) { EndRun(status); }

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
// Whole lines go out a block of up to 4 KB at a time; on a terminal a block also goes out once
// its first line has waited a moment, before a stop, and before the run waits on a drive. Whatever is held is written at the
// end, at a break the terminal did not echo, and before a signal ends the run; after a ^C that
// the terminal echoed nothing more of the run's text reaches it, only the line end.
//
// The command line is taken in code page 437: what the display shows as a glyph can be typed
// back in a UTF-8 terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "code_page.h"
#include "console.h"
#include "edit_signals.h"
#include "run_start.h"
#include "run_time.h"
#include "terminal_controls.h"
#include "test_hooks.h"

namespace quillo::platform {
namespace {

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

constexpr std::uint8_t NormalAttribute = 0x07;
constexpr std::uint8_t HighIntensityBit = 0x08;

int Display = -1;          // where held text goes; -1: nowhere
// On a terminal: a second descriptor of it, for what goes out beside the held text (the
// controls a handler sends, the line end after a break), and /dev/null, which an echoed break
// puts in Display's place.
int TerminalFd = -1;
int NullFd = -1;
bool IsTerminal = false;   // control sequences only on a terminal
bool ErrorStreamClosed = false;  // standard error was closed when the run started
TerminalControls Controls;
std::uint8_t CurrentAttribute = NormalAttribute;  // the attribute the held text ends in
// Whether the terminal is in high intensity after what has reached it: what a stop takes back
// and a continue puts back.
volatile sig_atomic_t ScreenHigh = 0;

volatile sig_atomic_t BreakSeen = 0;
volatile sig_atomic_t BreakFromTerminal = 0;  // the kernel sent it for the interrupt key
// The terminal echoed the break: no held byte reaches it any more.
volatile sig_atomic_t BreakSwallowed = 0;
volatile sig_atomic_t EndSignal = 0;          // SIGTERM or SIGHUP waiting for the next line
volatile sig_atomic_t EndAfterWrite = 0;      // a signal that ends at once, waiting for a write
std::string* Capture = nullptr;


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

// The console's handlers run with all of its signals held.
void SetAction(int signal, void (*handler)(int)) { quillo::platform::SetAction(signal, handler, HandledSignals()); }

void HookUnlessIgnored(int signal, void (*handler)(int)) {
  if (!IgnoredAtStart(signal)) SetAction(signal, handler);
}

// What the console holds: whole lines, written a block at a time (a block of at most PIPE_BUF
// bytes reaches a pipe in one piece), and the line being made. On a terminal the block also
// goes out once its first line has waited BlockAge, so that a slow run shows its lines as it
// goes.
char Held[4096];
std::size_t HeldLength = 0;
std::size_t LineStart = 0;  // where the line being made begins; before it, whole lines
// The bytes at the start that a stop's handler wrote out already.
volatile sig_atomic_t HeldOut = 0;
// The intensity controls among the held bytes. Each goes out in a write of its own, after
// the text before it, so that the intensity of the screen is known between two writes.
struct Mark {
  std::uint16_t At, Length;
  bool High;
};
Mark Marks[32];
volatile sig_atomic_t MarkCount = 0;
// 1 while held bytes are written or moved, 2 while a control is written (one that sets high
// intensity when WritingHigh), 0 otherwise.
volatile sig_atomic_t Writing = 0;
volatile sig_atomic_t WritingHigh = 0;
// The column of the held line at ColumnFrom, where the count of MoveDown starts.
std::size_t ColumnFrom = 0;
int ColumnAt = 0;
// When the block's first line ended.
constexpr long BlockAgeNanoseconds = 40'000'000;
struct timespec BlockStarted {};

// Writes everything, however the stream is set: a non-blocking one (the flag belongs to the
// open file, which the run may share with whoever set it) is waited for. Console output never
// fails the run; a stream that refuses the bytes loses them.
void WriteTo(int fd, const char* bytes, std::size_t length) {
  while (length > 0 && fd >= 0) {
    ssize_t written = write(fd, bytes, length);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd ready {fd, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (written <= 0) return;
    bytes += written;
    length -= static_cast<std::size_t>(written);
  }
}

void WriteOut(const char* bytes, std::size_t length) { WriteTo(Display, bytes, length); }

// A control beside the held text, straight to the terminal.
void WriteControl(const std::string& control) {
  WriteTo(TerminalFd >= 0 ? TerminalFd : Display, control.data(), control.size());
}

// Whether the terminal may be in high intensity now: a control being written may or may not
// have reached it.
bool ScreenMayBeHigh() { return ScreenHigh || (Writing == 2 && WritingHigh); }
// The intensity the terminal has once the write under way is done: a control whose write a
// stop cut short is issued again after the continue.
bool ScreenWillBeHigh() { return Writing == 2 ? WritingHigh != 0 : ScreenHigh != 0; }

// Writes held bytes from..to, each control apart, following the screen's intensity. Writing
// is non-zero meanwhile.
void WriteSegments(std::size_t from, std::size_t to) {
  for (int m = 0; m < MarkCount && from < to; ++m) {
    const Mark& mark = Marks[m];
    if (mark.At + mark.Length <= from) continue;
    if (mark.At >= to) break;
    if (mark.At > from) WriteOut(Held + from, mark.At - from);
    WritingHigh = mark.High;
    Writing = 2;
    WriteOut(Held + mark.At, mark.Length);
    if (!BreakSwallowed) ScreenHigh = mark.High;
    Writing = 1;
    from = mark.At + mark.Length;
  }
  if (from < to) WriteOut(Held + from, to - from);
}

void EndNow(int signal, bool waitForWrite = true);

// A signal that ends the run at once and came during a write ends it now that the write is
// done.
void AfterWrite() {
  if (EndAfterWrite != 0) EndNow(EndAfterWrite);
}

void WriteHeld(std::size_t length) {
  Writing = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  WriteSegments(static_cast<std::size_t>(HeldOut), length);
  std::memmove(Held, Held + length, HeldLength - length);
  HeldLength -= length;
  LineStart -= std::min(LineStart, length);
  ColumnFrom -= std::min(ColumnFrom, length);
  int kept = 0;
  for (int m = 0; m < MarkCount; ++m) {
    if (Marks[m].At < length) continue;
    Marks[kept] = Marks[m];
    Marks[kept].At = static_cast<std::uint16_t>(Marks[kept].At - length);
    ++kept;
  }
  MarkCount = kept;
  HeldOut = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Writing = 0;
  AfterWrite();
}

// Bytes too long to be held go out at once.
void WriteDirect(const char* bytes, std::size_t length) {
  Writing = 1;
  WriteOut(bytes, length);
  Writing = 0;
  AfterWrite();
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

// Where the cursor stands after that many glyphs from the left edge: past the right edge the
// terminal wraps (with auto margins), and one that wraps late (xenl) keeps the cursor in the
// last column until the next glyph.
int ScreenColumn(int glyphs) {
  struct winsize size {};
  if (TerminalFd < 0 || ioctl(TerminalFd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return glyphs;
  int width = size.ws_col;
  if (glyphs < width) return glyphs;
  if (!Controls.AutoMargins) return width - 1;
  if (glyphs % width == 0) return Controls.LateWrap ? width - 1 : 0;
  return glyphs % width;
}

void FlushHeld() {
  if (IsTerminal) {
    ColumnAt = HeldColumn();
    ColumnFrom = HeldLength;
  }
  WriteHeld(HeldLength);
}

void HoldSlowly(const char* bytes, std::size_t length) {
  if (Capture != nullptr) {
    Capture->append(bytes, length);
    return;
  }
  if (HeldLength + length > sizeof Held) {
    WriteHeld(LineStart);
    if (HeldLength + length > sizeof Held) FlushHeld();
    if (length > sizeof Held) return WriteDirect(bytes, length);
  }
  std::memcpy(Held + HeldLength, bytes, length);
  HeldLength += length;
}

// Before the run waits on a drive: the whole lines held go to the screen.
void WriteWholeLines() {
  if (LineStart > static_cast<std::size_t>(HeldOut)) WriteHeld(LineStart);
}

// Inline, so that the copy of a text of known length (a line end) is a move or two.
inline __attribute__((always_inline)) void Hold(const char* bytes, std::size_t length) {
  if (Capture != nullptr || HeldLength + length > sizeof Held) return HoldSlowly(bytes, length);
  std::memcpy(Held + HeldLength, bytes, length);
  HeldLength += length;
}

void Hold(const std::string& bytes) { Hold(bytes.data(), bytes.size()); }

bool BlockIsOld() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  long waited = (now.tv_sec - BlockStarted.tv_sec) * 1'000'000'000L + (now.tv_nsec - BlockStarted.tv_nsec);
  return waited >= BlockAgeNanoseconds;
}

// On a terminal, a line that ends: the next starts in column 0, and a block whose first line
// has waited goes out.
[[gnu::noinline]] void EndTerminalLine(bool first) {
  // The next line starts in column 0, however far this one reached: no count of it.
  ColumnAt = 0;
  ColumnFrom = HeldLength;
  if (first) {
    clock_gettime(CLOCK_MONOTONIC_COARSE, &BlockStarted);
  } else if (BlockIsOld()) {
    WriteHeld(HeldLength);
  }
}

// A line is complete: it joins the whole lines of the block. Inline: every report line ends.
[[gnu::always_inline]] inline void EndLine() {
  bool first = LineStart == 0;
  LineStart = HeldLength;
  if (IsTerminal) EndTerminalLine(first);
}

// The clear control: it leaves the intensity as it is.
void SendClear() {
  if (IsTerminal && Capture == nullptr) Hold(Controls.Clear);
}

// An intensity control, held as a mark of its own.
void SendIntensity(const std::string& sequence, bool high) {
  if (!IsTerminal || Capture != nullptr || sequence.empty()) return;
  if (MarkCount == static_cast<int>(std::size(Marks)) || HeldLength + sequence.size() > sizeof Held) {
    WriteHeld(LineStart);
    if (MarkCount == static_cast<int>(std::size(Marks)) || HeldLength + sequence.size() > sizeof Held) FlushHeld();
  }
  if (sequence.size() > sizeof Held) {
    WritingHigh = high;
    Writing = 2;
    WriteOut(sequence.data(), sequence.size());
    if (!BreakSwallowed) ScreenHigh = high;
    Writing = 0;
    return AfterWrite();
  }
  std::memcpy(Held + HeldLength, sequence.data(), sequence.size());
  Marks[MarkCount] = {static_cast<std::uint16_t>(HeldLength), static_cast<std::uint16_t>(sequence.size()), high};
  std::atomic_signal_fence(std::memory_order_seq_cst);
  MarkCount = MarkCount + 1;
  HeldLength += sequence.size();
}

// Code 10 in the tool's own text: one row down in the same column, as on DOS. The terminal's
// index does that, but where it is a line feed that output processing makes CR LF, the column
// is put back after it: by the terminal's control, or with blanks where it has none.
void MoveDown() {
  int column = Controls.IndexReturns ? ScreenColumn(HeldColumn()) : 0;
  Hold(Controls.Index);
  if (!Controls.IndexReturns) return;
  std::string move = MoveToColumn(Controls, column);
  if (move.empty()) move.assign(static_cast<std::size_t>(column), ' ');
  Hold(move);
  ColumnFrom = HeldLength;
  ColumnAt = column;
}

// SIGQUIT and the like: what is held is written and the terminal left in normal intensity,
// then the signal ends the process as without a handler. A write under way is finished first
// (the restart of the call carries it on) unless the run is to end without waiting; a second
// such signal meanwhile ends the run at once.
void EndNow(int signal, bool waitForWrite) {
  if (Capture == nullptr) {
    if (Writing != 0 && EndAfterWrite == 0 && waitForWrite) {
      EndAfterWrite = signal;
      return;
    }
    if (Writing == 0) {
      Writing = 1;
      WriteSegments(static_cast<std::size_t>(HeldOut), HeldLength);
      Writing = 0;
    }
    if (IsTerminal && (ScreenMayBeHigh() || CurrentAttribute != NormalAttribute)) WriteControl(Controls.NormalIntensity);
  }
  RaiseByDefaultAction(signal);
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
  EndNow(signal, false);
}

// Whether the terminal itself showed the break: the kernel echoes the interrupt key as ^C
// where ISIG, ECHO and ECHOCTL are set.
bool EchoesBreak() {
  struct termios modes {};
  if (TerminalFd < 0 || tcgetattr(TerminalFd, &modes) != 0) return false;
  constexpr tcflag_t echoing = ISIG | ECHO | ECHOCTL;
  return (modes.c_lflag & echoing) == echoing;
}

// For the interrupt key the kernel sends the signal, drops what the terminal had not yet shown
// (unless noflsh) and echoes the key. A write that the signal cut short is issued again on
// return (SA_RESTART), which would put the rest of its line after the echo, or after the gap
// the drop left: /dev/null takes the terminal's place in the descriptor first, so that write,
// and any the run begins before it sees the break, goes nowhere. Only where the run keeps a
// second handle on the terminal, through which the break's line end still reaches it.
void OnBreak(int, siginfo_t* info, void*) {
  int saved = errno;
  BreakFromTerminal = info != nullptr && info->si_code == SI_KERNEL;
  if (BreakFromTerminal && IsTerminal && !BreakSwallowed && NullFd >= 0 && TerminalFd >= 0 &&
      dup2(NullFd, Display) >= 0)
    BreakSwallowed = 1;
  BreakSeen = 1;
  errno = saved;
}

// Ctrl-Z: the whole lines held go to the screen, and the shell gets the terminal in normal
// intensity; the run's attribute comes back when it goes on (in OnContinue; here when the
// kernel dropped the stop of an orphaned process group, which no SIGCONT follows).
void ReassertAttribute() {
  if (ScreenWillBeHigh()) WriteControl(Controls.HighIntensity);
}

void OnSuspend(int) {
  if (WaitsForEdit(SIGTSTP)) return;
  int saved = errno;
  if (Writing == 0 && !BreakSwallowed && static_cast<std::size_t>(HeldOut) < LineStart) {
    Writing = 1;
    WriteSegments(static_cast<std::size_t>(HeldOut), LineStart);
    HeldOut = static_cast<sig_atomic_t>(LineStart);
    Writing = 0;
  }
  if (ScreenMayBeHigh()) WriteControl(Controls.NormalIntensity);
  RaiseByDefaultAction(SIGTSTP);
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

// The break's own mark: the terminal's echo where it shows one, else the run's ^C; then the
// line end.
const char* BreakMark() { return BreakFromTerminal && EchoesBreak() ? "\r\n" : "^C\r\n"; }

// Ends the run: normal intensity, everything held written, the drives flushed; by the signal
// when a SIGTERM or SIGHUP asked for the end.
[[noreturn]] void EndRun(int status) {
  if (CurrentAttribute != NormalAttribute) {
    SendIntensity(Controls.NormalIntensity, false);
    CurrentAttribute = NormalAttribute;
  }
  // What is held goes out with the handlers as during the run: the last block may be a whole
  // screen, and a stop or a kill meanwhile finds the screen's intensity as it is.
  FlushHeld();
  // From here on a break, a stop or a kill waits for the process to end, which discards it:
  // the drives are flushed and the attribute is put back, whatever comes. The break hook is
  // never undone, so no Ctrl-C can end the run by the signal.
  sigset_t held = HandledSignals(), before;
  sigprocmask(SIG_BLOCK, &held, &before);
  if (IsTerminal && ScreenHigh) WriteControl(Controls.NormalIntensity);  // the held control went nowhere
  // A ^C that the terminal echoed during the last block stands at the end of the screen: the
  // shell's prompt starts a row of its own.
  if (BreakSwallowed && BreakSeen) WriteControl(BreakMark());
  EndProcess(status, EndSignal, before);
}

// Before every output call: a SIGTERM or SIGHUP ends the run before a new line begins, so
// every line written is whole and every entry reported was dealt with.
[[gnu::always_inline]] inline void BeforeOutput() {
  if (EndSignal != 0 && HeldLength == LineStart) [[unlikely]] EndRun(0);
}

// After every output call: a break seen since the last one ends the run. After the interrupt
// key nothing the run held, which would now stand after the echo or the gap, is shown, and the
// run ends the row; a break sent by another process comes after what the run holds.
[[noreturn, gnu::noinline, gnu::cold]] void EndAtBreak() {
  BreakSeen = 0;
  if (BreakSwallowed || (IsTerminal && BreakFromTerminal)) {
    HeldLength = LineStart = ColumnFrom = 0;
    HeldOut = 0;
    MarkCount = 0;
    if (BreakSwallowed) Display = TerminalFd;
  }
  Hold(BreakMark());
  EndLine();
  EndRun(255);
}

// The check itself is inline: every output call makes it.
[[gnu::always_inline]] inline void AfterOutput() {
  if (BreakSeen) [[unlikely]] EndAtBreak();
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

// Sixteen bytes side by side: the compiler's vectors, which every target has in some form.
using Lanes = signed char __attribute__((vector_size(16)));
// Sixteen lanes from Beyond + 16 - count: all ones in the lanes from count on.
constexpr unsigned char Beyond[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Whether every lane below count (at most 16) holds printable ASCII, its own glyph.
[[gnu::always_inline]] inline bool PlainLanes(Lanes v, int count) {
  Lanes past;
  std::memcpy(&past, Beyond + 16 - count, sizeof past);
  Lanes plain = ((v > 0x1F) & (v < 0x7F)) | past;
  std::uint64_t halves[2];
  std::memcpy(halves, &plain, sizeof halves);
  return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// Adds printable ASCII text, most of what is written, to what is held in a few word moves,
// checking it on the way: false, with nothing held, when a byte is not its own glyph, there is
// no room, or the text is longer than 16 bytes. A text of at most 16 bytes is read and put as 16 where readAhead says that its
// storage goes on that far (a ShortText's does); the words are otherwise read only inside the
// text. Bytes put past the held length are not held.
[[gnu::always_inline]] inline bool HoldIfPlain(const unsigned char* text, std::size_t length, bool readAhead) {
  if (Capture != nullptr || HeldLength + 16 > sizeof Held) return false;
  unsigned char* out = reinterpret_cast<unsigned char*>(Held) + HeldLength;
  if (length <= 16 && readAhead) {
    Lanes v;
    std::memcpy(&v, text, 16);
    if (!PlainLanes(v, static_cast<int>(length))) return false;
    std::memcpy(out, &v, 16);
  } else if (length >= 8 && length <= 16) {
    // The first eight and the last eight, which may overlap.
    std::uint64_t words[2];
    std::memcpy(&words[0], text, 8);
    std::memcpy(&words[1], text + length - 8, 8);
    Lanes v;
    std::memcpy(&v, words, 16);
    if (!PlainLanes(v, 16)) return false;
    std::memcpy(out, &words[0], 8);
    std::memcpy(out + length - 8, &words[1], 8);
  } else if (length >= 4 && length < 8) {
    std::uint32_t first, last;
    std::memcpy(&first, text, 4);
    std::memcpy(&last, text + length - 4, 4);
    std::uint64_t words[2] = {first | std::uint64_t{last} << 32, 0};
    Lanes v;
    std::memcpy(&v, words, 16);
    if (!PlainLanes(v, 8)) return false;
    std::memcpy(out, &first, 4);
    std::memcpy(out + length - 4, &last, 4);
  } else if (length < 4) {
    if (length > 0) {
      unsigned char a = text[0], b = text[length / 2], c = text[length - 1];
      std::uint64_t words[2] = {a | std::uint64_t{b} << 8 | std::uint64_t{c} << 16, 0};
      Lanes v;
      std::memcpy(&v, words, 16);
      if (!PlainLanes(v, 3)) return false;
      out[0] = a;
      out[length / 2] = b;
      out[length - 1] = c;
    }
  } else {
    return false;  // a long text: HoldGlyphs holds it whole where it is plain
  }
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

[[gnu::noinline]] void DrawGlyphs(const unsigned char* text, std::size_t length, const GlyphTable& glyphs) {
  HoldGlyphs(text, length, glyphs);
  AfterOutput();
}

// The plain text that most output is takes no call, and so saves no register.
[[gnu::always_inline]] inline void Draw(const unsigned char* text, std::size_t length, const GlyphTable& glyphs,
                                        bool readAhead) {
  BeforeOutput();
  if (!HoldIfPlain(text, length, readAhead)) [[unlikely]] return DrawGlyphs(text, length, glyphs);
  AfterOutput();
}

}  // namespace

void CaptureConsole(std::string* sink) { Capture = sink; }

void SetArguments(const std::vector<std::string>& arguments) { TakeArguments(arguments); }

}  // namespace quillo::platform

using namespace quillo::platform;

namespace quillo::platform {

void StartEarly() {
  static bool started = false;
  if (started) return;
  started = true;
  // Before anything is opened: a closed standard descriptor would be the number of the next
  // file the run opens, and whatever writes to it (the console on 2, a library's last words)
  // would land in an image or a file.
  ErrorStreamClosed = RepairStandardDescriptors();
  // The break is honoured from the first moment: a Ctrl-C before the console is up ends the
  // run at its first output. A run started with SIGINT ignored (a background job of a script)
  // keeps it ignored, as it keeps the others.
  if (!IgnoredAtStart(SIGINT)) quillo::platform::SetAction(SIGINT, OnBreak, HandledSignals());
  for (int signal : EndSignals) HookUnlessIgnored(signal, OnEndSignal);
  for (int signal : FatalSignals) HookUnlessIgnored(signal, OnFatalSignal);
}

}  // namespace quillo::platform

void StartRunTime(int argc, char** argv) {
  StartEarly();
  TakeCommandLine(argc, argv);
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
    TerminalFd = fcntl(Display, F_DUPFD_CLOEXEC, 0);
    NullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Controls = ReadTerminalControls(Display);
    HookUnlessIgnored(SIGTSTP, OnSuspend);
    SetAction(SIGCONT, OnContinue);
    SetBeforeWaiting(WriteWholeLines);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void WriteText(const ShortText& text) { Draw(text.Chars, text.Length, TextGlyphs, true); }

void WriteText(const char* text, std::size_t length) {
  Draw(reinterpret_cast<const unsigned char*>(text), std::min<std::size_t>(length, ShortTextCapacity), TextGlyphs, false);
}

void WriteName(const ShortText& name) { Draw(name.Chars, name.Length, NameGlyphs, true); }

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
  SendClear();
  AfterOutput();
}

void HighIntensity() {
  BeforeOutput();
  if (!(CurrentAttribute & HighIntensityBit)) SendIntensity(Controls.HighIntensity, true);
  CurrentAttribute |= HighIntensityBit;
  AfterOutput();
}

void NormalIntensity() {
  BeforeOutput();
  if (CurrentAttribute != NormalAttribute) SendIntensity(Controls.NormalIntensity, false);
  CurrentAttribute = NormalAttribute;
  AfterOutput();
}

int ArgumentCount() { return static_cast<int>(CommandWords().size()); }

ShortText ArgumentText(int n) {
  if (n == 0) {
    // Only the name part matters to the tool, and it sits at the end.
    const std::string& path = ProgramPath();
    std::size_t keep = std::min<std::size_t>(path.size(), ShortTextCapacity);
    return MakeText(path.data() + path.size() - keep, keep);
  }
  const std::vector<std::string>& words = CommandWords();
  if (n < 0 || static_cast<std::size_t>(n) > words.size()) return ShortText{};
  const std::string& word = words[static_cast<std::size_t>(n - 1)];
  return MakeText(word.data(), word.size());
}

void SetEndOfRun(void (*finish)()) { SetEndOfProcess(finish); }

void EndProgram(int status) { EndRun(status); }

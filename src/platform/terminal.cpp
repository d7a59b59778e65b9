// The console on Linux: the controlling terminal, or standard error without terminal control
// sequences when there is none. Bytes are code page 437 glyphs; only bell, backspace, line
// feed and carriage return act, so no byte of a name reaches the terminal as a control code.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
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

// The bytes sent for each code: the glyph in UTF-8, or the code itself where it acts.
struct GlyphBytes {
  char Bytes[3];
  std::uint8_t Length;
};

constexpr std::array<GlyphBytes, 256> Encoded = [] {
  std::array<GlyphBytes, 256> table{};
  for (int code = 0; code < 256; ++code) {
    char16_t point = (code >= 0x20 && code < 0x7F) ? static_cast<char16_t>(code) : Glyphs[code];
    if (code == 7 || code == 8 || code == 10 || code == 13) point = static_cast<char16_t>(code);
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
}();

constexpr std::uint8_t NormalAttribute = 0x07;

int Display = -1;          // where output goes
bool IsTerminal = false;   // control sequences only on a terminal
std::uint8_t CurrentAttribute = NormalAttribute;
volatile sig_atomic_t BreakSeen = 0;
struct sigaction PreviousBreak {};
bool BreakHooked = false;
std::string* Capture = nullptr;
void (*EndHook)(int) = nullptr;

std::vector<std::string> Words;
std::string ProgramPath;

void OnBreak(int) { BreakSeen = 1; }

// Without a terminal the console is a stream that scripts and logs read by the line: a line
// goes out whole, in one write, when it ends. On a terminal every call is on the screen when
// it returns.
std::string Pending;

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
  WriteOut(Pending.data(), Pending.size());
  Pending.clear();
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
  Pending.append(bytes, length);
  if (lineEnds || Pending.size() >= 4096) FlushLine();
}

void SendControl(const char* sequence) {
  if (IsTerminal && Capture == nullptr) Send(sequence, std::strlen(sequence));
}

[[noreturn]] void EndRun(int status) {
  if (CurrentAttribute != NormalAttribute) {
    SendControl("\x1b[0m");
    CurrentAttribute = NormalAttribute;
  }
  if (BreakHooked) {
    sigaction(SIGINT, &PreviousBreak, nullptr);
    BreakHooked = false;
  }
  FlushLine();
  FlushDrives();
  if (EndHook != nullptr) EndHook(status);
  std::exit(status);
}

// Every output call ends here: a break seen since the last one ends the run.
void AfterOutput() {
  if (!BreakSeen) return;
  BreakSeen = 0;
  Send("^C\r\n", 4, true);
  EndRun(255);
}

void CutIntoWords(const char* argument) {
  const char* p = argument;
  while (*p) {
    while (*p && static_cast<unsigned char>(*p) <= 32) ++p;
    const char* start = p;
    while (*p && static_cast<unsigned char>(*p) > 32) ++p;
    if (p > start) Words.emplace_back(start, p);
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
  Words.clear();
  for (int i = 1; i < argc; ++i) CutIntoWords(argv[i]);
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  ProgramPath = length > 0 ? std::string(path, static_cast<std::size_t>(length))
                           : (argc > 0 && argv[0] ? argv[0] : "");
  for (char& c : ProgramPath)
    if (c == '/') c = '\\';
  // Only the name part matters to the tool, and it sits at the end.
  if (ProgramPath.size() > ShortTextCapacity) ProgramPath.erase(0, ProgramPath.size() - ShortTextCapacity);
}

void StartConsole() {
  CurrentAttribute = NormalAttribute;
  Display = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  IsTerminal = Display >= 0;
  if (!IsTerminal) Display = STDERR_FILENO;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnBreak;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  BreakHooked = sigaction(SIGINT, &action, &PreviousBreak) == 0;
}

void WriteText(const ShortText& text) {
  char buffer[ShortTextCapacity * 3];
  std::size_t used = 0;
  for (int i = 0; i < text.Length; ++i) {
    const GlyphBytes& g = Encoded[text.Chars[i]];
    std::memcpy(buffer + used, g.Bytes, g.Length);
    used += g.Length;
  }
  Send(buffer, used);
  AfterOutput();
}

void WriteText(const char* text) { WriteText(MakeText(text)); }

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

#include "run_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "code_page.h"
#include "test_hooks.h"

namespace quillo::platform {
namespace {

std::vector<std::string> Words;
std::string Program;
void (*EndOfProcess)() = nullptr;
void (*WaitRoutine)() = nullptr;
void (*EndHook)(int) = nullptr;

// The code whose glyph a character is, or -1. ASCII stands for itself and never comes here,
// so the blank that code 0 shows stays a blank and 0 is never produced. Should two codes
// share a glyph, the lower one is taken. The low codes' glyphs count: a typed smiling face is
// code 1.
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

void TakeCommandLine(int argc, char** argv) {
  Words.clear();
  for (int i = 1; i < argc; ++i) CutIntoWords(argv[i]);
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  Program = ToCodePage(length > 0 ? std::string(path, static_cast<std::size_t>(length))
                                  : (argc > 0 && argv[0] ? argv[0] : ""));
  for (char& c : Program)
    if (c == '/') c = '\\';
}

void TakeArguments(const std::vector<std::string>& arguments) {
  Words.clear();
  for (const std::string& argument : arguments) CutIntoWords(argument.c_str());
}

const std::vector<std::string>& CommandWords() { return Words; }
const std::string& ProgramPath() { return Program; }

bool RepairStandardDescriptors() {
  bool errorClosed = false;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDERR_FILENO) errorClosed = true;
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
  return errorClosed;
}

void SetAction(int signal, void (*handler)(int), const sigset_t& mask, int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = mask;
  action.sa_flags = SA_RESTART | flags;
  sigaction(signal, &action, nullptr);
}

void SetAction(int signal, void (*handler)(int, siginfo_t*, void*), const sigset_t& mask) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_mask = mask;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(signal, &action, nullptr);
}

bool IgnoredAtStart(int signal) {
  struct sigaction old {};
  return sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN;
}

void RaiseByDefaultAction(int signal) {
  sigset_t none;
  sigemptyset(&none);
  SetAction(signal, SIG_DFL, none);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
}

void SetBeforeWaiting(void (*routine)()) { WaitRoutine = routine; }

void BeforeWaiting() {
  if (WaitRoutine != nullptr) WaitRoutine();
}

void SetEndOfProcess(void (*finish)()) { EndOfProcess = finish; }
void SetEndHook(void (*hook)(int)) { EndHook = hook; }

void EndProcess(int status, int bySignal, const sigset_t& before) {
  if (EndOfProcess != nullptr) EndOfProcess();
  if (EndHook != nullptr) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    EndHook(status);
  }
  if (bySignal != 0) RaiseByDefaultAction(bySignal);
  std::exit(status);
}

}  // namespace quillo::platform

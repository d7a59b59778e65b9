// The terminal's controls from terminfo (ncurses' low-level library): looked up once when the
// console starts, never while a line is drawn. setupterm only reads the terminal's modes.
#include "terminal_controls.h"

#include <term.h>
#include <termios.h>

namespace quillo::platform {
namespace {

std::string* Sink = nullptr;

int AppendToSink(int c) {
  Sink->push_back(static_cast<char>(c));
  return c;
}

// A capability as it is sent: padding and delays taken out, as tputs does.
std::string Render(const char* capability) {
  std::string text;
  if (capability == nullptr || capability == reinterpret_cast<const char*>(-1)) return text;
  Sink = &text;
  tputs(capability, 1, AppendToSink);
  Sink = nullptr;
  return text;
}

std::string Raw(const char* name) {
  const char* capability = tigetstr(name);
  if (capability == nullptr || capability == reinterpret_cast<const char*>(-1)) return {};
  return capability;
}

}  // namespace

TerminalControls ReadTerminalControls(int fd) {
  TerminalControls controls;
  controls.Index = "\n";
  struct termios modes {};
  bool returns = tcgetattr(fd, &modes) == 0 && (modes.c_oflag & OPOST) && (modes.c_oflag & ONLCR);
  controls.IndexReturns = returns;
  int error = 0;
  if (setupterm(nullptr, fd, &error) != 0) return controls;  // no TERM, or none terminfo knows
  controls.HighIntensity = Render(tigetstr("bold"));
  // The attribute found at start-up may hold a colour: SGR 22 ends high intensity and keeps
  // it, where sgr0 would reset every attribute. A terminal that has colours and whose bold
  // is SGR 1 is an ECMA-48 terminal that knows SGR 22; elsewhere there is no colour to keep.
  if (controls.HighIntensity == "\x1b[1m" && tigetnum("colors") > 0) {
    controls.NormalIntensity = "\x1b[22m";
  } else {
    controls.NormalIntensity = Render(tigetstr("sgr0"));
  }
  // High intensity that cannot be ended is never begun.
  if (controls.NormalIntensity.empty()) controls.HighIntensity.clear();
  controls.Clear = Render(tigetstr("clear"));
  std::string index = Render(tigetstr("ind"));
  if (!index.empty()) controls.Index = index;
  controls.IndexReturns = returns && controls.Index == "\n";
  controls.ColumnAddress = Raw("hpa");
  controls.ParmRight = Raw("cuf");
  return controls;
}

std::string MoveToColumn(const TerminalControls& controls, int column) {
  if (column <= 0) return {};
  if (!controls.ColumnAddress.empty()) return Render(tiparm(controls.ColumnAddress.c_str(), column));
  if (!controls.ParmRight.empty()) return Render(tiparm(controls.ParmRight.c_str(), column));
  return {};
}

}  // namespace quillo::platform

// The terminal's controls from terminfo (ncurses' low-level library): looked up once when the
// console starts, never while a line is drawn. setupterm only reads the terminal's modes. No
// control goes through tputs, which sends padding as NUL bytes or sleeps for it.
#include "terminal_controls.h"

#include <term.h>
#include <termios.h>

namespace quillo::platform {
namespace {

bool IsCapability(const char* capability) {
  return capability != nullptr && capability != reinterpret_cast<const char*>(-1);
}

}  // namespace

std::string WithoutPadding(const char* capability) {
  std::string text;
  if (!IsCapability(capability)) return text;
  for (const char* p = capability; *p != 0; ++p) {
    if (p[0] == '$' && p[1] == '<') {
      // A delay: digits with at most one decimal, then * (per line affected) and / (mandatory)
      // in any order, closed by >. Anything else is text.
      const char* q = p + 2;
      bool digits = false;
      while (*q >= '0' && *q <= '9') q++, digits = true;
      if (*q == '.') {
        ++q;
        while (*q >= '0' && *q <= '9') q++, digits = true;
      }
      while (*q == '*' || *q == '/') ++q;
      if (digits && *q == '>') {
        p = q;
        continue;
      }
    }
    text.push_back(*p);
  }
  return text;
}

namespace {

std::string Render(const char* capability) { return WithoutPadding(capability); }

std::string Raw(const char* name) {
  const char* capability = tigetstr(name);
  if (!IsCapability(capability)) return {};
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
  controls.AutoMargins = tigetflag("am") > 0;
  controls.LateWrap = tigetflag("xenl") > 0;
  return controls;
}

std::string MoveToColumn(const TerminalControls& controls, int column) {
  if (column <= 0) return {};
  if (!controls.ColumnAddress.empty()) return Render(tiparm(controls.ColumnAddress.c_str(), column));
  if (!controls.ParmRight.empty()) return Render(tiparm(controls.ParmRight.c_str(), column));
  return {};
}

}  // namespace quillo::platform

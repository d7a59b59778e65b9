// The control strings the console sends to a terminal, taken from the terminfo database for
// the terminal that TERM names. Each is empty where the terminal has no such control, and the
// console then writes plain text: no intensity, no clearing.
#pragma once

#include <string>

namespace quillo::platform {

struct TerminalControls {
  std::string HighIntensity;    // `bold`
  std::string NormalIntensity;  // SGR 22 where `bold` is SGR 1 on a colour terminal, else `sgr0`
  std::string Clear;            // `clear`: blank screen, cursor home
  std::string Index;            // `ind`: one row down, scrolling at the bottom; a line feed if none
  // Whether Index is a line feed that the terminal's output processing (OPOST with ONLCR, as
  // set by default) turns into CR LF: the column is then lost and MoveToColumn puts it back.
  bool IndexReturns = false;
  std::string ColumnAddress;    // `hpa`, with its parameter; empty without one
  std::string ParmRight;        // `cuf`, with its parameter; empty without one
  // How the cursor goes past the right edge: it wraps (`am`), and only at the next glyph
  // (`xenl`). A terminal that terminfo does not know is taken to do as most do, both.
  bool AutoMargins = true;
  bool LateWrap = true;
};

// The capability with its padding ($<5>, $<2*/>) taken out: a delay is never sent as pad
// bytes nor slept for.
std::string WithoutPadding(const char* capability);

// Reads the controls for the terminal on fd; all empty (Index a line feed) when TERM is unset or
// unknown. Reads the terminal's modes and changes none.
TerminalControls ReadTerminalControls(int fd);

// The control that moves the cursor from the left column to the column (from 0); empty when the
// terminal has none, or for column 0.
std::string MoveToColumn(const TerminalControls& controls, int column);

}  // namespace quillo::platform

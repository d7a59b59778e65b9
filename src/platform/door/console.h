// The console and run-time services: output to the display, the text attribute, the command
// line and the end of the process. A line is on the screen when it ends (on a terminal it is
// written then, in one piece); a Ctrl-C seen since the last output call ends the run there
// with status 255, after "^C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "short_text.h"

// Records the command line, in code page 437; first call of every run. Standard input,
// output and error are open when it returns (on /dev/null where they were closed).
void StartRunTime(int argc, char** argv);

// Opens the display; second call of every run.
void StartConsole();

// The tool's own texts: codes 7, 8, 10 and 13 act, every other code is drawn as its glyph.
void WriteText(const ShortText& text);
// The first length bytes of the text (at most 255).
void WriteText(const char* text, std::size_t length);
// Inline, so that the length of a text known when the tool is built costs nothing.
inline void WriteText(const char* text) { WriteText(text, std::strlen(text)); }
// A name as the drive gave it: every code is drawn as its glyph, none acts. A damaged or
// hostile image can hold bell, backspace, line feed or carriage return in a name.
void WriteName(const ShortText& name);
void WriteNumber(std::uint32_t number);
void WriteLineEnd();

void ClearScreen();
void HighIntensity();
void NormalIntensity();

// The number of words on the command line.
int ArgumentCount();

// n from 1: the n-th word, empty beyond the last; 0: the program's own path in DOS form.
ShortText ArgumentText(int n);

// The routine the end of the run calls, whatever ends it (EndProgram, a Ctrl-C, a SIGTERM or
// a SIGHUP): after the display's last output, with every signal that would end or stop the run
// held until the process is gone. Null: none is called.
void SetEndOfRun(void (*finish)());

// Ends the process with the status as exit code.
[[noreturn]] void EndProgram(int status);

// The console and run-time services: output to the display, the text attribute, the command
// line and the end of the process. Each output call is on the screen when it returns; a
// Ctrl-C seen since the last one ends the run there with status 255, after "^C".
#pragma once

#include <cstdint>

#include "short_text.h"

// Records the command line; first call of every run.
void StartRunTime(int argc, char** argv);

// Opens the display; second call of every run.
void StartConsole();

void WriteText(const ShortText& text);
void WriteText(const char* text);
void WriteNumber(std::uint32_t number);
void WriteLineEnd();

void ClearScreen();
void HighIntensity();
void NormalIntensity();

// The number of words on the command line.
int ArgumentCount();

// n from 1: the n-th word, empty beyond the last; 0: the program's own path in DOS form.
ShortText ArgumentText(int n);

// Ends the process with the status as exit code.
[[noreturn]] void EndProgram(int status);

#pragma once

// What the driver and the CI step do before a run, and how they complain:
// one line on standard error, named by the program.

#include <string_view>

#include "error.hpp"

// Names the program in its complaints ("test", "step"); `name` must live
// for the whole run.
void setProgramName(const char* name);

// Writes "NAME: " `message` ": " `reason` as one line on standard error.
// Allocates nothing, so it serves when memory has run out.
void complain(std::string_view message, std::string_view reason);
// Writes "NAME: " `line` as one line on standard error.
void complain(std::string_view line);

// Runs `body` as a program's main. Nothing is thrown on purpose, and memory
// running out ends the run in a line of its own; whatever the library still
// throws ends it with a line, and status 1, rather than an abort.
int runGuarded(int (*body)(int, const char* const[]), int argc, const char* const argv[]);

// Catches the stop signals and SIGCHLD (see stop_signals.hpp). The result is
// what failed, already complained of.
Error prepareProcess();

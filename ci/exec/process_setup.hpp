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

// Ends the run with a line when memory runs out, gives SIGCHLD its default
// action back and catches the stop signals. The result is what failed,
// already complained of.
Error prepareProcess();

#pragma once

// Runs one external program to its end: looked up on PATH, started with no
// shell between, its output read (see child_output.hpp), and reaped.

#include <initializer_list>

#include "child_limits.hpp"
#include "child_output.hpp"
#include "error.hpp"
#include "output_buffer.hpp"

// How a child run ended.
struct ChildResult {
  // Absent on exit status 0; otherwise why the program was not started, how
  // it ended, or what failed while collecting its output.
  Error error;
  // A stop signal had arrived before the child could start, so nothing ran
  // and there is nothing to report.
  bool skipped = false;
  // The program was executed; false when it was not found, refused or
  // could not be started.
  bool started = false;
  // Its time limit ran out, and it was ended.
  bool timedOut = false;
};

// Runs the program `name`, looked up on the driver's PATH, with argument 0
// set to `name` and `args` after it; no shell is involved. The child gets the
// driver's environment and working directory, the null device as standard
// input, and two pipes: what it writes to standard output is appended to
// `out`, what it writes to standard error is read and thrown away. Returns
// once the child has been reaped and its pipes read: to their end, however
// long that takes, or once a stop signal has arrived, to what they held
// when the child exited. While the child runs, a SIGTERM that the driver
// receives is passed on to it (see stop_signals.hpp).
//
// When `out` cannot grow, the rest of the output goes through `relay`, if
// there is one; without one, the rest is read and dropped, and the result
// says so. Nothing that fails while collecting closes a pipe before its end,
// so the child always runs to its end, unless `limits` set it a time limit.
ChildResult runChild(const char* name, std::initializer_list<const char*> args, OutputBuffer& out,
                     Relay* relay = nullptr, const ChildLimits& limits = {});

#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include "error.hpp"
#include "output_buffer.hpp"

// Where a child's standard output goes once memory cannot hold more of it.
// Then `head` and what was collected are written to `fd`, and everything the
// child writes after that follows as it arrives, through a fixed buffer, so
// nothing is lost however little memory there is.
struct Relay {
  int fd = -1;
  std::span<const std::string_view> head;  // at most 7 pieces, written before the collected bytes
  bool started = false;                    // set once the head has gone out
  int writeErrno = 0;                      // errno of a write to `fd` that failed; the relay stopped there
};

// Runs the program `name`, looked up on the driver's PATH, with argument 0
// set to `name` and `args` after it; no shell is involved. The child gets the
// driver's environment and working directory, the null device as standard
// input, and two pipes: what it writes to standard output is appended to
// `out`, what it writes to standard error is read and thrown away. Returns
// once both pipes have reached end of file and the child has been reaped,
// however long that takes. While the child runs, a SIGTERM that the driver
// receives is passed on to it (see stop_signals.hpp).
//
// When `out` cannot grow, the rest of the output goes through `relay`, if
// there is one; without one, the rest is read and dropped, and the result
// says so. Nothing that fails while collecting closes a pipe before its end,
// so the child always runs to its end.
//
// The result is absent on exit status 0; otherwise it says why the program
// was not started, how it ended, or what failed while collecting its output.
Error runChild(const char* name, std::initializer_list<const char*> args, OutputBuffer& out,
               Relay* relay = nullptr);

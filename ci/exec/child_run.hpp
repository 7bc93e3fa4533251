#pragma once

#include <initializer_list>

#include "error.hpp"
#include "output_buffer.hpp"

// Runs the program `name`, looked up on the driver's PATH, with argument 0
// set to `name` and `args` after it; no shell is involved. The child gets the
// driver's environment and working directory, the null device as standard
// input, and two pipes: what it writes to standard output is appended to
// `out`, what it writes to standard error is read and thrown away. Returns
// once both pipes have reached end of file and the child has been reaped,
// however long that takes.
//
// The result is absent on exit status 0; otherwise it says why the program
// was not started, how it ended, or what failed while collecting its output.
Error runChild(const char* name, std::initializer_list<const char*> args, OutputBuffer& out);

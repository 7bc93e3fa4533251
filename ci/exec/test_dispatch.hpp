#pragma once

#include <string>

#include "error.hpp"
#include "output_buffer.hpp"

// Runs the tree's test script for the test `name` under python3, handing it
// `flagString`, "#" and the name in one argument, and writes the report line
// "test" NAME ":" OUTPUT to `reportFd`. How the script ended is not looked
// at. `out` is scratch space, reused from one test to the next. When a stop
// signal came before the script could start, nothing runs and no line is
// written. The result is a failure to write the line.
Error dispatchTest(const std::string& name, const std::string& flagString, OutputBuffer& out, int reportFd);

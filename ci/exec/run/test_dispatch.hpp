#pragma once

#include <cstddef>
#include <string>

#include "error.hpp"
#include "output_buffer.hpp"
#include "report_line.hpp"

// One test of the run: its place in the list of names, and the name.
struct TestName {
  std::size_t index = 0;
  const std::string& name;
};

// The argument the test script gets for `name`: the flag word, "#" and
// the name.
std::string testArgument(const std::string& flagString, const std::string& name);

// Runs the tree's test script for the test `test` under python3, handing
// it `flagString`, "#" and the name in one argument, and writes the report
// line "test" NAME ":" OUTPUT to `report`. How the script ended is not
// looked at. `out` is scratch space, reused from one test to the next.
// When a stop signal came before the script could start, nothing runs and
// no line is written. The result is a failure to write the line.
Error dispatchTest(TestName test, const std::string& flagString, OutputBuffer& out, Report& report);

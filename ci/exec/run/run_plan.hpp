#pragma once

// The whole order of the driver's run: the update when asked, the list
// line, then one test after another.

#include "command_line.hpp"
#include "error.hpp"
#include "report_line.hpp"

// Writes the list line: "test :" and the names as a list.
Error writeListLine(const CommandLine& line, Report& report);

// Runs `line`'s plan, writing every report line to `report`. Stops when a
// report line cannot be written to standard output: going on would run
// tests whose results nobody can see. A stop signal ends it too, once the
// line of the child that was running is out (or as far as its reader took
// it): no further line and no further child follows. The result is the
// failed write.
Error runPlan(const CommandLine& line, Report& report);

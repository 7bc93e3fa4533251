#pragma once

// The whole order of a run: the update when asked, the list line, then one
// test after another. The driver's main and the CI step's both run it.

#include "command_line.hpp"
#include "error.hpp"
#include "report_line.hpp"
#include "run_observer.hpp"

// Runs `line`'s plan, writing every report line to `report`, and tells
// `observer`, when there is one, what each child did. Stops when a report
// line cannot be written to standard output: going on would run tests whose
// results nobody can see. A stop signal ends it too, once the line of the
// child that was running is out (or as far as its reader took it): no
// further line and no further child follows; and so does an observer that
// says the run goes no further. The result is the failed write.
Error runPlan(const CommandLine& line, Report& report, RunObserver* observer = nullptr);

#pragma once

// The CI step's tests, run up to a number of them at once, with the report
// still the driver's byte for byte: each test's line goes out in the
// names' order when its turn comes. The test whose turn it is is read as
// the driver reads its one test, its line written in one piece as soon as it
// is complete, or relayed where memory cannot hold it; the others' output
// waits, in memory up to a budget that all of them share and then each in an
// unnamed file of its own (see Spool).

#include <cstddef>
#include <string>
#include <vector>

#include "error.hpp"
#include "progress.hpp"
#include "report_line.hpp"
#include "run_observer.hpp"
#include "settings.hpp"
#include "test_source.hpp"

struct Scheduling {
  std::size_t jobs = 1;                              // how many tests may run at once
  std::string spoolFolder = "/tmp";                  // where waiting output goes beyond the budget
  std::size_t waitingRoom = std::size_t{64} << 20U;  // the memory all waiting output may take
  Progress* progress = nullptr;                      // a status line to keep up, or none
  const Settings* settings = nullptr;                // groups of tests, at most so many of each at once
  TestSource* source = nullptr;  // adds tests to the names as they go, if not all are given
};

// Runs the test script for each of `names` in order of starting, as the
// driver runs it, with `flagString`, and at most `scheduling.jobs` at once;
// `observer` sets each test's limits, is told of each try as it ends (in
// whatever order they end) and may have it run again, and is asked before
// each test whether the run goes on. Writes each test's line to `report` in
// the names' order.
//
// A stop signal, once it has come, is passed on to every running test and
// starts nothing more; each running test's line is written in order once it
// has ended. A line that cannot be written starts nothing more either: the
// running tests are let finish and no further line is written, and the
// result is that failure. A test that cannot be started for want of
// processes or descriptors waits for a running one to end, and fails with
// its reason only when none is running.
Error runTests(const std::vector<std::string>& names, const std::string& flagString, Report& report,
               RunObserver& observer, const Scheduling& scheduling);

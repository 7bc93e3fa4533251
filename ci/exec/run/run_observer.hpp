#pragma once

// What a run tells whoever watches it, child by child: the CI step uses it
// for its verdicts; the driver watches nothing and pays nothing for it.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "child_limits.hpp"
#include "error.hpp"

// One child that ran to its end: the update, or one test.
struct ChildRecord {
  bool update = false;              // the compiler update, rather than a test
  std::size_t index = 0;            // the test's place in the run's list of names
  std::string_view name;            // the test's name; empty for the update
  bool started = false;             // the program was executed; false when it could not be
  const Error& error;               // how it ended, or why it did not start, as the update line says it
  std::string_view output;          // what was collected of its standard output, or its start
  std::size_t outputBytes = 0;      // all that it wrote to standard output
  bool relayed = false;             // memory could not hold it all: `output` is its start only
  Limit limit = Limit::none;        // the time limit that ran out and ended it, if one did
  bool leaked = false;              // once it had exited, helpers held its output past the leak timeout
  std::chrono::nanoseconds time{};  // from the start to the reap
};

// Watches a run, and steers it: asked how each child is to run, told of
// every child once it has been reaped and before its report line is
// written, and asked before each test starts whether the run goes on. A
// child that a stop kept from starting is not told of.
class RunObserver {
 public:
  RunObserver() = default;
  RunObserver(const RunObserver&) = delete;
  RunObserver& operator=(const RunObserver&) = delete;
  virtual ~RunObserver() = default;

  // Just before a child starts, the update or the test at `index`: its
  // limits, which must outlive its run.
  virtual const ChildLimits& starting(bool update, std::size_t index) = 0;
  // Once it has been reaped. True when the test is to run again at once:
  // its report line is then not written. Never asked of the update, nor of
  // a test whose output was relayed, whose line is out already.
  virtual bool ended(const ChildRecord& record) = 0;
  // Before each test: false ends the run there.
  virtual bool goOn() = 0;
};

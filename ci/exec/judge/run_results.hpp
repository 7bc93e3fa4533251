#pragma once

// What a run came to, as its closing lines and its summary tell it: the
// step keeps it as its tests decide, and a gate gathers it from the
// shards' files. Tests are known by their index in the run's names.

#include <cstddef>
#include <string>
#include <vector>

#include "test_case.hpp"
#include "verdict.hpp"

// A test that did not pass.
struct NotPassed {
  std::size_t index = 0;
  Verdict verdict;
  double seconds = 0;     // of all its tries
  std::size_t tries = 1;  // how many it had
};

// A test that passed only on a later try.
struct Flaky {
  std::size_t index = 0;
  std::size_t tries = 0;    // the try that passed
  std::string firstReason;  // why the first did not
  double seconds = 0;
};

// A test's time, for the slowest.
struct TestTime {
  double seconds = 0;
  std::size_t index = 0;
};

struct RunResults {
  SuiteCounts counts;                // the tests'
  std::size_t passed = 0;            // flaky ones included
  std::vector<NotPassed> notPassed;  // failed, or in error
  std::vector<Flaky> flaky;
  std::vector<std::size_t> leaky;  // whose helpers held their output past their end
  std::vector<TestTime> slowest;   // slowest first, at most ten
  std::vector<TestTime> slow;      // of those that ran past their slow time, the same
  Verdict update;                  // skipped when no update ran
  std::string leakText;            // what a leaky test is told

  // Keeps the test among the slowest, if it is; with `slow`, among the
  // slow ones too.
  void noteTime(double seconds, std::size_t index, bool wasSlow = false);
  // Puts the lists in the order of the names, as tests may decide out of it.
  void sort();
};

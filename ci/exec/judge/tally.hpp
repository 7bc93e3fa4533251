#pragma once

// What the CI step keeps of a run while it goes, and how it steers it. Each
// child is judged as soon as it has ended; a test that did not pass may be
// run again, and once a try decides, its case goes to the record (the JUnit
// file) at once. After that only what the closing lines need is kept, so the
// step's memory does not grow with the tests that pass.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_names.hpp"
#include "child_limits.hpp"
#include "run_observer.hpp"
#include "run_results.hpp"
#include "settings.hpp"
#include "step_options.hpp"
#include "test_case.hpp"
#include "verdict.hpp"

// What the step was asked for that bears on the run.
struct Steering {
  std::string_view passWord;
  bool scriptPresent = true;  // ./ci/grpc/call.py exists
  bool update = false;        // -u was given
  std::optional<Seconds> timeout;
  Seconds grace;
  std::optional<Seconds> runTimeout;
  Seconds leakTimeout;
  bool leakFails = false;
  std::size_t retries = 0;
  std::optional<std::size_t> maxFail;
  Seconds slow{"60", 60};
  const Settings* settings = nullptr;  // what a settings file sets by name, if one was read
};

// Told of each test as it decides, for a progress line.
class TestEnds {
 public:
  TestEnds() = default;
  TestEnds(const TestEnds&) = delete;
  TestEnds& operator=(const TestEnds&) = delete;
  virtual ~TestEnds() = default;
  virtual void decided(bool passed) = 0;
};

class Tally : public RunObserver {
 public:
  using Clock = ChildLimits::Clock;

  // `names` are the run's; `positions` their places in the whole list (empty
  // when they are the whole list), for `caseNames`; `record` is null when no
  // JUnit file is written. The run began at `started`.
  Tally(const std::vector<std::string>& names, const std::vector<std::size_t>& positions,
        const CaseNames& caseNames, Steering steering, CaseRecord* record, Clock::time_point started);

  const ChildLimits& starting(bool update, std::size_t index) override;
  bool ended(const ChildRecord& record) override;
  bool goOn() override;

  // Tells `ends` of each test as it decides.
  void tell(TestEnds* ends) { ends_ = ends; }

  // The tests that were never told of did not run, because of `cause`; nor
  // did the update, when it was asked for and never told of.
  void notRun(const std::string& cause);

  // The run fails for `why`, which no test's case says: a case of its own
  // says it, so that a reader of the record never sees a green run.
  void runFailed(std::string_view why);

  // Why the run ended before its last test, by the step's own choice: the
  // run's time limit, or too many tests that did not pass; empty otherwise.
  [[nodiscard]] const std::string& cause() const { return cause_; }

  // What the run came to so far.
  [[nodiscard]] const RunResults& results() const { return results_; }
  // Puts the results' lists in the order of the names.
  void sort() { results_.sort(); }
  // The record's counts: the tests', and the run's own case, when it has one.
  [[nodiscard]] SuiteCounts recordCounts() const;
  // The tests that were never told of, in order: they did not run.
  [[nodiscard]] std::vector<std::size_t> unrun() const;

 private:
  void write(const TestCase& testcase);
  [[nodiscard]] std::string caseName(std::size_t index) const;

  const std::vector<std::string>& names_;
  const std::vector<std::size_t>& positions_;
  const CaseNames& caseNames_;
  Steering steering_;
  CaseRecord* record_;
  std::optional<Clock::time_point> runDeadline_;

  // What is kept of a test, or the update, from its first try's start
  // until a try decides.
  struct InFlight {
    explicit InFlight(std::size_t cap) : errors(cap) {}
    KeptErrors errors;
    ChildLimits limits;
    std::string started;            // when the first try started, ISO 8601
    std::vector<EarlierTry> tries;  // the tries that did not pass, before the next
    double triedSeconds = 0;        // their time
    // What holds for this test: the run's, or what a settings file sets
    // for its name.
    std::optional<Seconds> timeout;
    Seconds leakTimeout;
    std::size_t retries = 0;
    bool slow = false;  // a try ran past its slow time
  };
  // Sets what holds for the test at `index` in `test`, and its limits.
  void settle(InFlight& test, bool update, std::size_t index) const;
  InFlight& inFlight(bool update, std::size_t index);
  // The entry of the test at `index`, or the end.
  std::vector<std::pair<std::size_t, std::unique_ptr<InFlight>>>::iterator find(std::size_t index);

  // What is in flight, by the test's place (the update's is the largest
  // there is): as few as run at once, so a list serves; each on its own, so
  // that what a child was given stays where it is while others come and go.
  std::vector<std::pair<std::size_t, std::unique_ptr<InFlight>>> inFlight_;
  std::vector<std::unique_ptr<InFlight>> spare_;  // for later tests
  TestEnds* ends_ = nullptr;

  RunResults results_;
  std::size_t runErrors_ = 0;  // the run's own cases
  std::vector<bool> told_;     // by index: the test decided
  bool updateTold_ = false;
  std::string cause_;
};

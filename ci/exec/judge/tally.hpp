#pragma once

// What the CI step keeps of a run while it goes: each child is judged as
// soon as it has ended and its testcase goes to the JUnit file at once;
// after that only what the closing lines need is kept, so the step's memory
// does not grow with the tests that pass.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "case_names.hpp"
#include "junit.hpp"
#include "run_observer.hpp"
#include "verdict.hpp"

// A test that did not pass, by its place in the run's list of names.
struct NotPassed {
  std::size_t index = 0;
  Verdict verdict;
};

// How the step judges: the pass word, whether the tree has its script, and
// whether an update was asked for.
struct Judging {
  std::string_view passWord;
  bool scriptPresent = true;
  bool update = false;
};

class Tally : public RunObserver {
 public:
  // `names` are the run's; `positions` their places in the whole list (empty
  // when they are the whole list), for `caseNames`; `junit` is null when no
  // JUnit file is written.
  Tally(const std::vector<std::string>& names, const std::vector<std::size_t>& positions,
        const CaseNames& caseNames, Judging judging, JunitStream* junit);

  void ended(const ChildRecord& record) override;

  // The tests that were never told of did not run, because of `cause`; nor
  // did the update, when it was asked for and never told of.
  void notRun(const std::string& cause);

  [[nodiscard]] const SuiteCounts& counts() const { return counts_; }
  [[nodiscard]] const std::vector<NotPassed>& notPassed() const { return notPassed_; }
  // The update's verdict; skipped when no update ran.
  [[nodiscard]] const Verdict& update() const { return update_; }
  // How many tests ran; those after them did not.
  [[nodiscard]] std::size_t ran() const { return ran_; }
  // The tests that passed.
  [[nodiscard]] std::size_t passed() const { return passed_; }

 private:
  void write(const JunitCase& testcase);

  const std::vector<std::string>& names_;
  const std::vector<std::size_t>& positions_;
  const CaseNames& caseNames_;
  Judging judging_;
  JunitStream* junit_;
  SuiteCounts counts_;
  std::vector<NotPassed> notPassed_;
  Verdict update_;
  std::size_t ran_ = 0;
  std::size_t passed_ = 0;
  bool updateTold_ = false;
};

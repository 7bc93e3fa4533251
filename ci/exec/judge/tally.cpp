#include "tally.hpp"

#include <algorithm>

#include "step_summary.hpp"
#include "stop_signals.hpp"

namespace {

JunitCase unrunCase(std::string_view classname, std::string_view name, std::string_view message) {
  JunitCase testcase;
  testcase.classname = classname;
  testcase.name = name;
  testcase.outcome = Outcome::skipped;
  testcase.message = message;
  return testcase;
}

std::chrono::nanoseconds fromSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The most of standard error kept for a test's JUnit testcase; what is
// written of it is cut at keptOutput after escaping.
constexpr std::size_t keptErrors = std::size_t{1} << 20U;

constexpr std::size_t slowestKept = 10;

}  // namespace

Tally::Tally(const std::vector<std::string>& names, const std::vector<std::size_t>& positions,
             const CaseNames& caseNames, Steering steering, JunitStream* junit, Clock::time_point started)
    : names_(names),
      positions_(positions),
      caseNames_(caseNames),
      steering_(std::move(steering)),
      junit_(junit),
      errors_(keptErrors) {
  if (steering_.runTimeout) {
    runDeadline_ = started + fromSeconds(steering_.runTimeout->value);
  }
  // A time limit ends a test with its helpers: each test then leads a
  // process group of its own.
  limits_.ownGroup = steering_.timeout || steering_.runTimeout;
  limits_.grace = fromSeconds(steering_.grace.value);
  limits_.errors = &errors_;
}

std::string Tally::caseName(std::size_t index) const {
  return caseNames_.nameAt(positions_.empty() ? index : positions_[index], names_[index]);
}

const ChildLimits& Tally::starting(bool update) {
  errors_.clear();
  const Clock::time_point now = Clock::now();
  limits_.deadline = runDeadline_;
  runLimitBinds_ = runDeadline_.has_value();
  if (steering_.timeout && !update) {
    const Clock::time_point own = now + fromSeconds(steering_.timeout->value);
    if (!runDeadline_ || own < *runDeadline_) {
      limits_.deadline = own;
      runLimitBinds_ = false;
    }
  }
  if (tries_.empty()) {
    tryStarted_ = isoTime(std::chrono::system_clock::now());
  }
  return limits_;
}

void Tally::write(const JunitCase& testcase) {
  counts_.add(testcase.outcome);
  counts_.seconds += testcase.seconds;
  if (junit_ != nullptr) {
    junit_->add(testcase);
  }
}

void Tally::noteTime(double seconds, std::size_t index) {
  const auto slower = [](const TestTime& a, const TestTime& b) { return a.seconds > b.seconds; };
  if (slowest_.size() == slowestKept && seconds <= slowest_.back().seconds) {
    return;
  }
  const TestTime entry{seconds, index};
  slowest_.insert(std::upper_bound(slowest_.begin(), slowest_.end(), entry, slower), entry);
  if (slowest_.size() > slowestKept) {
    slowest_.pop_back();
  }
}

bool Tally::ended(const ChildRecord& record) {
  const std::string errorLine = record.output.empty() ? errors_.lastLine() : std::string();
  const std::string limit = !record.timedOut ? std::string()
                            : runLimitBinds_
                                ? "the run's time limit of " + steering_.runTimeout->text + " s was reached"
                                : "timed out after " + steering_.timeout->text + " s";
  Verdict verdict = judge(record, {steering_.passWord, steering_.scriptPresent, errorLine, limit});
  const double seconds = std::chrono::duration<double>(record.time).count();
  if (record.timedOut && runLimitBinds_) {
    cause_ = limit;
  }
  const bool retryable = verdict.outcome == Outcome::failed && record.started && !record.update &&
                         cause_.empty() && stopSignal() == 0;
  if (retryable && record.relayed && steering_.retries > tries_.size()) {
    verdict.reason = capped(verdict.reason +
                            "; not retried: its output went beyond what memory held, and "
                            "was written as it came");
  }
  const std::string name = record.update ? "update" : caseName(record.index);
  JunitCase testcase{.classname = record.update ? "ci.update" : "ci",
                     .name = name,
                     .seconds = triedSeconds_ + seconds,
                     .timestamp = tryStarted_,
                     .outcome = verdict.outcome,
                     .message = verdict.reason,
                     .type = verdict.type,
                     .ran = true,
                     .output = record.output,
                     .relayed = record.relayed,
                     .errors = errors_.start(),
                     .errorBytes = errors_.total(),
                     .lastSeconds = seconds,
                     .earlier = tries_};
  if (retryable && !record.relayed && tries_.size() < steering_.retries) {
    testcase.seconds = seconds;
    tries_.push_back(keptTry(testcase));
    triedSeconds_ += seconds;
    return true;
  }
  write(testcase);
  const std::size_t tries = tries_.size() + 1;
  if (record.update) {
    update_ = std::move(verdict);
    updateTold_ = true;
  } else {
    ran_ = record.index + 1;
    noteTime(testcase.seconds, record.index);
    if (verdict.outcome == Outcome::passed) {
      ++passed_;
      if (tries > 1) {
        flaky_.push_back({record.index, tries, tries_.front().message, testcase.seconds});
      }
    } else {
      notPassed_.push_back({record.index, std::move(verdict), testcase.seconds, tries});
    }
  }
  tries_.clear();
  triedSeconds_ = 0;
  return false;
}

bool Tally::goOn() {
  if (!cause_.empty()) {
    return false;
  }
  if (steering_.maxFail && notPassed_.size() >= *steering_.maxFail) {
    cause_ =
        withCommas(notPassed_.size()) + (notPassed_.size() == 1 ? " test had" : " tests had") + " failed";
    return false;
  }
  if (runDeadline_ && Clock::now() >= *runDeadline_) {
    cause_ = "the run's time limit of " + steering_.runTimeout->text + " s was reached";
    return false;
  }
  return true;
}

void Tally::notRun(const std::string& cause) {
  const std::string message = "not run: " + cause;
  if (steering_.update && !updateTold_) {
    update_ = {Outcome::skipped, message, ""};
    write(unrunCase("ci.update", "update", message));
  }
  for (std::size_t i = ran_; i < names_.size(); ++i) {
    write(unrunCase("ci", caseName(i), message));
  }
}

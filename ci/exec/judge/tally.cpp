/*
 * Follows each test, and the update, from its first try to its verdict, and gathers the run's
 * results. starting() hands out the limits for a try, and ended() judges the finished try: it
 * either keeps it for another try or writes the testcase and files the result. State for a test
 * under way lives in an InFlight entry, which is reused for later tests once its own is decided.
 * goOn() says whether the run may continue and fixes the cause if not; notRun() then accounts for
 * whatever has no verdict.
 */
#include "tally.hpp"

#include <algorithm>
#include <limits>

#include "numbers.hpp"
#include "stop_signals.hpp"

namespace {

// Sets no timestamp and no times, as nothing was started.
TestCase unrunCase(std::string_view classname, std::string_view name, std::string_view message) {
  TestCase testcase;
  testcase.classname = classname;
  testcase.name = name;
  testcase.outcome = Outcome::skipped;
  testcase.message = message;
  return testcase;
}

std::chrono::nanoseconds fromSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The most of standard error kept for a test's case; what is written of it
// is cut at keptOutput after escaping.
constexpr std::size_t keptErrors = std::size_t{1} << 20U;

// The update has no index among the names, so it is filed under a value that no index into a
// vector reaches.
constexpr std::size_t updateKey = std::numeric_limits<std::size_t>::max();

}  // namespace

void SuiteCounts::add(Outcome outcome) {
  // A passed outcome raises `tests` alone; passes are counted apart, in RunResults.
  ++tests;
  failures += outcome == Outcome::failed ? 1 : 0;
  errors += outcome == Outcome::error ? 1 : 0;
  skipped += outcome == Outcome::skipped ? 1 : 0;
}

Tally::Tally(const std::vector<std::string>& names, const std::vector<std::size_t>& positions,
             const CaseNames& caseNames, Steering steering, CaseRecord* record, Clock::time_point started)
    : names_(names),
      positions_(positions),
      caseNames_(caseNames),
      steering_(std::move(steering)),
      record_(record),
      told_(names.size(), false) {
  // Measured from the start the caller gives, not from when the tally is built.
  if (steering_.runTimeout) {
    runDeadline_ = started + fromSeconds(steering_.runTimeout->value);
  }
  results_.leakText = "it exited, and " + steering_.leakTimeout.text +
                      " s later helpers it left still held its output; they were ended";
}

std::string Tally::caseName(std::size_t index) const {
  // In a sharded run, `index` counts within the shard and `positions_` leads back to the whole
  // list: with shard 2/5, index 1 is position 6. Without positions the two are the same.
  return caseNames_.nameAt(positions_.empty() ? index : positions_[index], names_[index]);
}

std::vector<std::pair<std::size_t, std::unique_ptr<Tally::InFlight>>>::iterator Tally::find(
    std::size_t index) {
  return std::find_if(inFlight_.begin(), inFlight_.end(),
                      [index](const auto& entry) { return entry.first == index; });
}

Tally::InFlight& Tally::inFlight(bool update, std::size_t index) {
  const std::size_t key = update ? updateKey : index;
  const auto found = find(key);
  if (found != inFlight_.end()) {
    return *found->second;
  }
  std::unique_ptr<InFlight> kept;
  if (!spare_.empty()) {
    kept = std::move(spare_.back());
    spare_.pop_back();
  } else {
    // These limits are the same for all tests, so they are set once and outlast reuse; settle()
    // sets the rest each time. The entry is held by pointer, so `limits.errors` and the reference
    // that starting() returns stay good when the vector grows.
    kept = std::make_unique<InFlight>(keptErrors);
    // Each test leads a process group of its own, so that it ends with
    // its helpers: at a limit, after a stop's grace, and when it is done.
    kept->limits.ownGroup = true;
    kept->limits.runDeadline = runDeadline_;
    kept->limits.errors = &kept->errors;
  }
  settle(*kept, update, index);
  inFlight_.emplace_back(key, std::move(kept));
  return *inFlight_.back().second;
}

void Tally::settle(InFlight& test, bool update, std::size_t index) const {
  TestSettings set;
  // The update takes no settings of its own, so `set` stays empty and the step-wide values apply
  // below.
  if (steering_.settings != nullptr && !update) {
    set = steering_.settings->forTest(names_[index]);
  }
  // The update has no time limit of its own; a test's own setting comes before the step-wide one.
  test.timeout = update ? std::nullopt : set.timeout ? set.timeout : steering_.timeout;
  test.leakTimeout = set.leakTimeout.value_or(steering_.leakTimeout);
  test.retries = set.retries.value_or(steering_.retries);
  ChildLimits& limits = test.limits;
  limits.grace = fromSeconds(set.grace.value_or(steering_.grace).value);
  limits.stopGrace = limits.grace;
  // A reused entry still holds the last test's limits, so each optional one is reset before it is
  // set.
  limits.timeout.reset();
  if (test.timeout) {
    limits.timeout = fromSeconds(test.timeout->value);
  }
  // With a limit in time, helpers that hold the output once the test has
  // exited are given the leak timeout; without one, the driver's wait for
  // the whole output stands.
  limits.leakTimeout.reset();
  if (test.timeout || steering_.runTimeout) {
    limits.leakTimeout = fromSeconds(test.leakTimeout.value);
  }
  limits.slow.reset();
  if (!update) {
    limits.slow = fromSeconds(set.slow.value_or(steering_.slow).value);
  }
}

const ChildLimits& Tally::starting(bool update, std::size_t index) {
  InFlight& test = inFlight(update, index);
  // Standard error is kept per try, so what the last try wrote must go.
  test.errors.clear();
  // A later try leaves the time alone: the testcase's timestamp is that of the first.
  if (test.tries.empty()) {
    test.started = isoTime(std::chrono::system_clock::now());
  }
  return test.limits;
}

void Tally::write(const TestCase& testcase) {
  results_.counts.add(testcase.outcome);
  results_.counts.seconds += testcase.seconds;
  if (record_ != nullptr) {
    record_->add(testcase);
  }
}

// Adds a testcase for a failure of the run itself. It is left out of results_.counts, which the
// closing lines use, and counted in runErrors_ for the record alone.
void Tally::runFailed(std::string_view why) {
  TestCase testcase;
  testcase.classname = "ci.step";
  testcase.name = "the run";
  testcase.outcome = Outcome::error;
  testcase.message = why;
  testcase.type = "run";
  ++runErrors_;
  if (record_ != nullptr) {
    record_->add(testcase);
  }
}

SuiteCounts Tally::recordCounts() const {
  // Works on a copy. With 10 cases and one run error, the record's header says 11 tests, while the
  // results still say 10.
  SuiteCounts counts = results_.counts;
  counts.tests += runErrors_;
  counts.errors += runErrors_;
  return counts;
}

// Returns true when the test is to be tried again: its entry then stays in flight, and the next
// starting() finds it with its tries. Returns false once the test is decided, or if the record
// matches nothing in flight.
bool Tally::ended(const ChildRecord& record) {
  const auto found = find(record.update ? updateKey : record.index);
  if (found == inFlight_.end()) {
    return false;
  }
  InFlight& test = *found->second;
  // The last line of standard error is handed to judge() only when the test wrote nothing to
  // standard output.
  const std::string errorLine = record.output.empty() ? test.errors.lastLine() : std::string();
  const std::string limit = record.limit == Limit::own ? "timed out after " + test.timeout->text + " s"
                            : record.limit == Limit::run
                                ? "the run's time limit of " + steering_.runTimeout->text + " s was reached"
                                : std::string();
  Verdict verdict = judge(record, {steering_.passWord, steering_.scriptPresent, errorLine, limit});
  const std::string leak = record.leaked
                               ? "it exited, and " + test.leakTimeout.text +
                                     " s later helpers it left still held its output; they were ended"
                               : std::string();
  // Only a pass is turned into a leak failure; a test that failed anyway keeps its own reason.
  if (record.leaked && steering_.leakFails && verdict.outcome == Outcome::passed) {
    verdict = {Outcome::failed, capped("leaky: " + leak + " (--leak-fails)"), "leak"};
  }
  const double seconds = std::chrono::duration<double>(record.time).count();
  // One slow try marks the test as slow, even if a later try is quick.
  test.slow = test.slow || (test.limits.slow && record.time >= *test.limits.slow);
  if (record.limit == Limit::run) {
    cause_ = limit;
  }
  // Only a started test with a plain failure is tried again, not an error or the update, and not
  // once the run is ending. The run's limit has set `cause_` just above, so it rules out a retry
  // too.
  const bool retryable = verdict.outcome == Outcome::failed && record.started && !record.update &&
                         cause_.empty() && stopSignal() == 0;
  if (retryable && record.relayed && test.retries > test.tries.size()) {
    verdict.reason = capped(verdict.reason +
                            "; not retried: its output went beyond what memory held, and "
                            "was written as it came");
  }
  const std::string name = record.update ? "update" : caseName(record.index);
  TestCase testcase{.classname = record.update ? "ci.update" : "ci",
                    .name = name,
                    .seconds = test.triedSeconds + seconds,
                    .timestamp = test.started,
                    .outcome = verdict.outcome,
                    .message = verdict.reason,
                    .type = verdict.type,
                    .ran = true,
                    .output = record.output,
                    .outputBytes = record.outputBytes,
                    .relayed = record.relayed,
                    .errors = test.errors.start(),
                    .errorBytes = test.errors.total(),
                    .leak = leak,
                    .lastSeconds = seconds,
                    .earlier = test.tries};
  // `retries` counts the tries after the first: with 2, the third try decides. The kept try holds
  // its own time only; after tries of 2 s and 3 s, a pass in 1 s is written with 6 s in all and 1
  // s as its last.
  if (retryable && !record.relayed && test.tries.size() < test.retries) {
    testcase.seconds = seconds;
    test.tries.push_back(
        record_ != nullptr
            ? record_->kept(testcase)
            : EarlierTry{std::string(testcase.message), std::string(testcase.type), seconds, {}, {}});
    test.triedSeconds += seconds;
    return true;
  }
  // Must come before the verdict is moved from and the tries are cleared, as the testcase is built
  // on both.
  write(testcase);
  const std::size_t tries = test.tries.size() + 1;
  if (record.update) {
    results_.update = std::move(verdict);
    updateTold_ = true;
  } else {
    // The names may have grown since the run began: a queue adds them.
    if (record.index >= told_.size()) {
      told_.resize(names_.size(), false);
    }
    told_[record.index] = true;
    results_.noteTime(testcase.seconds, record.index, test.slow);
    if (ends_ != nullptr) {
      ends_->decided(verdict.outcome == Outcome::passed);
    }
    if (record.leaked) {
      results_.leaky.push_back(record.index);
    }
    if (verdict.outcome == Outcome::passed) {
      // Flaky tests count as passed as well, so the two numbers overlap.
      ++results_.passed;
      if (tries > 1) {
        results_.flaky.push_back({record.index, tries, test.tries.front().message, testcase.seconds});
      }
    } else {
      results_.notPassed.push_back({record.index, std::move(verdict), testcase.seconds, tries});
    }
  }
  // Kept for a later test, whose standard error then finds its buffer
  // mapped already.
  test.tries.clear();
  test.triedSeconds = 0;
  test.slow = false;
  // The entry must have no tries by now, or starting() would keep this test's start time for the
  // next one.
  spare_.push_back(std::move(found->second));
  inFlight_.erase(found);
  return false;
}

bool Tally::goOn() {
  // The first cause stands: once set, here or in ended(), each later call says no.
  if (!cause_.empty()) {
    return false;
  }
  // Tests in error count towards this limit too, as notPassed holds both kinds.
  if (steering_.maxFail && results_.notPassed.size() >= *steering_.maxFail) {
    cause_ = withCommas(results_.notPassed.size()) +
             (results_.notPassed.size() == 1 ? " test had" : " tests had") + " failed";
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
  // An update that was asked for but got no verdict is recorded as skipped, ahead of the tests.
  if (steering_.update && !updateTold_) {
    results_.update = {Outcome::skipped, message, ""};
    write(unrunCase("ci.update", "update", message));
  }
  for (const std::size_t i : unrun()) {
    write(unrunCase("ci", caseName(i), message));
  }
}

std::vector<std::size_t> Tally::unrun() const {
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // Names added since `told_` was last sized have no entry in it, and count as not run.
    if (i >= told_.size() || !told_[i]) {
      left.push_back(i);
    }
  }
  return left;
}

#include "tally.hpp"

#include <chrono>

namespace {

JunitCase unrunCase(std::string_view classname, std::string_view name, std::string_view message) {
  JunitCase testcase;
  testcase.classname = classname;
  testcase.name = name;
  testcase.outcome = Outcome::skipped;
  testcase.message = message;
  return testcase;
}

}  // namespace

Tally::Tally(const std::vector<std::string>& names, const std::vector<std::size_t>& positions,
             const CaseNames& caseNames, Judging judging, JunitStream* junit)
    : names_(names), positions_(positions), caseNames_(caseNames), judging_(judging), junit_(junit) {}

void Tally::write(const JunitCase& testcase) {
  counts_.add(testcase.outcome);
  counts_.seconds += testcase.seconds;
  if (junit_ != nullptr) {
    junit_->add(testcase);
  }
}

void Tally::ended(const ChildRecord& record) {
  Verdict verdict = judge(record, judging_.passWord, judging_.scriptPresent);
  const double seconds = std::chrono::duration<double>(record.time).count();
  const std::string name =
      record.update ? "update"
                    : caseNames_.nameAt(positions_.empty() ? record.index : positions_[record.index],
                                        names_[record.index]);
  write({.classname = record.update ? "ci.update" : "ci",
         .name = name,
         .seconds = seconds,
         .outcome = verdict.outcome,
         .message = verdict.reason,
         .ran = true,
         .output = record.output,
         .relayed = record.relayed});
  if (record.update) {
    update_ = std::move(verdict);
    updateTold_ = true;
    return;
  }
  ran_ = record.index + 1;
  if (verdict.outcome == Outcome::passed) {
    ++passed_;
  } else {
    notPassed_.push_back({record.index, std::move(verdict)});
  }
}

void Tally::notRun(const std::string& cause) {
  const std::string message = "not run: " + cause;
  if (judging_.update && !updateTold_) {
    update_ = {Outcome::skipped, message};
    write(unrunCase("ci.update", "update", message));
  }
  for (std::size_t i = ran_; i < names_.size(); ++i) {
    write(unrunCase("ci", caseNames_.nameAt(positions_.empty() ? i : positions_[i], names_[i]), message));
  }
}

// The CI step: runs the driver's plan with the driver's arguments, prints
// exactly what the driver prints, and then takes each test's verdict from
// how its script ended and what it printed. It fails the job unless every
// test of its shard passed, and can keep a copy of the report, write JUnit
// XML and run one slice of the names of a parallel job.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "command_line.hpp"
#include "fd.hpp"
#include "junit.hpp"
#include "process_setup.hpp"
#include "run_plan.hpp"
#include "step_options.hpp"
#include "step_summary.hpp"
#include "stop_signals.hpp"
#include "verdict.hpp"

namespace {

constexpr int usageOrFileError = 2;

// Keeps what the step needs of each child as the run reports it.
class Keeper : public RunObserver {
 public:
  explicit Keeper(const std::vector<std::string>& names) {
    tests.reserve(names.size());
    for (const std::string& name : names) {
      ChildKept test;
      test.name = name;
      tests.push_back(std::move(test));
    }
    update.update = true;
  }

  void ended(const ChildRecord& record) override {
    ChildKept& kept = record.update ? update : tests[record.index];
    kept.ran = true;
    kept.started = record.started;
    kept.error = record.error;
    kept.output.assign(record.output.substr(0, keptOutput));
    kept.collected = record.output.size();
    kept.relayed = record.relayed;
    kept.seconds = std::chrono::duration<double>(record.time).count();
  }

  ChildKept update;
  std::vector<ChildKept> tests;
};

// The JUnit file, written whole into a temporary file beside it and then
// renamed over it, so a reader never sees half of it (and a job killed
// meanwhile leaves the old one, or none, rather than a part). The temporary file is
// made before the run, so that a folder that cannot take it is an error
// before any test runs.
class JunitFile {
 public:
  Error open(const std::string& path) {
    path_ = path;
    temporary_ = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd < 0) {
      return "cannot write the JUnit XML " + path + ": " + systemReason(errno);
    }
    fd_ = Fd(fd);
    (void)::fchmod(fd_.get(), 0644);
    return std::nullopt;
  }

  Error write(const std::string& xml) {
    std::array<iovec, 1> piece{pieceOf(xml)};
    int errnum = writeFully(fd_.get(), piece);
    fd_.reset();
    if (errnum == 0 && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
      errnum = errno;
    }
    if (errnum != 0) {
      return "cannot write the JUnit XML " + path_ + ": " + systemReason(errnum);
    }
    temporary_.clear();
    return std::nullopt;
  }

  JunitFile() = default;
  JunitFile(const JunitFile&) = delete;
  JunitFile& operator=(const JunitFile&) = delete;
  ~JunitFile() {
    if (!temporary_.empty()) {
      (void)::unlink(temporary_.c_str());
    }
  }

 private:
  std::string path_;
  std::string temporary_;
  Fd fd_;
};

int usageError(const std::string& message) {
  complain("usage", message);
  std::array<iovec, 2> usage{pieceOf(stepUsage), pieceOf("\n")};
  (void)writeFully(STDERR_FILENO, usage);
  return usageOrFileError;
}

int run(int argc, const char* const argv[]) {
  setProgramName("step");
  StepOptions options;
  if (Error err = readStepOptions(argumentsOf(argc, argv), options)) {
    return usageError(*err);
  }
  if (options.help) {
    std::array<iovec, 2> usage{pieceOf(stepUsage), pieceOf("\n")};
    return writeFully(STDOUT_FILENO, usage) == 0 ? 0 : 1;
  }
  if (options.report && options.junit && *options.report == *options.junit) {
    return usageError("--report and --junit name the same file");
  }
  if (prepareProcess()) {
    return 1;
  }
  CommandLine line = readCommandLine(options.driverArgs);
  line.totests = namesOf(line.totests, options.shard);

  // An old report is never read: it is emptied before anything runs.
  Fd reportCopy;
  if (options.report) {
    reportCopy = Fd(::open(options.report->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!reportCopy) {
      complain("cannot write the report " + *options.report, systemReason(errno));
      return usageOrFileError;
    }
  }
  JunitFile junit;
  if (options.junit) {
    if (Error err = junit.open(*options.junit)) {
      complain("cannot go on", *err);
      return usageOrFileError;
    }
  }
  const bool scriptPresent = ::access("./ci/grpc/call.py", F_OK) == 0;

  Keeper keeper(line.totests);
  Report report{STDOUT_FILENO, reportCopy.get()};
  const Error err = runPlan(line, report, &keeper);
  int status = 0;
  if (err && !cutShortByStop(err)) {
    complain("cannot write to standard output", *err);
    status = 1;
  }

  const bool updated = stateOf(line.flags, "-u") == 1;
  const Verdict updateVerdict = updated ? judge(keeper.update, options.passWord, scriptPresent) : Verdict{};
  std::vector<Verdict> verdicts;
  verdicts.reserve(keeper.tests.size());
  std::vector<JunitCase> cases;
  cases.reserve(keeper.tests.size() + 1);
  if (updated) {
    cases.push_back({keeper.update, updateVerdict});
    status = updateVerdict.outcome == Outcome::passed ? status : 1;
  }
  // Reserved above, so the cases' references to the verdicts stay valid.
  for (const ChildKept& test : keeper.tests) {
    const Verdict& verdict = verdicts.emplace_back(judge(test, options.passWord, scriptPresent));
    cases.push_back({test, verdict});
    status = verdict.outcome == Outcome::passed ? status : 1;
  }
  if (options.junit) {
    if (Error failed = junit.write(junitDocument(cases))) {
      complain("cannot go on", *failed);
      status = usageOrFileError;
    }
  }
  if (report.copyErrno != 0) {
    complain("cannot write the report " + *options.report, systemReason(report.copyErrno));
    status = usageOrFileError;
  }
  const std::string summary = stepSummary(updated ? &keeper.update : nullptr, updateVerdict, keeper.tests,
                                          verdicts, stopSignal(), options);
  std::array<iovec, 1> closing{pieceOf(summary)};
  (void)writeFully(STDERR_FILENO, closing);
  if (const int signal = stopSignal()) {
    endBySignal(signal);
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) { return runGuarded(run, argc, argv); }

// The CI step: runs the driver's plan with the driver's arguments, prints
// exactly what the driver prints, and then takes each test's verdict from
// how its script ended and what it printed. It fails the job unless every
// test of its shard passed. It can keep a copy of the report, write JUnit
// XML and a Markdown summary, run one slice of the names of a parallel job,
// end tests and the run at time limits, and run a failed test again.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "command_line.hpp"
#include "compiler_update.hpp"
#include "cpus.hpp"
#include "fd.hpp"
#include "junit.hpp"
#include "markdown.hpp"
#include "names_file.hpp"
#include "output_buffer.hpp"
#include "output_files.hpp"
#include "process_setup.hpp"
#include "progress.hpp"
#include "run_plan.hpp"
#include "scheduler.hpp"
#include "step_options.hpp"
#include "step_summary.hpp"
#include "stop_signals.hpp"
#include "tally.hpp"
#include "timings.hpp"

namespace {

constexpr int usageOrFileError = 2;

int usageError(const std::string& message) {
  complain("usage", message);
  std::array<iovec, 2> usage{pieceOf(stepUsage), pieceOf("\n")};
  (void)writeFully(STDERR_FILENO, usage);
  return usageOrFileError;
}

// Whether standard output can be written at all: the driver fails on its
// first line without it, and the step must not let one of its own files
// take its place.
Error checkStandardOutput() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0) {
    return systemReason(errno);
  }
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return systemReason(EBADF);
  }
  return std::nullopt;
}

// A reader that goes away must not end the step before its files and
// closing lines are written, as SIGPIPE would: the step blocks it for
// itself (children get the caller's mask back), and once it is done, ends
// as the driver would have ended: by SIGPIPE where the caller left it its
// default action and did not block it. Asked before anything changes the
// mask.
class Sigpipe {
 public:
  Sigpipe() {
    struct sigaction action {};
    sigset_t mask;
    ends_ = ::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
            ::sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && ::sigismember(&mask, SIGPIPE) == 0;
  }
  // Blocks SIGPIPE; call once the stop signals are caught, which keeps the
  // mask the children get.
  static Error block() {
    sigset_t only;
    if (::sigemptyset(&only) != 0 || ::sigaddset(&only, SIGPIPE) != 0 ||
        ::sigprocmask(SIG_BLOCK, &only, nullptr) != 0) {
      return systemReason(errno);
    }
    return std::nullopt;
  }
  // Whether the failed write `err` would have ended the driver.
  [[nodiscard]] bool endsOn(const std::string& err) const { return ends_ && err == systemReason(EPIPE); }

 private:
  bool ends_ = false;
};

// The files the step was asked to write, checked and opened before any
// test runs.
struct Files {
  Fd report;
  Fd markdown;
  JunitFile junit;
  std::optional<JunitStream> stream;
};

// A file to write: its option, its path and where it is.
struct Named {
  const char* option;
  const char* what;
  const std::optional<std::string>& path;
  FileTarget target;
};

// Opens the files; the JUnit file will hold at most `cases` testcases, from
// `origin`.
Error openFiles(const StepOptions& options, std::size_t cases, SuiteOrigin origin, Files& files) {
  std::array<Named, 3> named{{{"--report", "the report", options.report, {}},
                              {"--junit", "the JUnit XML", options.junit, {}},
                              {"--markdown", "the Markdown summary", options.markdown, {}}}};
  for (Named& file : named) {
    if (file.path) {
      if (Error err = findTarget(*file.path, file.target)) {
        return "cannot write " + std::string(file.what) + " " + shown(*file.path) + ": " + *err;
      }
    }
  }
  for (std::size_t i = 0; i < named.size(); ++i) {
    for (std::size_t j = i + 1; j < named.size(); ++j) {
      if (named[i].path && named[j].path && sameFile(named[i].target, named[j].target)) {
        return std::string(named[i].option) + " " + shown(*named[i].path) + " and " + named[j].option + " " +
               shown(*named[j].path) + " are one file";
      }
    }
  }
  if (options.report) {
    if (Error err = openReport(named[0].target, files.report)) {
      return "cannot write the report " + shown(*options.report) + ": " + *err;
    }
  }
  if (options.markdown) {
    if (Error err = openAppended(named[2].target, files.markdown)) {
      return "cannot write the Markdown summary " + shown(*options.markdown) + ": " + *err;
    }
  }
  if (options.junit) {
    if (Error err = files.junit.start(std::move(named[1].target), unfinishedDocument(origin))) {
      return "cannot write the JUnit XML " + shown(*options.junit) + ": " + *err;
    }
    files.stream.emplace(files.junit.fd(), cases, std::move(origin));
  }
  return std::nullopt;
}

// The driver's plan, with the tests run by the scheduler: the update when
// asked, the list line, the tests. The result is a line that could not be
// written.
Error runStepPlan(const CommandLine& line, Report& report, Tally& tally, const Scheduling& scheduling) {
  OutputBuffer out;
  if (stateOf(line.flags, "-u") == 1 && stopSignal() == 0) {
    if (Error err = updateCompiler(out, report, &tally)) {
      return err;
    }
  }
  if (stopSignal() != 0) {
    return std::nullopt;
  }
  if (Error err = writeListLine(line, report)) {
    return err;
  }
  return runTests(line.totests, flagWord(line.flags), report, tally, scheduling);
}

// Why the tests that did not run were left: the stop, the failed output, or
// the step's own choice.
std::string causeOf(int stop, const Error& err, const std::string& chosen) {
  if (stop != 0) {
    const char* abbreviation = ::sigabbrev_np(stop);
    return "the run was stopped by SIG" + std::string(abbreviation != nullptr ? abbreviation : "?");
  }
  if (err) {
    return "standard output failed: " + *err;
  }
  return chosen;
}

std::string hostname() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

// Ends a step whose setup a stop cut short by that stop; otherwise says
// what failed and exits with 2.
int setupFailed(const std::string& err, Files* files) {
  if (const int signal = stopSignal()) {
    if (files != nullptr) {
      files->junit.abandon();
    }
    endBySignal(signal);
  }
  complain(err);
  return usageOrFileError;
}

int run(int argc, const char* const argv[]) {
  setProgramName("step");
  const auto started = std::chrono::steady_clock::now();
  const std::string startedAt = isoTime(std::chrono::system_clock::now());
  StepOptions options;
  if (Error err = readStepOptions(argumentsOf(argc, argv), options)) {
    return usageError(*err);
  }
  if (options.help) {
    std::array<iovec, 3> usage{pieceOf(stepUsage), pieceOf("\n"), pieceOf(stepHelp)};
    return writeFully(STDOUT_FILENO, usage) == 0 ? 0 : 1;
  }
  if (Error err = checkStandardOutput()) {
    complain("cannot write to standard output", *err);
    return 1;
  }
  const Sigpipe sigpipe;
  if (prepareProcess()) {
    return 1;
  }
  if (Error err = Sigpipe::block()) {
    complain("cannot block SIGPIPE", *err);
    return 1;
  }
  CommandLine line = readCommandLine(options.driverArgs);
  if (options.namesFrom) {
    if (Error err = readNames(*options.namesFrom, line.totests)) {
      return setupFailed("cannot read the names in " + shown(*options.namesFrom) + ": " + *err, nullptr);
    }
  }
  const bool named = !line.totests.empty();
  const CaseNames caseNames(line.totests);
  std::vector<std::size_t> positions;
  if (options.shard && options.timings) {
    std::map<std::string, double> times;
    if (Error err = readTimingsFrom(*options.timings, times)) {
      return setupFailed("cannot read the timings in " + shown(*options.timings) + ": " + *err, nullptr);
    }
    positions = balancedShard(line.totests, caseNames, times, *options.shard);
  } else if (options.shard) {
    positions = roundRobin(line.totests.size(), *options.shard);
  }
  if (options.shard) {
    keepPositions(line.totests, positions);
  }

  Files files;
  if (Error err = openFiles(options, line.totests.size() + 1, {startedAt, hostname(), {}}, files)) {
    return setupFailed(*err, &files);
  }
  const bool updated = stateOf(line.flags, "-u") == 1;
  Tally tally(line.totests, positions, caseNames,
              {.passWord = options.passWord,
               .scriptPresent = ::access("./ci/grpc/call.py", F_OK) == 0,
               .update = updated,
               .timeout = options.timeout,
               .grace = options.grace,
               .runTimeout = options.runTimeout,
               .leakTimeout = options.leakTimeout,
               .leakFails = options.leakFails,
               .retries = options.retries,
               .maxFail = options.maxFail},
              files.stream ? &*files.stream : nullptr, started);
  std::optional<Progress> progress;
  if (Progress::wanted()) {
    progress.emplace(line.totests.size(), started);
    tally.tell(&*progress);
  }
  const char* temporary = std::getenv("TMPDIR");
  const Scheduling scheduling{.jobs = options.jobsAuto ? std::min(usableCpus(), mostJobs) : options.jobs,
                              .spoolFolder = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp",
                              .progress = progress ? &*progress : nullptr};
  Report report{STDOUT_FILENO, files.report.get()};
  const Error err = runStepPlan(line, report, tally, scheduling);
  if (progress) {
    progress->erase();
  }
  tally.sort();
  const int stop = stopSignal();
  const bool outputFailed = err && !cutShortByStop(err);
  Closing closing{
      .names = line.totests,
      .cause = causeOf(stop, outputFailed ? err : std::nullopt, tally.cause()),
      .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      .notes = {},
      .written = {}};
  if (!closing.cause.empty()) {
    tally.notRun(closing.cause);
  }

  int status = 0;
  if (!tally.notPassed().empty() || outputFailed || !tally.cause().empty() ||
      (updated && tally.update().outcome != Outcome::passed) ||
      (options.flakyFails && !tally.flaky().empty())) {
    status = 1;
  }
  if (!named) {
    closing.notes.emplace_back("no test was named, and a run without tests does not pass");
    status = usageOrFileError;
  } else if (line.totests.empty()) {
    closing.notes.push_back("shard " + std::to_string(options.shard->index) + "/" +
                            std::to_string(options.shard->count) + " has no tests: the list has fewer names");
  }
  if (options.flakyFails && !tally.flaky().empty()) {
    closing.notes.emplace_back("a flaky test fails the step (--flaky-fails)");
  }
  if (files.stream) {
    SuiteCounts counts = tally.counts();
    counts.seconds = closing.seconds;
    const int errnum = files.stream->finish(counts);
    Error published = errnum == 0 ? files.junit.publish() : Error(systemReason(errnum));
    if (published) {
      files.junit.abandon();
      closing.notes.push_back("cannot write the JUnit XML " + shown(*options.junit) + ": " + *published);
      status = usageOrFileError;
    } else {
      closing.written.push_back("the JUnit XML is in " + shown(*options.junit));
    }
  }
  if (options.report) {
    if (report.copyErrno != 0) {
      closing.notes.push_back("cannot write the report " + shown(*options.report) + ": " +
                              systemReason(report.copyErrno));
      status = usageOrFileError;
    } else {
      closing.written.insert(closing.written.begin(), "the report is in " + shown(*options.report));
    }
  }
  if (options.markdown) {
    const std::string section = markdownSummary(tally, closing);
    std::array<iovec, 1> piece{pieceOf(section)};
    if (const int errnum = writeFully(files.markdown.get(), piece)) {
      closing.notes.push_back("cannot write the Markdown summary " + shown(*options.markdown) + ": " +
                              systemReason(errnum));
      status = usageOrFileError;
    } else {
      closing.written.push_back("the Markdown summary is in " + shown(*options.markdown));
    }
  }
  const std::string summary = stepSummary(tally, closing);
  std::array<iovec, 1> lines{pieceOf(summary)};
  (void)writeFully(STDERR_FILENO, lines);
  if (stop != 0) {
    endBySignal(stop);
  }
  if (outputFailed && sigpipe.endsOn(*err)) {
    endBySignal(SIGPIPE);
  }
  return status;
}

}  // namespace

int main(int argc, char* argv[]) { return runGuarded(run, argc, argv); }

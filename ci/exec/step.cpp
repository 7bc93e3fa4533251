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
#include <optional>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "command_line.hpp"
#include "compiler_update.hpp"
#include "cpus.hpp"
#include "escape.hpp"
#include "gate.hpp"
#include "leftovers.hpp"
#include "markdown.hpp"
#include "names_file.hpp"
#include "numbers.hpp"
#include "output_buffer.hpp"
#include "process_setup.hpp"
#include "progress.hpp"
#include "queue_gate.hpp"
#include "queue_url.hpp"
#include "queue_worker.hpp"
#include "run_identity.hpp"
#include "run_list.hpp"
#include "run_plan.hpp"
#include "scheduler.hpp"
#include "settings.hpp"
#include "step_files.hpp"
#include "step_options.hpp"
#include "step_summary.hpp"
#include "stop_signals.hpp"
#include "tally.hpp"
#include "test_list.hpp"
#include "write_signals.hpp"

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

// The driver's plan, with the tests run by the scheduler: the update when
// asked, the list line, the tests. The result is a line that could not be
// written.
Error runStepPlan(const CommandLine& line, const std::vector<std::string>& names, Report& report,
                  Tally& tally, const Scheduling& scheduling) {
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
  return runTests(names, flagWord(line.flags), report, tally, scheduling);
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

// Long reads stop once a stop has come.
bool stopped() { return stopSignal() != 0; }

std::string hostname() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

// Ends a step whose setup a stop cut short by that stop; otherwise says
// what failed and exits with 2. The JUnit file keeps the document that
// reads as a failed run.
int setupFailed(const std::string& err, StepFiles& files) {
  files.junit.abandon();
  if (const int signal = stopSignal()) {
    endBySignal(signal);
  }
  complain(err);
  return usageOrFileError;
}

// How the run ended, once it has: the status, what the closing lines say
// besides the tests, and the run's own failure for the JUnit file.
struct Ending {
  int status = 0;
  std::vector<std::string> notes;
  std::string runFailure;  // why the run failed where no test's case says so
};

Ending endingOf(const StepOptions& options, const Tally& tally, const RunList& list, bool empty, bool updated,
                const std::string& cause, bool outputFailed) {
  Ending ending;
  const bool updateFailed = updated && tally.results().update.outcome != Outcome::passed;
  const bool flakyFail = options.flakyFails && !tally.results().flaky.empty();
  if (!tally.results().notPassed.empty() || outputFailed || !cause.empty() || updateFailed || flakyFail) {
    ending.status = 1;
  }
  if (list.identity().names == 0) {
    const std::string what =
        list.given() == 0 ? std::string("no test was named")
                          : "the filters left none of the " + withCommas(list.given()) + " names given";
    if (options.allowEmpty) {
      ending.notes.push_back(what + "; --allow-empty lets the run pass");
    } else {
      ending.notes.push_back(what + ", and a run without tests does not pass");
      ending.status = usageOrFileError;
      ending.runFailure = ending.notes.back();
    }
  } else if (empty) {
    ending.notes.push_back("shard " + std::to_string(options.shard->index) + "/" +
                           std::to_string(options.shard->count) + " has no tests: the list has fewer names");
  }
  if (flakyFail) {
    ending.notes.emplace_back("a flaky test fails the step (--flaky-fails)");
    ending.runFailure = ending.notes.back();
  }
  const SuiteCounts& counts = tally.results().counts;
  if (!cause.empty() && counts.failures + counts.errors == 0) {
    ending.runFailure = cause;
  }
  return ending;
}

int run(int argc, const char* const argv[]) {
  setProgramName("step");
  const auto started = std::chrono::steady_clock::now();
  const std::string startedAt = isoTime(std::chrono::system_clock::now());
  StepOptions options;
  if (Error err = readStepOptions(argumentsOf(argc, argv), options)) {
    return usageError(*err);
  }
  if (options.version) {
    const std::string said = "ci/exec/step " + std::string(stepVersion()) + "\n";
    std::array<iovec, 1> line{pieceOf(said)};
    return writeFully(STDOUT_FILENO, line) == 0 ? 0 : 1;
  }
  if (options.help) {
    std::array<iovec, 3> usage{pieceOf(stepUsage), pieceOf("\n"), pieceOf(stepHelp)};
    return writeFully(STDOUT_FILENO, usage) == 0 ? 0 : 1;
  }
  Settings settings;
  if (options.settings) {
    if (Error err = readSettings(*options.settings, options, settings)) {
      // A JUnit file named on the command line reads as a failed run, so
      // that an earlier run's green one does not stand for this one.
      if (options.junit && !options.gate) {
        StepOptions junitAlone;
        junitAlone.junit = options.junit;
        StepFiles files;
        if (!openStepFiles(junitAlone, {startedAt, hostname(), {}}, files)) {
          files.junit.abandon();
        }
      }
      complain(*err);
      return usageOrFileError;
    }
  }
  if (Error err = checkStepOptions(options)) {
    return usageError(*err);
  }
  if (options.list) {
    return listNames(options);
  }
  if (Error err = checkStandardOutput()) {
    complain("cannot write to standard output", *err);
    return 1;
  }
  const WriteSignals writeSignals;
  if (prepareProcess()) {
    return 1;
  }
  if (Error err = WriteSignals::block()) {
    complain("cannot block SIGPIPE and SIGXFSZ", *err);
    return 1;
  }
  // The queue's secrets go from the environment before any child starts.
  QueueUrl queueUrl;
  takeQueueSecrets(queueUrl);
  if (options.queue || (options.gate && isQueueUrl(*options.gate))) {
    if (Error err = readQueueUrl(options.queue ? *options.queue : *options.gate, queueUrl)) {
      return usageError(*err);
    }
  }
  if (options.gate) {
    return isQueueUrl(*options.gate) ? runQueueGate(options, queueUrl, startedAt, hostname())
                                     : runGate(options, startedAt, hostname());
  }
  // The files come first, so that the JUnit file reads as a failed run
  // before anything can wait or fail.
  SuiteOrigin origin{startedAt, hostname(), {}};
  StepFiles files;
  if (Error err = openStepFiles(options, origin, files)) {
    return setupFailed(*err, files);
  }
  CommandLine line = readCommandLine(options.driverArgs);
  if (options.namesFrom) {
    if (Error err = readNames(*options.namesFrom, line.totests)) {
      return setupFailed("cannot read the names in " + shown(*options.namesFrom) + ": " + *err, files);
    }
  }
  RunList list;
  if (Error err = list.shape(options, line.totests, flagWord(line.flags), stopped)) {
    return setupFailed(*err, files);
  }
  for (const std::string& warning : list.warnings()) {
    complain(warning);
  }
  origin.properties = propertiesOf(list.identity());
  // Room for every test, the update and the run's own case.
  if (Error err = startJunit(options, line.totests.size() + 2, origin, files)) {
    return setupFailed(*err, files);
  }
  if (stopSignal() != 0) {
    return setupFailed("", files);
  }
  // A worker of a queue runs the tests it takes, each found in the whole list.
  std::optional<QueueWorker> worker;
  if (options.queue) {
    std::optional<std::chrono::steady_clock::time_point> until;
    if (options.runTimeout) {
      until = started + std::chrono::milliseconds(static_cast<long long>(options.runTimeout->value * 1'000));
    }
    worker.emplace(queueUrl, list.identity(), line.totests, list.caseNames(), options.lease,
                   files.stream ? &*files.stream : nullptr, until);
    if (Error err = worker->join()) {
      return setupFailed(*err, files);
    }
  }
  const std::vector<std::string>& names = worker ? worker->names() : line.totests;
  CaseRecord* record = worker         ? static_cast<CaseRecord*>(&*worker)
                       : files.stream ? static_cast<CaseRecord*>(&*files.stream)
                                      : nullptr;

  const bool updated = stateOf(line.flags, "-u") == 1;
  Tally tally(names, worker ? worker->positions() : list.positions(), list.caseNames(),
              {.passWord = options.passWord,
               .scriptPresent = ::access("./ci/grpc/call.py", F_OK) == 0,
               .update = updated,
               .timeout = options.timeout,
               .grace = options.grace,
               .runTimeout = options.runTimeout,
               .leakTimeout = options.leakTimeout,
               .leakFails = options.leakFails,
               .retries = options.retries,
               .maxFail = options.maxFail,
               .slow = options.slow,
               .settings = &settings},
              record, started);
  std::optional<Progress> progress;
  if (Progress::wanted()) {
    progress.emplace(line.totests.size(), started);
    tally.tell(&*progress);
  }
  const char* temporary = std::getenv("TMPDIR");
  const Scheduling scheduling{.jobs = options.jobsAuto ? std::min(usableCpus(), mostJobs) : options.jobs,
                              .spoolFolder = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp",
                              .progress = progress ? &*progress : nullptr,
                              .settings = &settings,
                              .source = worker ? &*worker : nullptr};
  Report report{STDOUT_FILENO, files.report.get()};
  Leftovers leftovers;
  leftovers.contain();
  const Error err = runStepPlan(line, names, report, tally, scheduling);
  leftovers.end();
  if (worker) {
    worker->finish();
  }
  if (progress) {
    progress->erase();
  }
  tally.sort();
  const int stop = stopSignal();
  const bool outputFailed = err && !cutShortByStop(err);
  Closing closing{
      .names = names,
      .cause = causeOf(stop, outputFailed ? err : std::nullopt, tally.cause()),
      .unrun = {},
      .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      .notes = {},
      .written = {}};
  if (!closing.cause.empty()) {
    tally.notRun(closing.cause);
    closing.unrun = tally.unrun();
  }
  Ending ending =
      endingOf(options, tally, list, !worker && line.totests.empty(), updated, closing.cause, outputFailed);
  closing.notes = std::move(ending.notes);
  if (worker) {
    for (std::string& note : worker->notes()) {
      closing.notes.push_back(std::move(note));
    }
    // A queue that failed the run leaves its tests without results: the
    // run does not pass, whatever this worker's tests did.
    if (const Error& failure = worker->failure()) {
      closing.notes.push_back("the queue failed: " + *failure);
      ending.status = std::max(ending.status, 1);
      ending.runFailure = ending.runFailure.empty() ? closing.notes.back() : ending.runFailure;
    }
  }
  if (options.report && report.copyErrno != 0) {
    closing.notes.push_back("cannot write the report " + shown(*options.report) + ": " +
                            systemReason(report.copyErrno));
    ending.status = usageOrFileError;
    ending.runFailure = ending.runFailure.empty() ? closing.notes.back() : ending.runFailure;
  } else if (options.report) {
    closing.written.push_back("the report is in " + shown(*options.report));
  }
  const bool markdownWritten = writeMarkdown(options, files, tally.results(), closing);
  if (!markdownWritten) {
    ending.status = usageOrFileError;
    ending.runFailure = ending.runFailure.empty() ? closing.notes.back() : ending.runFailure;
  }
  if (files.stream) {
    // A red run reads red to a reader of the file that looks at failures
    // and errors alone, whatever the tests' own cases say.
    if (!ending.runFailure.empty()) {
      tally.runFailed(ending.runFailure);
    }
    SuiteCounts counts = tally.recordCounts();
    counts.seconds = closing.seconds;
    if (!publishJunit(options, files, counts, closing)) {
      ending.status = usageOrFileError;
    }
  }
  if (options.markdown && markdownWritten) {
    closing.written.push_back("the Markdown summary is in " + shown(*options.markdown));
  }
  const std::string summary = stepSummary(tally.results(), closing);
  std::array<iovec, 1> lines{pieceOf(summary)};
  (void)writeFully(STDERR_FILENO, lines);
  if (stop != 0) {
    endBySignal(stop);
  }
  if (outputFailed) {
    if (const int signal = writeSignals.endingFor(*err)) {
      endBySignal(signal);
    }
  }
  return ending.status;
}

}  // namespace

int main(int argc, char* argv[]) { return runGuarded(run, argc, argv); }

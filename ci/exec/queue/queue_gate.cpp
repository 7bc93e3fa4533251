#include "queue_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "command_line.hpp"
#include "escape.hpp"
#include "fd.hpp"
#include "gate.hpp"
#include "junit.hpp"
#include "names_file.hpp"
#include "numbers.hpp"
#include "process_setup.hpp"
#include "queue_url.hpp"
#include "redis_link.hpp"
#include "report_line.hpp"
#include "run_list.hpp"
#include "run_queue.hpp"
#include "step_files.hpp"
#include "stop_signals.hpp"

namespace {

using Clock = RedisLink::Clock;

constexpr int misuse = 2;
// How often the gate asks how many results there are.
constexpr std::chrono::milliseconds between{200};
// How long a lost server is tried again, each time the gate asks.
constexpr std::chrono::seconds patience{60};
// How many results are read at once.
constexpr std::size_t batch = 64;

// Between the gate's questions, and a lost server's tries.
bool waitAWhile(std::chrono::milliseconds pause) { return pauseFor(pause, nullptr); }

bool stopped() { return stopSignal() != 0; }

int failedWith(int status, const std::string& why) {
  if (const int signal = stopSignal()) {
    endBySignal(signal);
  }
  complain(why);
  return status;
}

// A temporary folder and the one file in it, removed when it goes.
struct Scratch {
  std::string folder;
  std::string file;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (!file.empty()) {
      (void)::unlink(file.c_str());
    }
    if (!folder.empty()) {
      (void)::rmdir(folder.c_str());
    }
  }
};

// Writes the run's results, each test's case as its worker recorded it,
// into one file of a shard that is the whole run, which took `seconds`
// as far as the gate saw it.
Error writeResults(RunQueue& queue, const RunIdentity& identity, const std::string& startedAt,
                   const std::string& hostname, double seconds, Scratch& scratch) {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern =
      std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/ci-step-gate-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return "cannot make a folder for the queue's results: " + systemReason(errno);
  }
  scratch.folder = pattern;
  scratch.file = pattern + "/queue.xml";
  const Fd fd(::open(scratch.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    return "cannot write the queue's results in " + shown(scratch.folder) + ": " + systemReason(errno);
  }
  RunIdentity whole = identity;
  whole.shard = Shard{1, 1};
  JunitStream out(fd.get(), std::numeric_limits<std::size_t>::max(),
                  {startedAt, hostname, propertiesOf(whole)});
  std::vector<std::size_t> positions;
  std::vector<std::optional<std::string>> cases;
  for (std::size_t from = 0; from < identity.names; from += batch) {
    positions.clear();
    for (std::size_t at = from; at < identity.names && at < from + batch; ++at) {
      positions.push_back(at);
    }
    if (Error err = queue.cases(positions, cases, Clock::now() + patience)) {
      return err;
    }
    for (const std::optional<std::string>& xml : cases) {
      if (xml) {
        out.addXml(*xml);
      }
    }
  }
  // The workers' updates and runs that did not pass.
  std::vector<std::string> runs;
  if (Error err = queue.runCases(runs, Clock::now() + patience)) {
    return err;
  }
  for (const std::string& xml : runs) {
    out.addXml(xml);
  }
  SuiteCounts counts;
  counts.seconds = seconds;
  if (const int errnum = out.finish(counts)) {
    return "cannot write the queue's results in " + shown(scratch.folder) + ": " + systemReason(errnum);
  }
  return std::nullopt;
}

}  // namespace

int runQueueGate(const StepOptions& options, const QueueUrl& url, const std::string& startedAt,
                 const std::string& hostname) {
  // The JUnit file reads as a failed run while the gate waits, and stays so
  // if it never gets further.
  {
    StepFiles files;
    if (Error err = openStepFiles(options, {startedAt, hostname, {}}, files)) {
      return failedWith(misuse, *err);
    }
  }
  CommandLine line = readCommandLine(options.driverArgs);
  if (options.namesFrom) {
    if (Error err = readNames(*options.namesFrom, line.totests)) {
      return failedWith(misuse, "cannot read the names in " + shown(*options.namesFrom) + ": " + *err);
    }
  }
  RunList list;
  if (Error err = list.shape(options, line.totests, flagWord(line.flags), stopped)) {
    return failedWith(misuse, *err);
  }
  const RunIdentity& identity = list.identity();
  RedisLink link(url, waitAWhile);
  RunQueue queue(link, identity, "gate");
  // Every test's result, or the run's time limit.
  const auto started = Clock::now();
  std::optional<Clock::time_point> until;
  if (options.runTimeout) {
    until = started + std::chrono::milliseconds(static_cast<long long>(options.runTimeout->value * 1'000));
  }
  bool seen = false;
  for (;;) {
    bool filled = false;
    if (Error err = queue.sameList(filled, Clock::now() + patience)) {
      return failedWith(1, *err);
    }
    if (seen && !filled) {
      return failedWith(
          1, "the run's queue is gone from the server: it restarted without its data, or dropped it");
    }
    seen = filled;
    std::size_t results = 0;
    if (Error err = queue.results(results, Clock::now() + patience)) {
      return failedWith(1, *err);
    }
    if (results >= identity.names || (until && Clock::now() >= *until)) {
      if (results < identity.names) {
        complain("the run's time limit of " + options.runTimeout->text + " s was reached with " +
                 withCommas(identity.names - results) + " of " + withCommas(identity.names) +
                 " tests without a result in the queue");
      }
      break;
    }
    if (!waitAWhile(between)) {
      return failedWith(1, "");
    }
  }
  Scratch scratch;
  const double waited = std::chrono::duration<double>(Clock::now() - started).count();
  if (Error err = writeResults(queue, identity, startedAt, hostname, waited, scratch)) {
    return failedWith(1, *err);
  }
  StepOptions overResults = options;
  overResults.gate = scratch.folder;
  return runGate(overResults, startedAt, hostname);
}

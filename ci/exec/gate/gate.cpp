#include "gate.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "escape.hpp"
#include "names_file.hpp"
#include "numbers.hpp"
#include "process_setup.hpp"
#include "report_line.hpp"
#include "run_identity.hpp"
#include "run_list.hpp"
#include "run_merge.hpp"
#include "shard_files.hpp"
#include "shard_set.hpp"
#include "step_files.hpp"
#include "step_summary.hpp"
#include "stop_signals.hpp"

namespace {

constexpr int misuse = 2;

// Reads stop once a stop has come.
bool stopped() { return stopSignal() != 0; }

// Ends a gate that cannot start: a stop by that stop, else with 2.
int cannotStart(const std::string& err, StepFiles& files) {
  files.junit.abandon();
  if (const int signal = stopSignal()) {
    endBySignal(signal);
  }
  complain(err);
  return misuse;
}

// The whole run's identity, as its merged file says it.
Properties wholeRun(const RunIdentity& own, const ShardSet& set) {
  Properties properties;
  if (!set.runId.empty()) {
    properties.emplace_back(runIdProperty, unshown(set.runId));
  }
  properties.emplace_back(shardsProperty, std::to_string(set.count));
  properties.emplace_back(namesProperty, std::to_string(own.names));
  properties.emplace_back(listDigestProperty, own.listDigest);
  properties.emplace_back(flagsProperty, own.flags);
  properties.emplace_back(versionProperty, stepVersion());
  return properties;
}

// Where the shards split by different timings, a test that ran twice or
// never is most likely why: a line that says so.
void noteTimings(const ShardSet& set, std::vector<Problem>& problems) {
  std::set<std::string> digests;
  std::string line = "the shards were split by different timings:";
  for (const ShardFile* file : set.shards) {
    if (file != nullptr) {
      digests.insert(file->identity.timingsDigest);
      line += (digests.size() == 1 && line.back() == ':' ? " " : ", ") + shardName(file->identity.shard) +
              " by " + shown(file->identity.timingsDigest.substr(0, 12));
    }
  }
  if (digests.size() > 1) {
    problems.push_back({1, line});
  }
}

// Whether `path` is a file at some depth under `folder`, where the gate
// reads the shards' files.
bool within(const std::string& path, const std::string& folder) {
  std::array<char, PATH_MAX> file{};
  std::array<char, PATH_MAX> under{};
  if (::realpath(path.c_str(), file.data()) == nullptr ||
      ::realpath(folder.c_str(), under.data()) == nullptr) {
    return false;
  }
  const std::string_view inside = file.data();
  const std::string prefix = std::string(under.data()) + "/";
  return inside.starts_with(prefix) || std::string_view(under.data()) == "/";
}

}  // namespace

int runGate(const StepOptions& options, const std::string& startedAt, const std::string& hostname) {
  SuiteOrigin origin{startedAt, hostname, {}};
  StepFiles files;
  // The merged file must not take the place of a shard's: the gate would
  // write its placeholder over the shard's results before it read them.
  if (options.junit && ::access(options.junit->c_str(), F_OK) == 0 && within(*options.junit, *options.gate)) {
    const ShardFile there = readShardStart(*options.junit, stopped);
    if (there.identified) {
      complain("--junit " + shown(*options.junit) + " is a shard's JUnit XML (" +
               shardName(there.identity.shard) +
               "), which the gate would write over; give the gate a file "
               "of its own");
      return misuse;
    }
  }
  if (Error err = openStepFiles(options, origin, files)) {
    return cannotStart(*err, files);
  }
  CommandLine line = readCommandLine(options.driverArgs);
  if (options.namesFrom) {
    if (Error err = readNames(*options.namesFrom, line.totests)) {
      return cannotStart("cannot read the names in " + shown(*options.namesFrom) + ": " + *err, files);
    }
  }
  // The whole list, as the shards took it.
  RunList list;
  if (Error err = list.shape(options, line.totests, flagWord(line.flags), stopped)) {
    return cannotStart(*err, files);
  }
  const RunIdentity& own = list.identity();
  std::vector<Problem> problems;
  if (own.names == 0 && !options.allowEmpty) {
    problems.push_back({misuse, list.given() == 0
                                    ? "no test was named, and a run without tests does not pass"
                                    : "the filters left none of the " + withCommas(list.given()) +
                                          " names given, and a run without tests does not pass"});
  }

  // The shards' starts, then the run they make.
  std::vector<std::string> paths;
  ShardSet set;
  std::vector<ShardFile> found;  // what `set` points into
  if (Error err = junitFilesUnder(*options.gate, options.junit.value_or(""), paths)) {
    problems.push_back({misuse, *err});
  } else {
    found.reserve(paths.size());
    for (const std::string& path : paths) {
      found.push_back(readShardStart(path, stopped));
    }
    set = pickShards(found, own, *options.gate);
    problems.insert(problems.end(), set.problems.begin(), set.problems.end());
  }
  origin.properties = wholeRun(own, set);
  if (Error err = startJunit(options, std::numeric_limits<std::size_t>::max(), origin, files)) {
    return cannotStart(*err, files);
  }

  // Every shard's cases, in the shards' order.
  RunMerge merge(line.totests, files.stream ? &*files.stream : nullptr);
  double seconds = 0;
  for (const ShardFile* file : set.shards) {
    if (file != nullptr && stopSignal() == 0) {
      merge.add(*file, stopped);
      seconds = std::max(seconds, file->seconds);
    }
  }
  // Which names ran in no shard matters once some shard is there.
  if (std::any_of(set.shards.begin(), set.shards.end(),
                  [](const ShardFile* file) { return file != nullptr; })) {
    merge.finish();
  }
  problems.insert(problems.end(), merge.problems().begin(), merge.problems().end());
  if (merge.misplaced()) {
    noteTimings(set, problems);
  }
  if (const int signal = stopSignal()) {
    files.junit.abandon();
    endBySignal(signal);
  }

  Closing closing{.names = line.totests,
                  .cause = merge.cause(),
                  .unrun = merge.unrun(),
                  .seconds = seconds,
                  .notes = {},
                  .written = {}};
  int status = 0;
  for (const Problem& problem : problems) {
    closing.notes.push_back(problem.line);
    status = std::max(status, problem.status);
  }
  closing.notes.insert(closing.notes.end(), merge.runFailures().begin(), merge.runFailures().end());
  const RunResults& results = merge.results();
  SuiteCounts counts = merge.recordCounts();
  // A test that did not run did not pass, whatever else its shard says.
  if (status == 0 && (counts.failures > 0 || counts.errors > 0 || results.counts.skipped > 0)) {
    status = 1;
  }
  if (!problems.empty()) {
    closing.notes.emplace_back("the run is not whole, so it does not pass");
  }
  // What keeps the run from passing that no shard's case says, for a case
  // of the gate's own.
  std::vector<std::string> failures;
  failures.reserve(problems.size());
  for (const Problem& problem : problems) {
    failures.push_back(problem.line);
  }
  const bool markdownWritten = writeMarkdown(options, files, results, closing);
  if (!markdownWritten) {
    status = misuse;
    failures.push_back(closing.notes.back());
  }
  if (files.stream) {
    if (!failures.empty()) {
      std::string lines;
      for (const std::string& failure : failures) {
        lines += failure + "\n";
      }
      TestCase gateCase;
      gateCase.classname = "ci.gate";
      gateCase.name = "the run";
      gateCase.outcome = Outcome::error;
      gateCase.message = failures.front();
      gateCase.type = "gate";
      gateCase.ran = true;
      gateCase.errors = lines;
      gateCase.errorBytes = lines.size();
      files.stream->add(gateCase);
      counts.add(Outcome::error);
    }
    counts.seconds = seconds;
    if (!publishJunit(options, files, counts, closing)) {
      status = misuse;
    }
  }
  if (markdownWritten && options.markdown) {
    closing.written.push_back("the Markdown summary is in " + shown(*options.markdown));
  }
  const std::string summary = stepSummary(results, closing);
  std::array<iovec, 1> piece{pieceOf(summary)};
  (void)writeFully(STDERR_FILENO, piece);
  return status;
}

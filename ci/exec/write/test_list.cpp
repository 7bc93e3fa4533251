/*
 * Works out which tests the options select and writes them to standard output, as plain lines or
 * as JSON, without starting one. The names live in line.totests, which is handed first to
 * readNames, then to RunList::shape, and is read for output only after both succeed. The RunList
 * supplies what goes with each name: its position, case name and expected time. Problems and
 * warnings go through complain, which keeps them apart from the list.
 */
#include "test_list.hpp"

#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "escape.hpp"
#include "names_file.hpp"
#include "process_setup.hpp"
#include "report_line.hpp"
#include "run_list.hpp"
#include "stop_signals.hpp"

namespace {

// Differs from the 1 returned for a failed write, so a caller can tell the two apart.
constexpr int cannotList = 2;

// The document: the run, then each test with its place in the whole list
// (from 1), its name as the closing lines show it, its JUnit name as a
// reader of the JUnit file gets it, and
// with timings the time it is expected to take.
std::string jsonOf(const std::vector<std::string>& names, const RunList& list) {
  const RunIdentity& identity = list.identity();
  nlohmann::ordered_json document;
  document["version"] = std::string(stepVersion());
  if (!identity.runId.empty()) {
    document["run-id"] = shown(identity.runId);
  }
  document["shard"] = std::to_string(identity.shard.index) + "/" + std::to_string(identity.shard.count);
  document["names"] = identity.names;
  document["list-digest"] = identity.listDigest;
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Empty positions mean that the index is already the place in the whole list. With positions
    // {4, 9}, the second name has position 9 here and is written as 10, while nameAt takes the
    // zero-based 9.
    const std::size_t position = list.positions().empty() ? i : list.positions()[i];
    nlohmann::ordered_json test;
    test["position"] = position + 1;
    test["name"] = shown(names[i]);
    test["junit"] = junitKey(list.caseNames().nameAt(position, names[i]));
    if (list.expected()) {
      test["time"] = (*list.expected())[i];
    }
    tests.push_back(std::move(test));
  }
  document["tests"] = std::move(tests);
  // The replace handler puts U+FFFD where bytes are not valid UTF-8; the default handler would
  // throw.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

int listNames(const StepOptions& options) {
  CommandLine line = readCommandLine(options.driverArgs);
  if (options.namesFrom) {
    if (Error err = readNames(*options.namesFrom, line.totests)) {
      complain("cannot read the names in " + shown(*options.namesFrom) + ": " + *err);
      return cannotList;
    }
  }
  RunList list;
  // The callback lets shape ask whether a stop signal has come. On an error the signal is looked
  // at first, so that a stop is not reported as a list that could not be shaped.
  if (Error err = list.shape(options, line.totests, flagWord(line.flags), [] { return stopSignal() != 0; })) {
    if (const int signal = stopSignal()) {
      endBySignal(signal);
    }
    complain(*err);
    return cannotList;
  }
  for (const std::string& warning : list.warnings()) {
    complain(warning);
  }
  std::string text;
  if (options.json) {
    text = jsonOf(line.totests, list);
  } else {
    for (const std::string& name : line.totests) {
      text += nameShown(name) + "\n";
    }
  }
  // An iovec only points at its bytes, so text must stay alive and unchanged until the write is
  // done.
  std::array<iovec, 1> piece{pieceOf(text)};
  return writeFully(STDOUT_FILENO, piece) == 0 ? 0 : 1;
}

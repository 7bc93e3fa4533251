#pragma once

// The CI step's own command line: its options, then "--", then the
// driver's arguments, kept as they are.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// The most tests that may run at once.
inline constexpr std::size_t mostJobs = 256;

// The K-th of N slices of the names, 1-based, as CI systems number their
// parallel jobs.
struct Shard {
  std::size_t index = 1;
  std::size_t count = 1;
};

// A time in seconds as given, and its value.
struct Seconds {
  std::string text;  // as given, for the closing lines: "2.5"
  double value = 0;
};

struct StepOptions {
  std::string passWord = "ok";           // the first word of a passing test's output
  std::optional<std::string> report;     // a file for a copy of the report
  std::optional<std::string> junit;      // a file for the JUnit XML
  std::optional<std::string> markdown;   // a file to append a Markdown summary to
  std::optional<std::string> namesFrom;  // a file of further names, one a line; "-" for standard input
  std::optional<Shard> shard;
  std::optional<std::string> runId;  // the run's id, for its shards' files; by default the CI system's
  std::optional<std::string> gate;   // a folder of a run's shards' JUnit XML, to check and merge
  std::optional<std::string>
      timings;                        // JUnit XML of an earlier run, or a folder of it, to balance the shards
  std::optional<Seconds> timeout;     // for each test
  Seconds grace{"10", 10};            // from a time limit's SIGTERM to its SIGKILL
  std::optional<Seconds> runTimeout;  // for the whole run
  Seconds leakTimeout{"1", 1};        // with a time limit: for helpers that hold a test's output past its end
  std::size_t retries = 0;            // more tries for a test that did not pass
  std::optional<std::size_t> maxFail;  // no test starts once this many did not pass
  std::size_t jobs = 1;                // tests run at once
  Seconds slow{"60", 60};  // a test still running after this long, and each time as long again, is said
  std::vector<std::string> filters;         // names are run that match one of them, if any is given
  std::vector<std::string> exclusions;      // and that match none of these
  std::optional<std::string> settings;      // a TOML file of defaults, overrides by name and groups
  std::optional<std::string> queue;         // a Redis server whose queue the run's workers share
  Seconds lease{"60", 60};                  // how long a worker holds a test of the queue unrenewed
  std::vector<std::string> given;           // the options given on the command line, by long name
  std::span<const char* const> driverArgs;  // everything after "--"
  bool leakFails = false;                   // a leaky test fails the step
  bool flakyFails = false;                  // a test that passed only on a later try fails the step
  bool jobsAuto = false;                    // --jobs auto: as many as the CPUs this process may use
  bool allowEmpty = false;                  // a list left empty passes
  bool list = false;                        // --list: say which names would run, and run none
  bool json = false;                        // with --list: as JSON
  bool help = false;                        // --help: say how to call it, and do nothing else
  bool version = false;                     // --version: say which it is, and do nothing else
};

// How to call the step, in one line, and what each option does.
inline constexpr std::string_view stepUsage =
    "usage: ci/exec/step [--pass-word WORD] [--report FILE] [--junit FILE] [--markdown FILE] [--shard K/N "
    "[--timings PATH]] "
    "[--jobs N|auto] [--timeout S] [--timeout-grace S] [--run-timeout S] [--retries N] [--flaky-fails] "
    "[--leak-timeout S] [--leak-fails] [--max-fail N] "
    "[--slow S] [--filter RE] [--exclude RE] [--allow-empty] [--settings FILE] [--list [--json]] "
    "[--run-id ID] [--queue URL [--lease S]] [--names-from FILE] -- [-u] [-p] [-O] [NAME ...]\n"
    "       ci/exec/step --gate DIR|URL [--junit FILE] [--markdown FILE] [--run-id ID] [--names-from FILE] "
    "-- "
    "[-u] [-p] [-O] [NAME ...]";
inline constexpr std::string_view stepHelp =
    "Runs the tests as ci/exec/test does, prints the same report and fails unless every test passed.\n"
    "  --pass-word WORD    the first word of a passing test's output (default: ok)\n"
    "  --report FILE       a copy of the report, written as the lines go\n"
    "  --junit FILE        JUnit XML of the run\n"
    "  --markdown FILE     a Markdown summary, appended (GitHub: \"$GITHUB_STEP_SUMMARY\")\n"
    "  --shard K/N         run the K-th of N round-robin slices of the names\n"
    "  --timings PATH      balance the shards by the times of an earlier run's JUnit XML (or a folder of "
    "it)\n"
    "  --jobs N|auto       run up to N tests at once (auto: the CPUs it may use); the report keeps its "
    "order\n"
    "  --timeout S         end a test, and its process group, after S seconds\n"
    "  --timeout-grace S   from a time limit's SIGTERM to its SIGKILL (default: 10)\n"
    "  --run-timeout S     end the run after S seconds, with the tests left skipped\n"
    "  --retries N         run a test that did not pass up to N more times\n"
    "  --flaky-fails       a test that passed only on a later try fails the step\n"
    "  --leak-timeout S    with a time limit: how long helpers may hold a test's output once it has exited "
    "(default: "
    "1)\n"
    "  --leak-fails        a leaky test fails the step\n"
    "  --max-fail N        start no more tests once N did not pass\n"
    "  --slow S            say on standard error which test still runs after S seconds, and each S more "
    "(default: 60)\n"
    "  --filter RE         run only the names that match the extended regular expression RE (again: or RE)\n"
    "  --exclude RE        run none of the names that match RE (may be given again)\n"
    "  --allow-empty       a list that names no test, or that the filters leave empty, passes\n"
    "  --settings FILE     defaults, settings by name and groups of tests from a TOML file\n"
    "  --list              say which names would run, one a line, and run none; --json: as JSON\n"
    "  --names-from FILE   more names, one a line, after those given; - for standard input\n"
    "  --run-id ID         the run's id in its JUnit XML (default: $CI_PIPELINE_ID, else "
    "$GITHUB_RUN_ID.$GITHUB_RUN_ATTEMPT)\n"
    "  --gate DIR          run no test: check that the shards' JUnit XML under DIR ran every name once, and "
    "merge it; with a queue's URL, wait for its results\n"
    "  --queue URL         take the names from the run's queue on a Redis server (redis://HOST[:PORT][/DB] "
    "or "
    "unix:///PATH), shared with the run's other workers\n"
    "  --lease S           how long a worker holds a test of the queue without renewing it (default: 60)\n"
    "  --version           say which version it is\n"
    "Each option takes its value as the next argument or after \"=\"; the driver's arguments follow --.\n"
    "Exit status: 0 all passed, 1 a test or the update failed (with --gate: or the run is incomplete), 2 a "
    "misuse or a file that cannot be read or written.\n";

// The step's version, as its build says it: "1.0.0".
std::string_view stepVersion();

// Reads `args`, the arguments after argument 0. The result says what is
// wrong with them: an unknown option or one given twice (but --filter and
// --exclude, which add up), a missing or bad value, no "--".
Error readStepOptions(std::span<const char* const> args, StepOptions& options);

// Sets the option `option`, by its long name with its dashes, from `value`;
// a flag takes "true" or "false". The result says what is wrong: an
// unknown option, a bad value.
Error setStepOption(std::string_view option, std::string_view value, StepOptions& options);

// Whether `option` takes no value.
bool isFlag(std::string_view option);

// What no option alone says is wrong: one that needs another, or one that
// has no use beside another. Checked once the settings file is read too.
Error checkStepOptions(const StepOptions& options);

// Reads "K/N": two decimal numbers with 1 <= K <= N.
Error readShard(std::string_view text, Shard& shard);

// The positions that fall to `shard` round-robin: with N shards, shard K
// takes positions K-1, K-1+N, K-1+2N, ... of a list of `count` names.
std::vector<std::size_t> roundRobin(std::size_t count, Shard shard);

// Keeps, in place and in order, the names at `positions`, which ascend.
void keepPositions(std::vector<std::string>& names, const std::vector<std::size_t>& positions);

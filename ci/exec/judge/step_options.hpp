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

// The K-th of N slices of the names, 1-based, as CI systems number their
// parallel jobs.
struct Shard {
  std::size_t index = 1;
  std::size_t count = 1;
};

struct StepOptions {
  std::string passWord = "ok";        // the first word of a passing test's output
  std::optional<std::string> report;  // a file for a copy of the report
  std::optional<std::string> junit;   // a file for the JUnit XML
  std::optional<Shard> shard;
  bool help = false;                        // --help: say how to call it, and do nothing else
  std::span<const char* const> driverArgs;  // everything after "--"
};

// How to call the step, in one line, and what each option does.
inline constexpr std::string_view stepUsage =
    "usage: ci/exec/step [--pass-word WORD] [--report FILE] [--junit FILE] [--shard K/N] -- "
    "[-u] [-p] [-O] [NAME ...]";
inline constexpr std::string_view stepHelp =
    "Runs the tests as ci/exec/test does, prints the same report and fails unless every test passed.\n"
    "  --pass-word WORD  the first word of a passing test's output (default: ok)\n"
    "  --report FILE     a copy of the report, written as the lines go\n"
    "  --junit FILE      JUnit XML of the run\n"
    "  --shard K/N       run the K-th of N round-robin slices of the names\n"
    "Each option takes its value as the next argument or after \"=\"; the driver's arguments follow --.\n"
    "Exit status: 0 all passed, 1 a test or the update failed, 2 a misuse or a file that cannot be "
    "written.\n";

// Reads `args`, the arguments after argument 0. The result says what is
// wrong with them: an unknown option or one given twice, a missing or bad
// value, no "--".
Error readStepOptions(std::span<const char* const> args, StepOptions& options);

// Reads "K/N": two decimal numbers with 1 <= K <= N.
Error readShard(std::string_view text, Shard& shard);

// Keeps, in place and in order, the names at the positions that fall to
// `shard`, round-robin: with N shards, shard K takes positions K-1, K-1+N,
// K-1+2N, ... Returns the position in the whole list of each name kept.
std::vector<std::size_t> keepShard(std::vector<std::string>& names, Shard shard);

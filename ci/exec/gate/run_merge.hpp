#pragma once

// The shards' cases gathered into the whole run's: each test found at its
// place in the whole list, so that a test run twice, never, or run though
// the list does not hold it shows; the run's results for the closing lines
// and the summary; and every case copied, as the shard wrote it, into one
// JUnit document.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "junit.hpp"
#include "run_results.hpp"
#include "shard_files.hpp"
#include "shard_set.hpp"

// Finds a test's place in the whole list by the JUnit name the step gave
// it there.
class CasePositions {
 public:
  explicit CasePositions(const std::vector<std::string>& names);
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const;

 private:
  [[nodiscard]] std::string_view keyAt(std::uint32_t position) const;

  const std::vector<std::string>& names_;
  // The places whose JUnit name is not the name itself (a repeat, a byte
  // that is escaped), by place, with that name.
  std::vector<std::pair<std::uint32_t, std::string>> renamed_;
  std::vector<std::uint32_t> order_;  // the places by JUnit name
};

class RunMerge {
 public:
  // `names` is the whole list; the cases go to `out`, when it is not null.
  RunMerge(const std::vector<std::string>& names, JunitStream* out);

  // Reads the cases of `file`, the one its start was read from; a read
  // that `stopped` says to stop is cut short.
  void add(const ShardFile& file, StopCheck stopped);
  // Says what names ran in no shard; call once, after the last add().
  void finish();

  [[nodiscard]] RunResults& results() { return results_; }
  // What keeps the run from passing, though every shard is there.
  [[nodiscard]] const std::vector<Problem>& problems() const { return problems_; }
  // Whether some test ran twice or never.
  [[nodiscard]] bool misplaced() const { return misplaced_; }
  // The counts of the cases copied, the shards' own included.
  [[nodiscard]] const SuiteCounts& recordCounts() const { return recordCounts_; }
  // The shards' own failures as runs, one line each.
  [[nodiscard]] const std::vector<std::string>& runFailures() const { return runFailures_; }
  // Why tests did not run, as the shards say it, each cause once.
  [[nodiscard]] std::string cause() const;
  // The tests that did not run, by their place.
  [[nodiscard]] std::vector<std::size_t> unrun() const;

 private:
  struct Case;
  void decided(const Case& testcase, const Shard& shard, const std::string& path);
  void place(std::size_t position, const Shard& shard);
  void misplacedLine(std::size_t& said, std::string line);

  const std::vector<std::string>& names_;
  CasePositions positions_;
  JunitStream* out_;
  std::vector<std::uint32_t> ranIn_;  // by place: the shard that ran it, 0 for none
  RunResults results_;
  SuiteCounts recordCounts_;
  std::vector<Problem> problems_;
  std::size_t twice_ = 0;    // lines said of tests run twice
  std::size_t unknown_ = 0;  // of names not in the list
  bool misplaced_ = false;
  std::vector<std::string> runFailures_;
  std::vector<std::string> causes_;
  std::vector<std::uint32_t> unrun_;
  bool updateSeen_ = false;
};

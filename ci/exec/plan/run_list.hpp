#pragma once

// The names a run takes, as its options shape them: those given and read,
// then those the filters keep, the whole list, which every shard of the
// run agrees on; then this shard's of them, by position or by an earlier
// run's times. What the run is goes with it: its id, its shard, the
// digests of its list and of the times that split it.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "error.hpp"
#include "junit_reader.hpp"
#include "name_filter.hpp"
#include "run_identity.hpp"
#include "step_options.hpp"

class RunList {
 public:
  // Shapes `names`, all that were given, into this shard's, for a run with
  // `flags` (the driver's flag word). The result says what stopped it: an
  // expression that does not compile, libcrypto that failed, `stopped`
  // (asked while timings are read) that said to stop.
  Error shape(const StepOptions& options, std::vector<std::string>& names, const std::string& flags,
              StopCheck stopped = nullptr);

  // The JUnit names of the whole list.
  [[nodiscard]] const CaseNames& caseNames() const { return *caseNames_; }
  // Where this shard's names are in the whole list; empty for the whole.
  [[nodiscard]] const std::vector<std::size_t>& positions() const { return positions_; }
  [[nodiscard]] const RunIdentity& identity() const { return identity_; }
  // How many names were given, before the filters.
  [[nodiscard]] std::size_t given() const { return given_; }
  // What each of this shard's names is expected to take, where timings
  // split them.
  [[nodiscard]] const std::optional<std::vector<double>>& expected() const { return expected_; }
  // A line for each timings file that gave no times.
  [[nodiscard]] const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::optional<CaseNames> caseNames_;
  std::vector<std::size_t> positions_;
  RunIdentity identity_;
  std::size_t given_ = 0;
  std::optional<std::vector<double>> expected_;
  std::vector<std::string> warnings_;
};

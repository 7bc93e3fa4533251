/*
 * Turns all the given names into one shard's, in an order that matters: filter, then record the
 * JUnit names, count and digest of the whole list, then cut. Since the identity's list digest is
 * taken before the cut, shards given the same names and filters agree on it.
 */
#include "run_list.hpp"

#include "escape.hpp"
#include "timings.hpp"

Error RunList::shape(const StepOptions& options, std::vector<std::string>& names, const std::string& flags,
                     StopCheck stopped) {
  given_ = names.size();
  NameFilter filter;
  if (Error err = filter.compile(options.filters, options.exclusions)) {
    return err;
  }
  filter.apply(names);
  caseNames_.emplace(names);
  identity_.runId = runIdOf(options.runId);
  identity_.shard = options.shard.value_or(Shard{});
  identity_.names = names.size();
  identity_.listDigest = listDigest(names).value_or("");
  identity_.flags = flags;
  if (identity_.listDigest.empty()) {
    return "cannot take the digest of the names: libcrypto failed";
  }
  if (!options.shard) {
    return std::nullopt;
  }
  std::optional<Timings> timings;
  if (options.timings) {
    timings = readTimingsFrom(*options.timings, identity_.runId, stopped);
    // Asked before the times are used: a stopped read may have left files out, and a split by part
    // of the times could differ from the other shards'.
    if (stopped != nullptr && stopped()) {
      return "the read of the timings was stopped";
    }
    for (const auto& [file, why] : timings->skipped) {
      warnings_.push_back("warning: cannot read the timings in " + shown(file) + ": " + why +
                          "; they are left out");
    }
  }
  // With no times at all the split is by position, as without timings.
  if (timings && timings->files > 0) {
    const std::optional<std::string> digest = timingsDigest(timings->times);
    if (!digest) {
      return "cannot take the digest of the timings: libcrypto failed";
    }
    identity_.timingsDigest = *digest;
    const std::vector<double> times = expectedTimes(names, *caseNames_, timings->times);
    positions_ = balancedShard(times, *options.shard);
    expected_.emplace();
    // expected_ runs parallel to positions_: its i-th time belongs to the i-th position, not to
    // that place in the whole list.
    for (const std::size_t position : positions_) {
      expected_->push_back(times[position]);
    }
  } else {
    positions_ = roundRobin(names.size(), *options.shard);
  }
  keepPositions(names, positions_);
  return std::nullopt;
}

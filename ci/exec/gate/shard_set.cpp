/*
 * Narrows the files found down to one for each shard, and says a problem for what falls out on the
 * way. Files are first sorted by kind, then held against the run id, list digest and flags, then
 * against the shard count that most of them state, and at last placed by index. Each step works
 * only on what the one before it let through, and a step left with nothing ends the search early.
 */
#include "shard_set.hpp"

#include <algorithm>
#include <map>

#include "case_names.hpp"
#include "escape.hpp"
#include "numbers.hpp"

namespace {

// More than any CI system runs at once, and few enough to count each.
constexpr std::size_t mostShards = 100'000;

// The lines said of shards missing, before "and N more".
constexpr std::size_t linesOfAKind = 20;

// A run id as a file says it, shown as the step shows it.
std::string runShown(const std::string& runId) {
  return runId.empty() ? "no run id" : "run " + shown(unshown(runId));
}

// The value that most of `values` share; of those as common, the first.
template <typename Value>
Value mostCommon(const std::vector<Value>& values) {
  // `values` must not be empty, as front() is read; the callers return before that can happen. The
  // second pass goes in the order given and replaces `best` only for a higher count, so 3, 2, 2, 3
  // gives 3.
  std::map<Value, std::size_t> counts;
  for (const Value& value : values) {
    ++counts[value];
  }
  Value best = values.front();
  for (const Value& value : values) {
    if (counts[value] > counts[best]) {
      best = value;
    }
  }
  return best;
}

// What of a digest the lines show: enough to tell two apart.
std::string digestShown(const std::string& digest) { return shown(digest.substr(0, 12)); }

}  // namespace

std::string shardName(const Shard& shard) {
  return "shard " + std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

// The set points into `files`, so that vector must outlive it and not be changed meanwhile. On an
// early return `shards` is empty and `count` is 0.
ShardSet pickShards(const std::vector<ShardFile>& files, const RunIdentity& own, const std::string& folder) {
  ShardSet set;
  std::vector<const ShardFile*> candidates;
  for (const ShardFile& file : files) {
    const std::string path = shown(file.path);
    switch (file.kind) {
      case ShardFile::Kind::unreadable:
        set.problems.push_back({2, path + ": " + file.why});
        break;
      case ShardFile::Kind::foreign:
        set.problems.push_back(
            {2, path + ": not a shard's JUnit XML: its suite has no run and shard of the step's"});
        break;
      case ShardFile::Kind::whole:
        set.problems.push_back({2, path + ": a whole run's JUnit XML, which a gate merged, not a shard's"});
        break;
      case ShardFile::Kind::broken:
        // A broken file is no candidate, so its shard can be said to be missing further down as
        // well.
        set.problems.push_back({1, path + " (" + shardName(file.identity.shard) + "): " + file.why});
        break;
      case ShardFile::Kind::unfinished:
        // Without an identity there is no index to place it by, so it gets its line here.
        if (!file.identified) {
          set.problems.push_back({1, path +
                                         ": a shard that did not finish, and was stopped or killed before it "
                                         "knew its names"});
          break;
        }
        // Kept although it cannot be merged: it holds its shard's place, so that the shard is said
        // to be unfinished and not missing.
        candidates.push_back(&file);
        break;
      case ShardFile::Kind::shard:
        candidates.push_back(&file);
        break;
    }
  }
  if (files.empty()) {
    set.problems.push_back({1, "no JUnit XML under " + shown(folder) + ": no shard of the run is there"});
    return set;
  }
  if (candidates.empty()) {
    set.problems.push_back({1, "no shard's JUnit XML under " + shown(folder)});
    return set;
  }
  // The run: the gate's own, when it has an id, else the one most files are of.
  std::vector<std::string> runIds;
  runIds.reserve(candidates.size());
  for (const ShardFile* file : candidates) {
    runIds.push_back(file->identity.runId);
  }
  // Run ids as the files say them: written as the step writes them, read back.
  set.runId = own.runId.empty() ? mostCommon(runIds) : junitKey(own.runId);
  // A file gets one line at most here, for the first thing that differs: run id, then list, then
  // flags. The digest decides whether the list is the same; the number of names is only shown.
  std::vector<const ShardFile*> ofTheRun;
  for (const ShardFile* file : candidates) {
    const RunIdentity& identity = file->identity;
    const std::string name = shown(file->path) + " (" + shardName(identity.shard) + ")";
    if (identity.runId != set.runId) {
      set.problems.push_back({1, name + " is of " + runShown(identity.runId) +
                                     (own.runId.empty() ? "; the others are of " : "; this is ") +
                                     runShown(set.runId)});
    } else if (identity.listDigest != own.listDigest) {
      set.problems.push_back({1, name + " ran another list: " + withCommas(identity.names) +
                                     " names, digest " + digestShown(identity.listDigest) + ", not the " +
                                     withCommas(own.names) + " given here, digest " +
                                     digestShown(own.listDigest)});
    } else if (identity.flags != own.flags) {
      set.problems.push_back({1, name + " ran with the flags " + shown(identity.flags) + ", not " +
                                     shown(own.flags) + " as given here"});
    } else {
      ofTheRun.push_back(file);
    }
  }
  if (ofTheRun.empty()) {
    set.problems.push_back(
        {1, "no shard of " + runShown(set.runId) + " with the list given here under " + shown(folder)});
    return set;
  }
  std::vector<std::size_t> counts;
  counts.reserve(ofTheRun.size());
  for (const ShardFile* file : ofTheRun) {
    counts.push_back(file->identity.shard.count);
  }
  // With counts of 3, 3 and 4 the run has 3 shards, and the file that says 4 gets a problem below.
  set.count = mostCommon(counts);
  // Checked before `byIndex` is sized by a number that comes from the files. The count goes back
  // to 0, which tells the caller that there are no shards to merge.
  if (set.count > mostShards) {
    set.problems.push_back({1, "the shards say they are " + withCommas(set.count) + ", more than the " +
                                   withCommas(mostShards) + " a gate takes"});
    set.count = 0;
    return set;
  }
  std::vector<std::vector<const ShardFile*>> byIndex(set.count);
  for (const ShardFile* file : ofTheRun) {
    const Shard& shard = file->identity.shard;
    if (shard.count != set.count) {
      set.problems.push_back({1, shown(file->path) + " is " + shardName(shard) + ", not one of " +
                                     std::to_string(set.count) + " shards as the others"});
    } else {
      // Indexes start at 1, so shard 3/3 goes to place 2; the index must lie between 1 and the
      // count.
      byIndex[shard.index - 1].push_back(file);
    }
  }
  set.shards.assign(set.count, nullptr);
  std::size_t missing = 0;
  for (std::size_t k = 0; k < set.count; ++k) {
    const std::string name = shardName({k + 1, set.count});
    const std::vector<const ShardFile*>& found = byIndex[k];
    if (found.empty()) {
      // Counts each missing shard but says only the first 20: with 25 missing, 20 lines come here
      // and "and 5 more" after the loop.
      if (missing++ < linesOfAKind) {
        set.problems.push_back({1, name + " is missing: no file under " + shown(folder) + " holds it"});
      }
      continue;
    }
    // A shard found twice is a problem, yet the loop goes on with the first file in the order of
    // `files`, so its cases can still be merged.
    if (found.size() > 1) {
      std::string line = name + " is in " + std::to_string(found.size()) + " files:";
      for (std::size_t i = 0; i < found.size(); ++i) {
        // Three files read as "a, b and c", two as "a and b".
        line += (i == 0 ? " " : i + 1 == found.size() ? " and " : ", ") + shown(found[i]->path);
      }
      set.problems.push_back({1, line});
    }
    // The place stays null, so the unfinished file is not handed on for merging.
    if (found.front()->kind == ShardFile::Kind::unfinished) {
      set.problems.push_back(
          {1, name + " did not finish: " + shown(found.front()->path) +
                  " reads as a run that was still running, was killed, or could not write it"});
      continue;
    }
    set.shards[k] = found.front();
  }
  if (missing > linesOfAKind) {
    set.problems.push_back({1, "and " + withCommas(missing - linesOfAKind) + " more shards are missing"});
  }
  return set;
}

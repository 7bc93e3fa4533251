#pragma once

// Which of the files a gate found are the shards of its run: exactly one
// finished file for each of the N shards of one run, of the list the gate
// was given. Everything else is a problem, said in a line of its own.

#include <cstddef>
#include <string>
#include <vector>

#include "run_identity.hpp"
#include "shard_files.hpp"

// A line that says what keeps the gate from passing, and the exit status
// it calls for: 1 for a run that is incomplete or not this one, 2 for a
// misuse (a file that is no shard's).
struct Problem {
  int status = 1;
  std::string line;
};

struct ShardSet {
  std::string runId;                     // the run's, as its files say it
  std::size_t count = 0;                 // N; 0 when no shard of the run is there
  std::vector<const ShardFile*> shards;  // by K - 1: the file to merge, or null
  std::vector<Problem> problems;
};

// Picks the shards of the run `own` names (its own run id, or else the one
// that most files share; its list; its flags) out of `files`, found under
// `folder`.
ShardSet pickShards(const std::vector<ShardFile>& files, const RunIdentity& own, const std::string& folder);

// The way a shard is named in the lines: "shard 2/3".
std::string shardName(const Shard& shard);

#pragma once

// The JUnit files a gate is given: found under its folder at any depth, as
// CI systems put each job's artifacts in a folder of its own, and each
// known by its start, where the step writes what run and shard it is of.

#include <sys/types.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "junit_reader.hpp"
#include "run_identity.hpp"

struct ShardFile {
  enum class Kind {
    shard,       // a shard's finished file
    unfinished,  // a shard's file that reads as a run that did not finish
    broken,      // a shard's file that breaks off after its start
    whole,       // a whole run's file, merged by a gate
    foreign,     // JUnit XML with no run and shard of the step's
    unreadable,  // no JUnit XML, or no file that can be read
  };
  std::string path;
  Kind kind = Kind::unreadable;
  std::string why;  // broken, foreign, unreadable: what is wrong
  RunIdentity identity;
  bool identified = false;  // its properties say what run and shard it is
  std::string timestamp;    // when the shard's run started
  double seconds = 0;       // how long it took
  dev_t device = 0;         // the file read, so that no other is read for it later
  ino_t inode = 0;
};

// The paths of the files named *.xml under `folder`, in order, leaving
// out the file `leftOut` (the gate's own output may be written there).
// Folders reached through a symlink are not entered. The result says why
// the folder, or one inside it, cannot be read.
Error junitFilesUnder(const std::string& folder, const std::string& leftOut, std::vector<std::string>& paths);

// The file at `path`, read up to its first testcase; a read that `stopped`
// says to stop leaves it unreadable.
ShardFile readShardStart(const std::string& path, StopCheck stopped);

// A JUnit `time` as seconds: 0 when there is none, or it is no number of
// seconds.
double secondsIn(const std::string* text);

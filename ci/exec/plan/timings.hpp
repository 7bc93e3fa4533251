#pragma once

// Shards balanced by the times of an earlier run: the times come from JUnit
// XML, the step's own or any with testcases that have a name and a time.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "case_names.hpp"
#include "error.hpp"
#include "junit_reader.hpp"
#include "step_options.hpp"

// What the timings files gave: the times, and a line for each file that
// could not be read or parsed, which gave none.
struct Timings {
  std::map<std::string, double> times;
  std::size_t files = 0;                                     // the files that gave times
  std::vector<std::pair<std::string, std::string>> skipped;  // each file left out, and why
};

// The times in `path`: a JUnit XML file, or a folder whose files named
// *.xml are each one, as a CI cache keeps the files of all shards. A file
// that cannot be read or parsed is skipped, so that one bad file in a cache
// cannot stop every later job: its times would be a guess anyway. The
// files of the run `runId` (a sibling shard's, fresh) are passed over, and
// of the runs left only the newest gives times: the one whose suites have
// the latest timestamp, files without a run id counting as one run. So
// every shard of a run, and a shard run again later, splits by the same
// earlier run, whichever of the run's own files a cache has by then.
Timings readTimingsFrom(const std::string& path, const std::string& runId, StopCheck stopped = nullptr);

// What each of `names` is expected to take: its time in `times`, found
// by its JUnit name (`caseNames`), or the median time of those there are
// (1 s each when there are none).
std::vector<double> expectedTimes(const std::vector<std::string>& names, const CaseNames& caseNames,
                                  const std::map<std::string, double>& times);

// The positions of a list whose names take `times` that fall to `shard`
// when the names are split so that the shards' summed times are as even
// as it can make them: longest first, each to the shard with the least so
// far (ties to the lower shard, and between names of one time, the
// earlier name first). The same times give the same split in every job;
// the positions come in the names' order.
std::vector<std::size_t> balancedShard(const std::vector<double>& times, Shard shard);

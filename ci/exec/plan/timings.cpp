#include "timings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>
#include <tuple>

#include "fd.hpp"
#include "junit_reader.hpp"
#include "run_identity.hpp"

namespace {

Error unparsable(const std::string& what) { return "not JUnit XML: " + what; }

// One file's times, and the run they are of.
struct FileTimes {
  std::string runId;      // the suite's run-id property; empty for none
  std::string timestamp;  // the latest of its suites' timestamps
  std::map<std::string, double> times;
};

// The times of each testcase name that the JUnit XML on `fd` holds (a name
// that comes twice adds up). The result says why it cannot be read as
// JUnit XML: no testsuite, an element or attribute that does not end, a
// time that is not a number of seconds.
Error readFileTimes(int fd, FileTimes& file, StopCheck stopped) {
  JunitReader reader(fd, stopped);
  JunitReader::Tag tag;
  bool suite = false;
  bool inCase = false;
  while (reader.next(tag)) {
    if (tag.opens && (tag.name == "testsuite" || tag.name == "testsuites")) {
      suite = true;
      const std::string* timestamp = tag.attribute("timestamp");
      if (tag.name == "testsuite" && timestamp != nullptr) {
        file.timestamp = std::max(file.timestamp, *timestamp);
      }
    } else if (tag.opens && tag.name == "property" && !inCase) {
      const std::string* name = tag.attribute("name");
      const std::string* value = tag.attribute("value");
      if (name != nullptr && value != nullptr && *name == runIdProperty) {
        file.runId = *value;
      }
    } else if (tag.opens && tag.name == "testcase") {
      inCase = !tag.closes;
      const std::string* name = tag.attribute("name");
      const std::string* time = tag.attribute("time");
      if (name == nullptr || time == nullptr) {
        continue;
      }
      double seconds = 0;
      const auto [stop, failed] = std::from_chars(time->data(), time->data() + time->size(), seconds);
      if (failed != std::errc() || stop != time->data() + time->size() || !std::isfinite(seconds) ||
          seconds < 0) {
        return unparsable("the time \"" + *time + "\" of testcase \"" + *name +
                          "\" is not a number of seconds");
      }
      file.times[*name] += seconds;
    } else if (tag.closes && tag.name == "testcase") {
      inCase = false;
    }
  }
  if (reader.error()) {
    return unparsable(*reader.error());
  }
  if (!suite) {
    return unparsable("no testsuite in it");
  }
  return std::nullopt;
}

// The files that `path` names: itself, or the files named *.xml in it.
std::vector<std::string> filesIn(const std::string& path, Timings& timings) {
  std::vector<std::string> files;
  if (DIR* folder = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".xml") {
        files.push_back(path + "/" + std::string(name));
      }
    }
    ::closedir(folder);
    std::sort(files.begin(), files.end());
  } else if (errno == ENOTDIR) {
    files.push_back(path);
  } else {
    timings.skipped.emplace_back(path, systemReason(errno));
  }
  return files;
}

}  // namespace

Timings readTimingsFrom(const std::string& path, const std::string& runId, StopCheck stopped) {
  Timings timings;
  // A run id as a file says it: written as the step writes it, read back.
  const std::string ownRun = junitKey(runId);
  // Each run's files by its id, and the latest timestamp among them.
  std::map<std::string, std::pair<std::string, std::vector<FileTimes>>> runs;
  for (const std::string& file : filesIn(path, timings)) {
    FileTimes read;
    // Not blocked by a FIFO that no one writes, nor led on by a device.
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    Error err = !fd || ::fstat(fd.get(), &info) != 0 ? Error(systemReason(errno))
                : !S_ISREG(info.st_mode)             ? Error("not a regular file")
                                                     : readFileTimes(fd.get(), read, stopped);
    if (stopped != nullptr && stopped()) {
      return timings;
    }
    if (err) {
      timings.skipped.emplace_back(file, *err);
      continue;
    }
    if (!runId.empty() && read.runId == ownRun) {
      continue;
    }
    auto& run = runs[read.runId];
    run.first = std::max(run.first, read.timestamp);
    run.second.push_back(std::move(read));
  }
  const auto newest = std::max_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.first, a.first) < std::tie(b.second.first, b.first);
  });
  if (newest == runs.end()) {
    return timings;
  }
  for (const FileTimes& file : newest->second.second) {
    for (const auto& [name, seconds] : file.times) {
      timings.times[name] += seconds;
    }
    ++timings.files;
  }
  return timings;
}

std::vector<double> expectedTimes(const std::vector<std::string>& names, const CaseNames& caseNames,
                                  const std::map<std::string, double>& times) {
  std::vector<double> known;
  std::vector<std::optional<double>> found(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = times.find(junitKey(caseNames.nameAt(i, names[i])));
    if (it != times.end()) {
      found[i] = it->second;
      known.push_back(it->second);
    }
  }
  // The median of the known times, for the rest; 1 s each when none is known.
  double median = 1;
  if (!known.empty()) {
    std::sort(known.begin(), known.end());
    const std::size_t half = known.size() / 2;
    median = known.size() % 2 == 1 ? known[half] : (known[half - 1] + known[half]) / 2;
  }
  std::vector<double> expected(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected[i] = found[i].value_or(median);
  }
  return expected;
}

std::vector<std::size_t> balancedShard(const std::vector<double>& times, Shard shard) {
  std::vector<std::size_t> order(times.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&times](std::size_t a, std::size_t b) { return times[a] > times[b]; });
  // With more shards than names, each name has one of the first shards to
  // itself and the rest are empty.
  const std::size_t used = std::min(shard.count, times.size());
  std::vector<std::size_t> mine;
  if (shard.index > used) {
    return mine;
  }
  std::vector<double> loads(used, 0);
  for (const std::size_t position : order) {
    const auto least = std::min_element(loads.begin(), loads.end());
    *least += times[position];
    if (static_cast<std::size_t>(least - loads.begin()) == shard.index - 1) {
      mine.push_back(position);
    }
  }
  std::sort(mine.begin(), mine.end());
  return mine;
}

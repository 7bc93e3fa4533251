/*
 * Takes the CPU count of the affinity mask and lowers it to the tightest cgroup quota, if there is
 * one. For v2 and v1 alike, the quotas are read from the process's own folder up to the mount
 * point, as a limit higher up binds it too. Throughout, 0 means no quota and must never enter a
 * minimum.
 */
#include "cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>

#include "cgroups.hpp"

namespace {

// Drops the line feed that ends a cgroup file, and leading blanks, which std::from_chars does not
// skip.
std::string_view firstWordOf(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \n");
  if (start == std::string_view::npos) {
    return {};
  }
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(" \n"));
}

// The quota that `read` finds in each folder from `folder` up to `top`.
template <typename Read>
std::size_t leastQuota(std::string folder, const std::string& top, Read read) {
  std::size_t least = 0;
  while (!folder.empty()) {
    if (const std::size_t cpus = read(folder); cpus > 0) {
      least = least == 0 ? cpus : std::min(least, cpus);
    }
    folder = folderAbove(folder, top);
  }
  return least;
}

}  // namespace

std::size_t cpusOfQuota(std::string_view quota, std::string_view period) {
  unsigned long long parts = 0;
  unsigned long long each = 0;
  const std::string_view quotaWord = firstWordOf(quota);
  const std::string_view periodWord = firstWordOf(period);
  // "max" has no digits and "-1" does not parse as unsigned, so both end as no quota.
  if (std::from_chars(quotaWord.data(), quotaWord.data() + quotaWord.size(), parts).ec != std::errc() ||
      std::from_chars(periodWord.data(), periodWord.data() + periodWord.size(), each).ec != std::errc() ||
      parts == 0 || each == 0) {
    return 0;
  }
  // 150000 in each 100000 gives 249999 / 100000 = 2.
  return static_cast<std::size_t>((parts + each - 1) / each);
}

std::size_t usableCpus(const std::string& root) {
  // Stays 1 when the affinity mask cannot be read.
  std::size_t cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  const CgroupFolders folders = cgroupFolders(root);
  const std::size_t v2 = leastQuota(folders.v2, folders.v2Top, [](const std::string& folder) {
    const std::string max = fileText(folder + "/cpu.max");
    const std::size_t space = max.find(' ');
    return space == std::string::npos ? 0 : cpusOfQuota(max.substr(0, space), max.substr(space + 1));
  });
  const std::size_t v1 = leastQuota(folders.cpu, folders.cpuTop, [](const std::string& folder) {
    return cpusOfQuota(fileText(folder + "/cpu.cfs_quota_us"), fileText(folder + "/cpu.cfs_period_us"));
  });
  for (const std::size_t quota : {v2, v1}) {
    if (quota > 0) {
      cpus = std::min(cpus, quota);
    }
  }
  return std::max<std::size_t>(cpus, 1);
}

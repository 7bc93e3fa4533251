#include "cpus.hpp"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string contents(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The cgroup v2 path of this process, from /proc/self/cgroup's "0::/PATH".
std::string ownCgroup() {
  const std::string text = contents("/proc/self/cgroup");
  const std::size_t at = text.find("0::");
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t end = text.find('\n', at);
  return text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

}  // namespace

std::size_t cpusOfQuota(std::string_view cpuMax) {
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos || cpuMax.substr(0, space) == "max") {
    return 0;
  }
  unsigned long long quota = 0;
  unsigned long long period = 0;
  const std::string_view periodText =
      cpuMax.substr(space + 1, cpuMax.find_first_of(" \n", space + 1) - space - 1);
  if (std::from_chars(cpuMax.data(), cpuMax.data() + space, quota).ec != std::errc() ||
      std::from_chars(periodText.data(), periodText.data() + periodText.size(), period).ec != std::errc() ||
      period == 0 || quota == 0) {
    return 0;
  }
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::size_t usableCpus() {
  std::size_t cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  // The quota of this cgroup, and of each above it, bounds it.
  std::string path = ownCgroup();
  while (!path.empty()) {
    if (const std::size_t quota = cpusOfQuota(contents("/sys/fs/cgroup" + path + "/cpu.max")); quota > 0) {
      cpus = std::min(cpus, quota);
    }
    if (path == "/") {
      break;
    }
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return std::max<std::size_t>(cpus, 1);
}

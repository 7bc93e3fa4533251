#pragma once

// How many CPUs this process may use: those of its affinity mask, no more
// than the CPU quota of its cgroup and of each one above it allows (cgroup
// v2's cpu.max, or v1's cpu.cfs_quota_us over cpu.cfs_period_us), rounded
// up, and at least one.

#include <cstddef>
#include <string>
#include <string_view>

// Under `root` (empty for the machine's own files; see cgroupFolders()).
std::size_t usableCpus(const std::string& root = "");

// The CPUs a quota of `quota` in each `period` allows, rounded up; 0 for
// none (no quota, or text it cannot read). v2's cpu.max holds both, "max
// 100000" or "150000 100000"; v1 holds each in a file of its own, with -1
// for none.
std::size_t cpusOfQuota(std::string_view quota, std::string_view period);

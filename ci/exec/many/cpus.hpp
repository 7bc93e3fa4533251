#pragma once

// How many CPUs this process may use: those of its affinity mask, no more
// than its cgroup's CPU quota allows (rounded up), and at least one.

#include <cstddef>
#include <string_view>

std::size_t usableCpus();

// The CPUs a cgroup v2 `cpu.max` file's text allows, rounded up: "max
// 100000" allows any, "150000 100000" two; 0 for any or for text it cannot
// read.
std::size_t cpusOfQuota(std::string_view cpuMax);

#pragma once

// Tests that run slow, said on standard error as they run: once a try has
// run its slow time, and once more each time as long again, one line
// "step: SLOW [> 120 s] NAME". Standard output, the report, is never
// written.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

#include "job.hpp"
#include "progress.hpp"

// Says what is due among the running `jobs`, with the status line, when
// there is one, erased first. Returns how long until the next is due.
std::optional<std::chrono::nanoseconds> sayWhatRunsSlow(const std::deque<std::unique_ptr<Job>>& jobs,
                                                        Progress* progress);

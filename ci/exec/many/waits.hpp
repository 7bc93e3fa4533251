#pragma once

// One wait of the loop over the tests that run at once: each reader sets
// its descriptors and bounds up, one ppoll waits for all of them and for the
// status line's clock, and each reader is handed what came. A reader that is
// done is given back at once, with no wait, to be finished.

#include <poll.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "job.hpp"
#include "progress.hpp"
#include "stop_signals.hpp"
#include "turns.hpp"

class Waits {
 public:
  // Waits for the running jobs among `jobs`, `running` of them, with the
  // stop signals `blocked` holds back let through; `progress`, when there is
  // one, is drawn, and erased through `turns` before the test whose turn it
  // is may write. Returns a job whose reading is done, or null.
  Job* wait(const Turns& turns, std::size_t running, Progress* progress, const BlockedStops& blocked);

 private:
  std::vector<pollfd> fds_;
  std::vector<Job*> readers_;
};

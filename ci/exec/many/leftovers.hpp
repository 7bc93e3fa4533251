#pragma once

// Nothing a test starts outlives the CI step, however the step ends.
//
// - Each test leads a process group of its own, which is killed once the
//   test has exited (see time_limit.hpp): helpers left in it end with it.
// - The step is a child subreaper: a helper that left its test's group
//   (setsid) and whose parent died becomes the step's child, and is killed
//   once the run is done.
// - Where the step can make one, it moves itself into a cgroup of its own
//   before any test starts, so that every descendant is in it, wherever it
//   went: once the run is done, all of them but the step are killed.
// - A watcher, a small process outside the step's process group and
//   outside that cgroup, holding none of the step's descriptors, notices
//   (through a pidfd of the step) when the step has died without saying it
//   was done (SIGKILL to the step, or to its whole process group): it kills
//   the groups of the tests that were running, and everything in the
//   cgroup, then removes the cgroup.
//
// Out of reach: a helper that left its test's group when the step is
// SIGKILLed and no cgroup could be made, and any process when the watcher
// could not be started (no process left to the user).

#include <array>
#include <atomic>
#include <climits>
#include <string>

// What the step tells its watcher, in memory they share: that it is done,
// and the cgroup it moved into.
struct WatcherNotes {
  std::atomic<int> done{0};
  std::array<char, PATH_MAX> cgroup{};
};

class Leftovers {
 public:
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() = default;

  // Before any test starts: what can be done of the above. Nothing that
  // fails here stops the run.
  void contain();

  // Once the run is done: kills every process the tests left, and tells the
  // watcher so.
  void end();

  // The cgroup the step moved into, or empty.
  [[nodiscard]] const std::string& cgroup() const { return cgroup_; }

 private:
  WatcherNotes* notes_ = nullptr;  // shared with the watcher, for the whole run
  bool watching_ = false;          // the watcher was made
  std::string cgroup_;             // the cgroup's folder
};

// The folder of this process's cgroup v2 under `root`: its path in
// /proc/self/cgroup ("0::/PATH") joined to where /proc/self/mountinfo
// says the cgroup2 hierarchy is mounted; empty when there is none.
std::string ownCgroupFolder(const std::string& root = "");

/*
 * Builds one poll list from the readers still active, sleeps until the first descriptor or
 * deadline, and deals the results back out. The two member lists are refilled on each call in the
 * same order, and that order alone ties a result to its reader. Null comes back alike after input,
 * a timeout, an interruption or a failed poll, so it only means that no job was found done while
 * the list was built.
 */
#include "waits.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "slow_notices.hpp"

Job* Waits::wait(const Turns& turns, std::size_t running, Progress* progress, const BlockedStops& blocked) {
  fds_.clear();
  readers_.clear();
  std::optional<std::chrono::nanoseconds> timeout;
  for (const std::unique_ptr<Job>& job : turns.jobs()) {
    if (!job->reader.active()) {
      continue;
    }
    if (!job->reader.prepare()) {
      return job.get();
    }
    timespec each{};
    if (const timespec* bound = job->reader.wait(each)) {
      const auto limit = std::chrono::seconds(bound->tv_sec) + std::chrono::nanoseconds(bound->tv_nsec);
      timeout = timeout ? std::min(*timeout, limit) : limit;
    }
    const std::span<pollfd> own = job->reader.fds();
    fds_.insert(fds_.end(), own.begin(), own.end());
    readers_.push_back(job.get());
  }
  // The earliest bound wins: a reader's 5 s, a slow notice's 2 s and a 100 ms tick give 100 ms.
  if (const std::optional<std::chrono::nanoseconds> slow = sayWhatRunsSlow(turns.jobs(), progress)) {
    timeout = timeout ? std::min(*timeout, *slow) : *slow;
  }
  if (progress != nullptr) {
    progress->running(running);
    progress->draw();
    const std::chrono::nanoseconds tick = progress->untilNext();
    timeout = timeout ? std::min(*timeout, tick) : tick;
  }
  timespec wait{};
  if (timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    wait.tv_sec = seconds.count();
    wait.tv_nsec = (*timeout - seconds).count();
  }
  const int ready = ::ppoll(fds_.data(), fds_.size(), timeout ? &wait : nullptr, blocked.waitMask());
  if (ready < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return nullptr;
    }
    // Kept first, since the calls below may change errno.
    const int errnum = errno;
    for (Job* job : readers_) {
      job->reader.fail("poll", errnum);
    }
    return nullptr;
  }
  // Descriptors that were ready kept the handler of a stop that came
  // meanwhile from running.
  if (ready > 0) {
    takePendingSignals(blocked.waitMask());
  }
  // Walks the list as it was filled, so a reader's span must keep its length across the poll.
  // After a timeout the readers are handled too, with no events set.
  std::size_t at = 0;
  for (Job* job : readers_) {
    const std::span<pollfd> own = job->reader.fds();
    for (pollfd& fd : own) {
      fd.revents = fds_[at++].revents;
    }
    // The test whose turn it is may relay its output to the terminal.
    if (job->turn) {
      turns.hideProgress();
    }
    job->reader.handle();
  }
  return nullptr;
}

#include "turns.hpp"

#include <fcntl.h>

#include <algorithm>

#include "stop_signals.hpp"

void Turns::hideProgress() const {
  if (progress_ != nullptr && progress_->sharesTheTerminal()) {
    progress_->erase();
  }
}

void Turns::add(std::unique_ptr<Job> job) {
  const auto after = std::upper_bound(
      order_.begin(), order_.end(), job->index,
      [](std::size_t index, const std::unique_ptr<Job>& other) { return index < other->index; });
  order_.insert(after, std::move(job));
}

void Turns::write(std::vector<std::unique_ptr<Job>>& spare, bool startsOver) {
  while (!order_.empty()) {
    Job& head = *order_.front();
    if (head.index != nextLine_ && !startsOver) {
      return;
    }
    if (!head.turn) {
      head.turn = true;
      if (head.reader.active()) {
        head.reader.takeTurn();
      }
    }
    if (!head.done) {
      return;
    }
    if (!failed_) {
      hideProgress();
      failed_ = writeLine(head);
    }
    nextLine_ = head.index + 1;
    head.spool.begin(false);
    // Its memory goes back at once, but for the first mebibyte.
    head.out.clear();
    spare.push_back(std::move(order_.front()));
    order_.pop_front();
  }
}

// Writes `job`'s line, as the driver writes a test's line.
Error Turns::writeLine(const Job& job) {
  // A large line through a pipe of the default size costs a wake-up of its
  // reader every 64 KiB: the pipe is raised once a line that large comes.
  // The kernel may refuse, or standard output may be no pipe.
  constexpr std::size_t large = std::size_t{1} << 20U;
  if (!raised_ && job.held().size() >= large) {
    raised_ = true;
    (void)::fcntl(report_.fd, F_SETPIPE_SZ, static_cast<int>(large));
  }
  // A write that waits for a slow reader must not hold a stop back.
  const Unblocked letThrough(blocked_.waitMask());
  if (job.relay.writeErrno != 0) {
    return systemReason(job.relay.writeErrno);
  }
  if (job.relay.started) {
    std::array<iovec, 1> end{pieceOf("\n")};
    return writeReportAll(report_, end);
  }
  return job.held().writeLine(report_, job.head, "\n");
}

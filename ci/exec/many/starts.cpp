#include "starts.hpp"

#include <algorithm>
#include <cerrno>

namespace {

// Errors of a start that more processes or descriptors would cure.
bool wantsResources(int errnum) { return errnum == EAGAIN || errnum == EMFILE || errnum == ENFILE; }

}  // namespace

std::unique_ptr<Job> Starts::next(const std::function<bool(const std::vector<std::size_t>&)>& mayStart) {
  const auto groupsOf = [this](std::size_t index) {
    return settings_ != nullptr ? settings_->groupsOf(names_[index]) : std::vector<std::size_t>{};
  };
  std::optional<std::size_t> chosen;
  std::vector<std::size_t> groups;
  // The tests held back first, as they come before the rest.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    groups = groupsOf(*it);
    if (mayStart(groups)) {
      chosen = *it;
      held_.erase(it);
      break;
    }
  }
  while (!chosen && next_ < names_.size()) {
    groups = groupsOf(next_);
    if (mayStart(groups)) {
      chosen = next_;
    } else {
      held_.push_back(next_);
    }
    ++next_;
  }
  if (!chosen) {
    return nullptr;
  }
  std::unique_ptr<Job> job;
  if (spare_.empty()) {
    job = std::make_unique<Job>(report_, room_, share_, folder_);
  } else {
    job = std::move(spare_.back());
    spare_.pop_back();
  }
  job->take(*chosen, names_[*chosen], flagString_);
  job->groups = std::move(groups);
  return job;
}

void Starts::giveBack(std::unique_ptr<Job> job) {
  held_.insert(std::lower_bound(held_.begin(), held_.end(), job->index), job->index);
  spare_.push_back(std::move(job));
}

StartOutcome Starts::start(Job& job, bool othersRun, const BlockedStops& blocked) {
  const ChildLimits& limits = observer_.starting(false, job.index);
  job.beginTry();
  const std::array<const char*, 2> args{"./ci/grpc/call.py", job.argument.c_str()};
  Error err;
  // With no test running, a start that lacks a descriptor has the one the
  // step keeps for child ends, which it can do without; the driver has none
  // to give.
  for (bool retried = false;; retried = true) {
    err = prepareProgram("python3", args, job.program);
    if (!err) {
      err = launchProgram(limits.ownGroup, blocked, job.program);
    }
    if (!err || retried || othersRun || !wantsResources(job.program.startErrno) ||
        !giveBackChildEndDescriptor()) {
      break;
    }
  }
  if (err) {
    if (wantsResources(job.program.startErrno) && othersRun) {
      return {Started::waits, std::nullopt};
    }
    return {Started::failed, err};
  }
  (void)job.forwarding.started(job.program.pid, limits.ownGroup, blocked);
  job.slowSaid = 0;
  job.slowEvery = limits.slow;
  if (limits.slow) {
    job.slowAt = job.timed->started() + *limits.slow;
  }
  if (!job.program.executed()) {
    return {Started::exitedAtOnce, std::nullopt};
  }
  // The exit is watched in the loop once the pipes are closed, beside the
  // other tests' pipes, so that no reap waits and a stop's grace bounds the
  // wait for it.
  job.reader.begin(job.program.output, job.program.errors, job.out, &job.relay,
                   Reading{.child = job.program.pid,
                           .waitMask = blocked.waitMask(),
                           .limits = &limits,
                           .spool = &job.spool,
                           .watchExit = true});
  return {Started::running, std::nullopt};
}

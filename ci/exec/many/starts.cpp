#include "starts.hpp"

#include <cerrno>

namespace {

// Errors of a start that more processes or descriptors would cure.
bool wantsResources(int errnum) { return errnum == EAGAIN || errnum == EMFILE || errnum == ENFILE; }

}  // namespace

std::unique_ptr<Job> Starts::next() {
  std::unique_ptr<Job> job;
  if (spare_.empty()) {
    job = std::make_unique<Job>(report_, room_, share_, folder_);
  } else {
    job = std::move(spare_.back());
    spare_.pop_back();
  }
  job->take(next_, names_[next_], flagString_);
  ++next_;
  return job;
}

void Starts::giveBack(std::unique_ptr<Job> job) {
  --next_;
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

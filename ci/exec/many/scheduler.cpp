#include "scheduler.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "starts.hpp"
#include "test_case.hpp"
#include "turns.hpp"
#include "wait_status.hpp"
#include "waits.hpp"

namespace {

// After how many tries the orphans that ended are reaped.
constexpr std::size_t orphanRound = 16;

class Scheduler {
 public:
  Scheduler(const std::vector<std::string>& names, const std::string& flagString, Report& report,
            RunObserver& observer, const Scheduling& scheduling)
      : observer_(observer),
        scheduling_(scheduling),
        room_(scheduling.waitingRoom),
        // An equal share each, so that one large output cannot take what the
        // others would hold, and past its share an output goes to a file at
        // once, never through more memory than that.
        starts_(names, flagString, report, observer, &room_,
                std::max(scheduling.waitingRoom / std::max<std::size_t>(scheduling.jobs, 1),
                         std::size_t{1} << 20U),
                scheduling.spoolFolder, scheduling.settings),
        turns_(report, blocked_, scheduling.progress),
        inGroup_(scheduling.settings != nullptr ? scheduling.settings->groups.size() : 0, 0) {}

  Error run() {
    starts_.takeFrom(scheduling_.source);
    if (const int errnum = blocked_.block()) {
      return "sigprocmask: " + systemReason(errnum);
    }
    for (;;) {
      // A line goes out before the next test starts, as in the driver: a
      // line that cannot be written starts nothing more.
      writeTurns();
      startWhatMay();
      writeTurns();
      if (turns_.empty() && !mayStart()) {
        break;
      }
      if (running_ > 0) {
        wait();
      }
    }
    blocked_.unblock();
    return turns_.failed();
  }

 private:
  void writeTurns() {
    std::vector<std::unique_ptr<Job>> written;
    turns_.write(written, !starts_.anyLeft() || over_ || turns_.failed() || BlockedStops::stopped());
    for (std::unique_ptr<Job>& job : written) {
      starts_.spare(std::move(job));
    }
  }

  // Whether another test may start: no stop, no failed line, and the
  // observer lets the run go on. A stop that waits, blocked, is taken
  // first, however busy the loop has kept the waits.
  bool mayStart() {
    if (!starts_.anyLeft() || turns_.failed() || over_) {
      return false;
    }
    takePendingSignals(blocked_.waitMask());
    if (BlockedStops::stopped()) {
      return false;
    }
    over_ = !observer_.goOn();
    return !over_;
  }

  void startWhatMay() {
    // Tries that are to run again, and had to wait, come first.
    std::deque<Job*>& again = starts_.again();
    while (!again.empty() && running_ < scheduling_.jobs) {
      if (!launch(*again.front())) {
        return;
      }
      again.pop_front();
    }
    // A test of several groups waits while any of them is full.
    const auto roomIn = [this](const std::vector<std::size_t>& groups) {
      return std::all_of(groups.begin(), groups.end(), [this](std::size_t group) {
        return inGroup_[group] < scheduling_.settings->groups[group].maxAtOnce;
      });
    };
    while (running_ < scheduling_.jobs && mayStart()) {
      // A source's next test, once those given have all started: taken
      // only when it can start, so that none waits leased and unrun.
      if (scheduling_.source != nullptr && !starts_.unstarted() &&
          !scheduling_.source->take(running_ == 0, blocked_)) {
        return;
      }
      std::unique_ptr<Job> job = starts_.next(roomIn);
      if (!job) {
        return;
      }
      if (!launch(*job)) {
        starts_.giveBack(std::move(job));
        return;
      }
      turns_.add(std::move(job));
    }
  }

  // Starts a try of `job`; false when it must wait for a running test.
  bool launch(Job& job) {
    StartOutcome started = starts_.start(job, running_ > 0, blocked_);
    switch (started.how) {
      case Started::waits:
        return false;
      case Started::failed:
        (void)record(job, {.update = false,
                           .index = job.index,
                           .name = *job.name,
                           .started = false,
                           .error = started.error,
                           .output = {},
                           .outputBytes = 0,
                           .relayed = false,
                           .limit = Limit::none,
                           .leaked = false,
                           .time = {}});
        return true;
      case Started::exitedAtOnce:
        began(job);
        finish(job, std::nullopt, 0);
        return true;
      case Started::running:
        began(job);
        return true;
    }
    return true;
  }

  // A try of `job` runs.
  void began(const Job& job) {
    ++running_;
    for (const std::size_t group : job.groups) {
      ++inGroup_[group];
    }
  }

  // The child of `job` has exited (or executed nothing): it is reaped and
  // its try told of; the observer may have it run again.
  void finish(Job& job, std::optional<ReadOutcome> read, std::size_t bytes) {
    int status = 0;
    Error reaped = reapOnceExited(job.program.pid, job.forwarding, blocked_.waitMask(), status);
    // Orphans that ended wait as zombies for a while: asking for them after
    // every test would cost every test a call.
    if (++finished_ % orphanRound == 0) {
      reapOrphans();
    }
    --running_;
    for (const std::size_t group : job.groups) {
      --inGroup_[group];
    }
    Error error = reaped;
    if (!error) {
      error = !read ? job.program.startError()
              : read->failure
                  ? std::string(read->failure.call) + ": " + lowerFirst(systemReason(read->failure.errnum))
                  : describeWaitStatus(status);
    }
    const bool again = record(job, {.update = false,
                                    .index = job.index,
                                    .name = *job.name,
                                    .started = read.has_value(),
                                    .error = error,
                                    .output = job.held().start(keptOutput, readBack_),
                                    .outputBytes = bytes,
                                    .relayed = job.relay.started,
                                    .limit = read ? read->fired : Limit::none,
                                    .leaked = read && read->leaked,
                                    .time = job.timed->elapsed()});
    if (again && !job.relay.started) {
      job.done = false;
      if (!launch(job)) {
        starts_.again().push_back(&job);
      }
    }
  }

  // Tells the observer of a try; true when it is to run again.
  bool record(Job& job, const ChildRecord& record) {
    const bool again = observer_.ended(record);
    job.done = !again || job.relay.started;
    return again;
  }

  // Waits for the running tests' pipes, exits and time limits, and acts on
  // what came.
  void wait() {
    if (Job* done = waits_.wait(turns_, running_, scheduling_.progress, blocked_)) {
      const std::size_t bytes = done->reader.outputBytes();
      const ReadOutcome read = done->reader.finish();
      finish(*done, read, bytes);
    }
  }

  RunObserver& observer_;
  const Scheduling& scheduling_;
  std::size_t room_;
  BlockedStops blocked_;
  Starts starts_;
  Turns turns_;
  std::size_t running_ = 0;
  std::vector<std::size_t> inGroup_;  // by group: its tests running
  std::size_t finished_ = 0;          // the tries reaped
  bool over_ = false;                 // the observer ended the run
  Waits waits_;
  OutputBuffer readBack_;  // the start of a spilled output, read back for its verdict
};

}  // namespace

Error runTests(const std::vector<std::string>& names, const std::string& flagString, Report& report,
               RunObserver& observer, const Scheduling& scheduling) {
  Scheduler scheduler(names, flagString, report, observer, scheduling);
  return scheduler.run();
}

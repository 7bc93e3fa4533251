#include "scheduler.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>

#include "child_output.hpp"
#include "child_run.hpp"
#include "test_case.hpp"
#include "output_buffer.hpp"
#include "stop_signals.hpp"
#include "test_dispatch.hpp"
#include "timed.hpp"
#include "wait_status.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One test from its start until its line is written. Jobs are used again
// for later tests, so that their buffers keep their memory, as the driver's
// one buffer does.
struct Job {
  Job(Report& report, std::size_t* room, const std::string& folder) {
    relay.report = &report;
    spool.room = room;
    spool.folder = folder.c_str();
  }

  // Makes it the job of the test `named`, at `at` in the names.
  void take(std::size_t at, const std::string& named, const std::string& flagString) {
    index = at;
    name = &named;
    argument = testArgument(flagString, named);
    head = {"test", *name, ":"};
    relay.head = head;
    relay.started = false;
    relay.writeErrno = 0;
    turn = false;
    done = false;
  }

  std::size_t index = 0;
  const std::string* name = nullptr;
  std::string argument;
  std::array<std::string_view, 3> head;
  OutputBuffer out;
  Spool spool;
  Relay relay;
  StartedProgram program;
  Forwarding forwarding;
  ChildReader reader;
  std::optional<Timed> timed;
  bool turn = false;  // its turn to write has come
  bool done = false;  // it has ended for good: its line may go out
};

// Errors of a start that more processes or descriptors would cure.
bool wantsResources(int errnum) { return errnum == EAGAIN || errnum == EMFILE || errnum == ENFILE; }

class Scheduler {
 public:
  Scheduler(const std::vector<std::string>& names, const std::string& flagString, Report& report,
            RunObserver& observer, const Scheduling& scheduling)
      : names_(names),
        flagString_(flagString),
        report_(report),
        observer_(observer),
        scheduling_(scheduling),
        room_(scheduling.waitingRoom) {}

  Error run() {
    if (const int errnum = blocked_.block()) {
      return "sigprocmask: " + systemReason(errnum);
    }
    for (;;) {
      // A line goes out before the next test starts, as in the driver: a
      // line that cannot be written starts nothing more.
      writeTurns();
      startWhatMay();
      writeTurns();
      if (order_.empty() && !mayStart()) {
        break;
      }
      if (running_ > 0) {
        wait();
      }
    }
    blocked_.unblock();
    return failed_;
  }

 private:
  // Whether another test may start: no stop, no failed line, and the
  // observer lets the run go on.
  bool mayStart() {
    if (next_ == names_.size() || BlockedStops::stopped() || failed_ || over_) {
      return false;
    }
    over_ = !observer_.goOn();
    return !over_;
  }

  void startWhatMay() {
    // Tries that are to run again, and had to wait, come first.
    while (!pendingAgain_.empty() && running_ < scheduling_.jobs) {
      if (!start(*pendingAgain_.front())) {
        return;
      }
      pendingAgain_.erase(pendingAgain_.begin());
    }
    while (running_ < scheduling_.jobs && mayStart()) {
      std::unique_ptr<Job> job;
      if (spare_.empty()) {
        job = std::make_unique<Job>(report_, &room_, scheduling_.spoolFolder);
      } else {
        job = std::move(spare_.back());
        spare_.pop_back();
      }
      job->take(next_, names_[next_], flagString_);
      if (!start(*job)) {
        spare_.push_back(std::move(job));
        return;
      }
      ++next_;
      order_.push_back(std::move(job));
    }
  }

  // Starts `job`; false when it must wait for a running test to end.
  bool start(Job& job) {
    const ChildLimits& limits = observer_.starting(false, job.index);
    job.spool.giveBack();
    job.out.clear();
    job.spool.file.reset();
    job.spool.spilled = 0;
    job.spool.paused = false;
    job.spool.waiting = !job.turn;
    job.timed.emplace(true);
    const std::array<const char*, 2> args{"./ci/grpc/call.py", job.argument.c_str()};
    Error err = prepareProgram("python3", args, job.program);
    if (!err) {
      err = launchProgram(limits.ownGroup, blocked_, job.program);
    }
    if (err) {
      if (wantsResources(job.program.startErrno) && running_ > 0) {
        return false;
      }
      record(job, {.update = false,
                   .index = job.index,
                   .name = *job.name,
                   .started = false,
                   .error = err,
                   .output = {},
                   .outputBytes = 0,
                   .relayed = false,
                   .timedOut = false,
                   .time = {}});
      return true;
    }
    (void)job.forwarding.started(job.program.pid, limits.ownGroup, blocked_);
    ++running_;
    if (!job.program.executed()) {
      // It exited at once, having run nothing.
      finish(job, std::nullopt);
      return true;
    }
    // With one test at a time, a child that has closed its pipes is waited
    // for in its reap, as the driver waits; with more, its exit is watched
    // beside the others' pipes.
    job.reader.begin(job.program.output, job.program.errors, job.out, &job.relay,
                     Reading{.child = job.program.pid,
                             .waitMask = blocked_.waitMask(),
                             .limits = &limits,
                             .spool = &job.spool,
                             .watchExit = scheduling_.jobs > 1});
    if (job.turn) {
      job.reader.takeTurn();
    }
    return true;
  }

  // The child of `job` has exited (or executed nothing): it is reaped and
  // its try told of; the observer may have it run again.
  void finish(Job& job, std::optional<ReadOutcome> read) {
    int status = 0;
    Error reaped = reapOnceExited(job.program.pid, job.forwarding, blocked_.waitMask(), status);
    reapOrphans();
    --running_;
    Error error = reaped;
    if (!error) {
      error = !read ? job.program.startError()
              : read->failure
                  ? std::string(read->failure.call) + ": " + lowerFirst(systemReason(read->failure.errnum))
                  : describeWaitStatus(status);
    }
    const std::string_view start = startOf(job);
    const bool again = record(job, {.update = false,
                                    .index = job.index,
                                    .name = *job.name,
                                    .started = read.has_value(),
                                    .error = error,
                                    .output = start,
                                    .outputBytes = job.spool.spilled + job.out.size(),
                                    .relayed = job.relay.started,
                                    .timedOut = read && read->timedOut,
                                    .time = job.timed->elapsed()});
    if (again && !job.relay.started) {
      job.done = false;
      if (!this->start(job)) {
        pendingAgain_.push_back(&job);
      }
    }
  }

  // Tells the observer of a try; true when it is to run again.
  bool record(Job& job, const ChildRecord& record) {
    const bool again = observer_.ended(record);
    job.done = !again || job.relay.started;
    return again;
  }

  // What the verdict and the JUnit file see of the output: all of it when
  // it waited in memory, its first mebibyte when it went to a file.
  std::string_view startOf(const Job& job) {
    if (job.spool.spilled == 0) {
      return job.out.view();
    }
    std::string& start = readBack_;
    start.assign(std::min(job.spool.spilled, keptOutput), '\0');
    std::size_t done = 0;
    while (done < start.size()) {
      const ssize_t count =
          ::pread(job.spool.file.get(), start.data() + done, start.size() - done, static_cast<off_t>(done));
      if (count <= 0 && !(count < 0 && errno == EINTR)) {
        break;
      }
      done += count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    start.resize(done);
    start += job.out.view().substr(0, keptOutput - std::min(keptOutput, start.size()));
    return start;
  }

  // Writes the lines whose turn has come, in order, and gives the next
  // running test its turn.
  void writeTurns() {
    while (!order_.empty()) {
      Job& head = *order_.front();
      if (!head.turn) {
        head.turn = true;
        if (head.reader.active()) {
          hideProgress();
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
      head.spool.giveBack();
      head.spool.file.reset();
      // Its memory goes back at once, but for the first mebibyte.
      head.out.clear();
      spare_.push_back(std::move(order_.front()));
      order_.pop_front();
    }
  }

  // Writes `job`'s line, as the driver writes a test's line.
  Error writeLine(Job& job) {
    // A write that waits for a slow reader must not hold a stop back.
    const Unblocked letThrough(blocked_.waitMask());
    if (job.relay.writeErrno != 0) {
      return systemReason(job.relay.writeErrno);
    }
    if (job.relay.started) {
      std::array<iovec, 1> end{pieceOf("\n")};
      return writeReportAll(report_, end);
    }
    if (job.spool.spilled == 0) {
      return ReportLine().add({job.head[0], job.head[1], job.head[2], job.out.view()}).writeTo(report_);
    }
    std::array<iovec, 3> head{pieceOf(job.head[0]), pieceOf(job.head[1]), pieceOf(job.head[2])};
    if (Error err = writeReportAll(report_, head)) {
      return err;
    }
    if (const int errnum = copySpilled(job.spool, report_, copyBuffer_)) {
      return systemReason(errnum);
    }
    std::array<iovec, 2> rest{pieceOf(job.out.view()), pieceOf("\n")};
    return writeReportAll(report_, rest);
  }

  void hideProgress() const {
    if (scheduling_.progress != nullptr && scheduling_.progress->sharesTheTerminal()) {
      scheduling_.progress->erase();
    }
  }

  // Waits for the running tests' pipes, exits and time limits, and acts on
  // what came.
  void wait() {
    fds_.clear();
    readers_.clear();
    std::optional<std::chrono::nanoseconds> timeout;
    for (const std::unique_ptr<Job>& job : order_) {
      if (!job->reader.active()) {
        continue;
      }
      if (!job->reader.prepare()) {
        const ReadOutcome read = job->reader.finish();
        finish(*job, read);
        return;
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
    if (Progress* progress = scheduling_.progress) {
      progress->running(running_);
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
    if (::ppoll(fds_.data(), fds_.size(), timeout ? &wait : nullptr, blocked_.waitMask()) < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        return;
      }
      const int errnum = errno;
      for (Job* job : readers_) {
        job->reader.fail("poll", errnum);
      }
      return;
    }
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      const std::span<pollfd> own = readers_[i]->reader.fds();
      for (std::size_t j = 0; j < own.size(); ++j) {
        own[j].revents = fds_[i * own.size() + j].revents;
      }
      // The test whose turn it is may relay its output to the terminal.
      if (readers_[i]->turn) {
        hideProgress();
      }
      readers_[i]->reader.handle();
    }
  }

  const std::vector<std::string>& names_;
  const std::string& flagString_;
  Report& report_;
  RunObserver& observer_;
  const Scheduling& scheduling_;
  std::size_t room_;
  BlockedStops blocked_;
  std::deque<std::unique_ptr<Job>> order_;   // started and not yet written, in the names' order
  std::vector<std::unique_ptr<Job>> spare_;  // jobs whose lines are out, for later tests
  std::vector<Job*> pendingAgain_;           // tries that wait for resources to run again
  std::size_t next_ = 0;                     // the next test to start
  std::size_t running_ = 0;
  bool over_ = false;  // the observer ended the run
  Error failed_;       // a line that could not be written
  std::vector<pollfd> fds_;
  std::vector<Job*> readers_;
  std::array<char, std::size_t{64} << 10U> copyBuffer_;
  std::string readBack_;  // the start of a spilled output, read back for its verdict
};

}  // namespace

Error runTests(const std::vector<std::string>& names, const std::string& flagString, Report& report,
               RunObserver& observer, const Scheduling& scheduling) {
  Scheduler scheduler(names, flagString, report, observer, scheduling);
  return scheduler.run();
}

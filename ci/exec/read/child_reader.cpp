#include "child_reader.hpp"

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "error_sink.hpp"
#include "stop_signals.hpp"
#include "time_limit.hpp"

namespace {

using Clock = ChildLimits::Clock;

// Whether `child` has exited, without reaping it: the child is not reaped
// yet, so its process id cannot have been reused.
bool hasExited(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return info.si_pid == child;
}

// How many bytes the pipe `fd` holds now; none for a pipe already closed.
std::size_t heldBy(int fd) {
  int count = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

constexpr std::chrono::nanoseconds exitTick = std::chrono::milliseconds(10);

timespec timespecOf(std::chrono::nanoseconds left) {
  left = std::max(left, std::chrono::nanoseconds(0));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec into{};
  into.tv_sec = seconds.count();
  into.tv_nsec = (left - seconds).count();
  return into;
}

// Reads one child's pipes, in steps that a caller's poll loop drives, so
// that one loop can serve one child or many: prepare(), then a wait on
// fds() of at most wait(), then handle(), until prepare() says it is done.
class Reader {
 public:
  Reader(Fd& output, Fd& errors, OutputBuffer& out, Relay* relay, const Reading& reading)
      : output_(output.get(), out, relay, reading.spool, reading.waitMask),
        errors_(reading.limits != nullptr ? reading.limits->errors : nullptr),
        limit_(reading.limits, reading.child,
               reading.limits != nullptr && reading.limits->timeout ? Clock::now() : Clock::time_point()),
        child_(reading.child),
        owners_{&output, &errors},
        leakTimeout_(reading.limits != nullptr ? reading.limits->leakTimeout : std::nullopt),
        exitAfterPipes_(reading.watchExit || (reading.limits != nullptr && reading.limits->any())) {}

  // Sets the descriptors up for the next wait; false once the reading is
  // done.
  bool prepare() {
    const bool open = owners_[0]->get() >= 0 || owners_[1]->get() >= 0;
    const bool stopped = stopSignal() != 0;
    if (limit_.timed() || leakTimeout_) {
      now_ = Clock::now();
      if (stopped) {
        limit_.stopped(now_);
      }
      if (output_.paused() != limit_.paused()) {
        output_.paused() ? limit_.pause(now_) : limit_.resume(now_);
      }
      limit_.check(now_);
    }
    // Stopped, or out of time, and the child is gone: what its descendants
    // still write is no part of its run.
    const bool cut = stopped || limit_.fired() != Limit::none;
    // The exit is watched once it matters: after a stop or a time-out; from
    // the start when helpers that hold the pipes past it are given a limit;
    // and once the pipes are closed, when a caller cannot wait for it in the
    // reap. An exit after this look makes the descriptor of child ends
    // ready, which the wait then polls.
    if (!gone_ && (cut || leakTimeout_ || (!open && exitAfterPipes_))) {
      lookAtExit();
    }
    if (gone_ && cut) {
      takeHeld();
      return false;
    }
    if (gone_ && open && leakTimeout_) {
      if (!leakAt_) {
        leakAt_ = now_ + *leakTimeout_;
      }
      if (now_ >= *leakAt_) {
        takeHeld();
        leaked_ = true;
        return false;
      }
    }
    if (!open && (gone_ || !exitAfterPipes_)) {
      return false;
    }
    // Poll skips negative descriptors: a closed pipe, standard output while
    // it is paused, and the child ends unless the exit is waited for.
    fds_[0] = {output_.delegated() ? output_.delegatedTo()
               : output_.paused()  ? -1
                                   : owners_[0]->get(),
               POLLIN, 0};
    fds_[1] = {owners_[1]->get(), POLLIN, 0};
    fds_[2] = {watching_ && !gone_ ? childEndDescriptor() : -1, POLLIN, 0};
    return true;
  }

  [[nodiscard]] std::span<pollfd> fds() { return fds_; }

  // The longest the next wait may take; null for no bound.
  const timespec* wait(timespec& into) const {
    std::optional<Clock::time_point> due = limit_.next();
    if (leakAt_ && (!due || *leakAt_ < *due)) {
      due = leakAt_;
    }
    // Without a descriptor of child ends (none could be made), the wait for
    // an exit wakes this often to ask.
    if (watching_ && !gone_ && childEndDescriptor() < 0) {
      into = timespecOf(std::min(exitTick, due ? *due - now_ : exitTick));
      return &into;
    }
    if (!due) {
      return nullptr;
    }
    into = timespecOf(*due - now_);
    return &into;
  }

  // After the wait: reads what the pipes hold, and notes child ends.
  void handle() {
    if (fds_[2].fd >= 0 && fds_[2].revents != 0) {
      noteChildEnds();
    }
    if (fds_[0].fd >= 0 && fds_[0].revents != 0) {
      if (output_.delegated() ? !output_.settle() : !output_.read(fds_[0].revents)) {
        owners_[0]->reset();
      }
    }
    if (fds_[1].fd >= 0 && fds_[1].revents != 0) {
      ReadFailure failure;
      if (!errors_.read(fds_[1].fd, fds_[1].revents, failure)) {
        owners_[1]->reset();
      }
      if (failure) {
        output_.fail(failure.call, failure.errnum);
      }
    }
  }

  // The wait itself failed: the reading ends there.
  void fail(const char* call, int errnum) { output_.fail(call, errnum); }

  void takeTurn() { output_.takeTurn(); }

  [[nodiscard]] std::size_t outputBytes() const { return output_.total(); }

  // Closes both pipes and ends what is left of the child's group.
  ReadOutcome finish() {
    output_.stop();
    owners_[0]->reset();
    owners_[1]->reset();
    if (gone_) {
      limit_.finish();
    }
    return {output_.failure(), limit_.fired(), leaked_};
  }

 private:
  // Asks whether the child has exited: at the first look, and then only
  // once a child has ended since the last.
  void lookAtExit() {
    const unsigned long ends = childEnds();
    if (watching_ && ends == seenEnds_) {
      return;
    }
    watching_ = true;
    seenEnds_ = ends;
    gone_ = hasExited(child_);
  }

  // The child is gone: what the pipes hold now is the last of its run.
  void takeHeld() {
    output_.stop();
    output_.take(heldBy(owners_[0]->get()));
    errors_.take(owners_[1]->get(), heldBy(owners_[1]->get()));
  }

  OutputSink output_;
  ErrorSink errors_;
  TimeLimit limit_;
  pid_t child_;
  std::array<Fd*, 2> owners_;
  std::optional<std::chrono::nanoseconds> leakTimeout_;
  bool exitAfterPipes_;
  std::array<pollfd, 3> fds_{};
  Clock::time_point now_{};
  std::optional<Clock::time_point> leakAt_;
  unsigned long seenEnds_ = 0;
  bool watching_ = false;
  bool gone_ = false;  // the child has exited
  bool leaked_ = false;
};

}  // namespace

ReadOutcome readChildOutput(Fd& output, Fd& errors, OutputBuffer& out, Relay* relay, const Reading& reading) {
  Reader reader(output, errors, out, relay, reading);
  while (reader.prepare()) {
    timespec wait{};
    const std::span<pollfd> fds = reader.fds();
    if (::ppoll(fds.data(), fds.size(), reader.wait(wait), reading.waitMask) < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      reader.fail("poll", errno);
      break;
    }
    reader.handle();
  }
  return reader.finish();
}

struct ChildReader::Steps {
  std::optional<Reader> reader;
};

ChildReader::ChildReader() = default;
ChildReader::~ChildReader() = default;
ChildReader::ChildReader(ChildReader&&) noexcept = default;
ChildReader& ChildReader::operator=(ChildReader&&) noexcept = default;
void ChildReader::begin(Fd& output, Fd& errors, OutputBuffer& out, Relay* relay, const Reading& reading) {
  if (!steps_) {
    steps_ = std::make_unique<Steps>();
  }
  steps_->reader.emplace(output, errors, out, relay, reading);
}
bool ChildReader::active() const { return steps_ && steps_->reader; }
bool ChildReader::prepare() { return steps_->reader->prepare(); }
std::span<pollfd> ChildReader::fds() { return steps_->reader->fds(); }
const timespec* ChildReader::wait(timespec& into) const { return steps_->reader->wait(into); }
void ChildReader::handle() { steps_->reader->handle(); }
void ChildReader::fail(const char* call, int errnum) { steps_->reader->fail(call, errnum); }
void ChildReader::takeTurn() { steps_->reader->takeTurn(); }
std::size_t ChildReader::outputBytes() const { return steps_->reader->outputBytes(); }
ReadOutcome ChildReader::finish() {
  const ReadOutcome outcome = steps_->reader->finish();
  steps_->reader.reset();
  return outcome;
}

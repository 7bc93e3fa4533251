#include "child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>

#include "report_line.hpp"
#include "stop_signals.hpp"

namespace {

// A pipe large enough that a child writing a lot rarely waits for the driver
// to make room, and the capacity a new pipe has until then.
constexpr int outputPipeSize = 1 << 20;
constexpr std::size_t defaultPipeSize = std::size_t{64} << 10U;

// Reads of standard output ask for at least this much room.
constexpr std::size_t readChunk = std::size_t{256} << 10U;

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Collects one child's standard output and throws its standard error away.
// Whatever fails, it goes on reading both pipes to their end, so a child is
// never cut short by a pipe closed under it: bytes that cannot be kept are
// dropped, and the first failure is remembered.
class Collector {
 public:
  Collector(int outputPipe, OutputBuffer& out, Relay* relay, const sigset_t* writeMask, KeptErrors* errors)
      : outputPipe_(outputPipe), out_(out), relay_(relay), writeMask_(writeMask), errors_(errors) {}

  // Reads what is ready on standard output; `events` is what poll said of
  // the pipe. Returns false at end of file, or when the pipe cannot be read.
  bool readOutput(short events) {
    if (atEnd(events)) {
      return false;
    }
    std::size_t room = 0;
    const ssize_t count = readSome(unlimited, room);
    if (count <= 0) {
      return count < 0 && retry("read standard output");
    }
    return !drained(events, count, room);
  }

  // Reads `bytes` that standard output holds, without waiting for more.
  void takeOutput(std::size_t bytes) {
    while (bytes > 0) {
      std::size_t room = 0;
      const ssize_t count = readSome(bytes, room);
      if (count <= 0) {
        if (count < 0 && retry("read standard output")) {
          continue;
        }
        return;
      }
      bytes -= static_cast<std::size_t>(count);
    }
  }

  // Reads what is ready on standard error, and keeps it where it is kept,
  // or drops it. Returns false at end of file, or when the pipe cannot be
  // read.
  bool readErrors(int errorPipe, short events) {
    if (atEnd(events)) {
      return false;
    }
    std::span<char> into = errors_ != nullptr ? errors_->spare() : std::span<char>();
    const bool direct = !into.empty();
    if (!direct) {
      into = sink_;
    }
    const ssize_t count = ::read(errorPipe, into.data(), into.size());
    if (count <= 0) {
      return count < 0 && retry("read standard error");
    }
    const std::span<const char> read = into.first(static_cast<std::size_t>(count));
    if (errors_ != nullptr) {
      if (direct) {
        errors_->commit(read);
      } else {
        errors_->note(read);
      }
    }
    return !drained(events, count, into.size());
  }

  // Keeps the first failure.
  void fail(const char* call, int errnum) {
    if (!failure_) {
      failure_ = {call, errnum};
    }
  }

  // The first failure, if any.
  [[nodiscard]] const ReadFailure& failure() const { return failure_; }

 private:
  enum class Mode { collecting, relaying, dropping };

  // A pipe that poll found without a writer can gain no more bytes: once
  // it holds none, it is at its end, and a read would only say so. That
  // spares a quiet child's run the reads that return end of file.
  static bool atEnd(short events) { return (events & POLLHUP) != 0 && (events & POLLIN) == 0; }

  // A read from a pipe returns all it holds, up to the room given: a
  // shorter read from a pipe without a writer took its last bytes.
  static bool drained(short events, ssize_t count, std::size_t room) {
    return (events & POLLHUP) != 0 && static_cast<std::size_t>(count) < room;
  }

  // A read that failed only for now carries on; any other failure is kept
  // and ends the reading of that pipe.
  bool retry(const char* call) {
    if (errno == EINTR || errno == EAGAIN) {
      return true;
    }
    fail(call, errno);
    return false;
  }

  // One read of standard output, of at most `most` bytes, and the bytes
  // kept; `room` is what the read asked for. While the buffer can grow,
  // bytes are read straight into it. Without room they are read into the
  // fixed buffer first, so that only bytes that really arrived can fail to
  // be kept; end of file needs none. Returns what read returned.
  ssize_t readSome(std::size_t most, std::size_t& room) {
    std::span<char> into = mode_ == Mode::collecting ? out_.spare(readChunk) : std::span<char>();
    const bool direct = !into.empty();
    if (!direct) {
      into = sink_;
    }
    into = into.first(std::min(into.size(), most));
    room = into.size();
    const ssize_t count = ::read(outputPipe_, into.data(), into.size());
    if (count > 0) {
      const auto size = static_cast<std::size_t>(count);
      raisePipeOnceBusy(size);
      if (direct) {
        out_.commit(size);
      } else {
        keep(into.first(size));
      }
    }
    return count;
  }

  // Keeps bytes read into the fixed buffer: appended to the output while it
  // can grow, then handed to the relay, and dropped when neither serves.
  void keep(std::span<const char> bytes) {
    if (mode_ == Mode::collecting) {
      const std::span<char> room = out_.spare(bytes.size());
      if (!room.empty()) {
        std::copy(bytes.begin(), bytes.end(), room.begin());
        out_.commit(bytes.size());
        return;
      }
      startRelay(bytes);
      return;
    }
    if (mode_ == Mode::relaying) {
      std::array<iovec, 1> piece{pieceOf({bytes.data(), bytes.size()})};
      relayWrite(piece);
    }
  }

  // The buffer cannot grow: hands the output over to the relay, writing the
  // head, what was collected and `bytes`. Without a relay the output is
  // dropped from here on and the run fails for want of memory.
  void startRelay(std::span<const char> bytes) {
    if (relay_ == nullptr) {
      fail("read standard output", errno);
      mode_ = Mode::dropping;
      return;
    }
    std::array<iovec, 9> pieces{};
    std::size_t count = 0;
    for (const std::string_view part : relay_->head.first(std::min<std::size_t>(relay_->head.size(), 7))) {
      pieces[count++] = pieceOf(part);
    }
    pieces[count++] = pieceOf(out_.view());
    pieces[count++] = pieceOf({bytes.data(), bytes.size()});
    relay_->started = true;
    mode_ = Mode::relaying;
    relayWrite(std::span(pieces.data(), count));
  }

  // Writes relayed bytes, with the stop signals let through: a reader that
  // takes nothing must not hold a stop back. After a failed write the rest
  // is dropped, and the failure kept in the relay stops the run once the
  // child has ended.
  void relayWrite(std::span<iovec> pieces) {
    const Unblocked letThrough(writeMask_);
    if (const int errnum = writeReport(*relay_->report, pieces)) {
      relay_->writeErrno = errnum;
      fail("write standard output", errnum);
      mode_ = Mode::dropping;
    }
  }

  // A child that has written the pipe's default capacity is likely to write
  // much more: a larger pipe then lets it run ahead with fewer wake-ups. Small
  // outputs never pay for the resize. The kernel may refuse, and the default
  // then serves.
  void raisePipeOnceBusy(std::size_t count) {
    const bool below = total_ < defaultPipeSize;
    total_ += count;
    if (below && total_ >= defaultPipeSize) {
      (void)::fcntl(outputPipe_, F_SETPIPE_SZ, outputPipeSize);
    }
  }

  int outputPipe_;
  OutputBuffer& out_;
  Relay* relay_;
  const sigset_t* writeMask_;
  KeptErrors* errors_;
  Mode mode_ = Mode::collecting;
  // Standard error, and output read while the buffer has no room. Left
  // unfilled: clearing it would cost every run a pass over 64 KiB.
  std::array<char, std::size_t{64} << 10U> sink_;
  std::size_t total_ = 0;  // bytes read from standard output in this run
  ReadFailure failure_;
};

// A descriptor that becomes readable once `child` has exited, or an empty
// one where the kernel has none or refuses it (before Linux 5.3, or under a
// seccomp profile that answers EPERM or ENOSYS); then hasExited() tells. The
// child is not reaped yet, so its process id cannot have been reused.
Fd watchExit(pid_t child) {
  const long fd = ::syscall(SYS_pidfd_open, child, 0);
  return Fd(fd >= 0 ? static_cast<int>(fd) : -1);
}

// Whether `child` has exited, without reaping it.
bool hasExited(pid_t child) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return info.si_pid == child;
}

// Without a descriptor that tells of the child's exit, the wait after a stop
// wakes this often to ask.
constexpr std::chrono::milliseconds exitTick{10};

// How many bytes the pipe `fd` holds now; none for a pipe already closed.
std::size_t heldBy(int fd) {
  int count = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// A child run's time limit: at the deadline the child, with its group when
// it leads one, gets SIGTERM and SIGCONT, and a grace later SIGKILL. The
// clock is read only when there is a deadline.
class TimeLimit {
 public:
  using Clock = ChildLimits::Clock;

  TimeLimit(const ChildLimits* limits, pid_t child)
      : target_(limits != nullptr && limits->ownGroup ? -child : child) {
    if (limits != nullptr && limits->deadline) {
      next_ = *limits->deadline;
      grace_ = limits->grace;
      stage_ = Stage::running;
    }
  }

  [[nodiscard]] bool set() const { return stage_ != Stage::none; }
  [[nodiscard]] bool timedOut() const { return stage_ == Stage::terminating || stage_ == Stage::killed; }

  // The wait for ppoll: until the next step of the limit, and at most
  // `most` when that is given; null for no bound at all.
  const timespec* wait(timespec& into, std::optional<std::chrono::nanoseconds> most) const {
    std::optional<std::chrono::nanoseconds> left = most;
    if (stage_ == Stage::running || stage_ == Stage::terminating) {
      const auto until = std::max(std::chrono::nanoseconds(0), next_ - Clock::now());
      left = left ? std::min(*left, until) : until;
    }
    if (!left) {
      return nullptr;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*left);
    into.tv_sec = seconds.count();
    into.tv_nsec = (*left - seconds).count();
    return &into;
  }

  // Takes the next step once its time has come.
  void check() {
    if ((stage_ != Stage::running && stage_ != Stage::terminating) || Clock::now() < next_) {
      return;
    }
    if (stage_ == Stage::running) {
      (void)::kill(target_, SIGTERM);
      (void)::kill(target_, SIGCONT);
      next_ = Clock::now() + grace_;
      stage_ = Stage::terminating;
    } else {
      (void)::kill(target_, SIGKILL);
      stage_ = Stage::killed;
    }
  }

  // Once the child has exited after its time ran out: what is left of its
  // group is killed, before the reap frees the group's id for reuse.
  void finish() const {
    if (timedOut()) {
      (void)::kill(target_, SIGKILL);
    }
  }

 private:
  enum class Stage { none, running, terminating, killed };
  pid_t target_;
  Stage stage_ = Stage::none;
  Clock::time_point next_;
  std::chrono::nanoseconds grace_{};
};

}  // namespace

ReadOutcome readChildOutput(Fd& output, Fd& errors, OutputBuffer& out, Relay* relay, const Reading& reading) {
  const ChildLimits* limits = reading.limits;
  Collector collector(output.get(), out, relay, reading.waitMask,
                      limits != nullptr ? limits->errors : nullptr);
  TimeLimit limit(limits, reading.child);
  // Standard output, standard error, and the child's exit once a stop has
  // arrived or while a time limit runs; poll skips negative descriptors.
  std::array<pollfd, 3> fds{{{output.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}, {-1, POLLIN, 0}}};
  std::array<Fd*, 2> owners{&output, &errors};
  Fd exited;
  bool watching = false;
  bool gone = false;  // the child has exited
  const auto watch = [&] {
    watching = true;
    exited = watchExit(reading.child);
    fds[2].fd = exited.get();
  };
  // A time limit watches the exit from the start: a child may hang after
  // it has closed its pipes.
  if (limit.set()) {
    watch();
  }
  for (;;) {
    const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;
    // Stopped, or out of time, and the child is gone: what its
    // descendants still write is no part of its run.
    const bool cut = stopSignal() != 0 || limit.timedOut();
    if (gone && cut) {
      collector.takeOutput(heldBy(fds[0].fd));
      break;
    }
    if (!open && (gone || !limit.set())) {
      break;
    }
    // The stop signals are blocked outside ppoll, so one that arrives after
    // this check interrupts the wait below rather than going unseen.
    if (!watching && stopSignal() != 0) {
      watch();
    }
    const bool asking = watching && !exited && !gone;
    timespec wait{};
    const timespec* timeout =
        limit.wait(wait, asking ? std::optional<std::chrono::nanoseconds>(exitTick) : std::nullopt);
    if (::ppoll(fds.data(), fds.size(), timeout, reading.waitMask) < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      collector.fail("poll", errno);
      break;
    }
    limit.check();
    if (!gone && (fds[2].revents != 0 || (asking && hasExited(reading.child)))) {
      gone = true;
      fds[2].fd = -1;
      continue;
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const bool more =
          i == 0 ? collector.readOutput(fds[i].revents) : collector.readErrors(fds[i].fd, fds[i].revents);
      if (!more) {
        owners[i]->reset();
        fds[i].fd = -1;
      }
    }
  }
  output.reset();
  errors.reset();
  limit.finish();
  return {collector.failure(), limit.timedOut()};
}

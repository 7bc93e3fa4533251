#include "child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fd.hpp"
#include "path_search.hpp"
#include "report_line.hpp"
#include "stop_signals.hpp"
#include "wait_status.hpp"

namespace {

// A pipe large enough that a child writing a lot rarely waits for the driver
// to make room, and the capacity a new pipe has until then.
constexpr int outputPipeSize = 1 << 20;
constexpr std::size_t defaultPipeSize = std::size_t{64} << 10U;

// Reads of standard output ask for at least this much room.
constexpr std::size_t readChunk = std::size_t{256} << 10U;

Error callError(const char* call, int errnum) {
  return std::string(call) + ": " + lowerFirst(systemReason(errnum));
}

// Moves `fd` above the three standard descriptors, so that placing the
// child's 0, 1 and 2 can never overwrite one of its sources. That matters
// only when the driver itself was started with one of them closed.
Error keepAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) {
    return std::nullopt;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return callError("fcntl", errno);
  }
  fd = Fd(moved);
  return std::nullopt;
}

struct Pipe {
  Fd read;
  Fd write;
};

Error openPipe(Pipe& pipe) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return callError("pipe2", errno);
  }
  pipe.read = Fd(ends[0]);
  pipe.write = Fd(ends[1]);
  if (Error err = keepAboveStdio(pipe.read)) {
    return err;
  }
  return keepAboveStdio(pipe.write);
}

// The null device, opened on first use and kept for the whole run: every
// child gets it as standard input, and opening it once saves a path lookup
// per child. It is close-on-exec like every descriptor of the driver's own.
Error nullDevice(int& fd) {
  static Fd device;
  if (!device) {
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
      return callError("open /dev/null", errno);
    }
    Fd candidate(opened);
    if (Error err = keepAboveStdio(candidate)) {
      return err;
    }
    device = std::move(candidate);
  }
  fd = device.get();
  return std::nullopt;
}

// What a child that ran nothing found, written by the child into the
// memory it shares with the driver until it ends.
struct StartReport {
  enum Outcome : int { started, notFound, refused, failed };
  Outcome outcome = started;
  std::size_t candidate = 0;  // the candidate refused
  int errnum = 0;             // why the start failed
};

// Whether a failed execve may only mean that the program is not at this
// candidate, or not for this process to run. A runnable file can fail the
// same way (a missing #! interpreter gives ENOENT), so the file decides.
bool mayMeanAbsent(int errnum) {
  return errnum == ENOENT || errnum == ENOTDIR || errnum == EACCES || errnum == ELOOP ||
         errnum == ENAMETOOLONG;
}

// In the child: executes the first candidate that is a runnable file, as a
// lookup before the start would choose it, and returns only when nothing
// was executed. Trying execve first and checking the file only when it
// fails costs a run no system call beyond the execve itself.
void execFirstRunnable(const std::vector<Candidate>& candidates, char* const argv[],
                       volatile StartReport& report) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const char* path = candidates[i].path.c_str();
    if (candidates[i].relative) {
      // Whoever can write into the working directory could choose what runs.
      if (isRunnableFile(path)) {
        report.candidate = i;
        report.outcome = StartReport::refused;
        return;
      }
      continue;
    }
    ::execve(path, argv, environ);
    const int errnum = errno;
    if (!mayMeanAbsent(errnum) || isRunnableFile(path)) {
      report.errnum = errnum;
      report.outcome = StartReport::failed;
      return;
    }
  }
  report.outcome = StartReport::notFound;
}

// Starts a child that shares the driver's memory until it calls execve, so
// no page table is copied however large the driver has grown. The child
// makes only system calls. Its descriptors 0, 1 and 2 become `input`,
// `output` and `errors`; every other descriptor of the driver is
// close-on-exec. When it executes nothing, `report` says why. `signals`
// must be blocked: the child runs none of the driver's handlers.
pid_t startChild(const std::vector<Candidate>& candidates, char* const argv[], int input, int output,
                 int errors, const ChildSignals& signals, volatile StartReport& report) {
  // vfork rather than posix_spawn: measured faster, and it never falls back
  // to a shell. The child below makes only async-signal-safe system calls.
  const pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): makes only system calls, safe here.
    signals.prepareChild();
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): dup2 is a plain system call, safe here.
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(errors, STDERR_FILENO) < 0) {
      report.errnum = errno;
      report.outcome = StartReport::failed;
      ::_exit(127);
    }
    execFirstRunnable(candidates, argv, report);
    ::_exit(127);
  }
  return pid;
}

// The error of a child that executed nothing.
Error startError(const char* name, const std::vector<Candidate>& candidates, const StartReport& report) {
  switch (report.outcome) {
    case StartReport::started:
      return std::nullopt;
    case StartReport::notFound:
      return execError(name, "executable file not found in $PATH");
    case StartReport::refused:
      return execError(
          name, "not run: found through relative PATH entry " + quoted(candidates[report.candidate].entry));
    case StartReport::failed:
      break;
  }
  return execError(name, lowerFirst(systemReason(report.errnum)));
}

// What failed while collecting a child's output: the call and its errno.
// Kept as plain values, so that nothing between starting a child and
// reaping it allocates memory or can throw.
struct Failure {
  const char* call = nullptr;
  int errnum = 0;
  explicit operator bool() const { return call != nullptr; }
};

// Collects one child's standard output and throws its standard error away.
// Whatever fails, it goes on reading both pipes to their end, so a child is
// never cut short by a pipe closed under it: bytes that cannot be kept are
// dropped, and the first failure is remembered.
class Collector {
 public:
  Collector(int outputPipe, OutputBuffer& out, Relay* relay)
      : outputPipe_(outputPipe), out_(out), relay_(relay) {}

  // Reads what is ready on standard output; `events` is what poll said of
  // the pipe. Returns false at end of file, or when the pipe cannot be read.
  bool readOutput(short events) {
    if (atEnd(events)) {
      return false;
    }
    // While the buffer can grow, bytes are read straight into it. Without
    // room they are read into the fixed buffer first, so that only bytes
    // that really arrived can fail to be kept; end of file needs none.
    std::span<char> room = mode_ == Mode::collecting ? out_.spare(readChunk) : std::span<char>();
    const bool direct = !room.empty();
    if (!direct) {
      room = sink_;
    }
    const ssize_t count = ::read(outputPipe_, room.data(), room.size());
    if (count <= 0) {
      return count < 0 && retry("read standard output");
    }
    const auto size = static_cast<std::size_t>(count);
    raisePipeOnceBusy(size);
    if (direct) {
      out_.commit(size);
    } else {
      keep(room.first(size));
    }
    return !drained(events, count, room.size());
  }

  // Reads and drops what is ready on standard error. Returns false at end of
  // file, or when the pipe cannot be read.
  bool readErrors(int errorPipe, short events) {
    if (atEnd(events)) {
      return false;
    }
    const ssize_t count = ::read(errorPipe, sink_.data(), sink_.size());
    if (count <= 0) {
      return count < 0 && retry("read standard error");
    }
    return !drained(events, count, sink_.size());
  }

  // Keeps the first failure.
  void fail(const char* call, int errnum) {
    if (!failure_) {
      failure_ = {call, errnum};
    }
  }

  // The first failure, if any.
  [[nodiscard]] const Failure& failure() const { return failure_; }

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

  // Writes relayed bytes. After a failed write the rest is dropped, and the
  // failure kept in the relay stops the run once the child has ended.
  void relayWrite(std::span<iovec> pieces) {
    if (const int errnum = writeFully(relay_->fd, pieces)) {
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
  Mode mode_ = Mode::collecting;
  // Standard error, and output read while the buffer has no room. Left
  // unfilled: clearing it would cost every run a pass over 64 KiB.
  std::array<char, std::size_t{64} << 10U> sink_;
  std::size_t total_ = 0;  // bytes read from standard output in this run
  Failure failure_;
};

// Drains both pipes at once until each reaches end of file, so a child that
// fills one of them while the driver waits on the other cannot stall. A pipe
// is closed only at its end or when it cannot be read; only a failing poll,
// which leaves no way to wait, closes both early. What failed is kept in
// `collector`.
void drain(Fd& output, Fd& errors, Collector& collector) {
  std::array<pollfd, 2> fds{{{output.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}}};
  std::array<Fd*, 2> owners{&output, &errors};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      collector.fail("poll", errno);
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const bool more =
          i == 0 ? collector.readOutput(fds[i].revents) : collector.readErrors(fds[i].fd, fds[i].revents);
      if (!more) {
        owners[i]->reset();
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  output.reset();
  errors.reset();
}

// Waits for the child to end and reaps it. While it runs, SIGTERM is passed
// on to it; that stops before the reap frees its process id for reuse.
Error reap(pid_t pid, ChildSignals& signals, int& status) {
  if (signals.forwarding()) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) {
        signals.ended();
        return callError("waitid", errno);
      }
    }
    signals.ended();
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return callError("waitpid", errno);
    }
  }
  return std::nullopt;
}

}  // namespace

Error runChild(const char* name, std::initializer_list<const char*> args, OutputBuffer& out, Relay* relay) {
  const char* searchPath = std::getenv("PATH");
  const std::vector<Candidate> candidates =
      candidatesFor(name, searchPath != nullptr ? std::optional<std::string_view>(searchPath) : std::nullopt);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // execve takes non-const pointers for historical reasons but never writes.
  argv.push_back(const_cast<char*>(name));
  for (const char* arg : args) {
    argv.push_back(const_cast<char*>(arg));
  }
  argv.push_back(nullptr);

  int input = -1;
  Pipe output;
  Pipe errors;
  if (Error err = nullDevice(input)) {
    return err;
  }
  if (Error err = openPipe(output)) {
    return err;
  }
  if (Error err = openPipe(errors)) {
    return err;
  }

  ChildSignals signals;
  if (const int errnum = signals.block()) {
    return callError("sigprocmask", errnum);
  }
  volatile StartReport report;
  const pid_t pid =
      startChild(candidates, argv.data(), input, output.write.get(), errors.write.get(), signals, report);
  const int startErrno = errno;
  // The child holds its own copies now; the driver's write ends must close so
  // that end of file arrives once the child and its descendants are done.
  output.write.reset();
  errors.write.reset();
  if (pid < 0) {
    return callError("vfork", startErrno);
  }
  signals.started(pid);

  Collector collector(output.read.get(), out, relay);
  const bool started = report.outcome == StartReport::started;
  if (started) {
    drain(output.read, errors.read, collector);
  }
  int status = 0;
  if (Error err = reap(pid, signals, status)) {
    return err;
  }
  if (!started) {
    return startError(name, candidates, {report.outcome, report.candidate, report.errnum});
  }
  const Failure& failure = collector.failure();
  return failure ? callError(failure.call, failure.errnum) : describeWaitStatus(status);
}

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
#include <initializer_list>
#include <limits>
#include <memory>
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
  Collector(int outputPipe, OutputBuffer& out, Relay* relay, const sigset_t* writeMask, KeptErrors* errors,
            Spool* spool)
      : outputPipe_(outputPipe),
        out_(out),
        relay_(relay),
        writeMask_(writeMask),
        errors_(errors),
        spool_(spool) {}

  // Whether standard output is not to be read for now: its output waits its
  // turn, and neither memory nor a file can take more of it. The child then
  // waits to write, and nothing is lost.
  [[nodiscard]] bool paused() const { return spool_ != nullptr && spool_->paused; }

  // The output's turn has come: from now on it is kept as the driver keeps
  // it. What waited in a file goes out first, through the relay.
  void takeTurn() {
    if (spool_ == nullptr || !spool_->waiting) {
      return;
    }
    spool_->waiting = false;
    spool_->paused = false;
    spool_->giveBack();
    if (mode_ == Mode::collecting) {
      return;
    }
    if (relay_ == nullptr) {
      fail("read standard output", ENOMEM);
      mode_ = Mode::dropping;
      return;
    }
    beginRelay({});
    if (mode_ == Mode::relaying) {
      const Unblocked letThrough(writeMask_);
      if (const int errnum = copySpilled(*spool_, *relay_->report, sink_)) {
        relayFailed(errnum);
      }
    }
    if (mode_ == Mode::relaying && out_.size() > 0) {
      std::array<iovec, 1> held{pieceOf(out_.view())};
      relayWrite(held);
    }
  }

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
  enum class Mode { collecting, spilling, relaying, dropping };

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
    // Output that waits its turn takes no more memory than it may.
    if (waiting() && mode_ == Mode::collecting) {
      into = into.first(std::min(into.size(), *spool_->room));
    }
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
        if (waiting()) {
          *spool_->room -= size;
          spool_->counted += size;
        }
      } else {
        keep(into.first(size));
      }
    }
    return count;
  }

  [[nodiscard]] bool waiting() const { return spool_ != nullptr && spool_->waiting; }

  // The memory that waiting output may take is spent: what this output
  // holds goes to a file of its own, and so does the rest of it. Where no
  // file can take it, `bytes` stay in memory beyond that, and the output
  // is no longer read until its turn.
  void spill(std::span<const char> bytes) {
    if (mode_ == Mode::collecting) {
      if (spool_->append(out_.view()) != 0) {
        keepPaused(bytes);
        return;
      }
      spool_->giveBack();
      out_.giveBack();
      mode_ = Mode::spilling;
    }
    if (spool_->append({bytes.data(), bytes.size()}) != 0) {
      keepPaused(bytes);
    }
  }

  // Keeps `bytes` in memory whatever the room, and pauses the reading.
  void keepPaused(std::span<const char> bytes) {
    spool_->paused = true;
    const std::span<char> room = out_.spare(bytes.size());
    if (room.size() < bytes.size()) {
      fail("read standard output", errno);
      mode_ = Mode::dropping;
      return;
    }
    std::copy(bytes.begin(), bytes.end(), room.begin());
    out_.commit(bytes.size());
  }

  // Keeps bytes read into the fixed buffer: appended to the output while it
  // can grow, then handed to the relay, and dropped when neither serves.
  void keep(std::span<const char> bytes) {
    if (waiting()) {
      spill(bytes);
      return;
    }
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
    beginRelay({out_.view(), {bytes.data(), bytes.size()}});
  }

  // Relays from here on: writes the line's head, then `after`.
  void beginRelay(std::initializer_list<std::string_view> after) {
    constexpr std::size_t mostHead = 7;
    std::array<iovec, mostHead + 2> pieces{};
    std::size_t count = 0;
    for (const std::string_view part : relay_->head.first(std::min(relay_->head.size(), mostHead))) {
      pieces[count++] = pieceOf(part);
    }
    for (const std::string_view part : after) {
      if (count < pieces.size()) {
        pieces[count++] = pieceOf(part);
      }
    }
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
      relayFailed(errnum);
    }
  }

  void relayFailed(int errnum) {
    relay_->writeErrno = errnum;
    fail("write standard output", errnum);
    mode_ = Mode::dropping;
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
  Spool* spool_;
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

// Reads one child's pipes, in steps that a caller's poll loop drives, so
// that one loop can serve one child or many: prepare(), then a wait on
// fds() of at most wait(), then handle(), until prepare() says it is done.
class Reader {
 public:
  Reader(Fd& output, Fd& errors, OutputBuffer& out, Relay* relay, const Reading& reading)
      : collector_(output.get(), out, relay, reading.waitMask,
                   reading.limits != nullptr ? reading.limits->errors : nullptr, reading.spool),
        limit_(reading.limits, reading.child),
        child_(reading.child),
        owners_{&output, &errors},
        watchAlways_(limit_.set() || reading.watchExit) {}

  // Sets the descriptors up for the next wait; false once the reading is
  // done.
  bool prepare() {
    const bool open = owners_[0]->get() >= 0 || owners_[1]->get() >= 0;
    // Stopped, or out of time, and the child is gone: what its
    // descendants still write is no part of its run.
    const bool cut = stopSignal() != 0 || limit_.timedOut();
    // The exit is watched once it matters: after a stop or a time-out, and
    // once the pipes are closed, when a time limit runs (a child may hang
    // after it has closed its pipes) or the caller runs several children
    // and cannot wait for one of them to exit. The stop signals are blocked
    // outside the wait, so one that arrives after this check interrupts the
    // wait rather than going unseen.
    if (!watching_ && (cut || (!open && watchAlways_))) {
      watch();
    }
    if (gone_ && cut) {
      collector_.takeOutput(heldBy(owners_[0]->get()));
      return false;
    }
    if (!open && (gone_ || !watchAlways_)) {
      return false;
    }
    // Poll skips negative descriptors: a closed pipe, standard output while
    // it is paused, the exit before it is watched or once it is seen.
    fds_[0] = {collector_.paused() ? -1 : owners_[0]->get(), POLLIN, 0};
    fds_[1] = {owners_[1]->get(), POLLIN, 0};
    fds_[2] = {gone_ ? -1 : exited_.get(), POLLIN, 0};
    return true;
  }

  [[nodiscard]] std::span<pollfd> fds() { return fds_; }

  // The longest the next wait may take; null for no bound.
  const timespec* wait(timespec& into) const {
    const bool asking = watching_ && !exited_ && !gone_;
    return limit_.wait(into, asking ? std::optional<std::chrono::nanoseconds>(exitTick) : std::nullopt);
  }

  // After the wait: acts on the time, the child's exit and what the pipes
  // hold.
  void handle() {
    limit_.check();
    const bool asking = watching_ && !exited_ && !gone_;
    if (!gone_ && (fds_[2].revents != 0 || (asking && hasExited(child_)))) {
      gone_ = true;
      return;
    }
    for (std::size_t i = 0; i < owners_.size(); ++i) {
      if (fds_[i].fd < 0 || fds_[i].revents == 0) {
        continue;
      }
      const bool more = i == 0 ? collector_.readOutput(fds_[i].revents)
                               : collector_.readErrors(fds_[i].fd, fds_[i].revents);
      if (!more) {
        owners_[i]->reset();
      }
    }
  }

  // The wait itself failed: the reading ends there.
  void fail(const char* call, int errnum) { collector_.fail(call, errnum); }

  void takeTurn() { collector_.takeTurn(); }

  // Closes both pipes and ends what is left of a group whose time ran out.
  ReadOutcome finish() {
    owners_[0]->reset();
    owners_[1]->reset();
    limit_.finish();
    return {collector_.failure(), limit_.timedOut()};
  }

 private:
  // Starts watching the exit: a child that has exited already, as most
  // have once their pipes are closed, needs no descriptor for it.
  void watch() {
    watching_ = true;
    if (hasExited(child_)) {
      gone_ = true;
      return;
    }
    exited_ = watchExit(child_);
  }

  Collector collector_;
  TimeLimit limit_;
  pid_t child_;
  std::array<Fd*, 2> owners_;
  bool watchAlways_;
  std::array<pollfd, 3> fds_{};
  Fd exited_;
  bool watching_ = false;
  bool gone_ = false;  // the child has exited
};

}  // namespace

int Spool::append(std::string_view bytes) {
  if (!file) {
    Fd made(::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!made || keepAboveStdio(made) != 0) {
      return errno != 0 ? errno : EIO;
    }
    file = std::move(made);
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    spilled += static_cast<std::size_t>(written);
  }
  return 0;
}

int copySpilled(const Spool& spool, Report& report, std::span<char> buffer) {
  for (std::size_t done = 0; done < spool.spilled;) {
    const ssize_t count = ::pread(spool.file.get(), buffer.data(),
                                  std::min(buffer.size(), spool.spilled - done), static_cast<off_t>(done));
    if (count <= 0) {
      if (count < 0 && errno == EINTR) {
        continue;
      }
      return count < 0 ? errno : EIO;
    }
    std::array<iovec, 1> piece{pieceOf({buffer.data(), static_cast<std::size_t>(count)})};
    if (const int errnum = writeReport(report, piece)) {
      return errnum;
    }
    done += static_cast<std::size_t>(count);
  }
  return 0;
}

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
ReadOutcome ChildReader::finish() {
  const ReadOutcome outcome = steps_->reader->finish();
  steps_->reader.reset();
  return outcome;
}

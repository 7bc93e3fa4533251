#include "child_run.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "child_reader.hpp"
#include "fd.hpp"
#include "path_search.hpp"
#include "stop_signals.hpp"
#include "wait_status.hpp"

namespace {

Error callError(const char* call, int errnum) {
  return std::string(call) + ": " + lowerFirst(systemReason(errnum));
}

// Keeps `fd` above the three standard descriptors, so that placing the
// child's 0, 1 and 2 can never overwrite one of its sources.
Error keepAbove(Fd& fd) {
  if (const int errnum = keepAboveStdio(fd)) {
    return callError("fcntl", errnum);
  }
  return std::nullopt;
}

struct Pipe {
  Fd read;
  Fd write;
  int errnum = 0;  // why it could not be made
};

Error openPipe(Pipe& pipe) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    pipe.errnum = errno;
    return callError("pipe2", pipe.errnum);
  }
  pipe.read = Fd(ends[0]);
  pipe.write = Fd(ends[1]);
  if (Error err = keepAbove(pipe.read)) {
    return err;
  }
  return keepAbove(pipe.write);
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
    if (Error err = keepAbove(candidate)) {
      return err;
    }
    device = std::move(candidate);
  }
  fd = device.get();
  return std::nullopt;
}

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
                 int errors, bool ownGroup, const BlockedStops& signals, volatile StartReport& report) {
  // vfork rather than posix_spawn: measured faster, and it never falls back
  // to a shell. The child below makes only async-signal-safe system calls.
  const pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    // A group of its own before the signals are let through, so that from
    // then on only the driver passes a stop on to it.
    if (ownGroup) {
      // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): setpgid is a plain system call, safe here.
      (void)::setpgid(0, 0);
    }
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
Error describeStart(const char* name, const std::vector<Candidate>& candidates, const StartReport& report) {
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

}  // namespace

namespace {

bool subreaper = false;

}  // namespace

int becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return errno;
  }
  subreaper = true;
  return 0;
}

void reapOrphans() {
  static const bool init = ::getpid() == 1;
  if (!init && !subreaper) {
    return;
  }
  for (;;) {
    // A look that reaps nothing, so that a running child's exit, which its
    // reader is about to see, is not taken from it.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (info.si_pid == 0 || isForwarded(info.si_pid)) {
      return;
    }
    int status = 0;
    (void)reapExited(info.si_pid, status);
  }
}

Error StartedProgram::startError() const { return describeStart(name, candidates, report); }

Error prepareProgram(const char* name, std::span<const char* const> args, StartedProgram& started) {
  const char* searchPath = std::getenv("PATH");
  started.pid = -1;
  started.report = StartReport();
  started.startErrno = 0;
  started.name = name;
  started.candidates =
      candidatesFor(name, searchPath != nullptr ? std::optional<std::string_view>(searchPath) : std::nullopt);
  started.argv.clear();
  started.argv.reserve(args.size() + 2);
  // execve takes non-const pointers for historical reasons but never writes.
  started.argv.push_back(const_cast<char*>(name));
  for (const char* arg : args) {
    started.argv.push_back(const_cast<char*>(arg));
  }
  started.argv.push_back(nullptr);
  int input = -1;
  if (Error err = nullDevice(input)) {
    return err;
  }
  Pipe output;
  Pipe errors;
  for (Pipe* pipe : {&output, &errors}) {
    if (Error err = openPipe(*pipe)) {
      started.startErrno = pipe->errnum;
      return err;
    }
  }
  started.input = input;
  started.output = std::move(output.read);
  started.errors = std::move(errors.read);
  started.outputEnd = std::move(output.write);
  started.errorsEnd = std::move(errors.write);
  return std::nullopt;
}

Error launchProgram(bool ownGroup, const BlockedStops& blocked, StartedProgram& started) {
  volatile StartReport report;
  const pid_t pid = startChild(started.candidates, started.argv.data(), started.input,
                               started.outputEnd.get(), started.errorsEnd.get(), ownGroup, blocked, report);
  const int startErrno = errno;
  // The child holds its own copies now; the driver's write ends must close so
  // that end of file arrives once the child and its descendants are done.
  started.outputEnd.reset();
  started.errorsEnd.reset();
  if (pid < 0) {
    started.startErrno = startErrno;
    return callError("vfork", startErrno);
  }
  started.pid = pid;
  started.report = {report.outcome, report.candidate, report.errnum};
  return std::nullopt;
}

Error reapExited(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return callError("waitpid", errno);
    }
  }
  return std::nullopt;
}

Error reapOnceExited(pid_t pid, Forwarding& forwarding, const sigset_t* waitMask, int& status) {
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) < 0) {
    if (errno != EINTR) {
      forwarding.ended();
      return callError("waitpid", errno);
    }
  }
  if (reaped == pid) {
    forwarding.ended();
    return std::nullopt;
  }
  {
    const Unblocked letThrough(waitMask);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) {
        forwarding.ended();
        return callError("waitid", errno);
      }
    }
  }
  forwarding.ended();
  return reapExited(pid, status);
}

ChildResult runChild(const char* name, std::initializer_list<const char*> args, OutputBuffer& out,
                     Relay* relay, const ChildLimits& limits) {
  StartedProgram child;
  if (Error err = prepareProgram(name, std::span(args.begin(), args.size()), child)) {
    return {err};
  }
  ChildSignals signals;
  if (const int errnum = signals.block()) {
    return {callError("sigprocmask", errnum)};
  }
  // A stop that came before the signals were blocked is seen here; one that
  // comes later waits until the child exists, and is passed on to it.
  if (ChildSignals::stopped()) {
    return {std::nullopt, true};
  }
  if (Error err = launchProgram(limits.ownGroup, signals.blocked(), child)) {
    return {err};
  }
  signals.started(child.pid, limits.ownGroup);

  ReadOutcome read;
  const bool started = child.executed();
  if (started) {
    read = readChildOutput(child.output, child.errors, out, relay,
                           {child.pid, signals.waitMask(), limits.any() ? &limits : nullptr});
  }
  int status = 0;
  Error reaped = reapOnceExited(child.pid, signals.forwarding(), signals.waitMask(), status);
  signals.unblock();
  if (reaped) {
    return {reaped};
  }
  reapOrphans();
  if (!started) {
    return {child.startError()};
  }
  const ReadFailure& failure = read.failure;
  return {failure ? callError(failure.call, failure.errnum) : describeWaitStatus(status), false, true,
          read.fired, read.leaked};
}

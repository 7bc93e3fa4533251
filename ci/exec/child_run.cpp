#include "child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fd.hpp"
#include "path_search.hpp"
#include "wait_status.hpp"

namespace {

// A pipe large enough that a child writing a lot rarely waits for the driver
// to make room; the kernel may refuse, and the default then serves.
constexpr int outputPipeSize = 1 << 20;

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

// Starts `path` in a child that shares the driver's memory until it calls
// execve, so no page table is copied however large the driver has grown.
// The child makes only system calls. Its descriptors 0, 1 and 2 become
// `input`, `output` and `errors`; every other descriptor of the driver is
// close-on-exec. A failed execve leaves its errno in `execErrno`.
pid_t startChild(const char* path, char* const argv[], int input, int output, int errors,
                 volatile int& execErrno) {
  // vfork rather than posix_spawn: measured faster, and it never falls back
  // to a shell. The child below makes only async-signal-safe system calls.
  const pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) {
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): dup2 is a plain system call, safe here.
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
        ::dup2(errors, STDERR_FILENO) < 0) {
      execErrno = errno;
      ::_exit(127);
    }
    ::execve(path, argv, environ);
    execErrno = errno;
    ::_exit(127);
  }
  return pid;
}

// Reads what is ready on `fd` into `out`, or into `sink` when `out` is null.
// Returns 0 at end of file, -1 on a failure (errno set), 1 otherwise.
int readSome(int fd, OutputBuffer* out, std::span<char> sink) {
  std::span<char> room = sink;
  if (out != nullptr) {
    room = out->spare(readChunk);
    if (room.empty()) {
      return -1;
    }
  }
  const ssize_t count = ::read(fd, room.data(), room.size());
  if (count > 0) {
    if (out != nullptr) {
      out->commit(static_cast<std::size_t>(count));
    }
    return 1;
  }
  if (count == 0) {
    return 0;
  }
  return errno == EINTR || errno == EAGAIN ? 1 : -1;
}

// Drains both pipes at once until each reaches end of file, so a child that
// fills one of them while the driver waits on the other cannot stall. On a
// failure both pipes are closed, which ends a child still writing.
Error drain(Fd& output, Fd& errors, OutputBuffer& out) {
  std::array<char, std::size_t{64} << 10U> sink;  // standard error is read and dropped here
  std::array<pollfd, 2> fds{{{output.get(), POLLIN, 0}, {errors.get(), POLLIN, 0}}};
  std::array<Fd*, 2> owners{&output, &errors};
  Error failure;
  while (!failure && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) {
        failure = callError("poll", errno);
      }
      continue;
    }
    for (std::size_t i = 0; i < fds.size() && !failure; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const int status = readSome(fds[i].fd, i == 0 ? &out : nullptr, sink);
      if (status < 0) {
        failure = callError(i == 0 ? "read standard output" : "read standard error", errno);
      } else if (status == 0) {
        owners[i]->reset();
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  output.reset();
  errors.reset();
  return failure;
}

Error reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return callError("waitpid", errno);
    }
  }
  return std::nullopt;
}

}  // namespace

Error runChild(const char* name, std::initializer_list<const char*> args, OutputBuffer& out) {
  const char* searchPath = std::getenv("PATH");
  Lookup found =
      findProgram(name, searchPath != nullptr ? std::optional<std::string_view>(searchPath) : std::nullopt);
  if (found.err) {
    return found.err;
  }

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
  (void)::fcntl(output.read.get(), F_SETPIPE_SZ, outputPipeSize);

  volatile int execErrno = 0;
  const pid_t pid =
      startChild(found.path.c_str(), argv.data(), input, output.write.get(), errors.write.get(), execErrno);
  const int startErrno = errno;
  // The child holds its own copies now; the driver's write ends must close so
  // that end of file arrives once the child and its descendants are done.
  output.write.reset();
  errors.write.reset();
  if (pid < 0) {
    return callError("vfork", startErrno);
  }

  Error failure = execErrno == 0 ? drain(output.read, errors.read, out) : std::nullopt;
  int status = 0;
  if (Error err = reap(pid, status)) {
    return err;
  }
  if (execErrno != 0) {
    return execError(name, lowerFirst(systemReason(execErrno)));
  }
  return failure ? failure : describeWaitStatus(status);
}

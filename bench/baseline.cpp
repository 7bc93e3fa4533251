// The same job as the driver, done as plainly and fast as it can be: for each
// name, vfork and execve python3 (looked up once), read both pipes in one
// poll loop, reap, and write the test's line with one writev. It prints no
// update and handles no failure; it is a yardstick, not a tool.
//
// Like the driver, it raises a test's output pipe to 1 MiB only once the
// test has written the pipe's default 64 KiB. Built with RAISE_PIPE_UP_FRONT,
// it raises every pipe before the child starts instead, to show what that
// costs a test.
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

// The collected output of the current test, kept for the whole run.
static char* out = nullptr;

// In a function of its own, so that vfork cannot clobber the caller's locals.
static pid_t start(const char* path, char* const argv[], int input, int output, int errors) {
  const pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork): the point of it
  if (pid == 0) {
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): dup2 is a plain system call, safe here.
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(errors, 2);
    ::execve(path, argv, environ);
    ::_exit(127);
  }
  return pid;
}

int main(int argc, char* argv[]) {
  std::string python;
  const char* path = std::getenv("PATH");
  for (const char* entry = path; entry != nullptr && *entry != '\0';) {
    const char* colon = std::strchr(entry, ':');
    std::string candidate(entry,
                          colon != nullptr ? static_cast<std::size_t>(colon - entry) : std::strlen(entry));
    candidate += "/python3";
    if (::access(candidate.c_str(), X_OK) == 0) {
      python = candidate;
      break;
    }
    entry = colon != nullptr ? colon + 1 : nullptr;
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::size_t capacity = 1 << 16;
  out = static_cast<char*>(std::malloc(capacity));
  static char sink[1 << 16];

  std::string listed = "test : [";
  for (int i = 1; i < argc; ++i) {
    listed += i > 1 ? " " : "";
    listed += argv[i];
  }
  listed += "]\n";
  if (::write(1, listed.data(), listed.size()) != static_cast<ssize_t>(listed.size())) {
    return 1;
  }

  for (int i = 1; i < argc; ++i) {
    const std::string arg = std::string("000#") + argv[i];
    char* childArgv[] = {const_cast<char*>("python3"), const_cast<char*>("./ci/grpc/call.py"),
                         const_cast<char*>(arg.c_str()), nullptr};
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      return 1;
    }
#ifdef RAISE_PIPE_UP_FRONT
    (void)::fcntl(outPipe[0], F_SETPIPE_SZ, 1 << 20);
    bool raised = true;
#else
    bool raised = false;
#endif
    const pid_t pid = start(python.c_str(), childArgv, devnull, outPipe[1], errPipe[1]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    std::size_t size = 0;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        continue;
      }
      if (fds[0].revents != 0) {
        if (capacity - size < (1 << 16)) {
          capacity *= 2;
          out = static_cast<char*>(std::realloc(out, capacity));
        }
        const ssize_t count = ::read(fds[0].fd, out + size, capacity - size);
        if (count > 0) {
          size += static_cast<std::size_t>(count);
          if (!raised && size >= (1 << 16)) {
            raised = true;
            (void)::fcntl(outPipe[0], F_SETPIPE_SZ, 1 << 20);
          }
        } else {
          ::close(fds[0].fd);
          fds[0].fd = -1;
        }
      }
      if (fds[1].revents != 0 && ::read(fds[1].fd, sink, sizeof sink) <= 0) {
        ::close(fds[1].fd);
        fds[1].fd = -1;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    iovec line[] = {{const_cast<char*>("test"), 4},
                    {argv[i], std::strlen(argv[i])},
                    {const_cast<char*>(":"), 1},
                    {out, size},
                    {const_cast<char*>("\n"), 1}};
    std::size_t total = 0;
    for (const iovec& piece : line) {
      total += piece.iov_len;
    }
    // Large lines may take several writes; resume where the last one ended.
    std::size_t skip = 0;
    while (skip < total) {
      iovec rest[5];
      int count = 0;
      std::size_t at = 0;
      for (const iovec& piece : line) {
        if (at + piece.iov_len > skip) {
          const std::size_t off = skip > at ? skip - at : 0;
          rest[count++] = {static_cast<char*>(piece.iov_base) + off, piece.iov_len - off};
        }
        at += piece.iov_len;
      }
      const ssize_t written = ::writev(1, rest, count);
      if (written < 0) {
        return 1;
      }
      skip += static_cast<std::size_t>(written);
    }
  }
  return 0;
}

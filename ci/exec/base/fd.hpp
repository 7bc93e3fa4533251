#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

// Owns one file descriptor and closes it when it goes out of scope, so every
// early return releases it. Holds -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up to an owner of another kind, and holds none.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor now. A close interrupted by a signal has still
  // released the descriptor on Linux, so it is never retried.
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above the three standard descriptors, close-on-exec, so that a
// program started with one of them closed never finds its own file, pipe or
// the descriptors it hands a child in that place. Returns 0 or the errno of
// the move; `fd` is unchanged when it fails.
inline int keepAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) {
    return 0;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return errno;
  }
  fd = Fd(moved);
  return 0;
}

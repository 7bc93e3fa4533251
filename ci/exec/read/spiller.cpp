/*
 * A thread splices a pipe into a file until the pipe ends, a move fails or it is told to stop. Two
 * eventfds link it to its owner: wake_ asks it to end, and done_ becomes readable once the outcome
 * is stored. start must come first, and join or stop then waits for the thread and hands back the
 * outcome.
 */
#include "spiller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include "quiet_thread.hpp"

namespace {

// What one move takes at most: all a raised pipe holds.
constexpr std::size_t chunk = std::size_t{1} << 20U;

Fd eventDescriptor() {
  Fd made(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (made && keepAboveStdio(made) != 0) {
    return {};
  }
  return made;
}

void signal(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool Spiller::start(int pipe, int file) {
  done_ = eventDescriptor();
  wake_ = eventDescriptor();
  if (!done_ || !wake_) {
    return false;
  }
  // Reset before the thread exists, since the thread adds to it at once.
  moved_ = 0;
  // Where no thread can be had, the step moves the bytes itself.
  thread_ = quietThread([this, pipe, file] { move(pipe, file); });
  return thread_.joinable();
}

void Spiller::move(int pipe, int file) {
  Ending ending = Ending::endOfFile;
  int errnum = 0;
  bool stopping = false;
  for (;;) {
    std::array<pollfd, 2> fds{{{pipe, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      ending = Ending::fileFull;
      errnum = errno;
      break;
    }
    // Asked to end: what the pipe holds now, and no more.
    std::size_t most = chunk;
    stopping = fds[1].revents != 0;
    if (stopping) {
      int held = 0;
      // Bounds the last pass: with 5000 bytes held and 4096 moved first, 904 remain to take; with
      // none held the inner loop is skipped.
      most = ::ioctl(pipe, FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
      ending = Ending::stopped;
    }
    bool again = true;
    while (again && most > 0) {
      // Without the flag an empty pipe would block here, where wake_ goes unseen.
      const ssize_t count = ::splice(pipe, nullptr, file, nullptr, most, SPLICE_F_NONBLOCK);
      if (count > 0) {
        moved_ += static_cast<std::size_t>(count);
        most = stopping ? most - static_cast<std::size_t>(count) : chunk;
      } else if (count == 0) {
        ending = stopping ? Ending::stopped : Ending::endOfFile;
        // Also set without a request, to leave the outer loop.
        stopping = true;
        again = false;
      } else if (errno == EAGAIN) {
        again = false;
      } else if (errno != EINTR) {
        ending = Ending::fileFull;
        errnum = errno;
        stopping = true;
        again = false;
      }
    }
    if (stopping) {
      break;
    }
  }
  // Stored before the signal, so whoever sees done_ readable finds the outcome complete.
  errnum_ = errnum;
  ending_ = static_cast<int>(ending);
  signal(done_.get());
}

Spiller::Result Spiller::join() {
  if (thread_.joinable()) {
    thread_.join();
  }
  // The thread uses both descriptors until it returns, so they close only after the join.
  done_.reset();
  wake_.reset();
  return {moved_.load(), static_cast<Ending>(ending_.load()), errnum_.load()};
}

Spiller::Result Spiller::stop() {
  if (!thread_.joinable()) {
    return {};
  }
  signal(wake_.get());
  return join();
}

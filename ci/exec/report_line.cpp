#include "report_line.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "stop_signals.hpp"

namespace {

// Blocks until `fd` can take more bytes. Gives up with EINTR once a stop
// signal has arrived.
bool waitWritable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, -1) < 0) {
    if (errno != EINTR || stopSignal() != 0) {
      return false;
    }
  }
  return true;
}

// Whether `fd` takes at least one byte now, without waiting.
bool writableNow(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  int ready = 0;
  while ((ready = ::poll(&writable, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready > 0 && (writable.revents & POLLOUT) != 0;
}

// One write of what is left of `pieces` from `next`. Once a stop signal has
// arrived, at most PIPE_BUF bytes, which a pipe that has room takes without
// waiting.
ssize_t writeSome(int fd, std::span<iovec> pieces, std::size_t next) {
  if (stopSignal() != 0) {
    return ::write(fd, pieces[next].iov_base, std::min<std::size_t>(pieces[next].iov_len, PIPE_BUF));
  }
  const std::size_t count = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
  return ::writev(fd, &pieces[next], static_cast<int>(count));
}

}  // namespace

iovec pieceOf(std::string_view text) {
  // writev reads the bytes and never writes them.
  return {const_cast<char*>(text.data()), text.size()};
}

ReportLine& ReportLine::add(std::initializer_list<std::string_view> parts) {
  if (!pieces_.empty()) {
    pieces_.push_back(pieceOf(" "));
  }
  for (const std::string_view part : parts) {
    if (!part.empty()) {
      pieces_.push_back(pieceOf(part));
    }
  }
  return *this;
}

ReportLine& ReportLine::addError(const Error& err) { return add(err ? std::string_view(*err) : "<nil>"); }

Error ReportLine::writeTo(int fd) {
  pieces_.push_back(pieceOf("\n"));
  return writeAll(fd, pieces_);
}

std::string renderList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      text += ' ';
    }
    text += items[i];
  }
  text += ']';
  return text;
}

int writeFully(int fd, std::span<iovec> pieces) {
  std::size_t next = 0;
  while (next < pieces.size()) {
    // Once a stop signal has arrived the driver never waits for a reader:
    // it writes only while `fd` takes bytes at once, and otherwise leaves
    // the rest unwritten.
    if (stopSignal() != 0 && !writableNow(fd)) {
      return EINTR;
    }
    const ssize_t written = writeSome(fd, pieces, next);
    if (written < 0) {
      if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd))) {
        continue;
      }
      return errno;
    }
    // Skip what went out: whole pieces first, then the front of a partial one.
    auto left = static_cast<std::size_t>(written);
    while (next < pieces.size() && left >= pieces[next].iov_len) {
      left -= pieces[next].iov_len;
      ++next;
    }
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  return 0;
}

Error writeAll(int fd, std::span<iovec> pieces) {
  if (const int errnum = writeFully(fd, pieces)) {
    return systemReason(errnum);
  }
  return std::nullopt;
}

bool cutShortByStop(const Error& err) { return err && stopSignal() != 0 && *err == systemReason(EINTR); }

#include "report_line.hpp"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace {

// Blocks until `fd` can take more bytes.
bool waitWritable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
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
    const std::size_t count = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
    ssize_t written = ::writev(fd, &pieces[next], static_cast<int>(count));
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

#include "report_line.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "stop_grace.hpp"
#include "stop_signals.hpp"

namespace {

// Once a stop signal has arrived, a write goes on for as long as its reader
// takes bytes, and gives up when a whole grace passes in which it took none.
// Before a stop it waits for the reader for as long as that takes.
class Grace {
 public:
  // Whether the write may go on waiting: always before a stop; after one,
  // until a grace without progress is over. `progressed` says that bytes
  // went out since the last call, which starts a fresh grace. False too
  // where the grace cannot be measured.
  bool mayGoOn(bool progressed) {
    if (stopSignal() == 0) {
      return true;
    }
    if (!begun_ || progressed) {
      begun_ = restartGrace();
      return begun_;
    }
    return !graceOver();
  }

 private:
  bool begun_ = false;
};

// Blocks until `fd` can take more bytes, as far as `grace` lets it. Returns
// 0, EINTR when the grace is over, or the errno of poll.
int waitWritable(int fd, Grace& grace) {
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) {
      return errno;
    }
    if (!grace.mayGoOn(false)) {
      return EINTR;
    }
  }
  return 0;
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

Error ReportLine::writeTo(Report& report) {
  pieces_.push_back(pieceOf("\n"));
  return writeReportAll(report, pieces_);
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
  Grace grace;
  bool progressed = false;
  std::size_t next = 0;
  while (next < pieces.size()) {
    if (!grace.mayGoOn(progressed)) {
      return EINTR;
    }
    const std::size_t count = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
    const ssize_t written = ::writev(fd, &pieces[next], static_cast<int>(count));
    if (written < 0) {
      progressed = false;
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int errnum = waitWritable(fd, grace)) {
          return errnum;
        }
        continue;
      }
      return errno;
    }
    progressed = written > 0;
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

namespace {

// Copies `count` bytes of `file` from `offset` to `fd` through a buffer,
// for an `fd` that sendfile cannot write.
int copyThroughBuffer(int fd, int file, off_t offset, std::size_t count) {
  static std::array<char, std::size_t{64} << 10U> buffer;
  while (count > 0) {
    const ssize_t got = ::pread(file, buffer.data(), std::min(buffer.size(), count), offset);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      return got < 0 ? errno : EIO;
    }
    std::array<iovec, 1> piece{pieceOf({buffer.data(), static_cast<std::size_t>(got)})};
    if (const int errnum = writeFully(fd, piece)) {
      return errnum;
    }
    offset += got;
    count -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace

int sendFully(int fd, int file, std::size_t count) {
  Grace grace;
  bool progressed = false;
  off_t offset = 0;
  while (count > 0) {
    if (!grace.mayGoOn(progressed)) {
      return EINTR;
    }
    const ssize_t sent = ::sendfile(fd, file, &offset, count);
    if (sent < 0) {
      progressed = false;
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const int errnum = waitWritable(fd, grace)) {
          return errnum;
        }
        continue;
      }
      // A descriptor that sendfile cannot write: a terminal, a file opened
      // to append.
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return copyThroughBuffer(fd, file, offset, count);
      }
      return errno;
    }
    if (sent == 0) {
      return EIO;
    }
    progressed = true;
    count -= static_cast<std::size_t>(sent);
  }
  return 0;
}

int sendReport(Report& report, int file, std::size_t count) {
  if (report.copyFd >= 0 && report.copyErrno == 0) {
    report.copyErrno = sendFully(report.copyFd, file, count);
  }
  return sendFully(report.fd, file, count);
}

Error writeAll(int fd, std::span<iovec> pieces) {
  if (const int errnum = writeFully(fd, pieces)) {
    return systemReason(errnum);
  }
  return std::nullopt;
}

int writeReport(Report& report, std::span<iovec> pieces) {
  // writeFully uses its pieces up: the copy takes them in batches of a
  // fixed size, so that nothing is allocated.
  std::array<iovec, 16> batch{};
  for (std::size_t first = 0; report.copyFd >= 0 && report.copyErrno == 0 && first < pieces.size();
       first += batch.size()) {
    const std::size_t count = std::min(batch.size(), pieces.size() - first);
    std::copy_n(pieces.begin() + static_cast<std::ptrdiff_t>(first), count, batch.begin());
    report.copyErrno = writeFully(report.copyFd, std::span(batch.data(), count));
  }
  return writeFully(report.fd, pieces);
}

Error writeReportAll(Report& report, std::span<iovec> pieces) {
  if (const int errnum = writeReport(report, pieces)) {
    return systemReason(errnum);
  }
  return std::nullopt;
}

bool cutShortByStop(const Error& err) { return err && stopSignal() != 0 && *err == systemReason(EINTR); }

/*
 * Bytes arrive from a pipe by splice or from memory by write, and both ways call make first, so
 * the file opens on first need. size_ grows here only by what the kernel reports as moved, and it
 * bounds both reading back and copying out.
 */
#include "spill_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

int SpillFile::make() {
  if (file_) {
    return 0;
  }
  Fd made(::open(folder_, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!made) {
    return errno;
  }
  // file_ stays empty until both steps succeed, so a later call tries again.
  if (const int errnum = keepAboveStdio(made)) {
    return errnum;
  }
  file_ = std::move(made);
  return 0;
}

ssize_t SpillFile::takeFrom(int pipe, std::size_t most) {
  if (const int errnum = make()) {
    errno = errnum;
    return -1;
  }
  for (;;) {
    const ssize_t moved = ::splice(pipe, nullptr, file_.get(), nullptr, most, SPLICE_F_NONBLOCK);
    if (moved >= 0 || errno != EINTR) {
      size_ += moved > 0 ? static_cast<std::size_t>(moved) : 0;
      return moved;
    }
  }
}

std::size_t SpillFile::append(std::string_view bytes, int& errnum) {
  errnum = make();
  std::size_t taken = 0;
  while (errnum == 0 && taken < bytes.size()) {
    const ssize_t written = ::write(file_.get(), bytes.data() + taken, bytes.size() - taken);
    if (written > 0) {
      taken += static_cast<std::size_t>(written);
    } else if (written == 0) {
      // Zero written with bytes left could repeat forever, so it ends the loop as EIO.
      errnum = EIO;
    } else if (errno != EINTR) {
      errnum = errno;
    }
  }
  size_ += taken;
  return taken;
}

std::size_t SpillFile::readStart(std::span<char> into) const {
  std::size_t done = 0;
  const std::size_t wanted = std::min(into.size(), size_);
  while (done < wanted) {
    // pread leaves the file offset alone; a plain read would shift where the next splice or write
    // lands.
    const ssize_t count = ::pread(file_.get(), into.data() + done, wanted - done, static_cast<off_t>(done));
    if (count > 0) {
      done += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

int SpillFile::copyTo(Report& report) const {
  return size_ == 0 ? 0 : sendReport(report, file_.get(), size_);
}

void SpillFile::clear() {
  file_.reset();
  size_ = 0;
}

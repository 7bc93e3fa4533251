/*
 * Each read goes straight into the kept buffer's spare room or, when there is none, into the
 * shared scratch buffer. read makes one such call per poll wake-up, while take repeats it until a
 * known byte count is used up.
 */
#include "error_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

ssize_t ErrorSink::readSome(int pipe, std::size_t most, std::size_t& room) {
  std::span<char> into = kept_ != nullptr ? kept_->spare() : std::span<char>();
  const bool direct = !into.empty();
  if (!direct) {
    into = scratchBuffer();
  }
  into = into.first(std::min(into.size(), most));
  room = into.size();
  const ssize_t count = ::read(pipe, into.data(), into.size());
  if (count > 0 && kept_ != nullptr) {
    const std::span<const char> read = into.first(static_cast<std::size_t>(count));
    if (direct) {
      // commit notes the bytes as well as growing the buffer, so calling both would count them
      // twice.
      kept_->commit(read);
    } else {
      kept_->note(read);
    }
  }
  return count;
}

bool ErrorSink::read(int pipe, short events, ReadFailure& failure) {
  // As for standard output: a pipe without a writer that holds nothing is
  // at its end, and a short read from one took its last bytes.
  if ((events & POLLHUP) != 0 && (events & POLLIN) == 0) {
    return false;
  }
  std::size_t room = 0;
  const ssize_t count = readSome(pipe, std::numeric_limits<std::size_t>::max(), room);
  if (count <= 0) {
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      return true;
    }
    if (count < 0 && !failure) {
      failure = {"read standard error", errno};
    }
    return false;
  }
  // With POLLHUP set and room for 65536, a count of 300 ends the reading, while a full 65536 may
  // have left more.
  return !((events & POLLHUP) != 0 && static_cast<std::size_t>(count) < room);
}

void ErrorSink::take(int pipe, std::size_t bytes) {
  while (bytes > 0) {
    std::size_t room = 0;
    const ssize_t count = readSome(pipe, bytes, room);
    if (count > 0) {
      bytes -= static_cast<std::size_t>(count);
    } else if (!(count < 0 && errno == EINTR)) {
      return;
    }
  }
}

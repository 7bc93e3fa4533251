#include "output_sink.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "stop_signals.hpp"

namespace {

// A pipe large enough that a child writing a lot rarely waits for the driver
// to make room, and the capacity a new pipe has until then.
constexpr int outputPipeSize = 1 << 20;
constexpr std::size_t defaultPipeSize = std::size_t{64} << 10U;

// Reads of standard output into memory ask for at least this much room.
constexpr std::size_t readChunk = std::size_t{256} << 10U;

// What one move from the pipe to a spill file takes at most: all a raised
// pipe holds.
constexpr std::size_t spliceChunk = std::size_t{1} << 20U;

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// A pipe that poll found without a writer can gain no more bytes: once it
// holds none, it is at its end, and a read would only say so. That spares a
// quiet child's run the reads that return end of file.
bool atEnd(short events) { return (events & POLLHUP) != 0 && (events & POLLIN) == 0; }

// A read from a pipe returns all it holds, up to the room given: a shorter
// read from a pipe without a writer took its last bytes.
bool drained(short events, ssize_t count, std::size_t room) {
  return (events & POLLHUP) != 0 && static_cast<std::size_t>(count) < room;
}

}  // namespace

std::span<char> scratchBuffer() {
  static std::array<char, std::size_t{64} << 10U> scratch;
  return scratch;
}

std::string_view HeldOutput::start(std::size_t most, OutputBuffer& into) const {
  if (fileBytes() == 0) {
    return memory.view();
  }
  into.clear();
  const std::string_view tail = memory.view().substr(0, most - std::min(most, fileBytes()));
  std::span<char> room = into.spare(std::min(fileBytes(), most) + tail.size());
  if (room.empty()) {
    // Memory is short: a start as long as the fixed buffer holds, which is
    // all a verdict looks at.
    room = scratchBuffer();
    return {room.data(), spool->file.readStart(room)};
  }
  const std::size_t read = spool->file.readStart(room.first(std::min(fileBytes(), most)));
  std::copy(tail.begin(), tail.end(), room.begin() + static_cast<std::ptrdiff_t>(read));
  into.commit(read + tail.size());
  return into.view();
}

Error HeldOutput::writeLine(Report& report, std::span<const std::string_view> head, std::string_view tail) const {
  constexpr std::size_t mostHead = 7;
  std::array<iovec, mostHead + 2> pieces{};
  std::size_t count = 0;
  for (const std::string_view part : head.first(std::min(head.size(), mostHead))) {
    pieces[count++] = pieceOf(part);
  }
  if (fileBytes() > 0) {
    if (Error err = writeReportAll(report, std::span(pieces.data(), count))) {
      return err;
    }
    if (const int errnum = spool->file.copyTo(report)) {
      return systemReason(errnum);
    }
    count = 0;
  }
  pieces[count++] = pieceOf(memory.view());
  pieces[count++] = pieceOf(tail);
  return writeReportAll(report, std::span(pieces.data(), count));
}

bool OutputSink::read(short events) {
  if (atEnd(events)) {
    return false;
  }
  std::size_t room = 0;
  const ssize_t count = readSome(unlimited, room, false);
  if (count <= 0) {
    return count < 0 && retry("read standard output");
  }
  return !drained(events, count, room);
}

void OutputSink::take(std::size_t bytes) {
  while (bytes > 0) {
    std::size_t room = 0;
    const ssize_t count = readSome(bytes, room, true);
    if (count > 0) {
      bytes -= static_cast<std::size_t>(count);
    } else if (count == 0 || !retry("read standard output") || errno != EINTR) {
      return;
    }
  }
}

void OutputSink::takeTurn() {
  if (spool_ == nullptr || !spool_->waiting) {
    return;
  }
  spool_->waiting = false;
  spool_->paused = false;
  spool_->giveBack();
}

// A read that failed only for now carries on; any other failure is kept
// and ends the reading of that pipe.
bool OutputSink::retry(const char* call) {
  if (errno == EINTR || errno == EAGAIN) {
    return true;
  }
  fail(call, errno);
  return false;
}

// One read of at most `most` bytes, the driver's way unless the output
// waits; `room` is what the read asked for. While the buffer can grow,
// bytes are read straight into it. Without room they are read into the
// fixed buffer first, so that only bytes that really arrived can fail to be
// kept; end of file needs none. Returns what read returned.
ssize_t OutputSink::readSome(std::size_t most, std::size_t& room, bool last) {
  if (mode_ == Mode::collecting && waiting()) {
    return readWaiting(most, room, last);
  }
  std::span<char> into = mode_ == Mode::collecting ? memory_.spare(readChunk) : std::span<char>();
  const bool direct = !into.empty();
  if (!direct) {
    into = scratchBuffer();
  }
  into = into.first(std::min(into.size(), most));
  room = into.size();
  const ssize_t count = ::read(pipe_, into.data(), into.size());
  if (count > 0) {
    const auto size = static_cast<std::size_t>(count);
    counted(size);
    if (direct) {
      memory_.commit(size);
    } else {
      keep(into.first(size));
    }
  }
  return count;
}

// A read while the output waits its turn. Its bytes go to memory while the
// room lasts; then what memory holds is moved to the file, and the pipe's
// bytes go there too, straight from the pipe. Where the file takes no more,
// the reading pauses and the bytes stay in the pipe, unless they are the
// last (`last`): then memory takes them beyond the budget.
ssize_t OutputSink::readWaiting(std::size_t most, std::size_t& room, bool last) {
  Spool& spool = *spool_;
  if (!spool.filing && !spool.paused) {
    const std::size_t left = std::min({*spool.room, most, readChunk});
    std::span<char> into = left > 0 ? memory_.spare(left) : std::span<char>();
    into = into.first(std::min(into.size(), left));
    if (!into.empty()) {
      const ssize_t count = readIntoMemory(into, room);
      spool.charge(count > 0 ? static_cast<std::size_t>(count) : 0);
      return count;
    }
    // The room is spent, or memory cannot grow: the file takes over.
    if (!spillMemory()) {
      return last ? readIntoMemory(memory_.spare(std::min(most, readChunk)), room) : pauseHere();
    }
  }
  if (spool.filing && !spool.paused) {
    room = std::min(most, spliceChunk);
    const ssize_t moved = spool.file.takeFrom(pipe_, room);
    if (moved > 0) {
      counted(static_cast<std::size_t>(moved));
    }
    if (moved >= 0 || errno == EAGAIN) {
      return moved;
    }
    if (!last) {
      return pauseHere();
    }
  }
  // Paused: the last bytes, after those memory holds already.
  if (!last) {
    errno = EAGAIN;
    return -1;
  }
  return readIntoMemory(memory_.spare(std::min(most, readChunk)), room);
}

// Reads into `into`, which memory gave; with no room at all, the bytes go
// to the fixed buffer and are dropped, the run failing for want of memory.
ssize_t OutputSink::readIntoMemory(std::span<char> into, std::size_t& room) {
  const bool direct = !into.empty();
  if (!direct) {
    into = scratchBuffer();
  }
  room = into.size();
  const ssize_t count = ::read(pipe_, into.data(), into.size());
  if (count > 0) {
    counted(static_cast<std::size_t>(count));
    if (direct) {
      memory_.commit(static_cast<std::size_t>(count));
    } else {
      fail("read standard output", ENOMEM);
      mode_ = Mode::dropping;
    }
  }
  return count;
}

// Moves what memory holds to the file, from which the rest of the output
// goes on. True when it all went; otherwise memory keeps the bytes the file
// did not take, after those it did, and errno says why.
bool OutputSink::spillMemory() {
  Spool& spool = *spool_;
  int errnum = 0;
  const std::size_t moved = spool.file.append(memory_.view(), errnum);
  spool.giveBack();
  if (errnum == 0) {
    memory_.giveBack();
    spool.filing = true;
    return true;
  }
  memory_.dropFront(moved);
  spool.charge(memory_.size());
  errno = errnum;
  return false;
}

// Neither memory nor the file can take more: the pipe is read no more until
// the output's turn.
ssize_t OutputSink::pauseHere() {
  spool_->paused = true;
  errno = EAGAIN;
  return -1;
}

// Keeps bytes read into the fixed buffer: appended to the output while it
// can grow, then handed to the relay, and dropped when neither serves.
void OutputSink::keep(std::span<const char> bytes) {
  if (mode_ == Mode::relaying) {
    std::array<iovec, 1> piece{pieceOf({bytes.data(), bytes.size()})};
    relayWrite(piece);
    return;
  }
  if (mode_ != Mode::collecting) {
    return;
  }
  const std::span<char> room = memory_.spare(bytes.size());
  if (!room.empty()) {
    std::copy(bytes.begin(), bytes.end(), room.begin());
    memory_.commit(bytes.size());
    return;
  }
  startRelay(bytes);
}

// Memory cannot grow: hands the output over to the relay, which writes the
// head, what the file and memory hold and `bytes`. Without a relay the
// output is dropped from here on and the run fails for want of memory.
void OutputSink::startRelay(std::span<const char> bytes) {
  const int errnum = errno != 0 ? errno : ENOMEM;
  if (relay_ == nullptr) {
    fail("read standard output", errnum);
    mode_ = Mode::dropping;
    return;
  }
  relay_->started = true;
  mode_ = Mode::relaying;
  constexpr std::size_t mostHead = 7;
  std::array<iovec, mostHead + 2> pieces{};
  std::size_t count = 0;
  for (const std::string_view part : relay_->head.first(std::min(relay_->head.size(), mostHead))) {
    pieces[count++] = pieceOf(part);
  }
  if (spool_ != nullptr && spool_->file.size() > 0) {
    relayWrite(std::span(pieces.data(), count));
    count = 0;
    if (mode_ == Mode::relaying) {
      const Unblocked letThrough(writeMask_);
      if (const int failed = spool_->file.copyTo(*relay_->report)) {
        relayFailed(failed);
      }
    }
  }
  if (mode_ == Mode::relaying) {
    pieces[count++] = pieceOf(memory_.view());
    pieces[count++] = pieceOf({bytes.data(), bytes.size()});
    relayWrite(std::span(pieces.data(), count));
  }
}

// Writes relayed bytes, with the stop signals let through: a reader that
// takes nothing must not hold a stop back. After a failed write the rest is
// dropped, and the failure kept in the relay stops the run once the child
// has ended.
void OutputSink::relayWrite(std::span<iovec> pieces) {
  const Unblocked letThrough(writeMask_);
  if (const int errnum = writeReport(*relay_->report, pieces)) {
    relayFailed(errnum);
  }
}

void OutputSink::relayFailed(int errnum) {
  relay_->writeErrno = errnum;
  fail("write standard output", errnum);
  mode_ = Mode::dropping;
}

// A child that has written the pipe's default capacity is likely to write
// much more: a larger pipe then lets it run ahead with fewer wake-ups. Small
// outputs never pay for the resize. The kernel may refuse, and the default
// then serves.
void OutputSink::counted(std::size_t bytes) {
  const bool below = total_ < defaultPipeSize;
  total_ += bytes;
  if (below && total_ >= defaultPipeSize) {
    (void)::fcntl(pipe_, F_SETPIPE_SZ, outputPipeSize);
  }
}

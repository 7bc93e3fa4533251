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
  if (!past() || memory.size() >= most) {
    return memory.view();
  }
  into.clear();
  const std::size_t wanted = std::min(most, size());
  std::span<char> room = into.spare(wanted);
  // Memory is short: as much as the fixed buffer holds, which is all a
  // verdict looks at.
  room = room.empty() ? scratchBuffer() : room.first(wanted);
  std::size_t taken = std::min(room.size(), memory.size());
  std::copy_n(memory.view().begin(), taken, room.begin());
  taken += spool->file.readStart(room.subspan(taken, std::min(room.size() - taken, fileBytes())));
  const std::string_view tail = spool->tail.view().substr(0, room.size() - taken);
  std::copy(tail.begin(), tail.end(), room.begin() + static_cast<std::ptrdiff_t>(taken));
  taken += tail.size();
  if (room.data() != scratchBuffer().data()) {
    into.commit(taken);
    return into.view();
  }
  return {room.data(), taken};
}

Error HeldOutput::writeLine(Report& report, std::span<const std::string_view> head,
                            std::string_view tail) const {
  constexpr std::size_t mostHead = 7;
  std::array<iovec, mostHead + 2> pieces{};
  std::size_t count = 0;
  for (const std::string_view part : head.first(std::min(head.size(), mostHead))) {
    pieces[count++] = pieceOf(part);
  }
  pieces[count++] = pieceOf(memory.view());
  if (past()) {
    if (Error err = writeReportAll(report, std::span(pieces.data(), count))) {
      return err;
    }
    if (const int errnum = spool->file.copyTo(report)) {
      return systemReason(errnum);
    }
    count = 0;
    pieces[count++] = pieceOf(spool->tail.view());
  }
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
  spool_->giveBack();
}

bool OutputSink::took(const Spiller::Result& result) {
  spool_->file.took(result.moved);
  counted(result.moved);
  if (result.ending == Spiller::Ending::fileFull) {
    spool_->fileFull = true;
  }
  return result.ending != Spiller::Ending::endOfFile;
}

bool OutputSink::settle() { return took(spool_->spiller.join()); }

void OutputSink::stop() {
  if (delegated()) {
    (void)took(spool_->spiller.stop());
  }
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

// One read of at most `most` bytes; `room` is what the read asked for.
// Output that went to a file goes on there; output that waits goes to
// memory within its share; otherwise it is collected as the driver collects
// it: while the buffer can grow, bytes are read straight into it, and
// without room they are read into the fixed buffer first, so that only
// bytes that really arrived can fail to be kept. Returns what read
// returned.
ssize_t OutputSink::readSome(std::size_t most, std::size_t& room, bool last) {
  if (mode_ == Mode::collecting && spool_ != nullptr && spool_->filing) {
    return readFiled(most, room, last);
  }
  if (mode_ == Mode::collecting && waiting()) {
    const ssize_t count = readWaiting(most, room);
    if (!spool_->filing) {
      return count;
    }
    return readFiled(most, room, last);
  }
  std::span<char> into = mode_ == Mode::collecting ? collected().spare(readChunk) : std::span<char>();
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
      collected().commit(size);
    } else {
      keep(into.first(size));
    }
  }
  return count;
}

// A read while the output waits its turn and is held in memory: as much as
// its share and the room left allow. Once they are spent, or memory cannot
// grow, what memory holds stays there and the output goes past it.
ssize_t OutputSink::readWaiting(std::size_t most, std::size_t& room) {
  Spool& spool = *spool_;
  const std::size_t left =
      std::min({*spool.room, spool.share - std::min(spool.share, spool.charged), most, readChunk});
  if (left > 0 && !memory_.spare(left).empty()) {
    const ssize_t count = readInto(memory_, left, room);
    spool.charge(count > 0 ? static_cast<std::size_t>(count) : 0);
    return count;
  }
  spool.filing = true;
  return 0;
}

// A read of output past memory: to the file, straight from the pipe. Where
// the file takes no more, a waiting output is read no more until its turn,
// the bytes staying in the pipe, and the output whose turn it is, or the
// last bytes of a child that is gone (`last`), go to the tail.
ssize_t OutputSink::readFiled(std::size_t most, std::size_t& room, bool last) {
  Spool& spool = *spool_;
  // A thread of its own moves the bytes, when one can be had.
  if (!spool.fileFull && !last && !spool.threadless) {
    const int errnum = spool.file.make();
    if (errnum == 0 && spool.spiller.start(pipe_, spool.file.fd())) {
      errno = EAGAIN;
      return -1;
    }
    spool.threadless = errnum == 0;
    spool.fileFull = errnum != 0;
  }
  if (!spool.fileFull) {
    room = std::min(most, spliceChunk);
    const ssize_t moved = spool.file.takeFrom(pipe_, room);
    if (moved > 0) {
      counted(static_cast<std::size_t>(moved));
    }
    if (moved >= 0 || errno == EAGAIN) {
      return moved;
    }
    spool.fileFull = true;
  }
  if (spool.waiting && !last) {
    errno = EAGAIN;
    return -1;
  }
  // Collected as the driver collects, after what the file holds.
  std::span<char> into = spool.tail.spare(readChunk);
  const bool direct = !into.empty();
  if (!direct) {
    into = scratchBuffer();
  }
  into = into.first(std::min(into.size(), most));
  room = into.size();
  const ssize_t count = ::read(pipe_, into.data(), into.size());
  if (count > 0) {
    counted(static_cast<std::size_t>(count));
    if (direct) {
      spool.tail.commit(static_cast<std::size_t>(count));
    } else {
      keep(into.first(static_cast<std::size_t>(count)));
    }
  }
  return count;
}

// Reads at most `most` bytes into `target`; with no room there at all, they
// go to the fixed buffer and are dropped, the run failing for want of
// memory.
ssize_t OutputSink::readInto(OutputBuffer& target, std::size_t most, std::size_t& room) {
  std::span<char> into = target.spare(std::min(most, readChunk));
  into = into.first(std::min(into.size(), most));
  const bool direct = !into.empty();
  if (!direct) {
    into = scratchBuffer().first(std::min(scratchBuffer().size(), most));
  }
  room = into.size();
  const ssize_t count = ::read(pipe_, into.data(), into.size());
  if (count > 0) {
    counted(static_cast<std::size_t>(count));
    if (direct) {
      target.commit(static_cast<std::size_t>(count));
    } else {
      fail("read standard output", ENOMEM);
      mode_ = Mode::dropping;
    }
  }
  return count;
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
  OutputBuffer& target = collected();
  const std::span<char> room = target.spare(bytes.size());
  if (!room.empty()) {
    std::copy(bytes.begin(), bytes.end(), room.begin());
    target.commit(bytes.size());
    return;
  }
  startRelay(bytes);
}

// Memory cannot grow: hands the output over to the relay, which writes the
// head, what memory, the file and the tail hold, and `bytes`. Without a
// relay the output is dropped from here on and the run fails for want of
// memory.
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
  pieces[count++] = pieceOf(memory_.view());
  if (spool_ != nullptr && spool_->filing) {
    relayWrite(std::span(pieces.data(), count));
    count = 0;
    if (mode_ == Mode::relaying) {
      const Unblocked letThrough(writeMask_);
      if (const int failed = spool_->file.copyTo(*relay_->report)) {
        relayFailed(failed);
      }
    }
    pieces[count++] = pieceOf(spool_->tail.view());
  }
  if (mode_ == Mode::relaying) {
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

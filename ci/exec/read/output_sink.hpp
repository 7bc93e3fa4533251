#pragma once

// Where a child's standard output goes as it is read. Each byte read is in
// exactly one place, and the places come in this order: written to the
// report, in a spill file, in memory. A byte moves from one place to the
// next in one call, which moves exactly the bytes that went, so a move cut
// short (a full disk, a file-size limit, a write that failed) leaves each
// byte in one place. Bytes that nowhere can take stay in the pipe: the child
// waits to write.

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "output_buffer.hpp"
#include "report_line.hpp"
#include "spill_file.hpp"

// Where a child's standard output goes once memory cannot hold it, when it
// is that child's turn to write. Then `head` and what is held are written to
// `report`, and everything the child writes after that follows as it
// arrives, so nothing is lost however little memory there is.
struct Relay {
  Report* report = nullptr;
  std::span<const std::string_view> head;  // at most 7 pieces, written before the held bytes
  bool started = false;                    // set once the head has gone out
  int writeErrno = 0;  // errno of a write to the report that failed; the relay stopped there
};

// What failed while reading a child's output: the call and its errno. Kept
// as plain values, so that nothing between starting a child and reaping it
// allocates memory or can throw.
struct ReadFailure {
  const char* call = nullptr;
  int errnum = 0;
  explicit operator bool() const { return call != nullptr; }
};

// Where a child's output waits while it is not its turn to go out, when
// several children run at once: in memory as far as a budget that all
// waiting outputs share allows, then in a spill file of its own. Where
// neither can take more, the output is no longer read until its turn.
struct Spool {
  std::size_t* room = nullptr;  // the memory that waiting outputs may still take, shared by all of them
  SpillFile file;               // its bytes beyond the budget; they come before those in memory
  bool waiting = true;          // its turn has not come
  bool filing = false;          // its bytes go to the file now, memory having been spent
  bool paused = false;          // neither memory nor the file can take more of it
  std::size_t charged = 0;      // the bytes held in memory that the room was charged for

  void charge(std::size_t bytes) {
    *room -= bytes;
    charged += bytes;
  }
  // Gives what the room was charged for back to it.
  void giveBack() {
    if (room != nullptr) {
      *room += charged;
    }
    charged = 0;
  }
  // Readies it for a new output: nothing held; waiting unless its turn has
  // come already.
  void begin(bool turn) {
    giveBack();
    file.clear();
    waiting = !turn;
    filing = false;
    paused = false;
  }
};

// What a child's output came to, from its first byte to its last: its
// bytes are in `spool`'s file when it has one, then in `memory`.
struct HeldOutput {
  const Spool* spool;
  const OutputBuffer& memory;

  [[nodiscard]] std::size_t fileBytes() const { return spool != nullptr ? spool->file.size() : 0; }
  // Its first bytes, at most `most` of them: from memory alone when nothing
  // went to the file, else read back into `into`, or where memory is short
  // into the fixed buffer, as far as it holds.
  std::string_view start(std::size_t most, OutputBuffer& into) const;
  // Writes it all to `report`, `head` first and `tail` last, as a line: in
  // one write when nothing went to the file. The result says why a write to
  // standard output failed.
  Error writeLine(Report& report, std::span<const std::string_view> head, std::string_view tail) const;
};

// Reads a child's standard output and keeps its bytes as the driver keeps
// them (collected in memory, relayed once memory cannot hold more), or, while
// it waits its turn, as the spool keeps them. Whatever fails, it goes on
// reading to the end, so a child is never cut short by a pipe closed under
// it: bytes that cannot be kept are dropped, and the first failure is
// remembered.
class OutputSink {
 public:
  // `writeMask` lets the stop signals through while a relayed write waits.
  OutputSink(int pipe, OutputBuffer& memory, Relay* relay, Spool* spool, const sigset_t* writeMask)
      : pipe_(pipe), memory_(memory), relay_(relay), spool_(spool), writeMask_(writeMask) {}

  // Whether the pipe is not to be read for now: the output waits its turn,
  // and neither memory nor the file can take more of it.
  [[nodiscard]] bool paused() const { return spool_ != nullptr && spool_->paused; }

  // Reads what is ready; `events` is what poll said of the pipe. Returns
  // false at end of file, or when the pipe cannot be read.
  bool read(short events);

  // Reads the `bytes` that the pipe holds, without waiting for more: the
  // child is gone and this is the last of it, so a waiting output takes them
  // into memory beyond its budget when the file takes none.
  void take(std::size_t bytes);

  // The output's turn has come: from now on it is kept as the driver keeps
  // it, its bytes staying where they are.
  void takeTurn();

  // Keeps the first failure.
  void fail(const char* call, int errnum) {
    if (!failure_) {
      failure_ = {call, errnum};
    }
  }
  [[nodiscard]] const ReadFailure& failure() const { return failure_; }
  // Every byte read, wherever it went.
  [[nodiscard]] std::size_t total() const { return total_; }

 private:
  enum class Mode { collecting, relaying, dropping };

  [[nodiscard]] bool waiting() const { return spool_ != nullptr && spool_->waiting; }
  ssize_t readSome(std::size_t most, std::size_t& room, bool last);
  ssize_t readWaiting(std::size_t most, std::size_t& room, bool last);
  ssize_t readIntoMemory(std::span<char> into, std::size_t& room);
  bool spillMemory();
  ssize_t pauseHere();
  void keep(std::span<const char> bytes);
  void startRelay(std::span<const char> bytes);
  void relayWrite(std::span<iovec> pieces);
  void relayFailed(int errnum);
  void counted(std::size_t bytes);
  bool retry(const char* call);

  int pipe_;
  OutputBuffer& memory_;
  Relay* relay_;
  Spool* spool_;
  const sigset_t* writeMask_;
  Mode mode_ = Mode::collecting;
  std::size_t total_ = 0;
  ReadFailure failure_;
};

// The fixed buffer that reads go into when memory has no room, shared by
// every reader: the step reads one pipe at a time. Left unfilled: clearing
// it would cost every run a pass over 64 KiB.
std::span<char> scratchBuffer();

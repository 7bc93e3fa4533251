#pragma once

// Where a child's standard output goes as it is read. Each byte read is in
// exactly one place, and its bytes are, in their order: in memory (the
// first, as far as memory may hold them), in a spill file, and in memory
// again (those read once the file has taken over, when it is the output's
// turn or the file takes no more); or written to the report, once they are
// relayed. A move between places moves exactly the bytes that went, so one
// cut short (a full disk, a file-size limit, a write that failed) leaves
// each byte in one place. Bytes that nowhere can take stay in the pipe: the
// child waits to write.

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
#include "spiller.hpp"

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
// several children run at once: in memory as far as its share of a budget
// that all waiting outputs share allows, then in a spill file of its own,
// where it stays once its turn has come. Where neither can take more, the
// output is no longer read until its turn.
struct Spool {
  std::size_t* room = nullptr;  // the memory that waiting outputs may still take, shared by all of them
  std::size_t share = 0;        // the most of that memory one waiting output may take
  SpillFile file;               // its bytes past memory, after those held there
  OutputBuffer tail;            // its bytes after those in the file, once the file takes no more
  Spiller spiller;              // moves its bytes to the file, while it runs
  bool threadless = false;      // no thread could be had: the loop moves them
  bool waiting = true;          // its turn has not come
  bool filing = false;          // its bytes go past memory now: to the file, then to the tail
  bool fileFull = false;        // the file takes no more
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
    tail.clear();
    waiting = !turn;
    filing = false;
    fileFull = false;
    threadless = false;
  }
};

// What a child's output came to, from its first byte to its last: in
// `memory`, then, when it went past memory while it waited, in `spool`'s
// file and its tail.
struct HeldOutput {
  const Spool* spool;
  const OutputBuffer& memory;

  [[nodiscard]] bool past() const { return spool != nullptr && spool->filing; }
  [[nodiscard]] std::size_t fileBytes() const { return spool != nullptr ? spool->file.size() : 0; }
  [[nodiscard]] std::size_t size() const {
    return memory.size() + (past() ? fileBytes() + spool->tail.size() : 0);
  }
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
  [[nodiscard]] bool paused() const {
    return spool_ != nullptr && spool_->waiting && spool_->filing && spool_->fileFull;
  }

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

  // Whether its pipe is read by a spiller now, whose done() the caller
  // polls in its place; then settle() when it is readable, which is false
  // at end of file. stop() has it take what the pipe holds and end.
  [[nodiscard]] bool delegated() const { return spool_ != nullptr && spool_->spiller.running(); }
  [[nodiscard]] int delegatedTo() const { return spool_->spiller.done(); }
  bool settle();
  void stop();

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
  // Where bytes collected now go: memory, or the tail once past it.
  [[nodiscard]] OutputBuffer& collected() const {
    return spool_ != nullptr && spool_->filing ? spool_->tail : memory_;
  }
  ssize_t readSome(std::size_t most, std::size_t& room, bool last);
  ssize_t readWaiting(std::size_t most, std::size_t& room);
  ssize_t readFiled(std::size_t most, std::size_t& room, bool last);
  ssize_t readInto(OutputBuffer& target, std::size_t most, std::size_t& room);
  bool took(const Spiller::Result& result);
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

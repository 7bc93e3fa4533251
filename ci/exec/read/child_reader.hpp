#pragma once

// Reads a running child's two pipes: what it writes to standard output is
// kept (see output_sink.hpp), what it writes to standard error is kept or
// dropped (see error_sink.hpp), and its limits in time are kept (see
// time_limit.hpp), in one poll loop that may serve one child or many.

#include <poll.h>
#include <sys/types.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <span>

#include "child_limits.hpp"
#include "fd.hpp"
#include "output_buffer.hpp"
#include "output_sink.hpp"

// The child whose pipes are read, and how.
struct Reading {
  pid_t child = 0;
  // The mask that lets the stop signals through, for the waits alone; null
  // when the caller's mask serves throughout.
  const sigset_t* waitMask = nullptr;
  // Limits and standard error kept, or null for the driver's way.
  const ChildLimits* limits = nullptr;
  // Where output waits its turn, or null when it is always its turn.
  Spool* spool = nullptr;
  // Once the pipes are closed, the child's exit is waited for in the loop,
  // so that the reading ends only once it has exited and its reap cannot
  // wait. Always so for a child with limits.
  bool watchExit = false;
};

// What reading a child's output came to: the first failure, if any; which
// limit ended the child, if one did; and whether helpers still held its
// pipes once it had exited, and were given up on.
struct ReadOutcome {
  ReadFailure failure;
  Limit fired = Limit::none;
  bool leaked = false;
};

// Reads one child's pipes to their end, both at once, so a child that fills
// one pipe while the reader waits on the other cannot stall. Without a stop
// it returns once both pipes have reached end of file, however long a
// descendant that holds them keeps them open. Once a stop signal has
// arrived, or a time limit has run out, it waits for the child alone: when
// the child has exited, it takes what the pipes hold at that moment without
// waiting and returns. With limits, a child that has exited while helpers
// hold its pipes is given the leak timeout, and then the same. Either way
// both pipes are closed.
//
// When `out` cannot grow, the rest goes through `relay`, if there is one;
// without one, the rest is read and dropped, and the result says so. Nothing
// that fails while reading closes a pipe before its end, so the child always
// runs to its end.
ReadOutcome readChildOutput(Fd& output, Fd& errors, OutputBuffer& out, Relay* relay, const Reading& reading);

// readChildOutput() in steps, for a caller that reads several children in
// one poll loop: begin() starts reading a child; prepare() sets fds() up
// for the next wait, which lasts at most wait(); after it, handle() reads
// what is ready.
// prepare() is false once the reading is done; finish() then closes the
// pipes and gives the outcome, and the reader may begin again with another
// child, in the memory it has. fail() ends it when the wait itself failed.
// takeTurn() says that the child's output waits no more.
class ChildReader {
 public:
  ChildReader();
  void begin(Fd& output, Fd& errors, OutputBuffer& out, Relay* relay, const Reading& reading);
  // Between begin() and finish().
  [[nodiscard]] bool active() const;
  ChildReader(ChildReader&& other) noexcept;
  ChildReader& operator=(ChildReader&& other) noexcept;
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;
  ~ChildReader();

  bool prepare();
  std::span<pollfd> fds();
  const timespec* wait(timespec& into) const;
  void handle();
  void fail(const char* call, int errnum);
  void takeTurn();
  // Every byte of standard output read so far.
  [[nodiscard]] std::size_t outputBytes() const;
  ReadOutcome finish();

 private:
  struct Steps;
  std::unique_ptr<Steps> steps_;
};

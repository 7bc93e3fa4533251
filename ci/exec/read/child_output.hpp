#pragma once

// Reads a running child's two pipes: what it writes to standard output is
// kept in memory, or relayed once memory cannot hold it; what it writes to
// standard error is read and thrown away.

#include <poll.h>
#include <sys/types.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "child_limits.hpp"
#include "fd.hpp"
#include "output_buffer.hpp"
#include "report_line.hpp"

// Where a child's standard output goes once memory cannot hold more of it.
// Then `head` and what was collected are written to `report`, and
// everything the child writes after that follows as it arrives, through a
// fixed buffer, so nothing is lost however little memory there is.
struct Relay {
  Report* report = nullptr;
  std::span<const std::string_view> head;  // at most 7 pieces, written before the collected bytes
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

// Where a child's standard output waits while it is not its turn to go
// out, when several children run at once: in memory as far as a budget
// that all waiting outputs share allows, then in a file of its own that has
// no name. Where no file can take it, the output is no longer read, so the
// child waits to write, until its turn comes; nothing is lost.
struct Spool {
  std::size_t* room = nullptr;  // the memory that waiting outputs may still take, shared by all of them
  const char* folder = "/tmp";  // where the file is made
  bool waiting = true;          // its turn has not come
  bool paused = false;          // neither memory nor a file can take more of it
  Fd file;                      // what was spilled; empty until memory was spent
  std::size_t spilled = 0;      // the bytes in the file
  std::size_t counted = 0;      // the bytes held in memory that the room was charged for

  // Gives what the room was charged for back to it: the output's turn has
  // come, it went to the file, or it is gone.
  void giveBack() {
    if (room != nullptr) {
      *room += counted;
    }
    counted = 0;
  }

  // Appends `bytes` to the file, made on first use. Returns 0 or the errno
  // of the call that failed.
  int append(std::string_view bytes);
};

// Writes what `spool` spilled to `report`, in pieces of `buffer`'s size,
// without ever holding it whole. Returns 0 or the errno of the call that
// failed.
int copySpilled(const Spool& spool, Report& report, std::span<char> buffer);

// The child whose pipes are read, and the signal mask to wait with.
struct Reading {
  pid_t child = 0;
  // The mask that lets the stop signals through, for the waits alone; null
  // when the caller's mask serves throughout.
  const sigset_t* waitMask = nullptr;
  // A time limit and standard error kept, or null for the driver's way.
  const ChildLimits* limits = nullptr;
  // Where output waits its turn, or null when it is always its turn.
  Spool* spool = nullptr;
  // The child's exit is watched from the start, so that the reading ends
  // only once it has exited and its reap cannot wait.
  bool watchExit = false;
};

// What reading a child's output came to: the first failure, if any, and
// whether its time limit ran out.
struct ReadOutcome {
  ReadFailure failure;
  bool timedOut = false;
};

// Appends what arrives on `output` to `out` and drops what arrives on
// `errors` (or keeps it, as the limits say), both at once, so a child that
// fills one pipe while the driver waits on the other cannot stall. Without a
// stop signal it returns once both pipes have reached end of file, however
// long a descendant that holds them keeps them open. Once a stop signal has
// arrived, or the time limit has run out, it waits for the child alone:
// when the child has exited, it takes what the pipes hold at that moment
// without waiting and returns. With a time limit it also waits for the
// child's exit, so that the reap cannot wait past the limit. Either way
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
// what is ready. prepare() is false once the reading is done; finish() then
// closes the pipes and gives the outcome, and the reader may begin again
// with another child, in the memory it has. fail() ends it when the wait
// itself failed. takeTurn() says that the child's output waits no more:
// from then on it is kept as the driver keeps it, what waited in a file
// going out first, through the relay.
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
  ReadOutcome finish();

 private:
  struct Steps;
  std::unique_ptr<Steps> steps_;
};

#pragma once

// Reads a running child's two pipes: what it writes to standard output is
// kept in memory, or relayed once memory cannot hold it; what it writes to
// standard error is read and thrown away.

#include <sys/types.h>

#include <csignal>
#include <span>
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

// The child whose pipes are read, and the signal mask to wait with.
struct Reading {
  pid_t child = 0;
  // The mask that lets the stop signals through, for the waits alone; null
  // when the caller's mask serves throughout.
  const sigset_t* waitMask = nullptr;
  // A time limit and standard error kept, or null for the driver's way.
  const ChildLimits* limits = nullptr;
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

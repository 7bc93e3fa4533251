#pragma once

// Runs one external program to its end: looked up on PATH, started with no
// shell between, its output read (see child_reader.hpp), and reaped.

#include <sys/types.h>

#include <initializer_list>
#include <span>
#include <vector>

#include "child_limits.hpp"
#include "child_reader.hpp"
#include "error.hpp"
#include "output_buffer.hpp"
#include "path_search.hpp"
#include "stop_signals.hpp"

// How a child run ended.
struct ChildResult {
  // Absent on exit status 0; otherwise why the program was not started, how
  // it ended, or what failed while collecting its output.
  Error error;
  // A stop signal had arrived before the child could start, so nothing ran
  // and there is nothing to report.
  bool skipped = false;
  // The program was executed; false when it was not found, refused or
  // could not be started.
  bool started = false;
  // The time limit that ran out and ended it, if one did.
  Limit limit = Limit::none;
  // Once it had exited, helpers held its output past the leak timeout.
  bool leaked = false;
};

// What a child that ran nothing found, written by the child into the
// memory it shares with the driver until it ends.
struct StartReport {
  enum Outcome : int { started, notFound, refused, failed };
  Outcome outcome = started;
  std::size_t candidate = 0;  // the candidate refused
  int errnum = 0;             // why the start failed
};

// A program prepared, started and not yet reaped: its pipes, and what its
// start found. A child that executed nothing has exited already.
struct StartedProgram {
  pid_t pid = -1;
  Fd output;  // the read ends of its pipes
  Fd errors;
  const char* name = "";
  std::vector<Candidate> candidates;  // where PATH said it may be
  std::vector<char*> argv;
  int input = -1;  // the null device, the driver's for the whole run
  Fd outputEnd;    // the write ends, until the child holds them
  Fd errorsEnd;
  StartReport report;
  int startErrno = 0;  // the errno of a start that made no child: EAGAIN, EMFILE, ...

  [[nodiscard]] bool executed() const { return report.outcome == StartReport::started; }
  // Why it executed nothing; to be asked once it has been reaped.
  [[nodiscard]] Error startError() const;
};

// Starts the program `name` as runChild does, in two steps, and returns at
// once: prepareProgram() finds where it may be and opens its pipes;
// launchProgram() starts it, with the stop signals held back by `blocked`,
// which must be blocking them. The result says what failed before a child
// existed; then `started.startErrno` tells why. The caller reads the
// child's pipes, passes the stop signals on to it, and reaps it.
Error prepareProgram(const char* name, std::span<const char* const> args, StartedProgram& started);
Error launchProgram(bool ownGroup, const BlockedStops& blocked, StartedProgram& started);

// Reaps `pid`, which has exited, into `status`.
Error reapExited(pid_t pid, int& status);

// Waits for `pid` to end and reaps it into `status`, with the stop signals
// blocked on the call. A child that has exited already, as most have once
// their pipes are drained, is reaped at once: no handler can run meanwhile,
// so none can pass a signal to its freed process id. One still running is
// waited for with the signals let through (`waitMask`), so that a stop
// reaches it for as long as it lives; `forwarding` ends before the reap
// frees its process id for reuse.
Error reapOnceExited(pid_t pid, Forwarding& forwarding, const sigset_t* waitMask, int& status);

// As PID 1 of a pid namespace the driver inherits every process orphaned in
// it, and a child subreaper the orphans of its descendants: each one that
// has ended is reaped here, after a child run, so none stays a zombie for
// the rest of the run. A running child's exit is left to its own reap.
// Elsewhere nothing is inherited.
void reapOrphans();

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): a
// descendant whose parent dies becomes its child, rather than init's, so
// that it can be found and ended. Returns 0 or the errno of the call.
int becomeSubreaper();

// Runs the program `name`, looked up on the driver's PATH, with argument 0
// set to `name` and `args` after it; no shell is involved. The child gets the
// driver's environment and working directory, the null device as standard
// input, and two pipes: what it writes to standard output is appended to
// `out`, what it writes to standard error is read and thrown away. Returns
// once the child has been reaped and its pipes read: to their end, however
// long that takes, or once a stop signal has arrived, to what they held
// when the child exited. While the child runs, a SIGTERM that the driver
// receives is passed on to it (see stop_signals.hpp).
//
// When `out` cannot grow, the rest of the output goes through `relay`, if
// there is one; without one, the rest is read and dropped, and the result
// says so. Nothing that fails while collecting closes a pipe before its end,
// so the child always runs to its end, unless `limits` set it a time limit.
ChildResult runChild(const char* name, std::initializer_list<const char*> args, OutputBuffer& out,
                     Relay* relay = nullptr, const ChildLimits& limits = {});

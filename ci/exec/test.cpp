// The test driver: run from the root of a compiler tree with test names and
// the flags -u, -p and -O. With -u it first copies the local debug compiler
// into the container "ci"; then it runs the tree's test script once per name,
// one after another, and prints one report line per test.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "report_line.hpp"
#include "run_plan.hpp"
#include "stop_signals.hpp"

namespace {

// Writes "test: " and `message` as one line on standard error. Allocates
// nothing, so it serves when memory has run out.
void complain(std::string_view message, std::string_view reason) {
  std::array<iovec, 5> pieces{pieceOf("test: "), pieceOf(message), pieceOf(": "), pieceOf(reason),
                              pieceOf("\n")};
  (void)writeFully(STDERR_FILENO, pieces);
}

// A caller may have started the driver with SIGCHLD ignored, which survives
// execve and makes the kernel reap children itself: their exit status would
// be lost. Children expect the default disposition too.
Error restoreChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGCHLD, &action, nullptr) != 0) {
    return systemReason(errno);
  }
  return std::nullopt;
}

// Called when operator new finds no memory. Throwing std::bad_alloc would
// itself need memory for the exception, which the C++ runtime may not have
// (then it aborts), so the run ends here, with its line. No child runs
// while the driver allocates.
void outOfMemory() {
  complain("cannot go on", "cannot allocate memory");
  ::_exit(1);
}

int run(int argc, const char* const argv[]) {
  std::set_new_handler(outOfMemory);
  if (const Error err = restoreChildSignal()) {
    complain("cannot restore the default action of SIGCHLD", *err);
    return 1;
  }
  if (const Error err = catchStopSignals()) {
    complain("cannot catch the signals that stop a run", *err);
    return 1;
  }
  const CommandLine line = readCommandLine(argumentsOf(argc, argv));
  Report report{STDOUT_FILENO};
  const Error err = runPlan(line, report);
  if (err && !cutShortByStop(err)) {
    complain("cannot write to standard output", *err);
  }
  // Whoever stopped the run sees it end by their signal, as with any
  // program they stop.
  if (const int signal = stopSignal()) {
    endBySignal(signal);
  }
  return err ? 1 : 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Nothing is thrown on purpose, and memory running out ends the run in
  // outOfMemory(); whatever the library still throws ends it with a line
  // rather than an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    complain("cannot go on", "cannot allocate memory");
  } catch (const std::exception& failure) {
    complain("cannot go on", failure.what());
  }
  return 1;
}

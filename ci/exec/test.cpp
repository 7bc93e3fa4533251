// The test driver: run from the root of a compiler tree with test names and
// the flags -u, -p and -O. With -u it first copies the local debug compiler
// into the container "ci"; then it runs the tree's test script once per name,
// one after another, and prints one report line per test.

#include <unistd.h>

#include <exception>
#include <new>

#include "command_line.hpp"
#include "process_setup.hpp"
#include "report_line.hpp"
#include "run_plan.hpp"
#include "stop_signals.hpp"

namespace {

int run(int argc, const char* const argv[]) {
  if (prepareProcess()) {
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

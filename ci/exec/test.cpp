// The test driver: run from the root of a compiler tree with test names and
// the flags -u, -p and -O. With -u it first copies the local debug compiler
// into the container "ci"; then it runs the tree's test script once per name,
// one after another, and prints one report line per test.

#include <unistd.h>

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

int main(int argc, char* argv[]) { return runGuarded(run, argc, argv); }

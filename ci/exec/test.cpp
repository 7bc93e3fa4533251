// The test driver: run from the root of a compiler tree with test names and
// the flags -u, -p and -O. With -u it first copies the local debug compiler
// into the container "ci"; then it runs the tree's test script once per name,
// one after another, and prints one report line per test.

#include <unistd.h>

#include <span>
#include <string>

#include "command_line.hpp"
#include "compiler_update.hpp"
#include "output_buffer.hpp"
#include "report_line.hpp"
#include "test_dispatch.hpp"

namespace {

// The whole run, in order. Stops only when a report line cannot be written:
// going on would run tests whose results nobody can see.
Error runPlan(const CommandLine& line, int reportFd) {
  OutputBuffer out;
  if (stateOf(line.flags, "-u") == 1) {
    if (Error err = updateCompiler(out, reportFd)) {
      return err;
    }
  }
  const std::string listed = renderList(line.totests);
  if (Error err = ReportLine().add("test :").add(listed).writeTo(reportFd)) {
    return err;
  }
  const std::string flagString = flagWord(line.flags);
  for (const std::string& name : line.totests) {
    if (Error err = dispatchTest(name, flagString, out, reportFd)) {
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  const CommandLine line = readCommandLine(std::span<const char* const>(argv + 1, argv + argc));
  if (const Error err = runPlan(line, STDOUT_FILENO)) {
    const std::string message = "test: cannot write to standard output: " + *err + "\n";
    (void)writeAll(STDERR_FILENO, {{const_cast<char*>(message.data()), message.size()}});
    return 1;
  }
  return 0;
}

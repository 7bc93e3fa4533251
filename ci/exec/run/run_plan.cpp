/*
 * Runs the children one at a time through a single shared output buffer, looking for a stop signal
 * between steps.
 */
#include "run_plan.hpp"

#include <string>

#include "compiler_update.hpp"
#include "output_buffer.hpp"
#include "stop_signals.hpp"
#include "test_dispatch.hpp"

Error writeListLine(const CommandLine& line, Report& report) {
  const std::string listed = renderList(line.totests);
  return ReportLine().add("test :").add(listed).writeTo(report);
}

Error runPlan(const CommandLine& line, Report& report) {
  OutputBuffer out;
  if (stateOf(line.flags, "-u") == 1 && stopSignal() == 0) {
    if (Error err = updateCompiler(out, report)) {
      return err;
    }
  }
  // A stop may have come during the update; it ends the run without an error.
  if (stopSignal() != 0) {
    return std::nullopt;
  }
  // Written even when there are no names; the loop below then does nothing.
  if (Error err = writeListLine(line, report)) {
    return err;
  }
  const std::string flagString = flagWord(line.flags);
  for (std::size_t i = 0; i < line.totests.size(); ++i) {
    if (stopSignal() != 0) {
      break;
    }
    if (Error err = dispatchTest({i, line.totests[i]}, flagString, out, report)) {
      return err;
    }
  }
  return std::nullopt;
}

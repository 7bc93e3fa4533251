#include "run_plan.hpp"

#include <string>

#include "compiler_update.hpp"
#include "output_buffer.hpp"
#include "stop_signals.hpp"
#include "test_dispatch.hpp"

Error runPlan(const CommandLine& line, Report& report, RunObserver* observer) {
  OutputBuffer out;
  if (stateOf(line.flags, "-u") == 1 && stopSignal() == 0) {
    if (Error err = updateCompiler(out, report, observer)) {
      return err;
    }
  }
  if (stopSignal() != 0) {
    return std::nullopt;
  }
  const std::string listed = renderList(line.totests);
  if (Error err = ReportLine().add("test :").add(listed).writeTo(report)) {
    return err;
  }
  const std::string flagString = flagWord(line.flags);
  for (std::size_t i = 0; i < line.totests.size(); ++i) {
    if (stopSignal() != 0 || (observer != nullptr && !observer->goOn())) {
      break;
    }
    if (Error err = dispatchTest({i, line.totests[i]}, flagString, out, report, observer)) {
      return err;
    }
  }
  return std::nullopt;
}

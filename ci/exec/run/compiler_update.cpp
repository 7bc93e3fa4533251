#include "compiler_update.hpp"

#include "child_run.hpp"
#include "timed.hpp"

Error updateCompiler(OutputBuffer& out, Report& report, RunObserver* observer) {
  out.clear();
  const Timed timed(observer != nullptr);
  const ChildResult run =
      runChild("docker", {"cp", "./target/debug/compiler", "ci:/test/data/compiler"}, out);
  if (run.skipped) {
    return std::nullopt;
  }
  if (observer != nullptr) {
    observer->ended({.update = true,
                     .index = 0,
                     .name = {},
                     .started = run.started,
                     .error = run.error,
                     .output = out.view(),
                     .relayed = false,
                     .time = timed.elapsed()});
  }
  return ReportLine().add("update").addError(run.error).add(":").add(out.view()).writeTo(report);
}

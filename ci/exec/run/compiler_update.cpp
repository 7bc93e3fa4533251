/*
 * Runs one docker copy through runChild and turns its result into at most one report line, telling
 * the observer in between.
 */
#include "compiler_update.hpp"

#include "child_run.hpp"
#include "timed.hpp"

Error updateCompiler(OutputBuffer& out, Report& report, RunObserver* observer) {
  // runChild appends, so text left by an earlier child would end up in this line.
  out.clear();
  static const ChildLimits none;
  const ChildLimits& limits = observer != nullptr ? observer->starting(true, 0) : none;
  const Timed timed(observer != nullptr);
  const ChildResult run =
      runChild("docker", {"cp", "./target/debug/compiler", "ci:/test/data/compiler"}, out, nullptr, limits);
  if (run.skipped) {
    return std::nullopt;
  }
  // The record borrows run.error and the bytes of `out`, so an observer must copy whatever it
  // keeps after the call.
  if (observer != nullptr) {
    (void)observer->ended({.update = true,
                           .index = 0,
                           .name = {},
                           .started = run.started,
                           .error = run.error,
                           .output = out.view(),
                           .outputBytes = out.size(),
                           .relayed = false,
                           .limit = run.limit,
                           .leaked = run.leaked,
                           .time = timed.elapsed()});
  }
  return ReportLine().add("update").addError(run.error).add(":").add(out.view()).writeTo(report);
}

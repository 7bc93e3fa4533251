/*
 * Runs one docker copy through the child runner and turns its error and output into a single
 * report line.
 */
#include "compiler_update.hpp"

#include "child_run.hpp"
#include "report_line.hpp"

Error updateCompiler(OutputBuffer& out, int reportFd) {
  out.clear();
  const ChildResult run =
      runChild("docker", {"cp", "./target/debug/compiler", "ci:/test/data/compiler"}, out);
  if (run.skipped) {
    return std::nullopt;
  }
  return ReportLine().add("update").addError(run.error).add(":").add(out.view()).writeTo(reportFd);
}

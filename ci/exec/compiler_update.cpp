#include "compiler_update.hpp"

#include "child_run.hpp"
#include "report_line.hpp"

Error updateCompiler(OutputBuffer& out, int reportFd) {
  out.clear();
  const Error err = runChild("docker", {"cp", "./target/debug/compiler", "ci:/test/data/compiler"}, out);
  return ReportLine().add("update").addError(err).add(":").add(out.view()).writeTo(reportFd);
}

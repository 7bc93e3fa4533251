#include "test_dispatch.hpp"

#include "child_run.hpp"
#include "report_line.hpp"

Error dispatchTest(const std::string& name, const std::string& flagString, OutputBuffer& out, int reportFd) {
  const std::string testArg = flagString + "#" + name;
  out.clear();
  // A script that failed still reports through what it printed.
  (void)runChild("python3", {"./ci/grpc/call.py", testArg.c_str()}, out);
  return ReportLine().add({"test", name, ":", out.view()}).writeTo(reportFd);
}

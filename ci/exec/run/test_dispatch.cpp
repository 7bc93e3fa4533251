#include "test_dispatch.hpp"

#include <array>
#include <string_view>

#include "child_run.hpp"

std::string testArgument(const std::string& flagString, const std::string& name) {
  return flagString + "#" + name;
}

Error dispatchTest(TestName test, const std::string& flagString, OutputBuffer& out, Report& report) {
  const std::string testArg = testArgument(flagString, test.name);
  out.clear();
  // Output too large for memory goes out while the script runs, after the
  // line's start; the line is then finished by its line feed alone.
  const std::array<std::string_view, 3> head{"test", test.name, ":"};
  Relay relay{.report = &report, .head = head, .started = false, .writeErrno = 0};
  const ChildResult run = runChild("python3", {"./ci/grpc/call.py", testArg.c_str()}, out, &relay);
  if (run.skipped) {
    return std::nullopt;
  }
  // A script that failed still reports through what it printed.
  if (relay.writeErrno != 0) {
    return systemReason(relay.writeErrno);
  }
  if (relay.started) {
    std::array<iovec, 1> end{pieceOf("\n")};
    return writeReportAll(report, end);
  }
  return ReportLine().add({head[0], head[1], head[2], out.view()}).writeTo(report);
}

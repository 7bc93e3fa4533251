#include "test_dispatch.hpp"

#include <array>
#include <string_view>

#include "child_run.hpp"
#include "report_line.hpp"

Error dispatchTest(const std::string& name, const std::string& flagString, OutputBuffer& out, int reportFd) {
  const std::string testArg = flagString + "#" + name;
  out.clear();
  // Output too large for memory goes out while the script runs, after the
  // line's start; the line is then finished by its line feed alone.
  const std::array<std::string_view, 3> head{"test", name, ":"};
  Relay relay{.fd = reportFd, .head = head, .started = false, .writeErrno = 0};
  // A script that failed still reports through what it printed.
  if (runChild("python3", {"./ci/grpc/call.py", testArg.c_str()}, out, &relay).skipped) {
    return std::nullopt;
  }
  if (relay.writeErrno != 0) {
    return systemReason(relay.writeErrno);
  }
  if (relay.started) {
    std::array<iovec, 1> end{pieceOf("\n")};
    return writeAll(reportFd, end);
  }
  return ReportLine().add({head[0], head[1], head[2], out.view()}).writeTo(reportFd);
}

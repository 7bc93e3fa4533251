#include "test_dispatch.hpp"

#include <array>
#include <string_view>

#include "child_run.hpp"
#include "timed.hpp"

Error dispatchTest(TestName test, const std::string& flagString, OutputBuffer& out, Report& report,
                   RunObserver* observer) {
  const std::string testArg = flagString + "#" + test.name;
  // Output too large for memory goes out while the script runs, after the
  // line's start; the line is then finished by its line feed alone.
  const std::array<std::string_view, 3> head{"test", test.name, ":"};
  static const ChildLimits none;
  for (;;) {
    out.clear();
    Relay relay{.report = &report, .head = head, .started = false, .writeErrno = 0};
    const ChildLimits& limits = observer != nullptr ? observer->starting(false) : none;
    const Timed timed(observer != nullptr);
    const ChildResult run = runChild("python3", {"./ci/grpc/call.py", testArg.c_str()}, out, &relay, limits);
    if (run.skipped) {
      return std::nullopt;
    }
    const bool again = observer != nullptr && observer->ended({.index = test.index,
                                                               .name = test.name,
                                                               .started = run.started,
                                                               .error = run.error,
                                                               .output = out.view(),
                                                               .relayed = relay.started,
                                                               .timedOut = run.timedOut,
                                                               .time = timed.elapsed()});
    // A script that failed still reports through what it printed.
    if (relay.writeErrno != 0) {
      return systemReason(relay.writeErrno);
    }
    if (relay.started) {
      std::array<iovec, 1> end{pieceOf("\n")};
      return writeReportAll(report, end);
    }
    if (!again) {
      return ReportLine().add({head[0], head[1], head[2], out.view()}).writeTo(report);
    }
  }
}

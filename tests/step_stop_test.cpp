// The CI step cut short: stopped by a signal, by a reader that went away
// or by a full disk. Each time the same tests run as in the driver, the
// files are written, the closing lines say what did not run and why, and the
// step ends as the driver would.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// Test b says "stopping", notes the step's pid and waits for its signal;
// the others pass.
std::string stopsAtB(const fs::path& started) {
  return "if [ \"$2\" = 000#b ]; then echo stopping; echo $PPID > '" + started.string() + ".new'; mv '" +
         started.string() + ".new' '" + started.string() + "'; exec sleep 30; fi; echo ok\n";
}

TEST_F(Step, TermToTheStepAloneStopsTheTestWritesItsLineAndNamesTheUnrunTests) {
  if (!junitReadersInstalled()) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  python3(stopsAtB(started()));
  const fs::path xml = file("report.xml");
  const fs::path report = file("report.txt");
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished stepped =
      step({"--junit", xml.string(), "--report", report.string(), "--", "a", "b", "c", "d"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [a b c d]\ntesta:ok\n\ntestb:stopping\n\n");
  EXPECT_EQ(readFile(report), stepped.out);
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 1 passed, 1 failed, 0 errors, 2 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL b: signal: terminated: stopping\n"
            "step: the run was stopped by SIGTERM; 2 of 4 tests did not run: c, d\n"
            "step: the report is in " +
                report.string() + "\nstep: the JUnit XML is in " + xml.string() + "\n");
  EXPECT_EQ(junitSeen(xml),
            "suite 4 1 0 2\nci 'a' passed 3\nci 'b' failure 'signal: terminated: stopping' 9\n"
            "ci 'c' skipped 'not run: the run was stopped by SIGTERM' 0\n"
            "ci 'd' skipped 'not run: the run was stopped by SIGTERM' 0\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\npython3 ./ci/grpc/call.py 000#b\n");
}

TEST_F(Step, TestThatStoppedItselfDoesNotHoldAStop) {
  // b stops itself before it can see the step's SIGTERM.
  python3("if [ \"$2\" = 000#b ]; then echo $PPID > '" + started().string() + ".new'; mv '" +
          started().string() + ".new' '" + started().string() + "'; kill -STOP $$; fi; echo ok\n");
  const fs::path xml = file("report.xml");
  bool released = false;
  std::thread signaller([this, &released] {
    const pid_t step = appears(started()) ? pidIn(started()) : 0;
    // Once b is stopped, the stop is sent; a step that still runs after
    // 30 s is held by it, and the test continues b so that it ends.
    sent_ = step > 0 && eventually([step] {
              const std::string children = childrenOf(step);
              return !children.empty() && stateOf(static_cast<pid_t>(std::stol(children))).first == 'T';
            }) &&
            ::kill(step, SIGTERM) == 0;
    if (!eventually([step] { return !running(step); })) {
      const std::string children = childrenOf(step);
      released = !children.empty() && ::kill(static_cast<pid_t>(std::stol(children)), SIGCONT) == 0;
    }
  });
  const Finished stepped = step({"--junit", xml.string(), "--", "a", "b", "c"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_FALSE(released) << "the stopped test held the stop until the test continued it";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [a b c]\ntesta:ok\n\ntestb:\n");
  EXPECT_NE(readFile(xml).find("not run: the run was stopped by SIGTERM"), std::string::npos);
}

// A test that has closed its pipes and still runs is waited for with the
// stops let through, one test at a time or several: the stop reaches it.
class StepWithATestPastItsPipes : public Step, public ::testing::WithParamInterface<const char*> {};

TEST_P(StepWithATestPastItsPipes, GetsTheStop) {
  python3(R"(if [ "$2" = 000#b ]; then echo stopping; exec >/dev/null 2>&1; trap 'kill $!; echo term > ")" +
          seen().string() + R"("; exit 1' TERM; echo $PPID > ')" + started().string() + ".new'; mv '" +
          started().string() + ".new' '" + started().string() + "'; sleep 30 & wait; fi; echo ok\n");
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished stepped = step({"--jobs", GetParam(), "--", "a", "b"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_EQ(termsSeen(), 1U) << "the test did not get the stop";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [a b]\ntesta:ok\n\ntestb:stopping\n\n");
}

INSTANTIATE_TEST_SUITE_P(Jobs, StepWithATestPastItsPipes, ::testing::Values("1", "2"));

TEST_F(Step, ReaderThatGoesAwayEndsTheStepAsTheDriverWithItsFilesWritten) {
  if (!junitReadersInstalled()) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  const fs::path gone = file("reader-gone");
  // Test a waits until the reader has gone, so its line is the first write
  // that meets the closed pipe.
  python3("while [ ! -e '" + gone.string() + "' ]; do sleep 0.01; done; echo ok\n");
  const fs::path folder = dir_.path() / "out";
  fs::create_directories(folder);
  const fs::path xml = folder / "junit.xml";
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as the caller left it");
    fs::remove(gone);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd read(ends[0]);
    Fd write(ends[1]);
    // Takes the list line, then goes away.
    std::thread reader([&read, &gone] {
      char c = 0;
      while (::read(read.get(), &c, 1) == 1 && c != '\n') {
      }
      read.reset();
      writeFile(gone, "");
    });
    const Finished stepped = step({"--junit", xml.string(), "--", "a", "b", "c"}, write.get(),
                                  [ignored] { return !ignored || ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; });
    write.reset();
    reader.join();
    if (ignored) {
      EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
    } else {
      EXPECT_TRUE(endedBy(stepped, SIGPIPE)) << "status " << stepped.status;
    }
    EXPECT_EQ(withoutTime(stepped.err),
              "step: 1 passed, 0 failed, 0 errors, 2 skipped, 0 flaky, 0 leaky in T\n"
              "step: standard output failed: Broken pipe; 2 of 3 tests did not run: b, c\n"
              "step: the JUnit XML is in " +
                  xml.string() + "\n");
    // No test failed, so the run's own case says why it did.
    EXPECT_EQ(junitSeen(xml),
              "suite 4 0 1 2\nci 'a' passed 3\n"
              "ci 'b' skipped 'not run: standard output failed: Broken pipe' 0\n"
              "ci 'c' skipped 'not run: standard output failed: Broken pipe' 0\n"
              "ci.step 'the run' error 'standard output failed: Broken pipe' 0\n");
    EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "junit.xml");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\npython3 ./ci/grpc/call.py 000#a\n");
}

TEST_F(Step, FullOutputDeviceRunsNothingAndSaysWhy) {
  python3(verdictScript);
  // A device that is always full, in a folder of the test's own.
  const fs::path full = file("full");
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
  const Fd output(::open(full.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(output);
  const Finished stepped = step({"--", "a", "b"}, output.get());
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 0 passed, 0 failed, 0 errors, 2 skipped, 0 flaky, 0 leaky in T\n"
            "step: standard output failed: No space left on device; 2 of 2 tests did not run: a, b\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(Step, StopThatCutsAnOpenShortEndsTheStepByTheSignal) {
  const std::string tracer = strace();
  if (tracer.empty()) {
    SKIP_OR_FAIL("strace is not installed");
  }
  python3(verdictScript);
  const fs::path folder = dir_.path() / "out";
  fs::create_directories(folder);
  // strace makes the step's look into the report's folder fail as a stop
  // would cut it short: interrupted, with SIGTERM delivered.
  const Finished run = runProgram(
      tracer,
      {"-o", "/dev/null", "-P", folder.string(), "-e", "inject=openat:error=EINTR:signal=SIGTERM:when=1",
       STEP_PATH, "--report", (folder / "r.txt").string(), "--", "a"},
      env(bin().string()), tree());
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status << ", " << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(calls(), "");
}

TEST_F(Step, KernelWithoutPidfdStillGivesTheStoppedTestItsVerdict) {
  const fs::path helper = file("helper.pid");
  python3("if [ \"$2\" = 000#b ]; then sleep 100 & echo $! > '" + helper.string() +
          "'; echo stopping; echo $PPID > '" + started().string() + ".new'; mv '" + started().string() +
          ".new' '" + started().string() + "'; exec sleep 30; fi; echo ok\n");
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished stepped = step({"--", "a", "b", "c"}, -1, refusePidfdOpen(ENOSYS));
  signaller.join();
  if (fs::exists(helper)) {
    (void)::kill(pidIn(helper), SIGKILL);
  }
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 1 passed, 1 failed, 0 errors, 1 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL b: signal: terminated: stopping\n"
            "step: the run was stopped by SIGTERM; 1 of 3 tests did not run: c\n");
}

TEST_F(Step, ClosingLinesReachASlowNonBlockingStandardErrorAfterAGraceRanOut) {
  // Test b is stopped while standard output takes nothing, so its line is
  // given up after the grace; then the closing lines, which name 400 unrun
  // tests of 250 bytes, are more than standard error's pipe holds, and its
  // reader is slow.
  python3("if [ \"$2\" = 000#b ]; then head -c 65536 /dev/zero | tr '\\0' x; fi\n" + stopsAtB(started()));
  std::vector<std::string> args{"--", "b"};
  for (int i = 0; i < 400; ++i) {
    args.emplace_back(250, static_cast<char>('a' + i % 26));
  }
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  Fd outRead(out[0]);
  Fd outWrite(out[1]);
  Fd errRead(err[0]);
  Fd errWrite(err[1]);
  ASSERT_EQ(::fcntl(errWrite.get(), F_SETFL, O_NONBLOCK), 0);
  // The list line takes most of standard output's pipe, and b's line does
  // not fit in what is left.
  ASSERT_EQ(::fcntl(outWrite.get(), F_SETPIPE_SZ, 128 << 10), 128 << 10);
  std::string closing;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::array<char, 1024> chunk{};
    ssize_t count = 0;
    while ((count = ::read(errRead.get(), chunk.data(), chunk.size())) > 0) {
      closing.append(chunk.data(), static_cast<std::size_t>(count));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
  });
  std::thread signaller = signalOnceStarted(SIGTERM);
  const int errFd = errWrite.get();
  const Finished stepped = step(args, outWrite.get(), [errFd] { return ::dup2(errFd, STDERR_FILENO) >= 0; });
  signaller.join();
  errWrite.reset();
  reader.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_EQ(closing.substr(0, 7), "step: 0");
  EXPECT_NE(closing.find("; 400 of 401 tests did not run: aaaa"), std::string::npos);
  EXPECT_EQ(closing.size() > 100'000 ? closing.substr(closing.size() - 251) : "", args.back() + "\n");
}

}  // namespace

namespace {

TEST_F(Step, StopStartsNoTestHoweverBusyTheLoopIs) {
  // Eight at a time, the first waiting for the stop and the rest tiny, so
  // that nearly every wait finds a test's pipes ready. The stop comes once
  // 40 tests have started; a mark in the calls log shows where.
  python3("if [ \"$2\" = 000#slow ]; then trap 'echo stopped; exit 0' TERM; echo $PPID > '" +
          started().string() + "'; while :; do sleep 0.01; done; fi; echo ok\n");
  std::vector<std::string> args{"--jobs", "8", "--", "slow"};
  for (int i = 0; i < 2000; ++i) {
    args.push_back("t" + std::to_string(i));
  }
  std::thread signaller([this] {
    const bool busy = eventually([this] {
      const std::string log = calls();
      return fs::exists(started()) && std::count(log.begin(), log.end(), '\n') >= 40;
    });
    if (busy) {
      const Fd log(::open(this->log().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      sent_ = log && ::write(log.get(), "STOP\n", 5) == 5 && ::kill(pidIn(started()), SIGTERM) == 0;
    }
  });
  const Finished stepped = step(args);
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  // Those being started as the stop came may log after the mark: at most
  // one a place.
  const std::string log = calls();
  const std::string after = log.substr(log.find("STOP\n"));
  std::size_t late = 0;
  for (std::size_t at = after.find("000#"); at != std::string::npos; at = after.find("000#", at + 1)) {
    ++late;
  }
  EXPECT_LE(late, 8U) << "tests started after the stop";
  // The tests that did not start are counted as skipped, and named.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(stepped.err, counts, std::regex(" ([0-9,]+) skipped, ")));
  EXPECT_NE(counts[1].str(), "0");
  EXPECT_NE(
      stepped.err.find("the run was stopped by SIGTERM; " + counts[1].str() + " of 2,001 tests did not run"),
      std::string::npos)
      << stepped.err.substr(0, 500);
}

// After a stop a test that ignores it holds the step no longer than the
// grace, then it is killed and the files are written; one test at a time
// or several.
class StepStopOfAStubbornTest : public Step, public testing::WithParamInterface<const char*> {};

TEST_P(StepStopOfAStubbornTest, EndsWithinTheGrace) {
  python3("if [ \"$2\" = 000#a ]; then trap '' TERM; echo waiting; echo $PPID > '" + started().string() +
          ".new'; mv '" + started().string() + ".new' '" + started().string() +
          "'; while :; do sleep 0.05; done; fi; echo ok\n");
  std::thread signaller = signalOnceStarted(SIGTERM);
  const auto began = std::chrono::steady_clock::now();
  const Finished stepped = step(
      {"--jobs", GetParam(), "--timeout-grace", "0.5", "--junit", file("j.xml").string(), "--", "a", "b"});
  const auto took = std::chrono::steady_clock::now() - began;
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_LT(took, std::chrono::seconds(20)) << "the stop did not escalate";
  EXPECT_EQ(stepped.out.substr(0, 28), "test : [a b]\ntesta:waiting\n\n");
  EXPECT_NE(stepped.err.find("step: FAIL a: signal: killed: waiting\n"), std::string::npos) << stepped.err;
  // The finished document, not the one that reads as a run cut short.
  EXPECT_NE(readFile(file("j.xml")).find("message=\"signal: killed: waiting\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Jobs, StepStopOfAStubbornTest, ::testing::Values("1", "2"));

}  // namespace

// The CI step's time limits against real process groups and signals: a
// test that hangs, with a helper holding its pipes, ends at its limit and
// leaves no process behind; one that ignores SIGTERM is killed after the
// grace; the whole run's limit skips the rest; and a stop that comes during
// a grace, a retry or the run's limit still ends the step by the signal,
// with its files written.
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "step_fixture.hpp"
#include "support.hpp"

namespace {

class StepTime : public Step {
 protected:
  [[nodiscard]] fs::path pids() const { return file("pids"); }
  // Every process a stand-in noted in pids(), by its pid.
  [[nodiscard]] std::vector<pid_t> noted() const {
    std::vector<pid_t> found;
    std::istringstream lines(fs::exists(pids()) ? readFile(pids()) : "");
    pid_t pid = 0;
    while (lines >> pid) {
      found.push_back(pid);
    }
    return found;
  }
  void TearDown() override {
    for (const pid_t pid : noted()) {
      (void)::kill(pid, SIGKILL);
    }
  }
  // Notes the shell's own pid and that of the background job just started.
  [[nodiscard]] std::string note() const { return "echo $$ $! >> '" + pids().string() + "'; "; }
};

TEST_F(StepTime, HungTestWithAHelperHoldingItsPipesEndsAtItsLimitAndLeavesNoProcessBehind) {
  python3("if [ \"$2\" = 000#hang ]; then sleep 100 & " + note() +
          "echo started; exec sleep 100; fi; echo ok\n");
  const Finished stepped = step({"--timeout", "0.5", "--timeout-grace", "20", "--junit",
                                 file("j.xml").string(), "--", "hang", "after"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [hang after]\ntesthang:started\n\ntestafter:ok\n\n");
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 1 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL hang: timed out after 0.5 s: started\n"
            "step: the JUnit XML is in " +
                file("j.xml").string() + "\n");
  const std::vector<pid_t> left = noted();
  ASSERT_EQ(left.size(), 2U);
  for (const pid_t pid : left) {
    EXPECT_FALSE(running(pid)) << "process " << pid << " is left";
  }
  if (junitReadersInstalled()) {
    EXPECT_EQ(junitSeen(file("j.xml"), {"--tries"}),
              "suite 2 1 0 0\nci 'hang' failure 'timed out after 0.5 s: started' type='timeout' 8 err=0\n"
              "ci 'after' passed 3 err=0\n");
  }
}

TEST_F(StepTime, EachOfManyAtOnceEndsAtItsOwnLimitAndLeavesNoProcessBehind) {
  python3("if [ \"$2\" = 000#hang ]; then sleep 100 & " + note() +
          "echo started; exec sleep 100; fi; echo ok\n");
  const Finished stepped = step({"--jobs", "3", "--timeout", "0.5", "--", "hang", "b", "hang"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [hang b hang]\ntesthang:started\n\ntestb:ok\n\ntesthang:started\n\n");
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 1 passed, 2 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL hang: timed out after 0.5 s: started\n"
            "step: FAIL hang: timed out after 0.5 s: started\n");
  ASSERT_EQ(noted().size(), 4U);
  for (const pid_t pid : noted()) {
    EXPECT_TRUE(eventually([pid] { return !running(pid); })) << "process " << pid << " is left";
  }
}

struct Stubborn {
  const char* label;
  const char* script;     // what test a does after it has started a helper that ignores SIGTERM
  bool termSeen = false;  // it must have acted on its SIGTERM, and left the file "got-term"
};

void PrintTo(const Stubborn& c, std::ostream* os) { *os << c.label; }

class TestPastItsLimit : public StepTime, public testing::WithParamInterface<Stubborn> {};

// Whatever the test does at its limit, it ends, and so does its helper,
// which ignores SIGTERM and outlives the test unless its group is killed.
TEST_P(TestPastItsLimit, EndsWithItsGroup) {
  python3("(trap '' TERM; while :; do sleep 0.05; done) & " + note() + "echo stubborn; " + GetParam().script +
          "\n");
  const Finished stepped = step({"--timeout=0.2", "--timeout-grace=0.5", "--", "a"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [a]\ntesta:stubborn\n\n");
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 0 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL a: timed out after 0.2 s: stubborn\n");
  ASSERT_EQ(noted().size(), 2U);
  for (const pid_t pid : noted()) {
    EXPECT_TRUE(eventually([pid] { return !running(pid); })) << "process " << pid << " is left";
  }
  EXPECT_EQ(fs::exists(tree() / "got-term"), GetParam().termSeen);
}

// It ignores SIGTERM too and is killed after the grace; it ends at once on
// SIGTERM; or it has stopped itself, and must be continued to end.
INSTANTIATE_TEST_SUITE_P(
    Limits, TestPastItsLimit,
    testing::Values(Stubborn{"IgnoresTerm", "trap '' TERM; while :; do sleep 0.05; done"},
                    Stubborn{"EndsOnTerm", "exec sleep 100"},
                    Stubborn{"StoppedItself", "trap 'touch got-term; exit 3' TERM; kill -STOP $$; sleep 100",
                             true}),
    [](const testing::TestParamInfo<Stubborn>& param) { return param.param.label; });

TEST_F(StepTime, RunsTimeLimitEndsTheRunningTestAndSkipsTheRest) {
  python3("if [ \"$2\" = 000#hang ]; then " + note() + "echo started; exec sleep 100; fi; echo ok\n");
  const Finished stepped = step(
      {"--run-timeout", "1", "--timeout", "30", "--junit", file("j.xml").string(), "--", "a", "hang", "b"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [a hang b]\ntesta:ok\n\ntesthang:started\n\n");
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 1 passed, 1 failed, 0 errors, 1 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL hang: the run's time limit of 1 s was reached: started\n"
            "step: the run's time limit of 1 s was reached; 1 of 3 tests did not run: b\n"
            "step: the JUnit XML is in " +
                file("j.xml").string() + "\n");
  if (junitReadersInstalled()) {
    EXPECT_EQ(
        junitSeen(file("j.xml"), {"--tries"}),
        "suite 3 1 0 1\nci 'a' passed 3 err=0\n"
        "ci 'hang' failure \"the run's time limit of 1 s was reached: started\" type='timeout' 8 err=0\n"
        "ci 'b' skipped \"not run: the run's time limit of 1 s was reached\" type=None 0 err=0\n");
  }
  EXPECT_EQ(calls().find("000#b"), std::string::npos);
}

struct StopCase {
  const char* label;
  std::vector<std::string> options;
  const char* script;  // test a's, which notes the step's pid in "started" when the stop is to come
  int signal;
  const char* line;  // test a's report line
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopDuringALimit : public StepTime, public testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringALimit, EndsTheStepByTheSignalWithItsFilesWritten) {
  const StopCase& c = GetParam();
  const std::string ready = "echo $PPID > '" + started().string() + ".new'; mv '" + started().string() +
                            ".new' '" + started().string() + "'; ";
  std::string script = c.script;
  script.replace(script.find("READY"), 5, ready);
  python3("if [ \"$2\" = 000#a ]; then " + note() + script + "fi; echo ok\n");
  // INT and HUP go to the step's process group, as a terminal sends them:
  // the test, in a group of its own, gets them from the step.
  std::thread signaller([this, &c] {
    if (appears(started())) {
      const pid_t step = pidIn(started());
      sent_ = (c.signal == SIGTERM ? ::kill(step, c.signal) : ::killpg(step, c.signal)) == 0;
    }
  });
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"--junit", file("j.xml").string(), "--", "a", "b"});
  const Finished stepped = step(args, -1, [] { return ::setpgid(0, 0) == 0; });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, c.signal)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_EQ(stepped.out, std::string("test : [a b]\ntesta:") + c.line);
  const std::string xml = readFile(file("j.xml"));
  EXPECT_NE(xml.find("<testcase classname=\"ci\" name=\"a\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("not run: the run was stopped by SIG"), std::string::npos) << xml;
  for (const pid_t pid : noted()) {
    EXPECT_TRUE(eventually([pid] { return !running(pid); })) << "process " << pid << " is left";
  }
}

// During the grace: the test ignored its limit's SIGTERM and is waited for;
// during a retry: its second try; during the run's limit: a test that runs
// under it. The shell's own INT and HUP end it; a TERM it ignores ends with
// the grace.
INSTANTIATE_TEST_SUITE_P(
    Stops, StopDuringALimit,
    testing::Values(
        StopCase{"TermDuringTheGrace",
                 {"--timeout", "0.2", "--timeout-grace", "1"},
                 "trap 'READY' TERM; echo waiting; while :; do sleep 0.05; done; ",
                 SIGTERM,
                 "waiting\n\n"},
        StopCase{"IntDuringTheGrace",
                 {"--timeout", "0.2", "--timeout-grace", "30"},
                 "trap 'READY' TERM; echo waiting; while :; do sleep 0.05; done; ",
                 SIGINT,
                 "waiting\n\n"},
        StopCase{"HupDuringTheGrace",
                 {"--timeout", "0.2", "--timeout-grace", "30"},
                 "trap 'READY' TERM; echo waiting; while :; do sleep 0.05; done; ",
                 SIGHUP,
                 "waiting\n\n"},
        StopCase{"TermDuringARetry",
                 {"--retries", "2", "--timeout", "30"},
                 "if [ -e tried ]; then READY exec sleep 30; fi; touch tried; echo failed; exit 1; ",
                 SIGTERM,
                 "\n"},
        StopCase{"IntDuringARetry",
                 {"--retries", "2", "--timeout", "30"},
                 "if [ -e tried ]; then READY exec sleep 30; fi; touch tried; echo failed; exit 1; ",
                 SIGINT,
                 "\n"},
        StopCase{"HupDuringTheRunsLimit", {"--run-timeout", "30"}, "READY exec sleep 30; ", SIGHUP, "\n"},
        StopCase{"IntDuringTheRunsLimit", {"--run-timeout", "30"}, "READY exec sleep 30; ", SIGINT, "\n"}),
    [](const testing::TestParamInfo<StopCase>& param) { return param.param.label; });

}  // namespace

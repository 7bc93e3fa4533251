// Nothing a test starts outlives the CI step, however the step ends, and a
// helper that holds a test's output past its end makes it leaky, never
// timed out.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "leftovers.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// Test scripts by name. Each helper notes its pid in "pids":
// "daemon" leaves a helper that left its group (setsid), "lingers" one in
// its group that ignores SIGTERM; both hold none of the test's pipes, and
// the test passes. "hang" starts both, says so in "started", and hangs.
// "holds" passes while a helper holds its standard output for 30 s;
// "holdsbriefly" while one holds it for 0.5 s.
class StepLeftovers : public Step {
 protected:
  void SetUp() override {
    Step::SetUp();
    // The test's own pid; inside a helper's double quotes, the helper's,
    // and a file the test waits for, named by the test's pid and `kind`.
    const std::string note = "echo $$ >> '" + pids().string() + "'";
    const auto helperNote = [this](const std::string& kind) {
      return "echo \\$\\$ >> '" + pids().string() + "'; touch '" + file("ready").string() + ".$$." + kind +
             "'";
    };
    const auto waitFor = [this](const std::string& kind) {
      return " while [ ! -e '" + file("ready").string() + ".'$$'." + kind + "' ]; do sleep 0.01; done;";
    };
    const std::string daemon = "setsid sh -c \"" + helperNote("d") +
                               "; exec sleep 100\" </dev/null >/dev/null 2>&1 &" + waitFor("d");
    const std::string lingers = "sh -c \"trap '' TERM; " + helperNote("l") +
                                "; exec sleep 100\" </dev/null >/dev/null 2>&1 &" + waitFor("l");
    python3(
        "case \"$2\" in\n"
        "*#daemon) " +
        daemon +
        " echo ok ;;\n"
        "*#lingers) " +
        lingers +
        " echo ok ;;\n"
        "*#hang) " +
        daemon + " " + lingers + " " + note + "; echo started >> '" + file("started").string() +
        "'; echo hanging; exec sleep 100 ;;\n"
        "*#hangingroup) " +
        lingers + " " + note + "; echo started >> '" + file("started").string() +
        "'; exec sleep 100 ;;\n"
        "*#holds) sh -c \"" +
        helperNote("h") + "; exec sleep 30\" &" + waitFor("h") +
        " echo ok ;;\n"
        "*#holdsbriefly) sleep 0.5 & echo ok ;;\n"
        "*) echo ok ;;\n"
        "esac\n");
  }
  void TearDown() override {
    for (const pid_t pid : noted()) {
      (void)::kill(pid, SIGKILL);
    }
  }
  [[nodiscard]] fs::path pids() const { return file("pids"); }
  [[nodiscard]] std::vector<pid_t> noted() const {
    std::vector<pid_t> found;
    std::istringstream lines(fs::exists(pids()) ? readFile(pids()) : "");
    pid_t pid = 0;
    while (lines >> pid) {
      found.push_back(pid);
    }
    return found;
  }
  // Whether every process the helpers noted has ended, soon after the
  // step: none is left by a step that ends them, however loaded the
  // machine, and every one is left by a step that does not.
  void expectNoneLeft() const {
    const std::vector<pid_t> left = noted();
    EXPECT_FALSE(left.empty()) << "no helper was started";
    for (const pid_t pid : left) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (running(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_FALSE(running(pid)) << "process " << pid << " outlived the step";
    }
  }
  // Sends `signal` to the step, or with `group` to its whole process group,
  // once `count` tests have said they started; `look` is given the step's
  // pid just before.
  std::thread signalOnceStarted(int signal, std::size_t count, bool group,
                                const std::function<void(pid_t)>& look = {}) {
    return std::thread([this, signal, count, group, look] {
      const bool all = eventually([this, count] {
        const std::string started = fs::exists(file("started")) ? readFile(file("started")) : "";
        return static_cast<std::size_t>(std::count(started.begin(), started.end(), '\n')) >= count &&
               fs::exists(file("step.pid"));
      });
      const pid_t step = all ? pidIn(file("step.pid")) : 0;
      if (look && step > 0) {
        look(step);
      }
      sent_ = step > 0 && (group ? ::killpg(step, signal) : ::kill(step, signal)) == 0;
    });
  }
  // Prepares the step to lead a process group of its own, as a CI runner's
  // shell gives a job, and to note its pid.
  [[nodiscard]] Prepare ownGroupNoted() const {
    const fs::path noteFile = file("step.pid");
    return [noteFile] { return ::setpgid(0, 0) == 0 && notePid(noteFile)(); };
  }
};

struct Ending {
  const char* label;
  std::vector<std::string> args;
  int signal;        // sent once the hanging tests have started; 0 for none
  std::size_t hung;  // how many tests hang
  bool group;        // the signal goes to the step's whole process group
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.label; }

class StepEnding : public StepLeftovers, public testing::WithParamInterface<Ending> {};

TEST_P(StepEnding, LeavesNoProcessOfATestRunning) {
  const Ending& c = GetParam();
  std::thread signaller;
  if (c.signal != 0) {
    signaller = signalOnceStarted(c.signal, c.hung, c.group);
  }
  const Finished stepped = step(c.args, -1, ownGroupNoted());
  if (signaller.joinable()) {
    signaller.join();
    ASSERT_TRUE(sent_) << "the signal could not be sent";
  }
  EXPECT_FALSE(exitedWith(stepped, prepareFailed));
  expectNoneLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, StepEnding,
    testing::Values(Ending{"PassingTestsThatLeftHelpers", {"--", "daemon", "lingers"}, 0, 0, false},
                    Ending{"PassingTestsThatLeftHelpersWithTimeLimits",
                           {"--jobs", "2", "--timeout", "30", "--", "daemon", "lingers"},
                           0,
                           0,
                           false},
                    Ending{"Stop", {"--", "hang", "b"}, SIGTERM, 1, false},
                    Ending{"StopWithJobs", {"--jobs", "3", "--", "hang", "hang", "hang"}, SIGTERM, 3, false},
                    Ending{"RunsTimeLimit", {"--run-timeout", "1", "--", "hang", "b"}, 0, 0, false},
                    Ending{"KillOfTheStepsGroup",
                           {"--jobs", "3", "--timeout", "30", "--", "hang", "hang", "hang"},
                           SIGKILL,
                           3,
                           true}),
    [](const testing::TestParamInfo<Ending>& param) { return param.param.label; });

TEST_F(StepLeftovers, KillOfTheStepAloneLeavesNoTestAndNoHelperThatItsCgroupHolds) {
  // Without a cgroup of its own the helper that left its test's group is
  // out of reach once the step is gone: it is checked only where the step
  // could make one, which shows while it runs.
  std::thread signaller = signalOnceStarted(SIGKILL, 1, false);
  bool contained = false;
  std::thread looker([this, &contained] {
    const pid_t step =
        eventually([this] { return fs::exists(file("step.pid")); }) ? pidIn(file("step.pid")) : 0;
    const std::string folder = ownCgroupFolder() + "/ci-step." + std::to_string(step);
    contained = step > 0 && eventually([&folder] { return fs::exists(folder) || fs::exists(folder + "/"); });
  });
  const Finished stepped = step({"--timeout", "30", "--", "hang"}, -1, ownGroupNoted());
  signaller.join();
  looker.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGKILL)) << "status " << stepped.status;
  if (!contained) {
    if (onCi()) {
      ADD_FAILURE() << "the step made no cgroup of its own on CI";
    }
    GTEST_SKIP() << "the step can make no cgroup of its own here";
  }
  expectNoneLeft();
}

TEST_F(StepLeftovers, KillOfTheStepWhereItCanMakeNoCgroupStillEndsEachTestsGroup) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("hiding the cgroups needs root");
  }
  // The cgroups are hidden under an empty folder; the watcher has only the
  // tests' process groups to end.
  // The unified hierarchy's line of a process's cgroups.
  const auto unified = [](const std::string& place) {
    std::istringstream lines(fs::exists(place) ? readFile(place) : "");
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("0::")) {
        return line;
      }
    }
    return std::string();
  };
  const std::string before = unified("/proc/self/cgroup");
  std::string during;
  std::thread signaller = signalOnceStarted(SIGKILL, 2, false, [&during, &unified](pid_t step) {
    during = unified("/proc/" + std::to_string(step) + "/cgroup");
  });
  const Prepare noted = ownGroupNoted();
  const Prepare hidden =
      inMountNamespace([] { return ::mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, "size=1m") == 0; });
  const Finished stepped = step({"--jobs", "2", "--", "hangingroup", "hangingroup"}, -1,
                                [&noted, &hidden] { return hidden() && noted(); });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGKILL)) << "status " << stepped.status << ": " << stepped.err;
  ASSERT_EQ(during, before) << "the step found a cgroup of its own";
  expectNoneLeft();
}

TEST_F(StepLeftovers, HelperHoldingTheOutputOfATestThatExitedMakesItLeakyNeverTimedOut) {
  const std::vector<std::string> leaky{
      "--timeout",           "5",  "--leak-timeout", "0.3", "--junit", file("j.xml").string(), "--markdown",
      file("s.md").string(), "--", "holds",          "b"};
  Finished stepped = step(leaky);
  EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_EQ(stepped.out, "test : [holds b]\ntestholds:ok\n\ntestb:ok\n\n");
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 2 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 1 leaky in T\n"
            "step: LEAK holds: it exited, and 0.3 s later helpers it left still held its output; they were "
            "ended\n"
            "step: the JUnit XML is in " +
                file("j.xml").string() + "\nstep: the Markdown summary is in " + file("s.md").string() +
                "\n");
  expectNoneLeft();
  const std::string xml = readFile(file("j.xml"));
  EXPECT_NE(xml.find("<property name=\"leaky\" value=\"true\"/>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<system-err>[it exited, and 0.3 s later helpers it left still held its output; they "
                     "were ended]</system-err>"),
            std::string::npos)
      << xml;
  EXPECT_NE(readFile(file("s.md")).find("| ` holds ` |"), std::string::npos);
  if (junitReadersInstalled()) {
    EXPECT_EQ(junitSeen(file("j.xml")), "suite 2 0 0 0\nci 'holds' passed 3\nci 'b' passed 3\n");
  }
  // Asked to, a leak fails the step.
  fs::remove(pids());
  std::vector<std::string> failing = leaky;
  failing.insert(failing.begin(), "--leak-fails");
  stepped = step(failing);
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_NE(stepped.err.find("step: FAIL holds: leaky: it exited, and 0.3 s later helpers it left still held "
                             "its output; they were ended (--leak-fails)\n"),
            std::string::npos)
      << stepped.err;
}

TEST_F(StepLeftovers, WithoutATimeLimitAHelperThatHoldsTheOutputIsWaitedForAsByTheDriver) {
  const Finished stepped = step({"--jobs", "2", "--", "holdsbriefly", "b"});
  EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_EQ(stepped.out, drive({"holdsbriefly", "b"}).out);
  EXPECT_EQ(stepped.err.find("LEAK"), std::string::npos) << stepped.err;
}

}  // namespace

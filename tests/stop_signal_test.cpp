// Stops the built driver with a signal sent to it alone, as kill, a CI
// runner or a service manager does, while a child runs and while none does.
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "driver_fixture.hpp"
#include "fd.hpp"
#include "stop_fixture.hpp"
#include "support.hpp"

namespace {

struct Stop {
  int signal;
  const char* label;
  const char* seen;         // what the script reports of it
  bool leadsGroup = false;  // the driver leads its process group, though not its session
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.label; }

class StopDuringATest : public StopSignal, public testing::WithParamInterface<Stop> {};

TEST_P(StopDuringATest, ScriptEndsItsLineIsWrittenAndNoFurtherTestStarts) {
  const Stop& stop = GetParam();
  python3(waitsForTheSignal("000#a", stop.signal == SIGTERM));
  std::thread signaller = signalOnceStarted(stop.signal);
  const Finished run = drive({"a", "b"}, -1, [&stop] { return !stop.leadsGroup || ::setpgid(0, 0) == 0; });
  signaller.join();
  ASSERT_FALSE(exitedWith(run, prepareFailed)) << "the driver could not be given a group of its own";
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, stop.signal)) << "status " << run.status;
  EXPECT_EQ(run.out, std::string("test : [a b]\ntesta:") + stop.seen + "done\n\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

// SIGTERM is meant for the driver alone and is passed on, once; SIGINT and
// SIGHUP come from a terminal, which has sent them to the child already.
// Leading a process group is not leading a session: no hang-up is passed on.
INSTANTIATE_TEST_SUITE_P(Signals, StopDuringATest,
                         testing::Values(Stop{SIGTERM, "Term", "term\n"}, Stop{SIGINT, "Int", ""},
                                         Stop{SIGHUP, "Hup", ""},
                                         Stop{SIGHUP, "HupToAGroupLeader", "", true}),
                         [](const testing::TestParamInfo<Stop>& param) { return param.param.label; });

TEST_F(StopSignal, TermDuringTheUpdateReachesDockerAndNoListLineFollows) {
  docker(waitsForTheSignal("", true));
  python3("echo ran\n");
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished run = drive({"-u", "a"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(run.out, "update <nil> : term\ndone\n\n");
  EXPECT_EQ(calls(), "docker cp ./target/debug/compiler ci:/test/data/compiler\n");
}

struct UnreadCase {
  const char* label;
  bool alarmBlocked;  // the caller blocked SIGALRM, which the grace's timer raises
  bool timerDelayed;  // strace holds the driver back just after it set the timer
};

void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.label; }

class UnreadOutput : public StopSignal, public testing::WithParamInterface<UnreadCase> {};

TEST_P(UnreadOutput, TermWhileStandardOutputTakesNothingEndsTheRunWithinTheGrace) {
  const UnreadCase& c = GetParam();
  const std::string tracer = strace();
  if (c.timerDelayed && tracer.empty()) {
    SKIP_OR_FAIL("strace is not installed");
  }
  // The list line fills the pipe to the driver's reader exactly, and the
  // reader takes nothing: the line of test a then waits in its write,
  // which has written nothing when the signal comes.
  python3("touch '" + started().string() + "'; echo ran\n");
  const std::vector<std::string> names{"a", std::string(65'524, 'n')};
  const std::string listLine = "test : [a " + names[1] + "]\n";
  ASSERT_EQ(listLine.size(), std::size_t{64} << 10U);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read(ends[0]);
  Fd write(ends[1]);
  ASSERT_EQ(::fcntl(write.get(), F_GETPIPE_SZ), 64 << 10);
  const fs::path pidFile = dir_.path() / "driver.pid";
  std::atomic<bool> finished{false};
  bool killed = false;
  std::thread reader([&] {
    pid_t driver = appears(pidFile) && appears(started()) ? pidIn(pidFile) : 0;
    // Under strace the driver is strace's child.
    if (c.timerDelayed && driver > 0) {
      const std::string children = childrenOf(driver);
      driver = children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
    }
    // Once the script's pipes are closed, the driver is writing its line.
    if (driver > 0 && eventually([driver] { return pipesHeldBy(driver) == 1; })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      killed = ::kill(driver, SIGTERM) == 0;
    }
    // A driver that still waits for the reader after 30 s would wait for
    // ever: the reader goes away, and the driver dies of SIGPIPE.
    if (!eventually([&finished] { return finished.load(); })) {
      read.reset();
    }
  });
  const Prepare prepare = [&c, &pidFile] {
    sigset_t alarm;
    return notePid(pidFile)() &&
           (!c.alarmBlocked || (::sigemptyset(&alarm) == 0 && ::sigaddset(&alarm, SIGALRM) == 0 &&
                                ::sigprocmask(SIG_BLOCK, &alarm, nullptr) == 0));
  };
  std::vector<std::string> args = names;
  std::string program = DRIVER_PATH;
  if (c.timerDelayed) {
    // The timer is set once by the stop's handler and again as the write
    // goes on after it: that second time, the tick comes while strace holds
    // the driver and is lost, and only the next one can end the write.
    args = {
        "-o",       "/dev/null", "-e", "trace=setitimer", "-e", "inject=setitimer:delay_exit=1500000:when=2",
        DRIVER_PATH};
    args.insert(args.end(), names.begin(), names.end());
    program = tracer;
  }
  const Finished run = runProgram(program, args, env(bin().string()), tree(), write.get(), prepare);
  finished = true;
  write.reset();
  reader.join();
  ASSERT_TRUE(killed) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status << ": " << run.err;
  if (!c.timerDelayed) {
    EXPECT_EQ(run.err, "");
  }
  std::string report;
  std::array<char, 4096> buffer{};
  ssize_t count = 0;
  while (read && (count = ::read(read.get(), buffer.data(), buffer.size())) > 0) {
    report.append(buffer.data(), static_cast<std::size_t>(count));
  }
  EXPECT_TRUE(report == listLine) << report.size() << " bytes";
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

INSTANTIATE_TEST_SUITE_P(Grace, UnreadOutput,
                         testing::Values(UnreadCase{"Plain", false, false},
                                         UnreadCase{"CallerBlockedTheTimersSignal", true, false},
                                         UnreadCase{"TickLostWhileTheTimerWasSet", false, true}),
                         [](const testing::TestParamInfo<UnreadCase>& param) { return param.param.label; });

TEST_F(StopSignal, AsPidOneTermStillEndsTheRunWithStatus143) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("a pid namespace of the driver's own needs root");
  }
  python3(waitsForTheSignal("000#a", true));
  expectTermEndsPidOneWith143();
}

TEST_F(StopSignal, SignalTheCallerIgnoredStaysIgnoredAndChildrenStartWithTheCallersState) {
  // Each test prints the blocked and the ignored signals of its process,
  // first: the shell clears its mask once it has waited for a command.
  python3(
      "sed -n 's/^SigBlk:\\t//p; s/^SigIgn:\\t//p' /proc/$$/status | tr '\\n' ' '\n"
      "if [ \"$2\" = 000#a ]; then echo $PPID > '" +
      started().string() + ".new'; mv '" + started().string() + ".new' '" + started().string() +
      "'; while [ ! -e '" + sent().string() + "' ]; do sleep 0.01; done; fi\n");
  std::thread signaller = signalOnceStarted(SIGINT);
  const Finished run = drive({"a", "b"}, -1, [] {
    sigset_t blocked;
    return ::signal(SIGINT, SIG_IGN) != SIG_ERR && ::sigemptyset(&blocked) == 0 &&
           ::sigaddset(&blocked, SIGUSR1) == 0 && ::sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
  });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  expectClean(run);
  // Both tests ran, each starting with SIGINT ignored and exactly SIGUSR1
  // blocked: the signals the driver blocks while it starts a child are not.
  std::smatch masks;
  const std::regex form("test : \\[a b\\]\ntesta:(\\w+) (\\w+) \ntestb:(\\w+) (\\w+) \n");
  ASSERT_TRUE(std::regex_match(run.out, masks, form)) << run.out;
  for (const std::size_t first : {1U, 3U}) {
    const unsigned long blocked = std::stoul(masks[first].str(), nullptr, 16);
    const unsigned long ignored = std::stoul(masks[first + 1].str(), nullptr, 16);
    EXPECT_EQ(blocked, maskBit(SIGUSR1)) << masks[first];
    EXPECT_NE(ignored & maskBit(SIGINT), 0U) << masks[first + 1];
    EXPECT_EQ(ignored & maskBit(SIGCHLD), 0U) << masks[first + 1];
  }
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\npython3 ./ci/grpc/call.py 000#b\n");
}

struct Sequence {
  const char* label;
  int first;
  int second;
  const char* seen;  // what the script reports
  int ending;        // the signal that ends the driver
};

void PrintTo(const Sequence& c, std::ostream* os) { *os << c.label; }

class SignalSequence : public StopSignal, public testing::WithParamInterface<Sequence> {};

TEST_P(SignalSequence, EveryTermIsPassedOnAndTheFirstSignalEndsTheRun) {
  const Sequence& c = GetParam();
  python3(waitsForTheSignal("000#a", true));
  std::thread signaller([this, &c] {
    bool sentBoth = appears(started());
    const pid_t driver = pidIn(started());
    std::size_t terms = 0;
    for (const int signal : {c.first, c.second}) {
      sentBoth = sentBoth && ::kill(driver, signal) == 0;
      // The next signal goes once this one was handled: a SIGTERM once the
      // script got it (two pending ones would merge), another once the
      // driver did.
      if (signal == SIGTERM) {
        ++terms;
        sentBoth = sentBoth && eventually([this, terms] { return termsSeen() >= terms; });
      } else {
        sentBoth = sentBoth && eventually([driver, signal] { return !pending(driver, signal); });
      }
    }
    sent_ = sentBoth;
    writeFile(sent(), "");
  });
  const Finished run = drive({"a", "b"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signals could not be sent";
  EXPECT_TRUE(endedBy(run, c.ending)) << "status " << run.status;
  EXPECT_EQ(run.out, std::string("test : [a b]\ntesta:") + c.seen + "done\n\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalSequence,
                         testing::Values(Sequence{"TermTerm", SIGTERM, SIGTERM, "term\nterm\n", SIGTERM},
                                         Sequence{"TermInt", SIGTERM, SIGINT, "term\n", SIGTERM},
                                         Sequence{"IntTerm", SIGINT, SIGTERM, "term\n", SIGINT}),
                         [](const testing::TestParamInfo<Sequence>& param) { return param.param.label; });

TEST_F(StopSignal, TermIsPassedOnUntilTheScriptExitsNotUntilItsPipesClose) {
  // The script closes its standard output and standard error first, then
  // waits for the SIGTERM.
  python3("got=0; trap 'echo term >> \"" + seen().string() + "\"; got=1' TERM; exec >/dev/null 2>&1\n" +
          "echo $PPID > '" + started().string() + ".new'; mv '" + started().string() + ".new' '" +
          started().string() + "'\n" +
          "i=0; while [ $got = 0 ] && [ $i -lt 1500 ]; do sleep 0.01; i=$((i + 1)); done\n");
  std::thread signaller([this] {
    const pid_t driver = appears(started()) ? pidIn(started()) : 0;
    // Once the driver has closed both pipes, it only waits for the exit.
    sent_ = driver > 0 && eventually([driver] { return pipesHeldBy(driver) == 0; }) &&
            ::kill(driver, SIGTERM) == 0;
  });
  const Finished run = drive({"a", "b"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(termsSeen(), 1U);
  EXPECT_EQ(run.out, "test : [a b]\ntesta:\n");
}

TEST_F(StopSignal, StopBeforeTheUpdateStartsRunsNothing) {
  docker("echo copied\n");
  python3("echo ran\n");
  // A command line long enough that the driver is still reading it when
  // the signal arrives, just after its handlers are in place.
  std::vector<std::string> args(300'000, "x");
  args.emplace_back("-u");
  const fs::path pidFile = dir_.path() / "driver.pid";
  std::thread signaller([this, &pidFile] {
    const pid_t driver = appears(pidFile) ? pidIn(pidFile) : 0;
    for (int i = 0; driver > 0 && i < 10'000'000 && !sent_; ++i) {
      const std::string caught = statusField(driver, "SigCgt");
      if (statusField(driver, "Name") == "test" && !caught.empty() &&
          (std::stoul(caught, nullptr, 16) & maskBit(SIGTERM)) != 0) {
        sent_ = ::kill(driver, SIGTERM) == 0;
      }
    }
  });
  const Prepare writePid = notePid(pidFile);
  const Finished run = drive(args, -1, [&writePid] {
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0) {
      return false;
    }
    stack.rlim_cur = std::min<rlim_t>(rlim_t{64} << 20U, stack.rlim_max);
    return ::setrlimit(RLIMIT_STACK, &stack) == 0 && writePid();
  });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(calls(), "");
}

TEST_F(StopSignal, SignalToTheGroupBeforeTheChildsExecveEndsTheChild) {
  python3("echo ran\n");
  // Sixty thousand PATH entries without python3 before the one with it:
  // the child of vfork tries each, with the caller's mask already restored,
  // for long enough that a signal to the process group reaches it there.
  std::string path;
  for (int i = 0; i < 60'000; ++i) {
    path += "/:";
  }
  path += bin().string();
  const fs::path pidFile = dir_.path() / "driver.pid";
  std::thread signaller([this, &pidFile] {
    const pid_t driver = appears(pidFile) ? pidIn(pidFile) : 0;
    // Watched without a pause: the child lives a few milliseconds.
    for (int i = 0; driver > 0 && i < 1'000'000 && !sent_; ++i) {
      if (!childrenOf(driver).empty()) {
        sent_ = ::killpg(driver, SIGINT) == 0;
      }
    }
  });
  const Prepare writePid = notePid(pidFile);
  const Finished run = runProgram(DRIVER_PATH, {"a", "b"}, {"PATH=" + path, "CALLS=" + log().string()},
                                  tree(), -1, [&writePid] { return ::setpgid(0, 0) == 0 && writePid(); });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGINT)) << "status " << run.status;
  EXPECT_EQ(run.out, "test : [a b]\ntesta:\n");
  EXPECT_EQ(calls(), "") << "the child went on to its execve";
}

// Whether process `pid` waits at the entry of the system call `number`.
bool enteringCall(pid_t pid, long number) {
  const std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(number) + " ", 0) == 0;
}

struct Delayed {
  const char* label;
  long call;        // the system call strace holds back for a second
  int use;          // at which of its uses
  int signal;       // sent to the driver alone while it waits there
  const char* out;  // the report
};

void PrintTo(const Delayed& c, std::ostream* os) { *os << c.label; }

// The driver runs the tests a and b under strace, which holds one of its
// system calls back for a second, so that a signal lands in a window that
// is otherwise a few microseconds wide. a runs for 3 s unless stopped.
class SignalInAWindow : public StopSignal, public testing::WithParamInterface<Delayed> {};

TEST_P(SignalInAWindow, StopsTheTestBeingStartedAndStartsNoOther) {
  const Delayed& c = GetParam();
  const std::string tracer = strace();
  if (tracer.empty()) {
    SKIP_OR_FAIL("strace is not installed");
  }
  python3(
      "case \"$2\" in *#a) i=0; while [ $i -lt 300 ]; do sleep 0.01; i=$((i + 1)); done ;; esac; echo ran\n");
  const std::string name = c.call == SYS_vfork ? "vfork" : "pipe2";
  const fs::path pidFile = dir_.path() / "strace.pid";
  // On a busy machine the signal may miss the window, and then the run
  // proves nothing: it is tried again, and judged only once the signal
  // was seen to land while the call was held.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove(log());
    fs::remove(pidFile);
    bool landed = false;
    std::thread signaller([&] {
      const pid_t tracing = appears(pidFile) ? pidIn(pidFile) : 0;
      pid_t driver = 0;
      // strace stops the driver briefly at every use of the call; only the
      // held one is still there 100 ms later.
      (void)eventually([&] {
        const std::string children = tracing > 0 ? childrenOf(tracing) : "";
        driver = children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
        if (driver <= 0 || !enteringCall(driver, c.call)) {
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return enteringCall(driver, c.call);
      });
      landed = driver > 0 && enteringCall(driver, c.call) && ::kill(driver, c.signal) == 0 &&
               enteringCall(driver, c.call);
    });
    const Finished run = runProgram(
        tracer,
        {"-o", "/dev/null", "-e", "trace=" + name, "-e",
         "inject=" + name + ":delay_enter=1000000:when=" + std::to_string(c.use), DRIVER_PATH, "a", "b"},
        env(bin().string()), tree(), -1, notePid(pidFile));
    signaller.join();
    if (!landed) {
      continue;
    }
    sent_ = true;
    // strace ends as its tracee did.
    EXPECT_TRUE(endedBy(run, c.signal)) << "status " << run.status << ", " << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(calls().find("000#b"), std::string::npos) << calls();
    break;
  }
  EXPECT_TRUE(sent_) << "in five runs the signal never landed while the driver waited in " << name;
}

// In vfork the child does not exist yet, so a signal to the process group
// would miss it: the driver passes SIGINT and SIGHUP on then too. In a
// pipe2 before the start of b, the stop is seen and b is not started, nor
// its line written.
INSTANTIATE_TEST_SUITE_P(
    Windows, SignalInAWindow,
    testing::Values(Delayed{"IntWhileTheChildIsStarted", SYS_vfork, 1, SIGINT, "test : [a b]\ntesta:\n"},
                    Delayed{"HupWhileTheChildIsStarted", SYS_vfork, 1, SIGHUP, "test : [a b]\ntesta:\n"},
                    Delayed{"TermWhileTheChildIsStarted", SYS_vfork, 1, SIGTERM, "test : [a b]\ntesta:\n"},
                    Delayed{"TermBeforeTheNextTestStarts", SYS_pipe2, 3, SIGTERM,
                            "test : [a b]\ntesta:ran\n\n"}),
    [](const testing::TestParamInfo<Delayed>& param) { return param.param.label; });

TEST_F(StopSignal, StopSignalsTheCallerBlockedStillStopTheRunAndChildrenKeepTheCallersMask) {
  // Test a prints the signals its process has blocked, and waits.
  python3("sed -n 's/^SigBlk:\\t//p' /proc/$$/status | tr '\\n' ' '\n" + waitsForTheSignal("000#a", false));
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished run = drive({"a", "b"}, -1, [] {
    sigset_t blocked;
    return ::sigemptyset(&blocked) == 0 && ::sigaddset(&blocked, SIGTERM) == 0 &&
           ::sigaddset(&blocked, SIGUSR1) == 0 && ::sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
  });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  std::smatch mask;
  ASSERT_TRUE(
      std::regex_match(run.out, mask, std::regex("test : \\[a b\\]\ntesta:(\\w+) (?:term\n)?done\n\n")))
      << run.out;
  EXPECT_EQ(std::stoul(mask[1].str(), nullptr, 16), maskBit(SIGTERM) | maskBit(SIGUSR1)) << mask[1];
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

struct SelfStopped {
  const char* label;
  int signal;
  bool toTheGroup;  // sent to the driver's process group, as a terminal sends it
};

void PrintTo(const SelfStopped& c, std::ostream* os) { *os << c.label; }

class StoppedTest : public StopSignal, public testing::WithParamInterface<SelfStopped> {
 protected:
  bool released_ = false;
};

// Test a stops itself (as a debugger's or a shell's job control might)
// before the stop comes. The stop stays pending in it until it is continued,
// which the driver does: the run ends by the signal instead of waiting for
// someone to send SIGCONT.
TEST_P(StoppedTest, DoesNotHoldAStop) {
  const SelfStopped& c = GetParam();
  python3("if [ \"$2\" = 000#a ]; then echo stopping; echo $PPID > '" + started().string() + ".new'; mv '" +
          started().string() + ".new' '" + started().string() + "'; kill -STOP $$; fi; echo ran\n");
  std::thread signaller([this, &c] {
    const pid_t driver = appears(started()) ? pidIn(started()) : 0;
    pid_t script = 0;
    const bool stopped = driver > 0 && eventually([driver, &script] {
                           const std::string children = childrenOf(driver);
                           script = children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
                           return script > 0 && stateOf(script).first == 'T';
                         });
    sent_ = stopped && (c.toTheGroup ? ::killpg(driver, c.signal) : ::kill(driver, c.signal)) == 0;
    // A run still held after 30 s is released, and fails below.
    if (!eventually([driver] { return !running(driver); }) && script > 0) {
      released_ = ::kill(script, SIGCONT) == 0;
    }
  });
  const Finished run = drive({"a", "b"}, -1, [] { return ::setpgid(0, 0) == 0; });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_FALSE(released_) << "the stopped test held the stop until the test continued it";
  EXPECT_TRUE(endedBy(run, c.signal)) << "status " << run.status;
  EXPECT_EQ(run.out, "test : [a b]\ntesta:stopping\n\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedTest,
                         testing::Values(SelfStopped{"TermToTheDriverAlone", SIGTERM, false},
                                         SelfStopped{"IntToTheGroup", SIGINT, true},
                                         SelfStopped{"HupToTheGroup", SIGHUP, true}),
                         [](const testing::TestParamInfo<SelfStopped>& param) { return param.param.label; });

TEST_F(StopSignal, SignalTheCallerBlockedStaysBlockedWhileAChildRuns) {
  // SIGUSR1, which the caller blocked, comes while test a runs: it must
  // stay pending, not end the driver by its default action.
  python3(waitsForTheSignal("000#a", false));
  std::thread signaller = signalOnceStarted(SIGUSR1);
  const Finished run = drive({"a", "b"}, -1, [] {
    sigset_t blocked;
    return ::sigemptyset(&blocked) == 0 && ::sigaddset(&blocked, SIGUSR1) == 0 &&
           ::sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
  });
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  expectClean(run);
  EXPECT_EQ(run.out, "test : [a b]\ntesta:done\n\ntestb:ran\n\n");
}

// A script that leaves a helper behind, holding both pipes, and notes the
// helper's pid.
class HelperFixture : public StopSignal {
 protected:
  [[nodiscard]] fs::path helper() const { return dir_.path() / "helper.pid"; }
  void useHelper(const std::string& helperCommand) const {
    python3(waitsForTheSignal("000#a", true, helperCommand + " & echo $! > '" + helper().string() + "'\n"));
  }
  // A helper outside a pid namespace of the driver's own outlives the run,
  // and is ended here; one inside ends with the namespace, and its pid
  // means another process here.
  void TearDown() override {
    if (helperOutlivesTheRun_ && fs::exists(helper()) && pidIn(helper()) > 0) {
      (void)::kill(pidIn(helper()), SIGKILL);
    }
  }
  bool helperOutlivesTheRun_ = true;
};

struct HelperCase {
  const char* label;
  const char* helper;  // the command left running in the background
  Prepare prepare;     // the driver's process state
  bool quiet;          // the helper writes nothing, so the script's line is exact
};

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.label; }

class HelperHoldsThePipes : public HelperFixture, public testing::WithParamInterface<HelperCase> {};

TEST_P(HelperHoldsThePipes, TermEndsTheRunOnceTheScriptHasExited) {
  const HelperCase& c = GetParam();
  useHelper(c.helper);
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished run = drive({"a", "b"}, -1, c.prepare);
  signaller.join();
  ASSERT_FALSE(exitedWith(run, prepareFailed)) << "the driver's process state could not be set up";
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
  if (c.quiet) {
    EXPECT_EQ(run.out, "test : [a b]\ntesta:term\ndone\n\n");
    EXPECT_TRUE(running(pidIn(helper()))) << "the driver waited for the helper to end";
  } else {
    const std::string start = "test : [a b]\ntesta:";
    EXPECT_EQ(run.out.substr(0, start.size()), start);
    EXPECT_NE(run.out.find("done\n"), std::string::npos);
  }
}

// With standard input closed the driver's own descriptors may take 0; a
// kernel that refuses pidfd_open leaves the driver to ask for the exit.
INSTANTIATE_TEST_SUITE_P(
    Helpers, HelperHoldsThePipes,
    testing::Values(HelperCase{"Sleeping", "sleep 100", {}, true},
                    HelperCase{"KeepsWriting", "while :; do echo y; done", {}, false},
                    HelperCase{"StandardInputClosed", "sleep 100", [] { return ::close(0) == 0; }, true},
                    HelperCase{"PidfdOpenRefusedWithEperm", "sleep 100", refusePidfdOpen(EPERM), true},
                    HelperCase{"PidfdOpenRefusedWithEnosys", "sleep 100", refusePidfdOpen(ENOSYS), true}),
    [](const testing::TestParamInfo<HelperCase>& param) { return param.param.label; });

TEST_F(HelperFixture, AfterAStopWhatAHelperWritesOnceTheScriptHasExitedIsNoPartOfItsLine) {
  // The helper holds the pipes and writes only when the test lets it, which
  // is once the run has ended, or after 20 s: a driver that read past what
  // the pipe held when the script exited would wait for it, and take it.
  const fs::path release = dir_.path() / "release";
  useHelper("(while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done; echo late)");
  std::thread signaller = signalOnceStarted(SIGTERM);
  std::atomic<bool> ended{false};
  std::thread releaser([&] {
    (void)eventually([&ended] { return ended.load(); });
    writeFile(release, "");
  });
  const Finished run = drive({"a", "b"});
  ended = true;
  signaller.join();
  releaser.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(run.out, "test : [a b]\ntesta:term\ndone\n\n");
}

TEST_F(HelperFixture, AfterAStopTheExitIsAskedForOnlyWhenAChildHasEnded) {
  const std::string tracer = strace();
  if (tracer.empty()) {
    SKIP_OR_FAIL("strace is not installed");
  }
  // After the stop the script goes on for 0.2 s while its helper holds the
  // pipes. The driver asks whether it has exited as the watch begins, and
  // again once SIGCHLD says that a child ended: twice. Asking on a timer
  // would be many times.
  useHelper("sleep 100");
  const fs::path pidFile = dir_.path() / "strace.pid";
  const fs::path trace = dir_.path() / "trace";
  std::thread signaller([this, &pidFile] {
    const pid_t tracing = appears(pidFile) && appears(started()) ? pidIn(pidFile) : 0;
    const std::string children = tracing > 0 ? childrenOf(tracing) : "";
    sent_ = !children.empty() && ::kill(static_cast<pid_t>(std::stol(children)), SIGTERM) == 0;
    writeFile(sent(), "");
  });
  const Finished run = runProgram(tracer, {"-o", trace.string(), "-e", "trace=waitid", DRIVER_PATH, "a", "b"},
                                  env(bin().string()), tree(), -1, notePid(pidFile));
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status << ": " << run.err;
  EXPECT_EQ(run.out, "test : [a b]\ntesta:term\ndone\n\n");
  const std::string calls = readFile(trace);
  const std::regex asked("waitid\\([^\n]*WNOHANG");
  EXPECT_EQ(std::distance(std::sregex_iterator(calls.begin(), calls.end(), asked), std::sregex_iterator()), 2)
      << "the exit was asked for:\n"
      << calls;
}

TEST_F(HelperFixture, AsPidOneTermEndsTheRunOnceTheScriptHasExited) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("a pid namespace of the driver's own needs root");
  }
  helperOutlivesTheRun_ = false;
  useHelper("sleep 100");
  expectTermEndsPidOneWith143();
}

TEST_F(StopSignal, HangUpOfATerminalWhoseSessionTheDriverLeadsIsPassedOn) {
  Fd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal);
  ASSERT_EQ(::grantpt(terminal.get()), 0);
  ASSERT_EQ(::unlockpt(terminal.get()), 0);
  const std::string side = ::ptsname(terminal.get());
  python3(waitsForTheSignal("000#a", true));
  // Closing the terminal's other side hangs it up, and the kernel sends
  // SIGHUP to the leader of its session alone: the driver.
  std::thread hangUp([this, &terminal] {
    if (appears(started())) {
      terminal.reset();
      sent_ = true;
    }
    writeFile(sent(), "");
  });
  const Finished run = drive({"a", "b"}, -1, [&side] {
    if (::setsid() < 0) {
      return false;
    }
    const int fd = ::open(side.c_str(), O_RDWR);
    return fd >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0;
  });
  hangUp.join();
  ASSERT_FALSE(exitedWith(run, prepareFailed)) << "the terminal could not be made the driver's";
  ASSERT_TRUE(sent_) << "the terminal could not be hung up";
  EXPECT_TRUE(endedBy(run, SIGHUP)) << "status " << run.status;
  EXPECT_EQ(run.out, "test : [a b]\ntesta:hup\ndone\n\n");
}

TEST_F(StopSignal, AsPidOneHelpersThatEndedAreReaped) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("a pid namespace of the driver's own needs root");
  }
  // a leaves two helpers that are handed to the driver and end while b
  // runs, one in a session of its own; c waits while the test counts the
  // driver's unreaped children. The update runs first and fails, leaving a
  // helper that holds its pipes past its exit: its status is the driver's
  // to read, not lost among the orphans'.
  docker("sleep 0.2 & exit 3\n");
  python3(
      "case \"$2\" in\n"
      "100#a) (sleep 0.1 </dev/null >/dev/null 2>&1 &); (setsid sleep 0.1 </dev/null >/dev/null 2>&1 &) ;;\n"
      "100#b) sleep 0.5 ;;\n"
      "*) touch '" +
      started().string() + "'; while [ ! -e '" + sent().string() +
      "' ]; do sleep 0.01; done ;;\n"
      "esac\n");
  const fs::path pidFile = dir_.path() / "driver.pid";
  int zombies = -1;
  std::thread counter([&] {
    if (appears(started()) && appears(pidFile)) {
      zombies = zombiesOf(pidIn(pidFile));
    }
    writeFile(sent(), "");
  });
  const Finished run = drive({"-u", "a", "b", "c"}, -1, asPidOne(pidFile));
  counter.join();
  ASSERT_FALSE(exitedWith(run, prepareFailed)) << "no pid namespace could be made";
  EXPECT_TRUE(exitedWith(run, 0)) << "status " << run.status;
  EXPECT_EQ(run.out, "update exit status 3 : \ntest : [a b c]\ntesta:\ntestb:\ntestc:\n");
  EXPECT_EQ(zombies, 0);
}

// The driver is held just before it blocks the stop signals to start test
// b, and the stop lands there: it must be seen, and b not started. Looking
// for a stop before blocking the signals, rather than after, would miss it.
TEST_F(StopSignal, StopJustBeforeTheSignalsAreBlockedStartsNothing) {
  const fs::path note = dir_.path() / "held";
  const fs::path go = dir_.path() / "go";
  python3("echo ran\n");
  const fs::path pidFile = dir_.path() / "driver.pid";
  std::thread signaller([&] {
    sent_ = appears(note) && appears(pidFile) && ::kill(pidIn(pidFile), SIGTERM) == 0;
    // Once the handler has run, the driver goes on.
    (void)eventually([&] { return !pending(pidIn(pidFile), SIGTERM); });
    writeFile(go, "");
  });
  std::vector<std::string> environment = env(bin().string());
  environment.insert(environment.end(),
                     {"LD_PRELOAD=" + std::string(HOLD_SIGNAL_BLOCK_PATH), "HOLD_BLOCK_AT=2",
                      "HOLD_BLOCK_NOTE=" + note.string(), "HOLD_BLOCK_GO=" + go.string(),
                      "ASAN_OPTIONS=verify_asan_link_order=0"});
  const Finished run = runProgram(DRIVER_PATH, {"a", "b"}, environment, tree(), -1, notePid(pidFile));
  signaller.join();
  // A statically linked driver cannot be preloaded into: the static
  // build's preset leaves this test out.
  ASSERT_TRUE(sent_) << "the driver was never held: " << run.err;
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(run.out, "test : [a b]\ntesta:ran\n\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

// Stops runs at random moments while the driver starts one quick test
// after another: a test that starts after the stop must get it, never run
// to its end.
TEST(StopRace, NoTestRunsUnstoppedAfterAStop) {
  const TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(QUICK_SCRIPT_PATH, bin / "python3");
  const std::string driverPath = DRIVER_PATH;
  std::vector<std::string> strings{driverPath};
  strings.insert(strings.end(), 2000, "t");
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& arg : strings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string path = "PATH=" + bin.string();
  std::array<char*, 2> envp{path.data(), nullptr};
  const Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(null);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay(0, 4000);
  int unstopped = 0;
  constexpr int runs = 400;
  for (int i = 0; i < runs; ++i) {
    fs::remove(dir.path() / "stopping");
    fs::remove(dir.path() / "ran-after-stop");
    const pid_t driver = ::fork();
    ASSERT_GE(driver, 0);
    if (driver == 0) {
      if (::chdir(dir.path().c_str()) != 0 || ::dup2(null.get(), 0) < 0 || ::dup2(null.get(), 1) < 0) {
        ::_exit(126);
      }
      ::execve(driverPath.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    writeFile(dir.path() / "stopping", "");
    ASSERT_EQ(::kill(driver, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(driver, &status, 0), driver);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    unstopped += fs::exists(dir.path() / "ran-after-stop") ? 1 : 0;
  }
  EXPECT_EQ(unstopped, 0) << "of " << runs << " runs";
}

}  // namespace

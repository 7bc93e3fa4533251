// Stops the built driver with a signal sent to it alone, as kill, a CI
// runner or a service manager does, while a child runs and while none does.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.hpp"
#include "fd.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// Waits up to 30 s for `file` to exist.
bool appears(const fs::path& file) {
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(file)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t pidIn(const fs::path& file) {
  std::ifstream stream(file);
  pid_t pid = 0;
  stream >> pid;
  return pid;
}

// The stand-ins write their parent's pid to `started` and wait until the test
// has sent its signal, so the signal always arrives while they run.
class StopSignal : public Driver {
 protected:
  [[nodiscard]] fs::path started() const { return dir_.path() / "started"; }
  [[nodiscard]] fs::path sent() const { return dir_.path() / "sent"; }

  // A stand-in body that, for the test argument `arg` (or for docker), reports
  // each stop signal it gets, writes its parent's pid, waits for the test's
  // signal (and, with `waitForTerm`, for SIGTERM to reach it), and then
  // waits a little longer, so that a second SIGTERM would show too. For any
  // other test it prints "ran".
  [[nodiscard]] std::string waitsForTheSignal(const std::string& arg, bool waitForTerm) const {
    return R"(if [ "$1" != cp ] && [ "$2" != ')" + arg + "' ]; then echo ran; exit 0; fi\n" +
           "got=0; trap 'echo term; got=1' TERM; trap 'echo int' INT; trap 'echo hup' HUP\n" +
           "echo $PPID > '" + started().string() + ".new'; mv '" + started().string() + ".new' '" +
           started().string() + "'\n" + "while [ ! -e '" + sent().string() + "' ]; do sleep 0.01; done\n" +
           (waitForTerm ? "while [ $got = 0 ]; do sleep 0.01; done\n" : "") + "sleep 0.2; echo done\n";
  }

  // Sends `signal` to the process whose pid `pidFile` holds, once the stand-in
  // has started, then tells the stand-in.
  [[nodiscard]] std::thread signalOnceStarted(int signal, fs::path pidFile = {}) const {
    if (pidFile.empty()) {
      pidFile = started();
    }
    return std::thread([this, signal, pidFile] {
      if (appears(started()) && appears(pidFile)) {
        sent_ = ::kill(pidIn(pidFile), signal) == 0;
      }
      writeFile(sent(), "");
    });
  }

  mutable bool sent_ = false;
};

struct Stop {
  int signal;
  const char* label;
  const char* seen;  // what the script reports of it
};

void PrintTo(const Stop& stop, std::ostream* os) { *os << stop.label; }

class StopDuringATest : public StopSignal, public testing::WithParamInterface<Stop> {};

TEST_P(StopDuringATest, ScriptEndsItsLineIsWrittenAndNoFurtherTestStarts) {
  const Stop& stop = GetParam();
  python3(waitsForTheSignal("000#a", stop.signal == SIGTERM));
  std::thread signaller = signalOnceStarted(stop.signal);
  const Finished run = drive({"a", "b"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, stop.signal)) << "status " << run.status;
  EXPECT_EQ(run.out, std::string("test : [a b]\ntesta:") + stop.seen + "done\n\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

// SIGTERM is meant for the driver alone and is passed on, once; SIGINT and
// SIGHUP come from a terminal, which has sent them to the child already.
INSTANTIATE_TEST_SUITE_P(Signals, StopDuringATest,
                         testing::Values(Stop{SIGTERM, "Term", "term\n"}, Stop{SIGINT, "Int", ""},
                                         Stop{SIGHUP, "Hup", ""}),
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

TEST_F(StopSignal, TermWhileALineIsBeingWrittenEndsTheRunAfterThatLine) {
  python3("echo ran\n");
  // A test list longer than the pipe holds, so the driver waits in its write
  // of the list line while no child runs.
  const std::vector<std::string> names(20'000, "name");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read(ends[0]);
  Fd write(ends[1]);
  const fs::path pidFile = dir_.path() / "driver.pid";
  std::string report;
  bool killed = false;
  std::thread reader([&] {
    int queued = 0;
    while (appears(pidFile) && ::ioctl(read.get(), FIONREAD, &queued) == 0 && queued < (64 << 10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killed = ::kill(pidIn(pidFile), SIGTERM) == 0;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(read.get(), buffer, sizeof buffer)) > 0) {
      report.append(buffer, static_cast<std::size_t>(count));
    }
  });
  const Finished run = drive(names, write.get(), [&pidFile] {
    std::ofstream(pidFile) << ::getpid() << '\n';
    return true;
  });
  write.reset();
  reader.join();
  ASSERT_TRUE(killed) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  std::string expected = "test : [name";
  for (std::size_t i = 1; i < names.size(); ++i) {
    expected += " name";
  }
  expected += "]\n";
  EXPECT_EQ(report, expected);
  EXPECT_EQ(calls(), "");
}

TEST_F(StopSignal, AsPidOneTermStillEndsTheRunWithStatus143) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("a pid namespace of the driver's own needs root");
  }
  python3(waitsForTheSignal("000#a", true));
  // The driver becomes PID 1 of a new pid namespace, where the kernel drops
  // every signal whose action is the default. Its parent outside writes its
  // pid as the test sees it, waits for it and exits with its status.
  const fs::path pidFile = dir_.path() / "driver.pid";
  const Prepare asPidOne = [&pidFile] {
    if (::unshare(CLONE_NEWPID) != 0) {
      return false;
    }
    const pid_t driver = ::fork();
    if (driver <= 0) {
      return driver == 0;
    }
    std::ofstream(pidFile) << driver << '\n';
    int status = 0;
    while (::waitpid(driver, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  };
  std::thread signaller = signalOnceStarted(SIGTERM, pidFile);
  const Finished run = drive({"a", "b"}, -1, asPidOne);
  signaller.join();
  ASSERT_FALSE(exitedWith(run, prepareFailed)) << "no pid namespace could be made";
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(exitedWith(run, 128 + SIGTERM)) << "status " << run.status;
  EXPECT_EQ(run.out, "test : [a b]\ntesta:term\ndone\n\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
}

// The bit of `signal` in a signal set as /proc/PID/status shows it.
unsigned long maskBit(int signal) { return 1UL << static_cast<unsigned>(signal - 1); }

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

}  // namespace

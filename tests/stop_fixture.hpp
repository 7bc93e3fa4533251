#pragma once

// What the tests that stop the built driver share: a fixture whose
// stand-ins wait for the test's signal, and ways to watch a process from
// outside through /proc.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "driver_fixture.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

// Waits up to 30 s for `holds` to become true.
inline bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 3000; ++i) {
    if (holds()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits up to 30 s for `file` to exist.
inline bool appears(const fs::path& file) {
  return eventually([&file] { return fs::exists(file); });
}

inline pid_t pidIn(const fs::path& file) {
  std::ifstream stream(file);
  pid_t pid = 0;
  stream >> pid;
  return pid;
}

// The bit of `signal` in a signal set as /proc/PID/status shows it.
inline unsigned long maskBit(int signal) { return 1UL << static_cast<unsigned>(signal - 1); }

// The value of the field `key` in /proc/PID/status, or "".
inline std::string statusField(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":\t", 0) == 0) {
      return line.substr(key.size() + 2);
    }
  }
  return "";
}

// Whether `signal` waits to be handled by the process `pid`.
inline bool pending(pid_t pid, int signal) {
  const std::string shared = statusField(pid, "ShdPnd");
  return !shared.empty() && (std::stoul(shared, nullptr, 16) & maskBit(signal)) != 0;
}

// The state letter and the parent of process `pid`, from /proc/PID/stat;
// the state is 0 when there is no such process.
inline std::pair<char, pid_t> stateOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 4 >= stat.size()) {
    return {0, 0};
  }
  return {stat[end + 2], static_cast<pid_t>(std::stol(stat.substr(end + 4)))};
}

// Whether process `pid` exists and has not ended.
inline bool running(pid_t pid) {
  const char state = stateOf(pid).first;
  return state != 0 && state != 'Z';
}

// How many children of `parent` have ended and wait to be reaped.
inline int zombiesOf(pid_t parent) {
  int zombies = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      const auto [state, ppid] = stateOf(static_cast<pid_t>(std::stol(name)));
      zombies += state == 'Z' && ppid == parent ? 1 : 0;
    }
  }
  return zombies;
}

// How many of the descriptors of process `pid` are pipes.
inline int pipesHeldBy(pid_t pid) {
  std::error_code error;
  int pipes = 0;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    pipes += fs::read_symlink(entry.path(), error).string().rfind("pipe:", 0) == 0 ? 1 : 0;
  }
  return pipes;
}

// The children of process `pid`, as /proc lists them.
inline std::string childrenOf(pid_t pid) {
  return readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
}

// Makes the driver PID 1 of a new pid namespace, where the kernel drops
// every signal whose action is the default. Its parent outside writes its
// pid as the test sees it to `pidFile`, waits for it and exits with its
// status. Needs root.
inline Prepare asPidOne(const fs::path& pidFile) {
  return [pidFile] {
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
}

// Writes the pid of the process that is about to become the driver.
inline Prepare notePid(const fs::path& pidFile) {
  return [pidFile] {
    std::ofstream(pidFile) << ::getpid() << '\n';
    return true;
  };
}

// strace, which can hold a system call of the driver back, or "".
inline std::string strace() {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    if (::access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Makes every pidfd_open of the process and its children fail with
// `errnum`, as a container's seccomp profile may.
inline Prepare refusePidfdOpen(int errnum) {
  return [errnum] {
    std::array<sock_filter, 4> filter{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnum) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
  };
}

// The stand-ins write their parent's pid to `started` and wait until the test
// has sent its signal, so the signal always arrives while they run.
class StopSignal : public Driver {
 protected:
  [[nodiscard]] fs::path started() const { return dir_.path() / "started"; }
  [[nodiscard]] fs::path sent() const { return dir_.path() / "sent"; }

  // A stand-in body that, for the test argument `arg` (or for docker), runs
  // `first`, reports each stop signal it gets (and notes each SIGTERM in
  // seen()), writes its parent's pid, waits for the test's signal (and, with
  // `waitForIt`, for a SIGTERM or SIGHUP to reach it), and then waits a
  // little longer, so that a second SIGTERM would show too. For any other
  // test it prints "ran".
  [[nodiscard]] std::string waitsForTheSignal(const std::string& arg, bool waitForIt,
                                              const std::string& first = "") const {
    return R"(if [ "$1" != cp ] && [ "$2" != ')" + arg + "' ]; then echo ran; exit 0; fi\n" + first +
           "got=0; trap 'echo term; echo term >> \"" + seen().string() +
           "\"; got=1' TERM; trap 'echo int' INT; trap 'echo hup; got=1' HUP\n" + "echo $PPID > '" +
           started().string() + ".new'; mv '" + started().string() + ".new' '" + started().string() + "'\n" +
           "while [ ! -e '" + sent().string() + "' ]; do sleep 0.01; done\n" +
           (waitForIt ? "i=0; while [ $got = 0 ] && [ $i -lt 1500 ]; do sleep 0.01; i=$((i + 1)); done\n"
                      : "") +
           "sleep 0.2; echo done\n";
  }
  [[nodiscard]] fs::path seen() const { return dir_.path() / "seen"; }
  [[nodiscard]] std::size_t termsSeen() const {
    const std::string text = fs::exists(seen()) ? readFile(seen()) : "";
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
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

  // Runs the driver as PID 1 of a new pid namespace on the tests a and b,
  // with a stand-in from waitsForTheSignal("000#a", true), and stops it
  // with SIGTERM during a.
  void expectTermEndsPidOneWith143() const {
    const fs::path pidFile = dir_.path() / "driver.pid";
    std::thread signaller = signalOnceStarted(SIGTERM, pidFile);
    const Finished run = drive({"a", "b"}, -1, asPidOne(pidFile));
    signaller.join();
    ASSERT_FALSE(exitedWith(run, prepareFailed)) << "no pid namespace could be made";
    ASSERT_TRUE(sent_) << "the signal could not be sent";
    EXPECT_TRUE(exitedWith(run, 128 + SIGTERM)) << "status " << run.status;
    EXPECT_EQ(run.out, "test : [a b]\ntesta:term\ndone\n\n");
    EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
  }

  mutable bool sent_ = false;
};

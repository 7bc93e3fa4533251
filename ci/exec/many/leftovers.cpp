#include "leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "cgroups.hpp"
#include "child_run.hpp"
#include "stop_signals.hpp"

namespace {

constexpr std::string_view doneMessage = "done\n";
constexpr std::string_view cgroupMessage = "cgroup ";

// How long the end of a run, or the watcher, tries before it gives up on a
// process that does not go (one stuck in the kernel).
constexpr int mostRounds = 200;
constexpr std::chrono::milliseconds roundPause{10};

// The process ids listed in `text`, one a line or separated by spaces.
std::vector<pid_t> pidsIn(std::string_view text) {
  std::vector<pid_t> pids;
  while (!text.empty()) {
    const std::size_t start = text.find_first_of("0123456789");
    if (start == std::string_view::npos) {
      break;
    }
    text.remove_prefix(start);
    pid_t pid = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (failed == std::errc() && pid > 0) {
      pids.push_back(pid);
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  return pids;
}

// This process's children: from /proc, where the kernel lists them, or by
// the parent each process names.
std::vector<pid_t> children() {
  const std::string self = std::to_string(::getpid());
  const std::string listed = fileText("/proc/self/task/" + self + "/children");
  if (!listed.empty() || ::access(("/proc/self/task/" + self + "/children").c_str(), R_OK) == 0) {
    return pidsIn(listed);
  }
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string stat = fileText("/proc/" + name + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end != std::string::npos && end + 4 < stat.size()) {
      const std::vector<pid_t> parent = pidsIn(std::string_view(stat).substr(end + 4, 16));
      if (!parent.empty() && std::to_string(parent.front()) == self) {
        found.push_back(std::stoi(name));
      }
    }
  }
  ::closedir(proc);
  return found;
}

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void waitARound() { std::this_thread::sleep_for(roundPause); }

// Kills every process in the cgroup `folder` but `spared`: at once through
// cgroup.kill when nothing is spared and the kernel has it, else one by one
// from cgroup.procs. Returns whether any was left to kill.
bool killCgroup(const std::string& folder, pid_t spared) {
  if (spared == 0) {
    const Fd kill(::open((folder + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    if (kill && ::write(kill.get(), "1", 1) == 1) {
      return false;
    }
  }
  bool any = false;
  for (const pid_t pid : pidsIn(fileText(folder + "/cgroup.procs"))) {
    if (pid != spared) {
      (void)::kill(pid, SIGKILL);
      any = true;
    }
  }
  return any;
}

// The watcher's whole life: it reads what the step tells it until the step
// is gone, then ends what the step left, unless the step said it was done,
// and removes the cgroup. It holds nothing of the step's but its end of the
// pipe and the shared places of the running children.
[[noreturn]] void watch(int pipe) {
  // Out of the step's process group, so that a kill of that group leaves
  // it; deaf to the signals that stop a run, which are not meant for it.
  (void)::setpgid(0, 0);
  (void)::prctl(PR_SET_NAME, "step-watcher", 0, 0, 0);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGALRM}) {
    (void)::signal(signal, SIG_IGN);
  }
  (void)::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  (void)::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // It must hold none of the step's descriptors: a caller that waits for
  // the end of the step's output would wait for it too.
  if (pipe != 3) {
    (void)::dup2(pipe, 3);
  }
  (void)::syscall(SYS_close_range, 4U, ~0U, 0U);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    (void)::dup2(null, fd);
  }
  if (null > 3) {
    (void)::close(null);
  }
  std::array<char, 8192> heard{};
  std::size_t held = 0;
  for (;;) {
    const ssize_t count = ::read(3, heard.data() + held, heard.size() - held);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0 || held + static_cast<std::size_t>(count) == heard.size()) {
      break;
    }
    held += static_cast<std::size_t>(count);
  }
  const std::string_view told(heard.data(), held);
  const bool done = told.find(doneMessage) != std::string_view::npos;
  std::string cgroup;
  if (const std::size_t at = told.find(cgroupMessage); at != std::string_view::npos) {
    const std::string_view rest = told.substr(at + cgroupMessage.size());
    cgroup = rest.substr(0, rest.find('\n'));
  }
  if (!done) {
    for (const std::atomic<pid_t>& place : forwardedChildren()) {
      if (const pid_t target = place.load(); target != 0) {
        (void)::kill(target, SIGKILL);
      }
    }
  }
  for (int round = 0; !cgroup.empty() && round < mostRounds; ++round) {
    if (!done) {
      (void)killCgroup(cgroup, 0);
    }
    // Removed once the last process in it is gone, the step included.
    if (::rmdir(cgroup.c_str()) == 0 || errno != EBUSY) {
      break;
    }
    waitARound();
  }
  ::_exit(0);
}

}  // namespace

std::string ownCgroupFolder(const std::string& root) { return cgroupFolders(root).v2; }

void Leftovers::contain() {
  // The places go to shared memory before the watcher is forked, so that it
  // sees them change.
  (void)shareForwarding();
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) == 0) {
    Fd read(ends[0]);
    Fd write(ends[1]);
    if (keepAboveStdio(read) == 0 && keepAboveStdio(write) == 0) {
      // The watcher is made by a process that then leaves, so that it is no
      // child of the step: the step's waits for its children never meet it.
      const pid_t middle = ::fork();
      if (middle == 0) {
        write.reset();
        if (::fork() == 0) {
          watch(read.get());
        }
        ::_exit(0);
      }
      if (middle > 0) {
        int status = 0;
        (void)reapExited(middle, status);
        watcher_ = std::move(write);
      }
    }
  }
  // Made a subreaper only now, so that the watcher, orphaned above, went to
  // whoever reaps orphans above the step.
  (void)becomeSubreaper();
  // Without a watcher, a cgroup left by a killed step would stay.
  const std::string folder = watcher_ ? ownCgroupFolder() : std::string();
  if (folder.empty()) {
    return;
  }
  const std::string mine = folder + "/ci-step." + std::to_string(::getpid());
  if (::mkdir(mine.c_str(), 0755) != 0) {
    return;
  }
  const Fd procs(::open((mine + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!procs || ::write(procs.get(), "0", 1) != 1) {
    (void)::rmdir(mine.c_str());
    return;
  }
  cgroup_ = mine;
  writeText(watcher_.get(), std::string(cgroupMessage) + cgroup_ + "\n");
}

void Leftovers::end() {
  for (int round = 0; round < mostRounds; ++round) {
    bool any = !cgroup_.empty() && killCgroup(cgroup_, ::getpid());
    for (const pid_t child : children()) {
      (void)::kill(child, SIGKILL);
      any = true;
    }
    // Every child left is one that the step inherited: its tests are reaped.
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
    if (!any) {
      break;
    }
    waitARound();
  }
  // The watcher removes the cgroup once the step has gone from it: moving
  // the step out first would cost it a wait for the kernel.
  if (watcher_) {
    writeText(watcher_.get(), doneMessage);
    watcher_.reset();
  }
}

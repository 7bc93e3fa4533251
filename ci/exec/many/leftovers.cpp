#include "leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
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
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "cgroups.hpp"
#include "child_run.hpp"
#include "stop_signals.hpp"

namespace {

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

// Whether the process `pid`, which started at `started` (in clock ticks
// since boot, from /proc), still exists: one that took its pid since would
// have started later.
bool stillThere(pid_t pid, const std::string& started) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) {
    return false;
  }
  // The fields after the name: state is the 3rd, the start time the 22nd.
  std::size_t at = end + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat.find(' ', at);
    at = at == std::string::npos ? at : at + 1;
  }
  return at != std::string::npos && stat.compare(at, started.size() + 1, started + " ") == 0 &&
         stat[end + 2] != 'Z';
}

// The start time of the process `pid`, as stillThere() compares it.
std::string startOf(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  std::size_t at = end == std::string::npos ? end : end + 2;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat.find(' ', at);
    at = at == std::string::npos ? at : at + 1;
  }
  return at == std::string::npos ? std::string() : stat.substr(at, stat.find(' ', at) - at);
}

// Waits until the step `step`, which started at `started`, has ended: its
// pidfd says so, or, where the kernel has none for the watcher, a look at
// /proc every round.
void awaitTheEnd(pid_t step, const std::string& started) {
  const long pidfd = ::syscall(SYS_pidfd_open, step, 0);
  if (pidfd >= 0) {
    pollfd end{static_cast<int>(pidfd), POLLIN, 0};
    while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (!started.empty() && stillThere(step, started)) {
    waitARound();
  }
}

// The watcher's whole life: it waits until the step is gone, then ends
// what the step left, unless the step said it was done, and removes the
// cgroup. It holds none of the step's descriptors, only the memory it shares
// with it: the places of the running children, and `shared`.
[[noreturn]] void watch(pid_t step, const std::string& started, const WatcherNotes* shared) {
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
  // A caller that waits for the end of the step's output must not wait for
  // it too.
  (void)::syscall(SYS_close_range, 3U, ~0U, 0U);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    (void)::dup2(null, fd);
  }
  if (null > 2) {
    (void)::close(null);
  }
  awaitTheEnd(step, started);
  const bool done = shared->done.load() != 0;
  const std::string cgroup(shared->cgroup.data());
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
    // Removed once the last process in it is gone.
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
  // sees them change, and so does what the step tells it.
  (void)shareForwarding();
  void* shared =
      ::mmap(nullptr, sizeof(WatcherNotes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != MAP_FAILED) {
    notes_ = new (shared) WatcherNotes();
    const pid_t step = ::getpid();
    const std::string started = startOf(step);
    // The watcher is made by a process that then leaves, so that it is no
    // child of the step: the step's waits for its children never meet it.
    const pid_t middle = ::fork();
    if (middle == 0) {
      if (::fork() == 0) {
        watch(step, started, notes_);
      }
      ::_exit(0);
    }
    watching_ = middle > 0;
    if (middle > 0) {
      int status = 0;
      (void)reapExited(middle, status);
    }
  }
  // Made a subreaper only now, so that the watcher, orphaned above, went to
  // whoever reaps orphans above the step.
  (void)becomeSubreaper();
  // Without a watcher, a cgroup left by a killed step would stay.
  const std::string folder = watching_ ? ownCgroupFolder() : std::string();
  if (folder.empty()) {
    return;
  }
  const std::string mine = folder + "/ci-step." + std::to_string(::getpid());
  if (mine.size() >= notes_->cgroup.size() || ::mkdir(mine.c_str(), 0755) != 0) {
    return;
  }
  const Fd procs(::open((mine + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!procs || ::write(procs.get(), "0", 1) != 1) {
    (void)::rmdir(mine.c_str());
    return;
  }
  cgroup_ = mine;
  std::copy(mine.begin(), mine.end(), notes_->cgroup.begin());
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
  if (notes_ != nullptr) {
    notes_->done = 1;
  }
}

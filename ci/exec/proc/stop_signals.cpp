#include "stop_signals.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "stop_grace.hpp"

namespace {

constexpr std::array<int, 3> stopSignals{SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the run plan.
volatile std::sig_atomic_t received = 0;

// Where the stop signals go: each running child, minus its process group's
// id when it leads one; 0 marks a free place. Read by the handler, so it
// must be lock-free. A driver that runs one child at a time uses the first.
// The places may move to memory shared with a watcher (see
// shareForwarding()), before any child starts.
std::array<std::atomic<pid_t>, mostForwarded> ownPlaces{};
std::atomic<pid_t>* running = ownPlaces.data();
static_assert(std::atomic<pid_t>::is_always_lock_free);

// How many times the descriptor of child ends was found ready and read.
unsigned long childEndCount = 0;

// The signalfd that SIGCHLD, blocked for good, makes readable; -1 until it
// is first asked for, or when it cannot be made.
int childEndFd = -1;
bool childEndFdTried = false;

// Whether SIGHUP is passed on too: only the session leader gets a
// terminal's hang-up, and then nothing else passes it to the child.
volatile std::sig_atomic_t passHangUp = 0;

// The set of stop signals that have the driver's handler; empty until
// catchStopSignals() has run.
sigset_t caught;
bool anyCaught = false;

// The mask the driver was started with, which every child gets back. The
// driver itself lets the stop signals through whatever the caller blocked:
// a blocked SIGTERM is not a wish to be unstoppable.
sigset_t callerMask;

// The driver's process id, for the handler to tell the driver from a child
// of vfork.
volatile pid_t driverPid = 0;

void onStopSignal(int signal) {
  const int savedErrno = errno;
  // A child of vfork shares the driver's memory until its execve, and once
  // it has restored the caller's mask a signal sent to its process group
  // can reach it there. It must touch nothing of the driver's and end as
  // the default action would have ended it: the action is reset and the
  // signal sent again, to be delivered once this handler returns. kill and
  // getpid are plain system calls, safe in the child.
  if (::getpid() != driverPid) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)::sigemptyset(&action.sa_mask);
    (void)::sigaction(signal, &action, nullptr);
    (void)::kill(::getpid(), signal);
    errno = savedErrno;
    return;
  }
  if (received == 0) {
    received = signal;
    startGraceTimer();
  }
  for (std::size_t i = 0; i < mostForwarded; ++i) {
    const pid_t child = running[i].load();
    if (child == 0) {
      continue;
    }
    // A child in a group of its own is out of the reach of a terminal's
    // signals, which go to the driver's group: every stop is passed on.
    if (child < 0 || signal == SIGTERM || (signal == SIGHUP && passHangUp != 0)) {
      (void)::kill(child, signal);
    }
    // A child that stopped itself (SIGSTOP, SIGTSTP) would keep the stop
    // pending, and the run waiting, until someone continued it: it is
    // continued, as a shell continues a stopped job it kills, so that it
    // acts on the stop it got from the driver or from the terminal.
    (void)::kill(child, SIGCONT);
  }
  errno = savedErrno;
}

// Lets the caught stop signals through, and SIGALRM, which bounds the
// writes after a stop, unless one is pending already: its default action
// would end the driver at once. Keeps the caller's mask for the children.
Error letThrough() {
  sigset_t through = caught;
  sigset_t waiting;
  if (::sigemptyset(&waiting) != 0 || ::sigpending(&waiting) != 0) {
    return systemReason(errno);
  }
  if (anyCaught && ::sigismember(&waiting, SIGALRM) == 0) {
    (void)::sigaddset(&through, SIGALRM);
  }
  if (::sigprocmask(SIG_UNBLOCK, &through, &callerMask) != 0) {
    return systemReason(errno);
  }
  return std::nullopt;
}

}  // namespace

Error catchStopSignals() {
  if (::sigemptyset(&caught) != 0) {
    return systemReason(errno);
  }
  driverPid = ::getpid();
  passHangUp = ::getsid(0) == driverPid ? 1 : 0;
  for (const int signal : stopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) {
      return systemReason(errno);
    }
    if (current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // No SA_RESTART: a write blocked on a reader that takes nothing must
    // return, so that the stop is not held up by it.
    action.sa_flags = 0;
    // While one stop signal is handled the others wait, so `received` holds
    // the first of them.
    (void)::sigemptyset(&action.sa_mask);
    for (const int other : stopSignals) {
      (void)::sigaddset(&action.sa_mask, other);
    }
    if (::sigaction(signal, &action, nullptr) != 0) {
      return systemReason(errno);
    }
    (void)::sigaddset(&caught, signal);
    anyCaught = true;
  }
  if (Error err = letThrough()) {
    return err;
  }
  // SIGCHLD tells of a child's exit through a descriptor (see
  // childEndDescriptor()), never through a handler: it stays blocked, so it
  // interrupts nothing, and a run that never waits for an exit pays nothing
  // for it. A caller may have left it ignored, which would make the kernel
  // reap children itself and lose their statuses: its action is the
  // default, which children get too.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigset_t child;
  if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGCHLD, &action, nullptr) != 0 ||
      ::sigemptyset(&child) != 0 || ::sigaddset(&child, SIGCHLD) != 0 ||
      ::sigprocmask(SIG_BLOCK, &child, nullptr) != 0) {
    return systemReason(errno);
  }
  return std::nullopt;
}

int stopSignal() { return received; }

int childEndDescriptor() {
  if (!childEndFdTried) {
    childEndFdTried = true;
    sigset_t child;
    (void)::sigemptyset(&child);
    (void)::sigaddset(&child, SIGCHLD);
    const int made = ::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
    // Above the standard descriptors, like every descriptor of its own.
    childEndFd =
        made >= 0 && made <= STDERR_FILENO ? ::fcntl(made, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : made;
    if (made >= 0 && childEndFd != made) {
      (void)::close(made);
    }
  }
  return childEndFd;
}

bool giveBackChildEndDescriptor() {
  childEndFdTried = false;
  if (childEndFd < 0) {
    return false;
  }
  (void)::close(childEndFd);
  childEndFd = -1;
  // Ends that came meanwhile are looked for again.
  ++childEndCount;
  return true;
}

unsigned long childEnds() { return childEndCount; }

void noteChildEnds() {
  // SIGCHLD is not queued: one read takes all that waits.
  std::array<signalfd_siginfo, 4> read{};
  if (childEndFd >= 0) {
    (void)::read(childEndFd, read.data(), sizeof read);
  }
  ++childEndCount;
}

void takePendingSignals(const sigset_t* waitMask) {
  sigset_t waiting;
  if (waitMask == nullptr || ::sigemptyset(&waiting) != 0 || ::sigpending(&waiting) != 0) {
    return;
  }
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigismember(&waiting, signal) == 1 && ::sigismember(&caught, signal) == 1) {
      // Their handlers run as the mask lets them through.
      const Unblocked letThrough(waitMask);
      return;
    }
  }
}

bool shareForwarding() {
  void* shared = ::mmap(nullptr, sizeof ownPlaces, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    return false;
  }
  // Anonymous memory starts zeroed: every place is free.
  running = static_cast<std::atomic<pid_t>*>(shared);
  return true;
}

std::span<const std::atomic<pid_t>> forwardedChildren() { return {running, mostForwarded}; }

bool isForwarded(pid_t pid) {
  for (std::size_t i = 0; i < mostForwarded; ++i) {
    const pid_t place = running[i].load();
    if (place == pid || place == -pid) {
      return true;
    }
  }
  return false;
}

void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  (void)::sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t only;
  (void)::sigemptyset(&only);
  (void)::sigaddset(&only, signal);
  (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  ::_exit(128 + signal);
}

int BlockedStops::block() {
  if (!anyCaught) {
    return 0;
  }
  if (::sigprocmask(SIG_BLOCK, &caught, &saved_) != 0) {
    return errno;
  }
  blocked_ = true;
  return 0;
}

void BlockedStops::prepareChild() const {
  if (blocked_) {
    (void)::sigprocmask(SIG_SETMASK, &callerMask, nullptr);
  }
}

void BlockedStops::unblock() {
  if (blocked_) {
    (void)::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    blocked_ = false;
  }
}

bool Forwarding::started(pid_t pid, bool ownGroup, const BlockedStops& blocked) {
  if (!blocked.blocked()) {
    return true;
  }
  const pid_t target = ownGroup ? -pid : pid;
  for (std::size_t i = 0; i < mostForwarded; ++i) {
    pid_t free = 0;
    if (running[i].compare_exchange_strong(free, target)) {
      slot_ = &running[i];
      break;
    }
  }
  if (slot_ == nullptr) {
    return false;
  }
  // Every stop is passed on to a group of its own, once the signals are let
  // through: one held back meanwhile is handled then.
  if (ownGroup) {
    return true;
  }
  // A terminal sends SIGINT and SIGHUP to the whole foreground group, but
  // one that came after the last look for a stop and before the child
  // existed reached the driver alone: it is held back by the mask now, and
  // is passed on here, so that the child stops too. One that came while the
  // child was being started reached it as well, before its execve, and is
  // repeated to a program that has no handler of its own in place yet.
  // SIGTERM, and SIGHUP for a session leader, the handler passes on.
  sigset_t held;
  if (::sigpending(&held) != 0) {
    return true;
  }
  for (const int signal : {SIGINT, SIGHUP}) {
    if (::sigismember(&held, signal) == 1 && !(signal == SIGHUP && passHangUp != 0)) {
      (void)::kill(pid, signal);
    }
  }
  return true;
}

void Forwarding::ended() {
  if (slot_ != nullptr) {
    slot_->store(0);
    slot_ = nullptr;
  }
}

Unblocked::Unblocked(const sigset_t* mask) {
  changed_ = mask != nullptr && ::sigprocmask(SIG_SETMASK, mask, &blocked_) == 0;
}

Unblocked::~Unblocked() {
  if (changed_) {
    (void)::sigprocmask(SIG_SETMASK, &blocked_, nullptr);
  }
}

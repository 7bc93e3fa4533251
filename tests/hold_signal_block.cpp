// Preloaded into the driver: the N-th time it blocks SIGTERM (the N-th
// child it starts), it is held just before the signals are blocked, until
// the test lets it go. The driver notes that with the file named by
// HOLD_BLOCK_NOTE and waits for the file named by HOLD_BLOCK_GO; N is
// HOLD_BLOCK_AT. A signal the test sends meanwhile lands just before the
// block, where the driver must still see it before it starts the child.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

using Sigprocmask = int (*)(int, const sigset_t*, sigset_t*);

int blocks = 0;

void hold() {
  const char* at = std::getenv("HOLD_BLOCK_AT");
  const char* note = std::getenv("HOLD_BLOCK_NOTE");
  const char* go = std::getenv("HOLD_BLOCK_GO");
  if (at == nullptr || note == nullptr || go == nullptr || ++blocks != std::atoi(at)) {
    return;
  }
  const int noted = ::open(note, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (noted >= 0) {
    ::close(noted);
  }
  // At most 30 s, so that a test that never lets it go still ends.
  for (int i = 0; i < 3000 && ::access(go, F_OK) != 0; ++i) {
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

// The C library's declaration names its parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  static const auto real = reinterpret_cast<Sigprocmask>(::dlsym(RTLD_NEXT, "sigprocmask"));
  if (how == SIG_BLOCK && set != nullptr && ::sigismember(set, SIGTERM) == 1) {
    hold();
  }
  return real(how, set, old);
}

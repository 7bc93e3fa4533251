/*
 * Notes at construction which of SIGPIPE and SIGXFSZ would have ended the process, and later turns
 * a failed write's reason back into that signal. The constructor has to run before block(): a
 * blocked signal counts as one that ends nothing, so endingFor() would then give 0.
 */
#include "write_signals.hpp"

#include <cerrno>
#include <csignal>

namespace {

// Whether `signal` would end the process: its action is the default and
// it is not blocked.
bool ends(int signal) {
  struct sigaction action {};
  sigset_t mask;
  return ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
         ::sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && ::sigismember(&mask, signal) == 0;
}

}  // namespace

WriteSignals::WriteSignals() : pipeEnds_(ends(SIGPIPE)), sizeEnds_(ends(SIGXFSZ)) {}

Error WriteSignals::block() {
  sigset_t both;
  if (::sigemptyset(&both) != 0 || ::sigaddset(&both, SIGPIPE) != 0 || ::sigaddset(&both, SIGXFSZ) != 0 ||
      ::sigprocmask(SIG_BLOCK, &both, nullptr) != 0) {
    return systemReason(errno);
  }
  return std::nullopt;
}

int WriteSignals::endingFor(const std::string& err) const {
  // Errors are text, so the reason is matched against systemReason()'s own wording for the errno.
  if (pipeEnds_ && err == systemReason(EPIPE)) {
    return SIGPIPE;
  }
  if (sizeEnds_ && err == systemReason(EFBIG)) {
    return SIGXFSZ;
  }
  return 0;
}

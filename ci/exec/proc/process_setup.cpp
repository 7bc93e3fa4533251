#include "process_setup.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <exception>
#include <new>

#include "report_line.hpp"
#include "stop_signals.hpp"

namespace {

const char* programName = "test";

// A caller may have started the program with SIGCHLD ignored, which
// survives execve and makes the kernel reap children itself: their exit
// status would be lost. Children expect the default disposition too.
Error restoreChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGCHLD, &action, nullptr) != 0) {
    return systemReason(errno);
  }
  return std::nullopt;
}

// Called when operator new finds no memory. Throwing std::bad_alloc would
// itself need memory for the exception, which the C++ runtime may not have
// (then it aborts), so the run ends here, with its line. No child runs
// while the program allocates.
void outOfMemory() {
  complain("cannot go on", "cannot allocate memory");
  ::_exit(1);
}

}  // namespace

void setProgramName(const char* name) { programName = name; }

int runGuarded(int (*body)(int, const char* const[]), int argc, const char* const argv[]) {
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    complain("cannot go on", "cannot allocate memory");
  } catch (const std::exception& failure) {
    complain("cannot go on", failure.what());
  }
  return 1;
}

void complain(std::string_view message, std::string_view reason) {
  std::array<iovec, 6> pieces{pieceOf(programName), pieceOf(": "),   pieceOf(message),
                              pieceOf(": "),        pieceOf(reason), pieceOf("\n")};
  (void)writeFully(STDERR_FILENO, pieces);
}

void complain(std::string_view line) {
  std::array<iovec, 4> pieces{pieceOf(programName), pieceOf(": "), pieceOf(line), pieceOf("\n")};
  (void)writeFully(STDERR_FILENO, pieces);
}

Error prepareProcess() {
  std::set_new_handler(outOfMemory);
  if (Error err = restoreChildSignal()) {
    complain("cannot restore the default action of SIGCHLD", *err);
    return err;
  }
  if (Error err = catchStopSignals()) {
    complain("cannot catch the signals that stop a run", *err);
    return err;
  }
  return std::nullopt;
}

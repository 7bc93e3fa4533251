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
  // Before anything allocates: under a tight address-space limit even the
  // first allocation may fail, and a std::bad_alloc that the runtime has no
  // memory to throw ends the process in an abort.
  std::set_new_handler(outOfMemory);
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
  if (Error err = catchStopSignals()) {
    complain("cannot catch the signals that stop a run", *err);
    return err;
  }
  return std::nullopt;
}

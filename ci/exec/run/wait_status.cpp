/*
 * Decodes a raw wait status into an error's words by testing for an exit first, then a killing
 * signal, whose name comes from the C library.
 */
#include "wait_status.hpp"

#include <sys/wait.h>

#include <cstring>

std::string signalDescription(int signal) {
  const char* text = ::strsignal(signal);
  return lowerFirst(text != nullptr ? text : "unknown signal " + std::to_string(signal));
}

Error describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) {
      return std::nullopt;
    }
    return "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
    return text;
  }
  // A stopped or continued child lands here, as with 4991 for a stop by signal 19.
  return "unexpected wait status " + std::to_string(status);
}

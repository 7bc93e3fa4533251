#pragma once

// The signals that the CI step's own writes can raise: SIGPIPE, once the
// reader of standard output has gone away, and SIGXFSZ, once a file it
// writes (the report's copy, the JUnit file, a spill file) passes the
// file-size limit. Neither may end the step before its files and closing
// lines are written: it blocks both for itself, so that such a write fails
// with EPIPE or EFBIG instead (children get the caller's mask back). Once
// it is done, it ends as the driver would have ended on the same write to
// standard output: by the signal, where the caller left it its default
// action and did not block it.

#include "error.hpp"

class WriteSignals {
 public:
  // Asks how the caller left the signals; before anything changes the mask.
  WriteSignals();

  // Blocks both; call once the stop signals are caught, which keeps the
  // mask the children get.
  static Error block();

  // The signal that the failed write to standard output `err` would have
  // ended the driver by, or 0.
  [[nodiscard]] int endingFor(const std::string& err) const;

 private:
  bool pipeEnds_ = false;
  bool sizeEnds_ = false;
};

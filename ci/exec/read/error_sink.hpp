#pragma once

// Reads a child's standard error: kept where the caller keeps it, or read
// and dropped, so that a child that fills the pipe never waits on it.

#include <poll.h>

#include <cstddef>

#include "kept_errors.hpp"
#include "output_sink.hpp"

class ErrorSink {
 public:
  explicit ErrorSink(KeptErrors* kept) : kept_(kept) {}

  // Reads what is ready on `pipe`; `events` is what poll said of it.
  // Returns false at end of file, or when the pipe cannot be read; then
  // `failure` holds why, unless it held a failure already.
  bool read(int pipe, short events, ReadFailure& failure);

  // Reads the `bytes` that `pipe` holds, without waiting for more.
  void take(int pipe, std::size_t bytes);

 private:
  // One read of at most `most` bytes; returns what read returned, and the
  // room it asked for in `room`.
  ssize_t readSome(int pipe, std::size_t most, std::size_t& room);

  KeptErrors* kept_;
};

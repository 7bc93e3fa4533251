#pragma once

// Moves an output's bytes from its pipe to its spill file in a thread of
// its own, so that many large outputs spill side by side, as their tests
// run side by side, rather than one after another through the step's one
// loop. The thread touches nothing but the two descriptors it was given and
// its own counters, and every signal is blocked in it, so that the step's
// handlers run where they always have.

#include <atomic>
#include <cstddef>
#include <thread>

#include "fd.hpp"

class Spiller {
 public:
  // How the thread ended.
  enum class Ending {
    endOfFile,  // the pipe has no writer left, and was read to its end
    fileFull,   // the file took no more (errnum says why); the rest waits in the pipe
    stopped,    // asked to, it took what the pipe held and ended
  };
  struct Result {
    std::size_t moved = 0;  // the bytes it moved
    Ending ending = Ending::endOfFile;
    int errnum = 0;
  };

  Spiller() = default;
  Spiller(const Spiller&) = delete;
  Spiller& operator=(const Spiller&) = delete;
  ~Spiller() { (void)stop(); }

  // Starts moving from `pipe` to the end of `file`; false when no thread
  // could be had, and nothing was moved.
  bool start(int pipe, int file);
  [[nodiscard]] bool running() const { return thread_.joinable(); }

  // Readable once the thread has ended by itself.
  [[nodiscard]] int done() const { return done_.get(); }

  // Once done() is readable: what the thread came to.
  Result join();

  // Asks the thread to move what the pipe holds now and end, waits for it,
  // and gives what it came to; nothing when no thread runs.
  Result stop();

 private:
  void move(int pipe, int file);

  std::thread thread_;
  Fd done_;
  Fd wake_;
  std::atomic<std::size_t> moved_{0};
  std::atomic<int> ending_{0};
  std::atomic<int> errnum_{0};
};

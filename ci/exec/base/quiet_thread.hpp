#pragma once

// A thread of the process's own that takes no signal: the signals that stop
// a run are the main thread's, which blocks and waits for them.

#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

// Starts `body` on a thread with every signal blocked; the caller's mask is
// given back at once. Where no thread can be had (no process left to the
// user, which the library says by an exception, the one place it does),
// the thread returned is not joinable.
template <typename Body>
std::thread quietThread(Body&& body) {
  sigset_t all;
  sigset_t kept;
  (void)::sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &kept) != 0) {
    return {};
  }
  std::thread thread;
  try {
    thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
  }
  (void)::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  return thread;
}

#pragma once

// Starting tests when many run at once: each as the driver starts one,
// with the limits the observer sets, in the names' order, with tries to run
// again first. A start that fails for want of processes or descriptors
// waits for a running test to end.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "job.hpp"
#include "run_observer.hpp"
#include "settings.hpp"
#include "stop_signals.hpp"
#include "test_source.hpp"

// How a start went.
enum class Started {
  running,       // its reader has begun
  exitedAtOnce,  // it executed nothing, and is to be reaped
  failed,        // no child was made; the error says why
  waits,         // it must wait for a running test to end
};

struct StartOutcome {
  Started how = Started::running;
  Error error;
};

class Starts {
 public:
  // Tests of `names`, with `flagString`; their lines go to `report`, their
  // waiting output takes at most `share` of the memory of `room` each and
  // then goes to `folder`.
  Starts(const std::vector<std::string>& names, const std::string& flagString, Report& report,
         RunObserver& observer, std::size_t* room, std::size_t share, const std::string& folder,
         const Settings* settings)
      : names_(names),
        flagString_(flagString),
        report_(report),
        observer_(observer),
        room_(room),
        share_(share),
        folder_(folder),
        settings_(settings) {}

  // Whether a test of the list has not been started yet, or may still be
  // taken from `source`.
  [[nodiscard]] bool anyLeft() const { return unstarted() || (source_ != nullptr && source_->mayHaveMore()); }
  // Whether a test of the names as they stand has not been started yet.
  [[nodiscard]] bool unstarted() const { return next_ < names_.size() || !held_.empty(); }
  void takeFrom(TestSource* source) { source_ = source; }

  // A job for the first test of the list not started whose groups, if it
  // has any, `mayStart` lets start; null when none may now. Tests passed
  // over are held for later, in order. Give the job back when it must wait.
  std::unique_ptr<Job> next(const std::function<bool(const std::vector<std::size_t>&)>& mayStart);
  void giveBack(std::unique_ptr<Job> job);

  // Tries that wait for a running test to end before they run again.
  [[nodiscard]] std::deque<Job*>& again() { return again_; }

  // Starts a try of `job`. A start that fails for want of resources waits
  // while `othersRun`.
  StartOutcome start(Job& job, bool othersRun, const BlockedStops& blocked);

  // Takes a job whose line is out, for a later test.
  void spare(std::unique_ptr<Job> job) { spare_.push_back(std::move(job)); }

 private:
  const std::vector<std::string>& names_;
  const std::string& flagString_;
  Report& report_;
  RunObserver& observer_;
  std::size_t* room_;
  std::size_t share_;
  const std::string& folder_;
  const Settings* settings_;
  TestSource* source_ = nullptr;
  std::size_t next_ = 0;          // the next test to start
  std::deque<std::size_t> held_;  // tests passed over while their group was full, in order
  std::deque<Job*> again_;
  std::vector<std::unique_ptr<Job>> spare_;
};

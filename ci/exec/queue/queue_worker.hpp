#pragma once

// One worker of a run that shares a queue: it takes the run's tests one
// at a time, as it has room to start them, holds each as a lease that a
// thread of its own renews while the test runs, and records each test's
// JUnit case in the queue as soon as the test has decided, before it
// takes another. Its own names are those it took, in the order it took
// them, each found in the whole list.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_names.hpp"
#include "error.hpp"
#include "junit.hpp"
#include "queue_url.hpp"
#include "redis_link.hpp"
#include "run_identity.hpp"
#include "run_queue.hpp"
#include "step_options.hpp"
#include "test_source.hpp"

class QueueWorker : public TestSource, public CaseRecord {
 public:
  using Clock = RedisLink::Clock;

  // The worker of run `identity`, whose whole list is `whole`, on the
  // server at `url`; it holds a test for `lease` at a time, and takes none
  // after `until`, when the run has a time limit. Its cases go to `file`
  // too, when it is not null.
  QueueWorker(const QueueUrl& url, const RunIdentity& identity, const std::vector<std::string>& whole,
              const CaseNames& caseNames, Seconds lease, JunitStream* file,
              std::optional<Clock::time_point> until);
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;
  ~QueueWorker() override;

  // Fills the queue with the list, or finds it there; before any test.
  Error join();

  bool take(bool mayWait, const BlockedStops& blocked) override;
  [[nodiscard]] bool mayHaveMore() const override { return !over_; }

  void add(const TestCase& testcase) override;
  [[nodiscard]] EarlierTry kept(const TestCase& testcase) const override { return keptTry(testcase); }

  // The tests this worker took, and their places in the whole list.
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  [[nodiscard]] const std::vector<std::size_t>& positions() const { return positions_; }

  // Stops renewing leases; call once the run has ended.
  void finish();

  // What went wrong with the queue, and made the run fail, if anything did.
  [[nodiscard]] const Error& failure() const { return failure_; }
  // Lines for the closing lines: results that came too late, and how many
  // tests the run has left.
  [[nodiscard]] std::vector<std::string> notes();

 private:
  struct Held {
    std::size_t position = 0;
    std::size_t takes = 0;
  };
  void renewing();
  void failed(const std::string& why);
  [[nodiscard]] std::chrono::milliseconds leaseMs() const;

  const std::vector<std::string>& whole_;
  const CaseNames& caseNames_;
  const RunIdentity& identity_;
  Seconds lease_;
  JunitStream* file_;
  std::optional<Clock::time_point> until_;
  const sigset_t* waitMask_ = nullptr;  // while the scheduler blocks the stops
  RedisLink link_;
  RunQueue queue_;
  std::vector<std::string> names_;
  std::vector<std::size_t> positions_;
  std::map<std::string, Held> byCase_;  // the tests taken and not recorded, by JUnit name
  bool over_ = false;
  Error failure_;
  std::vector<std::string> late_;

  // What the renewing thread shares with the worker, under `mutex_`.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::size_t> leased_;
  std::vector<std::string> lost_;  // tests whose lease another worker took
  Error renewFailure_;
  bool stopping_ = false;
  std::thread renewer_;
  QueueUrl url_;
};

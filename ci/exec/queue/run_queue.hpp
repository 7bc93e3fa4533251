#pragma once

// A run's queue on a Redis server, which any number of workers share: the
// first to come fills it with the run's list, once; each then takes the
// next test as a lease with a deadline, renews it while the test runs, and
// records the test's JUnit case. A test whose lease ran out goes to the
// next worker that asks; of two results for one test, the first recorded
// is kept. Each step is one script that the server runs whole, so two
// workers never take one lease.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "redis_link.hpp"
#include "run_identity.hpp"

// What a take came to.
struct Taken {
  enum class Kind {
    test,     // `position` is the worker's now
    waiting,  // every test left is leased; the first lease ends in `waitMs`
    done,     // every test has its result, or is leased... and none is left to take
  };
  Kind kind = Kind::done;
  std::size_t position = 0;
  std::size_t takes = 0;  // how many times the test was taken, this one too
  long long waitMs = 0;
};

class RunQueue {
 public:
  // The queue of run `identity` on the server of `link`, for `worker`.
  RunQueue(RedisLink& link, const RunIdentity& identity, std::string worker);

  // Fills the queue with the list, unless a worker already has: then the
  // list must be this one. Tries a lost server until `deadline`.
  Error join(RedisLink::Clock::time_point deadline);

  // Whether a worker has filled the queue yet (`filled`), and an error
  // when it holds another list than this one.
  Error sameList(bool& filled, RedisLink::Clock::time_point deadline);

  // Takes the next test, for `lease`.
  Error take(std::chrono::milliseconds lease, Taken& taken, RedisLink::Clock::time_point deadline);

  // Renews the leases of `positions`; puts those that are no longer this
  // worker's in `lost`.
  Error renew(const std::vector<std::size_t>& positions, std::chrono::milliseconds lease,
              std::vector<std::size_t>& lost, RedisLink::Clock::time_point deadline);

  // Records the case of the test at `position`; `kept` says whether it is
  // the test's result, or came after another's.
  Error record(std::size_t position, const std::string& xml, bool& kept,
               RedisLink::Clock::time_point deadline);

  // Records a case of the worker's own, of its update or its run, that
  // did not pass: the gate's verdict takes it in.
  Error recordRun(const std::string& xml, RedisLink::Clock::time_point deadline);
  // The workers' cases of their own.
  Error runCases(std::vector<std::string>& xml, RedisLink::Clock::time_point deadline);

  // How many tests of the run have a result.
  Error results(std::size_t& count, RedisLink::Clock::time_point deadline);

  // The cases recorded for `positions`, in order; an empty one for a test
  // with none.
  Error cases(const std::vector<std::size_t>& positions, std::vector<std::optional<std::string>>& xml,
              RedisLink::Clock::time_point deadline);

 private:
  [[nodiscard]] std::string key(const char* part) const;

  RedisLink& link_;
  const RunIdentity& identity_;
  std::string worker_;
  std::size_t takes_ = 0;     // this worker's takes so far, each one's token
  std::size_t runCases_ = 0;  // its own cases so far
};

#include "queue_worker.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <utility>

#include "escape.hpp"
#include "numbers.hpp"
#include "quiet_thread.hpp"
#include "stop_signals.hpp"
#include "verdict.hpp"

namespace {

// How many tests a worker takes at most: its lists never grow past the
// room they were given, so a test's name stays where the scheduler found it.
constexpr std::size_t roomBeyondTheList = 1'024;

// The worker's name in the queue: where it runs and its process.
std::string workerName() {
  std::array<char, 256> host{};
  (void)::gethostname(host.data(), host.size() - 1);
  return std::string(host.data()) + ":" + std::to_string(::getpid());
}

// `xml`, a testcase, with the property that says how many times its test
// was taken, after a lease that ran out.
std::string withTakes(std::string xml, std::size_t takes) {
  const std::string property = R"(<property name="taken" value=")" + std::to_string(takes) + R"("/>)";
  const std::size_t open = xml.find(">\n");
  if (open == std::string::npos) {
    return xml;
  }
  const std::string properties = "<properties>";
  if (xml.compare(open + 2, properties.size(), properties) == 0) {
    xml.insert(open + 2 + properties.size(), property);
  } else {
    xml.insert(open + 2, properties + property + "</properties>\n");
  }
  return xml;
}

}  // namespace

QueueWorker::QueueWorker(const QueueUrl& url, const RunIdentity& identity,
                         const std::vector<std::string>& whole, const CaseNames& caseNames, Seconds lease,
                         JunitStream* file, std::optional<Clock::time_point> until)
    : whole_(whole),
      caseNames_(caseNames),
      identity_(identity),
      lease_(std::move(lease)),
      file_(file),
      until_(until),
      link_(url, [this](std::chrono::milliseconds pause) { return pauseFor(pause, waitMask_); }),
      queue_(link_, identity, workerName()),
      url_(url) {
  names_.reserve(whole.size() + roomBeyondTheList);
  positions_.reserve(whole.size() + roomBeyondTheList);
}

QueueWorker::~QueueWorker() { finish(); }

std::chrono::milliseconds QueueWorker::leaseMs() const {
  return std::chrono::milliseconds(static_cast<long long>(lease_.value * 1'000));
}

Error QueueWorker::join() { return queue_.join(Clock::now() + leaseMs()); }

void QueueWorker::failed(const std::string& why) {
  if (!failure_) {
    failure_ = why;
  }
  over_ = true;
}

bool QueueWorker::take(bool mayWait, const BlockedStops& blocked) {
  if (over_) {
    return false;
  }
  {
    const std::lock_guard lock(mutex_);
    if (renewFailure_) {
      failed(*renewFailure_);
      return false;
    }
  }
  if (names_.size() == names_.capacity()) {
    failed("this worker took " + withCommas(names_.size()) + " tests, as many as it has room for");
    return false;
  }
  waitMask_ = blocked.waitMask();
  for (;;) {
    Taken taken;
    if (Error err = queue_.take(leaseMs(), taken, Clock::now() + leaseMs())) {
      failed(*err);
      return false;
    }
    if (taken.kind == Taken::Kind::done) {
      over_ = true;
      return false;
    }
    if (taken.kind == Taken::Kind::test) {
      names_.push_back(whole_[taken.position]);
      positions_.push_back(taken.position);
      byCase_[caseNames_.nameAt(taken.position, names_.back())] = {taken.position, taken.takes};
      const std::lock_guard lock(mutex_);
      leased_.push_back(taken.position);
      if (!renewer_.joinable()) {
        renewer_ = quietThread([this] { renewing(); });
        if (!renewer_.joinable()) {
          // Its lease would run out under the test: it is no one's.
          renewFailure_ = "cannot start the thread that renews its leases";
        }
      }
      return true;
    }
    // Every test left is another worker's for now: one whose lease runs
    // out may come back.
    if (!mayWait || (until_ && Clock::now() >= *until_)) {
      return false;
    }
    // Asked again soon: a lease ends early when its test's result comes.
    const auto pause = std::chrono::milliseconds(std::clamp<long long>(taken.waitMs + 5, 5, 50));
    if (!pauseFor(pause, blocked.waitMask())) {
      return false;
    }
  }
}

void QueueWorker::add(const TestCase& testcase) {
  // After a stop nothing more goes to the queue: a test that the stop
  // ended goes back to it once its lease runs out, for another worker.
  const bool stopped = stopSignal() != 0;
  const auto found = testcase.classname == "ci" ? byCase_.find(std::string(testcase.name)) : byCase_.end();
  if (found == byCase_.end()) {
    if (file_ != nullptr) {
      file_->add(testcase);
    }
    // The worker's update or run that did not pass makes the run's verdict
    // too: its tests ran against what the update left.
    const bool red = testcase.outcome == Outcome::failed || testcase.outcome == Outcome::error;
    if (testcase.classname != "ci" && red && !stopped && !failure_) {
      if (Error err = queue_.recordRun(caseXml(testcase), Clock::now() + leaseMs())) {
        failed("cannot record its own " + std::string(testcase.classname) + " case in the queue: " + *err);
      }
    }
    return;
  }
  const Held held = found->second;
  byCase_.erase(found);
  // A test this worker took and did not run (a stop, its time limit) goes
  // back to the queue once its lease runs out, for another worker to run.
  if ((testcase.outcome == Outcome::skipped && !testcase.ran) || stopped) {
    if (file_ != nullptr) {
      file_->add(testcase);
    }
    const std::lock_guard lock(mutex_);
    leased_.erase(std::remove(leased_.begin(), leased_.end(), held.position), leased_.end());
    return;
  }
  std::string xml = caseXml(testcase);
  if (held.takes > 1) {
    xml = withTakes(std::move(xml), held.takes);
  }
  if (file_ != nullptr) {
    file_->addXml(xml);
  }
  bool kept = false;
  if (Error err = queue_.record(held.position, xml, kept, Clock::now() + leaseMs())) {
    failed("cannot record " + shown(testcase.name) + " in the queue: " + *err);
  } else if (!kept) {
    late_.push_back(shown(testcase.name));
  }
  const std::lock_guard lock(mutex_);
  leased_.erase(std::remove(leased_.begin(), leased_.end(), held.position), leased_.end());
}

void QueueWorker::renewing() {
  RedisLink link(url_, [this](std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, pause, [this] { return stopping_; });
  });
  RunQueue queue(link, identity_, workerName());
  const auto every = std::max(leaseMs() / 3, std::chrono::milliseconds(10));
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
    if (leased_.empty()) {
      continue;
    }
    const std::vector<std::size_t> leased = leased_;
    lock.unlock();
    std::vector<std::size_t> lost;
    // A server lost for as long as the lease lasts has let it go anyway.
    Error err = queue.renew(leased, leaseMs(), lost, Clock::now() + leaseMs());
    lock.lock();
    if (err) {
      renewFailure_ = "cannot renew the leases of its tests: " + *err;
      continue;
    }
    for (const std::size_t position : lost) {
      // Its result may still be the first; the record says.
      leased_.erase(std::remove(leased_.begin(), leased_.end(), position), leased_.end());
    }
  }
}

void QueueWorker::finish() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (renewer_.joinable()) {
    renewer_.join();
  }
  const std::lock_guard lock(mutex_);
  if (renewFailure_ && !failure_) {
    failure_ = renewFailure_;
  }
}

std::vector<std::string> QueueWorker::notes() {
  std::vector<std::string> said;
  for (const std::string& name : late_) {
    said.push_back(name +
                   ": its lease ran out while it ran, and another worker's result came first and is the "
                   "run's; this one is not kept");
  }
  // After a stop the step asks the server nothing more: it ends.
  std::size_t results = 0;
  if (stopSignal() == 0 && !failure_ && !queue_.results(results, Clock::now() + leaseMs())) {
    const std::size_t left = identity_.names > results ? identity_.names - results : 0;
    said.push_back(left == 0 ? "the run's queue has every test's result"
                             : "the run has " + withCommas(left) + " of " + withCommas(identity_.names) +
                                   " tests without a result yet");
  }
  return said;
}

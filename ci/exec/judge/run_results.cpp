/*
 * Keeps the lists of slowest times short and in order as each time is noted, and sorts the other
 * lists by test index on request.
 */
#include "run_results.hpp"

#include <algorithm>

namespace {

constexpr std::size_t slowestKept = 10;

}  // namespace

namespace {

// Keeps `entry` among `kept`, the slowest first, if it is one of the
// slowest.
void keepSlowest(std::vector<TestTime>& kept, const TestTime& entry) {
  const auto slower = [](const TestTime& a, const TestTime& b) { return a.seconds > b.seconds; };
  // On a tie with the last entry of a full list, the test noted first stays.
  if (kept.size() == slowestKept && entry.seconds <= kept.back().seconds) {
    return;
  }
  // Equal times go in after those already there; the list may hold one too many until the pop
  // below.
  kept.insert(std::upper_bound(kept.begin(), kept.end(), entry, slower), entry);
  if (kept.size() > slowestKept) {
    kept.pop_back();
  }
}

}  // namespace

void RunResults::noteTime(double seconds, std::size_t index, bool wasSlow) {
  keepSlowest(slowest, {seconds, index});
  if (wasSlow) {
    keepSlowest(slow, {seconds, index});
  }
}

void RunResults::sort() {
  std::sort(notPassed.begin(), notPassed.end(),
            [](const NotPassed& a, const NotPassed& b) { return a.index < b.index; });
  std::sort(flaky.begin(), flaky.end(), [](const Flaky& a, const Flaky& b) { return a.index < b.index; });
  std::sort(leaky.begin(), leaky.end());
}

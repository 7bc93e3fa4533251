#include "run_results.hpp"

#include <algorithm>

namespace {

constexpr std::size_t slowestKept = 10;

}  // namespace

void RunResults::noteTime(double seconds, std::size_t index) {
  const auto slower = [](const TestTime& a, const TestTime& b) { return a.seconds > b.seconds; };
  if (slowest.size() == slowestKept && seconds <= slowest.back().seconds) {
    return;
  }
  const TestTime entry{seconds, index};
  slowest.insert(std::upper_bound(slowest.begin(), slowest.end(), entry, slower), entry);
  if (slowest.size() > slowestKept) {
    slowest.pop_back();
  }
}

void RunResults::sort() {
  std::sort(notPassed.begin(), notPassed.end(),
            [](const NotPassed& a, const NotPassed& b) { return a.index < b.index; });
  std::sort(flaky.begin(), flaky.end(), [](const Flaky& a, const Flaky& b) { return a.index < b.index; });
  std::sort(leaky.begin(), leaky.end());
}

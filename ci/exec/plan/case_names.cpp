#include "case_names.hpp"

#include <algorithm>
#include <cstdint>

#include "escape.hpp"
#include "junit_reader.hpp"

namespace {

std::string numbered(const std::string& name, std::size_t number) {
  return name + " (" + std::to_string(number) + ")";
}

}  // namespace

CaseNames::CaseNames(const std::vector<std::string>& names) {
  // The positions sorted by name, then by position: a name's repeats are
  // side by side, in the order given, and a literal name is found by a
  // binary search. 32 bits a name, where the list may hold a million.
  std::vector<std::uint32_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<std::uint32_t>(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&names](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  // Whether `candidate` is one of the names given.
  const auto given = [&names, &order](const std::string& candidate) {
    const auto at =
        std::lower_bound(order.begin(), order.end(), candidate,
                         [&names](std::uint32_t i, const std::string& c) { return names[i] < c; });
    return at != order.end() && names[*at] == candidate;
  };
  for (std::size_t first = 0; first < order.size();) {
    std::size_t end = first + 1;
    while (end < order.size() && names[order[end]] == names[order[first]]) {
      ++end;
    }
    std::size_t number = 1;
    for (std::size_t i = first + 1; i < end; ++i) {
      do {
        ++number;
      } while (given(numbered(names[order[i]], number)));
      numbers_.emplace_back(order[i], number);
    }
    first = end;
  }
  std::sort(numbers_.begin(), numbers_.end());
}

std::string CaseNames::nameAt(std::size_t position, const std::string& name) const {
  const auto found =
      std::lower_bound(numbers_.begin(), numbers_.end(), std::make_pair(position, std::size_t{0}));
  if (found == numbers_.end() || found->first != position) {
    return name;
  }
  return numbered(name, found->second);
}

std::string junitKey(std::string_view junitName) {
  std::string escaped;
  (void)appendShown(escaped, junitName, Shown::xmlAttribute);
  std::string key;
  (void)decodeXml(escaped, key);
  return key;
}

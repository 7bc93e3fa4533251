#pragma once

// Names for the JUnit file that tell every test of the list apart, the same
// in every shard of it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A name given again is numbered by how often it came in the whole list so
// far, before sharding: the second "a" is "a (2)", so three shards merged
// still hold each case once. A number that would make a name given
// literally ("a (2)" in the list itself) is passed over for the next free
// one. Holds a number only for the names given again.
class CaseNames {
 public:
  explicit CaseNames(const std::vector<std::string>& names);

  // The JUnit name of `name`, found at `position` in the whole list.
  [[nodiscard]] std::string nameAt(std::size_t position, const std::string& name) const;

 private:
  std::vector<std::pair<std::size_t, std::size_t>> numbers_;  // (position, number), by position
};

// How a JUnit name is found when a file is read again: as the step writes
// it, then read back by an XML parser (a byte that is not UTF-8 comes back
// as its \xNN escape).
std::string junitKey(std::string_view junitName);

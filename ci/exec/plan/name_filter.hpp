#pragma once

// Which names a run takes: POSIX extended regular expressions on a name's
// bytes, found anywhere in it unless anchored. A name is kept when it
// matches one of the filters (or there are none) and none of the
// exclusions.

#include <regex.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// One compiled expression.
class NamePattern {
 public:
  // Compiles `expression`; the result says why it is no expression.
  static Error compile(const std::string& expression, std::unique_ptr<NamePattern>& compiled);

  NamePattern(const NamePattern&) = delete;
  NamePattern& operator=(const NamePattern&) = delete;
  ~NamePattern() {
    if (compiled_) {
      ::regfree(&regex_);
    }
  }

  [[nodiscard]] bool matches(const std::string& name) const;
  [[nodiscard]] const std::string& expression() const { return expression_; }

 private:
  NamePattern() = default;
  regex_t regex_{};
  bool compiled_ = false;
  std::string expression_;
};

class NameFilter {
 public:
  // Compiles every filter and exclusion; the result names the first that
  // is no expression, by its option.
  Error compile(const std::vector<std::string>& filters, const std::vector<std::string>& exclusions);

  [[nodiscard]] bool any() const { return !filters_.empty() || !exclusions_.empty(); }
  [[nodiscard]] bool keeps(const std::string& name) const;
  // Keeps, in place and in order, the names it keeps.
  void apply(std::vector<std::string>& names) const;

 private:
  std::vector<std::unique_ptr<NamePattern>> filters_;
  std::vector<std::unique_ptr<NamePattern>> exclusions_;
};

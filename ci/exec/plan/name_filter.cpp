/*
 * Picks names by the expressions of --filter and --exclude. NamePattern owns one regex_t and is
 * handed out only once regcomp has accepted it, so matches needs no check of its own. NameFilter
 * holds two lists of patterns, which compile fills and keeps and apply only read; before compile
 * both are empty and no name is dropped.
 */
#include "name_filter.hpp"

#include <algorithm>
#include <array>
#include <tuple>

Error NamePattern::compile(const std::string& expression, std::unique_ptr<NamePattern>& compiled) {
  std::unique_ptr<NamePattern> pattern(new NamePattern());
  // REG_NOSUB: only whether it matches, which costs the least.
  const int failed = ::regcomp(&pattern->regex_, expression.c_str(), REG_EXTENDED | REG_NOSUB);
  if (failed != 0) {
    std::array<char, 256> why{};
    (void)::regerror(failed, &pattern->regex_, why.data(), why.size());
    return std::string(why.data());
  }
  // Set only after regcomp succeeded: the early return above destroys a pattern whose flag is
  // still false, and regfree must not run on it.
  pattern->compiled_ = true;
  pattern->expression_ = expression;
  compiled = std::move(pattern);
  return std::nullopt;
}

bool NamePattern::matches(const std::string& name) const {
  return ::regexec(&regex_, name.c_str(), 0, nullptr, 0) == 0;
}

Error NameFilter::compile(const std::vector<std::string>& filters,
                          const std::vector<std::string>& exclusions) {
  for (const auto& [option, expressions, into] :
       {std::tuple{"--filter", &filters, &filters_}, std::tuple{"--exclude", &exclusions, &exclusions_}}) {
    for (const std::string& expression : *expressions) {
      std::unique_ptr<NamePattern> compiled;
      if (Error err = NamePattern::compile(expression, compiled)) {
        return std::string(option) + " \"" + expression + "\" is no extended regular expression: " + *err;
      }
      into->push_back(std::move(compiled));
    }
  }
  return std::nullopt;
}

bool NameFilter::keeps(const std::string& name) const {
  const auto matching = [&name](const std::unique_ptr<NamePattern>& pattern) {
    return pattern->matches(name);
  };
  // any_of over no filters is false, so without the empty check a run with only exclusions would
  // keep nothing.
  return (filters_.empty() || std::any_of(filters_.begin(), filters_.end(), matching)) &&
         std::none_of(exclusions_.begin(), exclusions_.end(), matching);
}

void NameFilter::apply(std::vector<std::string>& names) const {
  if (any()) {
    std::erase_if(names, [this](const std::string& name) { return !keeps(name); });
  }
}

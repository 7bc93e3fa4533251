#pragma once

// A settings file for a run: TOML, in three kinds of table.
//
//     [defaults]          any option of the step, by its long name
//     timeout = 300
//     [[override]]        for the names its filter matches
//     filter = "^slow_"
//     timeout = 900
//     [[group]]           names that must not run more than max-at-once side by side
//     name = "container"
//     filter = "^restart_"
//     max-at-once = 1
//
// For its names, an override wins over [defaults], setting by setting, and
// of the overrides whose filters match a name, the first that has a
// setting gives it; an option on the command line wins over both.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "name_filter.hpp"
#include "step_options.hpp"

// What an override sets, each where it has it.
struct TestSettings {
  std::optional<Seconds> timeout;
  std::optional<Seconds> grace;
  std::optional<Seconds> leakTimeout;
  std::optional<Seconds> slow;
  std::optional<std::size_t> retries;
};

struct Override {
  std::unique_ptr<NamePattern> filter;
  TestSettings settings;
};

struct TestGroup {
  std::string name;
  std::unique_ptr<NamePattern> filter;
  std::size_t maxAtOnce = 1;
};

struct Settings {
  std::vector<Override> overrides;
  std::vector<TestGroup> groups;

  // What the overrides set for the test `name`.
  [[nodiscard]] TestSettings forTest(const std::string& name) const;
  // The places in `groups` of the groups whose filters match `name`.
  [[nodiscard]] std::vector<std::size_t> groupsOf(const std::string& name) const;
};

// Reads the settings file at `path`: its [defaults] go into `options`,
// but for the options its command line gave (for a gate, only those that
// say which names the run has), and its overrides and groups into
// `settings`. The result says what is wrong, as "PATH:LINE:COLUMN: why":
// TOML that does not parse, an unknown table or key, a bad value or
// regular expression.
Error readSettings(const std::string& path, StepOptions& options, Settings& settings);

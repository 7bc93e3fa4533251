#include "settings.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <functional>

// The library without exceptions: a parse gives a result that says what
// went wrong.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "fd.hpp"

namespace {

// A settings file is a few lines; one larger is no settings file.
constexpr std::size_t largestFile = std::size_t{64} << 10U;
// The parser recurses once for each level of an array, a table or a
// dotted key: the stack it runs on has room for every level that a file
// of that size can hold, whatever the caller's own stack limit.
constexpr std::size_t parserStack = std::size_t{64} << 20U;

void* runOnItsStack(void* job) {
  (*static_cast<std::function<void()>*>(job))();
  return nullptr;
}

// Runs `job` on a thread with a stack of its own, or, where none can be
// made, on this one. The parse and every use of what it made, to its
// destruction, which recurses as deep, belong in it.
void onParserStack(std::function<void()> job) {
  pthread_attr_t attributes;
  pthread_t thread;
  bool ran = false;
  if (::pthread_attr_init(&attributes) == 0) {
    // The thread takes no signal: the stops are the main thread's.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &saved);
    ran = ::pthread_attr_setstacksize(&attributes, parserStack) == 0 &&
          ::pthread_create(&thread, &attributes, runOnItsStack, &job) == 0;
    (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    (void)::pthread_attr_destroy(&attributes);
  }
  if (ran) {
    (void)::pthread_join(thread, nullptr);
  } else {
    job();
  }
}

Error readWhole(const std::string& path, std::string& text) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    return systemReason(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return std::string("not a regular file");
  }
  std::array<char, 16 << 10> chunk{};
  for (;;) {
    const ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
    if (count == 0) {
      return std::nullopt;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return systemReason(errno);
    }
    text.append(chunk.data(), static_cast<std::size_t>(count));
    if (text.size() > largestFile) {
      return std::string("larger than 64 KiB");
    }
  }
}

// Where in the file `node` is, for a line that says what is wrong with it.
std::string placeOf(const std::string& path, const toml::source_region& where) {
  return path + ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column) + ": ";
}

// The value of `node` as the command line would give it: a string as it
// is, a number in decimal, a boolean as true or false.
std::optional<std::string> textOf(const toml::node& node) {
  if (const auto* text = node.as_string()) {
    return text->get();
  }
  if (const auto* integer = node.as_integer()) {
    return std::to_string(integer->get());
  }
  if (const auto* number = node.as_floating_point()) {
    std::array<char, 64> digits{};
    const auto [end, failed] = std::to_chars(digits.begin(), digits.end(), number->get());
    return failed == std::errc() ? std::optional<std::string>(std::string(digits.begin(), end))
                                 : std::nullopt;
  }
  if (const auto* flag = node.as_boolean()) {
    return flag->get() ? "true" : "false";
  }
  return std::nullopt;
}

// The options a settings file sets for the whole run, and those of them a
// gate takes.
bool forTheRun(std::string_view option) {
  return option != "--settings" && option != "--gate" && option != "--list" && option != "--json";
}
bool shapesTheList(std::string_view option) {
  return option == "--filter" || option == "--exclude" || option == "--allow-empty" ||
         option == "--names-from" || option == "--run-id";
}

class Reader {
 public:
  Reader(const std::string& path, StepOptions& options, Settings& settings)
      : path_(path), options_(options), settings_(settings) {}

  Error read(const toml::table& file) {
    for (const auto& [key, node] : file) {
      Error err;
      if (key == "defaults" && node.is_table()) {
        err = defaults(*node.as_table());
      } else if (key == "override" && node.is_array_of_tables()) {
        for (const toml::node& table : *node.as_array()) {
          err = err ? err : override(*table.as_table());
        }
      } else if (key == "group" && node.is_array_of_tables()) {
        for (const toml::node& table : *node.as_array()) {
          err = err ? err : group(*table.as_table());
        }
      } else {
        err =
            at(node, "\"" + std::string(key.str()) + "\" is none of [defaults], [[override]] and [[group]]");
      }
      if (err) {
        return err;
      }
    }
    return std::nullopt;
  }

 private:
  [[nodiscard]] Error at(const toml::node& node, const std::string& why) const {
    return placeOf(path_, node.source()) + why;
  }

  // Each key of [defaults] is an option, set as the command line would
  // set it; a list of strings sets an option that adds up, once each.
  Error defaults(const toml::table& table) {
    for (const auto& [key, node] : table) {
      const std::string option = "--" + std::string(key.str());
      if (!forTheRun(option) || !isStepOption(option)) {
        return at(node, "\"" + std::string(key.str()) + "\" is no option a settings file sets");
      }
      const bool given =
          std::find(options_.given.begin(), options_.given.end(), option) != options_.given.end();
      if (given || (options_.gate && !shapesTheList(option))) {
        continue;
      }
      std::vector<const toml::node*> values;
      if (const auto* list = node.as_array();
          list != nullptr && (option == "--filter" || option == "--exclude")) {
        for (const toml::node& each : *list) {
          values.push_back(&each);
        }
      } else {
        values.push_back(&node);
      }
      for (const toml::node* value : values) {
        if (Error err = set(option, *value, options_)) {
          return err;
        }
      }
    }
    return std::nullopt;
  }

  // Sets `option` from `node` in `into`.
  Error set(const std::string& option, const toml::node& node, StepOptions& into) const {
    const std::optional<std::string> text = textOf(node);
    if (!text || (node.is_boolean() != isFlag(option))) {
      return at(node,
                option.substr(2) + (isFlag(option) ? " is true or false" : " takes a string or a number"));
    }
    if (Error err = setStepOption(option, *text, into)) {
      return at(node, *err);
    }
    return std::nullopt;
  }

  // A filter of a table: its key "filter", an expression.
  Error filterOf(const toml::table& table, std::unique_ptr<NamePattern>& filter) const {
    const toml::node* node = table.get("filter");
    if (node == nullptr || !node->is_string()) {
      return placeOf(path_, table.source()) + "a table with no filter = \"REGULAR EXPRESSION\"";
    }
    if (Error err = NamePattern::compile(node->as_string()->get(), filter)) {
      return at(*node,
                "filter \"" + node->as_string()->get() + "\" is no extended regular expression: " + *err);
    }
    return std::nullopt;
  }

  Error override(const toml::table& table) {
    Override made;
    if (Error err = filterOf(table, made.filter)) {
      return err;
    }
    for (const auto& [key, node] : table) {
      const std::string option = "--" + std::string(key.str());
      StepOptions scratch;
      if (key == "filter") {
        continue;
      }
      if (option != "--timeout" && option != "--timeout-grace" && option != "--leak-timeout" &&
          option != "--slow" && option != "--retries") {
        return at(
            node,
            "\"" + std::string(key.str()) +
                "\" is none of what an override sets: timeout, timeout-grace, leak-timeout, slow, retries");
      }
      if (Error err = set(option, node, scratch)) {
        return err;
      }
      // The command line wins over an override too: it is what the caller
      // asked of this run.
      if (std::find(options_.given.begin(), options_.given.end(), option) != options_.given.end()) {
        continue;
      }
      TestSettings& settings = made.settings;
      if (option == "--timeout") {
        settings.timeout = scratch.timeout;
      } else if (option == "--timeout-grace") {
        settings.grace = scratch.grace;
      } else if (option == "--leak-timeout") {
        settings.leakTimeout = scratch.leakTimeout;
      } else if (option == "--slow") {
        settings.slow = scratch.slow;
      } else {
        settings.retries = scratch.retries;
      }
    }
    settings_.overrides.push_back(std::move(made));
    return std::nullopt;
  }

  Error group(const toml::table& table) {
    TestGroup made;
    if (Error err = filterOf(table, made.filter)) {
      return err;
    }
    for (const auto& [key, node] : table) {
      if (key == "filter") {
        continue;
      }
      if (key == "name" && node.is_string()) {
        made.name = node.as_string()->get();
      } else if (key == "max-at-once" && node.is_integer() && node.as_integer()->get() >= 1) {
        made.maxAtOnce = static_cast<std::size_t>(node.as_integer()->get());
      } else if (key == "name" || key == "max-at-once") {
        return at(node, std::string(key.str()) +
                            (key == "name" ? " takes a string" : " takes a whole number, at least 1"));
      } else {
        return at(node, "\"" + std::string(key.str()) +
                            "\" is none of what a group has: name, filter, max-at-once");
      }
    }
    if (made.name.empty()) {
      return placeOf(path_, table.source()) + "a group with no name = \"NAME\"";
    }
    settings_.groups.push_back(std::move(made));
    return std::nullopt;
  }

  // Whether `option` is one of the step's options.
  static bool isStepOption(const std::string& option) {
    StepOptions scratch;
    const Error err = setStepOption(option, isFlag(option) ? "true" : "", scratch);
    return !err || err->rfind("unknown option", 0) != 0;
  }

  const std::string& path_;
  StepOptions& options_;
  Settings& settings_;
};

}  // namespace

TestSettings Settings::forTest(const std::string& name) const {
  TestSettings found;
  for (const Override& each : overrides) {
    if (!each.filter->matches(name)) {
      continue;
    }
    const TestSettings& set = each.settings;
    found.timeout = found.timeout ? found.timeout : set.timeout;
    found.grace = found.grace ? found.grace : set.grace;
    found.leakTimeout = found.leakTimeout ? found.leakTimeout : set.leakTimeout;
    found.slow = found.slow ? found.slow : set.slow;
    found.retries = found.retries ? found.retries : set.retries;
  }
  return found;
}

std::vector<std::size_t> Settings::groupsOf(const std::string& name) const {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].filter->matches(name)) {
      found.push_back(i);
    }
  }
  return found;
}

Error readSettings(const std::string& path, StepOptions& options, Settings& settings) {
  std::string text;
  if (Error err = readWhole(path, text)) {
    return path + ": " + *err;
  }
  Error err;
  onParserStack([&] {
    toml::parse_result parsed = toml::parse(text, path);
    if (!parsed) {
      const toml::parse_error& error = parsed.error();
      err = placeOf(path, error.source()) + std::string(error.description());
      return;
    }
    err = Reader(path, options, settings).read(parsed.table());
  });
  return err;
}

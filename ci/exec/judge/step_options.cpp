#include "step_options.hpp"

#include <charconv>
#include <limits>

namespace {

// A decimal number with no sign, no spaces and nothing after it.
bool readNumber(std::string_view text, std::size_t& number) {
  if (text.empty() || text.size() > 9) {
    return false;
  }
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  return failed == std::errc() && end == text.data() + text.size();
}

}  // namespace

Error readShard(std::string_view text, Shard& shard) {
  const std::size_t slash = text.find('/');
  Shard read;
  if (slash == std::string_view::npos || !readNumber(text.substr(0, slash), read.index) ||
      !readNumber(text.substr(slash + 1), read.count)) {
    return "--shard takes K/N, two whole numbers such as 2/5, not \"" + std::string(text) + "\"";
  }
  if (read.count < 1 || read.index < 1 || read.index > read.count) {
    return "--shard K/N needs 1 <= K <= N, not " + std::string(text);
  }
  shard = read;
  return std::nullopt;
}

Error readStepOptions(std::span<const char* const> args, StepOptions& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      options.driverArgs = args.subspan(i + 1);
      return std::nullopt;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return std::nullopt;
    }
    // Each option takes a value, as the next argument or after "=".
    const std::size_t equals = arg.find('=');
    const std::string_view option = arg.substr(0, equals);
    if (option != "--pass-word" && option != "--report" && option != "--junit" && option != "--shard") {
      return "unknown option \"" + std::string(arg) + "\"; the driver's arguments come after --";
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::string(option) + " needs a value";
    }
    if (option == "--pass-word") {
      if (value.empty()) {
        return "--pass-word needs a word that is not empty";
      }
      options.passWord = value;
    } else if (option == "--shard") {
      if (Error err = readShard(value, options.shard)) {
        return err;
      }
    } else if (value.empty()) {
      return std::string(option) + " needs a file name that is not empty";
    } else {
      (option == "--report" ? options.report : options.junit) = std::string(value);
    }
  }
  return "the driver's arguments must follow --, even when there are none";
}

std::vector<std::string> namesOf(const std::vector<std::string>& names, Shard shard) {
  std::vector<std::string> mine;
  for (std::size_t i = shard.index - 1; i < names.size(); i += shard.count) {
    mine.push_back(names[i]);
  }
  return mine;
}

/*
 * Turns the step's argument list into StepOptions and cuts the list of names down to one shard.
 * readStepOptions walks the arguments once, checks each value as it is met and stops at the first
 * error, at a help option or at "--". Shard values go through readShard, whose 1-based result
 * keepShard then relies on. An error leaves in place the options read before it.
 */
#include "step_options.hpp"

#include <array>
#include <charconv>

namespace {

enum class Number { read, notANumber, tooLarge };

// A decimal number with no sign, no spaces and nothing after it.
Number readNumber(std::string_view text, std::size_t& number) {
  // from_chars alone would read "2x" as 2. With everything but digits turned away first, the one
  // failure left for it is a number that does not fit.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Number::notANumber;
  }
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  return failed == std::errc() ? Number::read : Number::tooLarge;
}

// The position here is also the option's position in `given`. A new option needs its own branch in
// readStepOptions as well, since the last branch there takes whatever is not --report as --junit.
constexpr std::array<std::string_view, 4> valued{"--pass-word", "--report", "--junit", "--shard"};

// A pass word is compared with the output's first word, which ends at the
// first space, tab, CR or line feed: a word holding one could never match.
Error checkPassWord(std::string_view word) {
  if (word.empty()) {
    return "--pass-word needs a word that is not empty";
  }
  if (word.find_first_of(" \t\r\n") != std::string_view::npos) {
    return "--pass-word takes one word, with no space, tab, CR or line feed: the first word of a test's "
           "output ends at the first of them";
  }
  return std::nullopt;
}

}  // namespace

Error readShard(std::string_view text, Shard& shard) {
  // The first slash divides the text, so "2/5/7" leaves "5/7" as the count, which is not a number.
  const std::size_t slash = text.find('/');
  Shard read;
  const Number index =
      slash == std::string_view::npos ? Number::notANumber : readNumber(text.substr(0, slash), read.index);
  const Number count =
      slash == std::string_view::npos ? Number::notANumber : readNumber(text.substr(slash + 1), read.count);
  if (index == Number::notANumber || count == Number::notANumber) {
    return "--shard takes K/N, two whole numbers such as 2/5, not \"" + std::string(text) + "\"";
  }
  if (index == Number::tooLarge || count == Number::tooLarge) {
    return "--shard " + std::string(text) + ": the number is too large";
  }
  if (read.count < 1 || read.index < 1 || read.index > read.count) {
    return "--shard K/N needs 1 <= K <= N, not " + std::string(text);
  }
  // Set only once every check has passed, so a failed read leaves the caller's shard as it was.
  shard = read;
  return std::nullopt;
}

Error readStepOptions(std::span<const char* const> args, StepOptions& options) {
  std::array<bool, valued.size()> given{};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      // A view into `args`, not a copy: the caller's array must outlive the options.
      options.driverArgs = args.subspan(i + 1);
      return std::nullopt;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return std::nullopt;
    }
    // Each option takes a value, as the next argument or after "=".
    const std::size_t equals = arg.find('=');
    // Without "=", `equals` is npos and substr gives the whole argument.
    const std::string_view option = arg.substr(0, equals);
    std::size_t which = 0;
    while (which < valued.size() && valued[which] != option) {
      ++which;
    }
    if (which == valued.size()) {
      return "unknown option \"" + std::string(arg) + "\"; the driver's arguments come after --";
    }
    if (given[which]) {
      return std::string(option) + " is given twice";
    }
    given[which] = true;
    std::string_view value;
    if (equals != std::string_view::npos) {
      // Only the first "=" divides, so "--report=a=b" names the file "a=b".
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Steps past the value, which is taken as it stands even if it starts with dashes.
      value = args[++i];
    } else {
      return std::string(option) + " needs a value";
    }
    if (option == "--pass-word") {
      if (Error err = checkPassWord(value)) {
        return err;
      }
      options.passWord = value;
    } else if (option == "--shard") {
      Shard shard;
      if (Error err = readShard(value, shard)) {
        return err;
      }
      options.shard = shard;
    } else if (value.empty()) {
      return std::string(option) + " needs a file name that is not empty";
    } else {
      (option == "--report" ? options.report : options.junit) = std::string(value);
    }
  }
  return "the driver's arguments must follow --, even when there are none";
}

// Needs 1 <= shard.index. With 12 names, shard 2/5 keeps positions 1, 6 and 11; a shard whose
// first position is past the end empties the list.
std::vector<std::size_t> keepShard(std::vector<std::string>& names, Shard shard) {
  std::vector<std::size_t> positions;
  std::size_t kept = 0;
  // Counting the slices rather than stepping the position by N, which could
  // pass the largest size_t for a huge N.
  for (std::size_t position = shard.index - 1; position < names.size();) {
    // A name already in its place is left alone, as moving a string onto itself may lose its text.
    if (kept != position) {
      names[kept] = std::move(names[position]);
    }
    ++kept;
    positions.push_back(position);
    // `position` is below the size here, so the subtraction cannot wrap. At 11 of 12 names, 1 <= 5
    // ends the loop.
    if (names.size() - position <= shard.count) {
      break;
    }
    position += shard.count;
  }
  names.resize(kept);
  return positions;
}

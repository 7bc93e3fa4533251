/*
 * Turns command line arguments and the values of a settings file into a StepOptions, and works out
 * which names a shard takes by position. readStepOptions splits each argument into option and
 * value, records the option in given and passes both to setStepOption, which parses the value and
 * fills the field; a settings file goes through that same function. checkStepOptions then judges
 * the options together. roundRobin lists one shard's positions, and keepPositions cuts the names
 * down to them.
 */
#include "step_options.hpp"

#include "run_identity.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

enum class Number { read, notANumber, tooLarge };

// A decimal number with no sign, no spaces and nothing after it.
Number readNumber(std::string_view text, std::size_t& number) {
  // With anything but digits refused here, the one way from_chars can still fail is a number past
  // size_t, hence tooLarge below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Number::notANumber;
  }
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  return failed == std::errc() ? Number::read : Number::tooLarge;
}

// The longest time a limit may be: a year, far beyond any CI job, and
// small enough for every clock.
constexpr double longestLimit = 366.0 * 24 * 3600;

// A time in seconds: digits, with a decimal point and more digits after it
// when wanted.
Error readSeconds(std::string_view option, std::string_view text, bool zeroAllowed, Seconds& seconds) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  // Without a point the part after it counts as "0", so that "30" passes the same test as "2.5".
  // ".5" passes as well, its whole part empty with the point at 0; "5." has an empty part and is
  // refused.
  const std::string_view part =
      point == std::string_view::npos ? std::string_view("0") : text.substr(point + 1);
  // Checked by hand because from_chars for a double also reads a minus sign, an exponent, inf and
  // nan, and stops without an error at trailing text.
  const bool digits = !text.empty() && whole.find_first_not_of("0123456789") == std::string_view::npos &&
                      !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos &&
                      (!whole.empty() || point == 0);
  double value = 0;
  if (!digits || std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return std::string(option) + " takes a number of seconds such as 30 or 2.5, not \"" + std::string(text) +
           "\"";
  }
  if (value > longestLimit) {
    return std::string(option) + " " + std::string(text) + ": more than a year";
  }
  if (value <= 0 && !zeroAllowed) {
    return std::string(option) + " needs more than 0 seconds";
  }
  seconds = {std::string(text), value};
  return std::nullopt;
}

// A count: a whole number, at least `least`.
Error readCount(std::string_view option, std::string_view text, std::size_t least, std::size_t& count) {
  const Number read = readNumber(text, count);
  if (read == Number::notANumber) {
    return std::string(option) + " takes a whole number, not \"" + std::string(text) + "\"";
  }
  if (read == Number::tooLarge) {
    return std::string(option) + " " + std::string(text) + ": the number is too large";
  }
  if (count < least) {
    return std::string(option) + " needs at least " + std::to_string(least);
  }
  return std::nullopt;
}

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

// The options that take a value, then those that take none.
constexpr std::array<std::string_view, 22> valued{
    "--pass-word",     "--report",       "--junit",   "--markdown",    "--names-from", "--shard",
    "--timings",       "--jobs",         "--timeout", "--run-timeout", "--retries",    "--max-fail",
    "--timeout-grace", "--leak-timeout", "--run-id",  "--gate",        "--slow",       "--filter",
    "--exclude",       "--settings",     "--queue",   "--lease"};
constexpr std::array<std::string_view, 5> flags{"--flaky-fails", "--leak-fails", "--allow-empty", "--list",
                                                "--json"};

// The options that may be given more than once, each time adding to the last.
bool addsUp(std::string_view option) { return option == "--filter" || option == "--exclude"; }

bool known(std::string_view option) {
  return std::find(valued.begin(), valued.end(), option) != valued.end() || isFlag(option);
}

// The options a gate takes: it runs no test, and these say what list it
// checks and what it writes.
constexpr std::array<std::string_view, 10> gateOptions{
    "--gate",   "--junit",   "--markdown",    "--names-from", "--run-id",
    "--filter", "--exclude", "--allow-empty", "--settings",   "--run-timeout"};

Error setFlag(std::string_view option, std::string_view value, StepOptions& options) {
  if (value != "true" && value != "false") {
    return std::string(option) + " is on or off: true or false, not \"" + std::string(value) + "\"";
  }
  // json is the arm left over: a new flag needs an arm of its own here, or it would set json.
  const bool on = value == "true";
  (option == "--flaky-fails"   ? options.flakyFails
   : option == "--leak-fails"  ? options.leakFails
   : option == "--allow-empty" ? options.allowEmpty
   : option == "--list"        ? options.list
                               : options.json) = on;
  return std::nullopt;
}

}  // namespace

bool isFlag(std::string_view option) { return std::find(flags.begin(), flags.end(), option) != flags.end(); }

// Fills the fields but does not touch given. A second call for the same option overwrites the
// first, or appends for the options that add up; spotting repeats is left to the caller.
Error setStepOption(std::string_view option, std::string_view value, StepOptions& options) {
  // The start of this message matters: isStepOption in settings.cpp takes "unknown option" to mean
  // there is no such option, and any other error to mean a known one with a bad value.
  if (!known(option)) {
    return "unknown option \"" + std::string(option) + "\"";
  }
  if (isFlag(option)) {
    return setFlag(option, value, options);
  }
  if (option == "--pass-word") {
    if (Error err = checkPassWord(value)) {
      return err;
    }
    options.passWord = value;
    return std::nullopt;
  }
  if (option == "--shard") {
    Shard shard;
    if (Error err = readShard(value, shard)) {
      return err;
    }
    options.shard = shard;
    return std::nullopt;
  }
  if (option == "--timeout" || option == "--run-timeout" || option == "--timeout-grace" ||
      option == "--leak-timeout" || option == "--slow" || option == "--lease") {
    Seconds seconds;
    const bool zeroAllowed = option == "--timeout-grace" || option == "--leak-timeout";
    if (Error err = readSeconds(option, value, zeroAllowed, seconds)) {
      return err;
    }
    if (option == "--timeout") {
      options.timeout = seconds;
    } else if (option == "--run-timeout") {
      options.runTimeout = seconds;
    } else if (option == "--timeout-grace") {
      options.grace = seconds;
    } else if (option == "--slow") {
      options.slow = seconds;
    } else if (option == "--lease") {
      options.lease = seconds;
    } else {
      options.leakTimeout = seconds;
    }
    return std::nullopt;
  }
  if (option == "--jobs") {
    if (value == "auto") {
      options.jobsAuto = true;
      return std::nullopt;
    }
    std::size_t count = 0;
    if (Error err = readCount(option, value, 1, count)) {
      // readCount knows nothing of auto, so its message for text that is no number is found by its
      // words and replaced. Rewording it there would bring the plain message back here.
      return err->find("whole number") != std::string::npos
                 ? "--jobs takes a whole number or auto, not \"" + std::string(value) + "\""
                 : err;
    }
    if (count > mostJobs) {
      return "--jobs " + std::string(value) + ": at most " + std::to_string(mostJobs);
    }
    options.jobs = count;
    return std::nullopt;
  }
  if (option == "--retries" || option == "--max-fail") {
    std::size_t count = 0;
    if (Error err = readCount(option, value, option == "--max-fail" ? 1 : 0, count)) {
      return err;
    }
    if (option == "--retries") {
      options.retries = count;
    } else {
      options.maxFail = count;
    }
    return std::nullopt;
  }
  if (addsUp(option)) {
    (option == "--filter" ? options.filters : options.exclusions).emplace_back(value);
    return std::nullopt;
  }
  // What is left takes its text as it is. namesFrom is the last arm below, so a new option in
  // valued with no branch above and no arm there would overwrite it.
  if (value.empty()) {
    return std::string(option) + (option == "--run-id" ? " needs an id" : " needs a file name") +
           " that is not empty";
  }
  (option == "--report"     ? options.report
   : option == "--timings"  ? options.timings
   : option == "--junit"    ? options.junit
   : option == "--markdown" ? options.markdown
   : option == "--run-id"   ? options.runId
   : option == "--gate"     ? options.gate
   : option == "--settings" ? options.settings
   : option == "--queue"    ? options.queue
                            : options.namesFrom) = std::string(value);
  return std::nullopt;
}

// Judges combinations, which no single setStepOption call can see, so it has to run after the
// fields are filled. The first conflict found is the one reported.
Error checkStepOptions(const StepOptions& options) {
  if (options.gate) {
    // This asks what the command line named, not which fields are set, so defaults and values from
    // a settings file do not trip it.
    for (const std::string& option : options.given) {
      if (std::find(gateOptions.begin(), gateOptions.end(), option) == gateOptions.end()) {
        return option + " has no use with --gate, which runs no test";
      }
    }
  }
  if ((options.queue ||
       (options.gate && (options.gate->starts_with("redis://") || options.gate->starts_with("unix://")))) &&
      runIdOf(options.runId).empty()) {
    return "a queue is the queue of one run: give its id, --run-id ID, or run where CI_PIPELINE_ID or "
           "GITHUB_RUN_ID says it";
  }
  if (options.runTimeout && options.gate && !options.gate->starts_with("redis://") &&
      !options.gate->starts_with("unix://")) {
    return "--run-timeout has no use with --gate over a folder, which waits for nothing";
  }
  if (options.queue && options.lease.value < 0.1) {
    return "--lease " + options.lease.text +
           ": a lease of less than 0.1 s would end before a test could start";
  }
  if (options.queue && (options.shard || options.timings)) {
    return std::string(options.shard ? "--shard" : "--timings") +
           " has no use with --queue, whose workers take the names as they go";
  }
  if (options.queue && options.list) {
    return "--list has no use with --queue, whose workers take the names as they go";
  }
  // Comes after the queue checks, so that --timings with --queue gets the message about the queue
  // and not a hint at --shard, which --queue refuses too.
  if (options.timings && !options.shard) {
    return "--timings balances the shards of --shard K/N, which is not given";
  }
  if (options.json && !options.list) {
    return "--json says how --list writes, and --list is not given";
  }
  if (options.list && options.gate) {
    return "--list has no use with --gate, which runs no test";
  }
  return std::nullopt;
}

std::string_view stepVersion() { return STEP_VERSION; }

Error readShard(std::string_view text, Shard& shard) {
  const std::size_t slash = text.find('/');
  Shard read;
  // Without a slash both halves count as no number. "2/5" gives index 2 and count 5; in "2/5/1"
  // the second half is "5/1", which is refused.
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
  // roundRobin relies on these bounds: it subtracts 1 from the index and steps by the count.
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
      // The rest is left unread, so later mistakes go unreported and driverArgs is not set;
      // --version does the same.
      options.help = true;
      return std::nullopt;
    }
    if (arg == "--version") {
      options.version = true;
      return std::nullopt;
    }
    // An option takes a value as the next argument or after "=".
    const std::size_t equals = arg.find('=');
    // Cut at the first "=", so "--filter=a=b" is the option --filter with the value "a=b". With no
    // "=", substr takes the whole argument.
    const std::string_view option = arg.substr(0, equals);
    if (!known(option)) {
      return "unknown option \"" + std::string(arg) + "\"; the driver's arguments come after --";
    }
    // given holds each option once, even when --filter comes three times; readSettings looks there
    // to let the command line win.
    const bool again = std::find(options.given.begin(), options.given.end(), option) != options.given.end();
    if (again && !addsUp(option)) {
      return std::string(option) + " is given twice";
    }
    if (!again) {
      options.given.emplace_back(option);
    }
    std::string_view value = "true";
    if (isFlag(option)) {
      // Here a flag can only be turned on; the false that setFlag accepts serves a settings file.
      if (equals != std::string_view::npos) {
        return std::string(option) + " takes no value";
      }
    } else if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even --, and ++i keeps the loop from
      // reading it as an option.
      value = args[++i];
    } else {
      return std::string(option) + " needs a value";
    }
    if (Error err = setStepOption(option, value, options)) {
      return err;
    }
  }
  return "the driver's arguments must follow --, even when there are none";
}

// Takes every shard.count-th position from shard.index - 1 on. With 7 names, shard 2/3 gives 1 and
// 4: at 4, 7 - 4 = 3 is no more than 3, so the loop ends. An index past count gives an empty list.
// Index and count must be at least 1, as readShard ensures.
std::vector<std::size_t> roundRobin(std::size_t count, Shard shard) {
  std::vector<std::size_t> positions;
  // Counting the slices rather than stepping the position by N, which could
  // pass the largest size_t for a huge N.
  for (std::size_t position = shard.index - 1; position < count;) {
    positions.push_back(position);
    if (count - position <= shard.count) {
      break;
    }
    position += shard.count;
  }
  return positions;
}

// Moves the kept names to the front and cuts off the rest. positions must ascend without repeats
// and stay below names.size(): then kept never passes position, and no name is overwritten before
// it is moved. From a, b, c, d, e the positions 1 and 4 leave b, e.
void keepPositions(std::vector<std::string>& names, const std::vector<std::size_t>& positions) {
  std::size_t kept = 0;
  for (const std::size_t position : positions) {
    // Skips moving a string onto itself, which could leave it with any content.
    if (kept != position) {
      names[kept] = std::move(names[position]);
    }
    ++kept;
  }
  names.resize(kept);
}

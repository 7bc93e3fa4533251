/*
 * Counts the tests of a run and paints the counts as one line on standard error, over and over in
 * the same place. decided() and running() only change numbers; draw() alone shows them, at its own
 * pace. Before other text goes to that terminal, erase() clears the line, and a later draw()
 * brings it back.
 */
#include "progress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "report_line.hpp"
#include "step_summary.hpp"

namespace {

constexpr std::chrono::milliseconds redraw{250};

// The time since the start as a clock shows it: 0:12, 4:12, 1:04:12.
std::string clockOf(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  std::array<char, 32> text{};
  // Hours appear only once needed: 3599 s gives 59:59, 3600 s gives 1:00:00.
  if (seconds < 3600) {
    (void)std::snprintf(text.data(), text.size(), "%lld:%02lld", static_cast<long long>(seconds / 60),
                        static_cast<long long>(seconds % 60));
  } else {
    (void)std::snprintf(text.data(), text.size(), "%lld:%02lld:%02lld",
                        static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                        static_cast<long long>(seconds % 60));
  }
  return text.data();
}

// Whether standard output and standard error are one terminal.
bool sameTerminal() {
  struct stat out {};
  struct stat err {};
  // Only standard output is asked whether it is a terminal: an equal device number then makes
  // standard error the same one.
  return ::isatty(STDOUT_FILENO) == 1 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         ::fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

void writeError(std::string_view text) {
  std::array<iovec, 1> piece{pieceOf(text)};
  (void)writeFully(STDERR_FILENO, piece);
}

}  // namespace

bool Progress::wanted() { return ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::size_t total, Clock::time_point started)
    : total_(total), started_(started), shared_(sameTerminal()) {}

void Progress::decided(bool passed) {
  ++done_;
  failed_ += passed ? 0 : 1;
}

std::string Progress::text() const {
  return "[" + withCommas(done_) + "/" + withCommas(total_) + "] " + withCommas(failed_) + " failed, " +
         withCommas(running_) + " running, " + clockOf(Clock::now() - started_);
}

void Progress::draw() {
  const Clock::time_point now = Clock::now();
  if (now - drawn_ < redraw) {
    return;
  }
  std::string line = text();
  // After erase() even an unchanged text must be drawn again, so equality counts only while the
  // line is shown.
  if (shown_ && line == last_) {
    return;
  }
  drawn_ = now;
  last_ = line;
  shown_ = true;
  // At the line's start, then the line, and the rest of the old one cleared.
  writeError("\r" + line + "\x1b[K");
}

void Progress::erase() {
  if (shown_) {
    writeError("\r\x1b[K");
    shown_ = false;
  }
}

std::chrono::milliseconds Progress::untilNext() const {
  // At 3.4 s this gives 600 ms, up to the next full second; at 3.9 s the 100 ms left are raised to
  // 250, as draw() may refuse sooner.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  return std::max(redraw, std::chrono::milliseconds(1000) - since % 1000);
}

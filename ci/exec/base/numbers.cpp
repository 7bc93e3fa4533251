/*
 * Turns counts, seconds and clock times into text; only isoTime keeps state between calls, the
 * last second it formatted and its text.
 */
#include "numbers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

std::string withCommas(std::size_t number) {
  std::string digits = std::to_string(number);
  // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567, then
  // 1,234,567.
  for (std::size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, 1, ',');
  }
  return digits;
}

std::string duration(double seconds) {
  std::array<char, 64> text{};
  // From 0.9995 on, three decimals would round to "1.000 s", so 0.9996 takes the next form, "1.0
  // s".
  if (seconds < 0.9995) {
    (void)std::snprintf(text.data(), text.size(), "%.3f s", std::max(seconds, 0.0));
    return text.data();
  }
  if (seconds < 59.95) {
    (void)std::snprintf(text.data(), text.size(), "%.1f s", seconds);
    return text.data();
  }
  // Rounded before it is split, so the seconds never show as 60: 119.7 becomes 120, "2 m 0 s".
  const auto whole = static_cast<unsigned long long>(std::llround(seconds));
  if (whole < 3600) {
    (void)std::snprintf(text.data(), text.size(), "%llu m %llu s", whole / 60, whole % 60);
  } else {
    (void)std::snprintf(text.data(), text.size(), "%llu h %llu m %llu s", whole / 3600, whole / 60 % 60,
                        whole % 60);
  }
  return text.data();
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  // Tests that start within one second share its text: formatting a time
  // costs more than a tiny test's run.
  static std::time_t formatted = -1;
  // No lock guards this pair, so calls must not overlap.
  static std::string text;
  const std::time_t since = std::chrono::system_clock::to_time_t(time);
  if (since == formatted) {
    return text;
  }
  std::tm parts{};
  std::array<char, 32> written{};
  if (::gmtime_r(&since, &parts) == nullptr ||
      std::strftime(written.data(), written.size(), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "1970-01-01T00:00:00Z";
  }
  formatted = since;
  text = written.data();
  return text;
}

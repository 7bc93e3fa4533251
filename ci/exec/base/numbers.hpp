#pragma once

// Numbers and durations as the CI step's lines show them to a person.

#include <chrono>
#include <cstddef>
#include <string>

// `number` with a comma between each group of three digits: 1,998.
std::string withCommas(std::size_t number);

// A duration as a person reads it: "0.042 s", "12.3 s", "4 m 12 s",
// "1 h 0 m 5 s".
std::string duration(double seconds);

// `time` as ISO 8601 in UTC, to the second: 2026-12-21T11:40:00Z.
std::string isoTime(std::chrono::system_clock::time_point time);

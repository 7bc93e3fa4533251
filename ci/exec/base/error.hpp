#pragma once

// Failures as values, and the texts that describe them.

#include <optional>
#include <string>
#include <string_view>

// The outcome of an operation: absent on success, otherwise a message that
// the caller prints.
using Error = std::optional<std::string>;

// The C library's description of `errnum`, as strerror gives it.
std::string systemReason(int errnum);

// `text` with its first letter in lower case, unless its first word is an
// abbreviation written in capitals ("CPU time limit exceeded", "I/O possible").
std::string lowerFirst(std::string_view text);

// `text` as a double-quoted string literal: quotes and backslashes escaped,
// control bytes written as \n, \t or \xNN.
std::string quoted(std::string_view text);

// The error of a program that could not be started:
// exec: "NAME": DETAIL
std::string execError(std::string_view name, std::string_view detail);

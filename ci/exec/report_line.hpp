#pragma once

// The driver's report lines, and writes that go out whole.

#include <sys/uio.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// One line of the driver's report: operands joined by single spaces and
// ended by a line feed. The line points at its operands' bytes rather than
// copying them, so they must outlive it, and it goes out in one writev.
class ReportLine {
 public:
  ReportLine() { pieces_.reserve(8); }

  // Adds one operand made of `parts` written back to back.
  ReportLine& add(std::initializer_list<std::string_view> parts);
  ReportLine& add(std::string_view text) { return add({text}); }
  // Adds an error operand: its message, or "<nil>" when there is none.
  ReportLine& addError(const Error& err);

  // Writes the whole line to `fd`; the result says why that failed.
  [[nodiscard]] Error writeTo(int fd);

 private:
  std::vector<iovec> pieces_;
};

// A list operand: "[", the items joined by single spaces, "]".
std::string renderList(const std::vector<std::string>& items);

// A piece of a write that points at `text`'s bytes.
iovec pieceOf(std::string_view text);

// Writes every byte of `pieces` to `fd`, resuming after partial writes and
// waiting while a non-blocking `fd` is full. `pieces` is used up on the way.
// Returns 0, or the errno of the write that failed; it allocates nothing, so
// it can run while memory is short. Once a stop signal has arrived it goes
// on for as long as the reader takes bytes, and gives up with EINTR when the
// reader has taken none for a whole grace (see stop_grace.hpp), leaving the
// rest unwritten.
int writeFully(int fd, std::span<iovec> pieces);

// writeFully with the failure described in words.
Error writeAll(int fd, std::span<iovec> pieces);

// Whether `err`, from writeAll, is a write that a stop signal cut short: the
// run then ends by that signal, with no text of its own.
bool cutShortByStop(const Error& err);

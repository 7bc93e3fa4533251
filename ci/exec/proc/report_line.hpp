#pragma once

// The driver's report lines, and writes that go out whole.

#include <sys/uio.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// Where the report goes: standard output, and for the CI step a copy of
// every byte in a file of its own.
struct Report {
  int fd = -1;
  int copyFd = -1;    // the file that gets a copy, or -1 for none
  int copyErrno = 0;  // errno of the first write to copyFd that failed; no copy is written after it
};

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

  // Writes the whole line to `report`; the result says why the write to
  // its standard output failed.
  [[nodiscard]] Error writeTo(Report& report);
  [[nodiscard]] Error writeTo(int fd) {
    Report report{fd};
    return writeTo(report);
  }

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

// Writes every byte of `pieces` to the copy, when `report` has one and it
// has not failed, then to its standard output, as writeFully does. A failed
// copy is kept in `report` and does not stop the write. Returns 0 or the
// errno of the write to standard output that failed.
int writeReport(Report& report, std::span<iovec> pieces);

// Sends the first `count` bytes of the regular file `file` to `fd` as
// writeFully writes bytes: the kernel copies them, never this process;
// where it cannot write `fd` so, they go through a buffer. Returns 0 or the
// errno of the call that failed.
int sendFully(int fd, int file, std::size_t count);

// sendFully to the copy, when `report` has one and it has not failed, then
// to its standard output, as writeReport does.
int sendReport(Report& report, int file, std::size_t count);

// writeReport with the failure described in words.
Error writeReportAll(Report& report, std::span<iovec> pieces);

// Whether `err`, from writeAll, is a write that a stop signal cut short: the
// run then ends by that signal, with no text of its own.
bool cutShortByStop(const Error& err);

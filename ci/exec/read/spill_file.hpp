#pragma once

// Where a waiting output's bytes go once memory may hold no more of them:
// a file with no name (O_TMPFILE) in a folder, made on first use and gone
// with its descriptor, so nothing is left behind however the step ends.
// Its size counts exactly the bytes it took: a move that the file takes in
// part (a full disk, a file-size limit) leaves the rest where it was.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "fd.hpp"
#include "report_line.hpp"

class SpillFile {
 public:
  // The folder the file is made in; it must outlive the file.
  void setFolder(const char* folder) { folder_ = folder; }

  // Moves at most `most` bytes that the pipe `pipe` holds into the file,
  // without copying them through memory and without waiting for more.
  // Returns what splice returns: the bytes moved, 0 at end of file, or -1
  // with errno (EAGAIN: the pipe holds none; anything else: the file takes
  // no more, and the bytes stay in the pipe).
  ssize_t takeFrom(int pipe, std::size_t most);

  // Appends `bytes`, and returns how many the file took: all of them, or
  // fewer with `errnum` saying why.
  std::size_t append(std::string_view bytes, int& errnum);

  // Writes all that the file holds to `report`. Returns 0 or the errno of
  // the call that failed.
  int copyTo(Report& report) const;

  // Reads the file's first bytes into `into`; returns how many it read.
  [[nodiscard]] std::size_t readStart(std::span<char> into) const;

  [[nodiscard]] std::size_t size() const { return size_; }

  // Makes the file when there is none yet; 0 or the errno of the open.
  int make();
  // The file, for another that moves bytes into it (see spiller.hpp), and
  // the bytes it moved, once it is done.
  [[nodiscard]] int fd() const { return file_.get(); }
  void took(std::size_t bytes) { size_ += bytes; }

  // Empties it: the file goes, and the next move makes another.
  void clear();

 private:
  const char* folder_ = "/tmp";
  Fd file_;
  std::size_t size_ = 0;
};

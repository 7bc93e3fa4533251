#pragma once

// The files the CI step was asked to write: found and checked before
// anything runs, so that the step, often run as root, never replaces a
// device, a FIFO, a folder or a symlink, never blocks in an open, and
// never lets one of its own files take a standard descriptor.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.hpp"
#include "fd.hpp"

// A regular file to write, or a name for a new one: where it is once every
// symlink is followed. Two targets that name one file, by different paths,
// through a symlink or by a hard link, have the same identity.
struct FileTarget {
  Fd folder;         // the folder that holds the file, or will
  std::string name;  // the file's name in that folder
  bool exists = false;
  dev_t device = 0;  // the file's device and inode; the folder's while it does not exist
  ino_t inode = 0;
};

// Finds the file `path` names, following its symlinks. The result says
// why it cannot be written: a folder, a device, a FIFO or a socket, a
// folder that does not exist, a loop of symlinks.
Error findTarget(const std::string& path, FileTarget& target);

// Whether two targets are one file.
bool sameFile(const FileTarget& a, const FileTarget& b);

// Opens the report's copy: created with the mode the umask leaves, or
// emptied, so that an old report is never read as this one.
Error openReport(const FileTarget& target, Fd& fd);

// Opens a file to append to, as a file that a job's steps share: created
// with the mode the umask leaves, and never emptied.
Error openAppended(const FileTarget& target, Fd& fd);

// The JUnit file. While the run goes on, the target holds a document that
// reads as a failed run, and the real one is written into a file of its own
// beside it, which has no name (O_TMPFILE) until publish() puts it in the
// target's place in one rename: a kill at any moment leaves either the
// unfinished document or the finished one, and no temporary file. Where
// the file system has no unnamed files, a named one beside the target
// stands in, removed unless it was published.
class JunitFile {
 public:
  JunitFile() = default;
  JunitFile(const JunitFile&) = delete;
  JunitFile& operator=(const JunitFile&) = delete;
  ~JunitFile() { abandon(); }

  // Puts `unfinished` in the target's place and opens the file for the
  // document. Where it cannot, the target is removed, so that no earlier
  // run's document is left to be read as this run's.
  Error start(FileTarget target, std::string_view unfinished);
  // Puts another `unfinished` in the target's place, once more is known of
  // the run.
  Error mark(std::string_view unfinished);
  [[nodiscard]] int fd() const { return body_.get(); }
  // Puts the document in the target's place.
  Error publish();
  // Removes the named stand-in, if there is one; the target keeps what it holds.
  void abandon();

 private:
  FileTarget target_;
  Fd body_;
  std::string named_;  // the stand-in's name, while it has one
};

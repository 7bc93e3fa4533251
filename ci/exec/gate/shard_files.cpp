/*
 * Finds the .xml files under a folder and tells what each one is from its start. A recursive walk
 * gathers the paths, which are then sorted; each is later opened on its own and read tag by tag
 * until its first testcase or the end of its suite. The properties met on the way, that testcase
 * and any read error together settle the kind.
 */
#include "shard_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "escape.hpp"
#include "fd.hpp"
#include "junit_reader.hpp"

namespace {

// Compares device and inode, not spelling, so a symlink to `b` counts as `b`. An empty `b`, or a
// path that stat cannot reach, matches nothing.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat one {};
  struct stat other {};
  return !b.empty() && ::stat(a.c_str(), &one) == 0 && ::stat(b.c_str(), &other) == 0 &&
         one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

Error walk(const std::string& folder, const std::string& leftOut, std::vector<std::string>& paths) {
  DIR* opened = ::opendir(folder.c_str());
  if (opened == nullptr) {
    return "cannot read " + shown(folder) + ": " + systemReason(errno);
  }
  // Inner folders wait until this one is closed, so the walk holds one directory open at a time,
  // however deep it goes.
  std::vector<std::string> folders;
  errno = 0;
  while (const dirent* entry = ::readdir(opened)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string path = folder + "/" + std::string(name);
    struct stat info {};
    // lstat does not follow a symlink, so one that leads to a folder is not entered and a loop of
    // links cannot trap the walk. A symlink named *.xml is still taken as a path.
    if (::lstat(path.c_str(), &info) != 0) {
      continue;  // gone meanwhile
    }
    if (S_ISDIR(info.st_mode)) {
      folders.push_back(path);
    } else if (name.size() > 4 && name.substr(name.size() - 4) == ".xml" && !sameFile(path, leftOut)) {
      paths.push_back(path);
    }
    errno = 0;
  }
  const int readErrno = errno;
  ::closedir(opened);
  if (readErrno != 0) {
    return "cannot read " + shown(folder) + ": " + systemReason(readErrno);
  }
  std::sort(folders.begin(), folders.end());
  for (const std::string& inner : folders) {
    if (Error err = walk(inner, leftOut, paths)) {
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace

double secondsIn(const std::string* text) {
  double seconds = 0;
  if (text != nullptr) {
    const auto [end, failed] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    // from_chars reads "inf" and "nan" as numbers too; these and negative times become 0.
    if (failed != std::errc() || !std::isfinite(seconds) || seconds < 0) {
      seconds = 0;
    }
  }
  return seconds;
}

Error junitFilesUnder(const std::string& folder, const std::string& leftOut,
                      std::vector<std::string>& paths) {
  paths.clear();
  Error err = walk(folder, leftOut, paths);
  // Sorted on failure too: the paths found before the error stay in `paths`.
  std::sort(paths.begin(), paths.end());
  return err;
}

ShardFile readShardStart(const std::string& path, StopCheck stopped) {
  ShardFile file;
  file.path = path;
  // Not blocked by a FIFO that no one writes.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    file.why = systemReason(errno);
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    file.why = "not a regular file";
    return file;
  }
  // Taken from the open descriptor, not the path, so they are of the file read even if the path is
  // replaced meanwhile.
  file.device = info.st_dev;
  file.inode = info.st_ino;
  JunitReader reader(fd.get(), stopped);
  JunitReader::Tag tag;
  Properties properties;
  bool suite = false;
  bool unfinished = false;
  while (reader.next(tag)) {
    if (tag.opens && tag.name == "testsuite") {
      suite = true;
      const std::string* timestamp = tag.attribute("timestamp");
      file.timestamp = timestamp != nullptr ? *timestamp : "";
      file.seconds = secondsIn(tag.attribute("time"));
    } else if (tag.opens && tag.name == "property" && suite) {
      const std::string* name = tag.attribute("name");
      const std::string* value = tag.attribute("value");
      if (name != nullptr && value != nullptr) {
        properties.emplace_back(*name, *value);
      }
    } else if (tag.opens && tag.name == "testcase") {
      const std::string* classname = tag.attribute("classname");
      const std::string* name = tag.attribute("name");
      // The testcase that unfinishedDocument() writes; both names must match.
      unfinished = classname != nullptr && name != nullptr && *classname == "ci.step" &&
                   *name == "the run did not finish";
      break;
    } else if (tag.closes && tag.name == "testsuite") {
      break;
    }
  }
  // Read before the error is looked at, so that a file that breaks off after its properties is a
  // broken shard, and one that breaks off before them is unreadable.
  const bool identified = readIdentity(properties, file.identity);
  file.identified = identified;
  if (reader.error()) {
    file.kind = identified ? ShardFile::Kind::broken : ShardFile::Kind::unreadable;
    file.why = identified ? "it breaks off: " + *reader.error() : "not JUnit XML: " + *reader.error();
  } else if (!suite) {
    file.why = "not JUnit XML: no testsuite in it";
  } else if (identified || unfinished) {
    // A shard stopped while it read its names has no properties yet.
    file.kind = unfinished ? ShardFile::Kind::unfinished : ShardFile::Kind::shard;
  } else if (propertyIn(properties, shardsProperty) != nullptr &&
             propertyIn(properties, listDigestProperty) != nullptr) {
    file.kind = ShardFile::Kind::whole;
  } else {
    file.kind = ShardFile::Kind::foreign;
  }
  return file;
}

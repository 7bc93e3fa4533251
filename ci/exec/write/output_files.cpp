#include "output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "report_line.hpp"

namespace {

// As many symlinks as the kernel follows in one path.
constexpr int mostLinks = 40;

Error failed(int errnum) { return systemReason(errnum); }

// What a file that is not a regular one is, for the reason it is refused.
Error notRegular(mode_t mode) {
  if (S_ISDIR(mode)) {
    return failed(EISDIR);
  }
  const char* kind = S_ISCHR(mode)    ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a file";
  return std::string("it is ") + kind + ", not a regular file";
}

// Opens a folder, relative to `base`, for the *at calls alone; kept above
// the standard descriptors like every descriptor of the step's own.
Error openFolder(int base, const std::string& path, Fd& folder) {
  Fd opened(::openat(base, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened) {
    return failed(errno);
  }
  if (const int errnum = keepAboveStdio(opened)) {
    return failed(errnum);
  }
  folder = std::move(opened);
  return std::nullopt;
}

// A name for a temporary file beside the target, short whatever the
// target's name: the `attempt`-th for this process.
std::string temporaryName(int attempt) {
  return ".step." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp";
}

// Creates a file with no name in `folder`, or, where the file system has
// none, a named one, whose name goes to `named`.
Error createFile(int folder, Fd& file, std::string& named) {
  Fd opened(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  int errnum = errno;
  if (!opened && (errnum == EOPNOTSUPP || errnum == EISDIR || errnum == EINVAL)) {
    for (int attempt = 0; !opened && attempt < 100; ++attempt) {
      named = temporaryName(attempt);
      opened = Fd(::openat(folder, named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      errnum = errno;
      if (!opened && errnum != EEXIST) {
        break;
      }
    }
    if (!opened) {
      named.clear();
    }
  }
  if (!opened) {
    return failed(errnum);
  }
  errnum = keepAboveStdio(opened);
  file = std::move(opened);
  return errnum == 0 ? std::nullopt : failed(errnum);
}

// Gives the unnamed `file` a temporary name in `folder`, which goes to
// `named`. Linking a descriptor needs a privilege; its /proc entry does not.
Error nameFile(int file, int folder, std::string& named) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    named = temporaryName(attempt);
    if (::linkat(file, "", folder, named.c_str(), AT_EMPTY_PATH) == 0) {
      return std::nullopt;
    }
    if (errno == ENOENT || errno == EPERM) {
      std::array<char, 64> proc{};
      (void)std::snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", file);
      if (::linkat(AT_FDCWD, proc.data(), folder, named.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return std::nullopt;
      }
    }
    if (errno != EEXIST) {
      break;
    }
  }
  const int errnum = errno;
  named.clear();
  return failed(errnum);
}

// How a file takes the target's place.
enum class Replacing {
  // Renamed over it: whatever the target was, it is gone.
  renamed,
  // Exchanged with it, and what it held then removed: the same for a
  // reader, and cheaper where renaming over a file flushes the new one to
  // disk first (ext4 does, for a file replaced by rename).
  exchanged,
};

// Puts `file` in the target's place, atomically: named first, when it has
// no name yet.
Error replaceTarget(const FileTarget& target, int file, std::string& named, Replacing how) {
  if (named.empty()) {
    if (Error err = nameFile(file, target.folder.get(), named)) {
      return err;
    }
  }
  const int folder = target.folder.get();
  if (how == Replacing::exchanged &&
      ::renameat2(folder, named.c_str(), folder, target.name.c_str(), RENAME_EXCHANGE) == 0) {
    (void)::unlinkat(folder, named.c_str(), 0);
    named.clear();
    return std::nullopt;
  }
  // A file system or kernel without the exchange renames.
  if (::renameat(folder, named.c_str(), folder, target.name.c_str()) != 0) {
    const int errnum = errno;
    (void)::unlinkat(folder, named.c_str(), 0);
    named.clear();
    return failed(errnum);
  }
  named.clear();
  return std::nullopt;
}

}  // namespace

Error findTarget(const std::string& path, FileTarget& target) {
  std::string next = path;
  Fd folder;
  for (int links = 0;; ++links) {
    const std::size_t slash = next.rfind('/');
    const std::string name = slash == std::string::npos ? next : next.substr(slash + 1);
    const std::string within = slash == std::string::npos ? "." : slash == 0 ? "/" : next.substr(0, slash);
    // A symlink's relative target is relative to the folder that holds it.
    if (Error err = openFolder(folder ? folder.get() : AT_FDCWD, within, folder)) {
      return err;
    }
    if (name.empty() || name == "." || name == "..") {
      return failed(EISDIR);
    }
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        return failed(errno);
      }
      if (::fstat(folder.get(), &info) != 0) {
        return failed(errno);
      }
      target = {std::move(folder), name, false, info.st_dev, info.st_ino};
      return std::nullopt;
    }
    if (S_ISREG(info.st_mode)) {
      target = {std::move(folder), name, true, info.st_dev, info.st_ino};
      return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) {
      return notRegular(info.st_mode);
    }
    if (links == mostLinks) {
      return failed(ELOOP);
    }
    std::array<char, PATH_MAX> link{};
    const ssize_t length = ::readlinkat(folder.get(), name.c_str(), link.data(), link.size());
    if (length < 0) {
      return failed(errno);
    }
    if (static_cast<std::size_t>(length) == link.size()) {
      return failed(ENAMETOOLONG);
    }
    next.assign(link.data(), static_cast<std::size_t>(length));
  }
}

bool sameFile(const FileTarget& a, const FileTarget& b) {
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && (a.exists || a.name == b.name);
}

namespace {

// Opens the target for writing with `flags` beside O_WRONLY | O_CREAT:
// not following a symlink that took the file's place since it was found,
// not waiting for a reader should a FIFO have, and refusing anything but a
// regular file.
Error openRegular(const FileTarget& target, int flags, Fd& fd) {
  Fd opened(::openat(target.folder.get(), target.name.c_str(),
                     O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0666));
  if (!opened) {
    return failed(errno);
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return notRegular(info.st_mode);
  }
  if (::fcntl(opened.get(), F_SETFL, flags & O_APPEND) != 0) {
    return failed(errno);
  }
  if (const int errnum = keepAboveStdio(opened)) {
    return failed(errnum);
  }
  fd = std::move(opened);
  return std::nullopt;
}

}  // namespace

Error openReport(const FileTarget& target, Fd& fd) {
  if (Error err = openRegular(target, 0, fd)) {
    return err;
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    const int errnum = errno;
    fd.reset();
    return failed(errnum);
  }
  return std::nullopt;
}

Error openAppended(const FileTarget& target, Fd& fd) { return openRegular(target, O_APPEND, fd); }

Error JunitFile::start(FileTarget target, std::string_view unfinished) {
  target_ = std::move(target);
  if (Error err = mark(unfinished)) {
    // An earlier run's document must not stand for this run: with no room
    // for the unfinished one, there is none. Removing it takes no room.
    if (target_.exists) {
      (void)::unlinkat(target_.folder.get(), target_.name.c_str(), 0);
    }
    return err;
  }
  return createFile(target_.folder.get(), body_, named_);
}

Error JunitFile::mark(std::string_view unfinished) {
  Fd placeholder;
  std::string named;
  Error err = createFile(target_.folder.get(), placeholder, named);
  if (!err) {
    std::array<iovec, 1> piece{pieceOf(unfinished)};
    const int errnum = writeFully(placeholder.get(), piece);
    err = errnum != 0 ? failed(errnum) : replaceTarget(target_, placeholder.get(), named, Replacing::renamed);
  }
  if (!named.empty()) {
    (void)::unlinkat(target_.folder.get(), named.c_str(), 0);
  }
  return err;
}

Error JunitFile::publish() {
  // The target holds the unfinished document, which this process put there.
  Error err = replaceTarget(target_, body_.get(), named_, Replacing::exchanged);
  body_.reset();
  return err;
}

void JunitFile::abandon() {
  if (!named_.empty() && target_.folder) {
    (void)::unlinkat(target_.folder.get(), named_.c_str(), 0);
    named_.clear();
  }
}

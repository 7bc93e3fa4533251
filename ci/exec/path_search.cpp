#include "path_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// True when `path` is a regular file that the driver may execute with its
// effective ids. An execute bit alone is not enough: the file may belong to
// another user who alone may run it, or lie on a filesystem mounted noexec.
bool isRunnableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Lookup findProgram(std::string_view name, std::optional<std::string_view> searchPath) {
  std::string_view rest = searchPath.value_or("");
  // An empty PATH has no entries at all, unlike ":" which has two empty ones.
  bool more = !rest.empty();
  while (more) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    more = colon != std::string_view::npos;
    rest = more ? rest.substr(colon + 1) : std::string_view();

    std::string candidate(entry.empty() ? "." : entry);
    candidate += '/';
    candidate += name;
    if (!isRunnableFile(candidate)) {
      continue;
    }
    if (entry.empty() || entry.front() != '/') {
      return {{}, execError(name, "not run: found through relative PATH entry " + quoted(entry))};
    }
    return {std::move(candidate), std::nullopt};
  }
  return {{}, execError(name, "executable file not found in $PATH")};
}

/*
 * Turns a PATH value into the paths to try for a program, and tells whether such a path can be
 * executed. The list is built without looking at the disk; the check is a separate step.
 */
#include "path_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::vector<Candidate> candidatesFor(std::string_view name, std::optional<std::string_view> searchPath) {
  std::vector<Candidate> candidates;
  std::string_view rest = searchPath.value_or("");
  // An empty PATH has no entries at all, unlike ":" which has two empty ones.
  bool more = !rest.empty();
  // The flag, not an empty rest, ends the loop: "/bin:" with "ls" gives "/bin/ls", then "./ls".
  while (more) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    more = colon != std::string_view::npos;
    rest = more ? rest.substr(colon + 1) : std::string_view();

    std::string path(entry.empty() ? "." : entry);
    path += '/';
    path += name;
    candidates.push_back({std::move(path), std::string(entry), entry.empty() || entry.front() != '/'});
  }
  return candidates;
}

bool isRunnableFile(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  // Without AT_EACCESS the real ids would be checked.
  return ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

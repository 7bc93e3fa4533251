#include "path_search.hpp"

#include <sys/stat.h>

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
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
    if (!isExecutableFile(candidate)) {
      continue;
    }
    if (entry.empty() || entry.front() != '/') {
      return {{}, execError(name, "not run: found through relative PATH entry " + quoted(entry))};
    }
    return {std::move(candidate), std::nullopt};
  }
  return {{}, execError(name, "executable file not found in $PATH")};
}

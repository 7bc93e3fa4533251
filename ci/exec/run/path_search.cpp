#include "path_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

std::vector<Candidate> candidatesFor(std::string_view name, std::optional<std::string_view> searchPath) {
  std::vector<Candidate> candidates;
  std::string_view rest = searchPath.value_or("");
  // An empty PATH has no entries at all, unlike ":" which has two empty ones.
  bool more = !rest.empty();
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

int checkExecuteAccess(const char* path) {
  return ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool modeLetsExecute(mode_t mode, uid_t owner, gid_t group, const Caller& caller) {
  if (caller.uid == 0) {
    return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  }
  if (caller.uid == owner) {
    return (mode & S_IXUSR) != 0;
  }
  bool member = caller.gid == group;
  for (const gid_t supplementary : caller.groups) {
    member = member || supplementary == group;
  }
  if (member) {
    return (mode & S_IXGRP) != 0;
  }
  // Groups that could not be read may hold the file's group: then either
  // the group's or the others' bit may serve, and execve decides.
  const mode_t others = caller.groupsKnown ? mode_t{S_IXOTH} : mode_t{S_IXGRP | S_IXOTH};
  return (mode & others) != 0;
}

bool isRunnableFile(const char* path, int (*check)(const char*)) {
  struct stat info {};
  if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  const int denied = check(path);
  if (denied != EPERM && denied != ENOSYS) {
    return denied == 0;
  }
  // On the stack: a child of vfork may not allocate.
  std::array<gid_t, 256> groups{};
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  const Caller caller{::geteuid(), ::getegid(),
                      std::span<const gid_t>(groups.data(), count > 0 ? static_cast<std::size_t>(count) : 0),
                      count >= 0};
  return modeLetsExecute(info.st_mode, info.st_uid, info.st_gid, caller);
}

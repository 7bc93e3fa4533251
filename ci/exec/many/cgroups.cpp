/*
 * Finds a process's cgroup folders by joining two proc files: one gives the cgroup's path within a
 * hierarchy, the other where that hierarchy is mounted and which part of it the mount shows. The
 * paths are gathered first, since each mount line is matched against them. A file that cannot be
 * read gives empty text, so its lines match nothing and the folders stay empty. The upward step
 * relies on a folder being its mount point plus a suffix.
 */
#include "cgroups.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "fd.hpp"

namespace {

// The fields of `line` split at `separator`.
std::vector<std::string_view> fields(std::string_view line, char separator) {
  // The parts are views into the text behind `line`, which must outlive them. There is at least
  // one part, even for empty text.
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = line.find(separator);
    parts.push_back(line.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    line.remove_prefix(at + 1);
  }
}

// A path of mountinfo, whose spaces and backslashes come as octal escapes.
std::string unescaped(std::string_view path) {
  std::string plain;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto octal = [&path](std::size_t at) { return path[at] >= '0' && path[at] <= '7'; };
    // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits after
    // it stays as it is.
    if (path[i] == '\\' && i + 3 < path.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      const int value = (path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 + (path[i + 3] - '0');
      plain += static_cast<char>(value);
      i += 3;
    } else {
      plain += path[i];
    }
  }
  return plain;
}

// Compares whole items, so that "cpuacct" or "cpuset" is not taken for "cpu".
bool listed(std::string_view list, std::string_view item) {
  return std::ranges::any_of(fields(list, ','), [item](std::string_view each) { return each == item; });
}

// `path` of a cgroup within a mount whose root is `mountRoot`, at
// `mountPoint`: empty when the mount does not show it.
std::string within(const std::string& root, std::string_view mountPoint, std::string_view mountRoot,
                   std::string_view path) {
  if (mountRoot != "/") {
    // With the mount root "/a/b", the path "/a/b/c" leaves "/c", while "/a/bc" is refused because
    // no slash follows the prefix.
    if (path.substr(0, mountRoot.size()) != mountRoot ||
        (path.size() > mountRoot.size() && path[mountRoot.size()] != '/')) {
      return {};
    }
    path.remove_prefix(mountRoot.size());
  }
  std::string folder = root + unescaped(mountPoint);
  // A path of "/" adds nothing, so the folder equals the mount point exactly and folderAbove()
  // stops there.
  if (!path.empty() && path != "/") {
    folder += path;
  }
  return folder;
}

}  // namespace

std::string fileText(const std::string& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file) {
    return text;
  }
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
    if (count <= 0) {
      // A read that fails drops what came before it: callers get the whole text or none.
      return count == 0 ? text : std::string();
    }
    text.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

CgroupFolders cgroupFolders(const std::string& root) {
  std::string v2Path;
  std::string cpuPath;
  bool cpuFound = false;
  bool v2Found = false;
  const std::string cgroups = fileText(root + "/proc/self/cgroup");
  for (const std::string_view line : fields(cgroups, '\n')) {
    const std::vector<std::string_view> parts = fields(line, ':');
    if (parts.size() < 3) {
      continue;
    }
    // The path may hold ':' itself: it is all after the second.
    const std::string_view path = line.substr(parts[0].size() + parts[1].size() + 2);
    if (parts[0] == "0" && parts[1].empty()) {
      v2Path = path;
      v2Found = true;
    } else if (listed(parts[1], "cpu")) {
      cpuPath = path;
      cpuFound = true;
    }
  }
  CgroupFolders found;
  const std::string mounts = fileText(root + "/proc/self/mountinfo");
  for (const std::string_view line : fields(mounts, '\n')) {
    const std::vector<std::string_view> parts = fields(line, ' ');
    std::size_t dash = 0;
    while (dash < parts.size() && parts[dash] != "-") {
      ++dash;
    }
    if (parts.size() < 5 || dash + 1 >= parts.size()) {
      continue;
    }
    const std::string_view type = parts[dash + 1];
    const std::string_view options = dash + 3 < parts.size() ? parts[dash + 3] : std::string_view();
    // A mount that does not show the cgroup leaves the folder empty, so a later mount can still
    // supply it, along with its own top.
    if (type == "cgroup2" && v2Found && found.v2.empty()) {
      found.v2 = within(root, parts[4], parts[3], v2Path);
      found.v2Top = root + unescaped(parts[4]);
    } else if (type == "cgroup" && cpuFound && found.cpu.empty() && listed(options, "cpu")) {
      found.cpu = within(root, parts[4], parts[3], cpuPath);
      found.cpuTop = root + unescaped(parts[4]);
    }
  }
  return found;
}

std::string folderAbove(const std::string& folder, const std::string& top) {
  // Comparing lengths is enough while `folder` lies at or below `top`.
  if (folder.size() <= top.size()) {
    return {};
  }
  return folder.substr(0, folder.rfind('/'));
}

#pragma once

// Where this process's cgroups are: its paths in /proc/self/cgroup, under
// the mount points /proc/self/mountinfo gives for them, for cgroup v2 and
// for the v1 hierarchy that has the CPU controller.

#include <string>
#include <string_view>

struct CgroupFolders {
  std::string v2;     // the folder of its cgroup v2, or empty
  std::string v2Top;  // where the v2 hierarchy is mounted
  std::string cpu;    // the folder of its cgroup in the v1 hierarchy with "cpu", or empty
  std::string cpuTop;
};

// The folders, read under `root` (empty for the machine's own files; a test
// gives a folder of its own, holding proc/self/cgroup, proc/self/mountinfo
// and the folders they name).
CgroupFolders cgroupFolders(const std::string& root = "");

// The folder above `folder`, unless `folder` is `top` already; empty then.
std::string folderAbove(const std::string& folder, const std::string& top);

// A small file's whole text, or empty.
std::string fileText(const std::string& path);

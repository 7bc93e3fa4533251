#pragma once

// Where PATH says a program may be, and whether a file found there is one
// that this process may run.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One place where PATH says a program may be: an entry with the name after it.
struct Candidate {
  std::string path;   // the entry, "/" and the name; the empty entry stands for "."
  std::string entry;  // the entry as PATH spells it, for error texts
  bool relative;      // the entry is empty or does not start with "/"
};

// The candidates for the bare program `name` on `searchPath`, the value of
// PATH (absent when PATH is unset), in PATH's order. An empty or unset PATH
// has none; ":" has two empty entries.
std::vector<Candidate> candidatesFor(std::string_view name, std::optional<std::string_view> searchPath);

// Whether this process may execute `path` with its effective ids, as the
// kernel's access check answers: 0, or the errno of the check.
int checkExecuteAccess(const char* path);

// True when `path` is a regular file, symlinks followed, that this process
// may execute with its effective ids. An execute bit alone is not enough:
// the file may belong to another user who alone may run it, or lie on a
// filesystem mounted noexec. Where the check itself cannot be made (some
// container runtimes' seccomp profiles answer it with EPERM, or the kernel
// lacks it), the file's mode bits decide. `check` is the kernel's check, or a
// stand-in for it. Makes only system calls, so a child of vfork may call it.
bool isRunnableFile(const char* path, int (*check)(const char*) = checkExecuteAccess);

// Who is asking to execute a file: the effective ids and the supplementary
// groups. `groupsKnown` is false when the groups could not be read.
struct Caller {
  uid_t uid;
  gid_t gid;
  std::span<const gid_t> groups;
  bool groupsKnown = true;
};

// Whether the mode bits of a file owned by `owner` and `group` let `caller`
// execute it: the owner's bits for its owner, else the group's bits for a
// member, else the others' bits; for root, any execute bit.
bool modeLetsExecute(mode_t mode, uid_t owner, gid_t group, const Caller& caller);

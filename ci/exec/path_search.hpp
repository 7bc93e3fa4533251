#pragma once

#include <optional>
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

// True when `path` is a regular file, symlinks followed, that this process
// may execute with its effective ids. An execute bit alone is not enough:
// the file may belong to another user who alone may run it, or lie on a
// filesystem mounted noexec. Makes only system calls, so a child of vfork
// may call it.
bool isRunnableFile(const char* path);

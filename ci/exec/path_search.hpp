#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// Where a program was found on the search path.
struct Lookup {
  std::string path;  // the file to execute; empty when `err` is set
  Error err;         // why the program is not to be run
};

// Finds the bare program `name` on `searchPath`, the value of PATH (absent
// when PATH is unset). Entries are tried in order; the first that holds a
// regular file, symlinks followed, that the driver may execute with its
// effective ids wins. When that entry
// is empty or relative, the program is refused: whoever can write into the
// working directory could otherwise choose what runs.
Lookup findProgram(std::string_view name, std::optional<std::string_view> searchPath);

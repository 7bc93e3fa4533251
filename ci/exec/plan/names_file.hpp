#pragma once

// Test names read from a file, for lists too long for a command line.

#include <string>
#include <vector>

#include "error.hpp"

// Appends the names that the file `path` holds, one a line, to `names`;
// "-" is standard input. A line's bytes are its name, a CR at its end
// included; an empty line is the empty name; the file's last line feed
// starts no further name. A name can hold no line feed, and no NUL. The
// result says why the file could not be read, or which line holds a NUL.
Error readNames(const std::string& path, std::vector<std::string>& names);

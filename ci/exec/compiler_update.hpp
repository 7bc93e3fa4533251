#pragma once

#include "error.hpp"
#include "output_buffer.hpp"

// Copies the local debug compiler into the container "ci" with docker and
// writes the report line "update" ERR ":" OUTPUT to `reportFd`. A failed copy
// is reported in that line and nowhere else. When a stop signal came before
// docker could start, nothing runs and no line is written. `out` is scratch
// space. The result is a failure to write the line.
Error updateCompiler(OutputBuffer& out, int reportFd);

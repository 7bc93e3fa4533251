#pragma once

// What a run would take, said without running it: the names after those
// read from a file, the filters, the shard and its timings, one a line as
// the closing lines show names, or as one JSON document for a program.

#include "step_options.hpp"

// Writes the list on standard output; returns the exit status: 0, or 2
// where the names cannot be read or the list cannot be shaped, with a line
// on standard error.
int listNames(const StepOptions& options);

#pragma once

// The gate of a sharded run, a job after all the shards': it runs no test.
// It checks that the JUnit files under its folder are exactly the N
// shards of one run of the list it is given, each finished, and that each
// name of the list ran in exactly one of them; then it gives the whole run
// one verdict, as its exit status, its closing lines, one JUnit file of
// every shard's cases and a Markdown summary.

#include <string>

#include "step_options.hpp"

// Runs the gate that `options` asks for (their `gate` is set); the run's
// files start at `startedAt`, on `hostname`. Returns the exit status: 0
// when the run is whole and every test passed, 1 when it is incomplete,
// not this one or a test did not pass, 2 for a misuse or a file that
// cannot be read or written.
int runGate(const StepOptions& options, const std::string& startedAt, const std::string& hostname);

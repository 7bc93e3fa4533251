#pragma once

// How a child ended, in words.

#include "error.hpp"

// The outcome of a child from its wait status: absent on exit status 0,
// "exit status N" on another exit, "signal: DESCRIPTION" with " (core dumped)"
// when it was killed.
Error describeWaitStatus(int status);

// The C library's description of signal `signal`, first letter lowered
// unless it starts with an abbreviation: "killed", "CPU time limit exceeded".
std::string signalDescription(int signal);

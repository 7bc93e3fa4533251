#pragma once

// The CI step's closing lines on standard error: what failed and why, and
// where the reports are.

#include <span>
#include <string>
#include <string_view>

#include "step_options.hpp"
#include "verdict.hpp"

// `bytes` with CR, tab, line feed, every other control byte and DEL written
// as escapes (\r, \t, \n, \xNN), so that one reason stays one line.
std::string shown(std::string_view bytes);

// The lines, each ended by a line feed: one that counts the tests that did
// not pass and names them, one per such test (and a failed update) with its
// reason, the stop that ended the run when one did (`stopSignal`, or 0),
// and where the report and the JUnit files are.
std::string stepSummary(const ChildKept* update, const Verdict& updateVerdict,
                        std::span<const ChildKept> tests, std::span<const Verdict> verdicts, int stopSignal,
                        const StepOptions& options);

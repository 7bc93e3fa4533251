#pragma once

// The CI step's summary in Markdown, for a page people look at: GitHub
// shows what a job's steps append to $GITHUB_STEP_SUMMARY on the run's
// page, and other CI systems keep it as an artifact.

#include <string>
#include <string_view>

#include "step_summary.hpp"
#include "tally.hpp"

// `text` as the text of a table cell: shown as the closing lines show it,
// and every character that Markdown or HTML would read as markup written
// as a numeric character reference, so that no name or reason can break
// the table or format itself.
std::string markdownText(std::string_view text);

// The section: the counts as its heading; a table of the tests that did
// not pass (name, result, time, reason) and one of the flaky ones; what
// cut the run short; and the ten slowest tests with their times.
std::string markdownSummary(const Tally& tally, const Closing& closing);

#pragma once

// The CI step's summary in Markdown, for a page people look at: GitHub
// shows what a job's steps append to $GITHUB_STEP_SUMMARY on the run's
// page, and other CI systems keep it as an artifact.

#include <string>
#include <string_view>

#include "step_summary.hpp"

// `text` of the step's own as Markdown text: every character that Markdown
// or HTML would read as markup written as a numeric character reference.
std::string markdownText(std::string_view text);

// `bytes` that may be anything (a test's name, a reason quoting its output)
// as a code span: shown as the closing lines show them, between as many
// backticks as no run of them inside reaches, so that no renderer makes a
// link, an image, an autolink, a mention or any markup of them. `inTable`:
// a pipe is escaped, as a table's cell needs it to be.
std::string codeSpan(std::string_view bytes, bool inTable);

// The section: the counts as its heading; a table of the tests that did
// not pass (name, result, time, reason), one of the flaky ones and one of
// the leaky ones; what cut the run short, with the tests it left unrun (the
// first 50); the notes; and the ten slowest tests with their times.
std::string markdownSummary(const RunResults& results, const Closing& closing);

#pragma once

// The files the CI step was asked to write, checked and opened before any
// test runs: the report's copy, the JUnit file (holding a document that
// reads as a failed run until the run is done) and the Markdown summary.

#include <cstddef>
#include <optional>

#include "error.hpp"
#include "fd.hpp"
#include "junit.hpp"
#include "output_files.hpp"
#include "run_results.hpp"
#include "step_options.hpp"
#include "step_summary.hpp"

struct StepFiles {
  Fd report;
  Fd markdown;
  JunitFile junit;
  std::optional<JunitStream> stream;
};

// Finds each file, refuses what cannot be written (see output_files.hpp),
// one file named twice, and a file that standard output or standard error
// writes already; then opens the report and the Markdown file, and puts the
// unfinished JUnit document of `origin` in place. The result says what is
// wrong, as the closing lines say it.
Error openStepFiles(const StepOptions& options, const SuiteOrigin& origin, StepFiles& files);

// Readies the JUnit document for at most `cases` testcases, once the run's
// list is known: the unfinished document is put in place again with what
// `origin` now says.
Error startJunit(const StepOptions& options, std::size_t cases, SuiteOrigin origin, StepFiles& files);

// Appends the Markdown summary of `results`, when one was asked for. False
// where it cannot be written, with a note of why in `closing`.
bool writeMarkdown(const StepOptions& options, StepFiles& files, const RunResults& results, Closing& closing);

// Finishes the JUnit document, when one was asked for, with `counts` in its
// header, and puts it in the target's place, saying so in `closing`. False
// where it cannot be written, with a note of why: the target keeps the
// unfinished document.
bool publishJunit(const StepOptions& options, StepFiles& files, const SuiteCounts& counts, Closing& closing);

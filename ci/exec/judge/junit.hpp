#pragma once

// The CI step's JUnit XML: one testcase per test, in order, that GitLab,
// GitHub and Jenkins show per test.

#include <span>
#include <string>
#include <string_view>

#include "verdict.hpp"

// `bytes` as XML character data: markup escaped, and every byte that XML
// cannot hold (a control byte, a byte that is not part of valid UTF-8, a
// character XML excludes) shown as \xNN, so the document always parses. In
// an attribute, quotes, tab, CR and line feed are escaped as well.
void appendEscaped(std::string& xml, std::string_view bytes, bool attribute);

// One testcase: the child and its verdict.
struct JunitCase {
  const ChildKept& child;
  const Verdict& verdict;
};

// The whole document. A test whose name came earlier in the run gets its
// place after the name, " (2)" and on, so that consumers keep them apart.
std::string junitDocument(std::span<const JunitCase> cases);

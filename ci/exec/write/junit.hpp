#pragma once

// The CI step's JUnit XML: one testcase per test, in order, that GitLab,
// GitHub and Jenkins show per test. Each testcase goes to the file as soon
// as its test has ended, so the step holds one test's part of it at most.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_case.hpp"

// Where and when the suite ran, as its header says, and what it is: the
// suite's properties, as names and values.
struct SuiteOrigin {
  std::string timestamp;  // ISO 8601, in UTC
  std::string hostname;
  std::vector<std::pair<std::string, std::string>> properties;
};

// The document, written to `fd` as it goes through a buffer of a fixed
// size. The header, which counts the cases, comes last: room is kept for it
// at the start of the file and filled in by finish(). After a failed write
// nothing more is written; the errno is kept.
class JunitStream : public CaseRecord {
 public:
  // A document of at most `most` testcases, from `origin`.
  JunitStream(int fd, std::size_t most, SuiteOrigin origin);
  void add(const TestCase& testcase) override;
  // Adds bytes that are XML already: part of a case that another document
  // holds, copied as it is.
  void addXml(std::string_view xml);
  [[nodiscard]] EarlierTry kept(const TestCase& testcase) const override;
  // Writes what is left and the header; returns 0 or the errno of the first
  // write that failed.
  int finish(const SuiteCounts& counts);

 private:
  void flush(bool whole);

  int fd_;
  SuiteOrigin origin_;
  std::string buffer_;
  std::size_t room_;  // the bytes kept at the start for the header
  int errno_ = 0;
};

// One testcase as the document holds it, for a record kept elsewhere.
std::string caseXml(const TestCase& testcase);
// A try that is to be run again, as a later try's case will hold it.
EarlierTry keptTry(const TestCase& testcase);

// A whole document that reads as a failed run, for the JUnit file while
// the run has not finished: a job killed meanwhile, or one whose document
// cannot be written, leaves it, never an older one. It has the suite's
// properties of `origin`.
std::string unfinishedDocument(const SuiteOrigin& origin);

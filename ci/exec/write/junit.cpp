#include "junit.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "error.hpp"
#include "escape.hpp"
#include "report_line.hpp"

namespace {

// Times are bounded, so that the header's room holds any of them.
constexpr double longestTime = 1e11;

std::string seconds(double value) {
  std::array<char, 32> text{};
  (void)std::snprintf(text.data(), text.size(), "%.6f", std::clamp(value, 0.0, longestTime));
  return text.data();
}

const char* elementOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::failed:
      return "failure";
    case Outcome::error:
      return "error";
    case Outcome::skipped:
      return "skipped";
    case Outcome::passed:
      break;
  }
  return nullptr;
}

void appendAttribute(std::string& xml, std::string_view name, std::string_view value) {
  xml += " ";
  xml += name;
  xml += "=\"";
  (void)appendShown(xml, value, Shown::xmlAttribute);
  xml += "\"";
}

constexpr std::string_view declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The header after the XML declaration, up to the testsuite element's
// closing ">" and its line feed.
std::string headerOf(const SuiteCounts& counts, const SuiteOrigin& origin) {
  const std::string attributes =
      " tests=\"" + std::to_string(counts.tests) + "\" failures=\"" + std::to_string(counts.failures) +
      "\" errors=\"" + std::to_string(counts.errors) + "\" skipped=\"" + std::to_string(counts.skipped) +
      "\" time=\"" + seconds(counts.seconds) + "\" timestamp=\"" + origin.timestamp + "\"";
  std::string header =
      "<testsuites name=\"ci/exec/step\"" + attributes + ">\n<testsuite name=\"ci\"" + attributes;
  appendAttribute(header, "hostname", origin.hostname);
  header += ">\n";
  return header;
}

// The suite's properties, after its header.
std::string propertiesOf(const SuiteOrigin& origin) {
  if (origin.properties.empty()) {
    return {};
  }
  std::string xml = "<properties>\n";
  for (const auto& [name, value] : origin.properties) {
    xml += "<property";
    appendAttribute(xml, "name", name);
    appendAttribute(xml, "value", value);
    xml += "/>\n";
  }
  xml += "</properties>\n";
  return xml;
}

// The room for the header: the declaration, a line feed and the longest
// header a document of at most `most` cases can have. A shorter one leaves
// spaces after the declaration, on a line no reader looks at.
std::size_t headerRoom(std::size_t most, const SuiteOrigin& origin) {
  return declaration.size() + 1 + headerOf({most, most, most, most, longestTime}, origin).size();
}

// Large enough that a test's mebibyte of output takes a few writes.
constexpr std::size_t flushAt = std::size_t{256} << 10U;
// Output is escaped a slice at a time, so the buffer never holds more than
// flushAt and one slice's escapes (at most 5 bytes a byte).
constexpr std::size_t slice = std::size_t{16} << 10U;

// Appends at most keptOutput bytes of `bytes` as XML text, calling `flush`
// after each slice, and returns how many of `bytes` it took.
template <typename Flush>
std::size_t appendKept(std::string& xml, std::string_view bytes, Flush flush) {
  std::size_t budget = keptOutput;
  std::size_t taken = 0;
  while (taken < bytes.size() && budget > 0) {
    // A slice ends where a character does, so that none is cut in two and
    // shown as bytes.
    std::string_view part = bytes.substr(taken, slice);
    if (taken + part.size() < bytes.size() && incompleteTail(part) < part.size()) {
      part.remove_suffix(incompleteTail(part));
    }
    const std::size_t before = xml.size();
    const std::size_t took = appendShown(xml, part, Shown::xmlText, budget);
    budget -= xml.size() - before;
    taken += took;
    flush();
    if (took < part.size()) {
      break;
    }
  }
  return taken;
}

// The text of a system-out: the output as kept, and a note of the rest.
template <typename Flush>
void appendOut(std::string& xml, const TestCase& testcase, Flush flush) {
  const std::size_t taken = appendKept(xml, testcase.output, flush);
  if (testcase.relayed) {
    xml += "\n[the output went on beyond what memory held; the report has all of it]";
  } else if (taken < testcase.outputBytes) {
    xml += "\n[" + std::to_string(testcase.outputBytes - taken) +
           " more bytes of this output are in the report]";
  }
}

// The text of a system-err: standard error as kept, a note of the rest, and
// of the helpers that held the output past the test's end.
template <typename Flush>
void appendErr(std::string& xml, const TestCase& testcase, Flush flush) {
  const std::size_t taken = appendKept(xml, testcase.errors, flush);
  if (taken < testcase.errorBytes) {
    xml +=
        "\n[" + std::to_string(testcase.errorBytes - taken) + " more bytes of standard error were not kept]";
  }
  if (!testcase.leak.empty()) {
    xml += taken > 0 ? "\n[" : "[";
    (void)appendShown(xml, testcase.leak, Shown::xmlText);
    xml += "]";
  }
}

// A try's system-out and system-err, each left out when empty.
template <typename Flush>
void appendStreams(std::string& xml, const TestCase& testcase, Flush flush) {
  if (testcase.outputBytes > 0 || testcase.relayed) {
    xml += "<system-out>";
    appendOut(xml, testcase, flush);
    xml += "</system-out>\n";
  }
  if (testcase.errorBytes > 0 || !testcase.leak.empty()) {
    xml += "<system-err>";
    appendErr(xml, testcase, flush);
    xml += "</system-err>\n";
  }
}

// The streams of an earlier try, escaped already.
void appendKeptStreams(std::string& xml, const EarlierTry& earlier) {
  if (!earlier.out.empty()) {
    xml += "<system-out>" + earlier.out + "</system-out>\n";
  }
  if (!earlier.err.empty()) {
    xml += "<system-err>" + earlier.err + "</system-err>\n";
  }
}

// The start of a result element `name`: its message, its type and, for a
// try that a later one followed, its time. The caller closes it.
void openResult(std::string& xml, std::string_view name, std::string_view message, std::string_view type,
                const double* time) {
  xml += "<";
  xml += name;
  appendAttribute(xml, "message", message);
  if (!type.empty()) {
    appendAttribute(xml, "type", type);
  }
  if (time != nullptr) {
    xml += " time=\"" + seconds(*time) + "\"";
  }
}

// An earlier try as the element `name`, with its streams inside.
void appendEarlier(std::string& xml, std::string_view name, const EarlierTry& earlier) {
  openResult(xml, name, earlier.message, earlier.type, &earlier.seconds);
  xml += ">\n";
  appendKeptStreams(xml, earlier);
  xml += "</";
  xml += name;
  xml += ">\n";
}

// One testcase, written to `xml`; `flushing` is called between its
// pieces, so that a large output need not be held whole.
template <typename Flush>
void appendCaseTo(std::string& xml, const TestCase& testcase, Flush flushing) {
  xml += "<testcase";
  appendAttribute(xml, "classname", testcase.classname);
  appendAttribute(xml, "name", testcase.name);
  xml += " time=\"" + seconds(testcase.seconds) + "\"";
  if (!testcase.timestamp.empty()) {
    xml += " timestamp=\"";
    xml += testcase.timestamp;
    xml += "\"";
  }
  xml += ">\n";
  if (!testcase.leak.empty()) {
    xml += "<properties><property name=\"leaky\" value=\"true\"/></properties>\n";
  }
  if (!testcase.earlier.empty() && testcase.outcome == Outcome::passed) {
    // Flaky: it passed, after the tries that did not.
    for (const EarlierTry& earlier : testcase.earlier) {
      appendEarlier(xml, "flakyFailure", earlier);
    }
    appendStreams(xml, testcase, flushing);
  } else if (!testcase.earlier.empty()) {
    // Failed every try: the first is the failure and each later one a
    // rerun, with its own streams; the testcase's streams are the first's.
    const EarlierTry& first = testcase.earlier.front();
    openResult(xml, elementOf(testcase.outcome), first.message, first.type, nullptr);
    xml += "/>\n";
    for (const EarlierTry& earlier : testcase.earlier.subspan(1)) {
      appendEarlier(xml, "rerunFailure", earlier);
    }
    openResult(xml, "rerunFailure", testcase.message, testcase.type, &testcase.lastSeconds);
    xml += ">\n";
    appendStreams(xml, testcase, flushing);
    xml += "</rerunFailure>\n";
    appendKeptStreams(xml, first);
  } else {
    if (const char* element = elementOf(testcase.outcome)) {
      openResult(xml, element, testcase.message, testcase.type, nullptr);
      xml += "/>\n";
    }
    if (testcase.ran) {
      appendStreams(xml, testcase, flushing);
    }
  }
  xml += "</testcase>\n";
}

}  // namespace

JunitStream::JunitStream(int fd, std::size_t most, SuiteOrigin origin)
    : fd_(fd), origin_(std::move(origin)), room_(headerRoom(most, origin_)) {
  buffer_.reserve(flushAt + 5 * slice + 1024);
  buffer_.assign(room_, ' ');
  buffer_ += propertiesOf(origin_);
}

EarlierTry JunitStream::kept(const TestCase& testcase) const { return keptTry(testcase); }

EarlierTry keptTry(const TestCase& testcase) {
  EarlierTry kept{std::string(testcase.message), std::string(testcase.type), testcase.seconds, {}, {}};
  const auto none = [] {};
  if (testcase.outputBytes > 0 || testcase.relayed) {
    appendOut(kept.out, testcase, none);
  }
  if (testcase.errorBytes > 0 || !testcase.leak.empty()) {
    appendErr(kept.err, testcase, none);
  }
  return kept;
}

void JunitStream::flush(bool whole) {
  if (buffer_.empty() || (!whole && buffer_.size() < flushAt)) {
    return;
  }
  if (errno_ == 0) {
    std::array<iovec, 1> piece{pieceOf(buffer_)};
    errno_ = writeFully(fd_, piece);
  }
  buffer_.clear();
}

void JunitStream::add(const TestCase& testcase) {
  appendCaseTo(buffer_, testcase, [this] { flush(false); });
  flush(false);
}

std::string caseXml(const TestCase& testcase) {
  std::string xml;
  appendCaseTo(xml, testcase, [] {});
  return xml;
}

void JunitStream::addXml(std::string_view xml) {
  buffer_ += xml;
  flush(false);
}

int JunitStream::finish(const SuiteCounts& counts) {
  buffer_ += "</testsuite>\n</testsuites>\n";
  flush(true);
  const std::string body = headerOf(counts, origin_);
  std::string header(declaration);
  header.append(room_ - 1 - header.size() - body.size(), ' ');
  header += "\n";
  header += body;
  std::size_t done = 0;
  while (errno_ == 0 && done < header.size()) {
    const ssize_t written =
        ::pwrite(fd_, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      errno_ = written == 0 ? EIO : errno;
    }
  }
  return errno_;
}

std::string unfinishedDocument(const SuiteOrigin& origin) {
  return std::string(declaration) +
         "\n"
         "<testsuites name=\"ci/exec/step\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" "
         "time=\"0\">\n"
         "<testsuite name=\"ci\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0\">\n" +
         propertiesOf(origin) +
         "<testcase classname=\"ci.step\" name=\"the run did not finish\" time=\"0\">\n"
         "<error message=\"the CI step did not finish this file: it was still running, it was killed, or "
         "it could not write the file\"/>\n"
         "</testcase>\n</testsuite>\n</testsuites>\n";
}

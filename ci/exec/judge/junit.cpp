#include "junit.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "error.hpp"
#include "report_line.hpp"

namespace {

// The length of the valid UTF-8 sequence at the start of `bytes` that
// stands for a character XML 1.0 allows, or 0.
std::size_t validSequence(std::string_view bytes) {
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return lead >= 0x20 && lead != 0x7F ? 1 : (lead == '\t' || lead == '\n' || lead == '\r' ? 1 : 0);
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  // U+FFFE and U+FFFF are not XML characters.
  if (length == 3 && lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) {
    return 0;
  }
  return length;
}

// Whether `c` stands for itself in XML text (and, with `attribute`, in an
// attribute's value): printable ASCII that is no markup.
bool plain(char c, bool attribute) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte >= 0x7F) {
    return !attribute && (c == '\t' || c == '\n');
  }
  return c != '&' && c != '<' && c != '>' && (!attribute || (c != '"' && c != '\''));
}

// How a character that is not plain is written.
std::string_view escapeOf(char c, bool attribute) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return attribute ? "&quot;" : "\"";
    case '\'':
      return attribute ? "&apos;" : "'";
    case '\t':
      return attribute ? "&#9;" : "\t";
    case '\n':
      return attribute ? "&#10;" : "\n";
    case '\r':
      // A parser turns a bare CR in text into a line feed.
      return "&#13;";
    default:
      return {};
  }
}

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

// The header up to the testsuite element's closing ">".
std::string headerOf(const SuiteCounts& counts, const SuiteOrigin& origin) {
  const std::string attributes =
      " tests=\"" + std::to_string(counts.tests) + "\" failures=\"" + std::to_string(counts.failures) +
      "\" errors=\"" + std::to_string(counts.errors) + "\" skipped=\"" + std::to_string(counts.skipped) +
      "\" time=\"" + seconds(counts.seconds) + "\" timestamp=\"" + origin.timestamp + "\"";
  std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"ci/exec/step\"" +
                       attributes + ">\n<testsuite name=\"ci\"" + attributes + " hostname=\"";
  (void)appendEscaped(header, origin.hostname, true);
  header += "\"";
  return header;
}

// The longest header a document of at most `most` cases can have, and its
// ">\n": the padding it leaves before that ">" is all the room costs.
std::size_t headerRoom(std::size_t most, const SuiteOrigin& origin) {
  return headerOf({most, most, most, most, longestTime}, origin).size() + 2;
}

// Large enough that a test's mebibyte of output takes a few writes.
constexpr std::size_t flushAt = std::size_t{256} << 10U;
// Output is escaped a slice at a time, so the buffer never holds more than
// flushAt and one slice's escapes (at most 6 bytes a byte).
constexpr std::size_t slice = std::size_t{16} << 10U;

// Appends at most keptOutput bytes of `bytes` as XML text, calling `flush`
// after each slice, and returns how many of `bytes` it took.
template <typename Flush>
std::size_t appendKept(std::string& xml, std::string_view bytes, Flush flush) {
  std::size_t budget = keptOutput;
  std::size_t taken = 0;
  while (taken < bytes.size() && budget > 0) {
    const std::string_view part = bytes.substr(taken, slice);
    const std::size_t before = xml.size();
    const std::size_t took = appendEscaped(xml, part, false, budget);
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
void appendOut(std::string& xml, const JunitCase& testcase, Flush flush) {
  const std::size_t taken = appendKept(xml, testcase.output, flush);
  if (testcase.relayed) {
    xml += "\n[the output went on beyond what memory held; the report has all of it]";
  } else if (taken < testcase.outputBytes) {
    xml += "\n[" + std::to_string(testcase.outputBytes - taken) +
           " more bytes of this output are in the report]";
  }
}

// The text of a system-err: standard error as kept, and a note of the rest.
template <typename Flush>
void appendErr(std::string& xml, const JunitCase& testcase, Flush flush) {
  const std::size_t taken = appendKept(xml, testcase.errors, flush);
  if (taken < testcase.errorBytes) {
    xml +=
        "\n[" + std::to_string(testcase.errorBytes - taken) + " more bytes of standard error were not kept]";
  }
}

// A try's system-out and system-err, each left out when empty.
template <typename Flush>
void appendStreams(std::string& xml, const JunitCase& testcase, Flush flush) {
  if (testcase.outputBytes > 0 || testcase.relayed) {
    xml += "<system-out>";
    appendOut(xml, testcase, flush);
    xml += "</system-out>\n";
  }
  if (testcase.errorBytes > 0) {
    xml += "<system-err>";
    appendErr(xml, testcase, flush);
    xml += "</system-err>\n";
  }
}

// The streams of an earlier try, escaped already.
void appendKeptStreams(std::string& xml, const JunitTry& earlier) {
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
  xml += " message=\"";
  (void)appendEscaped(xml, message, true);
  xml += "\"";
  if (!type.empty()) {
    xml += " type=\"";
    (void)appendEscaped(xml, type, true);
    xml += "\"";
  }
  if (time != nullptr) {
    xml += " time=\"" + seconds(*time) + "\"";
  }
}

// An earlier try as the element `name`, with its streams inside.
void appendEarlier(std::string& xml, std::string_view name, const JunitTry& earlier) {
  openResult(xml, name, earlier.message, earlier.type, &earlier.seconds);
  xml += ">\n";
  appendKeptStreams(xml, earlier);
  xml += "</";
  xml += name;
  xml += ">\n";
}

}  // namespace

std::size_t appendEscaped(std::string& xml, std::string_view bytes, bool attribute, std::size_t budget) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    // Most output is plain text, taken in runs.
    std::size_t run = 0;
    while (taken + run < bytes.size() && run < budget && plain(bytes[taken + run], attribute)) {
      ++run;
    }
    xml.append(bytes.substr(taken, run));
    taken += run;
    budget -= run;
    if (taken == bytes.size() || budget == 0) {
      break;
    }
    const std::string_view rest = bytes.substr(taken);
    const std::size_t length = validSequence(rest);
    if (length == 0) {
      if (budget < 4) {
        break;
      }
      appendHexEscape(xml, static_cast<unsigned char>(rest[0]));
      taken += 1;
      budget -= 4;
    } else if (length > 1) {
      if (budget < length) {
        break;
      }
      xml.append(rest.substr(0, length));
      taken += length;
      budget -= length;
    } else {
      const std::string_view escape = escapeOf(rest[0], attribute);
      if (budget < escape.size()) {
        break;
      }
      xml.append(escape);
      taken += 1;
      budget -= escape.size();
    }
  }
  return taken;
}

void SuiteCounts::add(Outcome outcome) {
  ++tests;
  failures += outcome == Outcome::failed ? 1 : 0;
  errors += outcome == Outcome::error ? 1 : 0;
  skipped += outcome == Outcome::skipped ? 1 : 0;
}

std::string isoTime(std::chrono::system_clock::time_point time) {
  // Tests that start within one second share its text: formatting a time
  // costs more than a tiny test's run.
  static std::time_t formatted = -1;
  static std::string text;
  const std::time_t since = std::chrono::system_clock::to_time_t(time);
  if (since == formatted) {
    return text;
  }
  std::tm parts{};
  std::array<char, 32> written{};
  if (::gmtime_r(&since, &parts) == nullptr ||
      std::strftime(written.data(), written.size(), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "1970-01-01T00:00:00Z";
  }
  formatted = since;
  text = written.data();
  return text;
}

JunitTry keptTry(const JunitCase& testcase) {
  JunitTry kept{std::string(testcase.message), std::string(testcase.type), testcase.seconds, {}, {}};
  const auto none = [] {};
  if (testcase.outputBytes > 0 || testcase.relayed) {
    appendOut(kept.out, testcase, none);
  }
  if (testcase.errorBytes > 0) {
    appendErr(kept.err, testcase, none);
  }
  return kept;
}

JunitStream::JunitStream(int fd, std::size_t most, SuiteOrigin origin)
    : fd_(fd), origin_(std::move(origin)), room_(headerRoom(most, origin_)) {
  buffer_.reserve(flushAt + 6 * slice + 1024);
  buffer_.assign(room_, ' ');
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

void JunitStream::add(const JunitCase& testcase) {
  const auto flushing = [this] { flush(false); };
  buffer_ += "<testcase classname=\"";
  buffer_ += testcase.classname;
  buffer_ += "\" name=\"";
  (void)appendEscaped(buffer_, testcase.name, true);
  buffer_ += "\" time=\"" + seconds(testcase.seconds) + "\"";
  if (!testcase.timestamp.empty()) {
    buffer_ += " timestamp=\"";
    buffer_ += testcase.timestamp;
    buffer_ += "\"";
  }
  buffer_ += ">\n";
  if (!testcase.earlier.empty() && testcase.outcome == Outcome::passed) {
    // Flaky: it passed, after the tries that did not.
    for (const JunitTry& earlier : testcase.earlier) {
      appendEarlier(buffer_, "flakyFailure", earlier);
    }
    appendStreams(buffer_, testcase, flushing);
  } else if (!testcase.earlier.empty()) {
    // Failed every try: the first is the failure and each later one a
    // rerun, with its own streams; the testcase's streams are the first's.
    const JunitTry& first = testcase.earlier.front();
    openResult(buffer_, elementOf(testcase.outcome), first.message, first.type, nullptr);
    buffer_ += "/>\n";
    for (const JunitTry& earlier : testcase.earlier.subspan(1)) {
      appendEarlier(buffer_, "rerunFailure", earlier);
    }
    openResult(buffer_, "rerunFailure", testcase.message, testcase.type, &testcase.lastSeconds);
    buffer_ += ">\n";
    appendStreams(buffer_, testcase, flushing);
    buffer_ += "</rerunFailure>\n";
    appendKeptStreams(buffer_, first);
  } else {
    if (const char* element = elementOf(testcase.outcome)) {
      openResult(buffer_, element, testcase.message, testcase.type, nullptr);
      buffer_ += "/>\n";
    }
    if (testcase.ran) {
      appendStreams(buffer_, testcase, flushing);
    }
  }
  buffer_ += "</testcase>\n";
  flush(false);
}

int JunitStream::finish(const SuiteCounts& counts) {
  buffer_ += "</testsuite>\n</testsuites>\n";
  flush(true);
  std::string header = headerOf(counts, origin_);
  header.append(room_ - 2 - header.size(), ' ');
  header += ">\n";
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

std::string unfinishedDocument() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<testsuites name=\"ci/exec/step\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" "
         "time=\"0\">\n"
         "<testsuite name=\"ci\" tests=\"1\" failures=\"0\" errors=\"1\" skipped=\"0\" time=\"0\">\n"
         "<testcase classname=\"ci.step\" name=\"the run did not finish\" time=\"0\">\n"
         "<error message=\"the CI step did not finish this file: it was still running, it was killed, or "
         "it could not write the file\"/>\n"
         "</testcase>\n</testsuite>\n</testsuites>\n";
}

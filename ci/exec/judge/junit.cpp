#include "junit.hpp"

#include <array>
#include <cstdio>
#include <map>

#include "error.hpp"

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

std::string seconds(double value) {
  std::array<char, 32> text{};
  (void)std::snprintf(text.data(), text.size(), "%.6f", value);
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

// What the report holds beyond the output kept here.
std::string noteOfMore(const ChildKept& child) {
  if (child.relayed) {
    return "\n[the output went on beyond what memory held; the report has all of it]";
  }
  if (child.collected > child.output.size()) {
    return "\n[" + std::to_string(child.collected - child.output.size()) +
           " more bytes of this output are in the report]";
  }
  return "";
}

}  // namespace

void appendEscaped(std::string& xml, std::string_view bytes, bool attribute) {
  while (!bytes.empty()) {
    // Most output is plain text, taken in runs.
    std::size_t run = 0;
    while (run < bytes.size() && plain(bytes[run], attribute)) {
      ++run;
    }
    xml.append(bytes.substr(0, run));
    bytes.remove_prefix(run);
    if (bytes.empty()) {
      break;
    }
    const std::size_t length = validSequence(bytes);
    if (length == 0) {
      appendHexEscape(xml, static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      xml.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
      continue;
    }
    const char c = bytes[0];
    bytes.remove_prefix(1);
    switch (c) {
      case '&':
        xml += "&amp;";
        break;
      case '<':
        xml += "&lt;";
        break;
      case '>':
        xml += "&gt;";
        break;
      case '"':
        xml += attribute ? "&quot;" : "\"";
        break;
      case '\'':
        xml += attribute ? "&apos;" : "'";
        break;
      case '\t':
        xml += attribute ? "&#9;" : "\t";
        break;
      case '\n':
        xml += attribute ? "&#10;" : "\n";
        break;
      case '\r':
        // A parser turns a bare CR in text into a line feed.
        xml += "&#13;";
        break;
      default:
        xml += c;
    }
  }
}

std::string junitDocument(std::span<const JunitCase> cases) {
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  double total = 0;
  for (const JunitCase& c : cases) {
    failures += c.verdict.outcome == Outcome::failed ? 1 : 0;
    errors += c.verdict.outcome == Outcome::error ? 1 : 0;
    skipped += c.verdict.outcome == Outcome::skipped ? 1 : 0;
    total += c.child.seconds;
  }
  const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                             "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds(total) + "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"ci/exec/step\"" + counts +
                    ">\n<testsuite name=\"ci\"" + counts + ">\n";
  std::size_t room = xml.size() + 64;
  for (const JunitCase& c : cases) {
    room += c.child.output.size() + c.child.output.size() / 8 + c.child.name.size() +
            c.verdict.reason.size() + 256;
  }
  xml.reserve(room);
  std::map<std::string_view, std::size_t> seen;
  for (const JunitCase& c : cases) {
    std::string name = c.child.update ? "update" : c.child.name;
    if (!c.child.update && ++seen[c.child.name] > 1) {
      name += " (" + std::to_string(seen[c.child.name]) + ")";
    }
    xml += "<testcase classname=\"";
    xml += c.child.update ? "ci.update" : "ci";
    xml += "\" name=\"";
    appendEscaped(xml, name, true);
    xml += "\" time=\"" + seconds(c.child.seconds) + "\">\n";
    if (const char* element = elementOf(c.verdict.outcome)) {
      xml += std::string("<") + element + " message=\"";
      appendEscaped(xml, c.verdict.reason, true);
      xml += "\"/>\n";
    }
    if (c.child.ran) {
      xml += "<system-out>";
      appendEscaped(xml, c.child.output, false);
      appendEscaped(xml, noteOfMore(c.child), false);
      xml += "</system-out>\n";
    }
    xml += "</testcase>\n";
  }
  xml += "</testsuite>\n</testsuites>\n";
  return xml;
}

#include "timings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <optional>

#include "fd.hpp"
#include "escape.hpp"

namespace {

// Appends the UTF-8 bytes of `code`.
void appendUtf8(std::string& text, unsigned long code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6U));
    text += static_cast<char>(0x80 | (code & 0x3FU));
  } else if (code < 0x10000) {
    text += static_cast<char>(0xE0 | (code >> 12U));
    text += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
    text += static_cast<char>(0x80 | (code & 0x3FU));
  } else {
    text += static_cast<char>(0xF0 | (code >> 18U));
    text += static_cast<char>(0x80 | ((code >> 12U) & 0x3FU));
    text += static_cast<char>(0x80 | ((code >> 6U) & 0x3FU));
    text += static_cast<char>(0x80 | (code & 0x3FU));
  }
}

// An attribute's value with its character and entity references replaced
// by what they stand for; false for a reference it does not know.
bool decode(std::string_view value, std::string& text) {
  text.clear();
  while (!value.empty()) {
    const std::size_t amp = value.find('&');
    text.append(value.substr(0, amp));
    if (amp == std::string_view::npos) {
      return true;
    }
    const std::size_t end = value.find(';', amp);
    if (end == std::string_view::npos) {
      return false;
    }
    const std::string_view entity = value.substr(amp + 1, end - amp - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> named{
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    const auto* const known =
        std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == entity; });
    if (known != named.end()) {
      text += known->second;
    } else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      unsigned long code = 0;
      const auto [stop, failed] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (failed != std::errc() || stop != digits.data() + digits.size() || code > 0x10FFFF) {
        return false;
      }
      appendUtf8(text, code);
    } else {
      return false;
    }
    value.remove_prefix(end + 1);
  }
  return true;
}

// How a name is found among a file's testcases: as the step would write
// it, then read back by an XML parser.
std::string keyOf(std::string_view junitName) {
  std::string escaped;
  (void)appendShown(escaped, junitName, Shown::xmlAttribute);
  std::string key;
  (void)decode(escaped, key);
  return key;
}

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

Error unparsable(const std::string& what) { return "not JUnit XML: " + what; }

}  // namespace

Error readTimings(std::string_view xml, std::map<std::string, double>& times) {
  bool suite = false;
  std::size_t at = 0;
  std::string value;
  while ((at = xml.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(at);
    // Comments, character data, declarations and processing instructions
    // hold no elements.
    bool skipped = false;
    for (const auto& [open, close] : std::array<std::pair<std::string_view, std::string_view>, 4>{
             {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}}}) {
      if (rest.substr(0, open.size()) != open) {
        continue;
      }
      const std::size_t end = xml.find(close, at + open.size());
      if (end == std::string_view::npos) {
        return unparsable("a " + std::string(open) + " that does not end");
      }
      at = end + close.size();
      skipped = true;
      break;
    }
    if (skipped) {
      continue;
    }
    std::size_t cursor = at + 1 + (rest.size() > 1 && rest[1] == '/' ? 1 : 0);
    const std::size_t nameStart = cursor;
    while (cursor < xml.size() && nameCharacter(xml[cursor])) {
      ++cursor;
    }
    const std::string_view element = xml.substr(nameStart, cursor - nameStart);
    if (element.empty()) {
      return unparsable("a \"<\" that starts no element");
    }
    suite = suite || element == "testsuite" || element == "testsuites";
    std::optional<std::string> name;
    std::optional<std::string> time;
    // The attributes, up to the tag's end.
    for (;;) {
      while (cursor < xml.size() &&
             (xml[cursor] == ' ' || xml[cursor] == '\t' || xml[cursor] == '\n' || xml[cursor] == '\r')) {
        ++cursor;
      }
      if (cursor >= xml.size()) {
        return unparsable("an element that does not end: <" + std::string(element));
      }
      if (xml[cursor] == '>' || xml.substr(cursor, 2) == "/>") {
        break;
      }
      const std::size_t attributeStart = cursor;
      while (cursor < xml.size() && nameCharacter(xml[cursor])) {
        ++cursor;
      }
      const std::string_view attribute = xml.substr(attributeStart, cursor - attributeStart);
      if (attribute.empty() || cursor + 1 >= xml.size() || xml[cursor] != '=' ||
          (xml[cursor + 1] != '"' && xml[cursor + 1] != '\'')) {
        return unparsable("an attribute of <" + std::string(element) + "> that is not NAME=\"VALUE\"");
      }
      const char quote = xml[cursor + 1];
      const std::size_t end = xml.find(quote, cursor + 2);
      if (end == std::string_view::npos) {
        return unparsable("an attribute of <" + std::string(element) + "> that does not end");
      }
      if (!decode(xml.substr(cursor + 2, end - cursor - 2), value)) {
        return unparsable("a reference it does not know in an attribute of <" + std::string(element) + ">");
      }
      if (attribute == "name") {
        name = value;
      } else if (attribute == "time") {
        time = value;
      }
      cursor = end + 1;
    }
    if (element == "testcase" && name && time) {
      double seconds = 0;
      const auto [stop, failed] = std::from_chars(time->data(), time->data() + time->size(), seconds);
      if (failed != std::errc() || stop != time->data() + time->size() || !std::isfinite(seconds) ||
          seconds < 0) {
        return unparsable("the time \"" + *time + "\" of testcase \"" + *name +
                          "\" is not a number of seconds");
      }
      times[*name] += seconds;
    }
    at = cursor;
  }
  if (!suite) {
    return unparsable("no testsuite in it");
  }
  return std::nullopt;
}

namespace {

Error readFile(const std::string& path, std::string& text) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return systemReason(errno);
  }
  std::array<char, 64 << 10> chunk{};
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
    if (count == 0) {
      return std::nullopt;
    }
    if (count < 0) {
      return systemReason(errno);
    }
    text.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

}  // namespace

Timings readTimingsFrom(const std::string& path) {
  Timings timings;
  std::vector<std::string> files;
  if (DIR* folder = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".xml") {
        files.push_back(path + "/" + std::string(name));
      }
    }
    ::closedir(folder);
    std::sort(files.begin(), files.end());
  } else if (errno == ENOTDIR) {
    files.push_back(path);
  } else {
    timings.skipped.emplace_back(path, systemReason(errno));
    return timings;
  }
  for (const std::string& file : files) {
    std::string text;
    std::map<std::string, double> times;
    Error err = readFile(file, text);
    if (!err) {
      err = readTimings(text, times);
    }
    if (err) {
      timings.skipped.emplace_back(file, *err);
      continue;
    }
    for (const auto& [name, seconds] : times) {
      timings.times[name] += seconds;
    }
    ++timings.files;
  }
  return timings;
}

std::vector<std::size_t> balancedShard(const std::vector<std::string>& names, const CaseNames& caseNames,
                                       const std::map<std::string, double>& times, Shard shard) {
  std::vector<double> known;
  std::vector<std::optional<double>> found(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = times.find(keyOf(caseNames.nameAt(i, names[i])));
    if (it != times.end()) {
      found[i] = it->second;
      known.push_back(it->second);
    }
  }
  // The median of the known times, for the rest; 1 s each when none is known.
  double median = 1;
  if (!known.empty()) {
    std::sort(known.begin(), known.end());
    const std::size_t half = known.size() / 2;
    median = known.size() % 2 == 1 ? known[half] : (known[half - 1] + known[half]) / 2;
  }
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  const auto timeOf = [&](std::size_t i) { return found[i].value_or(median); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return timeOf(a) > timeOf(b); });
  // With more shards than names, each name has one of the first shards to
  // itself and the rest are empty.
  const std::size_t used = std::min(shard.count, names.size());
  std::vector<std::size_t> mine;
  if (shard.index > used) {
    return mine;
  }
  std::vector<double> loads(used, 0);
  for (const std::size_t position : order) {
    const auto least = std::min_element(loads.begin(), loads.end());
    *least += timeOf(position);
    if (static_cast<std::size_t>(least - loads.begin()) == shard.index - 1) {
      mine.push_back(position);
    }
  }
  std::sort(mine.begin(), mine.end());
  return mine;
}

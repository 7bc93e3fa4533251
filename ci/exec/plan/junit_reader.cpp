#include "junit_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace {

constexpr std::size_t chunk = std::size_t{64} << 10U;

// A tag of a file the step wrote is at most a few KiB: one this long is
// another program's, or no XML at all.
constexpr std::size_t longestTag = std::size_t{1} << 20U;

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

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What holds no element, by how it starts and ends.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> passedOver{
    {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}}};

}  // namespace

bool decodeXml(std::string_view value, std::string& text) {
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

const std::string* JunitReader::Tag::attribute(std::string_view wanted) const {
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [wanted](const auto& a) { return a.first == wanted; });
  return found != attributes.end() ? &found->second : nullptr;
}

bool JunitReader::fail(std::string why) {
  if (!error_) {
    error_ = std::move(why);
  }
  return false;
}

// Reads more of the file after what is left of the buffer; false at its
// end or on an error. What the reading is past leaves the buffer, and the
// sink has it first.
bool JunitReader::fill() {
  if (ended_ || error_) {
    return false;
  }
  if (sink_ && copiedTo_ < at_) {
    sink_(std::string_view(buffer_).substr(copiedTo_, at_ - copiedTo_));
    copiedTo_ = at_;
  }
  buffer_.erase(0, at_);
  copiedTo_ -= std::min(copiedTo_, at_);
  at_ = 0;
  const std::size_t kept = buffer_.size();
  buffer_.resize(kept + chunk);
  ssize_t count = 0;
  do {
    count = ::read(fd_, buffer_.data() + kept, chunk);
  } while (count < 0 && errno == EINTR);
  buffer_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  if (count < 0) {
    return fail(systemReason(errno));
  }
  ended_ = count == 0;
  return count > 0;
}

bool JunitReader::skipPast(std::string_view close) {
  for (;;) {
    const std::size_t found = buffer_.find(close, at_);
    if (found != std::string::npos) {
      at_ = found + close.size();
      return true;
    }
    // What cannot hold the start of `close` is read.
    if (buffer_.size() >= close.size()) {
      at_ = std::max(at_, buffer_.size() - close.size() + 1);
    }
    if (!fill()) {
      return false;
    }
  }
}

JunitReader::Parsed JunitReader::parseTag(Tag& tag, std::size_t& end) {
  const std::string_view text = buffer_;
  std::size_t cursor = at_ + 1;
  const bool closing = cursor < text.size() && text[cursor] == '/';
  cursor += closing ? 1 : 0;
  const std::size_t nameStart = cursor;
  while (cursor < text.size() && nameCharacter(text[cursor])) {
    ++cursor;
  }
  tag.name.assign(text.substr(nameStart, cursor - nameStart));
  if (cursor >= text.size()) {
    return Parsed::needsMore;
  }
  if (cursor == nameStart) {
    fail("a \"<\" that starts no element");
    return Parsed::bad;
  }
  tag.opens = !closing;
  tag.closes = closing;
  tag.attributes.clear();
  const auto bad = [this, &tag](const std::string& what) {
    fail(what + " of <" + tag.name + ">");
    return Parsed::bad;
  };
  for (;;) {
    while (cursor < text.size() && space(text[cursor])) {
      ++cursor;
    }
    if (cursor >= text.size()) {
      return Parsed::needsMore;
    }
    if (text[cursor] == '>') {
      end = cursor + 1;
      return Parsed::done;
    }
    if (text[cursor] == '/') {
      if (cursor + 1 >= text.size()) {
        return Parsed::needsMore;
      }
      if (text[cursor + 1] != '>' || closing) {
        return bad("a \"/\" inside the tag");
      }
      tag.closes = true;
      end = cursor + 2;
      return Parsed::done;
    }
    if (closing) {
      return bad("an attribute in the end tag");
    }
    const std::size_t attributeStart = cursor;
    while (cursor < text.size() && nameCharacter(text[cursor])) {
      ++cursor;
    }
    const std::size_t attributeEnd = cursor;
    // NAME = "VALUE", with spaces around the "=" or none.
    bool equals = false;
    while (cursor < text.size() && (space(text[cursor]) || (!equals && text[cursor] == '='))) {
      equals = equals || text[cursor] == '=';
      ++cursor;
    }
    if (cursor >= text.size()) {
      return Parsed::needsMore;
    }
    if (attributeEnd == attributeStart || !equals || (text[cursor] != '"' && text[cursor] != '\'')) {
      return bad("an attribute that is not NAME=\"VALUE\"");
    }
    const std::size_t valueEnd = text.find(text[cursor], cursor + 1);
    if (valueEnd == std::string_view::npos) {
      return Parsed::needsMore;
    }
    std::string value;
    if (!decodeXml(text.substr(cursor + 1, valueEnd - cursor - 1), value)) {
      return bad("a reference it does not know in an attribute");
    }
    tag.attributes.emplace_back(text.substr(attributeStart, attributeEnd - attributeStart), std::move(value));
    cursor = valueEnd + 1;
  }
}

bool JunitReader::next(Tag& tag) {
  if (error_) {
    return false;
  }
  for (;;) {
    const std::size_t lt = buffer_.find('<', at_);
    if (lt == std::string::npos) {
      at_ = buffer_.size();
      if (fill()) {
        continue;
      }
      if (!error_ && !open_.empty()) {
        fail("it ends before </" + open_.back() + ">");
      }
      return false;
    }
    at_ = lt;
    // Enough to tell what starts here.
    while (buffer_.size() - at_ < 9 && fill()) {
    }
    if (error_) {
      return false;
    }
    const std::string_view rest = std::string_view(buffer_).substr(at_);
    const auto* const over = std::find_if(passedOver.begin(), passedOver.end(),
                                          [rest](const auto& kind) { return rest.starts_with(kind.first); });
    if (over != passedOver.end()) {
      at_ += over->first.size();
      if (!skipPast(over->second)) {
        return fail("a " + std::string(over->first) + " that does not end");
      }
      continue;
    }
    std::size_t end = 0;
    Parsed parsed = parseTag(tag, end);
    while (parsed == Parsed::needsMore) {
      if (buffer_.size() - at_ > longestTag) {
        return fail("a tag longer than 1 MiB");
      }
      if (!fill()) {
        return fail("an element that does not end: <" + tag.name);
      }
      parsed = parseTag(tag, end);
    }
    if (parsed == Parsed::bad) {
      return false;
    }
    tagStart_ = at_;
    at_ = end;
    if (tag.opens && open_.empty() && rootSeen_) {
      return fail("a second element at the top: <" + tag.name + ">");
    }
    rootSeen_ = true;
    if (tag.opens && !tag.closes) {
      open_.push_back(tag.name);
    } else if (tag.closes && !tag.opens) {
      if (open_.empty() || open_.back() != tag.name) {
        return fail("</" + tag.name + "> closes " +
                    (open_.empty() ? "no element" : "<" + open_.back() + ">"));
      }
      open_.pop_back();
    }
    return true;
  }
}

void JunitReader::copyFromLastTag(std::function<void(std::string_view)> sink, bool after) {
  sink_ = std::move(sink);
  copiedTo_ = after ? at_ : tagStart_;
}

void JunitReader::stopCopy() {
  if (sink_ && copiedTo_ < at_) {
    sink_(std::string_view(buffer_).substr(copiedTo_, at_ - copiedTo_));
  }
  sink_ = nullptr;
  copiedTo_ = 0;
}

/*
 * Pulls tags out of a buffer that is refilled as it runs short. next() looks for the following "<"
 * and gives what lies before it to takeText(), comments and the like to skipPast(), and the rest
 * to parseTag(). They share buffer_ and at_, and since fill() drops the bytes before at_ and moves
 * the others, no offset or view into the buffer may be kept across it. The first error stays and
 * ends all further reading, while open_ holds the names of the elements that still need an end
 * tag.
 */
#include "junit_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

namespace {

constexpr std::size_t chunk = std::size_t{64} << 10U;

// A tag of a file the step wrote is at most a few KiB, and its elements
// nest five deep: more is another program's, or no XML at all.
constexpr std::size_t longestTag = std::size_t{1} << 20U;
constexpr std::size_t deepest = 64;
// A testcase of the step's has five attributes; a tag of thousands would
// cost a read that grows with their square.
constexpr std::size_t mostAttributes = 64;

// The longest reference XML has: "&#x10FFFF;".
constexpr std::size_t longestReference = 10;

// Appends the UTF-8 bytes of `code`.
void appendUtf8(std::string& text, unsigned long code) {
  if (code < 0x80) {
    text += static_cast<char>(code);
  } else if (code < 0x800) {
    text += static_cast<char>(0xC0 | (code >> 6U));
    text += static_cast<char>(0x80 | (code & 0x3FU));
  } else if (code < 0x10000) {
    // Three bytes, four bits and then twice six: 0x20AC becomes E2 82 AC.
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

// Names are ASCII only: a tag or an attribute with another byte in its name is refused.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }

bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What holds no element, by how it starts and ends.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> passedOver{
    {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}}};

}  // namespace

// Copies the text before each "&", replaces the reference up to its ";" and goes on behind it, so
// "a&lt;b" gives "a<b". A reference cut off at the end of the value counts as unknown, so callers
// must pass whole ones. After a false return the text holds only what came before the bad
// reference.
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
      // from_chars stops quietly at the first byte that is no digit, so the stop must be the end
      // of the digits. "&#x41;" gives 65, an "A"; "&#x;" has no digits and fails, as does a number
      // too large for the type.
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

// The pointer leads into the tag's own list, so it is good only until the tag is filled again.
const std::string* JunitReader::Tag::attribute(std::string_view wanted) const {
  const auto found = std::find_if(attributes.begin(), attributes.end(),
                                  [wanted](const auto& a) { return a.first == wanted; });
  return found != attributes.end() ? &found->second : nullptr;
}

// Only the first reason is kept, so a caller may add a general one after a failed read without
// hiding the cause. It returns false so that callers can return it directly.
bool JunitReader::fail(std::string why) {
  if (!error_) {
    error_ = std::move(why);
  }
  return false;
}

// Reads more of the file after what is left of the buffer; false at its
// end, on an error, or when the reader is to stop. What the reading is
// past leaves the buffer.
bool JunitReader::fill() {
  if (ended_ || error_) {
    return false;
  }
  if (stopped_ != nullptr && stopped_()) {
    return fail("the read was stopped");
  }
  buffer_.erase(0, at_);
  at_ = 0;
  const std::size_t kept = buffer_.size();
  buffer_.resize(kept + chunk);
  ssize_t count = 0;
  do {
    count = ::read(fd_, buffer_.data() + kept, chunk);
  } while (count < 0 && errno == EINTR);
  // The buffer was grown by a whole chunk to read into; it is cut back to the bytes that came,
  // which after an error is none.
  buffer_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  if (count < 0) {
    return fail(systemReason(errno));
  }
  ended_ = count == 0;
  return count > 0;
}

// Passes the text up to `end` to the sink, decoded; unless `whole`, a
// reference that may go on past `end` stays to be read with what follows.
bool JunitReader::takeText(std::size_t end, bool whole) {
  // With no sink the text is passed over undecoded, so a bad reference in it goes unnoticed.
  if (!text_ || end <= at_) {
    at_ = std::max(at_, end);
    return true;
  }
  std::string_view piece = std::string_view(buffer_).substr(at_, end - at_);
  if (!whole) {
    // Only the last "&" can be unfinished. For "x &am" the sink gets "x " and "&am" stays in the
    // buffer for the next read.
    const std::size_t amp = piece.rfind('&');
    if (amp != std::string_view::npos && piece.find(';', amp) == std::string_view::npos) {
      if (piece.size() - amp > longestReference) {
        return fail("a \"&\" that starts no reference in text");
      }
      piece = piece.substr(0, amp);
    }
  }
  if (!decodeXml(piece, decoded_)) {
    return fail("a reference it does not know in text");
  }
  // Moves by the piece passed on, not to the end asked for, so that a reference held back is read
  // again.
  at_ += piece.size();
  if (!decoded_.empty()) {
    text_(decoded_);
  }
  return true;
}

// Moves behind the next `close`, reading as much as that takes, and returns false if the file ends
// or fails first. Text goes to the sink as it stands, because "&" starts no reference inside
// CDATA.
bool JunitReader::skipPast(std::string_view close, bool isText) {
  for (;;) {
    const std::size_t found = buffer_.find(close, at_);
    if (found != std::string::npos) {
      if (isText && text_ && found > at_) {
        text_(std::string_view(buffer_).substr(at_, found - at_));
      }
      at_ = found + close.size();
      return true;
    }
    // What cannot hold the start of `close` is read.
    if (buffer_.size() >= close.size()) {
      // With "-->" and 100 bytes in the buffer, reading moves to 98: the last two bytes may be the
      // "--" of an end that the next chunk completes. The max keeps it from going back.
      const std::size_t safe = std::max(at_, buffer_.size() - close.size() + 1);
      if (isText && text_ && safe > at_) {
        text_(std::string_view(buffer_).substr(at_, safe - at_));
      }
      at_ = safe;
    }
    if (!fill()) {
      return false;
    }
  }
}

// Parses the tag at at_ without moving at_ or reading the file. When the buffer ends too early it
// returns needsMore, and the caller fills the buffer and parses again from the "<"; until it
// returns done, the tag is half filled and `end` is not set.
JunitReader::Parsed JunitReader::parseTag(Tag& tag, std::size_t& end) {
  const std::string_view text = buffer_;
  std::size_t cursor = at_ + 1;
  const bool closing = cursor < text.size() && text[cursor] == '/';
  cursor += closing ? 1 : 0;
  const std::size_t nameStartsAt = cursor;
  while (cursor < text.size() && nameCharacter(text[cursor])) {
    ++cursor;
  }
  tag.name.assign(text.substr(nameStartsAt, cursor - nameStartsAt));
  // Comes before the name is judged, as a name that touches the end of the buffer may go on in the
  // next chunk.
  if (cursor >= text.size()) {
    return Parsed::needsMore;
  }
  if (cursor == nameStartsAt || !nameStart(text[nameStartsAt])) {
    fail("a \"<\" that starts no element");
    return Parsed::bad;
  }
  // "<a>" only opens and "</a>" only closes; "<a/>" does both, once its "/" is met below.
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
    // Takes a single "=": a second one stops the loop and then fails the test for a quote.
    while (cursor < text.size() && (space(text[cursor]) || (!equals && text[cursor] == '='))) {
      equals = equals || text[cursor] == '=';
      ++cursor;
    }
    if (cursor >= text.size()) {
      return Parsed::needsMore;
    }
    if (attributeEnd == attributeStart || !nameStart(text[attributeStart]) || !equals ||
        (text[cursor] != '"' && text[cursor] != '\'')) {
      return bad("an attribute that is not NAME=\"VALUE\"");
    }
    // The value ends at the quote that began it, so it may hold the other kind of quote, or a ">".
    const std::size_t valueEnd = text.find(text[cursor], cursor + 1);
    if (valueEnd == std::string_view::npos) {
      return Parsed::needsMore;
    }
    const std::string_view name = text.substr(attributeStart, attributeEnd - attributeStart);
    if (tag.attributes.size() == mostAttributes) {
      return bad("a tag with more than " + std::to_string(mostAttributes) + " attributes");
    }
    if (tag.attribute(name) != nullptr) {
      return bad("the attribute " + std::string(name) + " given twice");
    }
    std::string value;
    if (!decodeXml(text.substr(cursor + 1, valueEnd - cursor - 1), value)) {
      return bad("a reference it does not know in an attribute");
    }
    tag.attributes.emplace_back(name, std::move(value));
    cursor = valueEnd + 1;
  }
}

// Each round passes over text or a skipped section, or returns one tag. A false return is the
// plain end of the file only when error() is unset.
bool JunitReader::next(Tag& tag) {
  if (error_) {
    return false;
  }
  for (;;) {
    const std::size_t lt = buffer_.find('<', at_);
    if (lt == std::string::npos) {
      if (!takeText(buffer_.size(), false)) {
        return false;
      }
      if (fill()) {
        continue;
      }
      // The file is used up, so an element still open lacks its end tag. A file with no element at
      // all ends without an error.
      if (!error_ && !open_.empty()) {
        fail("it ends before </" + open_.back() + ">");
      }
      return false;
    }
    // No reference can go on past a "<", so the text up to it is decoded as a whole.
    if (!takeText(lt, true)) {
      return false;
    }
    // Enough to tell what starts here.
    while (buffer_.size() - at_ < 9 && fill()) {
    }
    // Fewer bytes than asked for are fine at the end of the file, where "</a>" may be all that is
    // left; only an error stops here.
    if (error_) {
      return false;
    }
    const std::string_view rest = std::string_view(buffer_).substr(at_);
    // The first match counts, so the bare "<!" must stay last in the table: "<!--" and "<![CDATA["
    // begin with it too. The nine bytes asked for above are the length of the longest,
    // "<![CDATA[".
    const auto* const over = std::find_if(passedOver.begin(), passedOver.end(),
                                          [rest](const auto& kind) { return rest.starts_with(kind.first); });
    if (over != passedOver.end()) {
      // Steps over the opening first, so that its own dashes are not taken for part of the "-->".
      at_ += over->first.size();
      if (!skipPast(over->second, over->first == "<![CDATA[")) {
        return fail("a " + std::string(over->first) + " that does not end");
      }
      continue;
    }
    std::size_t end = 0;
    Parsed parsed = parseTag(tag, end);
    while (parsed == Parsed::needsMore) {
      // Each new chunk means parsing the tag from its start again, so the limit bounds that work
      // as well as the memory.
      if (buffer_.size() - at_ > longestTag) {
        return fail("a tag longer than 1 MiB");
      }
      if (!fill()) {
        return fail(error_ ? *error_ : "an element that does not end: <" + tag.name);
      }
      parsed = parseTag(tag, end);
    }
    if (parsed == Parsed::bad) {
      return false;
    }
    at_ = end;
    // After the root has closed nothing is open, so "<a/><b/>" fails at the second tag.
    if (tag.opens && open_.empty() && rootSeen_) {
      return fail("a second element at the top: <" + tag.name + ">");
    }
    rootSeen_ = true;
    // An empty element is neither pushed nor popped, and depth() stays as it was before the tag.
    if (tag.opens && !tag.closes) {
      if (open_.size() == deepest) {
        return fail("elements nested more than " + std::to_string(deepest) + " deep");
      }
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

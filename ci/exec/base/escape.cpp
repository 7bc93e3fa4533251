#include "escape.hpp"

#include <array>

namespace {

// The length of the valid UTF-8 sequence that starts `bytes`, whose lead
// byte is 0x80 or above, and its code point; 0 when the bytes are not one.
std::size_t sequenceAt(std::string_view bytes, char32_t& code) {
  const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0FU;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07U;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
    code = (code << 6U) | (byte(i) & 0x3FU);
  }
  return length;
}

// Characters beyond ASCII that are shown as escapes: C1 controls, the
// invisible ones that can make two names look alike or reorder a line, and
// those XML excludes.
bool hidden(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2060 && code <= 0x2069) || code == 0xFEFF ||
         code == 0xFFFE || code == 0xFFFF;
}

// Whether the ASCII byte `c` stands for itself `where`.
bool plain(char c, Shown where) {
  if (c < 0x20 || c == 0x7F || c == '\\') {
    return false;
  }
  if (where == Shown::line) {
    return true;
  }
  return c != '&' && c != '<' && c != '>' && (where != Shown::xmlAttribute || (c != '"' && c != '\''));
}

// How the ASCII byte `c`, which does not stand for itself, is written
// `where`; empty when it is a \xNN escape.
std::string_view escapeOf(char c, Shown where) {
  const bool xml = where != Shown::line;
  const bool attribute = where == Shown::xmlAttribute;
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return !xml ? "\\n" : attribute ? "&#10;" : "\n";
    case '\t':
      return !xml ? "\\t" : attribute ? "&#9;" : "\t";
    case '\r':
      return !xml ? "\\r" : "&#13;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return {};
  }
}

constexpr std::size_t hexEscape = 4;

}  // namespace

void appendHexEscape(std::string& text, unsigned char byte) {
  static constexpr std::string_view hex = "0123456789abcdef";
  text += "\\x";
  text += hex[byte >> 4U];
  text += hex[byte & 0xFU];
}

std::size_t appendShown(std::string& text, std::string_view bytes, Shown where, std::size_t budget) {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    // Most text is plain, taken in runs.
    std::size_t run = 0;
    while (taken + run < bytes.size() && run < budget &&
           static_cast<unsigned char>(bytes[taken + run]) < 0x80 && plain(bytes[taken + run], where)) {
      ++run;
    }
    text.append(bytes.substr(taken, run));
    taken += run;
    budget -= run;
    if (taken == bytes.size() || budget == 0) {
      break;
    }
    const std::string_view rest = bytes.substr(taken);
    const auto lead = static_cast<unsigned char>(rest[0]);
    if (lead < 0x80) {
      const std::string_view escape = escapeOf(rest[0], where);
      const std::size_t size = escape.empty() ? hexEscape : escape.size();
      if (budget < size) {
        break;
      }
      if (escape.empty()) {
        appendHexEscape(text, lead);
      } else {
        text.append(escape);
      }
      taken += 1;
      budget -= size;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = sequenceAt(rest, code);
    if (length > 0 && !hidden(code)) {
      if (budget < length) {
        break;
      }
      text.append(rest.substr(0, length));
      taken += length;
      budget -= length;
      continue;
    }
    // Each byte of a hidden character, or the one byte that starts no
    // valid sequence.
    const std::size_t escaped = length > 0 ? length : 1;
    if (budget < escaped * hexEscape) {
      break;
    }
    for (std::size_t i = 0; i < escaped; ++i) {
      appendHexEscape(text, static_cast<unsigned char>(rest[i]));
    }
    taken += escaped;
    budget -= escaped * hexEscape;
  }
  return taken;
}

std::string shown(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  (void)appendShown(text, bytes, Shown::line);
  return text;
}

std::string unshown(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  const auto hexDigit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char kind = text[i + 1];
    if (kind == '\\' || kind == 'n' || kind == 't' || kind == 'r') {
      bytes += kind == 'n' ? '\n' : kind == 't' ? '\t' : kind == 'r' ? '\r' : '\\';
      ++i;
    } else if (kind == 'x' && i + 3 < text.size() && hexDigit(text[i + 2]) >= 0 &&
               hexDigit(text[i + 3]) >= 0) {
      bytes += static_cast<char>(hexDigit(text[i + 2]) * 16 + hexDigit(text[i + 3]));
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::size_t incompleteTail(std::string_view bytes) {
  // A character's first byte, then fewer of its later bytes than it needs.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0U) == 0x80U) {
      continue;
    }
    const std::size_t needs = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
    return needs > back ? back : 0;
  }
  return 0;
}

void appendXmlAgain(std::string& text, std::string_view bytes, bool attribute) {
  for (std::size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      char32_t code = 0;
      const std::size_t length = sequenceAt(bytes.substr(i), code);
      if (length > 0 && code != 0xFFFE && code != 0xFFFF && !hidden(code)) {
        text.append(bytes.substr(i, length));
        i += length;
      } else {
        appendHexEscape(text, byte);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '&':
        text += "&amp;";
        break;
      case '<':
        text += "&lt;";
        break;
      case '>':
        text += "&gt;";
        break;
      case '"':
        text += attribute ? "&quot;" : "\"";
        break;
      case '\r':
        text += "&#13;";
        break;
      case '\n':
        text += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        text += attribute ? "&#9;" : "\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          appendHexEscape(text, byte);
        } else {
          text += c;
        }
    }
    ++i;
  }
}

std::string nameShown(std::string_view name) { return name.empty() ? std::string("\"\"") : shown(name); }

std::size_t wholeCharacters(std::string_view bytes, std::size_t most) {
  if (bytes.size() <= most) {
    return bytes.size();
  }
  // Back over at most three continuation bytes (10xxxxxx) to the start of
  // the sequence; more are no sequence, and any place cuts them.
  const auto continues = [&bytes](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at]) & 0xC0U) == 0x80U;
  };
  std::size_t end = most;
  for (int back = 0; back < 3 && end > 0 && continues(end); ++back) {
    --end;
  }
  return continues(end) ? most : end;
}

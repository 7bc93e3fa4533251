/*
 * Builds message strings from bytes alone and keeps no state; execError passes the name through
 * quoted, so a line feed in it cannot split the message.
 */
#include "error.hpp"

#include <cstring>

#include "escape.hpp"

std::string systemReason(int errnum) { return std::strerror(errnum); }

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// True when the first word holds two or more letters, all of them capitals.
bool startsWithAbbreviation(std::string_view text) {
  // Without a space, find gives npos and the whole text is the word.
  const std::string_view word = text.substr(0, text.find(' '));
  int letters = 0;
  for (const char c : word) {
    if (isLower(c)) {
      return false;
    }
    letters += isUpper(c) ? 1 : 0;
  }
  return letters >= 2;
}

}  // namespace

std::string lowerFirst(std::string_view text) {
  std::string result(text);
  if (!result.empty() && isUpper(result[0]) && !startsWithAbbreviation(text)) {
    result[0] = static_cast<char>(result[0] - 'A' + 'a');
  }
  return result;
}

std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (const char c : text) {
    // Unsigned, because a signed char of 0x80 or above would be negative and pass for a control
    // byte; such bytes are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          appendHexEscape(result, byte);
        } else {
          result += c;
        }
    }
  }
  result += '"';
  return result;
}

std::string execError(std::string_view name, std::string_view detail) {
  std::string result = "exec: ";
  result += quoted(name);
  result += ": ";
  result += detail;
  return result;
}

#pragma once

// JUnit XML read a chunk at a time from a descriptor: one tag after the
// other, with its attributes decoded, so that a file of any size takes
// little memory. Comments, CDATA sections, declarations, processing
// instructions and the text between tags are passed over. Each end tag
// must close the element opened last, and the file must close every
// element it opens.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

// An attribute's value with its character and entity references replaced
// by what they stand for, as an XML parser reads it; false for a reference
// that XML does not know.
bool decodeXml(std::string_view value, std::string& text);

// A check made as a long read goes: true once the reader is to stop.
using StopCheck = bool (*)();

class JunitReader {
 public:
  struct Tag {
    std::string name;
    bool opens = false;                                           // a start tag, or an empty element
    bool closes = false;                                          // an end tag, or an empty element
    std::vector<std::pair<std::string, std::string>> attributes;  // decoded, each name once

    // The value of the attribute `wanted`, or null.
    [[nodiscard]] const std::string* attribute(std::string_view wanted) const;
  };

  // Reads `fd`, which stays the caller's; `stopped`, when given, is asked
  // before each read of the file.
  explicit JunitReader(int fd, StopCheck stopped = nullptr) : fd_(fd), stopped_(stopped) {}

  // Reads the next tag. False at the end of the file, or where it cannot
  // be read on: then error() says why.
  bool next(Tag& tag);
  [[nodiscard]] const Error& error() const { return error_; }
  // The elements open after the tag last read.
  [[nodiscard]] std::size_t depth() const { return open_.size(); }

  // From now on the text between tags, and of CDATA sections, goes to
  // `sink` as it is read, decoded, in pieces.
  void readText(std::function<void(std::string_view)> sink) { text_ = std::move(sink); }

 private:
  enum class Parsed { done, needsMore, bad };
  bool fill();
  bool skipPast(std::string_view close, bool isText);
  bool takeText(std::size_t end, bool whole);
  Parsed parseTag(Tag& tag, std::size_t& end);
  bool fail(std::string why);

  int fd_;
  StopCheck stopped_;
  std::string buffer_;
  std::size_t at_ = 0;  // the first byte of buffer_ not yet read
  bool ended_ = false;  // the file has no more bytes
  std::vector<std::string> open_;
  bool rootSeen_ = false;
  Error error_;
  std::function<void(std::string_view)> text_;
  std::string decoded_;  // a piece of text, decoded
};

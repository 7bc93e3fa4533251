#pragma once

// How the CI step shows bytes that may be anything (test names, reasons,
// output): each character that cannot stand for itself in a place is
// written as an escape, and the backslash that starts every escape is
// escaped too, so that two different byte strings never show alike.
//
// A character stands for itself when it is printable ASCII, or valid UTF-8
// for a character that is neither a control (C0, DEL, C1) nor an invisible
// format character (zero-width spaces and joiners, direction marks,
// embeddings, overrides and isolates, word joiner, byte order mark), nor one
// that XML excludes (U+FFFE, U+FFFF). Every other byte is written \xNN, one
// by one: a byte that is not part of valid UTF-8, and each byte of such a
// character. A backslash is written \\.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

enum class Shown {
  // A line of the closing lines: CR, tab and line feed as \r, \t and \n.
  line,
  // XML character data: markup as entities, tab and line feed kept, CR as
  // a character reference (a parser would turn it into a line feed).
  xmlText,
  // An XML attribute's value: quotes, tab, CR and line feed as character
  // references as well.
  xmlAttribute,
};

// Appends `bytes` as they are shown `where`. Stops before the first piece (a
// character, an escape) that would take `text` more than `budget` bytes
// past where it was; returns how many of `bytes` it took.
std::size_t appendShown(std::string& text, std::string_view bytes, Shown where,
                        std::size_t budget = std::numeric_limits<std::size_t>::max());

// `bytes` as a line of the closing lines shows them.
std::string shown(std::string_view bytes);

// The bytes that `shown` text stands for: each \\ and \xNN undone, and
// \n, \t and \r; what is no escape is taken as it is.
std::string unshown(std::string_view text);

// Appends text, or with `attribute` an attribute's value, that an XML
// document held, as XML again: markup as entities, CR (and in a value tab
// and line feed) as character references, and each byte that XML cannot
// hold or the step would not show raw (a control other than tab, line
// feed and CR, DEL, a character that shows as nothing, a byte that is not
// valid UTF-8, U+FFFE, U+FFFF) as \xNN. What the step writes comes back
// as it was written.
void appendXmlAgain(std::string& text, std::string_view bytes, bool attribute);

// How many bytes at the end of `bytes` start a character that they do not
// finish: text cut there goes on in the next piece.
std::size_t incompleteTail(std::string_view bytes);

// A test's name as the closing lines show it: shown(), and the empty name
// as "".
std::string nameShown(std::string_view name);

// How many bytes of `bytes`, at most `most`, end on a character's boundary:
// never inside a UTF-8 sequence.
std::size_t wholeCharacters(std::string_view bytes, std::size_t most);

// Appends `byte` as the escape \xNN, in lower-case hex.
void appendHexEscape(std::string& text, unsigned char byte);

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "output_buffer.hpp"

// A child's standard error as it is kept: its first `cap` bytes in
// `buffer`, and the last bytes read after those, in a small ring, so that
// its last line is known however much it wrote. Filled while the child
// runs, so it allocates nothing but the buffer's mapping.
class KeptErrors {
 public:
  explicit KeptErrors(std::size_t cap) : cap_(cap) {}

  // Forgets what an earlier child wrote.
  void clear() {
    buffer_.clear();
    total_ = 0;
  }

  // Room in the buffer for the next bytes while it is below its cap; empty
  // once the cap is reached, or the buffer cannot grow. Bytes read into it
  // are counted by commit().
  std::span<char> spare() {
    if (buffer_.size() >= cap_) {
      return {};
    }
    const std::span<char> room = buffer_.spare(std::min<std::size_t>(cap_ - buffer_.size(), 64U << 10U));
    return room.first(std::min(room.size(), cap_ - buffer_.size()));
  }
  void commit(std::span<const char> bytes) {
    buffer_.commit(bytes.size());
    note(bytes);
  }

  // Notes bytes that were read elsewhere, past the cap: only the last line
  // is wanted of them.
  void note(std::span<const char> bytes) {
    total_ += bytes.size();
    const std::span<const char> last = bytes.last(std::min(bytes.size(), tail_.size()));
    std::size_t at = (total_ - last.size()) % tail_.size();
    for (const char c : last) {
      tail_[at] = c;
      at = at + 1 == tail_.size() ? 0 : at + 1;
    }
  }

  // The first bytes, at most the cap of them.
  [[nodiscard]] std::string_view start() const { return buffer_.view(); }
  // How many bytes the child wrote in all.
  [[nodiscard]] std::size_t total() const { return total_; }

  // The last line that holds more than white space, without its line end;
  // empty when there is none. Of a line longer than the ring, its end.
  [[nodiscard]] std::string lastLine() const {
    const std::size_t held = std::min(total_, tail_.size());
    std::string last(held, '\0');
    for (std::size_t i = 0; i < held; ++i) {
      last[i] = tail_[(total_ - held + i) % tail_.size()];
    }
    const std::size_t end = last.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) {
      return {};
    }
    const std::size_t feed = last.rfind('\n', end);
    const std::size_t begin = feed == std::string::npos ? 0 : feed + 1;
    return last.substr(begin, end + 1 - begin);
  }

 private:
  OutputBuffer buffer_;
  std::size_t cap_;
  std::size_t total_ = 0;
  std::array<char, 4096> tail_{};
};

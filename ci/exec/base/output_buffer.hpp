#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Bytes collected from a child, held in one anonymous mapping. The mapping
// grows by remapping, never by copying, and a page costs memory only once a
// byte is written into it, so holding N bytes takes about N bytes of memory.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&& other) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer();

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }

  // Room for at least `least` more bytes after the data, to be filled and
  // then committed. The mapping starts at 1 MiB and doubles; where that is
  // refused, a smaller one that still gives the room is taken. Empty when
  // even that could not be had; errno tells why.
  std::span<char> spare(std::size_t least);

  // Counts `count` bytes written into the last spare region as data.
  void commit(std::size_t count) { size_ += count; }

  // Forgets the data. A mapping that grew past its first size is given back,
  // so one large output does not keep its memory for the rest of the run.
  void clear();

  // Forgets the data and gives every page back.
  void giveBack() { release(); }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes mapped; 0 when nothing is
};

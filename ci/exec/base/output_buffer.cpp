/*
 * Callers ask spare for room, write into it and commit what they wrote, which view then shows.
 * Growing may move the mapping, so pointers and views taken before a call to spare may not be used
 * after it. Moves leave the source empty, so one object unmaps each mapping.
 */
#include "output_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace {

constexpr std::size_t firstCapacity = std::size_t{1} << 20U;

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

OutputBuffer::~OutputBuffer() { release(); }

std::span<char> OutputBuffer::spare(std::size_t least) {
  // Cannot wrap as long as each commit stays within the room spare gave.
  if (capacity_ - size_ >= least) {
    return {data_ + size_, capacity_ - size_};
  }
  const std::size_t needed = size_ + least;
  std::size_t wanted = capacity_ == 0 ? firstCapacity : capacity_;
  while (wanted < needed) {
    wanted *= 2;
  }
  // Under a tight limit on the address space the size wanted may be refused
  // where less would do: smaller sizes are tried, down to what is needed.
  for (;;) {
    void* grown = capacity_ == 0
                      ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (grown != MAP_FAILED) {
      data_ = static_cast<char*>(grown);
      capacity_ = wanted;
      return {data_ + size_, capacity_ - size_};
    }
    // The exact need was the last try. A refused mremap leaves the old mapping, so the data
    // collected so far stays readable.
    if (wanted == needed) {
      return {};
    }
    // With 5 MiB needed and 8 refused, half is too little, so 5 is tried next.
    wanted = std::max(needed, wanted / 2);
  }
}

void OutputBuffer::clear() {
  size_ = 0;
  if (capacity_ > firstCapacity) {
    release();
  }
}

void OutputBuffer::release() {
  if (capacity_ != 0) {
    ::munmap(data_, capacity_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

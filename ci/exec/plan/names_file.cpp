#include "names_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "fd.hpp"

Error readNames(const std::string& path, std::vector<std::string>& names) {
  Fd opened;
  int fd = STDIN_FILENO;
  if (path != "-") {
    opened = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) {
      return systemReason(errno);
    }
    fd = opened.get();
  }
  std::string text;
  std::array<char, 64 << 10> chunk{};
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count == 0) {
      break;
    }
    if (count < 0) {
      // A stop interrupts the read; whoever called decides what it means.
      return systemReason(errno);
    }
    text.append(chunk.data(), static_cast<std::size_t>(count));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    names.emplace_back(rest.substr(0, feed));
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  return std::nullopt;
}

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
  for (std::size_t line = 1; !rest.empty(); ++line) {
    const std::size_t feed = rest.find('\n');
    const std::string_view name = rest.substr(0, feed);
    // A name reaches the script as an argument, which ends at a NUL: the
    // test run would not be the one named.
    if (name.find('\0') != std::string_view::npos) {
      return "line " + std::to_string(line) + " holds a NUL byte, which no test name can hold";
    }
    names.emplace_back(name);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  return std::nullopt;
}

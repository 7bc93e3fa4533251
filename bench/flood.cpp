// Writes as many MiB to standard output as the number after "#" in its
// second argument (python3 ./ci/grpc/call.py 000#1024 writes 1 GiB), in
// writes of 1 MiB, as lines of eight bytes ("xxxxxxx" and a line feed).
// After the number, "w" makes it one word with no space or line feed in it,
// and "ow" the same after "ok ", so that it passes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

bool writeAll(const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(STDOUT_FILENO, bytes + done, size - done);
    if (count < 0) {
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* hash = argc > 2 ? std::strchr(argv[2], '#') : nullptr;
  char* end = nullptr;
  const long mebibytes = hash != nullptr ? std::strtol(hash + 1, &end, 10) : 0;
  const std::string_view kind = end != nullptr ? end : "";
  std::vector<char> block(1 << 20, 'x');
  if (kind.empty()) {
    for (std::size_t i = 7; i < block.size(); i += 8) {
      block[i] = '\n';
    }
  }
  if (kind == "ow" && !writeAll("ok ", 3)) {
    return 1;
  }
  for (long i = 0; i < mebibytes; ++i) {
    if (!writeAll(block.data(), block.size())) {
      return 1;
    }
  }
  return 0;
}

// Writes as many MiB to standard output as the number after "#" in its
// second argument (python3 ./ci/grpc/call.py 000#1024 writes 1 GiB), in
// writes of 1 MiB, as lines of eight bytes ("xxxxxxx" and a line feed).
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char* argv[]) {
  const char* hash = argc > 2 ? std::strchr(argv[2], '#') : nullptr;
  const long mebibytes = hash != nullptr ? std::strtol(hash + 1, nullptr, 10) : 0;
  std::vector<char> block(1 << 20, 'x');
  for (std::size_t i = 7; i < block.size(); i += 8) {
    block[i] = '\n';
  }
  for (long i = 0; i < mebibytes; ++i) {
    std::size_t done = 0;
    while (done < block.size()) {
      const ssize_t count = ::write(STDOUT_FILENO, block.data() + done, block.size() - done);
      if (count < 0) {
        return 1;
      }
      done += static_cast<std::size_t>(count);
    }
  }
  return 0;
}

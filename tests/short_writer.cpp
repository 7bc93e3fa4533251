// A stand-in python3 for runs under a tight address-space limit: it raises
// its own limit back and prints "ok " and its test argument, with no line
// feed. Linked statically, so that it starts in the little room the driver
// left it, whether the driver itself is linked statically or not.
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char* argv[]) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_AS, &limit);
  }
  if (argc < 3) {
    return 2;
  }
  const std::size_t size = std::strlen(argv[2]);
  return ::write(STDOUT_FILENO, "ok ", 3) == 3 &&
                 ::write(STDOUT_FILENO, argv[2], size) == static_cast<ssize_t>(size)
             ? 0
             : 3;
}

// A test that waits, as most real tests do (on the compiler, on the
// container): sleeps 50 ms, then prints "ok" and a line feed.
#include <unistd.h>

#include <cerrno>
#include <ctime>

int main() {
  timespec left{0, 50'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return ::write(STDOUT_FILENO, "ok\n", 3) == 3 ? 0 : 1;
}

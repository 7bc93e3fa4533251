// A test whose length its name says: for the argument FFF#NAME_MS it
// sleeps MS milliseconds, then prints "ok" and a line feed.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

int main(int argc, char* argv[]) {
  long ms = 0;
  if (argc > 2) {
    const char* name = std::strrchr(argv[2], '_');
    if (name != nullptr) {
      (void)std::from_chars(name + 1, name + std::strlen(name), ms);
    }
  }
  timespec left{ms / 1'000, (ms % 1'000) * 1'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return ::write(STDOUT_FILENO, "ok\n", 3) == 3 ? 0 : 1;
}

// A stand-in docker for runs under a tight address-space limit: it raises
// its own limit back, prints a short line of 100 bytes, waits a little,
// writes to standard error, and only then leaves the file "docker-finished"
// in its working directory, so that the file shows it ran to its end. Linked
// statically, so that it starts in the little room the driver left it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

namespace {

bool writeAll(int fd, const char* text, ssize_t size) {
  return ::write(fd, text, static_cast<std::size_t>(size)) == size;
}

}  // namespace

int main() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_AS, &limit);
  }
  static const char copied[] =
      "copied ./target/debug/compiler to ci:/test/data/compiler, a line of one hundred bytes in all.......\n";
  static_assert(sizeof copied - 1 == 100);
  if (!writeAll(STDOUT_FILENO, copied, sizeof copied - 1)) {
    return 2;
  }
  const timespec pause{0, 50'000'000};
  (void)::nanosleep(&pause, nullptr);
  static const char late[] = "copying took a while\n";
  if (!writeAll(STDERR_FILENO, late, sizeof late - 1)) {
    return 2;
  }
  const int marker = ::open("docker-finished", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return marker >= 0 && ::close(marker) == 0 ? 0 : 3;
}

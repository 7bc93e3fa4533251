// A stand-in docker for runs under a tight address-space limit: it raises
// its own limit back, prints nothing, waits a little, writes to standard
// error, and only then leaves the file "docker-finished" in its working
// directory, so that the file shows it ran to its end. Linked statically, so
// that it starts in the little room the driver left it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

int main() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_AS, &limit);
  }
  const timespec pause{0, 50'000'000};
  (void)::nanosleep(&pause, nullptr);
  static const char late[] = "copying took a while\n";
  if (::write(STDERR_FILENO, late, sizeof late - 1) != static_cast<ssize_t>(sizeof late - 1)) {
    return 2;
  }
  const int marker = ::open("docker-finished", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return marker >= 0 && ::close(marker) == 0 ? 0 : 3;
}

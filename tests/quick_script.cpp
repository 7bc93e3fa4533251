// A stand-in for python3 that ends at once, so that a run spends much of
// its time between tests, unless the file "stopping" exists in its working
// directory: then it sleeps 200 ms and leaves "ran-after-stop". A test that
// starts once a stop is under way must get the stop (SIGTERM kills this
// program) rather than run to its end. Linked statically, so that it starts
// fast.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

int main() {
  if (::access("stopping", F_OK) != 0) {
    return 0;
  }
  timespec left{0, 200'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  const int marker = ::open("ran-after-stop", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  return marker >= 0 && ::close(marker) == 0 ? 0 : 3;
}

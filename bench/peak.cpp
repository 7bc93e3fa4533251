// Runs a command and writes its peak resident memory, in KiB, and the CPU
// time it and the children it waited for took, in seconds, to a file:
//   bench_peak FILE PROGRAM [ARGUMENT...]
// A child's peak counts the memory of the process it was started from until
// its exec, and a process started by Python through vfork shares Python's.
// This program forks for real, and is small, so the figure is the command's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench_peak FILE PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench_peak: fork");
    return 2;
  }
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    std::perror("bench_peak: exec");
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("bench_peak: wait4");
      return 2;
    }
  }
  std::FILE* out = std::fopen(argv[1], "we");
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (out == nullptr || std::fprintf(out, "%ld %.6f\n", usage.ru_maxrss, cpu) < 0 || std::fclose(out) != 0) {
    std::perror("bench_peak: the figure's file");
    return 2;
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

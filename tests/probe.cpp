// A stand-in program that reports how it was started, on one line:
// argv0=NAME stdin=TARGET fds=0,1,2 args=[ARG][ARG]...
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
  std::string line = "argv0=";
  line += argv[0];

  char target[PATH_MAX] = {};
  // Must come before opendir: with descriptor 0 closed, the folder stream could take that number
  // and be reported as stdin. The length is needed because readlink adds no terminating zero.
  const ssize_t length = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
  line += " stdin=";
  line += length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "closed";

  line += " fds=";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) {
    return 2;
  }
  std::string listed;
  while (const dirent* entry = ::readdir(fds)) {
    // Leaves out "." and ".." and the descriptor that opendir itself holds, which the program was
    // not started with.
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(fds)) {
      continue;
    }
    listed += listed.empty() ? "" : ",";
    listed += entry->d_name;
  }
  ::closedir(fds);
  line += listed;

  line += " args=";
  for (int i = 1; i < argc; ++i) {
    line += "[";
    line += argv[i];
    line += "]";
  }
  line += "\n";
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() ? 0 : 1;
}

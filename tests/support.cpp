/*
 * Test helpers build temporary files and scripts, adjust PATH, and run programs in a forked child.
 * A run redirects the child's output to files in a temporary directory, waits for it, then reads
 * those files into the result before the directory is removed. An optional hook changes the
 * child's state between the redirections and execve, so the test process itself stays unaffected.
 */
#include "support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so it needs this writable string, which
  // afterwards holds the real name.
  std::string pattern = (fs::temp_directory_path() / "driver-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // Resolves symbolic links, which requires the directory to exist already.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedPath::ScopedPath() {
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    // Copied, because a later setenv may invalidate the pointer getenv returned; an unset PATH
    // leaves saved_ empty.
    saved_ = path;
  }
}

ScopedPath::~ScopedPath() { set(saved_); }

void ScopedPath::set(const std::optional<std::string>& path) {
  if (path) {
    ::setenv("PATH", path->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void writeFile(const fs::path& file, const std::string& content, mode_t mode) {
  fs::create_directories(file.parent_path());
  {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << content;
    if (!stream.flush()) {
      throw std::runtime_error("cannot write " + file.string());
    }
  }
  // The stream is closed by now, since Linux refuses to execute a file still open for writing.
  // chmod also applies the exact mode whatever the umask.
  if (::chmod(file.c_str(), mode) != 0) {
    throw std::runtime_error("cannot chmod " + file.string());
  }
}

void writeScript(const fs::path& file, const std::string& body) {
  writeFile(file, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body, 0755);
}

std::string readFile(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const fs::path& cwd, int stdoutFd,
                    const Prepare& prepare) {
  const TempDir captures;
  const fs::path outFile = captures.path() / "out";
  const fs::path errFile = captures.path() / "err";

  // These pointers borrow from the caller's strings, which must outlive execve; both arrays end in
  // a null pointer.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  argv.reserve(args.size() + 2);
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    const int input = ::open("/dev/null", O_RDONLY);
    const int output = stdoutFd >= 0 ? stdoutFd : ::open(outFile.c_str(), O_WRONLY | O_CREAT, 0600);
    const int errors = ::open(errFile.c_str(), O_WRONLY | O_CREAT, 0600);
    if (input < 0 || output < 0 || errors < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 ||
        ::dup2(errors, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    // Runs after the redirections and chdir, so what it prints is captured.
    if (prepare && !prepare()) {
      ::_exit(prepareFailed);
    }
    ::closefrom(3);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  Finished finished;
  rusage usage{};
  // A signal can interrupt the wait, so EINTR retries.
  while (::wait4(pid, &finished.status, 0, &usage) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("wait4 failed");
    }
  }
  finished.peakKib = usage.ru_maxrss;
  // User 1.6 s and system 0.7 s give 1 + 1300000 / 1e6 = 2.3.
  finished.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // With a caller's stdoutFd this file was never created, and reading it yields an empty string.
  finished.out = readFile(outFile);
  finished.err = readFile(errFile);
  return finished;
}

bool onCi() {
  const char* ci = std::getenv("CI");
  std::string value = ci != nullptr ? ci : "";
  for (char& c : value) {
    // The cast matters because tolower is undefined for negative char values.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return value == "1" || value == "on" || value == "yes" || value == "true" || value == "y";
}

std::string systemPython() {
  // The first executable candidate wins; none gives an empty string.
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"}) {
    if (::access(candidate, X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string randomBytes(std::size_t bytes, unsigned seed) {
  // The same seed repeats the same bytes with a given standard library.
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(bytes, '\0');
  for (char& c : data) {
    c = static_cast<char>(byte(engine));
  }
  return data;
}

Prepare inMountNamespace(const std::function<bool()>& mount) {
  // Captures by value, as the hook runs after this function returns. Private propagation must be
  // set before mounting, or mounts could spread to the parent namespace; any failed step skips the
  // rest and returns false.
  return [mount] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount();
  };
}

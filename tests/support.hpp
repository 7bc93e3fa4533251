#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A fresh directory under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// PATH as this process sees it, changed for as long as the object lives and
// put back, unset included, when it goes.
class ScopedPath {
 public:
  ScopedPath();
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath();
  // Sets PATH to `path`, or unsets it when `path` is absent.
  static void set(const std::optional<std::string>& path);

 private:
  std::optional<std::string> saved_;
};

// Writes `content` to `file`, making its parent folders, with mode `mode`.
void writeFile(const std::filesystem::path& file, const std::string& content, mode_t mode = 0644);

// A stand-in program: a shell script that sees the usual tools whatever PATH
// the driver was given.
void writeScript(const std::filesystem::path& file, const std::string& body);

std::string readFile(const std::filesystem::path& file);

// What a finished program printed and how it ended (a raw wait status).
struct Finished {
  std::string out;
  std::string err;
  int status = -1;
  long peakKib = 0;       // the program's peak resident memory, in KiB
  double cpuSeconds = 0;  // the CPU time it and the children it waited for took
};

// Sets up the process state a program is to start with: called in the new
// process just before execve; false makes that process exit with
// `prepareFailed`.
using Prepare = std::function<bool()>;
constexpr int prepareFailed = 125;

// Runs `program` with `args` after argument 0 in `cwd` with exactly the
// environment `env`, standard input on the null device, and standard output
// sent to `stdoutFd` when it is not negative and collected otherwise.
Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& cwd, int stdoutFd = -1,
                    const Prepare& prepare = {});

// Makes the process the root of a mount namespace of its own, where mounts
// reach no other process, with `mount` done in it; needs root.
Prepare inMountNamespace(const std::function<bool()>& mount);

// True when the environment variable CI is set to a value CMake reads as
// true (1, ON, YES, TRUE, Y in any case); "false", "0" or "" are not CI.
bool onCi();

// The interpreter installed on the system, outside any version manager.
std::string systemPython();

// `bytes` pseudo-random bytes, NUL and every other value among them.
std::string randomBytes(std::size_t bytes, unsigned seed);

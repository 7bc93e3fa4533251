/*
 * Checks runChild against real child processes. Each test puts a script or a probe program named
 * "tool" in a temporary folder, starts it through PATH, and compares the returned error and the
 * collected standard output with what is expected; an empty error means success. The tests change
 * state of the whole process, such as PATH, the current folder and descriptor 0, so they must not
 * run at the same time in one process, and each change has to be undone before the next test.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_run.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// The descriptors this process has open, in the order the kernel lists them.
std::vector<int> openDescriptors() {
  std::vector<int> open;
  DIR* fds = ::opendir("/proc/self/fd");
  // Reading the folder itself takes a descriptor, which is left out because it is gone once this
  // function returns. If the folder cannot be opened the loop ends at once and the list is empty.
  while (const dirent* entry = fds != nullptr ? ::readdir(fds) : nullptr) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(fds)) {
      open.push_back(std::atoi(entry->d_name));
    }
  }
  if (fds != nullptr) {
    ::closedir(fds);
  }
  return open;
}

// The descriptors above 2 that this process would hand on to a program it
// starts: those without close-on-exec, which the caller's caller gave it.
std::string inheritedDescriptors() {
  std::string listed;
  for (const int fd : openDescriptors()) {
    // A failing fcntl returns -1, which has the close-on-exec bit set, so such a descriptor is not
    // listed.
    if (fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      // The leading comma lets the result follow "fds=0,1,2" directly: 5 and 7 give ",5,7", and
      // none gives nothing.
      listed += "," + std::to_string(fd);
    }
  }
  return listed;
}

// Puts a folder of stand-in programs alone on PATH for the test's length.
class ChildRun : public testing::Test {
 protected:
  // Creates the folder but no tool in it; a test that writes none gets the lookup failure.
  void SetUp() override {
    ScopedPath::set(bin().string());
    fs::create_directories(bin());
  }

  [[nodiscard]] fs::path bin() const { return dir_.path() / "bin"; }
  void tool(const std::string& body) const { writeScript(bin() / "tool", body); }

  // Runs the stand-in "tool" with `args`; returns its error and output.
  static std::pair<Error, std::string> run(std::initializer_list<const char*> args = {}) {
    OutputBuffer out;
    Error err = runChild("tool", args, out).error;
    // The text is copied because the buffer behind the view ends with this function.
    return {err, std::string(out.view())};
  }

  TempDir dir_;
  ScopedPath path_;
};

TEST_F(ChildRun, CollectsStandardOutputAndDropsStandardError) {
  tool("printf 'one\\n'; printf 'hidden' >&2; printf 'two'\n");
  const auto [err, out] = run();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out, "one\ntwo");
}

TEST_F(ChildRun, StartsTheProgramWithItsBareNameNullInputAndNoStrayDescriptors) {
  fs::create_symlink(PROBE_PATH, bin() / "tool");
  // A blank, an empty string and shell characters: a shell in between would split, drop or expand
  // them, so each must reach the probe as one unchanged argument.
  const auto [err, out] = run({"a b", "", "$(x);'\"#"});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out,
            "argv0=tool stdin=/dev/null fds=0,1,2" + inheritedDescriptors() + " args=[a b][][$(x);'\"#]\n");
}

TEST_F(ChildRun, ChildGetsItsOwnStandardDescriptorsWhenTheCallerHasNone) {
  fs::create_symlink(PROBE_PATH, bin() / "tool");
  // With 0 closed, the next descriptors the driver opens land on 0 and up.
  const int savedInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  // The copy has number 3 or higher, so it leaves the standard numbers free, and its close-on-exec
  // flag keeps it out of the descriptors the probe reports.
  ASSERT_GE(savedInput, 0);
  ::close(STDIN_FILENO);
  const auto [err, out] = run({"x"});
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  // Checked only once descriptor 0 is back, because inheritedDescriptors looks at this process as
  // it is now.
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out, "argv0=tool stdin=/dev/null fds=0,1,2" + inheritedDescriptors() + " args=[x]\n");
}

TEST_F(ChildRun, MuchOnStandardErrorAndLittleOnStandardOutputDoesNotDeadlock) {
  // These 32 MiB far exceed what a pipe holds. If standard error were a pipe that nobody emptied,
  // head would block and "done" would never be written.
  tool("head -c 33554432 /dev/zero >&2; echo done\n");
  const auto [err, out] = run();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out, "done\n");
}

TEST_F(ChildRun, LargeBinaryOutputOnBothStreamsArrivesByteForByte) {
  const std::string data = randomBytes(6 << 20, 7);
  writeFile(dir_.path() / "data", data);
  // The background cat fills standard error while the other fills standard output, and wait keeps
  // the shell alive until both are through.
  tool("cat \"$1\" >&2 & cat \"$1\"; wait\n");
  const std::string file = (dir_.path() / "data").string();
  const auto [err, out] = run({file.c_str()});
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(out == data) << "output differs from the bytes written";
}

TEST_F(ChildRun, WaitsForDescendantsThatHoldTheOutputOpen) {
  // The shell exits right after "early", but the background subshell still holds its standard
  // output, so collecting must go on until that closes too.
  tool("(sleep 0.3; echo late) & echo early\n");
  const auto [err, out] = run();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out, "early\nlate\n");
}

TEST_F(ChildRun, ReportsHowTheChildEnded) {
  struct Case {
    const char* body;
    const char* err;
    const char* out;
  };
  // $$ is the shell itself, so the signal ends the direct child. What was printed before a bad end
  // must still be returned beside the error.
  for (const Case& c : {Case{"echo partial; exit 3\n", "exit status 3", "partial\n"},
                        Case{"echo before; kill -KILL $$\n", "signal: killed", "before\n"},
                        Case{"kill -TERM $$\n", "signal: terminated", ""},
                        Case{"kill -XCPU $$\n", "signal: CPU time limit exceeded", ""}}) {
    tool(c.body);
    const auto [err, out] = run();
    EXPECT_EQ(err, c.err) << c.body;
    EXPECT_EQ(out, c.out) << c.body;
  }
}

TEST_F(ChildRun, FilesTheKernelRefusesAreNeverHandedToAShell) {
  struct Case {
    std::string content;
    mode_t mode;
    const char* err;
  };
  const fs::path marker = dir_.path() / "shell-ran";
  // Without a "#!" line the kernel refuses this text with ENOEXEC, a case in which execvp would
  // fall back to a shell. The marker file would show that.
  const std::string shellWouldRun = "touch " + marker.string() + "\n";
  for (const Case& c : {Case{shellWouldRun, 0755, "exec: \"tool\": exec format error"},
                        Case{"#!/nonexistent/interpreter\n" + shellWouldRun, 0755,
                             "exec: \"tool\": no such file or directory"}}) {
    writeFile(bin() / "tool", c.content, c.mode);
    const auto [err, out] = run();
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(marker)) << "a shell ran the file";
  }
}

TEST_F(ChildRun, LookupFailuresStartNothing) {
  auto [err, out] = run();
  EXPECT_EQ(err, "exec: \"tool\": executable file not found in $PATH");
  EXPECT_EQ(out, "");

  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  // Relative to the folder just entered, this entry does lead to an executable tool, so the
  // refusal comes from the entry being relative and not from a missing file.
  ScopedPath::set("bin");
  tool("echo ran\n");
  std::tie(err, out) = run();
  fs::current_path(previous);
  EXPECT_EQ(err, "exec: \"tool\": not run: found through relative PATH entry \"bin\"");
  EXPECT_EQ(out, "");
}

TEST_F(ChildRun, LeavesNoDescriptorOpenAndNoChildUnreaped) {
  // The first run opens the null device, which is kept for later runs.
  tool("true\n");
  (void)run();
  const std::vector<int> before = openDescriptors();
  // One body for each way a run can end: success, a bad exit status, a signal, and a descendant
  // that outlives the child. A refused file and a missing one follow below.
  for (const char* body : {"echo ok\n", "exit 1\n", "kill -KILL $$\n", "(sleep 0.1) & echo bg\n"}) {
    tool(body);
    (void)run();
  }
  writeFile(bin() / "tool", "not a program", 0755);
  (void)run();
  fs::remove(bin() / "tool");
  (void)run();
  EXPECT_EQ(openDescriptors(), before);
  errno = 0;
  // With no children at all waitpid fails with ECHILD; an unreaped child would give its pid, and
  // one still running would give 0.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildRun, AppendsToWhatTheBufferHolds) {
  tool("printf 'b'\n");
  OutputBuffer out;
  // The same buffer serves both runs without being cleared, so "bb" shows that the second run kept
  // the first one's output.
  EXPECT_EQ(runChild("tool", {}, out).error, std::nullopt);
  EXPECT_EQ(runChild("tool", {}, out).error, std::nullopt);
  EXPECT_EQ(out.view(), "bb");
}

}  // namespace

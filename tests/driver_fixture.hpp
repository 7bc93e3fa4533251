#pragma once

#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "fd.hpp"
#include "support.hpp"

// A compiler tree to run the built driver in and a folder of stand-ins as
// PATH. Every stand-in logs its name and arguments to calls.log, through an
// environment variable that only reaches it if the driver passes it on.
class Driver : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tree());
    std::filesystem::create_directories(bin());
  }

  [[nodiscard]] std::filesystem::path tree() const { return dir_.path() / "tree"; }
  [[nodiscard]] std::filesystem::path bin() const { return dir_.path() / "bin"; }
  [[nodiscard]] std::filesystem::path log() const { return dir_.path() / "calls.log"; }

  static void standIn(const std::filesystem::path& folder, const std::string& name, const std::string& body) {
    writeScript(folder / name,
                "printf '%s' \"" + name +
                    "\" >> \"$CALLS\"; printf ' %s' \"$@\" >> \"$CALLS\"; echo >> \"$CALLS\"\n" + body);
  }
  void python3(const std::string& body) const { standIn(bin(), "python3", body); }
  void docker(const std::string& body) const { standIn(bin(), "docker", body); }

  [[nodiscard]] std::vector<std::string> env(const std::string& path) const {
    return {"PATH=" + path, "CALLS=" + log().string()};
  }

  [[nodiscard]] Finished drive(const std::vector<std::string>& args, int stdoutFd = -1,
                               const Prepare& prepare = {}) const {
    return runProgram(DRIVER_PATH, args, env(bin().string()), tree(), stdoutFd, prepare);
  }
  [[nodiscard]] std::string calls() const { return std::filesystem::exists(log()) ? readFile(log()) : ""; }

  TempDir dir_;
};

// A test that cannot run here is skipped with the reason, except on CI,
// where every test must run.
#define SKIP_OR_FAIL(reason)                               \
  do {                                                     \
    if (onCi()) {                                          \
      FAIL() << "CI must run this test, but " << (reason); \
    }                                                      \
    GTEST_SKIP() << (reason);                              \
  } while (false)

inline bool exitedWith(const Finished& run, int code) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

inline bool endedBy(const Finished& run, int signal) {
  return WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal;
}

inline void expectClean(const Finished& run) {
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  EXPECT_EQ(run.err, "");
}

// A connected pair of packet sockets whose writing end has a send buffer of
// a few KiB: it takes small records and refuses one larger than the buffer
// with EMSGSIZE.
inline bool packetSocketWithSmallBuffer(Fd& reader, Fd& writer) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return false;
  }
  reader = Fd(ends[0]);
  writer = Fd(ends[1]);
  const int small = 4096;
  return ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
}

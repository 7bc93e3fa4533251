// Runs the built driver under process states that a caller can hand over
// without doing anything strange: signal dispositions, resource limits,
// another user's ids, a filesystem mounted noexec.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.hpp"
#include "fd.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// AddressSanitizer reserves terabytes of shadow memory at start, which no
// address-space limit leaves room for: the sanitizer build's test preset
// leaves the suites AddressSpaceLimit and OutputBeyondMemory out by name,
// and run by hand there, they skip.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  GTEST_SKIP() << "an address-space limit leaves no room for AddressSanitizer's shadow memory"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  do {                                 \
  } while (false)
#endif

constexpr rlim_t mebibyte = rlim_t{1} << 20U;

Prepare limitAddressSpace(rlim_t bytes) {
  return [bytes] {
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
  };
}

TEST_F(Driver, CallerIgnoringSigchldStillSeesHowEachChildEnded) {
  python3("printf '%s' \"$2\"; exit 4\n");
  struct Case {
    const char* docker;
    const char* update;
  };
  for (const Case& c :
       {Case{"echo copied\n", "update <nil> : copied\n\n"}, Case{"exit 3\n", "update exit status 3 : \n"},
        Case{"kill -TERM $$\n", "update signal: terminated : \n"}}) {
    docker(c.docker);
    const Finished run = drive({"-u", "t"}, -1, [] { return ::signal(SIGCHLD, SIG_IGN) != SIG_ERR; });
    expectClean(run);
    EXPECT_EQ(run.out, std::string(c.update) + "test : [t]\ntestt:100#t\n");
  }
}

// The driver run under a limit on its address space.
class AddressSpaceLimit : public Driver {};

// A test's output three times the size of the driver's whole address space.
class OutputBeyondMemory : public Driver {
 protected:
  static constexpr rlim_t limit = 32 * mebibyte;
  static constexpr int copies = 24;

  void SetUp() override {
    Driver::SetUp();
    block_ = randomBytes(std::size_t{4} << 20U, 9);
    writeFile(dir_.path() / "block", block_);
  }

  // A stand-in body that writes the large output, `copies` blocks each after
  // its number, so that a hole shows, when its test argument is `arg`, and
  // one short line otherwise.
  [[nodiscard]] std::string writesLargeOutputFor(const std::string& arg) const {
    return "if [ \"$2\" = '" + arg + "' ] || [ \"$1\" = cp ]; then i=0; while [ $i -lt " +
           std::to_string(copies) + " ]; do echo \"copy $i\"; cat '" + (dir_.path() / "block").string() +
           "' || exit 1; i=$((i + 1)); done; touch '" + finished().string() +
           "'; else echo \"small $2\"; fi\n";
  }
  // Left by the stand-in once it has written the whole of its large output.
  [[nodiscard]] fs::path finished() const { return dir_.path() / "finished"; }

  [[nodiscard]] std::string largeOutput() const {
    std::string all;
    all.reserve((block_.size() + 8) * copies);
    for (int i = 0; i < copies; ++i) {
      all += "copy " + std::to_string(i) + "\n";
      all += block_;
    }
    return all;
  }

  std::string block_;
};

TEST_F(OutputBeyondMemory, IsRelayedWholeBetweenTheTestsAroundIt) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  python3(writesLargeOutputFor("000#big"));
  const Finished run = drive({"a", "big", "c"}, -1, limitAddressSpace(limit));
  expectClean(run);
  const std::string expected =
      "test : [a big c]\ntesta:small 000#a\n\ntestbig:" + largeOutput() + "\ntestc:small 000#c\n\n";
  EXPECT_EQ(run.out.size(), expected.size());
  EXPECT_TRUE(run.out == expected) << "the report differs from the bytes written";
  EXPECT_EQ(calls(),
            "python3 ./ci/grpc/call.py 000#a\npython3 ./ci/grpc/call.py 000#big\n"
            "python3 ./ci/grpc/call.py 000#c\n");
}

TEST_F(OutputBeyondMemory, IsRelayedWholeToAReaderSlowerThanTheScript) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  python3(writesLargeOutputFor("000#big"));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read(ends[0]);
  Fd write(ends[1]);
  // The reader pauses after every 64 KiB, so the script is done long
  // before the relay is.
  std::string received;
  std::thread reader([&read, &received] {
    std::vector<char> chunk(std::size_t{64} << 10U);
    ssize_t count = 0;
    while ((count = ::read(read.get(), chunk.data(), chunk.size())) > 0) {
      received.append(chunk.data(), static_cast<std::size_t>(count));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  const Finished run = drive({"big", "c"}, write.get(), limitAddressSpace(limit));
  write.reset();
  reader.join();
  expectClean(run);
  const std::string expected = "test : [big c]\ntestbig:" + largeOutput() + "\ntestc:small 000#c\n\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the report differs from the bytes written";
}

TEST_F(OutputBeyondMemory, TermWhileTheRelayWaitsForAReaderThatTakesNothingEndsTheRun) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  const fs::path started = dir_.path() / "started";
  python3("echo $PPID > '" + started.string() + "'\n" + writesLargeOutputFor("000#big"));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read(ends[0]);
  Fd write(ends[1]);
  std::atomic<bool> finished{false};
  bool sent = false;
  bool killed = false;
  // Once the relay has filled the pipe, which nobody reads, the driver is
  // stopped; one that still runs after 30 s is killed.
  std::thread signaller([&] {
    std::error_code error;
    for (int i = 0; i < 3000 && !fs::exists(started, error); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t driver = static_cast<pid_t>(std::stol("0" + readFile(started)));
    sent = driver > 0 && ::kill(driver, SIGTERM) == 0;
    for (int i = 0; i < 3000 && !finished; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killed = !finished && driver > 0 && ::kill(driver, SIGKILL) == 0;
  });
  const Finished run = drive({"big", "next"}, write.get(), limitAddressSpace(limit));
  finished = true;
  signaller.join();
  ASSERT_TRUE(sent) << "the signal could not be sent";
  EXPECT_FALSE(killed) << "the relay held the stop back";
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM) << "status " << run.status;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#big\n");
}

TEST_F(OutputBeyondMemory, InTheUpdateIsReportedAsACollectionFailure) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  docker(writesLargeOutputFor(""));
  const Finished run = drive({"-u"}, -1, limitAddressSpace(limit));
  expectClean(run);
  const std::string start = "update read standard output: cannot allocate memory : ";
  const std::string end = "\ntest : []\n";
  ASSERT_GE(run.out.size(), start.size() + end.size());
  EXPECT_EQ(run.out.substr(0, start.size()), start);
  EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end);
  const std::string collected = run.out.substr(start.size(), run.out.size() - start.size() - end.size());
  EXPECT_GT(collected.size(), 0U);
  EXPECT_TRUE(largeOutput().compare(0, collected.size(), collected) == 0)
      << "the collected part is not a prefix of what docker wrote";
  EXPECT_TRUE(fs::exists(finished())) << "docker was cut short instead of drained to its end";
}

TEST_F(OutputBeyondMemory, FailedWriteWhileRelayingLetsTheScriptFinishAndStopsTheRun) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  python3(writesLargeOutputFor("000#big"));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read(ends[0]);
  Fd write(ends[1]);
  // The reader takes the test list line and then goes away, so the relay's
  // writes meet a pipe without a reader.
  std::thread reader([&read] {
    char c = 0;
    while (::read(read.get(), &c, 1) == 1 && c != '\n') {
    }
    read.reset();
  });
  const Prepare limited = limitAddressSpace(limit);
  const Finished run = drive({"big", "next"}, write.get(),
                             [&limited] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR && limited(); });
  write.reset();
  reader.join();
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(run.err, "test: cannot write to standard output: Broken pipe\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#big\n");
  EXPECT_TRUE(fs::exists(finished())) << "the script was cut short instead of waited for";
}

TEST_F(OutputBeyondMemory, WriteRefusedForARelayedPieceStopsTheRun) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  python3(writesLargeOutputFor("000#big"));
  // A packet socket with a small send buffer takes the list line and
  // refuses the relay's first, large write with EMSGSIZE.
  Fd reader;
  Fd writer;
  ASSERT_TRUE(packetSocketWithSmallBuffer(reader, writer));
  const Finished run = drive({"big", "next"}, writer.get(), limitAddressSpace(limit));
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(run.err, "test: cannot write to standard output: Message too long\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#big\n");
  EXPECT_TRUE(fs::exists(finished())) << "the script was cut short instead of waited for";
}

TEST_F(AddressSpaceLimit, TinyOutputIsKeptWhenEvenTheFirstBufferCannotBeMapped) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // The driver's address space while it waits for its first child.
  python3("sed -n 's/^VmSize:[^0-9]*\\([0-9]*\\) kB$/\\1/p' /proc/$PPID/status | tr -d '\\n'\n");
  const Finished measured = drive({"m"});
  expectClean(measured);
  const std::string prefix = "test : [m]\ntestm:";
  ASSERT_EQ(measured.out.substr(0, prefix.size()), prefix);
  const rlim_t size = std::stoul(measured.out.substr(prefix.size())) * 1024;

  // Room for the few small allocations of a run, not for the buffer's first
  // mapping of 1 MiB. The script lifts the limit for itself.
  fs::remove(bin() / "python3");
  fs::create_symlink(SHORT_WRITER_PATH, bin() / "python3");
  const Finished run = drive({"a", "b"}, -1, limitAddressSpace(size + mebibyte / 4));
  expectClean(run);
  EXPECT_EQ(run.out, "test : [a b]\ntesta:ok 000#a\ntestb:ok 000#b\n");
}

TEST_F(AddressSpaceLimit, UnderATightLimitTheUpdateRunsDockerToItsEndAndKeepsItsShortOutput) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // docker prints 100 bytes and writes to standard error late; it lifts the
  // limit for itself, so that only the driver runs short. Where the driver
  // can run at all, those bytes are kept.
  fs::create_symlink(LATE_WRITER_PATH, bin() / "docker");
  const std::string copied =
      "copied ./target/debug/compiler to ci:/test/data/compiler, a line of one hundred bytes in all.......\n";
  const fs::path finished = tree() / "docker-finished";
  int ranToTheEnd = 0;
  for (rlim_t limit = 3 * mebibyte; limit <= 16 * mebibyte; limit += mebibyte / 8) {
    fs::remove(finished);
    const Finished run = drive({"-u"}, -1, [limit] {
      rlimit current{};
      if (::getrlimit(RLIMIT_AS, &current) != 0) {
        return false;
      }
      current.rlim_cur = limit;
      return ::setrlimit(RLIMIT_AS, &current) == 0;
    });
    SCOPED_TRACE(std::to_string(limit >> 10U) + " KiB: status " + std::to_string(run.status) + ", out [" +
                 run.out + "], err [" + run.err + "]");
    const bool ran = fs::exists(finished);
    const bool notStarted = exitedWith(run, 127) && run.out.empty() && !ran;
    const bool trueResult = ran && exitedWith(run, 0) &&
                            run.out == "update <nil> : " + copied + "\ntest : []\n" && run.err.empty();
    const bool cannotGoOn = exitedWith(run, 1) && run.err == "test: cannot go on: cannot allocate memory\n";
    EXPECT_EQ(int{notStarted} + int{trueResult} + int{cannotGoOn}, 1);
    ranToTheEnd += trueResult ? 1 : 0;
  }
  EXPECT_GT(ranToTheEnd, 0) << "no limit of the sweep let the update run";
}

TEST_F(AddressSpaceLimit, RunningOutOfMemoryEndsWithALineNotAnAbort) {
  SKIP_UNDER_ADDRESS_SANITIZER();
  // Half a million names: 5 MB of arguments, but 16 MB as the list of
  // names. The stack limit is raised so that the kernel takes that many
  // arguments (it allows a quarter of the limit, up to 6 MiB).
  const std::vector<std::string> names(500'000, "x");
  const Finished run = drive(names, -1, [] {
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0) {
      return false;
    }
    stack.rlim_cur = std::min<rlim_t>(64 * mebibyte, stack.rlim_max);
    return ::setrlimit(RLIMIT_STACK, &stack) == 0 && limitAddressSpace(20 * mebibyte)();
  });
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(run.err, "test: cannot go on: cannot allocate memory\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(calls(), "");
}

// A PATH whose first entry holds stand-ins the driver may not execute and
// whose second holds ones it may.
class NotExecutableFirst : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    for (const char* name : {"docker", "python3"}) {
      writeScript(first() / name, "echo first\n");
      writeScript(later() / name, "echo later\n");
    }
  }
  [[nodiscard]] fs::path first() const { return dir_.path() / "first"; }
  [[nodiscard]] fs::path later() const { return dir_.path() / "later"; }

  // Runs `driver` with both entries on PATH and with the first alone.
  void expectPassedOver(const std::string& driver, const Prepare& prepare) const {
    Finished run = runProgram(driver, {"-u", "t"}, {"PATH=" + first().string() + ":" + later().string()},
                              tree(), -1, prepare);
    ASSERT_FALSE(exitedWith(run, prepareFailed)) << "the caller's state could not be set up";
    expectClean(run);
    EXPECT_EQ(run.out, "update <nil> : later\n\ntest : [t]\ntestt:later\n\n");
    run = runProgram(driver, {"-u", "t"}, {"PATH=" + first().string()}, tree(), -1, prepare);
    expectClean(run);
    EXPECT_EQ(run.out,
              "update exec: \"docker\": executable file not found in $PATH : \ntest : [t]\ntestt:\n");
  }
};

TEST_F(NotExecutableFirst, FileOnlyAnotherUserMayExecuteIsPassedOver) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("running the driver as another user needs root");
  }
  for (const char* name : {"docker", "python3"}) {
    fs::permissions(first() / name, fs::perms::owner_all);
  }
  // Everything the other user needs must be open to it.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path driver = dir_.path() / "driver";
  fs::copy_file(DRIVER_PATH, driver);
  const Prepare asNobody = [] {
    const uid_t nobody = 65534;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
  };
  expectPassedOver(driver.string(), asNobody);
}

TEST_F(NotExecutableFirst, FileOnANoexecFilesystemIsPassedOver) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("mounting a filesystem needs root");
  }
  // The first entry becomes a noexec tmpfs in a mount namespace of the
  // driver's own, holding stand-ins with every execute bit set.
  const fs::path folder = first();
  const Prepare noexecFirst = [folder] {
    // Says on standard error which call failed, for the skip's reason.
    const auto failed = [](const char* call) {
      const std::string text = std::string(call) + ": " + std::strerror(errno);
      (void)!::write(STDERR_FILENO, text.data(), text.size());
      return false;
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      return failed("unshare(CLONE_NEWNS)");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return failed("mount(/, MS_REC | MS_PRIVATE)");
    }
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOEXEC, "mode=0755") != 0) {
      return failed("mount(tmpfs, noexec)");
    }
    for (const char* name : {"docker", "python3"}) {
      writeScript(folder / name, "echo first\n");
    }
    return true;
  };
  const Finished probe = runProgram("/bin/true", {}, {}, tree(), -1, noexecFirst);
  if (exitedWith(probe, prepareFailed)) {
    SKIP_OR_FAIL("this machine does not let the test mount a noexec tmpfs in a mount namespace of its own: " +
                 probe.err);
  }
  expectPassedOver(DRIVER_PATH, noexecFirst);
}

}  // namespace

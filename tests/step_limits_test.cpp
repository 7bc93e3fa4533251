// The CI step under the limits that the driver survives: little address
// space, few descriptors, a slow standard output. Wherever the driver
// finishes a run, the step finishes it too, with the same tests and the
// same report, and its files follow.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

constexpr rlim_t mebibyte = rlim_t{1} << 20U;

Prepare limitTo(int resource, rlim_t value) {
  return [resource, value] {
    const rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0;
  };
}

// AddressSanitizer reserves terabytes of shadow memory at start, which no
// address-space limit leaves room for: the sanitizer build's test preset
// leaves this suite out by name.
class StepUnderAddressSpaceLimit : public Step {};

TEST_F(StepUnderAddressSpaceLimit, FinishesTheRunsTheDriverFinishesWithTheSameReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves no room for AddressSanitizer's shadow memory";
#endif
  if (!junitReadersInstalled()) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  // Under 48 MiB: 24 MiB of output fits in memory, 96 MiB does not and is
  // relayed; each test between prints a line.
  writeFile(file("block"), randomBytes(std::size_t{4} << 20U, 5));
  python3(
      "case \"$2\" in *#held) n=6 ;; *#beyond) n=24 ;; *) echo ok; exit 0 ;; esac\n"
      "echo ok; i=0; while [ $i -lt $n ]; do cat '" +
      file("block").string() + "'; i=$((i + 1)); done\n");
  const std::vector<std::string> names{"a", "held", "b", "beyond", "c"};
  const Finished driven = drive(names, -1, limitTo(RLIMIT_AS, 48 * mebibyte));
  ASSERT_TRUE(exitedWith(driven, 0)) << driven.err;
  std::vector<std::string> args{"--report", file("r.txt").string(), "--junit", file("j.xml").string(), "--"};
  args.insert(args.end(), names.begin(), names.end());
  const Finished stepped = step(args, -1, limitTo(RLIMIT_AS, 48 * mebibyte));
  EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_TRUE(stepped.out == driven.out) << "the report differs from the driver's";
  EXPECT_TRUE(readFile(file("r.txt")) == stepped.out) << "the report's copy differs from standard output";
  // The lengths of the large outputs as parsed depend on their bytes.
  EXPECT_EQ(std::regex_replace(junitSeen(file("j.xml")), std::regex("passed [0-9]{6,}\n"), "passed N\n"),
            "suite 5 0 0 0\nci 'a' passed 3\nci 'held' passed N\nci 'b' passed 3\n"
            "ci 'beyond' passed N\nci 'c' passed 3\n");
  const std::string xml = readFile(file("j.xml"));
  EXPECT_NE(xml.find("[the output went on beyond what memory held; the report has all of it]"),
            std::string::npos);
  // Three at once: what waits while memory cannot hold it goes to a file,
  // and the report is still the driver's.
  args.insert(args.begin(), {"--jobs", "3"});
  const Finished together = step(args, -1, limitTo(RLIMIT_AS, 48 * mebibyte));
  EXPECT_TRUE(exitedWith(together, 0)) << "status " << together.status << ": " << together.err;
  EXPECT_TRUE(together.out == driven.out) << "the report differs from the driver's";
  EXPECT_TRUE(readFile(file("r.txt")) == together.out) << "the report's copy differs from standard output";
}

// UndefinedBehaviorSanitizer's type checks need descriptors of their own,
// and report false errors without them: the sanitizer build's test preset
// leaves this suite out by name.
class StepWithFewDescriptors : public Step {};

TEST_F(StepUnderAddressSpaceLimit, TryWhoseOutputWasRelayedStandsAsWrittenAndIsNotRetried) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves no room for AddressSanitizer's shadow memory";
#endif
  writeFile(file("block"), randomBytes(std::size_t{4} << 20U, 6));
  python3("echo FAIL; i=0; while [ $i -lt 24 ]; do cat '" + file("block").string() +
          "'; i=$((i + 1)); done; exit 1\n");
  const Finished stepped = step({"--retries", "2", "--", "beyond"}, -1, limitTo(RLIMIT_AS, 48 * mebibyte));
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(
      withoutTime(stepped.err),
      "step: 0 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
      "step: FAIL beyond: exit status 1: FAIL; not retried: its output went beyond what memory held, and "
      "was written as it came\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#beyond\n");
}

TEST_F(StepWithFewDescriptors, RunsWhatTheDriverRunsOrNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  python3(verdictScript);
  writeFile(tree() / "ci/grpc/call.py", "");
  for (rlim_t limit = 3; limit <= 14; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
    const Finished driven = drive({"a", "b"}, -1, limitTo(RLIMIT_NOFILE, limit));
    // Below a few, the dynamic loader cannot open the C++ runtime.
    if (driven.out.empty()) {
      continue;
    }
    const Finished plain = step({"--", "a", "b"}, -1, limitTo(RLIMIT_NOFILE, limit));
    EXPECT_EQ(plain.out, driven.out);
    const Finished withFiles =
        step({"--report", file("r.txt").string(), "--junit", file("j.xml").string(), "--", "a", "b"}, -1,
             limitTo(RLIMIT_NOFILE, limit));
    // Files that cannot be opened are refused before any test runs.
    if (!withFiles.out.empty()) {
      EXPECT_EQ(withFiles.out, driven.out);
      EXPECT_EQ(readFile(file("r.txt")), withFiles.out);
    } else {
      EXPECT_TRUE(exitedWith(withFiles, 2)) << "status " << withFiles.status << ": " << withFiles.err;
    }
  }
}

TEST_F(Step, ReportCopyEqualsWhatASlowNonBlockingStandardOutputTook) {
  // Two MiB of output against a reader that takes 16 KiB at a time, so the
  // writes meet a full pipe again and again.
  writeFile(file("block"), randomBytes(std::size_t{1} << 20U, 8));
  python3("echo ok; cat '" + file("block").string() + "'\n");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read(ends[0]);
  Fd write(ends[1]);
  ASSERT_EQ(::fcntl(write.get(), F_SETFL, O_NONBLOCK), 0);
  std::string received;
  std::thread reader([&read, &received] {
    std::array<char, 16384> chunk{};
    ssize_t count = 0;
    while ((count = ::read(read.get(), chunk.data(), chunk.size())) > 0) {
      received.append(chunk.data(), static_cast<std::size_t>(count));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const Finished stepped = step({"--report", file("r.txt").string(), "--", "a", "b"}, write.get());
  write.reset();
  reader.join();
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_EQ(received.size(), 13 + 2 * (6 + 3 + (std::size_t{1} << 20U) + 1));
  EXPECT_TRUE(readFile(file("r.txt")) == received) << "the copy differs from what the reader took";
}

}  // namespace

namespace {

TEST_F(StepUnderAddressSpaceLimit, NeverAbortsWhateverTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit leaves no room for AddressSanitizer's shadow memory";
#endif
  // From limits at which nothing can start to ones at which all runs: the
  // step finishes the driver's run or says in one line that it cannot, and
  // exits; it never ends by a signal of its own.
  python3(verdictScript);
  std::size_t tried = 0;
  for (rlim_t mebibytes = 1; mebibytes <= 24; ++mebibytes) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB of address space");
    // Below what the program's image and its libraries need, the kernel
    // ends the exec itself with SIGSEGV, or the loader gives up: then not
    // even the help can be printed.
    if (!exitedWith(step({"--help"}, -1, limitTo(RLIMIT_AS, mebibytes * mebibyte)), 0)) {
      continue;
    }
    ++tried;
    const Finished driven = drive({"a", "b"}, -1, limitTo(RLIMIT_AS, mebibytes * mebibyte));
    const Finished stepped = step({"--junit", file("j.xml").string(), "--", "a", "b"}, -1,
                                  limitTo(RLIMIT_AS, mebibytes * mebibyte));
    ASSERT_TRUE(WIFEXITED(stepped.status)) << "status " << stepped.status << ": " << stepped.err;
    EXPECT_EQ(stepped.err.find("terminate called"), std::string::npos) << stepped.err;
    if (exitedWith(driven, 0) && !stepped.out.empty()) {
      EXPECT_EQ(stepped.out, driven.out);
    }
    if (!exitedWith(stepped, 0) && !exitedWith(stepped, 127)) {
      EXPECT_EQ(std::count(stepped.err.begin(), stepped.err.end(), '\n'), 1) << stepped.err;
    }
  }
  EXPECT_GT(tried, 4U) << "the step could not start at most of the limits";
}

TEST_F(StepWithFewDescriptors, TestThatCannotStartForWantOfDescriptorsWaitsForARunningOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  // Three at once, where each test takes two descriptors: at some limits
  // one can run and a second cannot start. Then each waits for the one
  // running, and none fails to start unless none could.
  python3("sleep 0.1; echo ok\n");
  writeFile(tree() / "ci/grpc/call.py", "");
  bool waited = false;
  const std::string all = "test : [a b c]\ntesta:ok\n\ntestb:ok\n\ntestc:ok\n\n";
  for (rlim_t limit = 8; limit <= 20; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
    // Below some limit the test script's shell cannot run either.
    if (drive({"a", "b", "c"}, -1, limitTo(RLIMIT_NOFILE, limit)).out != all) {
      continue;
    }
    const Finished stepped = step({"--jobs", "3", "--", "a", "b", "c"}, -1, limitTo(RLIMIT_NOFILE, limit));
    std::size_t never = 0;
    for (std::size_t at = stepped.err.find("never started"); at != std::string::npos;
         at = stepped.err.find("never started", at + 1)) {
      ++never;
    }
    EXPECT_EQ(never, 0U) << stepped.err;
    EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
    EXPECT_EQ(stepped.out, all);
    waited = true;
  }
  EXPECT_TRUE(waited) << "no limit let the tests run";
}

}  // namespace

// Output that waits its turn under every fault of the folder it spills to:
// full, missing, read-only, a file-size limit, no descriptors. Each byte is
// in one place, so the report is the driver's byte for byte, and a test's
// verdict is the same at any --jobs, retries and time limits included.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"

#include "step_fixture.hpp"
#include "support.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool peaksAreTheSteps = false;
#else
constexpr bool peaksAreTheSteps = true;
#endif

// Test "wait" holds the head for the others until the step has put a file
// in its spill folder (noting "spilled" in a file of its own), or for 2.5 s
// where none can be made, and then a while longer; under the driver it does
// not wait. It prints "ok", the signal mask and the ignored signals it was
// given. "big" prints "ok" and 80 MiB; "flaky" fails after 80 MiB on its
// first try and passes on its second; "short" sleeps 1.2 s; "slowflaky"
// sleeps 1.2 s and fails on its first try.
class StepSpool : public Step {
 protected:
  void SetUp() override {
    Step::SetUp();
    writeFile(file("bytes"), randomBytes(std::size_t{40} << 20U, 21));
    const std::string bytes = "'" + file("bytes").string() + "'";
    python3(
        "case \"$2\" in\n"
        "*#wait) if [ -n \"$SPOOL\" ]; then i=0; while [ $i -lt 250 ] && ! ls -l /proc/$PPID/fd | "
        "grep -q \"$SPOOL/.*(deleted)\"; do sleep 0.01; i=$((i + 1)); done;\n"
        "  [ $i -lt 250 ] && echo spilled >> '" +
        file("noted").string() +
        "'; sleep 0.5; fi; echo ok; grep -E '^Sig(Blk|Ign)' /proc/self/status ;;\n"
        "*#big) printf 'ok '; cat " +
        bytes + " " + bytes +
        " ;;\n"
        "*#flaky) if [ -e '" +
        file("tried").string() + "' ]; then echo ok; exit 0; fi; touch '" + file("tried").string() +
        "'; cat " + bytes + " " + bytes +
        "; exit 1 ;;\n"
        "*#short) sleep 1.2; echo ok ;;\n"
        "*#slowflaky) sleep 1.2; if [ -e '" +
        file("tried").string() + "' ]; then echo ok; exit 0; fi; touch '" + file("tried").string() +
        "'; exit 1 ;;\n"
        "esac\n");
  }

  // Runs `program` with its standard output on a pipe, which no file-size
  // limit reaches.
  Finished throughAPipe(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const Prepare& prepare) const {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      return {};
    }
    Fd read(ends[0]);
    Fd write(ends[1]);
    std::string out;
    std::thread reader([&read, &out] {
      std::array<char, 1 << 16> chunk{};
      ssize_t count = 0;
      while ((count = ::read(read.get(), chunk.data(), chunk.size())) > 0) {
        out.append(chunk.data(), static_cast<std::size_t>(count));
      }
    });
    Finished run = runProgram(program, args, env, tree(), write.get(), prepare);
    write.reset();
    reader.join();
    run.out = std::move(out);
    return run;
  }

  // The step's report, and with `copied` its copy, against the driver's,
  // for `names`, with the spill folder `spool`; `prepare` sets the fault up.
  // Returns the step's run.
  Finished expectTheDriversReport(const std::vector<std::string>& options,
                                  const std::vector<std::string>& names, const fs::path& spool,
                                  const Prepare& prepare = {}, bool copied = true) {
    std::vector<std::string> args = options;
    if (copied) {
      args.insert(args.end(), {"--report", file("r.txt").string()});
    }
    args.emplace_back("--");
    args.insert(args.end(), names.begin(), names.end());
    std::vector<std::string> env = this->env(bin().string());
    env.push_back("TMPDIR=" + spool.string());
    env.push_back("SPOOL=" + spool.string());
    fs::remove(file("tried"));
    Finished stepped = throughAPipe(STEP_PATH, args, env, prepare);
    // The driver's line of a test that was run again is that of the try
    // that decided.
    const Finished driven = throughAPipe(DRIVER_PATH, names, this->env(bin().string()), prepare);
    EXPECT_EQ(stepped.out.size(), driven.out.size());
    EXPECT_TRUE(stepped.out == driven.out) << "the report differs from the driver's";
    if (copied) {
      EXPECT_TRUE(readFile(file("r.txt")) == driven.out) << "the report's copy differs from the driver's";
    }
    return stepped;
  }

  [[nodiscard]] bool spilled() const { return fs::exists(file("noted")) && !readFile(file("noted")).empty(); }
};

struct SpoolFault {
  const char* label;
  bool needsRoot;
  bool fileMade;     // a spill file can be made, and fills
  bool limitsFiles;  // every file the step writes is limited: no report's copy
  // Sets the fault up for the folder; null: the folder does not exist.
  std::function<Prepare(const fs::path& spool)> fault;
};

void PrintTo(const SpoolFault& c, std::ostream* os) { *os << c.label; }

class SpoolUnderAFault : public StepSpool, public testing::WithParamInterface<SpoolFault> {};

TEST_P(SpoolUnderAFault, LosesAndDoublesNoByteOfTheReport) {
  const SpoolFault& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) {
    SKIP_OR_FAIL("a mount namespace of the step's own needs root");
  }
  const fs::path spool = file(c.fault ? "spool" : "missing");
  if (c.fault) {
    fs::create_directories(spool);
  }
  const long one = drive({"big"}).peakKib;
  const Finished stepped = expectTheDriversReport({"--jobs", "2"}, {"wait", "big", "short"}, spool,
                                                  c.fault ? c.fault(spool) : Prepare(), !c.limitsFiles);
  EXPECT_FALSE(exitedWith(stepped, prepareFailed)) << "the fault could not be set up";
  EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_EQ(spilled(), c.fileMade) << "whether a spill file was made";
  // The budget and a read's worth beyond what the driver holds for one test.
  if (peaksAreTheSteps) {
    EXPECT_LT(stepped.peakKib, one + (96L << 10U)) << "the waiting output was held in memory";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SpoolUnderAFault,
                         testing::Values(SpoolFault{"FolderFills", true, true, false,
                                                    [](const fs::path& spool) {
                                                      return inMountNamespace([spool] {
                                                        return ::mount("tmpfs", spool.c_str(), "tmpfs", 0,
                                                                       "size=1m") == 0;
                                                      });
                                                    }},
                                         SpoolFault{"FolderReadOnly", true, false, false,
                                                    [](const fs::path& spool) {
                                                      return inMountNamespace([spool] {
                                                        return ::mount("tmpfs", spool.c_str(), "tmpfs",
                                                                       MS_RDONLY, "size=1m") == 0;
                                                      });
                                                    }},
                                         SpoolFault{"FolderMissing", false, false, false, nullptr},
                                         SpoolFault{"FileSizeLimit", false, true, true,
                                                    [](const fs::path&) {
                                                      return Prepare([] {
                                                        const rlimit limit{1 << 20, RLIM_INFINITY};
                                                        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
                                                      });
                                                    }},
                                         SpoolFault{"FileSizeLimitWithSigxfszIgnored", false, true, true,
                                                    [](const fs::path&) {
                                                      return Prepare([] {
                                                        const rlimit limit{1 << 20, RLIM_INFINITY};
                                                        return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR &&
                                                               ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
                                                      });
                                                    }}),
                         [](const testing::TestParamInfo<SpoolFault>& param) { return param.param.label; });

TEST_F(StepSpool, SpillFileThatCannotBeOpenedForWantOfDescriptorsLosesNoByte) {
  const std::string tracer = strace();
  if (tracer.empty()) {
    SKIP_OR_FAIL("strace is not installed");
  }
  // strace makes every open in the spill folder fail as a process out of
  // descriptors would.
  const fs::path spool = file("spool");
  fs::create_directories(spool);
  const std::vector<std::string> names{"wait", "big", "short"};
  std::vector<std::string> args{
      "-o",     "/dev/null", "-P", spool.string(), "-e", "inject=openat:error=EMFILE", STEP_PATH,
      "--jobs", "2",         "--"};
  args.insert(args.end(), names.begin(), names.end());
  std::vector<std::string> env = this->env(bin().string());
  env.push_back("TMPDIR=" + spool.string());
  // LeakSanitizer cannot look at a process that strace holds.
  env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  const Finished stepped = runProgram(tracer, args, env, tree());
  EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_TRUE(stepped.out == drive(names).out) << "the report differs from the driver's";
}

// Where no thread can be had, the loop moves the waiting output to the
// file itself: strace makes each thread's start fail as a process at its
// limit would.
TEST_F(StepSpool, SpillWithNoThreadLosesNoByte) {
  const std::string tracer = strace();
  if (tracer.empty()) {
    SKIP_OR_FAIL("strace is not installed");
  }
  const fs::path spool = file("spool");
  fs::create_directories(spool);
  const std::vector<std::string> names{"wait", "big", "short"};
  std::vector<std::string> args{
      "-o",     "/dev/null", "-e", "trace=clone3", "-e", "inject=clone3:error=EAGAIN", STEP_PATH,
      "--jobs", "2",         "--"};
  args.insert(args.end(), names.begin(), names.end());
  std::vector<std::string> env = this->env(bin().string());
  env.push_back("TMPDIR=" + spool.string());
  env.push_back("SPOOL=" + spool.string());
  env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  const Finished stepped = runProgram(tracer, args, env, tree());
  EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_TRUE(spilled()) << "no spill file was made";
  const Finished driven = drive(names);
  EXPECT_EQ(stepped.out.size(), driven.out.size());
  EXPECT_TRUE(stepped.out == driven.out) << "the report differs from the driver's";
}

TEST_F(StepSpool, WaitingTestGetsTheVerdictItGetsAlone) {
  const fs::path spool = file("spool");
  fs::create_directories(spool);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    fs::remove(file("noted"));
    // Its output went to a file while it waited, and its turn came while
    // it ran: it is kept as the driver keeps it, so it is run again.
    const Finished stepped =
        expectTheDriversReport({"--jobs", jobs, "--retries", "1"}, {"wait", "flaky"}, spool);
    EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
    EXPECT_NE(stepped.err.find(" 1 flaky,"), std::string::npos) << stepped.err;
    EXPECT_EQ(stepped.err.find("not retried"), std::string::npos) << stepped.err;
  }
  EXPECT_TRUE(spilled());
}

TEST_F(StepSpool, TimeATestWaitedUnreadIsNotChargedToItsLimit) {
  // Nowhere to spill: "big" is not read while "slowflaky" is the head, for
  // two tries of 1.2 s, 2.4 s in all, beyond its limit of 2 s; each try is
  // within it.
  const fs::path missing = file("missing");
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const Finished stepped = expectTheDriversReport({"--jobs", jobs, "--timeout", "2", "--retries", "1"},
                                                    {"slowflaky", "big"}, missing);
    EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
    EXPECT_EQ(stepped.err.find("FLAKY big"), std::string::npos) << "big timed out on its first try";
  }
}

}  // namespace

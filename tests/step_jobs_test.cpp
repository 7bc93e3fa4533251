// Many tests at once: the CI step's report with --jobs is the driver's byte
// for byte however the tests end, its waiting output spills to a file and
// never piles up in memory, a stop reaches every running test, --jobs auto
// follows the affinity mask, shards balance by the times of an earlier
// run, and a terminal gets a status line.
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// A test script whose name says how long it sleeps (in hundredths of a
// second) and how many bytes of a fixed file it prints: "30-65536".
class StepJobs : public Step {
 protected:
  void SetUp() override {
    Step::SetUp();
    writeFile(file("bytes"), randomBytes(std::size_t{48} << 20U, 11));
    // A test named "spills-N" first waits, up to 3 s, until its parent holds
    // a file in the folder "spool" (an unnamed one shows as "(deleted)"),
    // adds how many to "saw", then prints N bytes.
    python3(
        "n=${2#*#}\n"
        "if [ \"${n%%-*}\" = spills ]; then i=0; while [ $i -lt 300 ] && ! ls -l /proc/$PPID/fd | grep -q "
        "'spool/.*(deleted)'; do sleep 0.01; i=$((i + 1)); done\n"
        "  ls -l /proc/$PPID/fd | grep -c 'spool/.*(deleted)' >> '" +
        file("saw").string() +
        "'; n=0-${n#*-}; fi\n"
        "t=${n%%-*}; b=${n#*-}\n"
        "[ \"$t\" = 0 ] || sleep \"$(printf '%d.%02d' $((t / 100)) $((t % 100)))\"\n"
        "[ \"$b\" = 0 ] || head -c \"$b\" '" +
        file("bytes").string() + "'\n");
  }
  // The step's report with `options` against the driver's, for `names`.
  void expectTheDriversReport(const std::vector<std::string>& options, const std::vector<std::string>& names,
                              const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--pass-word", "anything", "--report", file("r.txt").string(), "--"});
    args.insert(args.end(), names.begin(), names.end());
    std::vector<std::string> env = this->env(bin().string());
    env.insert(env.end(), environment.begin(), environment.end());
    // The step's peak counts what its process held before its execve: a
    // copy of this one, which must not hold an earlier run's report then.
    stepped_ = Finished();
    stepped_ = runProgram(STEP_PATH, args, env, tree());
    const Finished driven = drive(names);
    EXPECT_EQ(stepped_.out.size(), driven.out.size());
    EXPECT_TRUE(stepped_.out == driven.out) << "the report differs from the driver's";
    EXPECT_TRUE(readFile(file("r.txt")) == driven.out) << "the report's copy differs from the driver's";
    stepped_.out.clear();
    stepped_.out.shrink_to_fit();
  }
  Finished stepped_;
};

TEST_F(StepJobs, ReportIsTheDriversByteForByteWhateverOrderTheTestsEndIn) {
  // Later names end first; outputs of every size, around the pipe's size.
  const std::vector<std::string> names{"60-0",       "50-1",      "45-65535", "40-65536", "35-65537",
                                       "30-3000000", "25-0",      "20-1",     "0-65536",  "10-4",
                                       "0-0",        "5-1048576", "60-65536", "0-200000", "1-1"};
  for (const char* jobs : {"1", "3", "8"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    expectTheDriversReport({"--jobs", jobs}, names);
  }
}

// AddressSanitizer keeps freed memory in quarantine for a while, so a
// peak there measures its allocator, not what the step held.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool peaksAreTheSteps = false;
#else
constexpr bool peaksAreTheSteps = true;
#endif

TEST_F(StepJobs, WaitingOutputBeyondItsBudgetSpillsToAFileAndNotToMemory) {
  // While the first test sleeps, four print 40 MiB each: 160 MiB wait,
  // beyond the 64 MiB that waiting output may hold in memory. The driver's
  // peak for one such test is the measure: at most 96 MiB beyond it, the
  // budget and what reading and writing take, well below the 160 MiB that
  // waiting output held in memory would take.
  const long one = drive({"0-41943040"}).peakKib;
  const long most = one + (96L << 10U);
  const std::vector<std::string> names{"spills-10",  "0-41943040", "0-41943040",
                                       "0-41943040", "0-41943040", "0-3"};
  fs::create_directories(file("spool"));
  expectTheDriversReport({"--jobs", "5"}, names, {"TMPDIR=" + file("spool").string()});
  if (peaksAreTheSteps) {
    EXPECT_LT(stepped_.peakKib, most) << "the waiting output was held in memory";
  }
  // What spilled went to files with no name in the folder, now gone.
  // The step's run comes first, then the driver's.
  const std::string saw = readFile(file("saw"));
  EXPECT_NE(saw.substr(0, saw.find('\n')), "0") << "nothing was spilled";
  EXPECT_TRUE(fs::is_empty(file("spool")));
  // A folder that cannot take it: beyond the budget, the waiting tests are
  // not read until their turn, and nothing is lost.
  expectTheDriversReport({"--jobs", "5"}, names, {"TMPDIR=" + file("missing").string()});
  if (peaksAreTheSteps) {
    EXPECT_LT(stepped_.peakKib, most) << "the waiting output was held in memory";
  }
}

TEST_F(Step, StopReachesEveryRunningTestAndTheirLinesComeInOrder) {
  // a, b and c run at once and wait for a SIGTERM; each notes itself.
  const fs::path running = file("running");
  fs::create_directories(running);
  python3("case \"$2\" in *#[abc]) trap 'echo term $2; exit 0' TERM; touch '" + running.string() +
          "'/\"${2#*#}\"; i=0; while [ $i -lt 1500 ]; do sleep 0.01; i=$((i + 1)); done ;; esac; echo ok\n");
  std::thread signaller([&] {
    const bool all = eventually(
        [&] { return fs::exists(running / "a") && fs::exists(running / "b") && fs::exists(running / "c"); });
    const std::string children = all ? readFile(file("step.pid")) : "";
    sent_ = !children.empty() && ::kill(std::stoi(children), SIGTERM) == 0;
  });
  const Finished stepped =
      step({"--jobs", "3", "--junit", file("j.xml").string(), "--", "a", "b", "c", "d", "e"}, -1,
           notePid(file("step.pid")));
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_EQ(stepped.out, "test : [a b c d e]\ntesta:term 000#a\n\ntestb:term 000#b\n\ntestc:term 000#c\n\n");
  EXPECT_NE(stepped.err.find("the run was stopped by SIGTERM; 2 of 5 tests did not run: d, e"),
            std::string::npos)
      << stepped.err;
  const std::string xml = readFile(file("j.xml"));
  EXPECT_NE(xml.find("not run: the run was stopped by SIGTERM"), std::string::npos);
}

TEST_F(Step, JobsAutoRunsAsManyAsTheCpusOfItsAffinityMask) {
  // Each test counts the tests running beside it, itself included.
  const fs::path running = file("running");
  const fs::path seen = file("seen");
  fs::create_directories(running);
  python3("n=${2#*#}; touch '" + running.string() + "'/$n; ls '" + running.string() + "' | wc -l >> '" +
          seen.string() + "'; sleep 0.3; rm '" + running.string() + "'/$n; echo ok\n");
  if (std::thread::hardware_concurrency() < 2) {
    SKIP_OR_FAIL("the machine has fewer than 2 CPUs");
  }
  const Finished stepped = step({"--jobs", "auto", "--", "a", "b", "c", "d", "e", "f"}, -1, [] {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    return ::sched_setaffinity(0, sizeof two, &two) == 0;
  });
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  std::multiset<std::string> counts;
  std::istringstream lines(readFile(seen));
  for (std::string line; std::getline(lines, line);) {
    counts.insert(line);
  }
  EXPECT_EQ(counts.size(), 6U);
  EXPECT_EQ(counts.count("3") + counts.count("4") + counts.count("5") + counts.count("6"), 0U)
      << "more than 2 ran at once";
  EXPECT_GT(counts.count("2"), 0U) << "no two ran at once";
}

TEST_F(Step, TestThatCannotStartForWantOfProcessesWaitsForARunningOne) {
  if (::geteuid() != 0) {
    SKIP_OR_FAIL("running the step as another user needs root");
  }
  // As a user of its own, who has no process elsewhere, and who may have
  // only the step, its watcher and one test: each further start fails with
  // EAGAIN while a test runs, and waits. The step is copied where that
  // user can reach it, as the build may be in a folder of root's own.
  python3("exec sleep 0.2\n");
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  writeFile(tree() / "ci/grpc/call.py", "");
  const fs::path copy = file("step");
  fs::copy_file(STEP_PATH, copy);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // A uid that no account has, chosen by this process so that two copies of
  // the suite do not share it.
  const uid_t user = 3'000'000'000U + static_cast<uid_t>(::getpid());
  const auto asUserWith = [user](rlim_t processes) -> Prepare {
    return [user, processes] {
      const rlimit limit{processes, processes};
      return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
             ::setrlimit(RLIMIT_NPROC, &limit) == 0 && ::setresuid(user, user, user) == 0;
    };
  };
  Finished stepped =
      runProgram(copy.string(), {"--pass-word", "anything", "--jobs", "3", "--", "a", "b", "c"},
                 env(bin().string()), tree(), -1, asUserWith(3));
  EXPECT_TRUE(exitedWith(stepped, 1)) << stepped.err;  // no output, so no pass word
  EXPECT_EQ(stepped.out, "test : [a b c]\ntesta:\ntestb:\ntestc:\n");
  EXPECT_EQ(stepped.err.find("never started"), std::string::npos) << stepped.err;
  // With no room for even one test, each fails, saying why.
  stepped =
      runProgram(copy.string(), {"--jobs", "3", "--", "a"}, env(bin().string()), tree(), -1, asUserWith(1));
  EXPECT_NE(
      stepped.err.find("step: ERROR a: the script never started: vfork: resource temporarily unavailable"),
      std::string::npos)
      << stepped.err;
}

TEST_F(Step, BalancedShardsTogetherRunTheListAndEvenTheirTimes) {
  python3(verdictScript);
  // The times of an earlier run, one test of 8 s among many of 1 s; "new"
  // was not in it, and "d" is given twice.
  writeFile(
      file("timings.xml"),
      "<?xml version=\"1.0\"?>\n<testsuites><testsuite name=\"ci\">\n"
      "<testcase classname=\"ci\" name=\"a\" time=\"8\"/>\n"
      "<testcase classname=\"ci\" name=\"b\" time=\"1\"/><testcase classname=\"ci\" name=\"c\" time=\"1\"/>\n"
      "<testcase classname=\"ci\" name=\"d\" time=\"3\"/><testcase classname=\"ci\" name=\"d (2)\" "
      "time=\"3\"/>\n<testcase name='e &amp; f' time='2'/>\n</testsuite></testsuites>\n");
  const std::vector<std::string> names{"a", "b", "c", "d", "e & f", "new", "d"};
  std::vector<std::string> lists;
  for (const int index : {1, 2, 3}) {
    std::vector<std::string> args{"--shard", std::to_string(index) + "/3", "--timings",
                                  file("timings.xml").string(), "--"};
    args.insert(args.end(), names.begin(), names.end());
    const Finished stepped = step(args);
    EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
    lists.push_back(stepped.out.substr(0, stepped.out.find('\n')));
  }
  // "new" gets the median of the times known, 2.5; the second "d" is
  // "d (2)". Longest first, each to the shard with the least so far:
  // a 8 | d 3, new 2.5, c 1 | d (2) 3, e & f 2, b 1; each in the names' order.
  EXPECT_EQ(lists, (std::vector<std::string>{"test : [a]", "test : [c d new]", "test : [b e & f d]"}));
}

struct BadTimings {
  const char* label;
  const char* xml;  // written to the file; null: none
  const char* reason;
  mode_t node = 0;  // made in its place, when not 0: a FIFO, or /dev/zero's device
};

void PrintTo(const BadTimings& c, std::ostream* os) { *os << c.label; }

class StepBadTimings : public Step, public testing::WithParamInterface<BadTimings> {};

// A file that cannot be read is left out with a warning, so that one bad
// file in a cache cannot fail every later job: alone, the split is by
// position; beside a good file, the good one's times balance the shards.
TEST_P(StepBadTimings, AreLeftOutWithAWarning) {
  python3(verdictScript);
  const fs::path folder = file("timings");
  fs::create_directories(folder);
  const fs::path bad = folder / "bad.xml";
  if (GetParam().xml != nullptr) {
    writeFile(bad, GetParam().xml);
  }
  // No one writes the FIFO, and the device never ends: read, either would
  // hold the step for ever.
  if (GetParam().node != 0) {
    ASSERT_EQ(::mknod(bad.c_str(), GetParam().node | 0600, ::makedev(1, 5)), 0) << std::strerror(errno);
  }
  const std::string warning = "step: warning: cannot read the timings in " + bad.string() + ": " +
                              GetParam().reason + "; they are left out\n";
  const auto firstLine = [](const std::string& text) { return text.substr(0, text.find('\n') + 1); };
  // Alone: a and c in the first of two shards, as round-robin has it.
  const std::vector<std::string> names{"a", "b", "c", "d"};
  std::vector<std::string> args{"--shard", "1/2", "--timings", bad.string(), "--"};
  args.insert(args.end(), names.begin(), names.end());
  Finished stepped = step(args);
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_EQ(firstLine(stepped.out), "test : [a c]\n");
  EXPECT_EQ(firstLine(stepped.err), warning);
  // In a folder beside a file whose times put a alone in the first shard.
  writeFile(folder / "good.xml",
            "<testsuite><testcase name=\"a\" time=\"9\"/><testcase name=\"b\" time=\"1\"/>"
            "<testcase name=\"c\" time=\"1\"/><testcase name=\"d\" time=\"1\"/></testsuite>\n");
  args[3] = folder.string();
  stepped = step(args);
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_EQ(firstLine(stepped.out), "test : [a]\n");
  EXPECT_EQ(withoutTime(firstLine(stepped.err)), GetParam().xml != nullptr || GetParam().node != 0
                                                     ? warning
                                                     : "step: 1 passed, 0 failed, 0 errors, "
                                                       "0 skipped, 0 flaky, 0 leaky in T\n");
}

INSTANTIATE_TEST_SUITE_P(
    Timings, StepBadTimings,
    testing::Values(
        BadTimings{"Missing", nullptr, "No such file or directory"},
        BadTimings{"NotXml", "time: 3\n", "not JUnit XML: no testsuite in it"},
        BadTimings{"CutShort", "<testsuite><testcase name=\"a\" time=\"1\"",
                   "not JUnit XML: an element that does not end: <testcase"},
        BadTimings{"TimeNotSeconds", "<testsuite><testcase name=\"a\" time=\"soon\"/></testsuite>",
                   "not JUnit XML: the time \"soon\" of testcase \"a\" is not a number of seconds"},
        BadTimings{"UnknownReference", "<testsuite><testcase name=\"a&nbsp;\" time=\"1\"/></testsuite>",
                   "not JUnit XML: a reference it does not know in an attribute of <testcase>"},
        BadTimings{"Fifo", nullptr, "not a regular file", S_IFIFO},
        BadTimings{"Device", nullptr, "not a regular file", S_IFCHR}),
    [](const testing::TestParamInfo<BadTimings>& param) { return param.param.label; });

TEST_F(Step, StatusLineShowsOnATerminalAndIsGoneBeforeTheClosingLines) {
  python3("sleep 0.6; [ \"$2\" = 000#b ] && exit 1; echo ok\n");
  int master = -1;
  int side = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  ASSERT_EQ(::openpty(&master, &side, nullptr, &raw, nullptr), 0);
  Fd terminal(master);
  Fd other(side);
  std::string shown;
  std::thread reader([&terminal, &shown] {
    std::array<char, 4096> chunk{};
    ssize_t count = 0;
    while ((count = ::read(terminal.get(), chunk.data(), chunk.size())) > 0) {
      shown.append(chunk.data(), static_cast<std::size_t>(count));
    }
  });
  const int errors = other.get();
  const Finished stepped =
      step({"--jobs", "2", "--", "a", "b", "c"}, -1, [errors] { return ::dup2(errors, STDERR_FILENO) >= 0; });
  other.reset();
  reader.join();
  EXPECT_TRUE(exitedWith(stepped, 1)) << shown;
  EXPECT_EQ(stepped.out, "test : [a b c]\ntesta:ok\n\ntestb:\ntestc:ok\n\n");
  // Drawn in place as tests end, then erased, and the closing lines after it.
  EXPECT_NE(shown.find("\r[0/3] 0 failed, 2 running, 0:00\x1b[K"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r[2/3] 1 failed, 1 running, 0:0"), std::string::npos) << shown;
  const std::size_t closing = shown.find("step: 2 passed");
  ASSERT_NE(closing, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(closing - 4, 4), "\r\x1b[K") << shown;
}

}  // namespace

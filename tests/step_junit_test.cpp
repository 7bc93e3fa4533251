// The CI step's JUnit XML as a consumer reads it: junitparser parses it and
// xmllint checks it, so what is compared is what GitLab or Jenkins would show.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

class StepJunit : public Step {
 protected:
  void SetUp() override {
    Step::SetUp();
    if (!junitReadersInstalled()) {
      SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
    }
    writeFile(tree() / "ci/grpc/call.py", "");
  }
  [[nodiscard]] fs::path xml() const { return file("junit.xml"); }
};

struct JunitCase {
  const char* label;
  const char* script;  // the stand-in python3's body
  std::vector<std::string> args;
  const char* seen;  // as read_junit.py --out prints it
};

void PrintTo(const JunitCase& c, std::ostream* os) { *os << c.label; }

class JunitAsRead : public StepJunit, public testing::WithParamInterface<JunitCase> {};

TEST_P(JunitAsRead, HoldsWhatTheRunDid) {
  const JunitCase& c = GetParam();
  python3(c.script);
  docker("if [ -e fail-update ]; then echo refused; exit 1; fi\n");
  if (std::string(c.label) == "FailedUpdateComesFirstAsAnError") {
    writeFile(tree() / "fail-update", "");
  }
  std::vector<std::string> args{"--junit", xml().string(), "--"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  (void)step(args);
  EXPECT_EQ(junitSeen(xml(), {"--out"}), c.seen);
  const std::string text = readFile(xml());
  EXPECT_EQ(text.empty() ? '\0' : text.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JunitAsRead,
    testing::Values(
        JunitCase{"CountsMatchTheElements",
                  "case \"$2\" in *#a) echo ok ;; *#b) echo FAIL ;; *) exit 3 ;; esac\n",
                  {"-u", "a", "b", "c"},
                  "suite 4 2 0 0\nci.update 'update' passed ''\nci 'a' passed 'ok\\n'\n"
                  "ci 'b' failure 'the first word is \"FAIL\", not \"ok\"' 'FAIL\\n'\n"
                  "ci 'c' failure 'exit status 3' ''\n"},
        JunitCase{"FailedUpdateComesFirstAsAnError",
                  "echo ok\n",
                  {"-u", "a"},
                  "suite 2 0 1 0\nci.update 'update' error 'the update failed: exit status 1: refused' "
                  "'refused\\n'\nci 'a' passed 'ok\\n'\n"},
        JunitCase{"ReasonHoldingQuotes",
                  "echo 'FAIL \"quoted\" & <tagged>'; exit 1\n",
                  {"a"},
                  "suite 1 1 0 0\nci 'a' failure 'exit status 1: FAIL \"quoted\" & <tagged>' "
                  "'FAIL \"quoted\" & <tagged>\\n'\n"},
        JunitCase{"LineFeedTabAndCrInNamesAndOutputAreKept",
                  "printf 'ok\\tx\\r\\ny\\rz\\n'\n",
                  {"a\tb\rc\nd"},
                  "suite 1 0 0 0\nci 'a\\tb\\rc\\nd' passed 'ok\\tx\\r\\ny\\rz\\n'\n"},
        JunitCase{
            "ValidUtf8IsKeptAndInvalidSequencesAreShown",
            "printf 'ok caf\\303\\251 \\342\\234\\223 \\300\\200 \\364\\220\\200\\200 \\341\\200A\\n'\n",
            {"caf\xc3\xa9 \xe2\x9c\x93", "\xc0\x80"},
            "suite 2 0 0 0\n"
            "ci 'café ✓' passed 'ok café ✓ \\\\xc0\\\\x80 \\\\xf4\\\\x90\\\\x80\\\\x80 \\\\xe1\\\\x80A\\n'\n"
            "ci '\\\\xc0\\\\x80' passed 'ok café ✓ \\\\xc0\\\\x80 \\\\xf4\\\\x90\\\\x80\\\\x80 "
            "\\\\xe1\\\\x80A\\n'\n"}),
    [](const testing::TestParamInfo<JunitCase>& param) { return param.param.label; });

TEST_F(StepJunit, TimesAreTheTestsOwnAndTheSuiteTakesAtLeastTheirSum) {
  python3("case \"$2\" in *#slow) sleep 0.3 ;; esac; echo ok\n");
  (void)step({"--junit", xml().string(), "--", "quick", "slow", "quick"});
  const std::string seen = junitSeen(xml(), {"--times"});
  std::smatch times;
  ASSERT_TRUE(std::regex_match(seen, times,
                               std::regex("suite 3 0 0 0 time=([0-9.]+)\n"
                                          "ci 'quick' passed 3 time=([0-9.]+)\n"
                                          "ci 'slow' passed 3 time=([0-9.]+)\n"
                                          "ci 'quick \\(2\\)' passed 3 time=([0-9.]+)\n")))
      << seen;
  const double suite = std::stod(times[1]);
  const double quick = std::stod(times[2]);
  const double slow = std::stod(times[3]);
  const double again = std::stod(times[4]);
  EXPECT_GE(slow, 0.3);
  // Generous for a busy machine: what matters is that the times are each
  // test's own and not, say, the run's so far.
  EXPECT_LT(slow, 3.0);
  EXPECT_LT(quick, slow);
  EXPECT_LT(again, slow);
  EXPECT_GE(suite, quick + slow + again);
  // Where and when: the host, and the start of the run and of each test, in
  // UTC.
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  const std::string text = readFile(xml());
  const std::string stamp = "timestamp=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"";
  EXPECT_TRUE(std::regex_search(text, std::regex("<testsuite name=\"ci\" [^>]*" + stamp + " hostname=\"" +
                                                 std::string(host.data()) + "\"")))
      << text.substr(0, 600);
  const std::regex testcase("<testcase [^>]*" + stamp);
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), testcase), std::sregex_iterator()),
            3);
}

// The run's id as the CI system gives it, unless --run-id names one.
struct RunIdCase {
  const char* label;
  std::vector<std::string> env;
  std::vector<std::string> options;
  const char* property;  // the run-id property line; empty for none
};

void PrintTo(const RunIdCase& c, std::ostream* os) { *os << c.label; }

class StepRunId : public StepJunit, public testing::WithParamInterface<RunIdCase> {};

TEST_P(StepRunId, SuiteSaysWhatRunShardAndListItIsFromTheStart) {
  const RunIdCase& c = GetParam();
  // The second test waits until its file has been read while it runs.
  python3("case \"$2\" in *#b) touch '" + file("running").string() + "'; while [ ! -e '" +
          file("read").string() + "' ]; do sleep 0.01; done ;; esac; echo ok\n");
  std::vector<std::string> env = this->env(bin().string());
  env.insert(env.end(), c.env.begin(), c.env.end());
  std::vector<std::string> args{"--shard", "2/3", "--junit", xml().string()};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"--", "a", "b", "c", "d", "e"});
  std::string whileRunning;
  std::thread reader([this, &whileRunning] {
    if (eventually([this] { return fs::exists(file("running")); })) {
      whileRunning = readFile(xml());
    }
    writeFile(file("read"), "");
  });
  const Finished stepped = runProgram(STEP_PATH, args, env, tree());
  reader.join();
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  // SHA-256 of the names, each after its length as 8 bytes, most
  // significant first.
  const std::string properties =
      std::string("<properties>\n") + c.property +
      "<property name=\"shard\" value=\"2/3\"/>\n<property name=\"names\" value=\"5\"/>\n"
      "<property name=\"list-digest\" "
      "value=\"e1da818b7b84426fd9a46e3b4e83ea79aff9f98f6918640b3a62d6470062ca3d\"/>\n"
      "<property name=\"flags\" value=\"000\"/>\n<property name=\"timings-digest\" value=\"none\"/>\n"
      "<property name=\"version\" value=\"" STEP_VERSION "\"/>\n</properties>\n";
  EXPECT_NE(readFile(xml()).find(properties), std::string::npos) << readFile(xml());
  EXPECT_NE(whileRunning.find("the run did not finish"), std::string::npos) << whileRunning;
  EXPECT_NE(whileRunning.find(properties), std::string::npos) << whileRunning;
}

INSTANTIATE_TEST_SUITE_P(RunIds, StepRunId,
                         testing::Values(RunIdCase{"None", {}, {}, ""},
                                         RunIdCase{"GitLabs",
                                                   {"CI_PIPELINE_ID=4711", "GITHUB_RUN_ID=9"},
                                                   {},
                                                   "<property name=\"run-id\" value=\"4711\"/>\n"},
                                         RunIdCase{"GitHubsWithItsAttempt",
                                                   {"GITHUB_RUN_ID=9", "GITHUB_RUN_ATTEMPT=2"},
                                                   {},
                                                   "<property name=\"run-id\" value=\"9.2\"/>\n"},
                                         RunIdCase{
                                             "Given",
                                             {"CI_PIPELINE_ID=4711"},
                                             {"--run-id", "nightly <7>"},
                                             "<property name=\"run-id\" value=\"nightly &lt;7&gt;\"/>\n"}),
                         [](const testing::TestParamInfo<RunIdCase>& param) { return param.param.label; });

TEST_F(StepJunit, EveryByteIsShownVisiblyAndTheFileParses) {
  // Each test prints every byte 0-255 and the XML specials after its name;
  // the names hold them too.
  std::string all;
  for (int byte = 1; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  writeFile(file("bytes"), std::string(1, '\0') + all + "]]>&\"'<x>");
  python3("printf 'ok '; cat '" + file("bytes").string() + "'; [ \"$2\" = '000#ok' ] || exit 3\n");
  const std::string special = "a]]>&\"'<b>\x01\xff\xed\xa0\x80\xef\xbf\xbe";
  // Names are arguments, so the byte 0 cannot be one.
  const std::string highs = all.substr(127);
  const Finished stepped = step({"--junit", xml().string(), "--", "ok", special, "", highs, "ok"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status << ": " << stepped.err;
  const std::string text = readFile(xml());
  EXPECT_NE(text.find("\\x00\\x01\\x02"), std::string::npos);
  EXPECT_NE(text.find("]]&gt;&amp;\"'&lt;x&gt;"), std::string::npos);
  // As parsed: "ok ", the 29 bytes below 32 that XML cannot hold, DEL and
  // the 128 high bytes (none valid UTF-8 alone) as four characters each;
  // tab, line feed, CR and the 95 printable bytes as themselves, but the
  // backslash, which is doubled; the nine specials.
  const std::string out = std::to_string(3 + 4 * (29 + 1 + 128) + 3 + 95 + 1 + 9);
  std::string highsShown;
  for (const char c : highs) {
    static constexpr const char* digits = "0123456789abcdef";
    highsShown += std::string("\\\\x") + digits[static_cast<unsigned char>(c) >> 4U] +
                  digits[static_cast<unsigned char>(c) & 0xFU];
  }
  EXPECT_EQ(junitSeen(xml()),
            "suite 5 3 0 0\nci 'ok' passed " + out +
                "\nci 'a]]>&\"\\'<b>\\\\x01\\\\xff\\\\xed\\\\xa0\\\\x80\\\\xef\\\\xbf\\\\xbe' failure "
                "'exit status 3: ok \\\\x00\\\\x01\\\\x02\\\\x03\\\\x04\\\\x05\\\\x06\\\\x07\\\\x08\\t' " +
                out +
                "\nci '' failure 'exit status 3: ok "
                "\\\\x00\\\\x01\\\\x02\\\\x03\\\\x04\\\\x05\\\\x06\\\\x07\\\\x08\\t' " +
                out + "\nci '" + highsShown +
                "' failure 'exit status 3: ok "
                "\\\\x00\\\\x01\\\\x02\\\\x03\\\\x04\\\\x05\\\\x06\\\\x07\\\\x08\\t' " +
                out + "\nci 'ok (2)' passed " + out + "\n");
}

TEST_F(StepJunit, OutputIsCutAtOneMebibyteAsWrittenWithANoteOfTheRest) {
  // A million control bytes, each written as four: a quarter of a million
  // of them fill the mebibyte.
  python3("echo ok; head -c 1000000 /dev/zero | tr '\\0' '\\001'\n");
  const Finished stepped = step({"--junit", xml().string(), "--", "big"});
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  const std::string text = readFile(xml());
  EXPECT_LT(text.size(), (std::size_t{1} << 20U) + 4096);
  const std::string note = "[" + std::to_string(1'000'003 - 3 - (((std::size_t{1} << 20U) - 3) / 4)) +
                           " more bytes of this output are in the report]";
  EXPECT_NE(text.find(note), std::string::npos) << text.substr(text.size() - 200);
  EXPECT_EQ(junitSeen(xml()).substr(0, 14), "suite 1 0 0 0\n");
}

}  // namespace

namespace {

// A step that fails leaves a JUnit file that reads red to a reader that
// counts failures and errors alone, whatever its tests' own cases say.
struct RedRun {
  const char* label;
  std::vector<std::string> args;  // before --junit FILE -- and the names
  std::vector<std::string> names;
  bool stop;         // SIGTERM once test "waits" has started
  const char* seen;  // the suite's line and the run's own case, as read
};

void PrintTo(const RedRun& c, std::ostream* os) { *os << c.label; }

class StepRedRun : public StepJunit, public testing::WithParamInterface<RedRun> {};

TEST_P(StepRedRun, NeverReadsGreen) {
  const RedRun& c = GetParam();
  python3(
      "case \"$2\" in\n"
      "*#flaky) if [ -e tried ]; then echo ok; else touch tried; echo FAIL; exit 1; fi ;;\n"
      "*#waits) trap 'echo ok; exit 0' TERM; echo $PPID > '" +
      started().string() +
      "'; while :; do sleep 0.01; done ;;\n"
      "*) echo ok ;;\n"
      "esac\n");
  std::thread signaller;
  if (c.stop) {
    signaller = std::thread([this] { sent_ = appears(started()) && ::kill(pidIn(started()), SIGTERM) == 0; });
  }
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--junit", xml().string(), "--"});
  args.insert(args.end(), c.names.begin(), c.names.end());
  const Finished stepped = step(args);
  if (signaller.joinable()) {
    signaller.join();
    ASSERT_TRUE(sent_);
  }
  EXPECT_FALSE(exitedWith(stepped, 0)) << stepped.err;
  const std::string seen = junitSeen(xml());
  EXPECT_EQ(seen.substr(0, seen.find('\n') + 1) +
                seen.substr(seen.find("ci.step") == std::string::npos ? seen.size() : seen.find("ci.step")),
            c.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StepRedRun,
    testing::Values(
        RedRun{"FlakyWithFlakyFails",
               {"--retries", "1", "--flaky-fails"},
               {"a", "flaky"},
               false,
               "suite 3 0 1 0\nci.step 'the run' error 'a flaky test fails the step (--flaky-fails)' 0\n"},
        RedRun{"StopOfATestThatPassed",
               {},
               {"a", "waits", "b"},
               true,
               "suite 4 0 1 1\nci.step 'the run' error 'the run was stopped by SIGTERM' 0\n"},
        RedRun{"NoTestNamed",
               {},
               {},
               false,
               "suite 1 0 1 0\nci.step 'the run' error 'no test was named, and a run without tests does not "
               "pass' 0\n"}),
    [](const testing::TestParamInfo<RedRun>& param) { return param.param.label; });

TEST_F(StepJunit, StopWhileTheNamesAreReadLeavesTheFileRedNotTheLastRunsGreen) {
  // The last run's file was green; this one waits on a names pipe that
  // nothing writes, and is stopped.
  python3("echo ok\n");
  ASSERT_TRUE(exitedWith(step({"--junit", xml().string(), "--", "a"}), 0));
  ASSERT_EQ(junitSeen(xml()).substr(0, 14), "suite 1 0 0 0\n");
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  const Fd read(ends[0]);
  const Fd write(ends[1]);
  const int input = read.get();
  std::thread signaller([this] {
    sent_ = appears(file("step.pid")) && eventually([this] {
              return fs::exists(xml()) && readFile(xml()).find("did not finish") != std::string::npos;
            }) &&
            ::kill(pidIn(file("step.pid")), SIGTERM) == 0;
  });
  const fs::path pidFile = file("step.pid");
  const Finished stepped =
      step({"--junit", xml().string(), "--names-from", "-", "--", "a"}, -1,
           [input, pidFile] { return ::dup2(input, STDIN_FILENO) == 0 && notePid(pidFile)(); });
  signaller.join();
  ASSERT_TRUE(sent_);
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_EQ(junitSeen(xml()),
            "suite 1 0 1 0\nci.step 'the run did not finish' error 'the CI step did not finish this "
            "file: it was still running, it was killed, or it could not write the file' 0\n");
}

TEST_F(StepJunit, NamesThatDifferShowApartEverywhere) {
  // A control byte and the escape that shows it; a backslash; a name that
  // differs from another only by a zero-width space.
  python3("echo FAIL\n");
  const std::vector<std::string> names{"a\x01z", "a\\x01z", "b\\", "b\xe2\x80\x8b", "b"};
  std::vector<std::string> args{"--junit", xml().string(), "--"};
  args.insert(args.end(), names.begin(), names.end());
  const Finished stepped = step(args);
  EXPECT_NE(stepped.err.find("step: FAIL a\\x01z: "), std::string::npos) << stepped.err;
  EXPECT_NE(stepped.err.find("step: FAIL a\\\\x01z: "), std::string::npos) << stepped.err;
  EXPECT_NE(stepped.err.find("step: FAIL b\\\\: "), std::string::npos) << stepped.err;
  EXPECT_NE(stepped.err.find("step: FAIL b\\xe2\\x80\\x8b: "), std::string::npos) << stepped.err;
  EXPECT_NE(stepped.err.find("step: FAIL b: "), std::string::npos) << stepped.err;
  const std::string seen = junitSeen(xml());
  std::set<std::string> cases;
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ci ", 0) == 0) {
      cases.insert(line.substr(3, line.find(" failure") - 3));
    }
  }
  EXPECT_EQ(cases, (std::set<std::string>{"'a\\\\x01z'", "'a\\\\\\\\x01z'", "'b\\\\\\\\'",
                                          "'b\\\\xe2\\\\x80\\\\x8b'", "'b'"}))
      << seen;
}

TEST_F(StepJunit, CutReasonEndsWholeAndMarkedAsCut) {
  // One word of 600 bytes: a control byte where the cut would fall in plain
  // bytes, then two-byte characters over it.
  const std::string word = std::string(460, 'x') + std::string(10, '\x01') + std::string(60, 'y');
  std::string accents;
  for (int i = 0; i < 300; ++i) {
    accents += "\xc3\xa9";
  }
  // And one where the cut falls among the control bytes.
  const std::string through = std::string(470, 'x') + std::string(10, '\x01') + std::string(60, 'y');
  writeFile(file("words"), word + "\n" + accents + "\n" + through + "\n");
  python3("case \"$2\" in *#a) sed -n 1p '" + file("words").string() + "' ;; *#b) sed -n 2p '" +
          file("words").string() + "' ;; *) sed -n 3p '" + file("words").string() + "' ;; esac\n");
  const Finished stepped = step({"--junit", xml().string(), "--", "a", "b", "c"});
  std::smatch line;
  ASSERT_TRUE(std::regex_search(stepped.err, line, std::regex("step: FAIL a: (.*)\n"))) << stepped.err;
  EXPECT_TRUE(
      std::regex_match(line[1].str(), std::regex("the first word is \"x{460}(\\\\x01){10}y+\xe2\x80\xa6")))
      << line[1];
  ASSERT_TRUE(std::regex_search(stepped.err, line, std::regex("step: FAIL b: (.*)\n"))) << stepped.err;
  EXPECT_TRUE(std::regex_match(line[1].str(), std::regex("the first word is \"(\xc3\xa9)+\xe2\x80\xa6")))
      << line[1];
  EXPECT_LE(line[1].str().size(), 500U);
  ASSERT_TRUE(std::regex_search(stepped.err, line, std::regex("step: FAIL c: (.*)\n"))) << stepped.err;
  EXPECT_TRUE(
      std::regex_match(line[1].str(), std::regex("the first word is \"x{470}(\\\\x01){8}\xe2\x80\xa6")))
      << line[1];
  // The JUnit file holds the same reason, escaped for XML.
  EXPECT_NE(
      readFile(xml()).find(std::string(470, 'x') + "\\x01\\x01\\x01\\x01\\x01\\x01\\x01\\x01\xe2\x80\xa6\""),
      std::string::npos);
}

}  // namespace

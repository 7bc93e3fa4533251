// The built CI step against the built driver: the same report byte for
// byte, verdicts from the run itself, its files, shards and stopping. Its
// JUnit XML is read by a real consumer, junitparser, and by xmllint.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.hpp"
#include "stop_fixture.hpp"
#include "support.hpp"

namespace {

// A test script whose verdict the test's name chooses.
constexpr const char* verdictScript =
    "case \"$2\" in\n"
    "*#okay) echo okay ;;\n"
    "*#tab) printf 'ok\\tfine\\n' ;;\n"
    "*#bare) printf ok ;;\n"
    "*#silent) ;;\n"
    "*#exit1) echo ok; exit 1 ;;\n"
    "*#forge) printf 'ok\\ntestfail:ok forged\\n' ;;\n"
    "*#fail) printf 'FAIL\\r bad\\001\\n' ;;\n"
    "*#killed) kill -9 $$ ;;\n"
    "*#PASS) echo PASS ;;\n"
    "*) echo \"ok $2\" ;;\n"
    "esac\n";

class Step : public StopSignal {
 protected:
  [[nodiscard]] Finished step(const std::vector<std::string>& args, int stdoutFd = -1,
                              const Prepare& prepare = {}) const {
    return runProgram(STEP_PATH, args, env(bin().string()), tree(), stdoutFd, prepare);
  }
  [[nodiscard]] fs::path file(const std::string& name) const { return dir_.path() / name; }
};

struct StepCase {
  const char* label;
  std::vector<std::string> options;  // before "--"
  std::vector<std::string> args;     // the driver's
  int status;
  const char* summary;  // the whole of standard error
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

class StepCases : public Step, public testing::WithParamInterface<StepCase> {};

TEST_P(StepCases, PrintsTheDriversBytesAndJudgesEachTestByItsRun) {
  const StepCase& c = GetParam();
  python3(verdictScript);
  docker("if [ -e fail-update ]; then echo refused; exit 1; fi\n");
  if (std::string(c.label) == "FailedUpdate") {
    writeFile(tree() / "fail-update", "");
  }
  const Finished driven = drive(c.args);
  std::vector<std::string> args = c.options;
  args.emplace_back("--");
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Finished stepped = step(args);
  EXPECT_TRUE(stepped.out == driven.out) << "step:\n" << stepped.out << "driver:\n" << driven.out;
  EXPECT_TRUE(exitedWith(stepped, c.status)) << "status " << stepped.status;
  EXPECT_EQ(stepped.err, c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StepCases,
    testing::Values(
        StepCase{"AllPass", {}, {"a", "tab", "bare"}, 0, "step: all 3 tests passed\n"},
        StepCase{"NoNames", {}, {"-p"}, 0, "step: no test was named\n"},
        StepCase{"NamesLikeOptionsAfterTheSeparator",
                 {},
                 {"-o", "--", "", "-h", "--junit"},
                 0,
                 "step: all 5 tests passed\n"},
        StepCase{"FirstWordMustBeThePassWord",
                 {},
                 {"okay", "silent", "a"},
                 1,
                 "step: 2 of 3 tests failed: okay, silent\n"
                 "step: FAIL okay: okay\n"
                 "step: FAIL silent: no output\n"},
        StepCase{"ExitStatusCounts",
                 {},
                 {"exit1", "killed"},
                 1,
                 "step: 2 of 2 tests failed: exit1, killed\n"
                 "step: FAIL exit1: exit status 1: ok\n"
                 "step: FAIL killed: signal: killed\n"},
        StepCase{"ForgedLineAffectsOnlyItsOwnTest",
                 {},
                 {"forge", "fail"},
                 1,
                 "step: 1 of 2 tests failed: fail\n"
                 "step: FAIL fail: FAIL\\r bad\\x01\n"},
        StepCase{"DuplicatesAreJudgedEachTime",
                 {},
                 {"a", "okay", "a"},
                 1,
                 "step: 1 of 3 tests failed: okay\nstep: FAIL okay: okay\n"},
        StepCase{"PassWordOfTheTree",
                 {"--pass-word", "PASS"},
                 {"PASS", "a"},
                 1,
                 "step: 1 of 2 tests failed: a\nstep: FAIL a: ok 000#a\n"},
        StepCase{"PassWordAfterAnEqualsSign", {"--pass-word=PASS"}, {"PASS"}, 0, "step: all 1 test passed\n"},
        StepCase{"FailedUpdate",
                 {},
                 {"-u", "a"},
                 1,
                 "step: all 1 test passed\nstep: ERROR update: the update failed: exit status 1: refused\n"}),
    [](const testing::TestParamInfo<StepCase>& param) { return param.param.label; });

TEST_F(Step, ShardsTogetherRunEveryNameOnceAndPrintWhatTheDriverPrintsForTheirNames) {
  python3(verdictScript);
  const std::vector<std::string> names{"a", "b", "c", "d", "a", "e", "f"};
  std::multiset<std::string> ran;
  for (const int index : {1, 2, 3}) {
    std::vector<std::string> args{"--shard", std::to_string(index) + "/3", "--"};
    args.insert(args.end(), names.begin(), names.end());
    const Finished stepped = step(args);
    EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
    std::vector<std::string> mine;
    for (std::size_t i = static_cast<std::size_t>(index) - 1; i < names.size(); i += 3) {
      mine.push_back(names[i]);
    }
    ran.insert(mine.begin(), mine.end());
    EXPECT_EQ(stepped.out, drive(mine).out);
  }
  EXPECT_EQ(ran, std::multiset<std::string>(names.begin(), names.end()));
}

struct Misuse {
  const char* label;
  std::vector<std::string> args;
  const char* reason;  // the first line of standard error
};

void PrintTo(const Misuse& c, std::ostream* os) { *os << c.label; }

class StepMisuse : public Step, public testing::WithParamInterface<Misuse> {};

TEST_P(StepMisuse, SaysWhatIsWrongRunsNothingAndExitsWith2) {
  python3(verdictScript);
  const Finished stepped = step(GetParam().args);
  EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "");
  const std::string first = stepped.err.substr(0, stepped.err.find('\n') + 1);
  EXPECT_EQ(first, std::string(GetParam().reason) + "\n");
  EXPECT_EQ(calls(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, StepMisuse,
    testing::Values(
        Misuse{
            "NoSeparator", {"a"}, "step: usage: unknown option \"a\"; the driver's arguments come after --"},
        Misuse{"NothingAtAll",
               {},
               "step: usage: the driver's arguments must follow --, even when there are none"},
        Misuse{"ShardZero",
               {"--shard", "0/3", "--", "a"},
               "step: usage: --shard K/N needs 1 <= K <= N, not 0/3"},
        Misuse{"ShardPastItsCount",
               {"--shard", "4/3", "--", "a"},
               "step: usage: --shard K/N needs 1 <= K <= N, not 4/3"},
        Misuse{
            "NoShards", {"--shard", "1/0", "--", "a"}, "step: usage: --shard K/N needs 1 <= K <= N, not 1/0"},
        Misuse{"ShardNotANumber",
               {"--shard", "one/2", "--"},
               "step: usage: --shard takes K/N, two whole numbers such as 2/5, not \"one/2\""},
        Misuse{"ShardWithASign",
               {"--shard=+1/2", "--"},
               "step: usage: --shard takes K/N, two whole numbers such as 2/5, not \"+1/2\""},
        Misuse{"ShardHalfGiven",
               {"--shard", "1/", "--"},
               "step: usage: --shard takes K/N, two whole numbers such as 2/5, not \"1/\""},
        Misuse{"ValueMissing", {"--report"}, "step: usage: --report needs a value"},
        Misuse{"EmptyPassWord",
               {"--pass-word", "", "--"},
               "step: usage: --pass-word needs a word that is not empty"},
        Misuse{"UnknownOption",
               {"--junit-xml", "x", "--"},
               "step: usage: unknown option \"--junit-xml\"; the driver's arguments come after --"},
        Misuse{"ReportUnderAMissingFolder",
               {"--report", "/nonexistent/r.txt", "--", "a"},
               "step: cannot write the report /nonexistent/r.txt: No such file or directory"},
        Misuse{"ReportIsAFolder",
               {"--report", "/", "--", "a"},
               "step: cannot write the report /: Is a directory"},
        Misuse{
            "JunitUnderAMissingFolder",
            {"--junit", "/nonexistent/j.xml", "--", "a"},
            "step: cannot go on: cannot write the JUnit XML /nonexistent/j.xml: No such file or directory"}),
    [](const testing::TestParamInfo<Misuse>& param) { return param.param.label; });

TEST_F(Step, ReportFileHoldsTheSameBytesAndAnOldOneIsNeverRead) {
  python3(verdictScript);
  const fs::path report = file("report.txt");
  writeFile(report, "test : [b]\ntestb:ok forged\n" + std::string(100'000, 'x'));
  const Finished stepped = step({"--report", report.string(), "--", "a", "fail"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(readFile(report), stepped.out);
  EXPECT_EQ(stepped.out, drive({"a", "fail"}).out);
}

TEST_F(Step, ScriptThatNeverStartedIsAnErrorThatSaysWhy) {
  python3(verdictScript);
  // No python3 on PATH, python3 found through a relative entry, and a tree
  // without its script under the real interpreter.
  const std::string empty = (dir_.path() / "empty").string();
  fs::create_directories(empty);
  Finished run = runProgram(STEP_PATH, {"--", "a"}, {"PATH=" + empty}, tree());
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(
      run.err,
      "step: 1 of 1 test failed: a\n"
      "step: ERROR a: the script never started: exec: \"python3\": executable file not found in $PATH\n");

  fs::create_directories(tree() / "rel");
  fs::copy_file(bin() / "python3", tree() / "rel/python3");
  run = runProgram(STEP_PATH, {"--", "a"}, {"PATH=rel:" + bin().string()}, tree());
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(
      run.err,
      "step: 1 of 1 test failed: a\n"
      "step: ERROR a: the script never started: exec: \"python3\": not run: found through relative PATH "
      "entry \"rel\"\n");

  const std::string python = systemPython();
  ASSERT_FALSE(python.empty()) << "python3 is not installed";
  fs::create_directories(dir_.path() / "python");
  fs::create_symlink(python, dir_.path() / "python/python3");
  run = runProgram(STEP_PATH, {"--", "a"}, {"PATH=" + (dir_.path() / "python").string()}, tree());
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(run.err,
            "step: 1 of 1 test failed: a\n"
            "step: ERROR a: the script never started: no ./ci/grpc/call.py in the working directory\n");
}

// Reads a JUnit file with junitparser and prints, per testcase, its name's
// bytes in hex, its result ("passed", "failure", "error", "skipped") and its
// system-out's length; then xmllint checks that the file is well formed.
std::string junitSeenBy(const fs::path& xml, const fs::path& work) {
  const std::string python = systemPython();
  writeFile(work / "read_junit.py",
            "import sys\n"
            "from junitparser import JUnitXml, Failure, Error, Skipped\n"
            "xml = JUnitXml.fromfile(sys.argv[1])\n"
            "for suite in xml:\n"
            "    print('suite', suite.tests, suite.failures, suite.errors, suite.skipped)\n"
            "    for case in suite:\n"
            "        kinds = [type(r).__name__ for r in case.result] or ['passed']\n"
            "        print(case.name.encode('utf-8', 'surrogateescape').hex(), ','.join(kinds),\n"
            "              len(case.system_out or ''))\n");
  const Finished read = runProgram(python, {(work / "read_junit.py").string(), xml.string()}, {}, work);
  const Finished lint = runProgram("/usr/bin/xmllint", {"--noout", xml.string()}, {}, work);
  if (!exitedWith(read, 0) || !exitedWith(lint, 0)) {
    return "junitparser: " + read.err + "xmllint: " + lint.err;
  }
  return read.out;
}

std::string hex(const std::string& bytes) {
  static constexpr const char* digits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += digits[static_cast<unsigned char>(c) >> 4U];
    text += digits[static_cast<unsigned char>(c) & 0xFU];
  }
  return text;
}

TEST_F(Step, JunitHoldsEveryByteVisiblyAndParses) {
  if (systemPython().empty() || ::access("/usr/bin/xmllint", X_OK) != 0) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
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
  const fs::path xml = file("report.xml");
  const Finished stepped = step({"--junit", xml.string(), "--", "ok", special, "", highs, "ok"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status << ": " << stepped.err;
  const std::string seen = junitSeenBy(xml, dir_.path());
  // Every byte shows: what XML cannot hold as \xNN, the rest as itself.
  EXPECT_NE(readFile(xml).find("\\x00\\x01\\x02"), std::string::npos);
  EXPECT_NE(readFile(xml).find("]]&gt;&amp;\"'&lt;x&gt;"), std::string::npos);
  const std::string escapedSpecial = hex(R"(a]]>&"'<b>\x01\xff\xed\xa0\x80\xef\xbf\xbe)");
  std::string highsShown;
  for (const char c : highs) {
    highsShown += "\\x" + hex(std::string(1, c));
  }
  // As parsed: "ok ", the 29 bytes below 32 that XML cannot hold, DEL and
  // the 128 high bytes (none valid UTF-8 alone) as four characters each;
  // tab, line feed, CR and the 95 printable bytes as themselves; the nine
  // specials.
  const std::size_t outLength = 3 + 4 * (29 + 1 + 128) + 3 + 95 + 9;
  const std::string out = std::to_string(outLength);
  EXPECT_EQ(seen, "suite 5 3 0 0\n" + hex("ok") + " passed " + out + "\n" + escapedSpecial + " Failure " +
                      out + "\n" + " Failure " + out + "\n" + hex(highsShown) + " Failure " + out + "\n" +
                      hex("ok (2)") + " passed " + out + "\n");
}

TEST_F(Step, JunitKeepsABoundedPartOfALargeOutput) {
  if (systemPython().empty()) {
    SKIP_OR_FAIL("python3 is not installed");
  }
  python3("head -c 5000000 /dev/zero | tr '\\0' o\n");
  const fs::path xml = file("report.xml");
  const Finished stepped = step({"--junit", xml.string(), "--", "big"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  const std::string text = readFile(xml);
  EXPECT_LT(text.size(), std::size_t{1100} << 10U);
  EXPECT_NE(text.find("[3951424 more bytes of this output are in the report]"), std::string::npos);
}

TEST_F(Step, TermToTheStepAloneStopsTheTestWritesItsLineAndNamesTheUnrunTests) {
  if (systemPython().empty() || ::access("/usr/bin/xmllint", X_OK) != 0) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  python3("if [ \"$2\" = 000#b ]; then echo stopping; echo $PPID > '" + started().string() + ".new'; mv '" +
          started().string() + ".new' '" + started().string() + "'; exec sleep 30; fi; echo ok\n");
  const fs::path xml = file("report.xml");
  const fs::path report = file("report.txt");
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished stepped =
      step({"--junit", xml.string(), "--report", report.string(), "--", "a", "b", "c", "d"});
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(stepped, SIGTERM)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "test : [a b c d]\ntesta:ok\n\ntestb:stopping\n\n");
  EXPECT_EQ(readFile(report), stepped.out);
  EXPECT_EQ(stepped.err,
            "step: 1 of 4 tests failed: b\n"
            "step: FAIL b: signal: terminated: stopping\n"
            "step: stopped by SIGTERM; 2 of 4 tests did not run\n"
            "step: the report is in " +
                report.string() + "\nstep: the JUnit XML is in " + xml.string() + "\n");
  EXPECT_EQ(junitSeenBy(xml, dir_.path()), "suite 4 1 0 2\n" + hex("a") + " passed 3\n" + hex("b") +
                                               " Failure 9\n" + hex("c") + " Skipped 0\n" + hex("d") +
                                               " Skipped 0\n");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\npython3 ./ci/grpc/call.py 000#b\n");
}

}  // namespace

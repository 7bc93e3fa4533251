// The built CI step against the built driver: the same report byte for
// byte, verdicts from the run itself, its closing lines, shards and misuse.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// One row of the table that StepCases runs. `options` go only to the step, before the separator,
// while `args` go to the step after it and, as a rule, to the driver as well. `label` does more
// than name the row: the test body compares it to decide which files to lay out, and it becomes
// the last part of the GoogleTest name, so it must be unique and free of spaces and punctuation.
struct StepCase {
  const char* label;
  std::vector<std::string> options;  // before "--"
  std::vector<std::string> args;     // the driver's
  int status;
  const char* summary;  // the whole of standard error, the run's time as T
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StepCase. Without it a failure would show the row as a dump of raw bytes.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

class StepCases : public Step, public testing::WithParamInterface<StepCase> {};

// The driver's own output, taken in the same tree just before, is the expected value for standard
// output, so no row spells it out. The exit status and standard error have no counterpart in the
// driver and come from the row.
TEST_P(StepCases, PrintsTheDriversBytesAndJudgesEachTestByItsRun) {
  const StepCase& c = GetParam();
  python3(verdictScript);
  // The tree has its script, which the stand-in python3 does not read.
  writeFile(tree() / "ci/grpc/call.py", "");
  docker("if [ -e fail-update ]; then echo refused; exit 1; fi\nif [ -e quiet-update ]; then exit 3; fi\n");
  // The markers are tied to the rows by label: if a row is renamed here or in the table alone, the
  // update succeeds and the row's expected error never comes.
  if (std::string(c.label) == "FailedUpdateLeadsAndIsCounted") {
    writeFile(tree() / "fail-update", "");
  }
  if (std::string(c.label) == "SilentFailedUpdate") {
    writeFile(tree() / "quiet-update", "");
  }
  // An empty shard prints what the driver prints for no names.
  const bool emptyShard = std::string(c.label) == "EmptyShardOfAListPasses";
  // Shard 3/3 of the two names a and b holds nothing, so handing the driver the row's `args` would
  // make it run both. The list it gets is empty instead.
  const Finished driven = drive(emptyShard ? std::vector<std::string>() : c.args);
  // The order matters: what stands before the separator is parsed as the step's options, what
  // follows is passed on. That is how a row can have a test called `--junit`.
  std::vector<std::string> args = c.options;
  args.emplace_back("--");
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Finished stepped = step(args);
  // Compared as a bool so that a mismatch prints both outputs whole and unescaped, one under the
  // other.
  EXPECT_TRUE(stepped.out == driven.out) << "step:\n" << stepped.out << "driver:\n" << driven.out;
  EXPECT_TRUE(exitedWith(stepped, c.status)) << "status " << stepped.status;
  // Compared whole, so an extra or missing closing line fails the row too.
  EXPECT_EQ(withoutTime(stepped.err), c.summary);
}

// The rows fix three exit statuses: 0 when nothing went wrong, 1 when a test or the update failed,
// 2 when no name was given at all. An empty shard of a list that has names is 0, not 2. The counts
// come first, then one line for each failure in list order. A failed update counts as an error
// beside the tests: `-u a` gives 1 passed and 1 error, and a still runs.
INSTANTIATE_TEST_SUITE_P(
    Runs, StepCases,
    testing::Values(
        StepCase{"AllPass",
                 {},
                 {"a", "tab", "bare", "crlf"},
                 0,
                 "step: 4 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"},
        StepCase{"NamesLikeOptionsAfterTheSeparator",
                 {},
                 {"-o", "--", "", "-h", "--junit"},
                 0,
                 "step: 5 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"},
        StepCase{"FirstWordMustBeThePassWordAndTheReasonSaysWhatCame",
                 {},
                 {"okay", "silent", "newline", "PASS", "a"},
                 1,
                 "step: 1 passed, 4 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: FAIL okay: the first word is \"okay\", not \"ok\"\n"
                 "step: FAIL silent: no output; the first word should be \"ok\"\n"
                 "step: FAIL newline: the output starts with a line feed; the first word should be \"ok\"\n"
                 "step: FAIL PASS: the first word is \"PASS\", not \"ok\"\n"},
        StepCase{"ExitStatusCountsAndAScriptThatExits2IsNoMissingScript",
                 {},
                 {"exit1", "killed", "exit2"},
                 1,
                 "step: 0 passed, 3 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: FAIL exit1: exit status 1: ok\n"
                 "step: FAIL killed: signal: killed\n"
                 "step: FAIL exit2: exit status 2\n"},
        StepCase{"ForgedLineAffectsOnlyItsOwnTestAndReasonsAreEscaped",
                 {},
                 {"forge", "fail"},
                 1,
                 "step: 1 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: FAIL fail: the first word is \"FAIL\", not \"ok\": FAIL\\r bad\\x01\n"},
        StepCase{"NamesAreShownVisibly",
                 {"--pass-word", "PASS"},
                 {"", "a\nb", "del\x7f"},
                 1,
                 "step: 0 passed, 3 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: FAIL \"\": the first word is \"ok\", not \"PASS\": ok 000#\n"
                 "step: FAIL a\\nb: the first word is \"ok\", not \"PASS\": ok 000#a\n"
                 "step: FAIL del\\x7f: the first word is \"ok\", not \"PASS\": ok 000#del\\x7f\n"},
        StepCase{"DuplicatesAreJudgedEachTime",
                 {},
                 {"a", "okay", "a"},
                 1,
                 "step: 2 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: FAIL okay: the first word is \"okay\", not \"ok\"\n"},
        StepCase{"PassWordAfterAnEqualsSign",
                 {"--pass-word=PASS"},
                 {"PASS"},
                 0,
                 "step: 1 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"},
        StepCase{"FailedUpdateLeadsAndIsCounted",
                 {},
                 {"-u", "a"},
                 1,
                 "step: 1 passed, 0 failed, 1 error, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: ERROR update: the update failed: exit status 1: refused\n"},
        StepCase{"SilentFailedUpdate",
                 {},
                 {"-u", "a"},
                 1,
                 "step: 1 passed, 0 failed, 1 error, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: ERROR update: the update failed: exit status 3\n"},
        StepCase{"NoNamesFailsTheStep",
                 {},
                 {"-p"},
                 2,
                 "step: 0 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: no test was named, and a run without tests does not pass\n"},
        StepCase{"NoNamesStillRunsTheUpdate",
                 {},
                 {"-u"},
                 2,
                 "step: 0 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: no test was named, and a run without tests does not pass\n"},
        StepCase{"EmptyShardOfAListPasses",
                 {"--shard", "3/3"},
                 {"a", "b"},
                 0,
                 "step: 0 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
                 "step: shard 3/3 has no tests: the list has fewer names\n"}),
    [](const testing::TestParamInfo<StepCase>& param) { return param.param.label; });

// The shards are checked in two steps: each one's output must equal the driver's for the slice
// worked out here, and the slices put together must give back the list.
TEST_F(Step, ShardsTogetherRunEveryNameOnceAndPrintWhatTheDriverPrintsForTheirNames) {
  python3(verdictScript);
  const std::vector<std::string> names{"a", "b", "c", "d", "a", "e", "f"};
  // A multiset, because a is listed twice: a plain set would look complete even if one of the two
  // were lost.
  std::multiset<std::string> ran;
  for (const int index : {1, 2, 3}) {
    std::vector<std::string> args{"--shard", std::to_string(index) + "/3", "--"};
    args.insert(args.end(), names.begin(), names.end());
    const Finished stepped = step(args);
    EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
    std::vector<std::string> mine;
    // Shards deal the names out in turn, with K counted from 1 and the index from 0. For the seven
    // names, shard 1 takes indexes 0, 3 and 6 (a, d, f), shard 2 takes 1 and 4 (b, a), and shard 3
    // takes 2 and 5 (c, e).
    for (std::size_t i = static_cast<std::size_t>(index) - 1; i < names.size(); i += 3) {
      mine.push_back(names[i]);
    }
    ran.insert(mine.begin(), mine.end());
    // This ties the slice to what the step really ran; `ran` is filled from the slices worked out
    // above, not from the step's output.
    EXPECT_EQ(stepped.out, drive(mine).out);
  }
  EXPECT_EQ(ran, std::multiset<std::string>(names.begin(), names.end()));
  // A shard of a billion slices is a shard like any other.
  const Finished lone = step({"--shard", "1/1000000000", "--", "a", "b"});
  EXPECT_TRUE(exitedWith(lone, 0)) << lone.err;
  // Only a is in the first slice. The name b stands at position 2 and so belongs to slice 2.
  EXPECT_EQ(lone.out, drive({"a"}).out);
}

TEST_F(Step, JunitNamesAreUniqueOverTheWholeListAndTheSameInEveryShard) {
  if (!junitReadersInstalled()) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  python3(verdictScript);
  // The second "a" would be "a (2)", which is given literally: it is "a (3)".
  const std::vector<std::string> names{"a", "a", "a (2)", "b", "a"};
  std::string whole;
  std::string merged;
  // The run without shards sets the names that the shards must then reproduce.
  const Finished all = step({"--junit", file("all.xml").string(), "--", "a", "a", "a (2)", "b", "a"});
  EXPECT_TRUE(exitedWith(all, 0)) << all.err;
  whole = junitSeen(file("all.xml"));
  // Shard 2 shows why names must be settled over the whole list: it holds positions 2 and 5, both
  // a. Numbered within the shard they would be "a" and "a (2)", which clash with shard 1's "a" and
  // shard 3's literal "a (2)". The expected names are "a (3)" and "a (4)".
  for (const int index : {1, 2, 3}) {
    const fs::path xml = file("shard" + std::to_string(index) + ".xml");
    std::vector<std::string> args{"--shard", std::to_string(index) + "/3", "--junit", xml.string(), "--"};
    args.insert(args.end(), names.begin(), names.end());
    EXPECT_TRUE(exitedWith(step(args), 0));
    const std::string seen = junitSeen(xml);
    // Drops the leading suite line, whose counts are those of one shard, and keeps the lines of
    // the cases.
    merged += seen.substr(seen.find('\n') + 1);
  }
  // The number after "passed" matches the length of the test's output: "ok 000#a" and its line
  // feed make 9 bytes, "ok 000#a (2)" makes 13. The case reported as 'a (3)' has 9, so the suffix
  // is only in the report and the test itself still ran as a.
  EXPECT_EQ(
      whole,
      "suite 5 0 0 0\n"
      "ci 'a' passed 9\nci 'a (3)' passed 9\nci 'a (2)' passed 13\nci 'b' passed 9\nci 'a (4)' passed 9\n");
  // Shard 1 holds positions 1 and 4, shard 2 positions 2 and 5, shard 3 position 3.
  EXPECT_EQ(
      merged,
      "ci 'a' passed 9\nci 'b' passed 9\nci 'a (3)' passed 9\nci 'a (4)' passed 9\nci 'a (2)' passed 13\n");
}

TEST_F(Step, HelpGoesToStandardOutput) {
  const Finished stepped = step({"--help"});
  EXPECT_TRUE(exitedWith(stepped, 0));
  // `rfind` with position 0 can match only at the very start, so this is a test for a prefix and
  // does not search the rest of the text.
  EXPECT_EQ(stepped.out.rfind("usage: ci/exec/step [--pass-word WORD]", 0), 0U) << stepped.out;
  EXPECT_NE(stepped.out.find("--junit FILE"), std::string::npos);
  EXPECT_EQ(stepped.err, "");
}

TEST_F(Step, VersionIsTheBuildsAndToTheDriverAName) {
  python3(verdictScript);
  const Finished stepped = step({"--version"});
  EXPECT_TRUE(exitedWith(stepped, 0));
  // STEP_VERSION must be defined as a string literal, since it is joined to its neighbours at
  // compile time.
  EXPECT_EQ(stepped.out, "ci/exec/step " STEP_VERSION "\n");
  EXPECT_EQ(stepped.err, "");
  // After "--" it is the driver's, and a test's name, as every word but
  // its three flags.
  EXPECT_EQ(step({"--", "--version"}).out, "test : [--version]\ntest--version:ok 000#--version\n\n");
  // The driver has no separator to mind, so the bare word gives the same bytes as the step prints
  // for it after `--`.
  EXPECT_EQ(drive({"--version"}).out, "test : [--version]\ntest--version:ok 000#--version\n\n");
}

// One command line the step must refuse. `args` is the whole of it, separator included where there
// is one, and `reason` is written without its line feed, which the test adds.
struct Misuse {
  const char* label;
  std::vector<std::string> args;
  const char* reason;  // the first line of standard error
};

// Serves the same end as the overload for StepCase: a failure names the row by its label.
void PrintTo(const Misuse& c, std::ostream* os) { *os << c.label; }

class StepMisuse : public Step, public testing::WithParamInterface<Misuse> {};

// A refusal has to come before anything is run or printed, so standard output and the log of calls
// must both be empty. Only the first line of standard error is compared, which leaves room for
// further text after it.
TEST_P(StepMisuse, SaysWhatIsWrongRunsNothingAndExitsWith2) {
  python3(verdictScript);
  const Finished stepped = step(GetParam().args);
  EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out, "");
  // If standard error has no line feed, `find` returns npos, adding 1 wraps to 0, and `first` is
  // empty. The comparison then fails with a readable message and nothing is thrown.
  const std::string first = stepped.err.substr(0, stepped.err.find('\n') + 1);
  EXPECT_EQ(first, std::string(GetParam().reason) + "\n");
  EXPECT_EQ(calls(), "");
}

// Malformed values and values out of range get different messages: "one/2" and "+1/2" are told the
// form K/N, while 0/3 and 4/3 are told the limits. With 1/0 no K could fit. Options are given both
// as two words and with an equals sign, so both spellings reach the checks. The 99999999 seconds
// are about 1157 days, well past a year. ValueMissing has no separator because its option must be
// the last word for the value to be absent.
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
        Misuse{"ShardOfThreeNumbers",
               {"--shard", "1/3/4", "--"},
               "step: usage: --shard takes K/N, two whole numbers such as 2/5, not \"1/3/4\""},
        Misuse{"ShardWithALetter",
               {"--shard", "1x/2", "--"},
               "step: usage: --shard takes K/N, two whole numbers such as 2/5, not \"1x/2\""},
        Misuse{"ShardOutOfRange",
               {"--shard", "1/99999999999999999999999", "--"},
               "step: usage: --shard 1/99999999999999999999999: the number is too large"},
        Misuse{"ValueMissing", {"--report"}, "step: usage: --report needs a value"},
        Misuse{"OptionGivenTwice",
               {"--junit", "a.xml", "--junit=b.xml", "--"},
               "step: usage: --junit is given twice"},
        Misuse{"EmptyPassWord",
               {"--pass-word", "", "--"},
               "step: usage: --pass-word needs a word that is not empty"},
        Misuse{"PassWordOfTwoWords",
               {"--pass-word", "all good", "--"},
               "step: usage: --pass-word takes one word, with no space, tab, CR or line feed: the first word "
               "of a test's output ends at the first of them"},
        Misuse{"TimeoutNotANumber",
               {"--timeout", "1e3", "--"},
               "step: usage: --timeout takes a number of seconds such as 30 or 2.5, not \"1e3\""},
        Misuse{"TimeoutOfNothing",
               {"--run-timeout=0", "--"},
               "step: usage: --run-timeout needs more than 0 seconds"},
        Misuse{"TimeoutPastAYear",
               {"--timeout", "99999999", "--"},
               "step: usage: --timeout 99999999: more than a year"},
        Misuse{"GraceWithASign",
               {"--timeout-grace", "-1", "--"},
               "step: usage: --timeout-grace takes a number of seconds such as 30 or 2.5, not \"-1\""},
        Misuse{"RetriesNotAWholeNumber",
               {"--retries", "1.5", "--"},
               "step: usage: --retries takes a whole number, not \"1.5\""},
        Misuse{"MaxFailOfNone", {"--max-fail", "0", "--"}, "step: usage: --max-fail needs at least 1"},
        Misuse{"FlagWithAValue", {"--flaky-fails=yes", "--"}, "step: usage: --flaky-fails takes no value"},
        Misuse{"UnknownOption",
               {"--junit-xml", "x", "--"},
               "step: usage: unknown option \"--junit-xml\"; the driver's arguments come after --"},
        Misuse{"NoJobs", {"--jobs", "0", "--"}, "step: usage: --jobs needs at least 1"},
        Misuse{"JobsPastTheMost", {"--jobs", "257", "--"}, "step: usage: --jobs 257: at most 256"},
        Misuse{"JobsNeitherANumberNorAuto",
               {"--jobs", "all", "--"},
               "step: usage: --jobs takes a whole number or auto, not \"all\""},
        Misuse{"TimingsWithoutShards",
               {"--timings", "t.xml", "--"},
               "step: usage: --timings balances the shards of --shard K/N, which is not given"},
        Misuse{"LeakTimeoutNotANumber",
               {"--leak-timeout", "soon", "--"},
               "step: usage: --leak-timeout takes a number of seconds such as 30 or 2.5, not \"soon\""},
        Misuse{"GateWithAnOptionThatRunsTests",
               {"--gate", "shards", "--jobs", "2", "--"},
               "step: usage: --jobs has no use with --gate, which runs no test"},
        Misuse{"GateWithShard",
               {"--shard", "1/2", "--gate=shards", "--"},
               "step: usage: --shard has no use with --gate, which runs no test"},
        Misuse{"EmptyRunId", {"--run-id=", "--"}, "step: usage: --run-id needs an id that is not empty"},
        Misuse{"TimeoutPointAlone",
               {"--timeout", ".", "--"},
               "step: usage: --timeout takes a number of seconds such as 30 or 2.5, not \".\""}),
    [](const testing::TestParamInfo<Misuse>& param) { return param.param.label; });

// The edges of what each option takes, which a test then runs under.
class StepBounds : public Step, public testing::WithParamInterface<std::vector<std::string>> {};

// Each set of options is put before the same two passing tests, so a value that is wrongly refused
// shows as status 2 and its usage line in the message.
TEST_P(StepBounds, AreTakenAndTheTestsRun) {
  python3(verdictScript);
  std::vector<std::string> args = GetParam();
  args.insert(args.end(), {"--", "a", "b"});
  const Finished stepped = step(args);
  EXPECT_TRUE(exitedWith(stepped, 0)) << "status " << stepped.status << ": " << stepped.err;
  // The same text is expected for one job and for 256: however many run at once, a's output comes
  // before b's, in list order.
  EXPECT_EQ(stepped.out, "test : [a b]\ntesta:ok 000#a\n\ntestb:ok 000#b\n\n");
}

// These are the near side of limits that the misuse rows cross: 256 jobs against 257, ".5" against
// ".", and a `--max-fail` of 1 against 0. Zero is accepted for the grace, the leak timeout and the
// retries, though `--run-timeout` refuses it. No name function is given, so GoogleTest numbers the
// rows from 0.
INSTANTIATE_TEST_SUITE_P(
    Bounds, StepBounds,
    testing::Values(std::vector<std::string>{"--jobs", "256"}, std::vector<std::string>{"--jobs=1"},
                    std::vector<std::string>{"--timeout", ".5"},
                    std::vector<std::string>{"--timeout", "30", "--timeout-grace", "0", "--max-fail", "3",
                                             "--pass-word", "ok"},
                    std::vector<std::string>{"--timeout-grace", "0", "--leak-timeout", "0"},
                    std::vector<std::string>{"--retries", "0", "--max-fail", "1"}));

}  // namespace

namespace {

TEST_F(Step, FailingTestCostsNoMoreThanAPassingOneOfTheSameSize) {
  // Four tests print 16 MiB that are one word: failing, as "FAIL..."; then
  // four print "ok " and the same. A verdict that looked at the whole word
  // to find where it ends would cost the failing ones many times more. CPU
  // time, of the step and the scripts it waited for, and a ratio between
  // runs of one test, so that a machine's speed does not count; the least
  // of three runs of each, so that a busy moment does not either.
  writeFile(file("word"), std::string(std::size_t{16} << 20U, 'x'));
  // The script's second argument is the name behind a prefix, as in 000#fail1, which is why the
  // pattern looks for `#fail`. Neither `printf` ends its text with a line feed: FAIL runs straight
  // into the x's as one huge word, while the space after ok ends the first word at the third byte.
  python3("case \"$2\" in *#fail*) printf FAIL ;; *) printf 'ok ' ;; esac; cat '" + file("word").string() +
          "'\n");
  // Both start far above any real time, so the first round always replaces them.
  double failing = 1e9;
  double passing = 1e9;
  for (int round = 0; round < 3; ++round) {
    const Finished failed = step({"--", "fail1", "fail2", "fail3", "fail4"});
    const Finished passed = step({"--", "pass1", "pass2", "pass3", "pass4"});
    // Asserted before the times are used: a run that broke off early would be cheap and would
    // spoil the minimum.
    ASSERT_TRUE(exitedWith(failed, 1));
    ASSERT_TRUE(exitedWith(passed, 0)) << passed.err;
    // Only the start of the quoted word is matched, so the test does not fix how much of the word
    // the reason shows.
    EXPECT_NE(failed.err.find("step: FAIL fail1: the first word is \"FAILxxxx"), std::string::npos);
    failing = std::min(failing, failed.cpuSeconds);
    passing = std::min(passing, passed.cpuSeconds);
  }
  // The factor leaves room for noise between two costs that should be about equal. If the passing
  // runs take 0.40 s at best, the failing ones must stay under 0.60 s.
  EXPECT_LT(failing, 1.5 * passing) << "failing " << failing << " s, passing " << passing << " s";
}

}  // namespace

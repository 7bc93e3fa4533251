// Which tests a run takes and how: filters by name before sharding, the
// list said without running it, a settings file of defaults, overrides by
// name and groups that run one at a time, and tests that run slow said as
// they run.
#include <unistd.h>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "step_fixture.hpp"
#include "support.hpp"

namespace {

const std::vector<std::string> names{"unit_a", "unit_b", "slow_c", "restart_d", "restart_e", "unit_f"};

struct FilterCase {
  const char* label;
  std::vector<std::string> options;
  const char* list;  // the list line
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.label; }

class StepFilters : public Step, public testing::WithParamInterface<FilterCase> {};

TEST_P(StepFilters, TakeTheNamesBeforeSharding) {
  python3(verdictScript);
  std::vector<std::string> args = GetParam().options;
  args.emplace_back("--");
  args.insert(args.end(), names.begin(), names.end());
  const Finished stepped = step(args);
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_EQ(stepped.out.substr(0, stepped.out.find('\n')), GetParam().list);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, StepFilters,
    testing::Values(
        FilterCase{"AnyWhereInTheName", {"--filter", "unit"}, "test : [unit_a unit_b unit_f]"},
        FilterCase{"AnchoredAndExtended", {"--filter", "^(slow|restart)_[cd]$"}, "test : [slow_c restart_d]"},
        FilterCase{"EitherOfTwo", {"--filter", "_a$", "--filter=_e$"}, "test : [unit_a restart_e]"},
        FilterCase{
            "Excluded", {"--exclude", "^restart", "--exclude", "slow"}, "test : [unit_a unit_b unit_f]"},
        FilterCase{"FilteredThenExcluded", {"--filter", "unit", "--exclude", "_b"}, "test : [unit_a unit_f]"},
        // Shard 2 of 2 of what the filter keeps, by position:
        // unit_b, and not unit_a of the list given.
        FilterCase{"BeforeTheShard", {"--filter", "unit", "--shard", "2/2"}, "test : [unit_b]"}),
    [](const testing::TestParamInfo<FilterCase>& param) { return param.param.label; });

TEST_F(Step, FilterThatLeavesNoNameFailsUnlessAnEmptyRunIsAllowed) {
  python3(verdictScript);
  Finished stepped = step({"--filter", "nothing", "--", "a", "b"});
  EXPECT_TRUE(exitedWith(stepped, 2)) << stepped.err;
  EXPECT_EQ(stepped.out, "test : []\n");
  EXPECT_NE(
      stepped.err.find("step: the filters left none of the 2 names given, and a run without tests does not "
                       "pass\n"),
      std::string::npos)
      << stepped.err;
  stepped = step({"--filter", "nothing", "--allow-empty", "--", "a", "b"});
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_NE(
      stepped.err.find("step: the filters left none of the 2 names given; --allow-empty lets the run pass\n"),
      std::string::npos)
      << stepped.err;
  // An expression that does not compile is a misuse, said before anything runs.
  stepped = step({"--filter", "(", "--", "a"});
  EXPECT_TRUE(exitedWith(stepped, 2)) << stepped.err;
  EXPECT_EQ(stepped.out, "");
  EXPECT_EQ(stepped.err.rfind("step: --filter \"(\" is no extended regular expression: ", 0), 0U)
      << stepped.err;
}

TEST_F(Step, ListSaysWhatWouldRunAndRunsNothing) {
  python3("echo ran >> '" + file("ran").string() + "'; echo ok\n");
  writeFile(file("timings.xml"),
            "<testsuite><testcase name=\"unit_a\" time=\"9\"/><testcase name=\"unit_b\" "
            "time=\"1\"/><testcase name=\"unit_a (2)\" time=\"2\"/></testsuite>\n");
  const std::vector<std::string> list{
      "--list", "--shard", "2/2",    "--timings", file("timings.xml").string(), "--exclude", "restart", "--",
      "unit_a", "unit_b",  "unit_a", "new\x01"};
  Finished listed = step(list);
  EXPECT_TRUE(exitedWith(listed, 0)) << listed.err;
  // unit_a 9 | unit_a (2) 2, new 2 (the median of 9, 1 and 2), unit_b 1.
  EXPECT_EQ(listed.out, "unit_b\nunit_a\nnew\\x01\n");
  EXPECT_EQ(listed.err, "");
  std::vector<std::string> json = list;
  json.insert(json.begin() + 1, "--json");
  listed = step(json);
  EXPECT_TRUE(exitedWith(listed, 0)) << listed.err;
  const nlohmann::json read = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_FALSE(read.is_discarded()) << listed.out;
  EXPECT_EQ(read["shard"], "2/2");
  EXPECT_EQ(read["names"], 4);
  const nlohmann::json tests =
      nlohmann::json::array({{{"position", 2}, {"name", "unit_b"}, {"junit", "unit_b"}, {"time", 1.0}},
                             {{"position", 3}, {"name", "unit_a"}, {"junit", "unit_a (2)"}, {"time", 2.0}},
                             {{"position", 4}, {"name", "new\\x01"}, {"junit", "new\\x01"}, {"time", 2.0}}});
  EXPECT_EQ(read["tests"], tests) << listed.out;
  EXPECT_FALSE(fs::exists(file("ran"))) << "a test ran";
  // A line feed is shown escaped, and is one in the JUnit name a reader of
  // the file gets.
  listed = step({"--list", "--json", "--", "nl\nx"});
  const nlohmann::json fed = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_FALSE(fed.is_discarded()) << listed.out;
  EXPECT_EQ(fed["tests"][0]["name"], "nl\\nx");
  EXPECT_EQ(fed["tests"][0]["junit"], "nl\nx");
  // --json alone is a misuse.
  EXPECT_TRUE(exitedWith(step({"--json", "--", "a"}), 2));
}

TEST_F(Step, TestsThatRunSlowAreSaidAsTheyRunAndInTheClosingLines) {
  python3("case \"$2\" in *#slow*) sleep 0.75 ;; esac; echo ok\n");
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    const Finished stepped = step({"--slow", "0.25", "--jobs", jobs, "--", "quick", "slow", "slower"});
    EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
    EXPECT_EQ(stepped.out, "test : [quick slow slower]\ntestquick:ok\n\ntestslow:ok\n\ntestslower:ok\n\n");
    for (const char* name : {"slow", "slower"}) {
      for (const char* past : {"0.25", "0.5"}) {
        const std::string line = "step: SLOW [> " + std::string(past) + " s] " + name + "\n";
        EXPECT_NE(stepped.err.find(line), std::string::npos) << line << " in " << stepped.err;
      }
      EXPECT_NE(stepped.err.find("step: SLOW " + std::string(name) + ": 0.7"), std::string::npos)
          << stepped.err;
    }
    EXPECT_EQ(stepped.err.find("quick"), std::string::npos) << stepped.err;
    EXPECT_EQ(stepped.err.find("[> 1 s]"), std::string::npos) << stepped.err;
  }
}

// A settings file and what it does, with the options given beside it.
class StepSettings : public Step {
 protected:
  void SetUp() override {
    Step::SetUp();
    // Each test notes itself in "running" while it runs, even when a time
    // limit ends it, and how many ran at once as it started; "slow_*"
    // tests take 0.8 s, the rest 0.3 s.
    const std::string running = file("running").string();
    fs::create_directories(running);
    python3("n=${2#*#}; trap \"rm -f '" + running + "'/$n; exit 1\" TERM; touch '" + running +
            "'/$n; echo \"$n $(ls '" + running + "' | tr '\\n' ' ')\" >> '" + file("seen").string() +
            "'; case $n in slow_*) sleep 0.8 & ;; *) sleep 0.3 & ;; esac; wait; rm '" + running +
            "'/$n; echo ok\n");
  }
  [[nodiscard]] Finished withSettings(const std::string& toml,
                                      const std::vector<std::string>& options) const {
    writeFile(file("settings.toml"), toml);
    std::vector<std::string> args{"--settings", file("settings.toml").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.emplace_back("--");
    args.insert(args.end(), names.begin(), names.end());
    return step(args);
  }
};

TEST_F(StepSettings, DefaultsOverridesAndGroupsAndTheCommandLineWinsOverThem) {
  const Finished stepped = withSettings(
      "[defaults]\n"
      "jobs = 4\n"
      "timeout = 0.6\n"
      "exclude = [\"_f$\"]\n"
      "[[override]]\n"
      "filter = \"^slow_\"\n"
      "timeout = 5\n"
      "[[override]]\n"
      "filter = \"slow|unit_b\"\n"
      "timeout = 0.1\n"
      "retries = 1\n"
      "[[group]]\n"
      "name = \"container\"\n"
      "filter = \"^restart_\"\n"
      "max-at-once = 1\n",
      {"--jobs", "3"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << stepped.err;
  // unit_f is excluded; slow_c has the first override's 5 s and passes;
  // unit_b the second's 0.1 s, twice; the rest the defaults' 0.6 s.
  EXPECT_EQ(stepped.out.substr(0, stepped.out.find('\n')),
            "test : [unit_a unit_b slow_c restart_d restart_e]");
  EXPECT_EQ(withoutTime(stepped.err.substr(0, stepped.err.find('\n') + 1)),
            "step: 4 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n");
  EXPECT_NE(stepped.err.find("step: FAIL unit_b: timed out after 0.1 s (each of 2 tries failed)\n"),
            std::string::npos)
      << stepped.err;
  // The group's tests never ran side by side, and others ran beside them,
  // three at once at most, as the command line has it.
  std::istringstream lines(readFile(file("seen")));
  bool besides = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line.substr(line.find(' ') + 1));
    std::set<std::string> running;
    for (std::string word; words >> word;) {
      running.insert(word);
    }
    EXPECT_LE(running.size(), 3U) << line;
    EXPECT_FALSE(running.contains("restart_d") && running.contains("restart_e")) << line;
    besides =
        besides || (running.size() > 1 && (running.contains("restart_d") || running.contains("restart_e")));
  }
  EXPECT_TRUE(besides) << readFile(file("seen"));
}

TEST_F(StepSettings, TestOfSeveralGroupsKeepsToEach) {
  // slow_c (0.8 s) and restart_e are of a wide group first, and of one
  // that lets one run at a time second: restart_e, whose turn comes while
  // slow_c runs, waits for it.
  const Finished stepped = withSettings(
      "[[group]]\nname = \"wide\"\nfilter = \"^(slow|restart)_\"\nmax-at-once = 5\n"
      "[[group]]\nname = \"one\"\nfilter = \"^(slow_c|restart_e)$\"\nmax-at-once = 1\n",
      {"--jobs", "4"});
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  std::istringstream lines(readFile(file("seen")));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.find("slow_c") != std::string::npos && line.find("restart_e") != std::string::npos)
        << line;
  }
}

TEST_F(StepSettings, CommandLineWinsOverAnOverride) {
  const std::string toml = "[[override]]\nfilter = \"^unit_a$\"\ntimeout = 0.1\n";
  const Finished overridden = withSettings(toml, {"--filter", "^unit_a$"});
  EXPECT_TRUE(exitedWith(overridden, 1)) << overridden.err;
  EXPECT_NE(overridden.err.find("step: FAIL unit_a: timed out after 0.1 s"), std::string::npos)
      << overridden.err;
  const Finished given = withSettings(toml, {"--filter", "^unit_a$", "--timeout", "5"});
  EXPECT_TRUE(exitedWith(given, 0)) << given.err;
}

TEST_F(StepSettings, DeepOrLargeFileIsRefusedAndNeverCrashesTheStep) {
  // 30,000 levels of a dotted key, within the size a settings file may
  // have, under a stack limit of 256 KiB: the parser's own stack holds them.
  std::string deep;
  for (int i = 0; i < 30'000; ++i) {
    deep += "a.";
  }
  writeFile(file("deep.toml"), deep + "a = 1\n");
  const std::vector<std::string> args{"--settings", file("deep.toml").string(), "--", "unit_a"};
  const Finished stepped = step(args, -1, [] {
    const rlimit stack{256 << 10, 256 << 10};
    return ::setrlimit(RLIMIT_STACK, &stack) == 0;
  });
  EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status << ": " << stepped.err;
  EXPECT_NE(stepped.err.find("deep.toml:1:1: \"a\" is none of [defaults], [[override]] and [[group]]"),
            std::string::npos)
      << stepped.err;
  writeFile(file("large.toml"), "# " + std::string(64 << 10, 'x') + "\n");
  const Finished large = step({"--settings", file("large.toml").string(), "--", "unit_a"});
  EXPECT_TRUE(exitedWith(large, 2)) << large.err;
  EXPECT_NE(large.err.find("large.toml: larger than 64 KiB"), std::string::npos) << large.err;
}

struct BadSettings {
  const char* label;
  const char* toml;
  const char* said;  // after "PATH:"
};

void PrintTo(const BadSettings& c, std::ostream* os) { *os << c.label; }

class StepBadSettings : public StepSettings, public testing::WithParamInterface<BadSettings> {};

TEST_P(StepBadSettings, AreRefusedWithTheirLineAndColumn) {
  // An earlier run's green file does not stay.
  const fs::path xml = file("junit.xml");
  writeFile(xml, "<testsuite name=\"ci\" tests=\"1\"><testcase name=\"a\"/></testsuite>\n");
  const Finished stepped = withSettings(GetParam().toml, {"--junit", xml.string()});
  EXPECT_TRUE(exitedWith(stepped, 2)) << stepped.err;
  EXPECT_EQ(stepped.out, "");
  EXPECT_EQ(stepped.err, "step: " + file("settings.toml").string() + ":" + GetParam().said + "\n");
  EXPECT_NE(readFile(xml).find("the run did not finish"), std::string::npos) << readFile(xml);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StepBadSettings,
    testing::Values(BadSettings{"NoToml", "[defaults\n",
                                "1:10: Error while parsing table header: expected ']', saw '\\n'"},
                    BadSettings{"UnknownTable", "[default]\ntimeout = 3\n",
                                "1:1: \"default\" is none of [defaults], [[override]] and [[group]]"},
                    BadSettings{"UnknownOption", "[defaults]\ntimeouts = 3\n",
                                "2:12: \"timeouts\" is no option a settings file sets"},
                    BadSettings{"BadValue", "[defaults]\njobs = 0\n", "2:8: --jobs needs at least 1"},
                    BadSettings{"FlagNotABoolean", "[defaults]\nflaky-fails = 1\n",
                                "2:15: flaky-fails is true or false"},
                    BadSettings{"BadExpression", "[[override]]\nfilter = \"(\"\ntimeout = 1\n",
                                "2:10: filter \"(\" is no extended regular expression: Unmatched ( or \\("},
                    BadSettings{"OverrideOfWhatIsNoTests", "[[override]]\nfilter = \"a\"\njobs = 2\n",
                                "3:8: \"jobs\" is none of what an override sets: timeout, timeout-grace, "
                                "leak-timeout, slow, retries"},
                    BadSettings{"GroupWithoutAName", "[[group]]\nfilter = \"a\"\n",
                                "1:1: a group with no name = \"NAME\""},
                    BadSettings{"GroupOfNone", "[[group]]\nname = \"x\"\nfilter = \"a\"\nmax-at-once = 0\n",
                                "4:15: max-at-once takes a whole number, at least 1"}),
    [](const testing::TestParamInfo<BadSettings>& param) { return param.param.label; });

}  // namespace

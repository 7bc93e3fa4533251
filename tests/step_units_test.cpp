// The CI step's pieces called directly: how bytes are shown, the CPUs a
// cgroup's quota leaves, and the times of timings files.
#include <gtest/gtest.h>
#include <sched.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cpus.hpp"
#include "escape.hpp"
#include "markdown.hpp"
#include "support.hpp"
#include "timings.hpp"

namespace fs = std::filesystem;

namespace {

// Each case gives one input and the text expected from each of two renderings. The bytes come from
// a string literal and end at its first NUL, so a case with a NUL byte inside would be cut short
// without notice.
struct ShownCase {
  const char* label;
  std::string bytes;
  const char* line;       // as the closing lines show it
  const char* attribute;  // as an XML attribute holds it
};

// GoogleTest calls this when it prints the parameter, so a failure names the case instead of
// dumping the struct's raw bytes.
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.label; }

class BytesShown : public testing::TestWithParam<ShownCase> {};

TEST_P(BytesShown, AsEachPlaceShowsThem) {
  const ShownCase& c = GetParam();
  EXPECT_EQ(shown(c.bytes), c.line);
  std::string xml;
  // The result counts the input bytes taken, not the characters written: LineEnds takes 5 bytes
  // and writes 16. Without a budget, the whole input must be taken.
  EXPECT_EQ(appendShown(xml, c.bytes, Shown::xmlAttribute), c.bytes.size());
  EXPECT_EQ(xml, c.attribute);
}

// Backslash is doubled so that a typed \x01 stays distinct from the escape of a real control byte.
// In InvalidUtf8, \xc3 lacks its continuation byte, so it alone is escaped and the "(" after it
// stays; \xed\xa0\x80 encodes a surrogate. C1Control, Invisible (a zero-width space and a
// right-to-left override) and NotXml (U+FFFE) are well-formed UTF-8 and are escaped all the same.
// Invisible's literal is split before the "b" because a hex escape would swallow that letter as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Bytes, BytesShown,
    testing::Values(ShownCase{"Plain", "add mul", "add mul", "add mul"},
                    ShownCase{"Backslash", "a\\x01", "a\\\\x01", "a\\\\x01"},
                    ShownCase{"ControlByte", "a\x01", "a\\x01", "a\\x01"},
                    ShownCase{"LineEnds", "a\tb\r\n", "a\\tb\\r\\n", "a&#9;b&#13;&#10;"},
                    ShownCase{"Markup", "<&\"'>", "<&\"'>", "&lt;&amp;&quot;&apos;&gt;"},
                    ShownCase{"ValidUtf8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac",
                              "caf\xc3\xa9 \xe2\x82\xac"},
                    ShownCase{"InvalidUtf8", "\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80",
                              "\\xff\\xc3(\\xed\\xa0\\x80"},
                    ShownCase{"C1Control", "\xc2\x9b", "\\xc2\\x9b", "\\xc2\\x9b"},
                    ShownCase{"Invisible",
                              "a\xe2\x80\x8b"
                              "b\xe2\x80\xae",
                              "a\\xe2\\x80\\x8bb\\xe2\\x80\\xae", "a\\xe2\\x80\\x8bb\\xe2\\x80\\xae"},
                    ShownCase{"NotXml", "\xef\xbf\xbe", "\\xef\\xbf\\xbe", "\\xef\\xbf\\xbe"}),
    [](const testing::TestParamInfo<ShownCase>& param) { return param.param.label; });

TEST(BytesShown, BudgetStopsBeforeAPieceThatWouldPassIt) {
  std::string xml;
  // "ab" takes 2, the escape of \x01 would take 4 more.
  EXPECT_EQ(appendShown(xml, "ab\x01z", Shown::xmlText, 5), 2U);
  // The z would fit in the 3 left of the budget, but output ends at the first piece that does not
  // fit, so what is written always stands for an unbroken start of the input.
  EXPECT_EQ(xml, "ab");
  // A cut at 2 would split the two-byte é, so it moves back to 1.
  EXPECT_EQ(wholeCharacters("a\xc3\xa9", 2), 1U);
  // Continuation bytes with no lead byte form no character to keep whole, so the cut stays at the
  // limit instead of moving back to 0.
  EXPECT_EQ(wholeCharacters("\x80\x80\x80\x80\x80", 2), 2U);
}

// A Markdown code span ends at a run of backticks as long as its opening one: the longest run in
// a``b` is 2, so the fence is 3. The spaces inside keep a backtick at either end of the text apart
// from the fence. The second argument says whether the span stands in a table, where a bare pipe
// would end the cell.
TEST(CodeSpan, FenceIsLongerThanAnyRunOfBackticksAndATablesPipeIsEscaped) {
  EXPECT_EQ(codeSpan("a", false), "` a `");
  EXPECT_EQ(codeSpan("a``b`", false), "``` a``b` ```");
  EXPECT_EQ(codeSpan("a|b", true), "` a\\|b `");
  EXPECT_EQ(codeSpan("a|b", false), "` a|b `");
  EXPECT_EQ(codeSpan("x\x01", false), "` x\\x01 `");
}

// A machine's /proc and cgroup files in a folder of the test's own.
class CgroupQuota : public testing::Test {
 protected:
  void cgroups(const std::string& text) { writeFile(dir_.path() / "proc/self/cgroup", text); }
  void mounts(const std::string& text) { writeFile(dir_.path() / "proc/self/mountinfo", text); }
  // The path must be relative: joining an absolute one would replace the temporary folder and
  // point at the machine's real files.
  void file(const std::string& path, const std::string& text) { writeFile(dir_.path() / path, text); }
  // The files are read anew at each call, so a test can rewrite one and ask again.
  [[nodiscard]] std::size_t cpus() const { return usableCpus(dir_.path().string()); }
  // What the affinity mask allows, which no quota raises.
  static std::size_t mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Expected values are built from this mask, since the tests cannot know how many CPUs the
    // machine running them allows.
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
  }
  TempDir dir_;
};

// In a mountinfo line the fourth field is the cgroup at the mount's root and the fifth is the
// mount point. With "/" as the root, a cgroup's path is appended to the mount point unchanged; the
// type after the dash tells version 2 from version 1.
constexpr const char* v2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr const char* v1Mount = "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";

// 150000 of 100000 is 1.5 CPUs, rounded up to 2, or fewer if the mask allows fewer. The parent's
// quota of exactly 1 then wins over the job's 2, and "max" at both levels means no quota.
TEST_F(CgroupQuota, Version2RoundsUpAndTheLeastOfTheHierarchyHolds) {
  cgroups("0::/ci/job\n");
  mounts(v2Mount);
  file("sys/fs/cgroup/ci/job/cpu.max", "150000 100000\n");
  EXPECT_EQ(cpus(), std::min<std::size_t>(mask(), 2));
  file("sys/fs/cgroup/ci/cpu.max", "100000 100000\n");
  EXPECT_EQ(cpus(), 1U);
  file("sys/fs/cgroup/ci/cpu.max", "max 100000\n");
  file("sys/fs/cgroup/ci/job/cpu.max", "max 100000\n");
  EXPECT_EQ(cpus(), mask());
}

TEST_F(CgroupQuota, Version1ReadsTheQuotaAndThePeriod) {
  // A container's view: the mount's root is the container's own cgroup.
  cgroups("4:memory:/docker/abc\n2:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n");
  // The root field equals the cgroup's path, so that path is taken off and the quota files lie
  // directly at the mount point, not under docker/abc.
  mounts("33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
  file("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n");
  file("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cpus(), std::min<std::size_t>(mask(), 2));
  // In version 1, a quota of -1 means no limit.
  file("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cpus(), mask());
}

TEST_F(CgroupQuota, BothVersionsAtOnceTakeTheLeastAndAQuotaAboveTheMaskDoesNotRaiseIt) {
  cgroups("0::/a\n3:cpu:/b\n");
  mounts(std::string(v2Mount) + v1Mount);
  // This quota amounts to 1000 CPUs, yet the result stays at the mask.
  file("sys/fs/cgroup/a/cpu.max", "100000000 100000\n");
  EXPECT_EQ(cpus(), mask());
  file("sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_quota_us", "100000\n");
  file("sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cpus(), 1U);
}

TEST_F(CgroupQuota, FilesThatCannotBeReadLeaveTheMask) {
  // Nothing has been written yet, so even the cgroup and mount lists are absent here; below, they
  // exist but the quota is malformed.
  EXPECT_EQ(cpus(), mask());
  cgroups("0::/x\n");
  mounts(v2Mount);
  file("sys/fs/cgroup/x/cpu.max", "bogus\n");
  EXPECT_EQ(cpus(), mask());
}

struct TimesCase {
  const char* label;
  std::vector<std::string> files;  // each a JUnit file in one folder
  std::map<std::string, double> times;
  // Counts files that could not be used. A file passed over because of its run does not count.
  std::size_t skipped;
  const char* runId = "";  // the run that reads them
};

void PrintTo(const TimesCase& c, std::ostream* os) { *os << c.label; }

class TimingsRead : public testing::TestWithParam<TimesCase> {};

TEST_P(TimingsRead, AddUpAndLeaveOutWhatCannotBeRead) {
  const TempDir dir;
  for (std::size_t i = 0; i < GetParam().files.size(); ++i) {
    writeFile(dir.path() / ("junit-" + std::to_string(i) + ".xml"), GetParam().files[i]);
  }
  // The exact checks below also show that this file is passed over silently: it may not appear
  // among the skipped ones.
  writeFile(dir.path() / "notes.txt", "not read: not .xml");
  const Timings timings = readTimingsFrom(dir.path().string(), GetParam().runId);
  // The times are compared exactly, so cases should use sums that a double holds exactly, such as
  // 1.5 + 1 + 2 = 4.5.
  EXPECT_EQ(timings.times, GetParam().times);
  EXPECT_EQ(timings.skipped.size(), GetParam().skipped);
}

// One bad time discards its whole file: b's valid 1 goes with a's -1. In
// OnlyTheNewestRunGivesTimes the reader is r2, and both files of r1 are used together, giving a 5
// and c 2; b, known only from the older r0, gets no time, nor does d from the file without a run
// id.
INSTANTIATE_TEST_SUITE_P(
    Files, TimingsRead,
    testing::Values(
        TimesCase{
            "ANameInSeveralFilesAndTwiceInOne",
            {"<testsuite><testcase name=\"a\" time=\"1.5\"/><testcase name=\"a\" time=\"1\"/></testsuite>",
             "<testsuites><testsuite><testcase name='a' time='2'/><testcase name='b' time='0'/></testsuite>"
             "</testsuites>"},
            {{"a", 4.5}, {"b", 0}},
            0},
        TimesCase{
            "NegativeTimeLeavesTheWholeFileOut",
            {"<testsuite><testcase name=\"a\" time=\"-1\"/><testcase name=\"b\" time=\"1\"/></testsuite>",
             "<testsuite><testcase name=\"c\" time=\"3\"/></testsuite>"},
            {{"c", 3}},
            1},
        TimesCase{
            "CasesWithoutATimeOrANameGiveNone",
            {"<testsuite><testcase name=\"a\"/><testcase time=\"2\"/><testcase name=\"b\" time=\"1e1\"/>"
             "</testsuite>"},
            {{"b", 10}},
            0},
        // A sibling shard's fresh file, of the run that reads, is left out;
        // of the other runs, the newest gives the times, and files without
        // a run id are one run.
        TimesCase{"FilesOfTheRunThatReadsAreLeftOut",
                  {"<testsuite timestamp=\"2026-01-01T00:00:00Z\"><properties><property name=\"run-id\" "
                   "value=\"r0\"/></properties><testcase name=\"a\" time=\"1\"/></testsuite>",
                   "<testsuite timestamp=\"2026-02-01T00:00:00Z\"><properties><property name=\"run-id\" "
                   "value=\"r1\"/></properties><testcase name=\"a\" time=\"5\"/></testsuite>"},
                  {{"a", 1}},
                  0,
                  "r1"},
        TimesCase{"OnlyTheNewestRunGivesTimes",
                  {"<testsuite timestamp=\"2026-01-01T00:00:00Z\"><properties><property name=\"run-id\" "
                   "value=\"r0\"/></properties><testcase name=\"a\" time=\"1\"/><testcase name=\"b\" "
                   "time=\"1\"/></testsuite>",
                   "<testsuite timestamp=\"2026-02-01T00:00:00Z\"><properties><property name=\"run-id\" "
                   "value=\"r1\"/></properties><testcase name=\"a\" time=\"5\"/></testsuite>",
                   "<testsuite timestamp=\"2026-02-01T00:00:01Z\"><properties><property name=\"run-id\" "
                   "value=\"r1\"/></properties><testcase name=\"c\" time=\"2\"/></testsuite>",
                   "<testsuite><testcase name=\"d\" time=\"3\"/></testsuite>"},
                  {{"a", 5}, {"c", 2}},
                  0,
                  "r2"},
        TimesCase{"EscapedNamesAreReadAsAParserReadsThem",
                  {"<testsuite><testcase name=\"a &amp; b&#x41;\" time=\"1\"/></testsuite>"},
                  {{"a & bA", 1}},
                  0}),
    [](const testing::TestParamInfo<TimesCase>& param) { return param.param.label; });

TEST(BalancedShard, NamesTheFilesDoNotHoldGetTheMedianAndEveryNameRunsOnce) {
  const std::vector<std::string> names{"a", "b", "c", "d", "new"};
  const CaseNames caseNames(names);
  // "gone" is not among the names to run, so its 100 must not count: with it the median would be 3
  // instead of 2.5.
  const std::map<std::string, double> times{{"a", 10}, {"b", 1}, {"c", 2}, {"d", 3}, {"gone", 100}};
  std::vector<std::size_t> all;
  for (std::size_t shard = 1; shard <= 2; ++shard) {
    // Each shard works out its share alone from the same inputs, so the shares must fit together
    // without any exchange. Shards are numbered from 1, while the results are indexes into names
    // from 0.
    const std::vector<std::size_t> mine = balancedShard(expectedTimes(names, caseNames, times), {shard, 2});
    all.insert(all.end(), mine.begin(), mine.end());
  }
  // Sorting the joined shares makes a test that is missing or run twice show up as a difference
  // from 0 to 4.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // a 10 | d 3, new 2.5 (the median of 1, 2, 3, 10), c 2, b 1
  EXPECT_EQ(balancedShard(expectedTimes(names, caseNames, times), {1, 2}), (std::vector<std::size_t>{0}));
  // The times follow the order of names, and the last is the median for "new": (2 + 3) / 2.
  EXPECT_EQ(expectedTimes(names, caseNames, times), (std::vector<double>{10, 1, 2, 3, 2.5}));
}

}  // namespace

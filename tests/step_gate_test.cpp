// The gate of a sharded run: exactly the N shards of one run of its list,
// each finished, each name run in exactly one of them, or it fails and
// says why; a whole run gets one verdict, one JUnit file and one summary.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "junit.hpp"
#include "run_merge.hpp"
#include "shard_files.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// "exit1" fails; "hang" says it started and hangs; every other test
// passes.
class StepGate : public Step {
 public:
  // The default script hangs only on a test named "hang", which no list here contains, so every
  // shard ends by itself until a case calls script() again with a name from its own list.
  void SetUp() override {
    Step::SetUp();
    script("hang");
  }

  // The test script, where the test `hangs` says it started and hangs.
  void script(const std::string& hangs) const {
    // The shell takes the first pattern that fits, and the step passes the name after a "#", as in
    // "000#exit1". In "bytes", printf turns \001 and \377 into raw bytes and the doubled backslash
    // into one, so the last part is the plain text \x01. "utf8" joins 60,000 lines of five bytes
    // into one of 300,000 bytes. The hanging test touches "started" before it sleeps, so that
    // file's presence proves that the test is running.
    python3(
        "case \"$2\" in\n"
        "*#exit1) echo ok; exit 1 ;;\n"
        "*#bytes) printf 'FAIL \\001\\377 and \\\\x01\\n'; exit 1 ;;\n"
        "*#utf8) printf 'ok '; yes '\xc3\xa9\xe2\x82\xac' | head -n 60000 | tr -d '\\n' ;;\n"
        "*#" +
        hangs + ") touch '" + file("started").string() +
        "'; exec sleep 30 ;;\n"
        "*) echo ok ;;\n"
        "esac\n");
  }
  using Step::file;
  using Step::step;

  // The gate searches this folder and the folders below it. It holds one folder for each shard, so
  // that files of the same name can lie side by side.
  [[nodiscard]] fs::path shards() const { return file("shards"); }
  // A BadRun's `spoil` sets this to aim the gate at a file that already exists; empty means the
  // default.
  fs::path mergeInto;  // where the gate writes its JUnit XML, when not merged.xml
  [[nodiscard]] fs::path shardFile(std::size_t k) const { return shards() / std::to_string(k) / "junit.xml"; }

  // Runs shard `k` of `n` of `names` with `options`, as run "r1" unless
  // they say otherwise; its JUnit file is shards/K/junit.xml.
  Finished shard(std::size_t k, std::size_t n, const std::vector<std::string>& names,
                 const std::vector<std::string>& options = {}, const Prepare& prepare = {}) const {
    // Running the same `k` again puts its file in the same place even when `n`, the names or the
    // run differ. The spoiling cases rely on this to swap one shard of a finished run for another.
    fs::create_directories(shardFile(k).parent_path());
    std::vector<std::string> args{"--shard", std::to_string(k) + "/" + std::to_string(n), "--junit",
                                  shardFile(k).string()};
    // The default is added only when `options` has no run id of its own, so the step is given
    // exactly one.
    if (std::find(options.begin(), options.end(), "--run-id") == options.end()) {
      args.insert(args.end(), {"--run-id", "r1"});
    }
    args.insert(args.end(), options.begin(), options.end());
    // A flag meant for the list, such as "-O", also goes in `names` and so comes after the "--";
    // the step still reads it as a flag, and the shard's file then says 001 and not 000.
    args.emplace_back("--");
    args.insert(args.end(), names.begin(), names.end());
    return step(args, -1, prepare);
  }

  // Replaces the first `what` in shard `k`'s file with `with`.
  void edit(std::size_t k, const std::string& what, const std::string& with) const {
    std::string xml = readFile(shardFile(k));
    const std::size_t at = xml.find(what);
    // A failed ASSERT returns from edit() alone, not from the test that called it: the test is
    // marked as failed but goes on with the file unchanged.
    ASSERT_NE(at, std::string::npos) << what << " in " << xml;
    writeFile(shardFile(k), xml.replace(at, what.size(), with));
  }

  // Runs every shard of `n`.
  void shardAll(std::size_t n, const std::vector<std::string>& names) const {
    // The shards run one after another, and their results are dropped on purpose: with `five`, the
    // shard that has "exit1" fails by itself, and what counts is what the gate makes of the files.
    for (std::size_t k = 1; k <= n; ++k) {
      (void)shard(k, n, names);
    }
  }

  // The gate over shards/ for `names`, with `options`.
  [[nodiscard]] Finished gate(const std::vector<std::string>& names,
                              const std::vector<std::string>& options = {}) const {
    // Unlike shard(), this adds no run id, so callers pass the one they expect the files to have.
    std::vector<std::string> args{"--gate", shards().string()};
    args.insert(args.end(), options.begin(), options.end());
    args.emplace_back("--");
    args.insert(args.end(), names.begin(), names.end());
    return step(args);
  }
};

// Without timings the names are dealt out in turn: of three shards, the first gets a and d, the
// second b and e, the third exit1. The expected messages depend on it: without shard 2, for
// example, "b" is a name that ran nowhere.
const std::vector<std::string> five{"a", "b", "exit1", "d", "e"};

// AddressSanitizer keeps freed memory in quarantine for a while, so a
// peak there measures its allocator, not what the gate held.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool peaksAreTheGates = false;
#else
constexpr bool peaksAreTheGates = true;
#endif

TEST_F(StepGate, WholeRunGetsOneVerdictOneJunitFileAndOneSummary) {
  shardAll(3, five);
  const fs::path merged = file("merged.xml");
  const fs::path summary = file("summary.md");
  Finished gated = gate(five, {"--run-id", "r1", "--junit", merged.string(), "--markdown", summary.string()});
  // The run is whole, but one of its tests failed, and that alone makes the gate exit with 1.
  EXPECT_TRUE(exitedWith(gated, 1)) << gated.err;
  EXPECT_EQ(gated.out, "");
  EXPECT_EQ(withoutTime(gated.err),
            "step: 4 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL exit1: exit status 1: ok\n"
            "step: the JUnit XML is in " +
                merged.string() + "\nstep: the Markdown summary is in " + summary.string() + "\n");
  const std::string xml = readFile(merged);
  for (const char* property :
       {R"(<property name="run-id" value="r1"/>)", R"(<property name="shards" value="3"/>)",
        R"(<property name="names" value="5"/>)", R"(<property name="flags" value="000"/>)"}) {
    EXPECT_NE(xml.find(property), std::string::npos) << property << " in " << xml;
  }
  if (junitReadersInstalled()) {
    // Every shard's cases, shard by shard, and the counts summed.
    EXPECT_EQ(junitSeen(merged),
              "suite 5 1 0 0\nci 'a' passed 3\nci 'd' passed 3\nci 'b' passed 3\nci 'e' passed 3\n"
              "ci 'exit1' failure 'exit status 1: ok' 3\n");
  }
  // The time that follows varies, so only the text before it is compared.
  const std::string heading = "### Tests: 4 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in ";
  EXPECT_EQ(readFile(summary).substr(0, heading.size()), heading);
  EXPECT_NE(readFile(summary).find("| ` exit1 ` | failed |"), std::string::npos) << readFile(summary);
  // All passed: all green.
  fs::remove_all(shards());
  const std::vector<std::string> passing{"a", "b", "c", "d"};
  // The folder had to be emptied first: these two shards replace only the files 1 and 2, and the
  // old shard 3/3 would otherwise stay beside them as part of a run of three.
  shardAll(2, passing);
  gated = gate(passing, {"--run-id", "r1"});
  EXPECT_TRUE(exitedWith(gated, 0)) << gated.err;
  EXPECT_EQ(withoutTime(gated.err), "step: 4 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n");
}

TEST_F(StepGate, ShardThatReadASiblingsFreshFileSplitsAsTheOthersAndAWrongSplitFailsTheGate) {
  // The cache holds an earlier run's times, in which "a" is slow.
  const std::vector<std::string> six{"a", "b", "c", "d", "e", "f"};
  const fs::path timings = file("timings");
  fs::create_directories(timings);
  writeFile(
      timings / "r0.xml",
      "<testsuites><testsuite name=\"ci\" timestamp=\"2026-01-01T00:00:00Z\"><properties>"
      "<property name=\"run-id\" value=\"r0\"/></properties><testcase name=\"a\" time=\"8\"/>"
      "<testcase name=\"b\" time=\"1\"/><testcase name=\"c\" time=\"1\"/><testcase name=\"d\" time=\"1\"/>"
      "<testcase name=\"e\" time=\"1\"/><testcase name=\"f\" time=\"1\"/></testsuite></testsuites>\n");
  const std::vector<std::string> byTimings{"--timings", timings.string()};
  std::vector<std::string> lists;
  const auto listOf = [](const Finished& run) { return run.out.substr(0, run.out.find('\n')); };
  // Both must run before the copy below, so that they see the earlier run's times alone.
  for (const std::size_t k : {1U, 2U}) {
    lists.push_back(listOf(shard(k, 3, six, byTimings)));
  }
  // Shard 3 starts after shard 1 has finished, and the cache it restores
  // holds shard 1's fresh file, where "a" took no time.
  fs::copy_file(shardFile(1), timings / "junit-1.xml");
  // The copied file carries run id r1, the run that shard 3 itself belongs to, so its times are
  // left out and "a" still counts 8. On equal loads the lower shard wins: with b and c placed,
  // shards 2 and 3 both hold 1, so d goes to shard 2, e to shard 3 and f to shard 2.
  lists.push_back(listOf(shard(3, 3, six, byTimings)));
  // a 8 | b, d, f | c, e: longest first, each to the shard with the least.
  EXPECT_EQ(lists, (std::vector<std::string>{"test : [a]", "test : [b d f]", "test : [c e]"}));
  Finished gated = gate(six, {"--run-id", "r1"});
  EXPECT_TRUE(exitedWith(gated, 0)) << gated.err;
  // Split by other times, shard 3 runs names of shard 2's and leaves some
  // to none; the gate names them, and the timings that differ.
  // c 10 and a 1; the rest get their median, 5.5: c, a | b, e | d, f.
  writeFile(file("wrong.xml"),
            "<testsuite><testcase name=\"c\" time=\"10\"/><testcase name=\"a\" time=\"1\"/>"
            "</testsuite>\n");
  // By these times c (10) goes to shard 1, b to 2, d to 3, e to 2 and f to 3, and a (1) to shard
  // 1, whose 10 is then less than the 11 of the others. This run replaces shard 3's file with c
  // and e, while shard 2's still holds b, d and f.
  EXPECT_EQ(listOf(shard(3, 3, six, {"--timings", file("wrong.xml").string()})), "test : [d f]");
  gated = gate(six, {"--run-id", "r1"});
  EXPECT_TRUE(exitedWith(gated, 1)) << gated.err;
  for (const char* line :
       {"step: d ran in shard 2/3 and in shard 3/3\n", "step: f ran in shard 2/3 and in shard 3/3\n",
        "step: c ran in no shard\n", "step: e ran in no shard\n",
        "step: the shards were split by different timings: shard 1/3 by "}) {
    EXPECT_NE(gated.err.find(line), std::string::npos) << line << " in " << gated.err;
  }
}

TEST_F(StepGate, TextComesThroughAsTheShardSaidItAndRawBytesAsTheirEscapes) {
  const std::vector<std::string> two{"a", "bytes"};
  const Finished shardRun = shard(1, 1, two);
  // A byte the shard escaped, and a backslash, come through once, not
  // escaped again.
  const std::string reason = "step: FAIL bytes: exit status 1: FAIL \\x01\\xff and \\\\x01\n";
  // The shard's own line is checked first, so that the gate is then compared with a text known to
  // have been printed.
  ASSERT_NE(shardRun.err.find(reason), std::string::npos) << shardRun.err;
  const fs::path merged = file("merged.xml");
  Finished gated = gate(two, {"--run-id", "r1", "--junit", merged.string()});
  EXPECT_TRUE(exitedWith(gated, 1)) << gated.err;
  EXPECT_NE(gated.err.find(reason), std::string::npos) << gated.err;
  // Raw control and invalid bytes in a shard's text, which the step never
  // writes, come out as their escapes, so the merged file still parses.
  edit(1, "<system-out>ok", std::string("<system-out>\x01\xff ok"));
  gated = gate(two, {"--run-id", "r1", "--junit", merged.string()});
  EXPECT_TRUE(exitedWith(gated, 1)) << gated.err;
  // The merged file holds each raw byte as four plain characters, a backslash, an x and two
  // digits, which XML allows where it forbids the control byte itself.
  EXPECT_NE(readFile(merged).find("<system-out>\\x01\\xff ok"), std::string::npos) << readFile(merged);
  if (junitReadersInstalled()) {
    // The first 14 characters are the line of counts with its newline. That it can be read at all
    // shows that the file parsed.
    EXPECT_EQ(junitSeen(merged).substr(0, 14), "suite 2 1 0 0\n") << junitSeen(merged);
  }
}

TEST_F(StepGate, CharactersAcrossTheWritersSlicesAndTheReadersPiecesComeThroughWhole) {
  // 300 KB of two- and three-byte characters: slices and chunks end inside
  // some of them.
  const std::vector<std::string> one{"utf8"};
  (void)shard(1, 1, one);
  const fs::path merged = file("merged.xml");
  const Finished gated = gate(one, {"--run-id", "r1", "--junit", merged.string()});
  EXPECT_TRUE(exitedWith(gated, 0)) << gated.err;
  std::string text;
  for (int i = 0; i < 60'000; ++i) {
    text += "\xc3\xa9\xe2\x82\xac";
  }
  // The shard's file shows that the writer kept the characters whole, and the merged one that
  // reading and writing again did too. An escape in either would mean that a character was cut and
  // its parts taken for invalid bytes.
  for (const fs::path& xml : {shardFile(1), merged}) {
    const std::string written = readFile(xml);
    EXPECT_EQ(written.find("\\x"), std::string::npos) << xml;
    EXPECT_NE(written.find("<system-out>ok " + text + "</system-out>"), std::string::npos) << xml;
  }
}

TEST_F(StepGate, HugeCaseIsCopiedAPieceAtATime) {
  const std::vector<std::string> two{"a", "b"};
  shardAll(1, two);
  // This run over the same two tests, before the case is blown up, gives the peak that the big one
  // is measured against.
  const Finished small = gate(two, {"--run-id", "r1", "--junit", file("small.xml").string()});
  ASSERT_TRUE(exitedWith(small, 0)) << small.err;
  // A case of 64 MiB, as another writer of the step's format may keep.
  edit(1, "<system-out>ok", "<system-out>" + std::string(64U << 20U, 'x') + "ok");
  const fs::path merged = file("merged.xml");
  const Finished big = gate(two, {"--run-id", "r1", "--junit", merged.string()});
  EXPECT_TRUE(exitedWith(big, 0)) << big.err;
  // The size shows that the huge text was really copied, since a gate that dropped it would keep
  // its memory low as well.
  EXPECT_GT(fs::file_size(merged), 64U << 20U);
  // Peaks are in KiB, so the allowance is 16 MiB beyond the small run. Holding the 64 MiB case in
  // memory as a whole would exceed it.
  if (peaksAreTheGates) {
    EXPECT_LT(big.peakKib, small.peakKib + 16L * 1024) << "small " << small.peakKib;
  }
}

TEST_F(StepGate, RunIdOfAnyBytesMatchesItselfAndItsOwnTimingsAreLeftOut) {
  // Four bytes: a, a backslash, b and 0xff. In own.xml they appear escaped, with the backslash
  // doubled and the last byte as \xff, so the ids match only if both are compared in the same
  // form.
  const std::string id = "a\\b\xff";
  const std::vector<std::string> six{"a", "b", "c", "d", "e", "f"};
  const fs::path timings = file("timings");
  fs::create_directories(timings);
  // This run's own earlier shard, where "a" was slow: no split follows it.
  writeFile(
      timings / "own.xml",
      "<testsuite name=\"ci\"><properties><property name=\"run-id\" value=\"a\\\\b\\xff\"/></properties>"
      "<testcase name=\"a\" time=\"80\"/><testcase name=\"b\" time=\"1\"/></testsuite>\n");
  const Finished ownSkipped = shard(1, 2, six, {"--run-id", id, "--timings", timings.string()});
  const Finished plain = shard(1, 2, six, {"--run-id", id});
  // Shard 1 gets a, c and e when the names are dealt out in turn. Had own.xml counted, a would
  // weigh 80, b 1 and the others the median 40.5, and shard 1 would get a, b and e, so the two
  // lines would differ.
  EXPECT_EQ(ownSkipped.out.substr(0, ownSkipped.out.find('\n')), plain.out.substr(0, plain.out.find('\n')));
  // Leaving out the run's own file is normal and gives no warning, unlike a file that cannot be
  // read.
  EXPECT_EQ(ownSkipped.err.find("timings"), std::string::npos) << ownSkipped.err;
  (void)shard(2, 2, six, {"--run-id", id});
  const Finished gated = gate(six, {"--run-id", id});
  EXPECT_TRUE(exitedWith(gated, 0)) << gated.err;
}

TEST_F(StepGate, TestThatDidNotRunFailsTheRunAndEmptyListIsMisuse) {
  const std::vector<std::string> two{"a", "b"};
  shardAll(1, two);
  // The whole output element is replaced, so the case of "a" has no result but the skip. One such
  // test is enough to fail the gate, though no test failed.
  edit(1, "<system-out>ok\n</system-out>", "<skipped message=\"not run: the run was stopped\"/>");
  const fs::path summary = file("summary.md");
  Finished gated = gate(two, {"--run-id", "r1", "--markdown", summary.string()});
  EXPECT_TRUE(exitedWith(gated, 1)) << gated.err;
  EXPECT_NE(gated.err.find(", 1 skipped, "), std::string::npos) << gated.err;
  const std::string md = readFile(summary);
  // Together with the next check this means exactly one heading: the summary starts with it, and
  // no later line begins another.
  EXPECT_EQ(md.rfind("### ", 0), 0U) << md;
  EXPECT_EQ(md.find("\n### "), std::string::npos) << md;
  gated = gate({}, {"--run-id", "r1"});
  EXPECT_TRUE(exitedWith(gated, 2)) << gated.err;
}

TEST(ShardFileRead, FileSwappedAfterItsStartWasReadIsNotMerged) {
  TempDir dir;
  const std::string path = (dir.path() / "junit.xml").string();
  const std::string start =
      "<testsuite name=\"ci\"><properties><property name=\"run-id\" value=\"r1\"/>"
      "<property name=\"shard\" value=\"1/1\"/><property name=\"names\" value=\"1\"/>"
      "<property name=\"list-digest\" value=\"d\"/><property name=\"flags\" value=\"000\"/>"
      "</properties>";
  writeFile(path, start + "<testcase name=\"a\" time=\"1\"/></testsuite>\n");
  // This reads the start only; the test cases are read later, in merge.add(), and the file is
  // swapped between the two.
  const ShardFile read = readShardStart(path, [] { return false; });
  ASSERT_EQ(read.kind, ShardFile::Kind::shard) << read.why;
  // The other file has the same start and the same length, so neither its properties nor its size
  // gives it away. The rename then puts a different file at the same path instead of changing the
  // one that was read.
  writeFile(dir.path() / "other.xml", start + "<testcase name=\"b\" time=\"1\"/></testsuite>\n");
  fs::rename(dir.path() / "other.xml", path);
  const std::vector<std::string> names{"a"};
  RunMerge merge(names, nullptr);
  merge.add(read, [] { return false; });
  ASSERT_EQ(merge.problems().size(), 1U);
  EXPECT_EQ(merge.problems()[0].line, path + " (shard 1/1): another file took its place while the gate read");
}

struct BadRun {
  // Also the name of the generated test, so it must be unique among the cases and made of letters,
  // digits and underscores.
  const char* label;
  // Changes the three shards of run r1 of `five` under the folder.
  std::function<void(StepGate& fixture)> spoil;
  // 1 when the files show a run that is not whole, even an empty folder; 2 when the gate was given
  // something it cannot take, such as a missing folder, a file that is no shard's, or an output
  // path that is a shard's file.
  int status;
  const char* line;  // the start of a closing line, with DIR for the folder
};

// GoogleTest finds this by the type of its argument, so it must stay in BadRun's namespace;
// otherwise a failure would print the struct's raw bytes.
void PrintTo(const BadRun& c, std::ostream* os) { *os << c.label; }

class StepGateRefuses : public StepGate, public testing::WithParamInterface<BadRun> {};

TEST_P(StepGateRefuses, AnIncompleteRunOrAFileOfNoShard) {
  const BadRun& c = GetParam();
  shardAll(3, five);
  c.spoil(*this);
  // Read after `spoil`, which may have set it.
  const fs::path merged = mergeInto.empty() ? file("merged.xml") : mergeInto;
  const std::string before = mergeInto.empty() ? "" : readFile(mergeInto);
  const Finished gated = gate(five, {"--run-id", "r1", "--junit", merged.string()});
  EXPECT_TRUE(exitedWith(gated, c.status)) << gated.err;
  // The newline in front, and the one put before the gate's output below, make the text match only
  // at the start of a line, the first line included.
  std::string line = "\nstep: " + std::string(c.line);
  for (std::size_t dir = 0; (dir = line.find("DIR", dir)) != std::string::npos;) {
    line.replace(dir, 3, shards().string());
  }
  EXPECT_NE(("\n" + gated.err).find(line), std::string::npos) << gated.err;
  if (!mergeInto.empty()) {
    // Refused before it wrote anything there.
    EXPECT_EQ(readFile(mergeInto), before);
    // Only a refused output path ends here. The other cases with status 2 go on, because there the
    // gate still says that the run is not whole.
    return;
  }
  EXPECT_NE(gated.err.find("step: the run is not whole, so it does not pass\n"), std::string::npos)
      << gated.err;
  // The merged file reads red too, whatever its tests say.
  if (junitReadersInstalled()) {
    const std::string seen = junitSeen(merged);
    // The gate adds a case of its own that is an error, so a reader that sees only the XML cannot
    // take five passing or missing tests for a good run.
    EXPECT_NE(seen.find("ci.gate 'the run' error"), std::string::npos) << seen;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gate, StepGateRefuses,
    testing::Values(
        BadRun{"ShardMissing", [](StepGate& f) { fs::remove_all(f.shardFile(2).parent_path()); }, 1,
               "shard 2/3 is missing: no file under DIR holds it"},
        BadRun{"ShardMissingLeavesItsNamesUnrun",
               [](StepGate& f) { fs::remove_all(f.shardFile(2).parent_path()); }, 1, "b ran in no shard\n"},
        BadRun{"ShardTwice",
               [](StepGate& f) {
                 fs::create_directories(f.shards() / "again");
                 // The copy lies in a folder that is not named after a shard: the gate goes by the
                 // shard number inside the file, not by where it lies.
                 fs::copy_file(f.shardFile(1), f.shards() / "again" / "junit.xml");
               },
               1, "shard 1/3 is in 2 files: DIR/1/junit.xml and DIR/again/junit.xml"},
        BadRun{"ShardOfAnotherRun",
               [](StepGate& f) {
                 (void)f.shard(3, 3, five, {"--run-id", "r0"});
               },
               1, "DIR/3/junit.xml (shard 3/3) is of run r0; this is run r1"},
        BadRun{"ShardOfAnotherList",
               [](StepGate& f) {
                 (void)f.shard(3, 3, {"a", "b", "exit1", "d", "e", "f"});
               },
               1, "DIR/3/junit.xml (shard 3/3) ran another list: 6 names, digest "},
        BadRun{"ShardWithOtherFlags",
               [](StepGate& f) {
                 (void)f.shard(3, 3, {"-O", "a", "b", "exit1", "d", "e"});
               },
               1, "DIR/3/junit.xml (shard 3/3) ran with the flags 001, not 000 as given here"},
        BadRun{"ShardOfMoreShards", [](StepGate& f) { (void)f.shard(3, 4, five); }, 1,
               "DIR/3/junit.xml is shard 3/4, not one of 3 shards as the others"},
        BadRun{"ShardThatBreaksOff",
               [](StepGate& f) {
                 const std::string xml = readFile(f.shardFile(2));
                 // Losing the last 40 bytes leaves the properties at the start whole, so the
                 // message can still say which shard broke off.
                 writeFile(f.shardFile(2), xml.substr(0, xml.size() - 40));
               },
               1, "DIR/2/junit.xml (shard 2/3): it breaks off: it ends before </"},
        BadRun{
            "ShardThatDidNotFinish",
            [](StepGate& f) {
              // Killed while its test "b" runs: its file reads as unfinished.
              f.script("b");
              const fs::path pid = f.file("shard.pid");
              // shard() returns only when the step has ended, so the kill has to come from another
              // thread. It waits for both files: "started" shows that "b" is running, and the pid
              // file says which process to kill. SIGKILL cannot be caught, so the step has no
              // chance to complete its file.
              std::thread killer([&f, pid] {
                if (eventually([&f, pid] { return fs::exists(f.file("started")) && fs::exists(pid); })) {
                  (void)::kill(pidIn(pid), SIGKILL);
                }
              });
              (void)f.shard(2, 3, five, {}, notePid(pid));
              // A thread must be joined before it is destroyed, or the program terminates.
              killer.join();
            },
            1,
            "shard 2/3 did not finish: DIR/2/junit.xml reads as a run that was still running, was killed, or "
            "could not write it"},
        BadRun{"ShardStoppedWhileItReadItsNames",
               [](StepGate& f) { writeFile(f.shardFile(2), unfinishedDocument(SuiteOrigin{})); }, 1,
               "DIR/2/junit.xml: a shard that did not finish, and was stopped or killed before it knew its "
               "names"},
        BadRun{"ShardWithAnAttributeTwice",
               [](StepGate& f) { f.edit(2, "<testcase ", "<testcase name=\"x\" "); }, 1,
               "DIR/2/junit.xml (shard 2/3): it breaks off: the attribute name given twice"},
        BadRun{"ShardWithAReferenceXmlDoesNotKnow",
               [](StepGate& f) { f.edit(2, "<system-out>ok", "<system-out>&nbsp;ok"); }, 1,
               "DIR/2/junit.xml (shard 2/3): it breaks off: a reference it does not know in text"},
        BadRun{"ShardWithTooManyAttributes",
               [](StepGate& f) {
                 std::string many;
                 // The names a0 to a64 are all different, so the limit on their number is what is
                 // hit and not the rule against repeating one.
                 for (int i = 0; i < 65; ++i) {
                   many += " a" + std::to_string(i) + "=\"\"";
                 }
                 f.edit(2, "<testcase ", "<testcase" + many + " ");
               },
               1, "DIR/2/junit.xml (shard 2/3): it breaks off: a tag with more than 64 attributes"},
        BadRun{"ShardNestedTooDeep",
               [](StepGate& f) {
                 std::string deep;
                 // 70 is past the limit however deep the output element itself lies, and the tags
                 // need no ends because reading stops at the limit.
                 for (int i = 0; i < 70; ++i) {
                   deep += "<x>";
                 }
                 f.edit(2, "<system-out>", "<system-out>" + deep);
               },
               1, "DIR/2/junit.xml (shard 2/3): it breaks off: elements nested more than 64 deep"},
        BadRun{"ShardsOfAHugeCount",
               [](StepGate& f) {
                 // The shards of three go first, so that the files left all agree on 100,000.
                 // Three of those are there and 99,997 are not; the last line counts 99,977, what
                 // remains after 20 of them.
                 fs::remove_all(f.shards());
                 for (const std::size_t k : {1U, 2U, 3U}) {
                   (void)f.shard(k, 100'000, five);
                 }
               },
               1, "and 99,977 more shards are missing\n"},
        BadRun{"JunitOfTheGateIsAShardsFile", [](StepGate& f) { f.mergeInto = f.shardFile(1); }, 2,
               "--junit DIR/1/junit.xml is a shard's JUnit XML (shard 1/3), which the gate would write over"},
        BadRun{"FileThatIsNoXml", [](StepGate& f) { writeFile(f.shards() / "notes.xml", "times: 3\n"); }, 2,
               "DIR/notes.xml: not JUnit XML: no testsuite in it"},
        BadRun{"JunitOfAnotherTool",
               [](StepGate& f) {
                 writeFile(
                     f.shards() / "other.xml",
                     "<testsuite name=\"x\" tests=\"1\"><testcase name=\"a\" time=\"1\"/></testsuite>\n");
               },
               2, "DIR/other.xml: not a shard's JUnit XML: its suite has no run and shard of the step's"},
        BadRun{"EmptyFolder",
               [](StepGate& f) {
                 fs::remove_all(f.shards());
                 // The folder exists but is empty, which counts as a run without shards; the next
                 // case, where it does not exist, is an error in the call.
                 fs::create_directories(f.shards());
               },
               1, "no JUnit XML under DIR: no shard of the run is there"},
        BadRun{"NoFolder", [](StepGate& f) { fs::remove_all(f.shards()); }, 2,
               "cannot read DIR: No such file or directory"}),
    [](const testing::TestParamInfo<BadRun>& param) { return param.param.label; });

}  // namespace

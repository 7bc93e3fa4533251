// Runs the built driver in temporary trees, with stand-in programs or the
// real interpreter on PATH, and compares what it prints byte for byte.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_fixture.hpp"
#include "fd.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

const std::string updateArgs = "cp|./target/debug/compiler|ci:/test/data/compiler|";

struct Case {
  const char* label;
  std::vector<std::string> args;
  std::optional<std::string> python3;  // stand-in body; absent: not on PATH
  std::optional<std::string> docker;
  std::string out;
  std::string calls;
};

// Without this googletest would print the whole struct for a failing row; the label is enough to
// find it.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The first argument is the script's path, the second the flag digits, a # and the test name, as
// in ./ci/grpc/call.py|001#add.
const std::string echoArgs = "printf '%s|%s' \"$1\" \"$2\"\n";
// The shell's printf repeats its format until the arguments run out, so an argument too many or
// one split in two shows up as an extra bar.
const std::string printArgs = "printf '%s|' \"$@\"\n";

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class DriverCases : public Driver, public testing::WithParamInterface<Case> {};

// Standard error must stay empty and the status 0 in each row, even where docker or the script
// fails: such failures belong in the report or are dropped.
TEST_P(DriverCases, PrintsExactlyTheReportLines) {
  const Case& c = GetParam();
  if (c.python3) {
    python3(*c.python3);
  }
  if (c.docker) {
    docker(*c.docker);
  }
  const Finished run = drive(c.args);
  expectClean(run);
  EXPECT_EQ(run.out, c.out);
  // The report cannot show a program that was started needlessly or twice; the log can. With -u
  // given twice it must still hold a single docker line.
  EXPECT_EQ(calls(), c.calls);
}

// The label becomes part of the test's name, so it must be unique and made of letters and digits.
// The report adds its own line feed after a child's output: a script that prints ok and a line
// feed for fib gives testfib:ok followed by an empty line, while one that prints nothing gives
// just testx: and the line feed. An empty name is still a name, run as 000# and reported as
// test:000#.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, DriverCases,
    testing::Values(
        Case{"NoArguments", {}, echoArgs, printArgs, "test : []\n", ""},
        Case{"OnlyAFlag", {"-p"}, echoArgs, printArgs, "test : []\n", ""},
        Case{"UpdateOnly",
             {"-u"},
             echoArgs,
             printArgs,
             "update <nil> : " + updateArgs + "\ntest : []\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\n"},
        Case{"TypicalRun",
             {"-O", "add", "mul"},
             echoArgs,
             printArgs,
             "test : [add mul]\ntestadd:./ci/grpc/call.py|001#add\ntestmul:./ci/grpc/call.py|001#mul\n",
             "python3 ./ci/grpc/call.py 001#add\npython3 ./ci/grpc/call.py 001#mul\n"},
        Case{"FlagsAnywhereUpdateOnce",
             {"-O", "a", "-u", "b", "-u"},
             echoArgs,
             printArgs,
             "update <nil> : " + updateArgs +
                 "\ntest : [a b]\ntesta:./ci/grpc/call.py|101#a\n"
                 "testb:./ci/grpc/call.py|101#b\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\n"
             "python3 ./ci/grpc/call.py 101#a\npython3 ./ci/grpc/call.py 101#b\n"},
        Case{"FlagAfterTheLastName",
             {"a", "b", "-p"},
             "printf '%s' \"$2\"\n",
             printArgs,
             "test : [a b]\ntesta:010#a\ntestb:010#b\n",
             "python3 ./ci/grpc/call.py 010#a\npython3 ./ci/grpc/call.py 010#b\n"},
        Case{"LookalikesAreNames",
             {"-o", "-U", "--", "-", ""},
             "printf '%s' \"$2\"\n",
             printArgs,
             "test : [-o -U -- - ]\ntest-o:000#-o\ntest-U:000#-U\ntest--:000#--\ntest-:000#-\ntest:000#\n",
             "python3 ./ci/grpc/call.py 000#-o\npython3 ./ci/grpc/call.py 000#-U\n"
             "python3 ./ci/grpc/call.py 000#--\npython3 ./ci/grpc/call.py 000#-\n"
             "python3 ./ci/grpc/call.py 000#\n"},
        Case{"DuplicatesRunTwice",
             {"x", "y", "x"},
             "printf '%s' \"$2\"\n",
             printArgs,
             "test : [x y x]\ntestx:000#x\ntesty:000#y\ntestx:000#x\n",
             "python3 ./ci/grpc/call.py 000#x\npython3 ./ci/grpc/call.py 000#y\n"
             "python3 ./ci/grpc/call.py 000#x\n"},
        Case{"NameWithASpaceIsOneName",
             {"a b"},
             "printf '%s|' \"$@\"\n",
             printArgs,
             "test : [a b]\ntesta b:./ci/grpc/call.py|000#a b|\n",
             "python3 ./ci/grpc/call.py 000#a b\n"},
        Case{"ScriptPrintsNothing",
             {"x"},
             "",
             printArgs,
             "test : [x]\ntestx:\n",
             "python3 ./ci/grpc/call.py 000#x\n"},
        Case{"OutputEndingInALineFeed",
             {"fib"},
             "echo ok\n",
             printArgs,
             "test : [fib]\ntestfib:ok\n\n",
             "python3 ./ci/grpc/call.py 000#fib\n"},
        Case{"ScriptStatusAndStandardErrorAreIgnored",
             {"a", "b"},
             "echo out; echo 'a traceback' >&2; exit 5\n",
             printArgs,
             "test : [a b]\ntesta:out\n\ntestb:out\n\n",
             "python3 ./ci/grpc/call.py 000#a\npython3 ./ci/grpc/call.py 000#b\n"},
        Case{"ScriptKilled",
             {"a"},
             "printf 'half'; kill -KILL $$\n",
             printArgs,
             "test : [a]\ntesta:half\n",
             "python3 ./ci/grpc/call.py 000#a\n"},
        Case{"InterpreterMissing", {"a", "b"}, std::nullopt, printArgs, "test : [a b]\ntesta:\ntestb:\n", ""},
        Case{"DockerMissing",
             {"-u", "a"},
             "printf '%s' \"$2\"\n",
             std::nullopt,
             "update exec: \"docker\": executable file not found in $PATH : \ntest : [a]\ntesta:100#a\n",
             "python3 ./ci/grpc/call.py 100#a\n"},
        Case{"DockerFails",
             {"-u", "a"},
             "printf '%s' \"$2\"\n",
             "echo copying; echo 'Error: No such container: ci' >&2; exit 1\n",
             "update exit status 1 : copying\n\ntest : [a]\ntesta:100#a\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\npython3 ./ci/grpc/call.py 100#a\n"},
        Case{"StandardErrorEndsLongBeforeOutput",
             {"-u", "a"},
             "exec 2>/dev/null; sleep 0.2; echo result\n",
             "exec 2>/dev/null; sleep 0.2; echo copied\n",
             "update <nil> : copied\n\ntest : [a]\ntesta:result\n\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\npython3 ./ci/grpc/call.py 100#a\n"},
        Case{"OutputEndsLongBeforeStandardError",
             {"-u", "a"},
             "echo result; exec >/dev/null; sleep 0.2; echo late >&2\n",
             "echo copied; exec >/dev/null; sleep 0.2; echo late >&2\n",
             "update <nil> : copied\n\ntest : [a]\ntesta:result\n\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\npython3 ./ci/grpc/call.py 100#a\n"},
        // Open for reading, with nothing to read: a read gets end of file at once.
        Case{"StandardInputReadsAsEmpty",
             {"-u", "a"},
             "cat; echo \"read status $?\"\n",
             "cat; echo \"read status $?\"\n",
             "update <nil> : read status 0\n\ntest : [a]\ntesta:read status 0\n\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\npython3 ./ci/grpc/call.py 100#a\n"},
        Case{"DockerKilled",
             {"-u"},
             echoArgs,
             "kill -KILL $$\n",
             "update signal: killed : \ntest : []\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\n"},
        Case{"DockerTerminated",
             {"-u"},
             echoArgs,
             "kill -TERM $$\n",
             "update signal: terminated : \ntest : []\n",
             "docker cp ./target/debug/compiler ci:/test/data/compiler\n"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.label); });

// The probe takes the place of both programs and prints what it was started with. A pipe end or
// other descriptor leaking from the driver into a child would add a number to the fds list, and a
// full path passed as argv[0] would show in argv0.
TEST_F(Driver, ChildrenGetTheirBareNameNullInputAndOnlyThreeDescriptors) {
  fs::create_symlink(PROBE_PATH, bin() / "python3");
  fs::create_symlink(PROBE_PATH, bin() / "docker");
  const Finished run = drive({"-u", "t"});
  expectClean(run);
  // Each probe line ends in its own line feed and the report adds another, hence the empty lines.
  EXPECT_EQ(run.out,
            "update <nil> : argv0=docker stdin=/dev/null fds=0,1,2 args=[cp][./target/debug/compiler]"
            "[ci:/test/data/compiler]\n\n"
            "test : [t]\n"
            "testt:argv0=python3 stdin=/dev/null fds=0,1,2 args=[./ci/grpc/call.py][100#t]\n\n");
}

// The script joins its arguments with bars, so a name that was split, expanded or unquoted on the
// way would change the output. os.fsencode turns the arguments back into the bytes that were
// passed.
TEST_F(Driver, RealInterpreterReceivesEachNameAsOneUnchangedArgument) {
  const std::string python = systemPython();
  ASSERT_FALSE(python.empty()) << "python3 is not installed";
  fs::create_symlink(python, bin() / "python3");
  writeFile(tree() / "ci/grpc/call.py",
            "import os, sys\n"
            "sys.stdout.buffer.write(b'|'.join(os.fsencode(a) for a in sys.argv) + b'\\n')\n");
  // Each name holds something a shell would act on: a space, quotes, a semicolon, both forms of
  // command substitution, a comment sign, a wildcard and a backslash.
  const std::vector<std::string> names{"a b",           "it's", "say \"hi\"", "x;y", "$(touch pwned)",
                                       "`touch pwned`", "h#sh", "*",          "\\n"};
  const Finished run = drive(names);
  expectClean(run);
  std::string expected = "test : [a b it's say \"hi\" x;y $(touch pwned) `touch pwned` h#sh * \\n]\n";
  // Each test gives its frame, the script's path and argument, the script's own line feed and then
  // that of the report.
  for (const std::string& name : names) {
    expected += "test";
    expected += name;
    expected += ":./ci/grpc/call.py|000#";
    expected += name;
    expected += "\n\n";
  }
  EXPECT_EQ(run.out, expected);
  // Had a shell expanded either touch command in the tree, the file would be there.
  EXPECT_FALSE(fs::exists(tree() / "pwned"));
}

TEST_F(Driver, LargeBinaryOutputIsRelayedByteForByte) {
  // 5242897 bytes: far more than a pipe holds, and an odd size, so the last read is a partial one.
  const std::string data = randomBytes((5 << 20) + 17, 3);
  writeFile(dir_.path() / "data", data);
  // The 4 MiB on standard error come after the output. If they went to a pipe nobody emptied, the
  // child would block there and the run would never end.
  python3("cat \"" + (dir_.path() / "data").string() + "\"; head -c 4194304 /dev/zero >&2\n");
  const Finished run = drive({"big"});
  expectClean(run);
  // Compared inside EXPECT_TRUE so that a difference does not print megabytes of random bytes.
  EXPECT_TRUE(run.out == "test : [big]\ntestbig:" + data + "\n")
      << "output of " << run.out.size() << " bytes differs";
}

TEST_F(Driver, EachLineIsOutBeforeTheNextChildStarts) {
  const fs::path report = dir_.path() / "report";
  const Fd out(::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  // Each stand-in shows what the driver had written when it started.
  python3("printf '<'; cat \"" + report.string() + "\" | tr '\\n' '/'; printf '>'\n");
  docker("true\n");
  const Finished run = drive({"-u", "a", "b"}, out.get());
  expectClean(run);
  // Line feeds inside a copy appear as slashes. When b starts, the file holds three complete
  // lines, so the copy in the testb line contains the whole testa line, including the slash for
  // its final line feed.
  EXPECT_EQ(readFile(report),
            "update <nil> : \n"
            "test : [a b]\n"
            "testa:<update <nil> : /test : [a b]/>\n"
            "testb:<update <nil> : /test : [a b]/testa:<update <nil> : /test : [a b]/>/>\n");
}

TEST_F(Driver, WaitsForGrandchildrenThatKeepTheOutputOpen) {
  // The subshell in the background inherits the output pipe and outlives the script. The output
  // ends when the last holder closes it, so a driver that stopped reading at the script's exit
  // would lose the word late.
  python3("(sleep 0.3; echo late) & echo early\n");
  const Finished run = drive({"t"});
  expectClean(run);
  EXPECT_EQ(run.out, "test : [t]\ntestt:early\nlate\n\n");
}

// The files are executable but have no #! line, so the kernel refuses them with ENOEXEC. execvp
// and shells answer that by handing the file to a shell, which would create the marker.
TEST_F(Driver, FilesTheKernelRefusesAreNotRunByAShell) {
  const fs::path marker = dir_.path() / "shell-ran";
  writeFile(bin() / "docker", "touch " + marker.string() + "\n", 0755);
  writeFile(bin() / "python3", "touch " + marker.string() + "\n", 0755);
  const Finished run = drive({"-u", "t"});
  expectClean(run);
  // For docker the reason stands in the update line; for the script a failed start looks the same
  // as no output.
  EXPECT_EQ(run.out, "update exec: \"docker\": exec format error : \ntest : [t]\ntestt:\n");
  EXPECT_FALSE(fs::exists(marker));
}

// The lookup must stop at the first match and refuse it if its PATH entry is relative, not go on
// to the real program in a later folder.
TEST_F(Driver, ProgramsFoundThroughRelativePathEntriesAreNotRun) {
  // A tree that carries its own docker and python3, and a PATH that would pick them.
  standIn(tree(), "docker", "echo planted\n");
  standIn(tree(), "python3", "echo planted\n");
  standIn(bin(), "docker", "echo real\n");
  standIn(bin(), "python3", "echo real\n");
  // A PATH to try, and the relative entry in it as the report quotes it.
  struct PathCase {
    std::string path;
    std::string entry;
  };
  // An absolute folder with neither program, which makes the search reach the empty entry at the
  // end of the PATH.
  const std::string nothing = (dir_.path() / "nothing").string();
  fs::create_directories(nothing);
  // An empty entry stands for the current folder, which is the tree, whether it comes first or
  // last. ../tree leads to the same folder from inside it.
  for (const PathCase& c :
       {PathCase{".:" + bin().string(), "\".\""}, PathCase{":" + bin().string(), "\"\""},
        PathCase{nothing + ":", "\"\""}, PathCase{"../tree:" + bin().string(), "\"../tree\""}}) {
    const Finished run = runProgram(DRIVER_PATH, {"-u", "t"}, env(c.path), tree());
    expectClean(run);
    EXPECT_EQ(run.out, "update exec: \"docker\": not run: found through relative PATH entry " + c.entry +
                           " : \ntest : [t]\ntestt:\n");
  }
  // Neither the planted programs nor the real ones ran in the four cases above.
  EXPECT_EQ(calls(), "");
  // A relative entry that holds neither program is passed over, and so are
  // an entry that is a file rather than a folder and one whose programs are
  // symlink loops.
  writeFile(dir_.path() / "file", "");
  // Each link in this folder points to itself, so resolving it fails with ELOOP, which is a
  // different error from a missing file.
  const fs::path loop = dir_.path() / "loop";
  fs::create_directories(loop);
  fs::create_symlink(loop / "docker", loop / "docker");
  fs::create_symlink(loop / "python3", loop / "python3");
  for (const std::string& first :
       {std::string("nothing-here"), (dir_.path() / "file").string(), loop.string()}) {
    const Finished run = runProgram(DRIVER_PATH, {"-u", "t"}, env(first + ":" + bin().string()), tree());
    // A search that gave up at the first unusable entry would report a failed update and an empty
    // testt line.
    EXPECT_EQ(run.out, "update <nil> : real\n\ntest : [t]\ntestt:real\n\n") << first;
  }
}

TEST_F(Driver, RelativeEntriesAreQuotedLikeAStringLiteral) {
  // The entry as it stands in PATH, and the same entry as the update line must show it.
  struct Quote {
    std::string entry;
    std::string text;
  };
  // Quotes and backslashes get a backslash, and control characters such as 0x1b and 0x7f become
  // hex escapes; the byte 0x80 goes through as it is. The literals are split before the b because
  // a hex escape in C++ takes in all hex digits that follow, and b is one.
  for (const Quote& c : {Quote{"a b", R"("a b")"}, Quote{"a\"b", R"("a\"b")"}, Quote{"a\\b", R"("a\\b")"},
                         Quote{"a\x7f"
                               "b",
                               R"("a\x7fb")"},
                         Quote{"a\x1b"
                               "b",
                               R"("a\x1bb")"},
                         Quote{"a\x80"
                               "b",
                               "\"a\x80"
                               "b\""}}) {
    // The entry is the name of a folder in the tree, so the search finds a docker there and has to
    // name that entry in its refusal.
    standIn(tree() / c.entry, "docker", "echo planted\n");
    const Finished run = runProgram(DRIVER_PATH, {"-u"}, env(c.entry + ":" + bin().string()), tree());
    expectClean(run);
    EXPECT_EQ(run.out, "update exec: \"docker\": not run: found through relative PATH entry " + c.text +
                           " : \ntest : []\n");
  }
  // The docker in the absolute folder did not run as a substitute.
  EXPECT_EQ(calls(), "");
}

TEST_F(Driver, WriteRefusedForALargeLineOnlyStopsTheRun) {
  // A packet socket with a small send buffer refuses a record larger than
  // the buffer with EMSGSIZE and takes smaller ones.
  Fd reader;
  // The reading end is never read but has to stay open: without a peer the writes would fail for
  // that reason and not for their size.
  Fd writer;
  ASSERT_TRUE(packetSocketWithSmallBuffer(reader, writer));
  docker("head -c 100000 /dev/zero\n");
  python3("echo ran\n");
  // The same socket takes this run's short lines, so the failure below comes from the size of the
  // record alone.
  Finished run = drive({"a"}, writer.get());
  expectClean(run);
  // docker's 100000 bytes make the update line larger than the send buffer, so the very first line
  // of this run is refused.
  run = drive({"-u", "a"}, writer.get());
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(run.err, "test: cannot write to standard output: Message too long\n");
  // The log covers both runs. In the second one docker had to run before its line could be
  // written, and python3 was not started after the write failed.
  EXPECT_EQ(calls(),
            "python3 ./ci/grpc/call.py 000#a\ndocker cp ./target/debug/compiler ci:/test/data/compiler\n");
}

// The line feeds inside the script's output must not split a report line, nor may its frame and
// its content leave separately.
TEST_F(Driver, EachReportLineLeavesInOneWrite) {
  // A packet socket keeps each write a record of its own.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  Fd reader(ends[0]);
  Fd writer(ends[1]);
  python3("printf 'line one\\nline two'\n");
  docker("echo copied\n");
  const Finished run = drive({"-u", "a", "b"}, writer.get());
  // The driver's copy closed when it ended, but this one would keep the connection open and the
  // last recv below would wait for ever.
  writer.reset();
  expectClean(run);
  std::vector<std::string> records;
  std::array<char, 4096> buffer{};
  ssize_t count = 0;
  // One recv returns one record, and 0 means the writing end is gone. A record longer than the
  // buffer would be cut, but the expected ones are far shorter than 4096 bytes.
  while ((count = ::recv(reader.get(), buffer.data(), buffer.size(), 0)) > 0) {
    records.emplace_back(buffer.data(), static_cast<std::size_t>(count));
  }
  // Four report lines, four records: each holds the child's output together with its frame and
  // final line feed.
  EXPECT_EQ(records, (std::vector<std::string>{"update <nil> : copied\n\n", "test : [a b]\n",
                                               "testa:line one\nline two\n", "testb:line one\nline two\n"}));
}

TEST_F(Driver, MemoryOfALargeOutputIsGivenBackBeforeTheNextTest) {
  // The first test writes 300 MB; the second notes the driver's resident
  // memory while it runs.
  const fs::path resident = dir_.path() / "resident";
  python3(
      "if [ \"$2\" = 000#big ]; then head -c 300000000 /dev/zero; else sed -n 's/^VmRSS:[^0-9]*//p' "
      "/proc/$PPID/status > '" +
      resident.string() + "'; fi\n");
  // The report goes to /dev/null, so the 300 MB are not collected in the test process as well.
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  const Finished run = drive({"big", "after"}, null.get());
  expectClean(run);
  const std::string kilobytes = readFile(resident);
  ASSERT_FALSE(kilobytes.empty());
  // The file holds a number followed by kB, and stoul stops after the digits. The limit is 65536
  // kB, or 64 MiB, far below the 300 MB that the first test produced.
  EXPECT_LT(std::stoul(kilobytes), 64UL << 10U) << "resident: " << kilobytes;
}

// VmSize also counts mappings whose pages are no longer resident, so it shows address space left
// behind that VmRSS would miss.
TEST_F(Driver, AddressSpaceOfEachLargeOutputIsGivenBack) {
  // Thirty tests of 20 MB each; each first notes the driver's address space.
  const fs::path sizes = dir_.path() / "sizes";
  // Each test appends one number before it writes anything, so a reading covers what the tests
  // before it left behind, not its own output.
  python3(R"(sed -n 's/^VmSize:[^0-9]*\([0-9]*\).*/\1/p' /proc/$PPID/status >> ')" + sizes.string() +
          "'; head -c 20000000 /dev/zero\n");
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  // Equal names are separate tests, so this gives thirty runs and thirty readings.
  const std::vector<std::string> names(30, "t");
  const Finished run = drive(names, null.get());
  expectClean(run);
  std::istringstream text(readFile(sizes));
  std::vector<unsigned long> kilobytes;
  unsigned long size = 0;
  while (text >> size) {
    kilobytes.push_back(size);
  }
  // A short list would mean lost readings, and the lines below need at least two. Later readings
  // may exceed the second by 2048 KiB at most; one 20 MB output kept behind is about 19500 KiB, so
  // a single leak is enough to fail.
  ASSERT_EQ(kilobytes.size(), names.size());
  // From the second test on the driver holds what it keeps for the whole
  // run; what a test's output took must not stay behind.
  EXPECT_LE(*std::max_element(kilobytes.begin() + 1, kilobytes.end()), kilobytes[1] + 2048)
      << "first " << kilobytes[1] << " KiB, last " << kilobytes.back() << " KiB";
}

TEST_F(Driver, PathEntriesWhoseNamesAreTooLongArePassedOver) {
  python3("echo ran\n");
  // One entry with a name longer than a file name may be, one whose path
  // is longer than a path may be.
  const std::string longName = "/" + std::string(300, 'n');
  std::string longPath;
  // Every component is a single letter, so it is the total of 5000 characters that is refused,
  // past the limit of 4096 for a path.
  while (longPath.size() < 5000) {
    longPath += "/d";
  }
  // Both entries start with a slash, so the rule on relative entries plays no part here.
  const Finished run = runProgram(
      DRIVER_PATH, {"a"},
      {"PATH=" + longName + ":" + longPath + ":" + bin().string(), "CALLS=" + log().string()}, tree());
  expectClean(run);
  EXPECT_EQ(run.out, "test : [a]\ntesta:ran\n\n");
}

TEST_F(Driver, LostOutputStopsTheRunWithStatusOne) {
  python3("echo ran\n");
  docker("echo copied\n");
  // Each write to /dev/full fails with ENOSPC, as on a full disk.
  const Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  Finished run = drive({"a", "b"}, full.get());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "status " << run.status;
  EXPECT_EQ(run.err, "test: cannot write to standard output: No space left on device\n");
  // The list of names is the first line written without -u. Once that is lost, no test may start.
  EXPECT_EQ(calls(), "");

  run = drive({"-u", "a"}, full.get());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "status " << run.status;
  // With -u the first line is the result of the update, so docker has already run when the write
  // fails; python3 must not follow.
  EXPECT_EQ(calls(), "docker cp ./target/debug/compiler ci:/test/data/compiler\n");
}

TEST_F(Driver, ClosedReaderEndsTheDriverBySigpipe) {
  python3("echo ran\n");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read(ends[0]);
  const Fd write(ends[1]);
  // The reading end must be closed before the driver starts, so that its first write already finds
  // no reader.
  read.reset();
  const Finished run = drive({"a"}, write.get());
  // The driver has to die by the signal, which shows that SIGPIPE keeps its default action there;
  // ignoring it would turn this into a write error and an exit status.
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGPIPE) << "status " << run.status;
  EXPECT_EQ(calls(), "");
}

TEST_F(Driver, ExampleTreeRunsUnderTheRealInterpreter) {
  const std::string python = systemPython();
  ASSERT_FALSE(python.empty()) << "python3 is not installed";
  fs::create_symlink(python, bin() / "python3");
  // A failing test and an unknown one are still just text in the report: the driver itself ends
  // with status 0.
  const Finished run =
      runProgram(DRIVER_PATH, {"-O", "add", "zero", "nosuch"}, env(bin().string()), EXAMPLE_TREE);
  expectClean(run);
  // Each result takes one line without an empty line after it, as the script's output does not end
  // in a line feed and the report adds the only one.
  EXPECT_EQ(run.out,
            "test : [add zero nosuch]\n"
            "testadd:ok 2 + 3 + 37 = 42 (1 instructions)\n"
            "testzero:FAIL 7 // (3 - 3) = division by zero (3 instructions)\n"
            "testnosuch:no test named 'nosuch'; known tests: add div fib mul poly zero\n");
}

// The files under `root`, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // Folders are left out, so a comparison of two sets says nothing about empty folders.
    if (!entry.is_directory()) {
      files.insert(fs::relative(entry.path(), root).string());
    }
  }
  return files;
}

TEST_F(Driver, InstalledIntoACompilersTreeRunsFromItsRoot) {
  const std::string python = systemPython();
  ASSERT_FALSE(python.empty()) << "python3 is not installed";
  const fs::path compiler = dir_.path() / "compiler";
  fs::copy(EXAMPLE_TREE, compiler, fs::copy_options::recursive);
  // Taken before the install, so the two names added next are the whole difference it may make.
  std::set<std::string> expected = filesUnder(compiler);
  expected.insert("ci/exec/test");
  expected.insert("ci/exec/step");

  const Finished installed =
      runProgram(CMAKE_PROGRAM, {"--install", BUILD_DIR, "--prefix", compiler.string()}, {}, dir_.path());
  ASSERT_TRUE(WIFEXITED(installed.status) && WEXITSTATUS(installed.status) == 0)
      << installed.out << installed.err;
  // Equality also catches a file of the tree that the install removed, and any extra file it
  // brought along.
  EXPECT_EQ(filesUnder(compiler), expected);

  fs::create_symlink(python, bin() / "python3");
  docker("true\n");
  // The program is named relative to the tree and run from its root, where ./ci/grpc/call.py and
  // ./target/debug/compiler are looked up.
  const Finished run = runProgram("ci/exec/test", {"-u", "-O", "add", "mul"}, env(bin().string()), compiler);
  expectClean(run);
  EXPECT_EQ(run.out,
            "update <nil> : \n"
            "test : [add mul]\n"
            "testadd:ok 2 + 3 + 37 = 42 (1 instructions)\n"
            "testmul:ok 6 * 7 * (1 + 0) = 42 (1 instructions)\n");
  // python3 is a link to the real interpreter here and logs nothing, so the docker call is the one
  // line expected.
  EXPECT_EQ(calls(), "docker cp ./target/debug/compiler ci:/test/data/compiler\n");

  // The CI step beside it judges the same tests.
  const Finished stepped =
      runProgram("ci/exec/step", {"--", "-O", "add", "mul"}, env(bin().string()), compiler);
  EXPECT_TRUE(WIFEXITED(stepped.status) && WEXITSTATUS(stepped.status) == 0) << stepped.err;
  // The step runs without -u, so its report is the driver's one minus the first line, the update
  // result.
  EXPECT_EQ(stepped.out, run.out.substr(run.out.find('\n') + 1));
  // rfind with position 0 tests for a prefix; the duration that follows differs from run to run.
  EXPECT_EQ(stepped.err.rfind("step: 2 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in ", 0), 0U)
      << stepped.err;
}

// Makes python3 the system's interpreter running `code` as the test
// script, with helpers for the pipe that is its standard output.
class PythonScript : public Driver {
 protected:
  // In the script, held() is the number of bytes in the pipe that the driver has not read yet and
  // size() is the pipe's capacity. until() gives up after 10 seconds without an error, so a driver
  // that never does what is awaited leads to a wrong report and not to a hang. write() repeats
  // because os.write may take just a part of the data.
  void script(const std::string& code) const {
    const std::string python = systemPython();
    // A failed ASSERT leaves this helper, not the test that called it, and needs a function
    // returning void.
    ASSERT_FALSE(python.empty()) << "python3 is not installed";
    writeFile(dir_.path() / "script.py",
              "import fcntl, os, signal, struct, termios, time\n"
              "def held():\n"
              "    return struct.unpack('i', fcntl.ioctl(1, termios.FIONREAD, b'0000'))[0]\n"
              "def size():\n"
              "    return fcntl.fcntl(1, 1032)  # F_GETPIPE_SZ\n"
              "def until(done):\n"
              "    deadline = time.monotonic() + 10\n"
              "    while not done() and time.monotonic() < deadline:\n"
              "        time.sleep(0.001)\n"
              "def write(data):\n"
              "    while data:\n"
              "        data = data[os.write(1, data):]\n" +
                  code);
    python3("exec " + python + " '" + (dir_.path() / "script.py").string() + "'\n");
  }
};

TEST_F(PythonScript, OutputPipeGrowsOnlyPastItsDefaultCapacity) {
  // The first 100 bytes are read and followed by a pause, time enough for a driver that enlarges
  // the pipe at once to do so before size() is noted. The next 70000 bytes exceed the default
  // 65536, after which the script waits for the capacity to change and prints both values.
  script(
      "write(b'x' * 100)\n"
      "until(lambda: held() == 0)\n"
      "time.sleep(0.1)\n"
      "small = size()\n"
      "write(b'y' * 70000)\n"
      "until(lambda: held() == 0 and size() != small)\n"
      "write(b' sizes %d %d' % (small, size()))\n");
  const Finished run = drive({"a"});
  expectClean(run);
  // On failure the report is shown from position 70100, which skips nearly all of the 100 + 70000
  // filler letters. The min keeps substr in range when the output is too short.
  EXPECT_TRUE(run.out == "test : [a]\ntesta:" + std::string(100, 'x') + std::string(70'000, 'y') +
                             " sizes 65536 1048576\n")
      << run.out.substr(std::min<std::size_t>(run.out.size(), 70'100));
}

TEST_F(PythonScript, ReadThatExactlyFillsTheRoomLeftAfterTheScriptEndedLosesNothing) {
  // 70 kB, read at once and making the pipe grow to 1 MiB; then, with the
  // driver stopped, 1 MiB that fills the pipe, and the script exits. The
  // continued driver's first read exactly fills what is left of its first
  // mapping of 1 MiB, from a pipe that has no writer any more.
  script(
      "write(b'a' * 70000)\n"
      "until(lambda: held() == 0 and size() == 1 << 20)\n"
      "os.kill(os.getppid(), signal.SIGSTOP)\n"
      "write(b'b' * (1 << 20))\n"
      "with open('wrote.new', 'w') as f:\n"
      "    f.write('%d %d' % (os.getppid(), os.getpid()))\n"
      "os.rename('wrote.new', 'wrote')\n");
  // The script writes to its working folder, which it inherits from the driver: the tree.
  const fs::path wrote = tree() / "wrote";
  bool continued = false;
  // drive() returns when the driver has ended, but the driver is stopped until somebody continues
  // it, so that has to happen on a second thread.
  std::thread waker([&] {
    // Up to 3000 waits of 10 ms, about 30 seconds, so a script that never gets there cannot block
    // the test for ever.
    for (int i = 0; i < 3000 && !fs::exists(wrote); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t driver = 0;
    pid_t script = 0;
    std::istringstream(readFile(wrote)) >> driver >> script;
    // Once the script has exited, the driver goes on.
    const std::string stat = "/proc/" + std::to_string(script) + "/stat";
    for (int i = 0; i < 3000 && script > 0; ++i) {
      const std::string text = readFile(stat);
      // The program name stands in parentheses and may itself contain spaces or parentheses, so
      // the state letter is looked up from the last one: in 1234 (python3) Z it is two characters
      // further on. Z means the script has exited and waits for its stopped parent to collect it;
      // an empty text means it is gone altogether.
      const std::size_t end = text.rfind(')');
      if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'Z') {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process id of 0 would send the signal to the test's own process group and succeed, so it
    // must not count as continuing the driver.
    continued = driver > 0 && ::kill(driver, SIGCONT) == 0;
  });
  const Finished run = drive({"a"});
  // Joined before any ASSERT can return, since destroying a running std::thread ends the whole
  // program. The join also makes it valid to read continued without a lock.
  waker.join();
  ASSERT_TRUE(continued) << "the driver could not be continued";
  expectClean(run);
  const std::string expected =
      "test : [a]\ntesta:" + std::string(70'000, 'a') + std::string(1 << 20, 'b') + "\n";
  // The sizes are compared first because they show how much was lost; 17 bytes of frame text,
  // 70000 + 1048576 bytes of output and a line feed are expected.
  EXPECT_EQ(run.out.size(), expected.size());
  EXPECT_TRUE(run.out == expected) << "the report differs from the bytes written";
}

}  // namespace

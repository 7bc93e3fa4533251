// The CI step's retries, as a CI user's readers see them (junitparser, and
// an XML parser for the elements it does not read), its standard error
// kept, max-fail, names from a file, and the Markdown summary.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fd.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// Test "flaky" fails its first try, with a word on standard error, and
// passes the next; "always" never passes; "trace" prints nothing but a
// Python-like traceback on standard error; others pass.
constexpr const char* triesScript =
    "case \"$2\" in\n"
    "*#flaky) if [ -e flaky-passes ]; then echo ok; else touch flaky-passes; echo 'FAIL first'; echo oops "
    ">&2; "
    "exit 1; fi ;;\n"
    "*#always) echo 'FAIL always'; exit 1 ;;\n"
    "*#trace) printf 'Traceback (most recent call last):\\nValueError: boom\\n\\n' >&2; exit 1 ;;\n"
    "*) echo ok ;;\n"
    "esac\n";

TEST_F(Step, RetriesKeepEveryTryInTheJunitFileAndTheFlakyOneCountsAsPassed) {
  if (!junitReadersInstalled()) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  python3(triesScript);
  writeFile(tree() / "ci/grpc/call.py", "");
  const Finished stepped =
      step({"--retries", "2", "--junit", file("j.xml").string(), "--", "a", "flaky", "always", "trace"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  // One line per name: the line of the try that decided.
  EXPECT_EQ(
      stepped.out,
      "test : [a flaky always trace]\ntesta:ok\n\ntestflaky:ok\n\ntestalways:FAIL always\n\ntesttrace:\n");
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 2 passed, 2 failed, 0 errors, 0 skipped, 1 flaky, 0 leaky in T\n"
            "step: FAIL always: exit status 1: FAIL always (each of 3 tries failed)\n"
            "step: FAIL trace: exit status 1: standard error: ValueError: boom (each of 3 tries failed)\n"
            "step: FLAKY flaky: passed on try 2; the first failed: exit status 1: FAIL first\n"
            "step: the JUnit XML is in " +
                file("j.xml").string() + "\n");
  const std::string traceback = R"('Traceback (most recent call last):\nValueError: boom\n\n')";
  EXPECT_EQ(
      junitSeen(file("j.xml"), {"--tries", "--out"}),
      "suite 4 2 0 0\n"
      "ci 'a' passed 'ok\\n' err=''\n"
      "ci 'flaky' passed 'ok\\n' err=''\n"
      "  flakyFailure 'exit status 1: FAIL first' type='exit status' time=True out='FAIL first\\n' "
      "err='oops\\n'\n"
      "ci 'always' failure 'exit status 1: FAIL always' type='exit status' 'FAIL always\\n' err=''\n"
      "  rerunFailure 'exit status 1: FAIL always' type='exit status' time=True out='FAIL always\\n' err=''\n"
      "  rerunFailure 'exit status 1: FAIL always' type='exit status' time=True out='FAIL always\\n' err=''\n"
      "ci 'trace' failure 'exit status 1: standard error: ValueError: boom' type='exit status' '' err=" +
          traceback +
          "\n  rerunFailure 'exit status 1: standard error: ValueError: boom' type='exit status' "
          "time=True out='' err=" +
          traceback +
          "\n  rerunFailure 'exit status 1: standard error: ValueError: boom' type='exit status' "
          "time=True out='' err=" +
          traceback + "\n");
  // A case's time is that of all its tries, each try's its own, and its
  // timestamp that of its first try.
  const std::string xml = readFile(file("j.xml"));
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      xml, found,
      std::regex("<testcase classname=\"ci\" name=\"always\" time=\"([0-9.]+)\" timestamp=\"[0-9T:Z-]+\">\n"
                 "<failure [^>]*/>\n<rerunFailure [^>]* time=\"([0-9.]+)\">[^]*?</rerunFailure>\n"
                 "<rerunFailure [^>]* time=\"([0-9.]+)\">")));
  EXPECT_GT(std::stod(found[1]), std::stod(found[2]) + std::stod(found[3])) << found[0];
  EXPECT_EQ(calls(),
            "python3 ./ci/grpc/call.py 000#a\n"
            "python3 ./ci/grpc/call.py 000#flaky\npython3 ./ci/grpc/call.py 000#flaky\n"
            "python3 ./ci/grpc/call.py 000#always\npython3 ./ci/grpc/call.py 000#always\n"
            "python3 ./ci/grpc/call.py 000#always\npython3 ./ci/grpc/call.py 000#trace\n"
            "python3 ./ci/grpc/call.py 000#trace\npython3 ./ci/grpc/call.py 000#trace\n");
}

TEST_F(Step, FlakyFailsTheStepWhenAskedAndAScriptThatNeverStartedIsNotRetried) {
  python3(triesScript);
  writeFile(tree() / "ci/grpc/call.py", "");
  Finished stepped = step({"--retries", "1", "--flaky-fails", "--", "flaky"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 1 passed, 0 failed, 0 errors, 0 skipped, 1 flaky, 0 leaky in T\n"
            "step: FLAKY flaky: passed on try 2; the first failed: exit status 1: FAIL first\n"
            "step: a flaky test fails the step (--flaky-fails)\n");
  const std::string empty = (dir_.path() / "empty").string();
  fs::create_directories(empty);
  stepped = runProgram(STEP_PATH, {"--retries", "3", "--", "a"}, {"PATH=" + empty}, tree());
  EXPECT_EQ(
      withoutTime(stepped.err),
      "step: 0 passed, 0 failed, 1 error, 0 skipped, 0 flaky, 0 leaky in T\n"
      "step: ERROR a: the script never started: exec: \"python3\": executable file not found in $PATH\n");
}

TEST_F(Step, MaxFailStartsNoMoreTestsOnceThatManyDidNotPass) {
  python3(triesScript);
  writeFile(tree() / "ci/grpc/call.py", "");
  const Finished stepped = step({"--max-fail", "2", "--", "always", "a", "trace", "b", "always"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(stepped.out,
            "test : [always a trace b always]\ntestalways:FAIL always\n\ntesta:ok\n\ntesttrace:\n");
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 1 passed, 2 failed, 0 errors, 2 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL always: exit status 1: FAIL always\n"
            "step: FAIL trace: exit status 1: standard error: ValueError: boom\n"
            "step: 2 tests had failed; 2 of 5 tests did not run: b, always\n");
}

TEST_F(Step, FailuresAreListedInTheNamesOrderWhateverOrderTheyEndIn) {
  // With three at once the later names fail first; once one has, no test
  // starts, and those running end.
  python3(
      "case \"$2\" in *#slow*) sleep 0.4; echo FAIL; exit 1 ;; *#fast*) echo FAIL; exit 1 ;; esac; echo "
      "ok\n");
  const Finished stepped =
      step({"--jobs", "3", "--max-fail", "1", "--", "slow1", "fast1", "fast2", "a", "b"});
  EXPECT_TRUE(exitedWith(stepped, 1)) << "status " << stepped.status;
  EXPECT_EQ(withoutTime(stepped.err),
            "step: 0 passed, 3 failed, 0 errors, 2 skipped, 0 flaky, 0 leaky in T\n"
            "step: FAIL slow1: exit status 1: FAIL\n"
            "step: FAIL fast1: exit status 1: FAIL\n"
            "step: FAIL fast2: exit status 1: FAIL\n"
            "step: 1 test had failed; 2 of 5 tests did not run: a, b\n");
}

TEST_F(Step, NamesComeFromAFileOrStandardInputAfterThoseGiven) {
  python3(verdictScript);
  // A CR stays part of its name; an empty line is the empty name; the last
  // line needs no line feed.
  writeFile(file("names"), "b\nc\r\n\nd");
  const std::vector<std::string> names{"a", "b", "c\r", "", "d"};
  Finished stepped = step({"--names-from", file("names").string(), "--", "-p", "a"});
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  std::vector<std::string> driverArgs{"-p"};
  driverArgs.insert(driverArgs.end(), names.begin(), names.end());
  EXPECT_EQ(stepped.out, drive(driverArgs).out);
  // From standard input.
  const Fd input(::open(file("names").c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = input.get();
  stepped = step({"--names-from=-", "--", "a"}, -1, [fd] { return ::dup2(fd, STDIN_FILENO) == 0; });
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_EQ(stepped.out, drive(names).out);
  // A file that cannot be read runs nothing.
  fs::remove(log());
  stepped = step({"--names-from", file("missing").string(), "--", "a"});
  EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status;
  EXPECT_EQ(stepped.err,
            "step: cannot read the names in " + file("missing").string() + ": No such file or directory\n");
  EXPECT_EQ(calls(), "");
  // A NUL would end the argument the script gets: the test run would not be
  // the one named.
  writeFile(file("nul"), std::string("a\nb\0c\n", 6));
  stepped = step({"--names-from", file("nul").string(), "--"});
  EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status;
  EXPECT_EQ(stepped.err, "step: cannot read the names in " + file("nul").string() +
                             ": line 2 holds a NUL byte, which no test name can hold\n");
  EXPECT_EQ(calls(), "");
}

TEST_F(Step, MarkdownSummaryIsAppendedAndNoNameBreaksItsTables) {
  python3(triesScript);
  writeFile(tree() / "ci/grpc/call.py", "");
  const fs::path summary = file("summary.md");
  writeFile(summary, "# Earlier steps\n\n");
  const std::string odd = "x|y`z<b>&";
  Finished stepped = step({"--markdown", summary.string(), "--retries", "1", "--", "a", "flaky", odd});
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  stepped = step({"--markdown", summary.string(), "--", "always", "a"});
  EXPECT_TRUE(exitedWith(stepped, 1));
  std::string text = readFile(summary);
  // Times vary: each is written as T; the slowest tests' rows, whose order
  // follows the times, are taken out and compared as a set.
  text = std::regex_replace(text, std::regex("[0-9]+\\.[0-9]+ s"), "T");
  std::multiset<std::string> slowest;
  const std::regex row("\\| (`[^\n]*`) \\| T \\|\n");
  for (auto match = std::sregex_iterator(text.begin(), text.end(), row); match != std::sregex_iterator();
       ++match) {
    slowest.insert((*match)[1].str());
  }
  text = std::regex_replace(text, row, "");
  EXPECT_EQ(text,
            "# Earlier steps\n\n"
            "### Tests: 3 passed, 0 failed, 0 errors, 0 skipped, 1 flaky, 0 leaky in T\n\n"
            "Flaky, passed on a later try:\n\n| test | passed on try | time | the first try |\n"
            "| --- | --- | --- | --- |\n| ` flaky ` | 2 | T | ` exit status 1: FAIL first ` |\n\n"
            "Slowest:\n\n| test | time |\n| --- | --- |\n\n"
            "### Tests: 1 passed, 1 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n\n"
            "| test | result | time | reason |\n| --- | --- | --- | --- |\n"
            "| ` always ` | failed | T | ` exit status 1: FAIL always ` |\n\n"
            "Slowest:\n\n| test | time |\n| --- | --- |\n\n");
  // Names and reasons are code spans, whose fence is longer than any run of
  // backticks in them, and a pipe in a table is escaped.
  EXPECT_EQ(slowest,
            (std::multiset<std::string>{"` a `", "` a `", "` always `", "` flaky `", "`` x\\|y`z<b>& ``"}));
}

}  // namespace

namespace {

TEST_F(Step, MarkdownRendersNoNameOrReasonAsALinkAnImageOrMarkup) {
  if (::access("/usr/bin/cmark-gfm", X_OK) != 0) {
    SKIP_OR_FAIL("cmark-gfm is not installed");
  }
  // Each fails, its reason quoting its name; and 60 are left unrun.
  python3("echo \"FAIL $2\"; exit 1\n");
  const std::vector<std::string> odd{"http://evil.example/x",
                                     "www.evil.example",
                                     "[a](http://evil.example)",
                                     "![i](http://evil.example/i.png)",
                                     "who@evil.example",
                                     "<b>bold</b>",
                                     "*em* _em_ ~~s~~",
                                     "@someone #1",
                                     "$x^2$",
                                     "a`b``c",
                                     "bad\xff\xfeutf8"};
  std::vector<std::string> args{"--markdown", file("s.md").string(), "--max-fail", "11", "--"};
  args.insert(args.end(), odd.begin(), odd.end());
  for (int i = 0; i < 60; ++i) {
    args.push_back("left" + std::to_string(i));
  }
  const Finished stepped = step(args);
  EXPECT_TRUE(exitedWith(stepped, 1)) << stepped.err;
  const Finished rendered = runProgram(
      "/usr/bin/cmark-gfm", {"-e", "autolink", "-e", "table", "-e", "strikethrough", file("s.md").string()},
      {}, dir_.path());
  ASSERT_TRUE(exitedWith(rendered, 0)) << rendered.err;
  const std::string& html = rendered.out;
  for (const char* markup : {"<a ", "<img", "<b>", "<em>", "<del>", "<strong>"}) {
    EXPECT_EQ(html.find(markup), std::string::npos) << markup << " in:\n" << html;
  }
  // Each name is one cell, in code, as the closing lines show it.
  EXPECT_NE(html.find("<td><code>bad\\xff\\xfeutf8</code></td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td><code>a`b``c</code></td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td><code>http://evil.example/x</code></td>"), std::string::npos) << html;
  // The unrun tests are named, the first 50.
  EXPECT_NE(html.find("<code>left49</code>, and 10 more"), std::string::npos) << html;
  EXPECT_EQ(html.find("<code>left50</code>"), std::string::npos);
}

}  // namespace

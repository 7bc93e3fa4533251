/*
 * Checks the wording of error messages: how the first letter of a system message is lowered, how a
 * program name is quoted, and how a wait status becomes text. The statuses are put together by
 * hand from an exit code, a signal number and the core flag, so no child process has to run.
 */
#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include "error.hpp"
#include "wait_status.hpp"

namespace {

TEST(ErrorText, LowerFirstKeepsAbbreviations) {
  EXPECT_EQ(lowerFirst("Exec format error"), "exec format error");
  EXPECT_EQ(lowerFirst("Permission denied"), "permission denied");
  // A capital followed by another capital or by a slash stays as it is, while a lone "A" is
  // lowered, so looking at the first letter alone is not enough.
  EXPECT_EQ(lowerFirst("CPU time limit exceeded"), "CPU time limit exceeded");
  EXPECT_EQ(lowerFirst("I/O possible"), "I/O possible");
  EXPECT_EQ(lowerFirst("A"), "a");
  EXPECT_EQ(lowerFirst(""), "");
  EXPECT_EQ(lowerFirst("already lower"), "already lower");
}

TEST(ErrorText, QuotedEscapesLikeAStringLiteral) {
  EXPECT_EQ(quoted("docker"), "\"docker\"");
  EXPECT_EQ(quoted(""), "\"\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("tab\there\nnl\x01"), "\"tab\\there\\nnl\\x01\"");
}

TEST(ErrorText, ExecErrorNamesTheProgramInQuotes) {
  EXPECT_EQ(execError("docker", "exec format error"), "exec: \"docker\": exec format error");
}

struct WaitCase {
  int status;
  const char* text;  // nullptr: success
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WaitCase.
void PrintTo(const WaitCase& c, std::ostream* os) { *os << (c.text != nullptr ? c.text : "success"); }

class WaitStatusText : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitStatusText, RendersTheOutcome) {
  const Error err = describeWaitStatus(GetParam().status);
  if (GetParam().text == nullptr) {
    EXPECT_FALSE(err.has_value()) << *err;
  } else {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, GetParam().text);
  }
}

// A bare signal number is the status of a child killed by that signal, while an exit code sits one
// byte higher: W_EXITCODE(1, 0) is 0x100.
INSTANTIATE_TEST_SUITE_P(
    Statuses, WaitStatusText,
    testing::Values(WaitCase{W_EXITCODE(0, 0), nullptr}, WaitCase{W_EXITCODE(1, 0), "exit status 1"},
                    WaitCase{W_EXITCODE(255, 0), "exit status 255"}, WaitCase{SIGKILL, "signal: killed"},
                    WaitCase{SIGTERM, "signal: terminated"},
                    WaitCase{SIGSEGV | WCOREFLAG, "signal: segmentation fault (core dumped)"},
                    WaitCase{SIGABRT | WCOREFLAG, "signal: aborted (core dumped)"},
                    WaitCase{SIGXCPU, "signal: CPU time limit exceeded"},
                    WaitCase{SIGINT, "signal: interrupt"}));

}  // namespace

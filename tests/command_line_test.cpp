/*
 * Checks how a command line is split into flags and names, and which arguments reach that split. A
 * table of LineCase rows goes through readCommandLine and flagWord in one parameterised test; two
 * plain tests look at the flag table with stateOf and at the slice of argv that argumentsOf
 * returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.hpp"

namespace {

// flagString has one digit for each flag in the order -u, -p, -O, whatever order they were given
// in: -O with -u gives 101.
struct LineCase {
  std::vector<const char*> args;
  std::vector<std::string> totests;
  std::string flagString;
};

// googletest finds this overload by its argument type and uses it to name a failing row. The
// quotes keep an empty argument visible.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << "args:";
  for (const char* arg : c.args) {
    *os << " '" << arg << "'";
  }
}

class CommandLineCases : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLineCases, SplitsFlagsFromNames) {
  const CommandLine line = readCommandLine(GetParam().args);
  EXPECT_EQ(line.totests, GetParam().totests);
  EXPECT_EQ(flagWord(line.flags), GetParam().flagString);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineCases,
                         testing::Values(LineCase{{}, {}, "000"}, LineCase{{"-p"}, {}, "010"},
                                         LineCase{{"-O", "add", "mul"}, {"add", "mul"}, "001"},
                                         // Flags may stand anywhere and repeat; the digits keep their order.
                                         LineCase{{"-O", "a", "-u", "b", "-u"}, {"a", "b"}, "101"},
                                         LineCase{{"a", "b", "-p"}, {"a", "b"}, "010"},
                                         // Only the three exact tokens are flags.
                                         LineCase{{"-o", "-U", "--", "-", "", "-pO", "-u=1", "-P"},
                                                  {"-o", "-U", "--", "-", "", "-pO", "-u=1", "-P"},
                                                  "000"},
                                         LineCase{{"x", "x", "a b"}, {"x", "x", "a b"}, "000"}));

TEST(CommandLine, FlagTableHoldsOnlyTheThreeTokens) {
  // -x looks like a flag but is none of the three, so it must become a name and not a fourth table
  // entry.
  const CommandLine line = readCommandLine(std::vector<const char*>{"-x", "-u"});
  ASSERT_EQ(line.flags.size(), 3U);
  EXPECT_EQ(stateOf(line.flags, "-u"), 1);
  EXPECT_EQ(stateOf(line.flags, "-p"), 0);
  EXPECT_EQ(stateOf(line.flags, "-O"), 0);
  EXPECT_EQ(line.totests, std::vector<std::string>{"-x"});
}

TEST(CommandLine, ArgumentsAfterArgumentZero) {
  const char* const argv[] = {"test", "-u", "a", nullptr};
  // With argc 3 the slice holds two entries, so neither the program name nor the closing null
  // pointer is in it.
  const std::span<const char* const> args = argumentsOf(3, argv);
  ASSERT_EQ(args.size(), 2U);
  EXPECT_STREQ(args[0], "-u");
  EXPECT_STREQ(args[1], "a");
  // Started with argc 0, argv holds only its terminating null pointer.
  const char* const none[] = {nullptr};
  EXPECT_TRUE(argumentsOf(0, none).empty());
  EXPECT_TRUE(argumentsOf(1, argv).empty());
}

}  // namespace

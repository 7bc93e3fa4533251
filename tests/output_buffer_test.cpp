/*
 * Fills a buffer of a little over 5 MiB by repeated spare, copy and commit, then moves it and
 * checks that the new owner can be cleared and filled again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "output_buffer.hpp"
#include "support.hpp"

namespace {

TEST(OutputBuffer, GrowsPastEachPowerOfTwoKeepingItsBytes) {
  const std::string data = randomBytes((5 << 20) + 3, 11);
  OutputBuffer out;
  std::size_t at = 0;
  while (at < data.size()) {
    const auto room = out.spare(4096);
    ASSERT_GE(room.size(), 4096U);
    // Commits at most 100000 bytes even if spare offers more, so a commit may be smaller than the
    // room.
    const auto count = std::min<std::size_t>({room.size(), data.size() - at, 100000});
    std::memcpy(room.data(), data.data() + at, count);
    out.commit(count);
    at += count;
  }
  EXPECT_TRUE(out.view() == data);

  OutputBuffer moved = std::move(out);
  EXPECT_EQ(moved.size(), data.size());
  moved.clear();
  EXPECT_EQ(moved.view(), "");
  const std::span<char> room = moved.spare(1);
  room[0] = 'z';
  moved.commit(1);
  EXPECT_EQ(moved.view(), "z");
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <string>

#include "path_search.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// A tree of search-path folders, entered as the working directory so that
// relative entries resolve inside it.
class PathSearch : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    writeFile(dir_.path() / "exec/tool", "", 0755);
    writeFile(dir_.path() / "plain/tool", "", 0644);
    writeFile(dir_.path() / "groupexec/tool", "", 0610);
    fs::create_directories(dir_.path() / "folder/tool");
    fs::create_directories(dir_.path() / "empty");
    fs::create_directories(dir_.path() / "link");
    fs::create_symlink(dir_.path() / "exec/tool", dir_.path() / "link/tool");
    fs::create_directories(dir_.path() / "dangling");
    fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling/tool");
    writeFile(dir_.path() / "tool", "", 0755);  // in the working directory itself
  }
  void TearDown() override { fs::current_path(previous_); }

  [[nodiscard]] std::string at(const std::string& sub) const { return (dir_.path() / sub).string(); }

  TempDir dir_;
  fs::path previous_;
};

TEST_F(PathSearch, FirstExecutableRegularFileWins) {
  const std::string path = at("empty") + ":" + at("plain") + ":" + at("folder") + ":" + at("dangling") + ":" +
                           at("exec") + ":" + at("link");
  const Lookup found = findProgram("tool", path);
  EXPECT_FALSE(found.err.has_value()) << *found.err;
  EXPECT_EQ(found.path, at("exec") + "/tool");
}

TEST_F(PathSearch, ExecutePermissionIsJudgedForTheDriversOwnIdsAndSymlinksAreFollowed) {
  // Only the group may execute this file of ours: root may, as for any file
  // with an execute bit, but its owner may not.
  const std::string groupOnly = findProgram("tool", at("groupexec")).path;
  EXPECT_EQ(groupOnly, ::geteuid() == 0 ? at("groupexec") + "/tool" : "");
  EXPECT_EQ(findProgram("tool", at("link")).path, at("link") + "/tool");
}

TEST_F(PathSearch, NotFound) {
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  const std::string missing = at("plain") + ":" + at("folder") + ":" + at("empty");
  for (const std::optional<std::string_view> path :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(missing)}) {
    const Lookup found = findProgram("tool", path);
    EXPECT_EQ(found.err, notFound);
    EXPECT_EQ(found.path, "");
  }
}

TEST_F(PathSearch, RelativeEntryThatHoldsTheProgramIsRefused) {
  struct Case {
    std::string path;
    std::string entry;
  };
  for (const Case& c : {Case{".", "\".\""}, Case{"exec", "\"exec\""}, Case{":" + at("exec"), "\"\""},
                        Case{at("empty") + "::" + at("exec"), "\"\""}, Case{"./link", "\"./link\""}}) {
    const Lookup found = findProgram("tool", c.path);
    EXPECT_EQ(found.err, "exec: \"tool\": not run: found through relative PATH entry " + c.entry) << c.path;
    EXPECT_EQ(found.path, "");
  }
}

TEST_F(PathSearch, RelativeEntryWithoutTheProgramIsPassedOver) {
  const Lookup found = findProgram("tool", "empty:plain:" + at("exec"));
  EXPECT_FALSE(found.err.has_value()) << *found.err;
  EXPECT_EQ(found.path, at("exec") + "/tool");
}

}  // namespace

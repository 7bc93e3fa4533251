// How a bare program name is found on PATH, through whole runs: each
// stand-in prints the folder it lies in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "child_run.hpp"
#include "path_search.hpp"
#include "support.hpp"

namespace fs = std::filesystem;

namespace {

// A tree of search-path folders, entered as the working directory so that
// relative entries resolve inside it.
class PathSearch : public testing::Test {
 protected:
  // The working directory is saved before it is changed, since TearDown needs the old one. Each
  // folder holds a "tool" in a different state, except "empty", which has none; the script's
  // output tells which one ran.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    writeScript(dir_.path() / "exec/tool", "echo exec\n");
    writeFile(dir_.path() / "plain/tool", "#!/bin/sh\necho plain\n", 0644);
    // Mode 0610 gives the owner read and write but no execute, and the group execute only. The
    // owner's bits alone count for the owner, so membership in the group does not help.
    writeFile(dir_.path() / "groupexec/tool", "#!/bin/sh\necho groupexec\n", 0610);
    fs::create_directories(dir_.path() / "folder/tool");
    fs::create_directories(dir_.path() / "empty");
    fs::create_directories(dir_.path() / "link");
    fs::create_symlink(dir_.path() / "exec/tool", dir_.path() / "link/tool");
    fs::create_directories(dir_.path() / "dangling");
    fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling/tool");
    // Reached only through "." or an empty entry, both of which mean the working directory.
    writeScript(dir_.path() / "tool", "echo cwd\n");  // in the working directory itself
  }
  // Runs before the fixture's members are destroyed, so the process has left the folder by the
  // time dir_ goes.
  void TearDown() override { fs::current_path(previous_); }

  [[nodiscard]] std::string at(const std::string& sub) const { return (dir_.path() / sub).string(); }

  // Runs "tool" with PATH set to `path`, or unset; returns its error and output.
  static std::pair<Error, std::string> run(const std::optional<std::string>& path) {
    ScopedPath::set(path);
    OutputBuffer out;
    Error err = runChild("tool", {}, out).error;
    // The output is copied into a string because the buffer ends with this call.
    return {err, std::string(out.view())};
  }

  TempDir dir_;
  ScopedPath path_;
  fs::path previous_;
};

TEST_F(PathSearch, FirstRunnableRegularFileWins) {
  // Each of the first four entries fails in its own way: no such file, no execute bit, a folder, a
  // link to nothing. The search has to step over them all and stop at "exec".
  const auto [err, out] = run(at("empty") + ":" + at("plain") + ":" + at("folder") + ":" + at("dangling") +
                              ":" + at("exec") + ":" + at("link"));
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out, "exec\n");
}

TEST_F(PathSearch, ExecutePermissionIsJudgedForTheProcesssOwnIdsAndSymlinksAreFollowed) {
  // Only the group may execute this file of ours: root may, as for any file
  // with an execute bit, but its owner may not.
  EXPECT_EQ(run(at("groupexec") + ":" + at("exec")).second, ::geteuid() == 0 ? "groupexec\n" : "exec\n");
  EXPECT_EQ(run(at("link")).second, "exec\n");
}

TEST_F(PathSearch, NotFound) {
  // An empty PATH counts as having no entries, not as one empty entry: the working directory holds
  // a runnable tool, so the latter would give the relative-entry error instead.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(at("plain") + ":" + at("folder") + ":" + at("dangling") + ":" +
                                   at("empty"))}) {
    const auto [err, out] = run(path);
    EXPECT_EQ(err, "exec: \"tool\": executable file not found in $PATH") << path.value_or("(unset)");
    EXPECT_EQ(out, "");
  }
}

TEST_F(PathSearch, RelativeEntryThatHoldsTheProgramIsRefused) {
  struct Case {
    std::string path;
    std::string entry;
  };
  // An empty entry, whether from a leading colon or from two in a row, means the working directory
  // and is reported as "". The absolute "exec" after it is not tried: a relative entry that holds
  // the program ends the search with an error.
  for (const Case& c : {Case{".", "\".\""}, Case{"exec", "\"exec\""}, Case{":" + at("exec"), "\"\""},
                        Case{at("empty") + "::" + at("exec"), "\"\""}, Case{"./link", "\"./link\""}}) {
    const auto [err, out] = run(c.path);
    EXPECT_EQ(err, "exec: \"tool\": not run: found through relative PATH entry " + c.entry) << c.path;
    EXPECT_EQ(out, "");
  }
}

TEST_F(PathSearch, RelativeEntryWithoutTheProgramIsPassedOver) {
  // None of the three relative entries holds a runnable file, so they cause no error and the
  // absolute one is used.
  const auto [err, out] = run("empty:plain:folder:" + at("exec"));
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(out, "exec\n");
}

TEST_F(PathSearch, RunnableFileTheKernelRefusesEndsTheSearch) {
  struct Case {
    std::string content;
    const char* err;
  };
  // The first file has no "#!" line, so the kernel does not know its format. The second exists,
  // but its interpreter does not, and the kernel reports that as a missing file. Neither may be
  // taken for "not found here", or the search would go on and run "exec".
  for (const Case& c : {Case{"echo not a program\n", "exec: \"tool\": exec format error"},
                        Case{"#!/nonexistent/interpreter\n", "exec: \"tool\": no such file or directory"}}) {
    writeFile(dir_.path() / "refused/tool", c.content, 0755);
    const auto [err, out] = run(at("refused") + ":" + at("exec"));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
  }
}

}  // namespace

namespace {

// These take the place of the system's access check and give back an errno value directly, not -1
// with errno set.
int refusedBySeccomp(const char* /*path*/) { return EPERM; }
int missingInTheKernel(const char* /*path*/) { return ENOSYS; }
int denied(const char* /*path*/) { return EACCES; }

TEST(ExecuteCheck, ModeBitsDecideForTheIdsThatAsk) {
  const std::array<gid_t, 2> groups{20, 30};
  const Caller user{1000, 100, groups};
  // The last value says that the supplementary groups could not be learned, so the empty list must
  // not be read as "in no other group".
  const Caller unknownGroups{1000, 100, {}, false};
  const Caller root{0, 0, {}};
  struct Case {
    mode_t mode;
    uid_t owner;
    gid_t group;
    const Caller& caller;
    bool runs;
  };
  // The first class that matches decides, in the order owner, group, others. Mode 0070 owned by
  // 1000:100 is refused to user 1000 although group 100 is his, since the owner's bits have no
  // execute. With unknown groups, group 5 might be one of the caller's, so 0010 passes, while 0100
  // still fails because the owner is someone else.
  for (const Case& c : {
           Case{0700, 1000, 5, user, true}, Case{0070, 1000, 100, user, false},  // the owner's bits alone
           Case{0007, 1000, 5, user, false}, Case{0010, 2000, 100, user, true},  // primary group
           Case{0010, 2000, 30, user, true}, Case{0001, 2000, 30, user, false},  // supplementary group
           Case{0001, 2000, 5, user, true}, Case{0110, 2000, 5, user, false},    // others
           Case{0010, 2000, 5, unknownGroups, true}, Case{0100, 2000, 5, unknownGroups, false},
           Case{0001, 2000, 5, root, true}, Case{0644, 2000, 5, root, false},  // root: any execute bit
       }) {
    EXPECT_EQ(modeLetsExecute(S_IFREG | c.mode, c.owner, c.group, c.caller), c.runs)
        << std::oct << c.mode << std::dec << " owned by " << c.owner << ":" << c.group << ", asked by "
        << c.caller.uid;
  }
}

TEST(ExecuteCheck, CheckThatCannotBeMadeFallsBackToTheModeBits) {
  const TempDir dir;
  const fs::path runnable = dir.path() / "runnable";
  const fs::path plain = dir.path() / "plain";
  writeFile(runnable, "#!/bin/sh\n", 0700);
  writeFile(plain, "#!/bin/sh\n", 0600);
  // EPERM and ENOSYS mean that the check gave no answer, so the mode bits decide: 0700 passes for
  // the owner, 0600 has no execute bit for anyone.
  for (int (*check)(const char*) : {refusedBySeccomp, missingInTheKernel}) {
    EXPECT_TRUE(isRunnableFile(runnable.c_str(), check));
    EXPECT_FALSE(isRunnableFile(plain.c_str(), check));
    EXPECT_FALSE(isRunnableFile(dir.path().c_str(), check)) << "a folder is never runnable";
  }
  // Any other answer of the check stands.
  EXPECT_FALSE(isRunnableFile(runnable.c_str(), denied));
  // Without a second argument the default check is used.
  EXPECT_TRUE(isRunnableFile(runnable.c_str()));
}

}  // namespace

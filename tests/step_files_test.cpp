// The files the CI step writes, as root would meet them: what it refuses
// before any test runs, what it follows, and a JUnit file that is never
// stale and leaves nothing behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// What a folder holds, by name, sorted.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A socket bound at `path`, kept open by the returned descriptor.
Fd boundSocket(const fs::path& path) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return socket;
}

struct Refusal {
  const char* label;
  // Makes what the step is pointed at in `folder`, and returns the step's
  // options for it.
  std::function<std::vector<std::string>(const fs::path& folder)> setUp;
  const char* line;  // standard error, with the folder as DIR
  // What must still be at `folder`/node after the run: its type.
  fs::file_type left = fs::file_type::not_found;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class StepRefusesAFile : public Step, public testing::WithParamInterface<Refusal> {};

TEST_P(StepRefusesAFile, BeforeAnyTestRunsAndLeavesItAsItWas) {
  const Refusal& c = GetParam();
  python3(verdictScript);
  const fs::path folder = dir_.path() / "files";
  fs::create_directories(folder);
  Fd socket;
  if (std::string(c.label).find("Socket") != std::string::npos) {
    socket = boundSocket(folder / "node");
    ASSERT_TRUE(socket) << "no socket could be bound";
  }
  std::vector<std::string> args = c.setUp(folder);
  args.insert(args.end(), {"--", "a"});
  // A FIFO that nobody reads must not hold the step: the watchdog ends a
  // step that blocks, which then fails below.
  const Finished stepped = step(args);
  EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status;
  std::string expected = c.line;
  expected.replace(expected.find("DIR"), 3, folder.string());
  if (const std::size_t again = expected.find("DIR"); again != std::string::npos) {
    expected.replace(again, 3, folder.string());
  }
  EXPECT_EQ(stepped.err, expected + "\n");
  EXPECT_EQ(stepped.out, "");
  EXPECT_EQ(calls(), "");
  if (c.left != fs::file_type::not_found) {
    EXPECT_EQ(fs::symlink_status(folder / "node").type(), c.left);
  }
  // Nothing was made beside it, and a file given twice was not emptied.
  for (const std::string& name : listing(folder)) {
    EXPECT_TRUE(name == "node" || name == "other" || name == "link" || name == "old.xml") << name;
  }
  if (fs::exists(folder / "old.xml")) {
    EXPECT_EQ(readFile(folder / "old.xml"), "old");
  }
}

std::vector<std::string> junitAt(const fs::path& path) { return {"--junit", path.string()}; }
std::vector<std::string> reportAt(const fs::path& path) { return {"--report", path.string()}; }

INSTANTIATE_TEST_SUITE_P(
    Files, StepRefusesAFile,
    testing::Values(
        Refusal{"JunitOnACharacterDevice",
                [](const fs::path& folder) {
                  // The null device's numbers, in a folder of the test's own.
                  EXPECT_EQ(::mknod((folder / "node").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
                  return junitAt(folder / "node");
                },
                "step: cannot write the JUnit XML DIR/node: it is a character device, not a regular file",
                fs::file_type::character},
        Refusal{"ReportOnACharacterDevice",
                [](const fs::path& folder) {
                  EXPECT_EQ(::mknod((folder / "node").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
                  return reportAt(folder / "node");
                },
                "step: cannot write the report DIR/node: it is a character device, not a regular file",
                fs::file_type::character},
        Refusal{"JunitThroughASymlinkToADevice",
                [](const fs::path& folder) {
                  EXPECT_EQ(::mknod((folder / "node").c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
                  fs::create_symlink(folder / "node", folder / "link");
                  return junitAt(folder / "link");
                },
                "step: cannot write the JUnit XML DIR/link: it is a character device, not a regular file",
                fs::file_type::character},
        Refusal{"ReportOnAFifoThatNobodyReads",
                [](const fs::path& folder) {
                  EXPECT_EQ(::mkfifo((folder / "node").c_str(), 0666), 0);
                  return reportAt(folder / "node");
                },
                "step: cannot write the report DIR/node: it is a FIFO, not a regular file",
                fs::file_type::fifo},
        Refusal{"JunitOnAFifo",
                [](const fs::path& folder) {
                  EXPECT_EQ(::mkfifo((folder / "node").c_str(), 0666), 0);
                  return junitAt(folder / "node");
                },
                "step: cannot write the JUnit XML DIR/node: it is a FIFO, not a regular file",
                fs::file_type::fifo},
        Refusal{"ReportOnASocket", [](const fs::path& folder) { return reportAt(folder / "node"); },
                "step: cannot write the report DIR/node: it is a socket, not a regular file",
                fs::file_type::socket},
        Refusal{"JunitOnAFolder",
                [](const fs::path& folder) {
                  fs::create_directories(folder / "node");
                  return junitAt(folder / "node");
                },
                "step: cannot write the JUnit XML DIR/node: Is a directory", fs::file_type::directory},
        Refusal{"ReportOnAFolderWithASlash",
                [](const fs::path& folder) {
                  fs::create_directories(folder / "node");
                  return reportAt(folder.string() + "/node/");
                },
                "step: cannot write the report DIR/node/: Is a directory", fs::file_type::directory},
        Refusal{"ReportUnderAMissingFolder",
                [](const fs::path& folder) { return reportAt(folder / "missing" / "r.txt"); },
                "step: cannot write the report DIR/missing/r.txt: No such file or directory"},
        Refusal{"JunitUnderAMissingFolder",
                [](const fs::path& folder) { return junitAt(folder / "missing" / "j.xml"); },
                "step: cannot write the JUnit XML DIR/missing/j.xml: No such file or directory"},
        Refusal{"SymlinkLoop",
                [](const fs::path& folder) {
                  fs::create_symlink("link", folder / "link");
                  return junitAt(folder / "link");
                },
                "step: cannot write the JUnit XML DIR/link: Too many levels of symbolic links",
                fs::file_type::not_found},
        Refusal{"OneFileByTwoSpellings",
                [](const fs::path& folder) {
                  return std::vector<std::string>{"--report", (folder / "node").string(), "--junit",
                                                  folder.string() + "/./node"};
                },
                "step: --report DIR/node and --junit DIR/./node are one file"},
        Refusal{"OneFileThroughASymlink",
                [](const fs::path& folder) {
                  writeFile(folder / "old.xml", "old");
                  fs::create_symlink("old.xml", folder / "link");
                  return std::vector<std::string>{"--report", (folder / "link").string(), "--junit",
                                                  (folder / "old.xml").string()};
                },
                "step: --report DIR/link and --junit DIR/old.xml are one file"},
        Refusal{"MarkdownAndJunitOneFile",
                [](const fs::path& folder) {
                  return std::vector<std::string>{"--markdown", (folder / "node").string(), "--junit",
                                                  (folder / "node").string()};
                },
                "step: --junit DIR/node and --markdown DIR/node are one file"},
        Refusal{"MarkdownOnAFifo",
                [](const fs::path& folder) {
                  EXPECT_EQ(::mkfifo((folder / "node").c_str(), 0666), 0);
                  return std::vector<std::string>{"--markdown", (folder / "node").string()};
                },
                "step: cannot write the Markdown summary DIR/node: it is a FIFO, not a regular file",
                fs::file_type::fifo},
        Refusal{"OneFileByTwoHardLinks",
                [](const fs::path& folder) {
                  writeFile(folder / "old.xml", "old");
                  fs::create_hard_link(folder / "old.xml", folder / "other");
                  return std::vector<std::string>{"--junit", (folder / "other").string(), "--report",
                                                  (folder / "old.xml").string()};
                },
                "step: --report DIR/old.xml and --junit DIR/other are one file"}),
    [](const testing::TestParamInfo<Refusal>& param) { return param.param.label; });

TEST_F(Step, SymlinksAreFollowedAndStay) {
  python3(verdictScript);
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real);
  writeFile(real / "report.txt", "old report");
  writeFile(real / "junit.xml", "old junit");
  fs::create_symlink(real / "report.txt", file("report-link"));
  // A relative link, through a second one, to a file not there yet.
  fs::create_symlink("real/junit-chain", file("junit-link"));
  fs::create_symlink("new.xml", real / "junit-chain");
  const Finished stepped =
      step({"--report", file("report-link").string(), "--junit", file("junit-link").string(), "--", "a"});
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_TRUE(fs::is_symlink(file("report-link")));
  EXPECT_TRUE(fs::is_symlink(file("junit-link")));
  EXPECT_TRUE(fs::is_symlink(real / "junit-chain"));
  EXPECT_EQ(readFile(real / "report.txt"), stepped.out);
  EXPECT_NE(readFile(real / "new.xml").find("<testcase classname=\"ci\" name=\"a\""), std::string::npos);
  EXPECT_EQ(listing(real), (std::vector<std::string>{"junit-chain", "junit.xml", "new.xml", "report.txt"}));
}

TEST_F(Step, NewFilesTakeTheirModeFromTheUmaskAndLongNamesWork) {
  python3(verdictScript);
  const std::string longName(255 - 4, 'j');
  const fs::path junit = file(longName + ".xml");
  const fs::path report = file(std::string(255, 'r'));
  writeFile(junit, "old", 0600);
  const Finished stepped = step({"--report", report.string(), "--junit", junit.string(), "--", "a"}, -1, [] {
    ::umask(027);
    return true;
  });
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  struct stat info {};
  ASSERT_EQ(::stat(junit.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  ASSERT_EQ(::stat(report.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  EXPECT_EQ(readFile(report), stepped.out);
}

// The JUnit file while the run goes on, and after a kill that no cleanup
// survives.
TEST_F(Step, JunitFileReadsAsAFailedRunUntilTheRunIsDoneAndAKillLeavesNothingElse) {
  if (!junitReadersInstalled()) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  const fs::path folder = dir_.path() / "out";
  fs::create_directories(folder);
  const fs::path xml = folder / "junit.xml";
  python3(verdictScript);
  ASSERT_TRUE(exitedWith(step({"--junit", xml.string(), "--", "a"}), 0));
  ASSERT_EQ(junitSeen(xml), "suite 1 0 0 0\nci 'a' passed 9\n");

  const std::string unfinished =
      "suite 1 0 1 0\nci.step 'the run did not finish' error 'the CI step did not finish this file: it was "
      "still running, it was killed, or it could not write the file' 0\n";
  python3("echo $PPID > '" + started().string() + ".new'; mv '" + started().string() + ".new' '" +
          started().string() + "'; exec sleep 30\n");
  std::string during;
  std::thread killer([&] {
    if (appears(started())) {
      during = junitSeen(xml);
      (void)::kill(pidIn(started()), SIGKILL);
    }
  });
  const Finished killed = step({"--junit", xml.string(), "--", "hangs", "b"});
  killer.join();
  EXPECT_TRUE(endedBy(killed, SIGKILL)) << "status " << killed.status;
  EXPECT_EQ(during, unfinished);
  EXPECT_EQ(junitSeen(xml), unfinished);
  EXPECT_EQ(listing(folder), std::vector<std::string>{"junit.xml"});
}

TEST_F(Step, JunitCutByAFileSizeLimitLeavesNoHalfFileAndSaysSoOnce) {
  if (!junitReadersInstalled()) {
    SKIP_OR_FAIL("the JUnit readers are not installed (python3-junitparser, libxml2-utils)");
  }
  const fs::path folder = dir_.path() / "out";
  fs::create_directories(folder);
  const fs::path xml = folder / "junit.xml";
  // 100 KiB of output, under a limit of 16 KiB on the files the step writes;
  // the script lifts the limit for itself.
  python3("ulimit -f unlimited 2>/dev/null; echo ok; head -c 100000 /dev/zero | tr '\\0' x\n");
  // Standard output is a device, which the limit does not apply to. A
  // SIGXFSZ left to its default action must not end the step either: it is
  // an error of that file.
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGXFSZ ignored" : "SIGXFSZ as the caller left it");
    const Finished stepped = step({"--junit", xml.string(), "--", "a", "b"}, null.get(), [ignored] {
      const rlimit limit{16 << 10, RLIM_INFINITY};
      return (!ignored || ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR) && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status;
    EXPECT_EQ(withoutTime(stepped.err),
              "step: 2 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n"
              "step: cannot write the JUnit XML " +
                  xml.string() + ": File too large\n");
    EXPECT_EQ(junitSeen(xml).substr(0, 14), "suite 1 0 1 0\n");
    EXPECT_EQ(listing(folder), std::vector<std::string>{"junit.xml"});
  }
}

TEST_F(Step, JunitThatFailsAfterTheSummarySaysSoInTheSummaryAndAnUnwritablePlaceholderLeavesNoGreenFile) {
  const fs::path xml = file("junit.xml");
  const fs::path summary = file("summary.md");
  python3("ulimit -f unlimited 2>/dev/null; echo ok; head -c 100000 /dev/zero | tr '\\0' x\n");
  const Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const auto limited = [](rlim_t most) {
    return [most] {
      const rlimit limit{most, RLIM_INFINITY};
      return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
  };
  // The summary fits under 16 KiB, the JUnit file does not.
  Finished stepped = step({"--junit", xml.string(), "--markdown", summary.string(), "--", "a"}, null.get(),
                          limited(16 << 10));
  EXPECT_TRUE(exitedWith(stepped, 2)) << stepped.err;
  const std::string md = readFile(summary);
  EXPECT_NE(md.find("cannot write the JUnit XML " + xml.string() + ": File too large"), std::string::npos)
      << md;
  // A green file of an earlier run, then a run where not even the
  // placeholder can be written: the green file must not stay.
  python3("echo ok\n");
  stepped = step({"--junit", xml.string(), "--", "a"}, null.get());
  ASSERT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  stepped = step({"--junit", xml.string(), "--", "a"}, null.get(), limited(0));
  EXPECT_TRUE(exitedWith(stepped, 2)) << stepped.err;
  EXPECT_FALSE(fs::exists(xml)) << readFile(xml);
}

TEST_F(Step, NoDescriptorOfItsOwnFilesReachesATestScript) {
  fs::create_symlink(PROBE_PATH, bin() / "python3");
  const Finished stepped = step({"--report", file("r.txt").string(), "--junit", file("j.xml").string(),
                                 "--pass-word", "argv0=python3", "--", "a"});
  EXPECT_TRUE(exitedWith(stepped, 0)) << stepped.err;
  EXPECT_EQ(stepped.out,
            "test : [a]\ntesta:argv0=python3 stdin=/dev/null fds=0,1,2 args=[./ci/grpc/call.py][000#a]\n\n");
}

TEST_F(Step, ClosedStandardDescriptorsAreNeverTakenByItsFiles) {
  python3(verdictScript);
  const fs::path report = file("r.txt");
  const fs::path xml = file("j.xml");
  const std::vector<std::string> args{"--report", report.string(), "--junit", xml.string(), "--",
                                      "a",        "fail"};
  const Finished plain = step(args);

  // Without standard output: one line and nothing run, as the driver.
  fs::remove(log());
  Finished run = step(args, -1, [] { return ::close(STDOUT_FILENO) == 0; });
  EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
  EXPECT_EQ(run.err, "step: cannot write to standard output: Bad file descriptor\n");
  EXPECT_EQ(calls().find("python3"), calls().npos);

  // Without standard error the closing lines go nowhere, and certainly
  // not into the report; without standard input nothing changes.
  for (const int closed : {STDERR_FILENO, STDIN_FILENO}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    run = step(args, -1, [closed] { return ::close(closed) == 0; });
    EXPECT_TRUE(exitedWith(run, 1)) << "status " << run.status;
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(readFile(report), plain.out);
    EXPECT_EQ(readFile(xml).substr(0, 5), "<?xml");
  }
}

}  // namespace

namespace {

TEST_F(Step, FileThatStandardOutputOrErrorWritesIsRefused) {
  python3(verdictScript);
  const fs::path out = file("out.txt");
  writeFile(out, "");
  const Fd writing(::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  const int fd = writing.get();
  struct Case {
    std::vector<std::string> args;
    int stream;
  };
  // The report and the Markdown file by their path; the JUnit file through
  // the step's own descriptor.
  const std::vector<Case> cases{{{"--report", out.string()}, STDOUT_FILENO},
                                {{"--junit", "/proc/self/fd/1"}, STDOUT_FILENO},
                                {{"--markdown", out.string()}, STDERR_FILENO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--", "a"});
    const int stream = c.stream;
    const Finished stepped = step(args, -1, [fd, stream] { return ::dup2(fd, stream) == stream; });
    EXPECT_TRUE(exitedWith(stepped, 2)) << "status " << stepped.status;
    EXPECT_EQ(calls(), "");
  }
  // Only standard error wrote it, to say so: the file was left as it was.
  EXPECT_EQ(readFile(out), "step: --markdown " + out.string() + " is the file that standard error writes\n");
}

}  // namespace

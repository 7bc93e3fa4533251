// Runs the built driver's compiler update against a real container engine:
// a private dockerd with its own folders and socket, started for this test,
// and a real running container named "ci" built from a local busybox image.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace fs = std::filesystem;

namespace {

const char* const systemPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

std::optional<std::string> findIn(const std::string& name, const std::string& folders) {
  std::stringstream entries(folders);
  std::string folder;
  while (std::getline(entries, folder, ':')) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// A dockerd of this test's own, removed with everything it made.
class Engine {
 public:
  explicit Engine(const std::string& dockerd) {
    socket_ = "unix://" + (dir_.path() / "docker.sock").string();
    const fs::path log = dir_.path() / "dockerd.log";
    fs::create_directories(home());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int input = ::open("/dev/null", O_RDONLY);
      if (output < 0 || input < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
        ::_exit(126);
      }
      ::closefrom(3);
      const std::string dataRoot = (dir_.path() / "data").string();
      const std::string execRoot = (dir_.path() / "exec").string();
      const std::string pidFile = (dir_.path() / "dockerd.pid").string();
      ::execl(dockerd.c_str(), "dockerd", "--data-root", dataRoot.c_str(), "--exec-root", execRoot.c_str(),
              "-H", socket_.c_str(), "--pidfile", pidFile.c_str(), "--storage-driver=vfs", "--iptables=false",
              "--ip6tables=false", "--bridge=none", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  ~Engine() {
    (void)docker({"rm", "-f", "ci"});
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!reapWithin(std::chrono::seconds(20))) {
        ::kill(pid_, SIGKILL);
        (void)reapWithin(std::chrono::seconds(5));
      }
    }
    unmountUnder(dir_.path());
  }

  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] fs::path root() const { return dir_.path(); }

  [[nodiscard]] std::vector<std::string> env(const std::string& path, const std::string& host) const {
    return {"PATH=" + path, "DOCKER_HOST=" + host, "HOME=" + home().string()};
  }

  // Runs the real docker client against this engine.
  [[nodiscard]] Finished docker(const std::vector<std::string>& args) const {
    const std::string client = findIn("docker", systemPath).value_or("docker");
    return runProgram(client, args, env(systemPath, socket_), dir_.path());
  }

  // Waits until the engine answers; the message says why it did not.
  [[nodiscard]] std::optional<std::string> waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (docker({"version"}).status == 0) {
        return std::nullopt;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "dockerd ended at start; its log:\n" + readFile(dir_.path() / "dockerd.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "dockerd did not answer within 30 s; its log:\n" + readFile(dir_.path() / "dockerd.log");
  }

 private:
  bool reapWithin(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The engine may leave mounts in its folders; they must go before the files.
  static void unmountUnder(const fs::path& dir) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device;
    std::string target;
    std::string rest;
    std::vector<std::string> targets;
    while (mounts >> device >> target && std::getline(mounts, rest)) {
      if (target.rfind(dir.string(), 0) == 0) {
        targets.push_back(target);
      }
    }
    // Innermost first: a mount listed later may sit inside an earlier one.
    std::reverse(targets.begin(), targets.end());
    for (const std::string& mounted : targets) {
      ::umount2(mounted.c_str(), MNT_DETACH);
    }
  }

  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

std::string reasonOf(int errnum) { return std::strerror(errnum); }

// The mounts a process sees, from /proc/PID/mountinfo: each one's id, its
// mount point (relative to that process's root) and its filesystem type;
// empty with `failure` set when the file cannot be read.
struct Mounts {
  std::vector<std::string> ids;
  std::vector<std::string> points;
  std::vector<std::string> types;
  std::optional<std::string> failure;

  // The mount point of the mount `id`, if this process sees it.
  [[nodiscard]] std::optional<std::string> pointOf(const std::string& id) const {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) {
        return points[i];
      }
    }
    return std::nullopt;
  }
};

Mounts readMounts(const std::string& process) {
  Mounts mounts;
  const std::string file = "/proc/" + process + "/mountinfo";
  std::ifstream info(file);
  if (!info) {
    mounts.failure = "cannot open " + file + ": " + reasonOf(errno) + " (is /proc mounted?)";
    return mounts;
  }
  // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> before;
    while (fields >> field && field != "-") {
      before.push_back(field);
    }
    std::string type;
    fields >> type;
    if (before.size() >= 5) {
      mounts.ids.push_back(before[0]);
      mounts.points.push_back(before[4]);
      mounts.types.push_back(type);
    }
  }
  return mounts;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The errno with which a new process fails unshare(`flags`), 0 when it
// does not, or -1 when no process could be started or it did not end.
int unshareFails(int flags) {
  const pid_t probe = ::fork();
  if (probe == 0) {
    ::_exit(::unshare(flags) == 0 ? 0 : errno);
  }
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Why a container engine cannot run here, with the call that failed and its
// errno where one did; nothing when it can.
std::optional<std::string> engineCannotRun() {
  if (::geteuid() != 0) {
    return "a container engine needs root";
  }
  if (!findIn("dockerd", systemPath)) {
    return "dockerd is not installed (Debian package docker.io)";
  }
  const Mounts mounts = readMounts("self");
  if (mounts.failure) {
    return mounts.failure;
  }
  // In a chroot the engine cannot pivot into a container's root, and
  // through a bind-mounted root its containers would reach the host's.
  if (!contains(mounts.points, "/")) {
    return "/ is not a mount point of this mount namespace (a chroot?), which a container engine needs";
  }
  // Process 1 sees the mount that is our root at its own root, unless we
  // are in a chroot of its tree. The last mount on "/" is the one in use.
  std::string rootId;
  for (std::size_t i = 0; i < mounts.points.size(); ++i) {
    rootId = mounts.points[i] == "/" ? mounts.ids[i] : rootId;
  }
  const Mounts init = readMounts("1");
  if (const auto seen = init.pointOf(rootId); seen && *seen != "/") {
    return "/ is the folder " + *seen +
           " of process 1's root (a chroot), and a container engine needs a root of its own";
  }
  if (!contains(mounts.types, "cgroup") && !contains(mounts.types, "cgroup2")) {
    return "no cgroup filesystem is mounted, which a container engine needs";
  }
  // The kernel refuses a user namespace to a process in a chroot, which
  // also finds a chroot that the mount table cannot tell.
  if (unshareFails(CLONE_NEWUSER) == EPERM) {
    return "unshare(CLONE_NEWUSER): " + reasonOf(EPERM) +
           ": the kernel refuses it in a chroot (a root that is not its mount namespace's root), where a "
           "container engine cannot run";
  }
  const int errnum = unshareFails(CLONE_NEWNS);
  if (errnum < 0) {
    return "no process could be started to try unshare(CLONE_NEWNS)";
  }
  if (errnum > 0) {
    return "unshare(CLONE_NEWNS): " + reasonOf(errnum) +
           ": this machine gives no mount namespaces, which a container engine needs";
  }
  return std::nullopt;
}

class RealEngine : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason_ = engineCannotRun();
    if (!skipReason_) {
      engine_ = std::make_unique<Engine>(*findIn("dockerd", systemPath));
      setupFailure_ = engine_->waitReady();
      if (!setupFailure_) {
        setupFailure_ = makeImage();
      }
    }
  }
  static void TearDownTestSuite() { engine_.reset(); }

  void SetUp() override {
    if (skipReason_) {
      if (onCi()) {
        FAIL() << "CI must run this test, but " << *skipReason_;
      }
      GTEST_SKIP() << *skipReason_;
    }
    ASSERT_FALSE(setupFailure_) << *setupFailure_;
    ASSERT_EQ(startContainer(), std::nullopt);
    python_ = systemPython();
    ASSERT_FALSE(python_.empty()) << "python3 is not installed";
    writeFile(tree() / "ci/grpc/call.py",
              "import subprocess, sys\n"
              "name = sys.argv[1].partition('#')[2]\n"
              "run = subprocess.run(['docker', 'exec', 'ci', '/test/data/compiler', name],\n"
              "                     stdin=subprocess.DEVNULL, capture_output=True)\n"
              "sys.stdout.buffer.write(run.stdout)\n");
  }

  // A busybox image built from a local tar, so nothing is pulled.
  static std::optional<std::string> makeImage() {
    const fs::path rootfs = engine_->root() / "rootfs";
    fs::create_directories(rootfs / "bin");
    fs::create_directories(rootfs / "test/data");
    const auto busybox = findIn("busybox", systemPath);
    if (!busybox) {
      return "busybox is not installed (Debian package busybox-static)";
    }
    fs::copy_file(*busybox, rootfs / "bin/busybox");
    for (const char* tool : {"sh", "sleep", "cat", "echo"}) {
      fs::create_symlink("busybox", rootfs / "bin" / tool);
    }
    const std::string tarball = (engine_->root() / "rootfs.tar").string();
    if (runProgram("/bin/tar", {"-C", rootfs.string(), "-cf", tarball, "."}, {}, engine_->root()).status !=
        0) {
      return "tar failed";
    }
    const Finished imported = engine_->docker({"import", tarball, "driver-e2e:local"});
    if (imported.status != 0) {
      return "docker import failed: " + imported.err;
    }
    return std::nullopt;
  }

  // A fresh running container "ci" for each test.
  static std::optional<std::string> startContainer() {
    (void)engine_->docker({"rm", "-f", "ci"});
    const Finished started = engine_->docker({"run", "-d", "--pull", "never", "--name", "ci", "--network",
                                              "none", "driver-e2e:local", "/bin/sleep", "100000"});
    if (started.status != 0) {
      return "docker run failed: " + started.err;
    }
    return std::nullopt;
  }

  [[nodiscard]] fs::path tree() const { return dir_.path() / "tree"; }

  void compiler(const std::string& content) const {
    writeFile(tree() / "target/debug/compiler", content, 0755);
  }

  // The driver, with the system's programs on PATH and the private engine.
  [[nodiscard]] Finished drive(const std::vector<std::string>& args,
                               const std::optional<std::string>& host = std::nullopt) const {
    fs::create_directories(dir_.path() / "python");
    if (!fs::exists(dir_.path() / "python/python3")) {
      fs::create_symlink(python_, dir_.path() / "python/python3");
    }
    const std::string path = (dir_.path() / "python").string() + ":" + systemPath;
    return runProgram(DRIVER_PATH, args, engine_->env(path, host.value_or(engine_->socket())), tree());
  }

  // The compiler as the container holds it.
  [[nodiscard]] static std::string copied() {
    return engine_->docker({"exec", "ci", "cat", "/test/data/compiler"}).out;
  }

  static inline std::unique_ptr<Engine> engine_;
  static inline std::optional<std::string> skipReason_;
  static inline std::optional<std::string> setupFailure_;
  TempDir dir_;
  std::string python_;
};

void expectClean(const Finished& run) {
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
  EXPECT_EQ(run.err, "");
}

TEST_F(RealEngine, UpdatedCompilerRunsTheTestsAndASecondUpdateReplacesIt) {
  for (const std::string version : {"v1", "v2"}) {
    const std::string script = "#!/bin/sh\necho \"compiler " + version + " built $1\"\n";
    compiler(script);
    const Finished run = drive({"-u", "add", "mul"});
    expectClean(run);
    const std::string built = "compiler " + version + " built ";
    std::string expected = "update <nil> : \ntest : [add mul]\ntestadd:";
    expected += built;
    expected += "add\n\ntestmul:";
    expected += built;
    expected += "mul\n\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(copied(), script);
  }
}

TEST_F(RealEngine, CopyByHandAsTheReadmeShowsCopiesTheCompiler) {
  const std::string script = "#!/bin/sh\necho copied by hand\n";
  compiler(script);
  const Finished run =
      runProgram("/bin/sh", {"-c", "docker cp ./target/debug/compiler ci:/test/data/compiler"},
                 engine_->env(systemPath, engine_->socket()), tree());
  expectClean(run);
  EXPECT_EQ(copied(), script);
}

TEST_F(RealEngine, LargeBinaryCompilerArrivesByteIdentical) {
  const std::string data = randomBytes(6 << 20, 5);
  compiler(data);
  const Finished run = drive({"-u"});
  expectClean(run);
  EXPECT_EQ(run.out, "update <nil> : \ntest : []\n");
  EXPECT_TRUE(copied() == data) << "the container holds other bytes";
}

// What the real client gives in each failure: exit status 1 and nothing on
// standard output; its explanation goes to standard error, which the
// driver does not show:
//   missing source:  lstat TREE/target/debug/compiler: no such file or directory
//   no container:    Error response from daemon: No such container: ci
//   no engine:       Cannot connect to the Docker daemon at unix://... Is the docker daemon running?
// A stopped container still takes the copy.
TEST_F(RealEngine, FailedUpdatesAreReportedAndTheTestsStillRun) {
  compiler("#!/bin/sh\necho \"compiler v1 built $1\"\n");
  ASSERT_EQ(drive({"-u"}).out, "update <nil> : \ntest : []\n");
  fs::remove(tree() / "target/debug/compiler");
  Finished run = drive({"-u", "add"});
  expectClean(run);
  EXPECT_EQ(run.out, "update exit status 1 : \ntest : [add]\ntestadd:compiler v1 built add\n\n");

  compiler("#!/bin/sh\necho \"compiler v2 built $1\"\n");
  ASSERT_EQ(engine_->docker({"stop", "-t", "0", "ci"}).status, 0);
  run = drive({"-u", "add"});
  expectClean(run);
  EXPECT_EQ(run.out, "update <nil> : \ntest : [add]\ntestadd:\n");
  ASSERT_EQ(engine_->docker({"start", "ci"}).status, 0);
  EXPECT_EQ(copied(), "#!/bin/sh\necho \"compiler v2 built $1\"\n");

  ASSERT_EQ(engine_->docker({"rm", "-f", "ci"}).status, 0);
  run = drive({"-u", "add"});
  expectClean(run);
  EXPECT_EQ(run.out, "update exit status 1 : \ntest : [add]\ntestadd:\n");
}

TEST_F(RealEngine, UnreachableEngineIsReportedAndTheTestsStillRun) {
  compiler("#!/bin/sh\necho built\n");
  const std::string nobody = "unix://" + (dir_.path() / "nobody.sock").string();
  const Finished run = drive({"-u", "add"}, nobody);
  expectClean(run);
  EXPECT_EQ(run.out, "update exit status 1 : \ntest : [add]\ntestadd:\n");
}

}  // namespace

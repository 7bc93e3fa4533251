// Workers of one run that share a queue on a real Redis server: each name
// runs once, whatever worker takes it; a worker that dies has its test run
// again by another; a late result is not kept; a server that stops for a
// while loses and doubles nothing; and the gate waits for every result.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "step_fixture.hpp"
#include "support.hpp"

namespace {

// A redis-server of the test's own, on a socket in its folder, with no
// file of its data; stopped when the test ends.
class RedisServer {
 public:
  // A constructor cannot return a failure, so a failed fork or a socket that never appears leaves
  // up_ false, and serve checks up() before a test goes on.
  RedisServer(const fs::path& folder, const std::vector<std::string>& extra)
      : socket_(folder / "redis.sock") {
    // Port 0 makes Redis listen on no TCP port at all, so servers of tests that run side by side
    // cannot clash over one; the socket in the test's folder is the way in.
    std::vector<std::string> args{"redis-server",
                                  "--port",
                                  "0",
                                  "--unixsocket",
                                  socket_.string(),
                                  "--save",
                                  "",
                                  "--appendonly",
                                  "no",
                                  "--dir",
                                  folder.string(),
                                  "--logfile",
                                  (folder / "redis.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // execv wants a null-terminated array of mutable char pointers. These point into the strings
    // of args, so args must stay unchanged from here until the child has called execv; that is why
    // the extra settings are added before this.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The server dies with the test process, even one that crashed.
    const std::string path = program();
    // All strings and the argv array are ready before the fork. A child of a process that may have
    // threads should allocate nothing before exec, and this one makes nothing but plain system
    // calls.
    pid_ = ::fork();
    if (pid_ == 0) {
      // The death signal covers a parent that dies after this call, and it stays set across execv.
      // A parent that died before it is seen by getppid, which then gives 1, and the child exits
      // instead of starting a server that nobody would stop.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() != 1) {
        ::execv(path.c_str(), argv.data());
      }
      ::_exit(127);
    }
    // pid_ stays -1 and up_ stays false, and the destructor then has nothing to stop.
    if (pid_ < 0) {
      return;
    }
    // The socket file shows that the server got as far as binding its address. A child whose exec
    // failed creates none, so the wait then ends with up_ false.
    up_ = eventually([this] { return fs::exists(socket_); });
  }
  // Two copies would both kill and reap the same process id.
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer() {
    // The test on pid_ matters: after a failed fork it is -1, and kill with -1 signals every
    // process that the user may signal.
    if (pid_ > 0) {
      (void)::kill(pid_, SIGCONT);
      (void)::kill(pid_, SIGKILL);
      // Reaping the child leaves no zombie and means that the server is really gone when the
      // destructor returns. StopOrLossOfTheServerEndsAWorkerWithALine relies on this when it
      // resets server_ in mid-run.
      int status = 0;
      (void)::waitpid(pid_, &status, 0);
    }
  }
  [[nodiscard]] bool up() const { return up_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string url() const { return "unix://" + socket_.string(); }
  // The full path, because execv does not search PATH; SetUp checks the same path before a test
  // tries to start it.
  static std::string program() { return "/usr/bin/redis-server"; }

 private:
  fs::path socket_;
  // Positive in the test process once the fork has succeeded, -1 before that and after a failed
  // fork.
  pid_t pid_ = -1;
  bool up_ = false;
};

// "hang" hangs on its first run and passes on any later one; "slow" takes
// 2.5 s on its first run; "fail" fails; "s..." take 0.2 s; the rest pass
// at once. Each run
// is noted in "runs", one line: the name.
class StepQueue : public Step {
 protected:
  void SetUp() override {
    Step::SetUp();
    if (::access(RedisServer::program().c_str(), X_OK) != 0) {
      SKIP_OR_FAIL("redis-server is not installed (Debian: redis-server)");
    }
    // The script appends a name before it does anything else, so this file counts runs that began,
    // including those killed before their end.
    const std::string runs = file("runs").string();
    // The second argument looks like 000#hang, and the expansion cuts it after the first # to
    // leave hang. The slow pattern must stand before s*, which would match it too. Both hang and
    // slow leave their marker file before they sleep, so a test can wait for the marker and a
    // second run passes at once. For hang the marker holds the shell's process id, which exec
    // hands on to sleep, so killing that id ends the sleep itself.
    python3("n=${2#*#}; echo \"$n\" >> '" + runs + "'\n" +
            "case $n in\n"
            "hang) if [ -e '" +
            file("hung").string() + "' ]; then echo ok; else echo $$ > '" + file("hung").string() +
            "'; exec sleep 30; fi ;;\n" + "slow) if [ -e '" + file("slowed").string() +
            "' ]; then echo ok; else touch '" + file("slowed").string() + "'; sleep 2.5; echo ok; fi ;;\n" +
            "fail) echo FAIL ;;\n"
            "s*) sleep 0.2; echo ok ;;\n"
            "*) echo ok ;;\n"
            "esac\n");
  }

  // Starts the server, with `extra` settings.
  void serve(const std::vector<std::string>& extra = {}) {
    // The server is held by the fixture, not by this function, so it outlives the call and ends
    // with the test, or earlier if the test resets it.
    server_ = std::make_unique<RedisServer>(dir_.path(), extra);
    ASSERT_TRUE(server_->up()) << readFile(file("redis.log"));
  }

  // A worker of run "r1" over `names`, with `options`.
  [[nodiscard]] Finished worker(const std::vector<std::string>& names,
                                const std::vector<std::string>& options = {},
                                const Prepare& prepare = {}) const {
    std::vector<std::string> args{"--queue", server_->url()};
    // The default run id is added when the options bring none, so the step is never given two: no
    // options gives r1, and {"--run-id", "r2"} gives r2. The search is for the whole word, so the
    // id has to be passed as a separate argument.
    if (std::find(options.begin(), options.end(), "--run-id") == options.end()) {
      args.insert(args.end(), {"--run-id", "r1"});
    }
    args.insert(args.end(), options.begin(), options.end());
    // Options end here. What a test passes in names, even "-u", reaches the step after the
    // separator and belongs to the list.
    args.emplace_back("--");
    args.insert(args.end(), names.begin(), names.end());
    return step(args, -1, prepare);
  }

  // Runs the step that waits for the results of a run and judges them together. It blocks until
  // that step ends, so a test that wants workers to go on meanwhile calls it from a thread. The
  // names must be the workers' list: a different one fails the gate.
  [[nodiscard]] Finished gate(const std::vector<std::string>& names,
                              const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args{"--gate", server_->url()};
    if (std::find(options.begin(), options.end(), "--run-id") == options.end()) {
      args.insert(args.end(), {"--run-id", "r1"});
    }
    args.insert(args.end(), options.begin(), options.end());
    args.emplace_back("--");
    args.insert(args.end(), names.begin(), names.end());
    return step(args);
  }

  // What redis-cli says to `command` on the server.
  [[nodiscard]] std::string cli(const std::vector<std::string>& command) const {
    // The same socket that url() names, so this sees the keys that the workers and the gate use.
    std::vector<std::string> args{"-s", dir_.path().string() + "/redis.sock"};
    args.insert(args.end(), command.begin(), command.end());
    return runProgram("/usr/bin/redis-cli", args, {}, dir_.path()).out;
  }

  // How many times each name ran.
  [[nodiscard]] std::map<std::string, int> runs() const {
    // Lines "a", "hang", "hang" give {a: 1, hang: 2}. The workers share one file, so the counts
    // are for all of them together, not for one worker.
    std::map<std::string, int> counted;
    std::istringstream lines(readFile(file("runs")));
    for (std::string line; std::getline(lines, line);) {
      ++counted[line];
    }
    return counted;
  }

  // Null until serve is called, and worker and gate dereference it, so a test calls serve first.
  // As a member of the derived class it is destroyed before dir_ of the base, so the server has
  // stopped before its folder's owner goes.
  std::unique_ptr<RedisServer> server_;
};

// The names of the report lines a worker wrote, after its list line.
std::vector<std::string> ranBy(const Finished& worker) {
  // "testt1:ok" gives t1. The list line, "test : [t1 t2]", would match as well and give a name of
  // one space, which is why the first line is read and dropped before the loop.
  static const std::regex line("^test([^:]*):");
  std::vector<std::string> names;
  std::istringstream lines(worker.out);
  std::string first;
  std::getline(lines, first);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_search(text, match, line)) {
      names.push_back(match[1]);
    }
  }
  return names;
}

// namesUpTo(3) gives t1, t2, t3, which pass at once; with the prefix "s" the names fall under the
// script's s* pattern and take 0.2 s each.
std::vector<std::string> namesUpTo(int count, const std::string& prefix = "t") {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) {
    names.push_back(prefix + std::to_string(i));
  }
  return names;
}

TEST_F(StepQueue, WorkersRunEachNameOnceInTheOrderTheyTookThemAndTheGatePasses) {
  serve();
  const std::vector<std::string> names = namesUpTo(30);
  // Sized before the threads start, so each worker writes an element of its own and the vector
  // never moves. The elements are read after the joins, so no lock is needed.
  std::vector<Finished> finished(3);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      finished[w] =
          worker(names, {"--jobs", "2", "--junit", file("w" + std::to_string(w) + ".xml").string()});
    });
  }
  for (std::thread& thread : workers) {
    thread.join();
  }
  // Counts names over all three workers. The size check below finds a name that was lost and the
  // count of 1 finds one that ran twice; neither check alone would find both.
  std::map<std::string, int> seen;
  for (const Finished& done : finished) {
    EXPECT_TRUE(exitedWith(done, 0)) << done.err;
    // The whole list's line, then this worker's tests, each line whole.
    EXPECT_EQ(done.out.substr(0, done.out.find('\n')),
              "test : [t1 t2 t3 t4 t5 t6 t7 t8 t9 t10 t11 t12 t13 t14 "
              "t15 t16 t17 t18 t19 t20 t21 t22 t23 t24 t25 t26 t27 t28 "
              "t29 t30]");
    const std::vector<std::string> ran = ranBy(done);
    for (const std::string& name : ran) {
      ++seen[name];
      EXPECT_NE(done.out.find("test" + name + ":ok\n\n"), std::string::npos) << done.out;
    }
    // Taken in the list's order, so each worker's are in it too.
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end(), [](const std::string& a, const std::string& b) {
      // Compared as numbers, because as text t10 sorts before t2.
      return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
    })) << done.out;
    EXPECT_NE(done.err.find("step: the run's queue has every test's result\n"), std::string::npos)
        << done.err;
  }
  EXPECT_EQ(seen.size(), names.size());
  for (const auto& [name, times] : seen) {
    EXPECT_EQ(times, 1) << name;
  }
  const fs::path merged = file("merged.xml");
  const Finished gated = gate(names, {"--junit", merged.string()});
  EXPECT_TRUE(exitedWith(gated, 0)) << gated.err;
  // Takes the first line with its newline. Without a newline, npos + 1 wraps to 0 and the text is
  // empty, so the comparison fails rather than passing on a partial line.
  EXPECT_EQ(withoutTime(gated.err.substr(0, gated.err.find('\n') + 1)),
            "step: 30 passed, 0 failed, 0 errors, 0 skipped, 0 flaky, 0 leaky in T\n");
  if (junitReadersInstalled()) {
    // The expected line is 15 characters long with its newline; what follows it describes the
    // single cases.
    EXPECT_EQ(junitSeen(merged).substr(0, 15), "suite 30 0 0 0\n") << junitSeen(merged);
  }
  // Every key of the run goes in time.
  std::istringstream keys(cli({"--scan", "--pattern", "ci-step:2:r1:*"}));
  std::size_t counted = 0;
  for (std::string key; std::getline(keys, key); ++counted) {
    // TTL answers -1 for a key that never expires and -2 for one that does not exist, so a value
    // above 0 means that an expiry is set.
    EXPECT_GT(std::stoi(cli({"TTL", key})), 0) << key;
  }
  // An empty scan would pass the loop without checking anything, so a least number of keys is
  // asked for too.
  EXPECT_GE(counted, 6U);
  // Another list for the same run is refused, and runs nothing.
  const Finished other = worker({"t1", "t2"});
  EXPECT_TRUE(exitedWith(other, 2)) << other.err;
  EXPECT_NE(other.err.find("step: the queue of this run holds another list: 30 names, digest "),
            std::string::npos)
      << other.err;
  // Where a worker with another list is refused with status 2, the gate ends with 1, as for a run
  // that failed.
  EXPECT_TRUE(exitedWith(gate({"t1"}), 1));
}

TEST_F(StepQueue, TestOfAKilledWorkerIsRunAgainByAnotherAndItsCaseSaysSo) {
  serve();
  // "hang" stands first, so the worker that starts alone takes it first.
  const std::vector<std::string> names{"hang", "a", "b", "c", "d", "e"};
  const fs::path pid = file("killed.pid");
  // The first worker takes "hang"; two more come, and the first is killed
  // in the middle of its test.
  Finished killed;
  std::thread first([&] { killed = worker(names, {"--lease", "1"}, notePid(pid)); });
  // The marker file shows that the first worker holds "hang"; if the others started earlier, one
  // of them might take it.
  ASSERT_TRUE(appears(file("hung")));
  std::vector<Finished> others(2);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] { others[w] = worker(names, {"--lease", "1"}); });
  }
  ASSERT_TRUE(eventually([pid] { return fs::exists(pid); }));
  (void)::kill(pidIn(pid), SIGKILL);
  (void)::kill(pidIn(file("hung")), SIGKILL);  // its test, left behind
  first.join();
  for (std::thread& thread : workers) {
    thread.join();
  }
  // This is the raw wait status. For a process ended by a signal without a core dump it is the
  // signal's number, 9 here, whereas an exit with status 9 would read 2304.
  EXPECT_EQ(killed.status, SIGKILL) << killed.err;
  // One of the others ran "hang" again once its lease ran out.
  std::size_t ranHang = 0;
  for (const Finished& done : others) {
    EXPECT_TRUE(exitedWith(done, 0)) << done.err;
    ranHang += done.out.find("testhang:ok\n") != std::string::npos ? 1U : 0U;
  }
  EXPECT_EQ(ranHang, 1U);
  // "hang" counts twice: the run that was killed and the one that passed. The other names were not
  // repeated by the recovery.
  EXPECT_EQ(runs(),
            (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"hang", 2}}));
  const fs::path merged = file("merged.xml");
  const Finished gated = gate(names, {"--junit", merged.string()});
  EXPECT_TRUE(exitedWith(gated, 0)) << gated.err;
  const std::string xml = readFile(merged);
  // The next check compares two offsets: the first "taken" property anywhere in the file, and the
  // first with the value 2 from this case on. A "taken" property in an earlier case would make
  // them differ.
  const std::size_t hang = xml.find("name=\"hang\"");
  ASSERT_NE(hang, std::string::npos) << xml;
  // Its case, and no other, says it was taken twice.
  EXPECT_EQ(xml.find("<property name=\"taken\""), xml.find("<property name=\"taken\" value=\"2\"/>", hang))
      << xml;
}

// Unlike SIGKILL in the test before, SIGTERM lets the worker act before it ends, here by giving up
// the test it was running.
TEST_F(StepQueue, TestThatAStopEndedGoesBackToTheQueue) {
  serve();
  const std::vector<std::string> names{"hang", "a"};
  const fs::path pid = file("stopped.pid");
  Finished stopped;
  std::thread first([&] { stopped = worker(names, {"--lease", "1"}, notePid(pid)); });
  ASSERT_TRUE(appears(file("hung")));
  ASSERT_TRUE(eventually([pid] { return fs::exists(pid); }));
  (void)::kill(pidIn(pid), SIGTERM);
  first.join();
  // The raw status equals SIGTERM, so the worker died by the signal and did not turn it into an
  // exit status.
  EXPECT_EQ(stopped.status, SIGTERM) << stopped.err;
  // Not "signal: terminated" for the run: another worker runs it again.
  const Finished other = worker(names, {"--lease", "1"});
  EXPECT_TRUE(exitedWith(other, 0)) << other.err;
  EXPECT_NE(other.out.find("testhang:ok\n"), std::string::npos) << other.out;
  EXPECT_TRUE(exitedWith(gate(names), 0));
}

TEST_F(StepQueue, FailedUpdateOfAWorkerFailsTheGate) {
  serve();
  docker("exit 1\n");
  const Finished run = worker({"-u", "a", "b"});
  EXPECT_TRUE(exitedWith(run, 1)) << run.err;
  const Finished gated = gate({"-u", "a", "b"});
  EXPECT_TRUE(exitedWith(gated, 1)) << gated.err;
  EXPECT_NE(gated.err.find("step: ERROR update: the update failed: exit status 1"), std::string::npos)
      << gated.err;
}

TEST_F(StepQueue, StopOrLossOfTheServerEndsAWorkerWithALine) {
  serve();
  // A worker stopped while the server does not answer ends at once.
  const fs::path pid = file("worker.pid");
  Finished stopped;
  std::thread first([&] { stopped = worker({"s1", "s2", "s3"}, {"--lease", "30"}, notePid(pid)); });
  // A first name in the file proves that the worker has reached the server and taken a test, so
  // the stop below meets a run under way.
  ASSERT_TRUE(eventually([this] { return !runs().empty(); }));
  ASSERT_TRUE(eventually([pid] { return fs::exists(pid); }));
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  // s1 takes 0.2 s, so after 0.3 s it has normally ended and the worker is waiting for an answer
  // from the stopped server when SIGTERM arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto sent = std::chrono::steady_clock::now();
  (void)::kill(pidIn(pid), SIGTERM);
  first.join();
  // The limit of 20 s is below the lease of 30 s, so a worker that sat out its lease before it
  // ended would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
  EXPECT_EQ(stopped.status, SIGTERM) << stopped.err;
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  // A server that goes away: the queue failed, not the step's output.
  Finished lost;
  // A new run id, because the queue of r1 belongs to the list s1 to s3 and would refuse this one.
  std::thread second([&] { lost = worker({"s4", "s5", "s6"}, {"--run-id", "r2", "--lease", "1"}); });
  // The file still has names from the first part, so the wait is for s4 by name and not for any
  // line at all.
  EXPECT_TRUE(eventually([this] { return runs().contains("s4"); }));
  // s4 has run, so the step was started and worker has already read the URL from server_; the
  // other thread no longer touches the pointer that is cleared here.
  server_.reset();
  second.join();
  EXPECT_TRUE(exitedWith(lost, 1)) << "status " << lost.status << ": " << lost.err;
  EXPECT_NE(lost.err.find("step: the queue failed: "), std::string::npos) << lost.err;
}

TEST_F(StepQueue, LateResultOfAWorkerStoppedPastItsLeaseIsNotKept) {
  serve();
  const std::vector<std::string> names{"slow"};
  const fs::path pid = file("stopped.pid");
  Finished late;
  std::thread first([&] { late = worker(names, {"--lease", "1"}, notePid(pid)); });
  ASSERT_TRUE(appears(file("slowed")));
  ASSERT_TRUE(eventually([pid] { return fs::exists(pid); }));
  // Only the worker is stopped, so it cannot renew its lease, while the test it started keeps
  // sleeping for its 2.5 s.
  ASSERT_EQ(::kill(pidIn(pid), SIGSTOP), 0);
  // Longer than the lease of 1 s, and shorter than the 2.5 s that the first run of "slow" takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  // Its lease ran out: another worker runs "slow" again, at once now.
  const Finished second = worker(names, {"--lease", "1"});
  EXPECT_TRUE(exitedWith(second, 0)) << second.err;
  ASSERT_EQ(::kill(pidIn(pid), SIGCONT), 0);
  first.join();
  // Losing the race is no failure: the late worker says so in a line and still exits with 0, and
  // the result that came first stands for the gate.
  EXPECT_TRUE(exitedWith(late, 0)) << late.err;
  EXPECT_NE(
      late.err.find("step: slow: its lease ran out while it ran, and another worker's result came first"),
      std::string::npos)
      << late.err;
  EXPECT_EQ(runs(), (std::map<std::string, int>{{"slow", 2}}));
  EXPECT_TRUE(exitedWith(gate(names), 0));
}

TEST_F(StepQueue, ServerStoppedForAWhileLosesAndDoublesNoName) {
  serve();
  // 20 tests of 0.2 s for each of two workers: the server stops among them.
  const std::vector<std::string> names = namesUpTo(40, "s");
  std::vector<Finished> finished(2);
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] { finished[w] = worker(names, {"--lease", "8"}); });
  }
  ASSERT_TRUE(eventually([this] { return runs().size() >= 4; }));
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  // The pause of 5 s is shorter than the lease of 8 s, so the tests in hand keep their leases.
  // With a pause longer than the lease, a name could rightly be taken again and the counts of 1
  // below would not hold.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  for (std::thread& thread : workers) {
    thread.join();
  }
  for (const Finished& done : finished) {
    EXPECT_TRUE(exitedWith(done, 0)) << done.err;
  }
  const std::map<std::string, int> ran = runs();
  EXPECT_EQ(ran.size(), names.size());
  for (const auto& [name, times] : ran) {
    EXPECT_EQ(times, 1) << name;
  }
  const Finished gated = gate(names);
  EXPECT_TRUE(exitedWith(gated, 0)) << gated.err;
}

TEST_F(StepQueue, FailedTestFailsTheGateAndTheGateWaitsForTheWorkers) {
  serve();
  const std::vector<std::string> names{"a", "fail", "b"};
  Finished gated;
  // The gate first: it waits for the results to come.
  std::thread gating([&] { gated = gate(names, {"--run-timeout", "20"}); });
  // Gives the gate time to start and look before any worker has made the queue, so it must wait
  // for the queue as well as for the results.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Finished run = worker(names);
  gating.join();
  EXPECT_TRUE(exitedWith(run, 1)) << run.err;
  EXPECT_TRUE(exitedWith(gated, 1)) << gated.err;
  EXPECT_NE(gated.err.find("step: FAIL fail: the first word is \"FAIL\", not \"ok\"\n"), std::string::npos)
      << gated.err;
  // Without the workers, the gate gives up at the run's time limit and
  // names what never ran.
  const fs::path xml = file("alone.xml");
  // A green report from an earlier run is put in place on purpose: if the gate gave up without
  // replacing it, a reader of the file would take the run for passed.
  writeFile(xml, "<testsuite name=\"ci\" tests=\"1\"><testcase name=\"a\"/></testsuite>\n");
  // No worker ever joins r2, so all 3 names are still without a result after half a second.
  const Finished alone =
      gate({"a", "fail", "b"}, {"--run-id", "r2", "--run-timeout", "0.5", "--junit", xml.string()});
  EXPECT_TRUE(exitedWith(alone, 1)) << alone.err;
  EXPECT_NE(
      alone.err.find("step: the run's time limit of 0.5 s was reached with 3 of 3 tests without a result"),
      std::string::npos)
      << alone.err;
  // The earlier green file is gone, and the gate's reads red.
  EXPECT_EQ(readFile(xml).find("<testcase name=\"a\"/>"), std::string::npos) << readFile(xml);
  EXPECT_NE(readFile(xml).find("errors=\"1\""), std::string::npos) << readFile(xml);
  // A queue that goes from the server while the gate waits fails it.
  Finished waiting;
  Finished working;
  std::thread gatingLost([&] { waiting = gate({"a", "slow"}, {"--run-id", "r4", "--run-timeout", "20"}); });
  std::thread workingLost([&] { working = worker({"a", "slow"}, {"--run-id", "r4"}); });
  // "slow" has just begun its 2.5 s, so the flush 0.3 s later removes the queue while the gate
  // still lacks that result.
  EXPECT_TRUE(appears(file("slowed")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)cli({"FLUSHALL"});
  gatingLost.join();
  workingLost.join();
  EXPECT_TRUE(exitedWith(waiting, 1)) << waiting.err;
  EXPECT_NE(waiting.err.find("step: the run's queue is gone from the server"), std::string::npos)
      << waiting.err;
}

TEST_F(StepQueue, PasswordComesFromTheEnvironmentAndNoTestSeesIt) {
  serve({"--requirepass", "s3cret"});
  // Replaces the script of SetUp. It prints the variable, so a password that reached a test would
  // show in the report after "ok".
  python3("echo \"ok $STEP_QUEUE_PASSWORD\"\n");
  const std::vector<std::string> args{"--queue", server_->url(), "--run-id", "r1",
                                      "--lease", "0.5",          "--",       "a"};
  // Runs the step directly, since worker has no parameter for the environment. The three runs
  // differ in the password variable and in nothing else.
  const auto stepWith = [&](const std::vector<std::string>& more) {
    std::vector<std::string> environment = env(bin().string());
    environment.insert(environment.end(), more.begin(), more.end());
    return runProgram(STEP_PATH, args, environment, tree());
  };
  const Finished without = stepWith({});
  EXPECT_TRUE(exitedWith(without, 2)) << without.err;
  // NOAUTH is how Redis begins its answer to a command from a client that has not authenticated;
  // the step passes that reason on.
  EXPECT_NE(without.err.find("NOAUTH"), std::string::npos) << without.err;
  const Finished wrong = stepWith({"STEP_QUEUE_PASSWORD=wrong"});
  EXPECT_TRUE(exitedWith(wrong, 2)) << wrong.err;
  EXPECT_NE(wrong.err.find("the server refused the password of STEP_QUEUE_PASSWORD"), std::string::npos)
      << wrong.err;
  EXPECT_EQ(wrong.err.find("=wrong"), std::string::npos) << wrong.err;
  const Finished right = stepWith({"STEP_QUEUE_PASSWORD=s3cret"});
  EXPECT_TRUE(exitedWith(right, 0)) << right.err;
  EXPECT_EQ(right.err.find("s3cret"), std::string::npos) << right.err;
  // The space after "ok" with nothing behind it shows that the variable was empty or unset in the
  // test's environment.
  EXPECT_EQ(right.out, "test : [a]\ntesta:ok \n\n");
}

// One command line that must be refused. The label becomes part of the test's name, so it holds
// letters and digits only; line is a piece of the expected message, searched for anywhere in
// standard error.
struct QueueMisuse {
  const char* label;
  std::vector<std::string> args;
  int status;
  const char* line;
};

// GoogleTest finds this by the argument's type and prints the label for a case, where it would
// otherwise print the struct's raw bytes.
void PrintTo(const QueueMisuse& c, std::ostream* os) { *os << c.label; }

// Built on Step and not on StepQueue, so these cases start no server and run even where
// redis-server is not installed.
class StepQueueRefuses : public Step, public testing::WithParamInterface<QueueMisuse> {};

TEST_P(StepQueueRefuses, WithALineAndNoTestRun) {
  // The test would pass if it ran, so the missing "testa:" in the output means that the step
  // stopped before running it.
  python3("echo ok\n");
  const fs::path xml = file("junit.xml");
  std::vector<std::string> args{"--junit", xml.string()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  args.insert(args.end(), {"--", "a"});
  const Finished stepped = step(args);
  EXPECT_TRUE(exitedWith(stepped, GetParam().status)) << stepped.err;
  EXPECT_NE(stepped.err.find(GetParam().line), std::string::npos) << stepped.err;
  EXPECT_EQ(stepped.out.find("testa:"), std::string::npos) << stepped.out;
  // Two of the cases carry a password in the URL; the message has to describe the URL without
  // repeating it, as with the *** in the expected line.
  EXPECT_EQ(stepped.err.find("secret"), std::string::npos) << stepped.err;
  // The JUnit file never reads green.
  if (fs::exists(xml) && junitReadersInstalled()) {
    // A suite with no tests and no errors looks like success to a reader of JUnit files, so a
    // refused run must not leave one.
    EXPECT_EQ(junitSeen(xml).find("suite 0 0 0 0"), std::string::npos) << junitSeen(xml);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Queue, StepQueueRefuses,
    testing::Values(
        QueueMisuse{
            "NoRunId", {"--queue", "redis://localhost"}, 2, "step: usage: a queue is the queue of one run"},
        QueueMisuse{"NotAUrl", {"--queue", "redis://", "--run-id", "r"}, 2, "step: usage: redis://: no host"},
        QueueMisuse{"Password",
                    {"--queue", "redis://:secret@localhost", "--run-id", "r"},
                    2,
                    "step: usage: redis://***@localhost: a user or password in the URL is not taken"},
        QueueMisuse{"PasswordInAQuery",
                    {"--queue", "redis://localhost/0?password=secret", "--run-id", "r"},
                    2,
                    "a URL takes no query or fragment"},
        QueueMisuse{"BadPort",
                    {"--queue", "redis://localhost:99999", "--run-id", "r"},
                    2,
                    "a port is a whole number from 1 to 65535"},
        QueueMisuse{"TinyLease",
                    {"--queue", "unix:///x", "--run-id", "r", "--lease", "0.001"},
                    2,
                    "--lease 0.001: a lease of less than 0.1 s"},
        QueueMisuse{"WithShards",
                    {"--queue", "unix:///x", "--run-id", "r", "--shard", "1/2"},
                    2,
                    "--shard has no use with --queue"},
        QueueMisuse{"Unreachable",
                    {"--queue", "unix:///nonexistent/redis.sock", "--run-id", "r", "--lease", "0.3"},
                    2,
                    "step: cannot reach unix:///nonexistent/redis.sock: No such file or directory"}),
    [](const testing::TestParamInfo<QueueMisuse>& param) { return param.param.label; });

TEST_F(StepQueue, FullServerFailsTheRunWithItsReason) {
  // A limit of one byte leaves no room for any data, and noeviction makes Redis answer writes with
  // an OOM error instead of dropping keys to make room.
  serve({"--maxmemory", "1", "--maxmemory-policy", "noeviction"});
  const fs::path xml = file("junit.xml");
  const Finished run = worker({"a"}, {"--junit", xml.string()});
  // Any status but 0 will do here; what matters is that the server's own reason reaches standard
  // error.
  EXPECT_FALSE(exitedWith(run, 0)) << run.err;
  EXPECT_NE(run.err.find("OOM"), std::string::npos) << run.err;
  if (junitReadersInstalled()) {
    EXPECT_EQ(junitSeen(xml).find("suite 0 0 0 0"), std::string::npos) << junitSeen(xml);
  }
}

}  // namespace

// What a stop does to the line being written: the driver goes on writing it
// for as long as its reader takes bytes, whatever kind of output that is,
// and gives up only once the reader has taken nothing for the grace.
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "driver_fixture.hpp"
#include "fd.hpp"
#include "stop_fixture.hpp"
#include "support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The kinds of standard output a caller may hand the driver.
enum class Output { pipe, nonBlockingPipe, streamSocket, terminal };

// Opens the driver's standard output and the end its reader reads.
bool openOutput(Output kind, Fd& reader, Fd& writer) {
  int ends[2];
  switch (kind) {
    case Output::pipe:
    case Output::nonBlockingPipe:
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
      }
      reader = Fd(ends[0]);
      writer = Fd(ends[1]);
      return kind == Output::pipe || ::fcntl(writer.get(), F_SETFL, O_NONBLOCK) == 0;
    case Output::streamSocket:
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
      }
      reader = Fd(ends[0]);
      writer = Fd(ends[1]);
      return true;
    case Output::terminal: {
      // Raw, so that the bytes arrive as they were written.
      termios raw{};
      ::cfmakeraw(&raw);
      if (::openpty(&ends[0], &ends[1], nullptr, &raw, nullptr) != 0) {
        return false;
      }
      reader = Fd(ends[0]);
      writer = Fd(ends[1]);
      return ::fcntl(reader.get(), F_SETFD, FD_CLOEXEC) == 0 &&
             ::fcntl(writer.get(), F_SETFD, FD_CLOEXEC) == 0;
    }
  }
  return false;
}

struct OutputCase {
  const char* label;
  Output kind;
  bool reads;  // whether the reader takes bytes (slowly), or none at all
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.label; }

// Test a prints a megabyte, then waits for its SIGTERM and exits; the line
// is written once the stop has come.
class StopWhileWriting : public StopSignal, public testing::WithParamInterface<OutputCase> {
 protected:
  void SetUp() override {
    StopSignal::SetUp();
    bytes_ = randomBytes(1'000'000, 3);
    writeFile(dir_.path() / "bytes", bytes_);
    python3("trap 'exit 0' TERM; cat '" + (dir_.path() / "bytes").string() + "'\necho $PPID > '" +
            started().string() + ".new'; mv '" + started().string() + ".new' '" + started().string() +
            "'\ni=0; while [ $i -lt 1500 ]; do sleep 0.01; i=$((i + 1)); done\n");
  }
  std::string bytes_;
};

TEST_P(StopWhileWriting, LineGoesOnWhileTheReaderTakesBytesAndEndsWithinTheGraceOtherwise) {
  const OutputCase& c = GetParam();
  Fd reader;
  Fd writer;
  ASSERT_TRUE(openOutput(c.kind, reader, writer));
  const std::string expected = "test : [a b]\ntesta:" + bytes_ + "\n";

  std::atomic<bool> finished{false};
  std::string received;
  std::thread slowReader([&] {
    if (!c.reads) {
      return;
    }
    // About 0.6 MB a second, slower than the driver writes, but never a
    // pause near the grace.
    std::array<char, 4096> chunk{};
    while (received.size() < expected.size()) {
      const ssize_t count = ::read(reader.get(), chunk.data(), chunk.size());
      if (count <= 0) {
        break;
      }
      received.append(chunk.data(), static_cast<std::size_t>(count));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Clock::time_point signalled;
  bool killed = false;
  std::thread signaller([&] {
    if (appears(started())) {
      signalled = Clock::now();
      sent_ = ::kill(pidIn(started()), SIGTERM) == 0;
    }
    // A driver still writing after 20 s would write for ever.
    if (!eventually([&finished] { return finished.load(); }) && appears(started())) {
      killed = ::kill(pidIn(started()), SIGKILL) == 0;
    }
  });
  const Finished run = drive({"a", "b"}, writer.get());
  const Clock::time_point ended = Clock::now();
  finished = true;
  writer.reset();
  signaller.join();
  slowReader.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_FALSE(killed) << "the driver went on writing to a reader that took nothing";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(calls(), "python3 ./ci/grpc/call.py 000#a\n");
  if (c.reads) {
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the reader did not get the report as written";
  } else {
    // The grace is a second; the bound leaves room for a busy machine.
    EXPECT_LT(ended - signalled, std::chrono::seconds(10)) << "the driver waited long past the grace";
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, StopWhileWriting,
                         testing::Values(OutputCase{"SlowPipe", Output::pipe, true},
                                         OutputCase{"SlowNonBlockingPipe", Output::nonBlockingPipe, true},
                                         OutputCase{"SlowSocket", Output::streamSocket, true},
                                         OutputCase{"SlowTerminal", Output::terminal, true},
                                         OutputCase{"UnreadPipe", Output::pipe, false},
                                         OutputCase{"UnreadNonBlockingPipe", Output::nonBlockingPipe, false},
                                         OutputCase{"UnreadSocket", Output::streamSocket, false},
                                         OutputCase{"UnreadTerminal", Output::terminal, false}),
                         [](const testing::TestParamInfo<OutputCase>& param) { return param.param.label; });

TEST_F(StopSignal, LineThatCannotBeWrittenAfterAStopIsStillExplained) {
  // The stop comes during the update, whose line then meets a full device:
  // that failure is no part of the stop, and is named.
  docker(waitsForTheSignal("", true));
  python3("echo ran\n");
  const Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  std::thread signaller = signalOnceStarted(SIGTERM);
  const Finished run = drive({"-u", "a"}, full.get());
  signaller.join();
  ASSERT_TRUE(sent_) << "the signal could not be sent";
  EXPECT_TRUE(endedBy(run, SIGTERM)) << "status " << run.status;
  EXPECT_EQ(run.err, "test: cannot write to standard output: No space left on device\n");
  EXPECT_EQ(calls(), "docker cp ./target/debug/compiler ci:/test/data/compiler\n");
}

}  // namespace

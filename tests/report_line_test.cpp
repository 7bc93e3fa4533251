/*
 * Checks the bytes a report line puts on a descriptor, mostly by sending it through a pipe and
 * reading the other end until it closes. The write end must therefore be closed before the reader
 * can finish. Further tests cover a full non-blocking pipe and writes that fail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "report_line.hpp"

namespace {

struct PipePair {
  Fd read;
  Fd write;
  PipePair() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read = Fd(ends[0]);
      write = Fd(ends[1]);
    }
  }
};

std::string readAll(int fd) {
  std::string data;
  char chunk[65536];
  ssize_t count = 0;
  while ((count = ::read(fd, chunk, sizeof chunk)) > 0) {
    data.append(chunk, static_cast<std::size_t>(count));
  }
  return data;
}

// Writes `line` into a pipe and returns the bytes that came out.
std::string written(ReportLine line) {
  // The line is written before anyone reads, so it has to fit in the pipe's buffer; longer ones
  // need a reader thread.
  PipePair pipe;
  EXPECT_EQ(line.writeTo(pipe.write.get()), std::nullopt);
  pipe.write.reset();
  return readAll(pipe.read.get());
}

TEST(ReportLine, JoinsOperandsBySingleSpaces) {
  const Error none;
  const Error failed = "exit status 1";
  // An empty operand still gets its space, hence the blank after the colon.
  EXPECT_EQ(written(ReportLine().add("update").addError(none).add(":").add("")), "update <nil> : \n");
  EXPECT_EQ(written(ReportLine().add("update").addError(failed).add(":").add("out\n")),
            "update exit status 1 : out\n\n");
  // A braced list is one operand whose parts are joined without spaces. The closing newline is
  // added even if the text already ends in one.
  EXPECT_EQ(written(ReportLine().add({"test", "fib", ":", "ok\n"})), "testfib:ok\n\n");
  EXPECT_EQ(written(ReportLine().add({"test", "", ":", ""})), "test:\n");
  // The explicit length of 4 keeps the zero byte, at which a plain C string would end.
  const std::string binary("a\0b\xff", 4);
  EXPECT_EQ(written(ReportLine().add({"test", "x", ":", binary})), "testx:" + binary + "\n");
}

TEST(ReportLine, ListsRenderUnquoted) {
  EXPECT_EQ(renderList({}), "[]");
  EXPECT_EQ(renderList({"add", "mul"}), "[add mul]");
  EXPECT_EQ(renderList({"a b", "", "c"}), "[a b  c]");
  EXPECT_EQ(written(ReportLine().add("test :").add(renderList({"x"}))), "test : [x]\n");
}

TEST(ReportLine, PartialWritesToANonBlockingPipeLoseNothing) {
  PipePair pipe;
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  std::string big(4 << 20, 'x');
  // Puts a changing letter at every 4093rd byte, so that a lost or repeated piece shows up in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); i += 4093) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  std::string received;
  std::thread reader([&] { received = readAll(pipe.read.get()); });
  const Error err = ReportLine().add({"test", "big", ":", big}).writeTo(pipe.write.get());
  // Closing the write end gives the reader its end of file; without it, join would wait forever.
  pipe.write.reset();
  reader.join();
  EXPECT_EQ(err, std::nullopt);
  EXPECT_TRUE(received == "testbig:" + big + "\n") << "received " << received.size() << " bytes";
}

TEST(ReportLine, WriteFailuresCarryTheSystemReason) {
  const Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(ReportLine().add("x").writeTo(full.get()), "No space left on device");

  // With SIGPIPE ignored a reader that went away shows up as an error.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  PipePair pipe;
  pipe.read.reset();
  EXPECT_EQ(ReportLine().add("x").writeTo(pipe.write.get()), "Broken pipe");
  std::signal(SIGPIPE, previous);
}

}  // namespace

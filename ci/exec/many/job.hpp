#pragma once

// One test of a run of many, from its start until its line is written.
// Jobs are used again for later tests, so that their buffers keep their
// memory, as the driver's one buffer does.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_reader.hpp"
#include "child_run.hpp"
#include "output_buffer.hpp"
#include "output_sink.hpp"
#include "report_line.hpp"
#include "stop_signals.hpp"
#include "test_dispatch.hpp"
#include "timed.hpp"

struct Job {
  // Its line goes to `report`; its output, while it waits, takes at most
  // `share` of the memory of `room`, and then goes to a file in `folder`.
  Job(Report& report, std::size_t* room, std::size_t share, const std::string& folder) {
    relay.report = &report;
    spool.room = room;
    spool.share = share;
    spool.file.setFolder(folder.c_str());
  }

  // Makes it the job of the test `named`, at `at` in the names.
  void take(std::size_t at, const std::string& named, const std::string& flagString) {
    index = at;
    name = &named;
    argument = testArgument(flagString, named);
    head = {"test", *name, ":"};
    relay.head = head;
    turn = false;
    done = false;
  }

  // Readies it for a try: nothing held, nothing relayed.
  void beginTry() {
    spool.begin(turn);
    out.clear();
    relay.started = false;
    relay.writeErrno = 0;
    timed.emplace(true);
  }

  // Where its output is.
  [[nodiscard]] HeldOutput held() const { return {&spool, out}; }

  std::size_t index = 0;
  const std::string* name = nullptr;
  std::string argument;
  std::array<std::string_view, 3> head;
  OutputBuffer out;
  Spool spool;
  Relay relay;
  StartedProgram program;
  Forwarding forwarding;
  ChildReader reader;
  std::optional<Timed> timed;
  bool turn = false;                // its turn to write has come
  bool done = false;                // it has ended for good: its line may go out
  std::vector<std::size_t> groups;  // the groups of tests it is of
  // How often it is said to run slow, when it is next, and how many times
  // it was.
  std::optional<std::chrono::nanoseconds> slowEvery;
  std::chrono::steady_clock::time_point slowAt;
  std::size_t slowSaid = 0;
};

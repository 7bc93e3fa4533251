#pragma once

// Whose line goes next when many tests run at once: the tests started and
// not yet written, in the names' order. The first is the one whose turn it
// is, read as the driver reads its one test; its line goes out once it has
// ended, and the next running test gets its turn. A line that cannot be
// written is the run's failure, and no later line is written.

#include <csignal>
#include <deque>
#include <memory>
#include <vector>

#include "error.hpp"
#include "job.hpp"
#include "progress.hpp"
#include "report_line.hpp"
#include "stop_signals.hpp"

class Turns {
 public:
  // Lines go to `report`, with the stop signals that `blocked` holds back
  // let through while a write waits; `progress`, when there is one, is
  // erased first.
  Turns(Report& report, const BlockedStops& blocked, Progress* progress)
      : report_(report), blocked_(blocked), progress_(progress) {}

  // Takes a test that started, in its place among the others: a test held
  // back while its group was full may start after later ones.
  void add(std::unique_ptr<Job> job);
  [[nodiscard]] bool empty() const { return order_.empty(); }
  // The tests started and not yet written, in order.
  [[nodiscard]] const std::deque<std::unique_ptr<Job>>& jobs() const { return order_; }

  // Writes the lines whose turn has come, in order, hands their jobs to
  // `spare`, and gives the next running test its turn. A test whose line
  // comes after that of one not started yet waits for it, unless
  // `startsOver`: then no further test starts, and the lines of those that
  // did go out in order.
  void write(std::vector<std::unique_ptr<Job>>& spare, bool startsOver);

  // The first line that could not be written, if one could not.
  [[nodiscard]] const Error& failed() const { return failed_; }

  // Takes the status line away before a report line goes to its terminal.
  void hideProgress() const;

 private:
  Error writeLine(const Job& job);

  Report& report_;
  const BlockedStops& blocked_;
  Progress* progress_;
  std::deque<std::unique_ptr<Job>> order_;
  std::size_t nextLine_ = 0;  // the index of the test whose line is next
  Error failed_;
  bool raised_ = false;  // standard output's pipe was raised
};

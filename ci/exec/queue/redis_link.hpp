#pragma once

// One connection to a Redis server, through hiredis, that is made again
// when it is lost: a command that finds the server gone, or waits past the
// read limit for it (a server stopped, a network that dropped), is sent
// again on a new connection, with a growing pause between tries, until the
// caller's deadline. The socket is made close-on-exec, so that no test
// the step starts inherits it.

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "queue_url.hpp"

struct redisContext;

// Sleeps for `pause`, with `mask` while it waits when the stop signals are
// blocked (null: the caller's own); false when a stop has come.
bool pauseFor(std::chrono::milliseconds pause, const sigset_t* mask);

// A server's reply, copied out of hiredis's.
struct RedisReply {
  enum class Kind { string, array, integer, nil, status, error };
  Kind kind = Kind::nil;
  long long integer = 0;
  std::string text;  // a string, a status or an error
  std::vector<RedisReply> elements;
};

class RedisLink {
 public:
  using Clock = std::chrono::steady_clock;
  // Sleeps for a pause between tries; false when the caller is to give
  // up (a stop has come).
  using Pause = std::function<bool(std::chrono::milliseconds)>;

  RedisLink(QueueUrl url, Pause pause);
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;
  ~RedisLink();

  // Runs the command `args` and puts its reply in `reply`, connecting
  // first when there is no connection. An error reply is an error, as the
  // server said it; a lost server is tried again until `deadline`.
  Error command(const std::vector<std::string_view>& args, RedisReply& reply, Clock::time_point deadline);

  // Where the server is, as its URL says it.
  [[nodiscard]] const std::string& where() const { return where_; }

 private:
  Error connect();
  void drop();

  QueueUrl url_;
  Pause pause_;
  std::string where_;
  redisContext* context_ = nullptr;
  bool refused_ = false;  // the server refused the password
};

/*
 * Sends commands to a Redis server over one hiredis connection, opened by the first command and
 * opened again after a loss. command() connects if there is no context, sends, and copies the
 * reply out; when the connection fails it drops it, pauses and sends the same command again until
 * the deadline. A command whose reply was lost may thus run twice on the server, so callers need
 * commands that bear repeating. There is no lock here: threads that work at the same time each
 * need a link of their own.
 */
#include "redis_link.hpp"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fd.hpp"
#include "stop_signals.hpp"

namespace {

// How long a connection may take, and a reply.
constexpr int connectMs = 2'000;
constexpr timeval replyLimit{2, 0};
// The pauses between tries: from the first to the longest.
constexpr std::chrono::milliseconds firstPause{50};
constexpr std::chrono::milliseconds longestPause{1'000};

// Makes a deep copy, so that the result outlives freeReplyObject(). Text is taken by its length
// and may hold zero bytes.
RedisReply copied(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::string;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::status;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::error;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::array;
      out.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) {
        // An error inside an array stays an element of kind error; command() looks only at the
        // kind of the whole reply.
        out.elements.push_back(copied(*reply.element[i]));
      }
      break;
    // Nil lands here, and so does a reply type not listed above.
    default:
      out.kind = RedisReply::Kind::nil;
      break;
  }
  return out;
}

// Connects `fd` to `address` within the connection's time limit.
Error connectWithin(int fd, const sockaddr* address, socklen_t length) {
  int rc = 0;
  do {
    rc = ::connect(fd, address, length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    return std::nullopt;
  }
  // On a non-blocking socket EINPROGRESS means that the attempt goes on, and poll() below waits
  // for its end.
  if (errno != EINPROGRESS) {
    return systemReason(errno);
  }
  pollfd ready{fd, POLLOUT, 0};
  // The end is fixed once, so a signal that interrupts poll() does not start the 2 s anew.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return systemReason(ETIMEDOUT);
    }
    rc = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (rc > 0) {
      break;
    }
    if (rc < 0 && errno != EINTR) {
      return systemReason(errno);
    }
  }
  // Being writable says only that the attempt is over. SO_ERROR says how it ended, such as
  // ECONNREFUSED when nothing listens there.
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
    return systemReason(errno);
  }
  return failure == 0 ? std::nullopt : Error(systemReason(failure));
}

// A connected socket, close-on-exec and blocking, or why there is none.
Error openSocket(const QueueUrl& url, Fd& socket) {
  if (!url.socket.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes, hence >= and
    // not >.
    if (url.socket.size() >= sizeof address.sun_path) {
      return std::string("the socket's path is too long");
    }
    std::memcpy(address.sun_path, url.socket.c_str(), url.socket.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || keepAboveStdio(fd) != 0) {
      return systemReason(errno);
    }
    if (Error err = connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
      return err;
    }
    socket = std::move(fd);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(url.port);
    if (const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return rc == EAI_SYSTEM ? systemReason(errno) : std::string(::gai_strerror(rc));
    }
    Error last = std::string("no address");
    // The addresses are tried in the order the resolver gave, each with its own 2 s, so two silent
    // ones take about 4 s. The first that connects clears `last`; if none does, the last one's
    // reason is reported.
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
      Fd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol));
      if (!fd || keepAboveStdio(fd) != 0) {
        last = systemReason(errno);
        continue;
      }
      last = connectWithin(fd.get(), at->ai_addr, at->ai_addrlen);
      if (!last) {
        socket = std::move(fd);
        break;
      }
    }
    ::freeaddrinfo(found);
    if (last) {
      return last;
    }
  }
  // The socket was non-blocking only to bound the connect. From here hiredis makes blocking calls,
  // which the timeout set in connect() bounds.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return systemReason(errno);
  }
  return std::nullopt;
}

// A write to a server that went away raised SIGPIPE, which the step holds
// blocked: it is the connection's error, not the step's output's, so it
// is taken here, before it could end the step once unblocked.
void dropBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t blocked;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGPIPE) != 1) {
    return;
  }
  // With a zero timeout sigtimedwait() only takes what is already pending, and the loop ends when
  // nothing is left.
  const timespec none{};
  while (::sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
}

}  // namespace

// Sleeps by waiting on no descriptors. `mask`, unless null, holds just for the wait, so a stop
// signal that is blocked outside it can still cut the pause short. A caught signal ends the wait
// early, so the pause may be shorter than asked; false means that a stop has come.
bool pauseFor(std::chrono::milliseconds pause, const sigset_t* mask) {
  timespec wait{};
  wait.tv_sec = pause.count() / 1'000;
  // The rest below a second, in nanoseconds: 1'500 ms gives 1 s and 500'000'000 ns.
  wait.tv_nsec = (pause.count() % 1'000) * 1'000'000;
  (void)::ppoll(nullptr, 0, &wait, mask);
  return stopSignal() == 0;
}

RedisLink::RedisLink(QueueUrl url, Pause pause) : url_(std::move(url)), pause_(std::move(pause)) {
  // Goes into error messages, so it is built without the user and password.
  where_ = url_.socket.empty() ? "redis://" + url_.host + ":" + std::to_string(url_.port)
                               : "unix://" + url_.socket;
}

RedisLink::~RedisLink() { drop(); }

void RedisLink::drop() {
  // Setting the pointer to null makes a second call harmless and tells command() to connect again.
  if (context_ != nullptr) {
    redisFree(context_);
    context_ = nullptr;
  }
}

Error RedisLink::connect() {
  Fd socket;
  if (Error err = openSocket(url_, socket)) {
    return err;
  }
  // Until release() below, `socket` closes the descriptor on an early return; after it,
  // redisFree() does.
  redisContext* context = redisConnectFd(socket.get());
  if (context == nullptr) {
    return std::string("cannot allocate memory");
  }
  (void)socket.release();  // hiredis owns it now, and closes it
  if (context->err != 0) {
    const std::string why = context->errstr;
    redisFree(context);
    return why;
  }
  if (redisSetTimeout(context, replyLimit) != REDIS_OK) {
    redisFree(context);
    return systemReason(errno);
  }
  // Set before AUTH and SELECT, so that drop() can clean up when either fails. Both belong to the
  // connection and are sent again after each reconnect.
  context_ = context;
  // The password came from the environment, never the command line,
  // which every user of the machine can read.
  if (!url_.password.empty()) {
    // With a user this is AUTH USER PASSWORD, otherwise AUTH PASSWORD. Each is an argument of its
    // own, so spaces in them need no quoting.
    std::vector<const char*> argv{"AUTH"};
    if (!url_.user.empty()) {
      argv.push_back(url_.user.c_str());
    }
    argv.push_back(url_.password.c_str());
    std::vector<std::size_t> lengths;
    lengths.reserve(argv.size());
    for (const char* arg : argv) {
      lengths.push_back(std::strlen(arg));
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    // An error reply is the server's decision and sets refused_, which stops command() from trying
    // again. No reply at all is a lost connection, which it may retry.
    const bool answered = reply != nullptr;
    const bool accepted = answered && reply->type != REDIS_REPLY_ERROR;
    // Copied now, because the text belongs to the reply or the context, and both are freed before
    // it is returned.
    const std::string why = reply == nullptr                   ? context_->errstr
                            : reply->type == REDIS_REPLY_ERROR ? reply->str
                                                               : "";
    if (reply != nullptr) {
      freeReplyObject(reply);
    }
    if (!accepted) {
      drop();
      // Trying again would not change the server's mind.
      refused_ = answered;
      return "the server refused the password of STEP_QUEUE_PASSWORD: " + why;
    }
  }
  // A new connection starts in database 0, so that one needs no SELECT.
  if (url_.database != 0) {
    const std::string database = std::to_string(url_.database);
    std::array<const char*, 2> argv{"SELECT", database.c_str()};
    const std::array<std::size_t, 2> lengths{6, database.size()};
    auto* reply = static_cast<redisReply*>(redisCommandArgv(context_, 2, argv.data(), lengths.data()));
    const bool selected = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
    const std::string why = reply == nullptr                   ? context_->errstr
                            : reply->type == REDIS_REPLY_ERROR ? reply->str
                                                               : "";
    if (reply != nullptr) {
      freeReplyObject(reply);
    }
    // Unlike a refused password this leaves refused_ alone, so command() tries again until its
    // deadline.
    if (!selected) {
      drop();
      return "SELECT " + database + ": " + why;
    }
  }
  return std::nullopt;
}

// The deadline is looked at only after a failed try, so there is at least one try, and a try under
// way may run past it.
Error RedisLink::command(const std::vector<std::string_view>& args, RedisReply& reply,
                         Clock::time_point deadline) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  // The views are passed on by pointer and length: they need no terminating zero, but must stay
  // valid for the whole call, retries included.
  for (const std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  std::chrono::milliseconds pause = firstPause;
  for (;;) {
    Error lost;
    if (context_ == nullptr) {
      lost = connect();
    }
    if (!lost) {
      auto* got = static_cast<redisReply*>(
          redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()));
      if (got != nullptr) {
        reply = copied(*got);
        freeReplyObject(got);
        // The server answered, so the connection is kept and nothing is retried. `reply` still
        // holds the error for the caller.
        if (reply.kind == RedisReply::Kind::error) {
          return "the server said: " + reply.text;
        }
        return std::nullopt;
      }
      // EAGAIN is how the socket's timeout shows. The text repeats the value of replyLimit, so
      // change both together.
      lost = context_->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? std::string("no reply within 2 s")
                 : std::string(context_->errstr);
      // The connection cannot be used again: a reply that came late would be read as the answer to
      // the next command.
      drop();
    }
    dropBrokenPipe();
    // Gives up rather than start a pause that would reach the deadline. With 1 s to go and tries
    // that fail at once, they come at 0, 50, 150, 350 and 750 ms; the next pause of 800 ms would
    // end too late.
    if (refused_ || Clock::now() + pause >= deadline || !pause_(pause)) {
      return "cannot reach " + where_ + ": " + *lost;
    }
    pause = std::min(pause * 2, longestPause);
  }
}

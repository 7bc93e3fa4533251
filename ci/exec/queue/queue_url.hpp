#pragma once

// Where a run's queue lives: a Redis server by host and port, or by the
// path of its socket, and the database there.

#include <string>
#include <string_view>

#include "error.hpp"

struct QueueUrl {
  std::string host;  // empty for a socket
  int port = 6379;
  std::string socket;  // the socket's path, for unix://
  int database = 0;
  std::string user;      // from STEP_QUEUE_USER, for an ACL
  std::string password;  // from STEP_QUEUE_PASSWORD
};

// Takes the queue's user and password out of the environment, for `url`:
// no test the step starts then finds them. Call before any child starts.
void takeQueueSecrets(QueueUrl& url);

// Whether `text` names a queue rather than a folder: it starts with
// redis:// or unix://.
bool isQueueUrl(std::string_view text);

// `text` as a line may show it: what a URL holds before an "@", a user or
// a password, and a query or fragment after it, as "***".
std::string urlShown(std::string_view text);

// Reads redis://HOST[:PORT][/DB] (HOST may be [IPv6]) or unix:///PATH.
// A URL with a user or password is refused: a secret given on the command
// line shows to every user of the machine.
Error readQueueUrl(std::string_view text, QueueUrl& url);

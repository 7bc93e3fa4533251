/*
 * Turns the text of a queue's address into a QueueUrl, and makes the form of it that error lines
 * show. readQueueUrl() fills a copy and assigns it to the caller's url only on success, so a
 * refused text changes nothing there. It carries over the user and password already in url, which
 * takeQueueSecrets() sets from the environment, so the two may run in either order.
 */
#include "queue_url.hpp"

#include <charconv>
#include <cstdlib>

namespace {

constexpr std::string_view redisScheme = "redis://";
constexpr std::string_view unixScheme = "unix://";

// A whole number of decimal digits, at most `most`.
bool readWhole(std::string_view digits, std::size_t most, std::size_t& number) {
  // std::from_chars stops at the first character that is no digit and still succeeds: without this
  // check "12x" would read as 12.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return failed == std::errc() && number <= most;
}

Error notAUrl(std::string_view text, const std::string& why) { return urlShown(text) + ": " + why; }

}  // namespace

std::string urlShown(std::string_view text) {
  std::string shown;
  const std::size_t query = text.find_first_of("?#");
  if (query != std::string_view::npos) {
    text = text.substr(0, query);
  }
  // The last "@" counts, so a password that holds one is covered whole: u:p@q@host/1 becomes
  // ***@host/1.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) {
    shown = text;
  } else {
    const std::size_t scheme = text.find("://");
    // A "://" that comes after the "@" starts no host, so the stars then replace the text from its
    // beginning.
    const std::size_t from = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
    shown = std::string(text.substr(0, from)) + "***" + std::string(text.substr(at));
  }
  return query == std::string_view::npos ? shown : shown + "?***";
}

void takeQueueSecrets(QueueUrl& url) {
  for (const auto& [name, value] :
       {std::pair{"STEP_QUEUE_USER", &url.user}, std::pair{"STEP_QUEUE_PASSWORD", &url.password}}) {
    // An unset variable leaves the field as it was. The value is copied before unsetenv(), which
    // may end the life of what getenv() returned.
    if (const char* set = std::getenv(name); set != nullptr) {
      *value = set;
    }
    (void)::unsetenv(name);
  }
}

bool isQueueUrl(std::string_view text) {
  return text.starts_with(redisScheme) || text.starts_with(unixScheme);
}

Error readQueueUrl(std::string_view text, QueueUrl& url) {
  QueueUrl read;
  read.user = url.user;
  read.password = url.password;
  if (text.starts_with(unixScheme)) {
    read.socket = text.substr(unixScheme.size());
    if (!read.socket.starts_with('/')) {
      return notAUrl(text, "a socket's URL is unix:///PATH, with the whole path");
    }
    url = read;
    return std::nullopt;
  }
  if (!text.starts_with(redisScheme)) {
    return notAUrl(text, "a queue is redis://HOST[:PORT][/DB] or unix:///PATH");
  }
  std::string_view rest = text.substr(redisScheme.size());
  if (rest.find('@') != std::string_view::npos) {
    return notAUrl(text,
                   "a user or password in the URL is not taken, as the command line shows it to all: "
                   "give the password in STEP_QUEUE_PASSWORD");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return notAUrl(text, "a URL takes no query or fragment: the password comes from STEP_QUEUE_PASSWORD");
  }
  const std::size_t slash = rest.find('/');
  std::string_view place = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::size_t database = 0;
    const std::string_view digits = rest.substr(slash + 1);
    // A slash with nothing after it is refused too, since readWhole() takes no empty text. The
    // limit also keeps the cast to int in range.
    if (!readWhole(digits, 10'000, database)) {
      return notAUrl(text, "the database after the host is a whole number");
    }
    read.database = static_cast<int>(database);
  }
  std::string_view port;
  // An IPv6 address has colons of its own, so the brackets mark where it ends: [::1]:6380 gives
  // host ::1 and port 6380. Without brackets, ::1 is split at its first colon and fails as having
  // no host.
  if (place.starts_with('[')) {
    const std::size_t close = place.find(']');
    if (close == std::string_view::npos) {
      return notAUrl(text, "an IPv6 address in [ ] that does not end");
    }
    read.host = place.substr(1, close - 1);
    const std::string_view after = place.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return notAUrl(text, "only a port may follow the address");
    }
    port = after.empty() ? after : after.substr(1);
    // A lone ":" leaves port empty, which further down means that none was given and the default
    // stays, so it has to be refused here.
    if (after == ":") {
      return notAUrl(text, "a port is a whole number from 1 to 65535");
    }
  } else {
    const std::size_t colon = place.find(':');
    read.host = place.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = place.substr(colon + 1);
      if (port.empty()) {
        return notAUrl(text, "a port is a whole number from 1 to 65535");
      }
    }
  }
  if (read.host.empty()) {
    return notAUrl(text, "no host");
  }
  if (!port.empty()) {
    std::size_t number = 0;
    if (!readWhole(port, 65'535, number) || number < 1) {
      return notAUrl(text, "a port is a whole number from 1 to 65535");
    }
    read.port = static_cast<int>(number);
  }
  url = read;
  return std::nullopt;
}

/*
 * Turns each queue operation into one command to Redis, most of them Lua scripts run by EVAL, and
 * checks the shape of the reply before using it. All state shared between workers lives under the
 * run's keys on the server; an object here holds only its worker's name and two counters that make
 * resent commands recognisable. A join must have filled the `meta` key before a take can succeed,
 * then takes, renewals and records move positions through the `leases`, `owners` and `results`
 * keys. Leases are timed by the server's clock, so the workers' clocks need not agree. Output
 * parameters other than the lists are left alone when the command itself fails.
 */
#include "run_queue.hpp"

#include <charconv>

namespace {

// A run's keys go unused a day after its last change, and go.
constexpr std::string_view kept = "86400";

// KEYS: meta. ARGV: digest, names, flags, kept.
// 1: filled now; 0: filled already with this list; an array: the list the
// queue holds, as digest, names and flags.
constexpr std::string_view joinScript = R"lua(
local digest = redis.call('HGET', KEYS[1], 'digest')
if not digest then
  redis.call('HSET', KEYS[1], 'digest', ARGV[1], 'names', ARGV[2], 'flags', ARGV[3])
  redis.call('EXPIRE', KEYS[1], ARGV[4])
  return 1
end
local flags = redis.call('HGET', KEYS[1], 'flags')
if digest ~= ARGV[1] or flags ~= ARGV[3] then
  return {digest, redis.call('HGET', KEYS[1], 'names'), flags}
end
return 0
)lua";

// KEYS: meta, next, leases, owners, takes, results, tokens. ARGV: worker,
// lease in ms, kept, the take's token. {position, takes}; {-1, ms} when
// every test left is leased; {-2} when none is left; {-3} when the queue
// is gone. A take sent again, after its reply was lost, finds what the
// first took, by its token.
constexpr std::string_view takeScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return {-3} end
local token = ARGV[1] .. '#' .. ARGV[4]
local before = redis.call('HGET', KEYS[7], token)
if before then
  local position, takes = string.match(before, '(%d+):(%d+)')
  return {tonumber(position), tonumber(takes)}
end
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local function taken(position, takes)
  redis.call('ZADD', KEYS[3], now + tonumber(ARGV[2]), position)
  redis.call('HSET', KEYS[4], position, ARGV[1])
  redis.call('HSET', KEYS[7], token, position .. ':' .. takes)
  for i = 1, 7 do redis.call('EXPIRE', KEYS[i], ARGV[3]) end
  return {tonumber(position), takes}
end
while true do
  local due = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', now, 'LIMIT', 0, 1)
  if #due == 0 then break end
  local position = due[1]
  if redis.call('HEXISTS', KEYS[6], position) == 1 then
    redis.call('ZREM', KEYS[3], position)
  else
    return taken(position, redis.call('HINCRBY', KEYS[5], position, 1))
  end
end
local count = tonumber(redis.call('HGET', KEYS[1], 'names'))
local next = tonumber(redis.call('GET', KEYS[2]) or '0')
if next < count then
  redis.call('SET', KEYS[2], next + 1)
  redis.call('HSET', KEYS[5], next, 1)
  return taken(next, 1)
end
local first = redis.call('ZRANGE', KEYS[3], 0, 0, 'WITHSCORES')
if #first == 0 then return {-2} end
return {-1, tonumber(first[2]) - now}
)lua";

// KEYS: owners, leases, results. ARGV: worker, lease in ms, positions...
// The positions whose lease is no longer the worker's.
constexpr std::string_view renewScript = R"lua(
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local lost = {}
for i = 3, #ARGV do
  local position = ARGV[i]
  if redis.call('HGET', KEYS[1], position) == ARGV[1] and redis.call('HEXISTS', KEYS[3], position) == 0 then
    redis.call('ZADD', KEYS[2], 'XX', now + tonumber(ARGV[2]), position)
  else
    lost[#lost + 1] = tonumber(position)
  end
end
return lost
)lua";

// KEYS: results, leases. ARGV: position, case, kept. 1: kept (a record
// sent again, after its reply was lost, finds itself); 0: another came
// first.
constexpr std::string_view recordScript = R"lua(
if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 0 then
  if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then return 1 end
  return 0
end
redis.call('EXPIRE', KEYS[1], ARGV[3])
redis.call('ZREM', KEYS[2], ARGV[1])
return 1
)lua";

// KEYS: runs. ARGV: the worker and the case's number, the case, kept. A
// worker's own case, of its update or its run, once.
constexpr std::string_view runCaseScript = R"lua(
if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 1 then
  redis.call('EXPIRE', KEYS[1], ARGV[3])
end
return 1
)lua";

// Reads a count that may come as an integer or as text. A negative integer becomes 0, and text
// counts by its leading digits, so "12" gives 12.
std::size_t asCount(const RedisReply& reply) {
  if (reply.kind == RedisReply::Kind::integer) {
    return reply.integer < 0 ? 0 : static_cast<std::size_t>(reply.integer);
  }
  // The zero matters: from_chars leaves `count` untouched when the text is empty, starts with no
  // digit or overflows, and its error is ignored.
  std::size_t count = 0;
  (void)std::from_chars(reply.text.data(), reply.text.data() + reply.text.size(), count);
  return count;
}

// Only for replies of the wrong shape; an error that the server itself reports has already come
// back from the link's command().
Error unexpected(const char* what) {
  return std::string("the server's reply to ") + what + " is not what it should be";
}

// How many positions a call asks for at most, so that no reply grows with
// the run.
constexpr std::size_t batch = 64;

}  // namespace

// The link and the identity are held by reference and must outlive the queue. The worker's name
// must be its own within the run: ownership of leases, take tokens and the fields of recordRun()
// are all built on it, and the counters start from zero in each object.
RunQueue::RunQueue(RedisLink& link, const RunIdentity& identity, std::string worker)
    : link_(link), identity_(identity), worker_(std::move(worker)) {}

// For example, run id "a:b" and part "meta" give "ci-step:3:a:b:meta".
std::string RunQueue::key(const char* part) const {
  // A run id of any bytes, its length first, so that no two runs share a key.
  return "ci-step:" + std::to_string(identity_.runId.size()) + ":" + identity_.runId + ":" + part;
}

// The script compares digest and flags, and the first worker's values stay in place on a mismatch.
// A join sent again after a lost reply finds its own digest there and gets 0, which is as good as
// 1.
Error RunQueue::join(RedisLink::Clock::time_point deadline) {
  const std::string meta = key("meta");
  // Kept in a named string because the command takes views, which must stay valid until it
  // returns.
  const std::string names = std::to_string(identity_.names);
  RedisReply reply;
  if (Error err =
          link_.command({"EVAL", joinScript, "1", meta, identity_.listDigest, names, identity_.flags, kept},
                        reply, deadline)) {
    return err;
  }
  // Both 1 (filled now) and 0 (filled already with the same list) mean the worker may go on.
  if (reply.kind == RedisReply::Kind::integer) {
    return std::nullopt;
  }
  if (reply.kind != RedisReply::Kind::array || reply.elements.size() != 3) {
    return unexpected("joining");
  }
  // Twelve characters of each digest keep the message short; a shorter digest is shown whole.
  return "the queue of this run holds another list: " + reply.elements[1].text + " names, digest " +
         reply.elements[0].text.substr(0, 12) + ", flags " + reply.elements[2].text + "; this worker's has " +
         names + " names, digest " + identity_.listDigest.substr(0, 12) + ", flags " + identity_.flags;
}

// Only reads, so asking never fills the queue. An unfilled queue is no error: `filled` is then
// false. On a mismatch `filled` is true and an error is returned as well.
Error RunQueue::sameList(bool& filled, RedisLink::Clock::time_point deadline) {
  const std::string meta = key("meta");
  RedisReply reply;
  if (Error err = link_.command({"HMGET", meta, "digest", "names", "flags"}, reply, deadline)) {
    return err;
  }
  // HMGET answers with one element for each field asked for, so a missing key still gives three,
  // all nil.
  if (reply.kind != RedisReply::Kind::array || reply.elements.size() != 3) {
    return unexpected("a read of the list");
  }
  // The digest stands for all three fields, since the join script writes them in one HSET.
  filled = reply.elements[0].kind == RedisReply::Kind::string;
  if (filled &&
      (reply.elements[0].text != identity_.listDigest || reply.elements[2].text != identity_.flags)) {
    return "the queue of this run holds another list: " + reply.elements[1].text + " names, digest " +
           reply.elements[0].text.substr(0, 12) + ", flags " + reply.elements[2].text + "; the gate's has " +
           std::to_string(identity_.names) + " names, digest " + identity_.listDigest.substr(0, 12) +
           ", flags " + identity_.flags;
  }
  return std::nullopt;
}

// An expired lease is handed out before a fresh position. With 3 names, the first takes give {0,
// 1}, {1, 1} and {2, 1}; if the lease of position 0 then runs out, the next take gives {0, 2}, its
// second taking.
Error RunQueue::take(std::chrono::milliseconds lease, Taken& taken, RedisLink::Clock::time_point deadline) {
  // The order is that of KEYS[1] to KEYS[7] in the script, which knows the keys by number alone.
  const std::string keys[] = {key("meta"),  key("next"),    key("leases"), key("owners"),
                              key("takes"), key("results"), key("tokens")};
  const std::string ms = std::to_string(lease.count());
  // Counted up once per call, not per try: the link resends the same token, and the script answers
  // with the position it already gave instead of leasing a second one.
  const std::string token = std::to_string(++takes_);
  RedisReply reply;
  if (Error err = link_.command({"EVAL", takeScript, "7", keys[0], keys[1], keys[2], keys[3], keys[4],
                                 keys[5], keys[6], worker_, ms, kept, token},
                                reply, deadline)) {
    return err;
  }
  if (reply.kind != RedisReply::Kind::array || reply.elements.empty() ||
      reply.elements[0].kind != RedisReply::Kind::integer) {
    return unexpected("a take");
  }
  const long long first = reply.elements[0].integer;
  // A missing `meta` key is reported as an error, so that a lost queue is not mistaken for a
  // finished run.
  if (first == -3) {
    return std::string(
        "the run's queue is gone from the server: it restarted without its data, or dropped it");
  }
  // The script says this only when every position has been handed out and no lease stands.
  if (first == -2) {
    taken = {Taken::Kind::done, 0, 0, 0};
    return std::nullopt;
  }
  // The replies -3 and -2 have one element and are dealt with above; from here on the second
  // element is read, so it must exist.
  if (reply.elements.size() != 2) {
    return unexpected("a take");
  }
  if (first == -1) {
    // The wait is above zero, because leases due by now were handled first: one ending at 5000
    // with the clock at 4200 gives 800.
    taken = {Taken::Kind::waiting, 0, 0, reply.elements[1].integer};
    return std::nullopt;
  }
  // The sign is tested before the cast, which would turn a negative number into a huge one. Past
  // this check the position is within this worker's own list.
  if (first < 0 || static_cast<std::size_t>(first) >= identity_.names) {
    return unexpected("a take");
  }
  taken = {Taken::Kind::test, static_cast<std::size_t>(first), asCount(reply.elements[1]), 0};
  return std::nullopt;
}

// A position is lost when another worker owns it or it already has a result. A lease that ran out
// but that nobody else has taken is still renewed. With no positions the server is not asked; when
// a later batch fails, earlier ones stay renewed and `lost` holds what they reported.
Error RunQueue::renew(const std::vector<std::size_t>& positions, std::chrono::milliseconds lease,
                      std::vector<std::size_t>& lost, RedisLink::Clock::time_point deadline) {
  lost.clear();
  const std::string keys[] = {key("owners"), key("leases"), key("results")};
  const std::string ms = std::to_string(lease.count());
  // 150 positions, for example, go in three calls of 64, 64 and 22.
  for (std::size_t from = 0; from < positions.size(); from += batch) {
    // Filled completely before any view of it is made, since a growing vector moves its strings
    // and would leave the views dangling.
    std::vector<std::string> texts;
    for (std::size_t i = from; i < positions.size() && i < from + batch; ++i) {
      texts.push_back(std::to_string(positions[i]));
    }
    // Worker and lease are ARGV[1] and ARGV[2]; the script reads positions from ARGV[3] to the
    // end, so they must come last.
    std::vector<std::string_view> args{"EVAL", renewScript, "3", keys[0], keys[1], keys[2], worker_, ms};
    args.insert(args.end(), texts.begin(), texts.end());
    RedisReply reply;
    if (Error err = link_.command(args, reply, deadline)) {
      return err;
    }
    if (reply.kind != RedisReply::Kind::array) {
      return unexpected("a renewal");
    }
    for (const RedisReply& position : reply.elements) {
      lost.push_back(asCount(position));
    }
  }
  return std::nullopt;
}

// The lease is not checked: a worker whose lease ran out still has its result kept if it is the
// first. Keeping a result also removes the lease, so the test is not handed out again.
Error RunQueue::record(std::size_t position, const std::string& xml, bool& keptIt,
                       RedisLink::Clock::time_point deadline) {
  const std::string keys[] = {key("results"), key("leases")};
  const std::string at = std::to_string(position);
  RedisReply reply;
  if (Error err =
          link_.command({"EVAL", recordScript, "2", keys[0], keys[1], at, xml, kept}, reply, deadline)) {
    return err;
  }
  if (reply.kind != RedisReply::Kind::integer) {
    return unexpected("a result");
  }
  // Also true when the stored case equals this one byte for byte, which is how a resent record
  // recognises itself.
  keptIt = reply.integer == 1;
  return std::nullopt;
}

Error RunQueue::recordRun(const std::string& xml, RedisLink::Clock::time_point deadline) {
  const std::string runs = key("runs");
  // The number rises once per call, so a resend meets its own field, as in "w1#1", and changes
  // nothing, while two calls with equal cases keep both.
  const std::string field = worker_ + "#" + std::to_string(++runCases_);
  RedisReply reply;
  // The reply's value is not looked at, as the script returns 1 whether it stored the case or
  // found it there.
  return link_.command({"EVAL", runCaseScript, "1", runs, field, xml, kept}, reply, deadline);
}

// Gives the cases without their workers, in no promised order. When none were recorded the key
// does not exist, and the list comes back empty without an error.
Error RunQueue::runCases(std::vector<std::string>& xml, RedisLink::Clock::time_point deadline) {
  xml.clear();
  const std::string runs = key("runs");
  RedisReply reply;
  if (Error err = link_.command({"HVALS", runs}, reply, deadline)) {
    return err;
  }
  if (reply.kind != RedisReply::Kind::array) {
    return unexpected("a read of the workers' runs");
  }
  for (RedisReply& element : reply.elements) {
    xml.push_back(std::move(element.text));
  }
  return std::nullopt;
}

// Each position is one field of the hash, so a test recorded twice counts once, and a run without
// results gives 0.
Error RunQueue::results(std::size_t& count, RedisLink::Clock::time_point deadline) {
  const std::string results = key("results");
  RedisReply reply;
  if (Error err = link_.command({"HLEN", results}, reply, deadline)) {
    return err;
  }
  if (reply.kind != RedisReply::Kind::integer) {
    return unexpected("a count");
  }
  count = asCount(reply);
  return std::nullopt;
}

// Asks for all positions in one command. There must be at least one, because Redis refuses HMGET
// without a field.
Error RunQueue::cases(const std::vector<std::size_t>& positions, std::vector<std::optional<std::string>>& xml,
                      RedisLink::Clock::time_point deadline) {
  xml.clear();
  const std::string results = key("results");
  std::vector<std::string> texts;
  texts.reserve(positions.size());
  for (const std::size_t position : positions) {
    texts.push_back(std::to_string(position));
  }
  std::vector<std::string_view> args{"HMGET", results};
  args.insert(args.end(), texts.begin(), texts.end());
  RedisReply reply;
  if (Error err = link_.command(args, reply, deadline)) {
    return err;
  }
  // The sizes must agree, since a case is matched to its position by index alone.
  if (reply.kind != RedisReply::Kind::array || reply.elements.size() != positions.size()) {
    return unexpected("a read of results");
  }
  for (RedisReply& element : reply.elements) {
    if (element.kind == RedisReply::Kind::string) {
      xml.emplace_back(std::move(element.text));
    } else {
      // A nil becomes an empty optional, which keeps the places aligned and differs from a
      // recorded case whose text is empty.
      xml.emplace_back();
    }
  }
  return std::nullopt;
}

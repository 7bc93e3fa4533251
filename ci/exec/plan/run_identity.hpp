#pragma once

// What run a shard belongs to, as its JUnit file says it in the suite's
// properties: the run's id, the shard, the size and digest of the whole
// list of names, the driver's flags and the digest of the timings that
// split it. The shards of one run say the same but for the shard, so that
// a gate can tell a run's files from another's and check them against its
// own list.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "step_options.hpp"

using Properties = std::vector<std::pair<std::string, std::string>>;

struct RunIdentity {
  std::string runId;  // empty when the run has none
  Shard shard;
  std::size_t names = 0;
  std::string listDigest;
  std::string flags;                   // the driver's flag word, such as "001"
  std::string timingsDigest = "none";  // of the times that split the names; none: by position
};

// The names of the properties.
inline constexpr std::string_view runIdProperty = "run-id";
inline constexpr std::string_view shardProperty = "shard";
inline constexpr std::string_view namesProperty = "names";
inline constexpr std::string_view listDigestProperty = "list-digest";
inline constexpr std::string_view flagsProperty = "flags";
inline constexpr std::string_view timingsDigestProperty = "timings-digest";
inline constexpr std::string_view versionProperty = "version";
// A whole run's file, which a gate merged from the shards', says how many
// it merged in place of a shard.
inline constexpr std::string_view shardsProperty = "shards";

// The run's id: `given`, else what the CI system says in the environment:
// $CI_PIPELINE_ID, else $GITHUB_RUN_ID.$GITHUB_RUN_ATTEMPT; else none.
std::string runIdOf(const std::optional<std::string>& given);

// SHA-256 of the names in order, each after its length, so that no two
// lists share one; none when libcrypto fails.
std::optional<std::string> listDigest(const std::vector<std::string>& names);

// SHA-256 of the times by name, each name after its length and each time
// as written with nine significant digits; none when libcrypto fails.
std::optional<std::string> timingsDigest(const std::map<std::string, double>& times);

// The identity as the suite's properties, in order; the run's id only
// when there is one.
Properties propertiesOf(const RunIdentity& identity);

// The value of the property `name`, or null.
const std::string* propertyIn(const Properties& properties, std::string_view name);

// Reads an identity from a suite's properties; false unless they hold a
// shard, the count and digest of the names and the flags.
bool readIdentity(const Properties& properties, RunIdentity& identity);

/*
 * Works out what a run is called and what it covers, and carries that through a JUnit file as text
 * properties. runIdOf and the two digest functions yield parts of a RunIdentity, propertiesOf
 * writes it out, and readIdentity takes it back by way of propertyIn. Writer and reader must
 * change together; the version alone is written but not read back.
 */
#include "run_identity.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "sha256.hpp"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string runIdOf(const std::optional<std::string>& given) {
  if (given) {
    return *given;
  }
  if (std::string pipeline = environment("CI_PIPELINE_ID"); !pipeline.empty()) {
    return pipeline;
  }
  std::string run = environment("GITHUB_RUN_ID");
  const std::string attempt = environment("GITHUB_RUN_ATTEMPT");
  // GitHub keeps the run id when a run is started again, so the attempt tells the tries apart: id
  // 81 and attempt 2 give "81.2". Without an attempt the id stands alone; without an id the result
  // is empty.
  if (!run.empty() && !attempt.empty()) {
    run += "." + attempt;
  }
  return run;
}

std::optional<std::string> listDigest(const std::vector<std::string>& names) {
  Sha256 digest;
  for (const std::string& name : names) {
    digest.addPiece(name);
  }
  return digest.hex();
}

std::optional<std::string> timingsDigest(const std::map<std::string, double>& times) {
  Sha256 digest;
  for (const auto& [name, seconds] : times) {
    std::array<char, 32> text{};
    const int length = std::snprintf(text.data(), text.size(), "%.9g", seconds);
    digest.addPiece(name);
    // snprintf gives a negative length when it fails; max turns that into an empty piece, not a
    // huge size_t.
    digest.addPiece({text.data(), static_cast<std::size_t>(std::max(length, 0))});
  }
  return digest.hex();
}

Properties propertiesOf(const RunIdentity& identity) {
  Properties properties;
  if (!identity.runId.empty()) {
    properties.emplace_back(runIdProperty, identity.runId);
  }
  properties.emplace_back(shardProperty,
                          std::to_string(identity.shard.index) + "/" + std::to_string(identity.shard.count));
  properties.emplace_back(namesProperty, std::to_string(identity.names));
  properties.emplace_back(listDigestProperty, identity.listDigest);
  properties.emplace_back(flagsProperty, identity.flags);
  properties.emplace_back(timingsDigestProperty, identity.timingsDigest);
  properties.emplace_back(versionProperty, stepVersion());
  return properties;
}

const std::string* propertyIn(const Properties& properties, std::string_view name) {
  const auto found =
      std::find_if(properties.begin(), properties.end(), [name](const auto& p) { return p.first == name; });
  return found != properties.end() ? &found->second : nullptr;
}

bool readIdentity(const Properties& properties, RunIdentity& identity) {
  const std::string* shard = propertyIn(properties, shardProperty);
  const std::string* names = propertyIn(properties, namesProperty);
  const std::string* digest = propertyIn(properties, listDigestProperty);
  const std::string* flags = propertyIn(properties, flagsProperty);
  // A set result from readShard is an error, so it counts as failure here. from_chars must stop at
  // the very end, which refuses "12x"; an empty text would pass that test and has its own. On
  // false, identity.shard may already be overwritten.
  if (shard == nullptr || names == nullptr || digest == nullptr || flags == nullptr ||
      readShard(*shard, identity.shard) ||
      std::from_chars(names->data(), names->data() + names->size(), identity.names).ptr !=
          names->data() + names->size() ||
      names->empty()) {
    return false;
  }
  const std::string* runId = propertyIn(properties, runIdProperty);
  const std::string* timings = propertyIn(properties, timingsDigestProperty);
  // propertiesOf leaves an empty run id out, so its absence reads back as empty.
  identity.runId = runId != nullptr ? *runId : "";
  identity.listDigest = *digest;
  identity.flags = *flags;
  identity.timingsDigest = timings != nullptr ? *timings : "none";
  return true;
}

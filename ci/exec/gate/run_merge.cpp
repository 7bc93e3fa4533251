/*
 * Reads the shards' JUnit files one after another, copies their cases into one merged document and
 * gathers what the verdict on the whole run needs. Each file is streamed tag by tag; when a case
 * closes it is counted and, if it is a test of the list, its name is turned into a position there
 * and marked with the shard that ran it. The closing step must come after the last file, since
 * only then is it known which names ran nowhere. Trouble is gathered as problem lines, not
 * returned.
 */
#include "run_merge.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "case_names.hpp"
#include "escape.hpp"
#include "fd.hpp"
#include "junit_reader.hpp"
#include "numbers.hpp"
#include "verdict.hpp"

namespace {

// The lines said of each kind of misplaced test, before "and N more".
constexpr std::size_t linesOfAKind = 20;

// A skipped case whose message starts with this counts as not run; one skipped for another reason
// is listed among the tests that did not pass.
constexpr std::string_view notRunPrefix = "not run: ";

std::string valueOf(const JunitReader::Tag& tag, std::string_view name) {
  const std::string* value = tag.attribute(name);
  return value != nullptr ? *value : std::string();
}

// A reason as a file says it: shown as the step shows reasons, which is
// undone, so that the closing lines show it once; cut as the step cuts
// reasons.
std::string reasonOf(const JunitReader::Tag& tag) { return capped(unshown(valueOf(tag, "message"))); }

// Appends `tag` as XML again; a start tag named `renamed` where one is
// given.
void appendTag(std::string& xml, const JunitReader::Tag& tag, const std::string* renamed) {
  // An end tag has only `closes` set, a start tag only `opens`, and an empty element such as
  // <skipped/> both.
  if (!tag.opens) {
    xml += "</" + tag.name + ">";
    return;
  }
  xml += "<" + tag.name;
  for (const auto& [attribute, value] : tag.attributes) {
    xml += " " + attribute + "=\"";
    appendXmlAgain(xml, renamed != nullptr && attribute == "name" ? *renamed : value, true);
    xml += "\"";
  }
  xml += tag.closes ? "/>" : ">";
}

// How much of the merged document is gathered before it goes out.
constexpr std::size_t gathered = std::size_t{64} << 10U;

}  // namespace

CasePositions::CasePositions(const std::vector<std::string>& names) : names_(names) {
  const CaseNames caseNames(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string key = junitKey(caseNames.nameAt(i, names[i]));
    if (key != names[i]) {
      // Only names that JUnit spells differently are stored. Positions are added in rising order,
      // which the binary search in keyAt relies on.
      renamed_.emplace_back(static_cast<std::uint32_t>(i), std::move(key));
    }
  }
  order_.resize(names.size());
  for (std::size_t i = 0; i < order_.size(); ++i) {
    order_[i] = static_cast<std::uint32_t>(i);
  }
  // The comparison goes through keyAt, so `renamed_` has to be complete before this sort.
  std::sort(order_.begin(), order_.end(),
            [this](std::uint32_t a, std::uint32_t b) { return keyAt(a) < keyAt(b); });
}

std::string_view CasePositions::keyAt(std::uint32_t position) const {
  const auto found = std::lower_bound(renamed_.begin(), renamed_.end(), position,
                                      [](const auto& entry, std::uint32_t p) { return entry.first < p; });
  return found != renamed_.end() && found->first == position ? std::string_view(found->second)
                                                             : std::string_view(names_[position]);
}

// Searches with the same keyAt order that sorted `order_`; a key that is not in the list gives
// none.
std::optional<std::size_t> CasePositions::find(std::string_view key) const {
  const auto found = std::lower_bound(order_.begin(), order_.end(), key,
                                      [this](std::uint32_t p, std::string_view k) { return keyAt(p) < k; });
  if (found == order_.end() || keyAt(*found) != key) {
    return std::nullopt;
  }
  return *found;
}

// A case as read from a shard's file.
struct RunMerge::Case {
  std::string classname;
  std::string name;
  double seconds = 0;
  // A case without a failure, error or skipped element has passed, so this is also the starting
  // value.
  Outcome outcome = Outcome::passed;
  std::string message;  // of its failure, error or skipped
  std::size_t reruns = 0;
  std::string lastRerun;  // the message of the last try, which decided
  std::size_t flakyTries = 0;
  std::string firstFlaky;  // why its first try failed
  bool leaky = false;
};

// A 0 in `ranIn_` means that no shard has run the name yet, which works only while shard indexes
// start at 1.
RunMerge::RunMerge(const std::vector<std::string>& names, JunitStream* out)
    : names_(names), positions_(names), out_(out), ranIn_(names.size(), 0) {
  results_.leakText = "it exited, and helpers it left still held its output; they were ended";
}

void RunMerge::add(const ShardFile& file, StopCheck stopped) {
  const Shard& shard = file.identity.shard;
  const std::string name = shown(file.path) + " (" + shardName(shard) + ")";
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging the
  // gate.
  const Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    problems_.push_back({1, name + ": " + systemReason(errno)});
    return;
  }
  // The shard's identity was read earlier through the same path. A file renamed over it since then
  // has another inode, and its cases must not be counted for this shard.
  if (info.st_dev != file.device || info.st_ino != file.inode) {
    problems_.push_back({1, name + ": another file took its place while the gate read"});
    return;
  }
  JunitReader reader(fd.get(), stopped);
  JunitReader::Tag tag;
  Case testcase;
  bool inCase = false;
  std::size_t caseDepth = 0;
  std::vector<std::string> inside;  // the elements open in the case, as written
  std::string xml;                  // what is to go out next
  const auto flush = [this, &xml](bool all) {
    if (out_ != nullptr && (all || xml.size() >= gathered)) {
      out_->addXml(xml);
      xml.clear();
    }
  };
  // The case's text goes out as the file has it, as XML again, and a piece
  // at a time, so that no case is held whole.
  // A piece of text may end inside a character, whose rest starts the next.
  std::string pending;
  reader.readText([this, &inCase, &xml, &flush, &pending](std::string_view text) {
    if (inCase && out_ != nullptr) {
      std::string joined;
      if (!pending.empty()) {
        joined = pending;
        joined += text;
        text = joined;
      }
      // If a piece ends after the first byte of a two-byte character, that byte waits in `pending`
      // and is put before the next piece, so that the escaping sees whole characters.
      const std::size_t tail = incompleteTail(text);
      appendXmlAgain(xml, text.substr(0, text.size() - tail), false);
      pending.assign(text.substr(text.size() - tail));
      flush(false);
    }
  });
  const auto ended = [&] {
    xml += "\n";
    inCase = false;
    decided(testcase, shard, file.path);
    flush(true);
  };
  while (reader.next(tag)) {
    // A tag has come, so no further text can complete these bytes; they go out before the tag to
    // keep the document's order.
    if (!pending.empty()) {
      appendXmlAgain(xml, pending, false);
      pending.clear();
    }
    if (!inCase) {
      if (!tag.opens || tag.name != "testcase") {
        continue;
      }
      testcase = Case();
      testcase.classname = valueOf(tag, "classname");
      testcase.name = valueOf(tag, "name");
      testcase.seconds = secondsIn(tag.attribute("time"));
      // The shards' own cases are one per shard: each is told apart by it.
      const std::string renamed = testcase.name + " (" + shardName(shard) + ")";
      appendTag(xml, tag, testcase.classname != "ci" ? &renamed : nullptr);
      inCase = !tag.closes;
      // The depth with the case itself open; its end tag and its direct children are recognised by
      // it.
      caseDepth = reader.depth();
      inside.clear();
      if (!inCase) {
        ended();
      }
      continue;
    }
    // With a case at depth 3, its own end tag leaves depth 2. A nested element that is also called
    // testcase leaves a greater depth and does not end the case.
    if (tag.closes && !tag.opens && tag.name == "testcase" && reader.depth() + 1 == caseDepth) {
      appendTag(xml, tag, nullptr);
      ended();
      continue;
    }
    appendTag(xml, tag, nullptr);
    if (tag.opens && !tag.closes) {
      inside.push_back(tag.name);
    } else if (tag.closes && !tag.opens && !inside.empty()) {
      inside.pop_back();
    }
    // For a case at depth 3, a direct child <failure> leaves depth 4 and an empty <failure/>
    // leaves 3. Deeper elements cannot change the outcome.
    const bool child = tag.opens && reader.depth() == caseDepth + (tag.closes ? 0 : 1);
    if (child && (tag.name == "failure" || tag.name == "error" || tag.name == "skipped") &&
        testcase.outcome == Outcome::passed) {
      testcase.outcome = tag.name == "failure" ? Outcome::failed
                         : tag.name == "error" ? Outcome::error
                                               : Outcome::skipped;
      testcase.message = reasonOf(tag);
    } else if (child && tag.name == "rerunFailure") {
      ++testcase.reruns;
      testcase.lastRerun = reasonOf(tag);
    } else if (child && tag.name == "flakyFailure") {
      // Only the first flaky try gives its reason; later ones just raise the count.
      if (testcase.flakyTries++ == 0) {
        testcase.firstFlaky = reasonOf(tag);
      }
    } else if (tag.opens && tag.name == "property" && valueOf(tag, "name") == "leaky" &&
               valueOf(tag, "value") == "true") {
      testcase.leaky = true;
    }
  }
  if (reader.error()) {
    // A case cut short is closed, so that the merged document stays whole.
    if (inCase) {
      // Closes the innermost element first: with a and then b open, </b></a> is written. The case
      // still counts with what was read of it, and the problem added below keeps the run from
      // passing.
      for (std::size_t open = inside.size(); open-- > 0;) {
        xml += "</" + inside[open] + ">";
      }
      xml += "</testcase>";
      ended();
    }
    problems_.push_back({1, name + ": it breaks off: " + *reader.error()});
  }
}

// Counts a finished case and sorts it by class name. The record counts take in every case, as the
// merged file holds them all, while the results leave out the shards' own "ci.step" cases and
// classes not known here.
void RunMerge::decided(const Case& testcase, const Shard& shard, const std::string& path) {
  recordCounts_.add(testcase.outcome);
  recordCounts_.seconds += testcase.seconds;
  if (testcase.classname == "ci.step") {
    if (testcase.outcome == Outcome::failed || testcase.outcome == Outcome::error) {
      runFailures_.push_back(shardName(shard) + " failed as a run: " + shown(testcase.message));
    }
    return;
  }
  // After reruns the last try's message stands for the case, not that of its first failure.
  const Verdict verdict{testcase.outcome, testcase.reruns > 0 ? testcase.lastRerun : testcase.message, {}};
  // Shards whose updates passed, failed and failed again leave the second shard's verdict: a
  // passed or skipped one is replaced by the next, a failed one stays.
  if (testcase.classname == "ci.update") {
    results_.counts.add(testcase.outcome);
    // The first update that did not pass is the run's.
    if (!updateSeen_ || results_.update.outcome == Outcome::passed ||
        results_.update.outcome == Outcome::skipped) {
      results_.update = verdict;
    }
    updateSeen_ = true;
    return;
  }
  if (testcase.classname != "ci") {
    return;
  }
  const std::optional<std::size_t> position = positions_.find(testcase.name);
  if (!position) {
    misplacedLine(unknown_, shardName(shard) + " (" + shown(path) + ") ran " + nameShown(testcase.name) +
                                ", which is not in the list");
    return;
  }
  // A name that already ran elsewhere is reported, yet its case is still counted below, so the
  // totals cover both runs.
  place(*position, shard);
  results_.counts.add(testcase.outcome);
  results_.counts.seconds += testcase.seconds;
  results_.noteTime(testcase.seconds, *position);
  if (testcase.leaky) {
    results_.leaky.push_back(*position);
  }
  if (testcase.outcome == Outcome::passed) {
    ++results_.passed;
    if (testcase.flakyTries > 0) {
      // The try that passed comes on top of the flaky ones: one flaky failure makes two tries.
      results_.flaky.push_back({*position, testcase.flakyTries + 1, testcase.firstFlaky, testcase.seconds});
    }
  } else if (testcase.outcome == Outcome::skipped && testcase.message.starts_with(notRunPrefix)) {
    unrun_.push_back(static_cast<std::uint32_t>(*position));
    const std::string cause = testcase.message.substr(notRunPrefix.size());
    // One stop usually leaves many tests unrun for the same cause, so each different cause is kept
    // once, in the order met.
    if (std::find(causes_.begin(), causes_.end(), cause) == causes_.end()) {
      causes_.push_back(cause);
    }
  } else {
    // The first try comes on top of the reruns: two rerun failures make three tries.
    results_.notPassed.push_back({*position, verdict, testcase.seconds, testcase.reruns + 1});
  }
}

void RunMerge::misplacedLine(std::size_t& said, std::string line) {
  misplaced_ = true;
  // The count goes on past the limit, because finish needs the full number: of 25 lines, 20 are
  // kept and "and 5 more" follows.
  if (said++ < linesOfAKind) {
    problems_.push_back({1, std::move(line)});
  }
}

// The first shard stays recorded. A name that ran in shards 1, 2 and 3 therefore gives two lines,
// both naming shard 1, and counts twice.
void RunMerge::place(std::size_t position, const Shard& shard) {
  std::uint32_t& ran = ranIn_[position];
  if (ran == 0) {
    ran = static_cast<std::uint32_t>(shard.index);
    return;
  }
  misplacedLine(twice_, nameShown(names_[position]) + " ran in " + shardName({ran, shard.count}) +
                            " and in " + shardName(shard));
}

// Call it once, after the last add: an earlier call would report names that a later shard ran, and
// a second one would repeat its lines.
void RunMerge::finish() {
  std::size_t never = 0;
  for (std::size_t i = 0; i < ranIn_.size(); ++i) {
    if (ranIn_[i] == 0) {
      misplacedLine(never, nameShown(names_[i]) + " ran in no shard");
    }
  }
  for (const auto& [said, what] : {std::pair{twice_, "names that ran in two shards"},
                                   std::pair{unknown_, "names that are not in the list"},
                                   std::pair{never, "names that ran in no shard"}}) {
    if (said > linesOfAKind) {
      problems_.push_back({1, "and " + withCommas(said - linesOfAKind) + " more " + what});
    }
  }
  results_.sort();
  // Cases arrive shard by shard, so their positions are not in the order of the list until sorted.
  std::sort(unrun_.begin(), unrun_.end());
}

std::string RunMerge::cause() const {
  std::string joined;
  for (const std::string& cause : causes_) {
    joined += (joined.empty() ? "" : "; ") + cause;
  }
  return joined;
}

std::vector<std::size_t> RunMerge::unrun() const { return {unrun_.begin(), unrun_.end()}; }

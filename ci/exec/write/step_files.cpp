/*
 * Takes the step's output files from their options to their final content. The calls go in order:
 * openStepFiles before the tests, startJunit once the number of cases is known, then writeMarkdown
 * and last publishJunit, which may still append a failure note to the summary. An output that was
 * not asked for is passed over as a success. Failures before the run come back as an error, later
 * ones as a note in the closing and a false result.
 */
#include "step_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "error.hpp"
#include "escape.hpp"
#include "markdown.hpp"
#include "report_line.hpp"

namespace {

// A file to write: its option, its path and where it is.
struct Named {
  const char* option;
  const char* what;
  // A reference into the options, which must outlive this entry.
  const std::optional<std::string>& path;
  // Stays empty while the path is not set, so the path is tested before this is used.
  FileTarget target;
};

// The standard stream, 1 or 2, that already writes the file `target`, or 0.
int writtenByStandardStream(const FileTarget& target) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat info {};
    // A target that does not exist yet carries its folder's device and inode, so only an existing
    // one can be compared. A closed stream fails fstat and is passed over, as is a pipe or a
    // terminal.
    if (target.exists && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == target.device &&
        info.st_ino == target.inode) {
      return fd;
    }
  }
  return 0;
}

}  // namespace

Error openStepFiles(const StepOptions& options, const SuiteOrigin& origin, StepFiles& files) {
  // The order matters: the opens below pick their targets by position, 0 for the report, 1 for the
  // JUnit file and 2 for the summary.
  std::array<Named, 3> named{{{"--report", "the report", options.report, {}},
                              {"--junit", "the JUnit XML", options.junit, {}},
                              {"--markdown", "the Markdown summary", options.markdown, {}}}};
  for (Named& file : named) {
    if (file.path) {
      if (Error err = findTarget(*file.path, file.target)) {
        return "cannot write " + std::string(file.what) + " " + shown(*file.path) + ": " + *err;
      }
      // Both would write it, each over the other's bytes.
      if (const int fd = writtenByStandardStream(file.target)) {
        return std::string(file.option) + " " + shown(*file.path) + " is the file that standard " +
               (fd == STDOUT_FILENO ? "output" : "error") + " writes";
      }
    }
  }
  // Compares each pair once, before anything is opened: opening the report empties it, so a
  // refusal here leaves the files as they were.
  for (std::size_t i = 0; i < named.size(); ++i) {
    for (std::size_t j = i + 1; j < named.size(); ++j) {
      if (named[i].path && named[j].path && sameFile(named[i].target, named[j].target)) {
        return std::string(named[i].option) + " " + shown(*named[i].path) + " and " + named[j].option + " " +
               shown(*named[j].path) + " are one file";
      }
    }
  }
  if (options.report) {
    if (Error err = openReport(named[0].target, files.report)) {
      return "cannot write the report " + shown(*options.report) + ": " + *err;
    }
  }
  if (options.markdown) {
    if (Error err = openAppended(named[2].target, files.markdown)) {
      return "cannot write the Markdown summary " + shown(*options.markdown) + ": " + *err;
    }
  }
  // Comes last, so that a report or summary that cannot be opened returns while the JUnit target
  // still holds what it held.
  if (options.junit) {
    if (Error err = files.junit.start(std::move(named[1].target), unfinishedDocument(origin))) {
      return "cannot write the JUnit XML " + shown(*options.junit) + ": " + *err;
    }
  }
  return std::nullopt;
}

Error startJunit(const StepOptions& options, std::size_t cases, SuiteOrigin origin, StepFiles& files) {
  if (!options.junit) {
    return std::nullopt;
  }
  // Needs the target that openStepFiles stored, and reads the origin before the stream below takes
  // it over.
  if (Error err = files.junit.mark(unfinishedDocument(origin))) {
    return "cannot write the JUnit XML " + shown(*options.junit) + ": " + *err;
  }
  // The stream writes to a descriptor that the JUnit file owns, so that file must stay open until
  // finish() has run.
  files.stream.emplace(files.junit.fd(), cases, std::move(origin));
  return std::nullopt;
}

bool writeMarkdown(const StepOptions& options, StepFiles& files, const RunResults& results,
                   Closing& closing) {
  if (!options.markdown) {
    return true;
  }
  // The section is complete before the write, so a note added on failure reaches the closing but
  // not this text.
  const std::string section = markdownSummary(results, closing);
  std::array<iovec, 1> piece{pieceOf(section)};
  if (const int errnum = writeFully(files.markdown.get(), piece)) {
    closing.notes.push_back("cannot write the Markdown summary " + shown(*options.markdown) + ": " +
                            systemReason(errnum));
    return false;
  }
  return true;
}

bool publishJunit(const StepOptions& options, StepFiles& files, const SuiteCounts& counts, Closing& closing) {
  // Without a stream the document was never started, and the target is left alone.
  if (!files.stream) {
    return true;
  }
  const int errnum = files.stream->finish(counts);
  // Publishes only after every write succeeded, so a partial document never takes the place of the
  // unfinished one.
  Error published = errnum == 0 ? files.junit.publish() : Error(systemReason(errnum));
  if (published) {
    files.junit.abandon();
    closing.notes.push_back("cannot write the JUnit XML " + shown(*options.junit) + ": " + *published);
    // The summary, written already, must not read as a run whose files are
    // whole.
    if (files.markdown) {
      // The last note is the one just added; the file was opened for appending, so it lands after
      // the section. A failure here changes nothing, as the result is false already.
      const std::string note = markdownText(closing.notes.back()) + "\n\n";
      std::array<iovec, 1> piece{pieceOf(note)};
      (void)writeFully(files.markdown.get(), piece);
    }
    return false;
  }
  closing.written.push_back("the JUnit XML is in " + shown(*options.junit));
  return true;
}

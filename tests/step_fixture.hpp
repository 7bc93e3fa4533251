#pragma once

// What the tests of the built CI step share: a fixture that runs it in the
// driver's temporary tree, and its JUnit XML as a real consumer reads it.

#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "stop_fixture.hpp"
#include "support.hpp"

// A test script whose verdict the test's name chooses.
inline constexpr const char* verdictScript =
    "case \"$2\" in\n"
    "*#okay) echo okay ;;\n"
    "*#tab) printf 'ok\\tfine\\n' ;;\n"
    "*#bare) printf ok ;;\n"
    "*#crlf) printf 'ok\\r\\n' ;;\n"
    "*#silent) ;;\n"
    "*#newline) printf '\\nok\\n' ;;\n"
    "*#exit1) echo ok; exit 1 ;;\n"
    "*#exit2) exit 2 ;;\n"
    "*#forge) printf 'ok\\ntestfail:ok forged\\n' ;;\n"
    "*#fail) printf 'FAIL\\r bad\\001\\n' ;;\n"
    "*#killed) kill -9 $$ ;;\n"
    "*#PASS) echo PASS ;;\n"
    "*) echo \"ok $2\" ;;\n"
    "esac\n";

class Step : public StopSignal {
 protected:
  [[nodiscard]] Finished step(const std::vector<std::string>& args, int stdoutFd = -1,
                              const Prepare& prepare = {}) const {
    return runProgram(STEP_PATH, args, env(bin().string()), tree(), stdoutFd, prepare);
  }
  [[nodiscard]] fs::path file(const std::string& name) const { return dir_.path() / name; }

  // The JUnit file `xml` as junitparser reads it (see read_junit.py), after
  // xmllint found it well formed; otherwise what they said.
  [[nodiscard]] std::string junitSeen(const fs::path& xml, const std::vector<std::string>& flags = {}) const {
    std::vector<std::string> args{READ_JUNIT, xml.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    const Finished read = runProgram(systemPython(), args, {"PATH=/usr/bin:/bin"}, dir_.path());
    return exitedWith(read, 0) ? read.out : "read_junit.py failed: " + read.err;
  }
};

// The closing lines with the run's time, which varies, as "T".
inline std::string withoutTime(const std::string& lines) {
  static const std::regex time(" in [0-9.]+ s\n");
  return std::regex_replace(lines, time, " in T\n");
}

// Whether the JUnit readers are installed; the tests that need them skip
// without, and fail on CI.
inline bool junitReadersInstalled() {
  return !systemPython().empty() && ::access("/usr/bin/xmllint", X_OK) == 0 &&
         runProgram(systemPython(), {"-c", "import junitparser"}, {}, "/").status == 0;
}

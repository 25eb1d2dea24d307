// A helper program that a test runs as its child and speaks to line by line over the child's
// standard input and output: the Python helpers that start real peers and trackers.
//
// Every helper prints one readiness line first, "ready" and its fields separated by blanks
// (harness.report_ready in tests/system/harness.py), and ends when its standard input closes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenlit_test {

class ChildProcess {
  public:
    // Starts the program args[0] (a path) with args. A child that cannot start prints no
    // readiness line.
    explicit ChildProcess(const std::vector<std::string>& args);
    // Closes the child's input and gives it 15 seconds to end before it is killed.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The fields of the readiness line; nullopt when the first line is another or none comes
    // within `limit`.
    std::optional<std::vector<std::string>> waitReady(std::chrono::milliseconds limit);
    // The next line without its line break; "" when none comes within `limit` or the child's
    // output ends.
    std::string readLine(std::chrono::milliseconds limit);
    // Adds the line break. False when the child has gone.
    bool writeLine(const std::string& line);

  private:
    pid_t pid_ = -1;
    int input_ = -1;   // the child's standard input
    int output_ = -1;  // its standard output
    std::string buffered_;
};

// The command line that runs a Python helper of the tests with Debian's Python: `script` is
// its path below tests/ (e.g. "system/lt_seed.py").
std::vector<std::string> pythonHelper(const std::string& script, const std::vector<std::string>& args);

}  // namespace quenlit_test

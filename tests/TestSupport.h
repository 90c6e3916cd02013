// Small helpers shared by the tests.
#ifndef MESHWAVE_TEST_SUPPORT_H
#define MESHWAVE_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "Clock.h"

namespace testsupport {

// A fresh directory under /tmp, removed with its files when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Freezes the clock facility for the life of the object.
class ManualClock {
 public:
  explicit ManualClock(int64_t startUs = 1700000000LL * 1000000) { Clock::SetManual(startUs); }
  ~ManualClock() { Clock::SetSystem(); }
  void advanceMs(int64_t ms) { Clock::AdvanceMs(ms); }
};

// Result of running a program to its end.
struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, standard input from `input`, and waits at
// most `timeoutMs` (the child is killed after that, status then 128 + 9).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         int timeoutMs = 30000);

// Path of a program built in this tree.
std::string BuiltProgram(const std::string& relative);

}  // namespace testsupport

#endif

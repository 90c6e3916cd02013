// Small helpers shared by the tests.
#ifndef MESHWAVE_TEST_SUPPORT_H
#define MESHWAVE_TEST_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "TimeFactor.h"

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

// Whether `mutex` is held, by any thread this one included: a normal mutex
// refuses a second lock even to its owner, so a failed try means held; a
// free one is given back at once.
inline bool IsHeld(std::mutex& mutex) {
  if (!mutex.try_lock()) return true;
  mutex.unlock();
  return false;
}

// The names in a directory, "." and ".." aside, in the order listed; none
// when it cannot be listed.
std::vector<std::string> FilesIn(const std::string& dir);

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

// What a child does to itself between fork and exec (drop its privileges,
// filter its system calls); false ends it with status 126 before the program
// runs. It runs in a forked copy of a program with threads: only system
// calls, no allocation.
using InChild = bool (*)();

// Runs argv[0] with the arguments, standard input from `input`, and waits at
// most `timeoutMs`, scaled (the child is killed after that, status then
// 128 + 9).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         int timeoutMs = 30000, InChild inChild = nullptr);

// A program started in the background, for tests that talk to it or signal it
// while it runs. Its standard input gets `input` and is then closed; its standard output and
// error are collected as they arrive. The destructor kills a child that is
// still running and reaps it.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts argv[0] with the arguments (after `inChild`, when given); false
  // when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& input = "", InChild inChild = nullptr);
  pid_t pid() const { return pid_; }
  // Sends a signal to the child; false when there is no running child.
  bool Signal(int sig);
  // Standard output collected so far.
  std::string OutputSoFar();
  // Waits up to `timeoutMs` (scaled) for the child to end by itself. When it has not
  // ended by then it is killed (status 128 + 9). Returns the exit status and
  // everything the child wrote.
  ProcessResult Wait(int timeoutMs = 30000);

 private:
  void Collect();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_, err_;
  ProcessResult result_;
};

// A UDP port between `low` and `high` that nothing is bound to right now
// (chosen by the system, so parallel tests rarely pick the same); 0 when none
// was found.
uint16_t FreeUdpPort(uint16_t low = 19800, uint16_t high = 60000);

// One record of the log ring.
struct LoggedRecord {
  int category;
  int level;
  std::string text;   // as many bytes as the length byte says
  bool wellFormed;    // passes the viewer's record check (IsValidRecord)
};

// The records of a log ring of `size` bytes from offset `from` up to the
// write offset `to`, going round to the start where the writer wrapped.
std::vector<LoggedRecord> RingRecords(const uint8_t* ring, int32_t size, int32_t from, int32_t to);

// The records this process writes to its log ring while the object lives,
// read back from the shared segment.
class LogCapture {
 public:
  LogCapture();
  std::vector<LoggedRecord> Records() const;
  std::vector<std::string> Texts() const;
  // All texts one after the other.
  std::string All() const;
  // Records whose text is exactly `text`.
  int Count(const std::string& text) const;

 private:
  int32_t start_ = 0;
};

// In a child (InChild): from now on the system call `nr` fails with `error`
// in this process and the programs it executes (a seccomp filter).
bool FailSystemCall(long nr, int error);

// Moves this process into a network namespace of its own with only loopback
// up, so that code which looks for a default gateway finds none and nothing a
// test starts can reach another host. Call it before any thread starts.
// False (nothing changed) without the privilege. Every test program's main
// calls it once.
bool EnterPrivateNetwork();
// Whether this process runs in such a namespace.
bool InPrivateNetwork();

// Whether the tests run under CI (CI=true), which runs them as root.
bool UnderCI();

// Ends the current test for want of root (`reason` says what needs it): a
// skip, except under CI=true, where it is a failure, so that a CI that runs
// without root cannot go green while running none of these tests.
#define SKIP_WITHOUT_ROOT(reason)                               \
  do {                                                          \
    if (testsupport::UnderCI())                                 \
      GTEST_FAIL() << "needs root (and CI runs as root): " << reason; \
    else                                                        \
      GTEST_SKIP() << "needs root: " << reason;                 \
  } while (0)

// Ends the current test when the process could not leave the host's
// network: a client it builds would send its index and gateway look-ups out.
#define SKIP_UNLESS_PRIVATE_NETWORK()                                                 \
  do {                                                                                \
    if (!testsupport::InPrivateNetwork())                                             \
      SKIP_WITHOUT_ROOT("a client is only built in a network namespace of its own"); \
  } while (0)

// Moves this process into a mount namespace of its own with fresh tmpfs on
// /tmp and /run, so that what a test, or a program it starts, writes at fixed
// places there (meshwave32's log directory, its ring's key file, its peer
// list) never reaches the host's. Call it before any TempDir is made. False
// without the privilege.
bool EnterPrivateTmpAndRun();

// Path of a program built in this tree.
std::string BuiltProgram(const std::string& relative);

// Path of a system program (found on PATH, then in /usr/sbin and /sbin, where
// "ip" lives); "" when there is none.
std::string SystemProgram(const std::string& name);

}  // namespace testsupport

#endif

// Test tooling: a name server on 127.0.0.1:53 of the test program's own
// network namespace, with the resolver of the test program (and of the
// programs it starts) pointed at it alone inside the program's own mount
// namespace. Nothing here touches the host's resolver configuration.
//
// The stand-in answers A queries: with an address for the names it was told
// to answer, held back until released for one name, and for every other
// name either "no such name" at once or nothing ever (a name server that
// reads every query and never answers). It counts the queries by name. When
// it goes it answers "no such name" to every query still unanswered, so that
// no look-up outlives the test that made it.
//
// Threads: the stand-in serves on a thread of its own; its operations may be
// called from any thread.
#ifndef MESHWAVE_TESTS_NAMESERVERSTANDIN_H
#define MESHWAVE_TESTS_NAMESERVERSTANDIN_H

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Points this process's resolver at 127.0.0.1 alone (one attempt, a 30 s
// time-out, so that a query held back stays unanswered for a whole test)
// and gives it a hosts file of its own with `hostsLines` after the line for
// localhost. Enters the private /tmp and /run of EnterPrivateTmpAndRun first.
// Call it once, before any TempDir is made; false without the privilege.
bool UsePrivateResolver(const std::string& hostsLines = "");
// Replaces the lines after localhost in the private hosts file (in place:
// programs already running see the change at their next look-up).
bool WritePrivateHosts(const std::string& hostsLines);

// UsePrivateResolver before the first test of a program that adds it
// (::testing::AddGlobalTestEnvironment); `ok` tells whether it worked.
class PrivateResolver : public ::testing::Environment {
 public:
  void SetUp() override { ok = UsePrivateResolver(); }
  static bool ok;
};

class NameServerStandIn {
 public:
  enum class Unknown { kNoSuchName, kSilent };

  // What names without an answer get: "no such name" at once, or silence.
  explicit NameServerStandIn(Unknown unknown = Unknown::kNoSuchName);
  ~NameServerStandIn();
  NameServerStandIn(const NameServerStandIn&) = delete;
  NameServerStandIn& operator=(const NameServerStandIn&) = delete;

  // False when port 53 of 127.0.0.1 could not be bound.
  bool bound() const { return bound_; }
  // Answers every query for `name` with `address` from now on.
  void Answer(const std::string& name, const std::string& address);
  // Holds the first query for `name` back until Release.
  void Hold(const std::string& name);
  bool HeldQueryArrived() const { return heldArrived_.load(); }
  // Answers the held query (now or when it comes) with `address`.
  void Release(const char* address);
  // Queries received for `name` so far.
  int Queries(const std::string& name);
  // Waits (at most 20 s, scaled) until a query for `name` has come.
  bool WaitForQuery(const std::string& name);

 private:
  void Serve();
  void Handle(const std::vector<uint8_t>& query, const sockaddr_in& from);
  // The question's name as dotted text.
  static std::string Name(const std::vector<uint8_t>& query);
  // The answer: one A record with `address`, or "no such name" for null.
  void Reply(const std::vector<uint8_t>& query, const sockaddr_in& to, const char* address);

  const Unknown unknown_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> heldArrived_{false};
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> queries_;
  std::string held_;
  bool released_ = false;
  std::string releasedAddress_;
  std::vector<uint8_t> heldQuery_;
  sockaddr_in heldFrom_{};
  // Queries left unanswered in silence (at most kMaxUnanswered are kept).
  static constexpr size_t kMaxUnanswered = 256;
  std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> unanswered_;
  std::thread thread_;
};

}  // namespace testsupport

#endif  // MESHWAVE_TESTS_NAMESERVERSTANDIN_H

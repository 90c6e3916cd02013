// The IPv4 address of a host name, looked up on a helper thread of its own,
// so that whoever waits for it decides how long it waits and can stop
// waiting at once.
//
// The system's resolver cannot be interrupted: a name server that never
// answers holds getaddrinfo for its whole time-out, which the resolver's
// configuration may stretch to minutes. So the look-up runs on a detached
// helper that owns everything it touches. The HostLookup may go at any
// time; a helper still waiting then ends alone, later, and frees what is
// left. At most kMaxUnderWay helpers run at once in the process: a look-up
// beyond that fails at once (EAGAIN), so a resolver that hangs cannot make
// threads pile up.
//
// A dotted IPv4 address is taken as it is, at once, without a helper.
//
// Threads: a HostLookup belongs to the thread that made it; its helper
// touches only the state the two share.
#ifndef MESHWAVE_HOSTLOOKUP_H
#define MESHWAVE_HOSTLOOKUP_H

#include <cstdint>
#include <memory>
#include <string>

class HostLookup {
 public:
  static constexpr int kMaxUnderWay = 8;

  // Starts looking up `host`.
  explicit HostLookup(const std::string& host);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Becomes readable when the look-up ends; -1 when it ended in the
  // constructor already.
  int ReadyFd() const;
  bool Done() const;
  // Once Done(): the address (network byte order), or 0 with Error() set to
  // a system error number (ENOENT: no such name; EAGAIN: try again later).
  uint32_t Address() const;
  int Error() const;

  // Helpers still running in the process.
  static int UnderWay();

 private:
  struct Shared;
  static void Run(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> m_pShared;
};

#endif  // MESHWAVE_HOSTLOOKUP_H

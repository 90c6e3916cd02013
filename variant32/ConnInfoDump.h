// The peer-list dump of meshwave32: signal 51 asks for the file
// "/tmp/stun_conn_info" to be rewritten with one line per peer of every
// group:
//   <GroupName:g, UserName:u>: Internal:<virtual IP>, External:<ip>/<port>, ConntionStatus:direct_conn|transfer
// groups in name order, peers in user-name order.
//
// The peer tables change on the loop thread under the client mutex, so the
// signal handler (DumpConnInfo) only records the request in an atomic flag.
// A ConnInfoDumper arms a short periodic timer in the client's timer heap;
// its callback runs on the loop thread with the client mutex held and makes
// the dump when a request is waiting.
#ifndef MESHWAVE_CONNINFODUMP_H
#define MESHWAVE_CONNINFODUMP_H

#include <cstdio>
#include <string>

#include "CStunBase.h"

struct TimerHandle;

constexpr int kConnInfoSignal = 51;
constexpr const char* kConnInfoFile = "/tmp/stun_conn_info";

// Handler of signal 51: records the request. Async-signal-safe.
void DumpConnInfo(int sig);
// True, once, when a request was recorded since the last call.
bool TakeConnInfoRequest();

// Writes the line of every peer of every group to `out`.
void WriteConnInfo(FILE* out, const CStunBase::StunNodeMaps& groups);

class ConnInfoDumper {
 public:
  // How often the loop looks for a request, milliseconds.
  static constexpr int kCheckMs = 100;

  // Dumps the peer tables of `base` (not owned) into `path`.
  ConnInfoDumper(CStunBase* base, std::string path);

  // Arms the periodic check in base's timer heap. The caller holds base's
  // client mutex (or no loop runs yet); the dumper must outlive the heap's
  // timers, that is the client.
  TimerHandle* Install();
  // The check: dumps when a request is waiting. Loop thread, client mutex
  // held.
  void Check();
  // Rewrites the file now, without waiting, and only when it is a regular
  // file of the program's user with one link (never through a symbolic
  // link: the directory is /tmp). False when it cannot be opened or is
  // refused, either with a line in the log; nothing is written then.
  bool DumpNow();

 private:
  static void Check_CB(void* arg);
  // The line of a file that does not receive the list.
  void Refuse(const char* reason) const;

  CStunBase* m_pBase;
  std::string m_Path;
};

#endif  // MESHWAVE_CONNINFODUMP_H

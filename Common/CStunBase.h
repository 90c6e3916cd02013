// The base of the client engine: it owns the client configuration, the peer
// tables of every group, the timer heap, the descriptor event handler, the
// message handler, the message socket and the client mutex, ages peers that
// stop sending, and runs the program's one event loop.
//
// The derived client fills in the event handler, the message handler and the
// message socket after construction and decides, through otherActions, when
// the loop is to end.
//
// Threading: run() runs on the main thread. Every timer callback, every
// descriptor callback, both resend steps of the message socket and
// otherActions run there with m_Mutex held; the mutex is released only around
// the descriptor wait and between the steps. m_Mutex is not recursive: code
// on the loop thread never takes it again. The lookups, KickOut, TouchNode and
// AgeNodes take no lock: their callers hold m_Mutex. m_iStopFlag is atomic so
// that a signal handler may set it while the loop reads it without the mutex.
#ifndef MESHWAVE_CSTUNBASE_H
#define MESHWAVE_CSTUNBASE_H

#include <ace/INET_Addr.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "CClientConfigFile.h"
#include "HotPath.h"
#include "LogGateSchedule.h"
#include "MessageHandler.h"
#include "StunNode.h"

class CBiDirectionBuffer;
class CMessageSock;
class CTimerHeap;
class EventHandler;

class CStunBase : public IMessageSockOwner {
 public:
  typedef std::map<std::string, CStunNodeMap> StunNodeMaps;

  // Length of the descriptor-wait window of one pass, and the sleeps of a pass
  // that has no event handler or no configuration.
  static constexpr int kWindowMs = 100;
  static constexpr int kNoHandlerSleepMs = 100;
  static constexpr int kNoConfigSleepMs = 300;
  // Sends of a message to a peer before its destination is given up.
  static constexpr int kNodeMsgRetries = 30;

  // Reads the configuration at `configPath` (null or "" makes a configuration
  // whose error flag is set), makes the timer heap and arms node ageing. A
  // configuration error sets the stop flag, so run() returns at once.
  explicit CStunBase(const char* configPath);
  // Frees, of the owned objects still present, the timer heap (every timer
  // with it), the message socket, the message handler, the event handler and
  // the configuration, then the peer tables.
  ~CStunBase() override;
  CStunBase(const CStunBase&) = delete;
  CStunBase& operator=(const CStunBase&) = delete;

  // Asked once per pass under m_Mutex; a nonzero answer ends the loop.
  virtual int otherActions();
  // Sends `msg` (type letter `type`, 30 retries) to the public address of the
  // peer `user` of `group`; nothing when the peer is unknown or there is no
  // message socket. The result is dropped: failures surface through the
  // socket's send-failure callback.
  virtual void SendMessageToNode(CBiDirectionBuffer* msg, char type, const char* group, const char* user);
  // Logs the failed destination.
  virtual void onSendFailed(const ACE_INET_Addr& addr);
  // Takes over every received data packet (and releases it on every path).
  void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr& from) override = 0;

  // The loop: one pass after the other while the stop flag is 0.
  void run();
  // One pass: resend queued data-packet copies; for a window of 100 ms run the
  // due timers and wait for descriptors (at most until the next timer
  // deadline); retransmit pending reliable messages; ask otherActions.
  void run_event_once();
  // One wake of a pass's window: the timers due at `nowUs` under the mutex,
  // then one wait for descriptors (at most until the next timer deadline)
  // and the callbacks of the ready ones. Needs the event handler. Returns the
  // time (Clock:: microseconds) after the wake, the one reading of the clock
  // that the wake's callbacks shared (Clock::WakeScope).
  MW_PER_FRAME int64_t RunWake(int64_t nowUs);
  // Makes `handler` (owned) the loop's event handler; as each of its waits
  // ends, VXLOG's level gate is read afresh from the log segment's header
  // when LogGateSchedule says so.
  void SetEventHandler(EventHandler* handler);
  // Ends run() after the pass in progress; async-signal-safe.
  void SetStopFlag() { m_iStopFlag.store(1); }
  int GetStopFlag() const { return m_iStopFlag.load(); }

  // Node ageing, the periodic timer callback; `arg` is the object.
  static void AgeNodes(void* arg);
  // Removes `user` from `group`, logging it. Null names do nothing.
  void KickOut(const char* group, const char* user);
  // Removes `user` from the located group.
  void RemoveNode(StunNodeMaps::iterator group, const char* user);
  // Removes every node, in every group, with that public address and port.
  void KickOutByAddress(const char* ip, uint16_t port);
  // Gives the node its full life again; nothing when it is not there.
  void TouchNode(const char* group, const char* user);
  // The same for the first node, in map order, with that public address.
  void TouchNodeByAddress(const char* ip, uint16_t port);

  // 1 when the group and its node exist (node and table stored through the
  // out-pointers that are given; the table as soon as the group is found).
  int LookupNode(const char* group, const char* user, StunNode** node = nullptr, CStunNodeMap** table = nullptr);
  int LookupNode(const std::string& group, const std::string& user, StunNode** node = nullptr,
                 CStunNodeMap** table = nullptr);
  // 1 when `node` is given and the group holds a node with that virtual IP.
  int LookupNodeByIP(const char* group, const char* virtualIP, StunNode** node = nullptr);
  StunNode* GetStunNode(const char* group, const char* user);
  StunNode* GetStunNodeByIP(const char* group, const char* virtualIP);
  // The user name of the node with that virtual IP, or null.
  const char* GetNodeNameByIP(const char* group, const char* virtualIP, StunNode** node = nullptr);

  // Calls obj->onSendFailed(addr) for a non-null object.
  static void SendFailedCallback(void* obj, const ACE_INET_Addr& addr);

  // ---- State (read by the client engine and the console under m_Mutex) ----
  std::atomic<int> m_iStopFlag{0};
  CClientConfigFile* m_pConfig = nullptr;  // owned
  uint32_t m_MsgIdCounter = 0;
  MessageHandler* m_pMsgHandler = nullptr;  // owned; set by the derived class
  EventHandler* m_pEventHandler = nullptr;  // owned; the derived class sets it (SetEventHandler)
  CTimerHeap* m_pTimerHeap = nullptr;       // owned
  CMessageSock* m_pMSGSock = nullptr;       // owned; set by the derived class
  StunNodeMaps m_StunNodeMaps;              // group name -> its peers
  std::mutex m_Mutex;                       // the client mutex (not recursive)

 private:
  // The constructor's work after the configuration was read.
  void Construct(CClientConfigFile* config);
  // The event handler's wait-ended hook; `self` is the object.
  MW_PER_FRAME static void OnWaitEnded(void* self);
  // Refreshes the log level gate when it is due at `nowUs`.
  void RefreshLogGateWhenDue(int64_t nowUs);
  // One tick of node ageing.
  void AgeAllNodes();

  LogGateSchedule m_LogGate;
};

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

// Copies the part of `path` before its last backslash into `out` (at most
// len - 1 characters and a NUL), or makes `out` empty when there is none.
void GetPathBeforeBackslash(const char* path, char* out, int len);

#endif  // MESHWAVE_CSTUNBASE_H

// The client engine: one object per process, built by the runner and reached
// by other threads only through g_pStunClient.
//
// It adds to its base the login state (the status machine), the client's own
// view of itself (virtual address, public address, rank, server) and the
// periodic timers of the engine. CStunClient::Init builds the poll event
// handler, the message handler and the message socket, arms the timers, and
// ends in status svrquit, which starts the search for a relay server.
//
// Threading: construction, Init and destruction run on the main thread while
// no loop runs. Every other operation runs on the loop thread with the client
// mutex (m_Mutex of the base) held, or on another thread that takes it first.
// Stop() only sets an atomic flag and may be called from a signal handler.
#ifndef MESHWAVE_CSTUNCLIENT_H
#define MESHWAVE_CSTUNCLIENT_H

#include <sys/time.h>

#include <ace/INET_Addr.h>
#include <ace/Thread_Semaphore.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "CStunBase.h"
#include "CTimerHeap.h"
#include "ClientStatus.h"
#include "IPMaskPair.h"
#include "IStunClientOps.h"

class CIndexClient;
class CTapEventHandler;
class IPLinkPath;
struct TimerHandle;

// The relay server the client is logged in to. Only the address and port are
// used; the other fields keep their start values.
struct StunServerRecord {
  std::string m_IP;
  uint16_t m_Port = 0;
  std::string m_Name;
  std::string m_ID = "-1";
  std::string m_Text1;
  std::string m_Text2;
  // The server's path record goes here once path tests are in place.
  timeval m_Time1 = {0, 0};
  timeval m_Time2 = {0, 0};
  timeval m_Time3 = {0, 0};
  std::string m_Text3;
  int32_t m_iCounter = 0;
};

class CStunClient : public CStunBase, public IStunClientOps {
 public:
  // Periods of the engine's own timers, milliseconds.
  static constexpr int kIntroduceCheckMs = 5000;
  static constexpr int kPathTestMs = 1000;
  static constexpr int kRouteRefreshMs = 60000;
  static constexpr int kHeartBeatCheckMs = 5000;
  // Retry delays of the server search, milliseconds.
  static constexpr int kReLoginSoonMs = 10;
  static constexpr int kReLoginSameServerMs = 10000;
  static constexpr int kReLoginLongMs = 30000;
  static constexpr int kRestartSearchMs = 10000;
  static constexpr int kRestartSearchLongMs = 40000;
  static constexpr int kQueryStartRetryMs = 10000;
  // Every this many retry-arming index results, the long delay is used.
  static constexpr int kLongRetryEvery = 4;
  // Sends of a message to the server before it is given up.
  static constexpr int kServerMsgRetries = 30;
  // The relay rate limit's bucket after login, bits.
  static constexpr int kRateBufferBits = 40960;
  // Used when the server gives no usable heartbeat interval.
  static constexpr int kNoHeartBeatInterval = 268435455;
  // The version sent in Register, introductions, Hello and ContactAck.
  static constexpr const char* kClientVersion = "3.4.0";

  // Normal mode: the identity comes from the configuration file.
  explicit CStunClient(const char* configPath);
  // Test mode: the identity given here (the password in its stored form)
  // replaces that of the configuration file; empty or null texts count as "".
  CStunClient(const char* configPath, const char* group, const char* user, const char* storedPasswd);
  ~CStunClient() override;

  // The loop's stop test: -1 in the final statuses, else 0.
  int otherActions() override;
  // Ends the loop after its current pass; async-signal-safe.
  void Stop() { SetStopFlag(); }
  // Takes over a received data packet and releases it.
  void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr& from) override;
  // The virtual address and netmask in network byte order (0, 0 before login).
  void GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) override;

  // The one place where the status changes. 0 when the event is accepted
  // (whether or not the status changed), -1 when it is refused. An accepted
  // change of value releases m_StatusSemaphore once. With flag 0, a status of
  // svrquit after the event starts (or continues) the search for a server.
  int change_status(ClientEvent event, int flag);
  ClientStatus GetClientStatus() const { return m_iStatus; }

  // Peer tables by group.
  bool GroupExists(const char* group) const;
  void AddGroup(const char* group);
  void RemoveGroup(const char* group);
  // m_MsgIdCounter in lower-case hex, then the counter advances.
  std::string NextMsgId();
  CClientConfigFile* GetConfig() const { return m_pConfig; }

  // ---- The TAP device (callers hold m_Mutex) ----
  // The data path's entry for a frame that the host wrote to the virtual
  // interface (the packet-information prefix already dropped). The frame
  // stays the caller's: it is read, or transformed in place by prepending
  // into its head room, but neither kept nor released here.
  void ProcessTapFrame(CBiDirectionBuffer* frame);
  // The TAP device could not be opened: status nicerror.
  void SetNicErrorStatus();

  // ---- Login, heartbeats and logout (callers hold m_Mutex) ----
  // Sends Register to the current server and arms the login timer.
  void SendLoginMsgToSrv();
  void AuthResult(const char* result, const IPMaskPair& pair, const char* code, int heartBeatInterval,
                  const char* userMessage, const char* ispCode, const char* routeFlag, const char* rank,
                  const char* maxPktRate) override;
  void LoginTimeout();
  static void LoginTimeout_CB(void* arg);
  void SendUserQuitMsgToSrv();
  void SendUserQuitMsgToClients();
  // Sends UserQuit to the server and to the peers.
  void Logout();
  void SendHeartBeatMsg();
  void SendRefreshHeartBeatMsg();
  static void RefreshHeartBeat_CB(void* arg);
  // The one gate for messages to the current server: sends only while logged
  // in (or when forced) and only when a server is set. 0 when handed to the
  // socket, -1 when refused.
  int SendMessageToStunServer(CBiDirectionBuffer* msg, char mode, bool force);
  // To "<ip>:<port>" without the login test; "" means the current server.
  void SendMessageToStunServer(CBiDirectionBuffer* msg, char mode, const char* destination);
  // Moves the message socket to a higher port when no peer answers any more.
  void RefreshLocalListenPort();
  // The default gateway's hardware address, colons removed, lower case; ""
  // when there is no gateway or no ARP entry for it.
  std::string GetLocalLanID();
  // True when the message socket's last datagram came from the current
  // server's address and port.
  bool FromOwnServer();

  // ---- Failover through the index server (callers hold m_Mutex, except
  // IndexServerContactResult, which runs on the index worker and takes it) ----
  // Searches a relay server through the index server.
  void ServerQuit();
  void RxServerQuit() override;
  void ContactIndexServer();
  void IndexServerContactResult(const char* code, const char* ip, const char* port);
  static void RestartLogin_CB(void* arg);
  static void ReLogin_CB(void* arg);

  // ---- Small state setters of the login result ----
  void SetMWExtraInfo(const char* extraInfo) override;
  int SetUserWhiteList(const char* userInfo) override;
  void SetMyExtIPPort(const char* ip, const char* port) override;
  void BuildDataPrefixes();

  // ---- Operations of received messages whose work arrives with the peer,
  // server-command, path and encryption features ----
  bool GetLastSenderAddr(uint32_t* addr) override;
  void RXIntroduceNak(const char* peerKey, const char* reason, const char* kind) override;
  void RxIntroduceAck(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                      const char* localAddrs, const char* ispCode, const char* serverAddr, const char* crypt,
                      const char* version, const char* altPort) override;
  void RxContactReq(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                    const char* localAddrs, const char* ispCode, const char* serverAddr, const char* crypt,
                    const char* version, const char* altPort) override;
  void RxHello(const char* user, const char* virtualIP, const char* lanProbe, const char* ispCode,
               const char* replyFlag, const char* version, const char* localAddrs, const char* serverAddr) override;
  void RxUserQuit(const char* user) override;
  void RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                      const char* keyLength, MsgParser* parser) override;
  void RxServerHearBeat() override;
  void RxServerKickMeOut(const char* group, const char* user, const char* dupIP, const char* dupPort,
                         const char* dupRegSrvID, const char* flag) override;
  void ProcessRequestPeerInfoByName(const char* group, const char* user) override;
  void ProcessRequestPeerInfoByNameAck(const char* group, const char* user, const char* virtualIP,
                                       const char* extIP, const char* extPort, const char* regSrvID) override;
  void ProcessTM_KickOffYou() override;
  void ProcessOverPoint(const char* group, const char* user, const char* a, const char* b, const char* c) override;
  void ProcessNetRTTTestAck(const char* unused, const char* msgId, const char* senderKey,
                            const char* myIPPort) override;
  void ProcessPathTest(const char* group, const char* sendingUser, const char* destUser, const char* msgId,
                       const char* pathId, const char* data, int dataLen, const char* proberExt) override;
  void ProcessPathTestAck(const char* group, const char* user, const char* msgId, const char* pathId,
                          const char* extra) override;
  void UpdateMyExtIPPort(const char* group, const char* user, const char* ip, const char* port) override;
  // Asks the server for the client's own entry (RequestPeerInfoByName).
  void GetMyInfo(char mode);
  // Greets the online peers; the online list for the heartbeat.
  std::string SendHelloMessageToOtherOnLineClients();
  // The report for an unreliable heartbeat; false when there is none.
  bool BuildReportMsg(std::string* report);

  // Periodic timer callbacks; `arg` is the client.
  static void CheckIntroduceReqMap_CB(void* arg);
  static void IPLinkTestThread_CB(void* arg);
  static void RouteRefresh_CB(void* arg);
  static void HeartBeat_CB(void* arg);

  // ---- State (loop thread, under m_Mutex) ----
  const StatusTransitionTable* m_pStatusTable = &kStatusTransitionTable;
  CTapEventHandler* m_pTapHandler = nullptr;  // owned
  ClientStatus m_iStatus = INIT_STATUS;
  CStunNodeMap* m_pStunNodes = nullptr;  // the configured group's table in m_StunNodeMaps
  std::string DataMsgPrefix;
  std::string DataPktPrefix;
  std::map<std::string, timeval> IntroduceReqMap;
  CIndexClient* m_pIndexClient = nullptr;  // owned
  int32_t m_iServerLife = 0;               // s
  int32_t m_iHeartBeatInterval = 0;
  std::string ISPIdentityCode = "0";
  std::string m_MyExtIP;
  uint16_t m_MyExtPort = 0;
  std::string MyRegSrvID;
  TimerHandle* m_pLoginTimer = nullptr;
  std::map<std::string, IPLinkPath*> UsrsPathMap;  // owns its values
  uint8_t m_Rank = 2;
  int32_t MaxPktRate = 0;  // bits per ms, 0: unlimited
  timeval m_LastRelayTime = {0, 0};
  int32_t RateBuffer = 0;  // bits
  int32_t m_iReportedDirectNum = 0;
  int32_t m_iReportedTotalNum = 0;
  std::map<std::string, uint16_t> m_ServerPortMap;
  int32_t m_iIsSymmetricalNAT = 0;
  int32_t m_iReportedNATType = 0;
  bool m_bTestMode = false;
  std::string m_TestGroup;
  std::string m_TestUser;
  std::string m_TestPasswd;  // stored form
  timeval m_LastHeartBeatTime = {0, 0};
  // Released once on every change of status; nothing waits on it.
  ACE_Thread_Semaphore m_StatusSemaphore{0, nullptr, nullptr, 2147483647};
  bool m_bLoginSuccessShown = false;
  IPMaskPair m_IPMaskPair;
  StunServerRecord m_MyServer;
  std::map<std::string, std::string> ClassmateMap;  // virtual IP -> user name
  // Destinations allowed to the data path; empty: all. Read by the console
  // thread too, hence its own lock.
  std::set<uint32_t> m_WhiteList;
  std::mutex m_WhiteListMutex;
  int32_t m_iLoginCount = 0;
  std::string m_MWExtraInfo;

 private:
  void InitMembers();
  void Init();
  // Frees what the client owns of the engine's later parts.
  void ReleaseIndexClient();
  void ReleaseTapHandler();
  void ReleasePathMap();
  // The routing holder: drops the default route "0.0.0.0" and its route flag,
  // and later empties its tables.
  void RemoveDefaultRoute();
  void ClearRouteTables();
  void ClearRouteFlag();
  // Logs a status change that the table refused, with where it was asked.
  void LogRefusedChange(const char* function, unsigned line, const char* file) const;
  // Prints a login result ("%s\n%s\n\n" of the headline and the result
  // text, the user-message line when asked for) and flushes.
  static void PrintLoginResult(const std::string& headline, const std::string& text, bool withUserMessage);
  void AuthSucceeded(const IPMaskPair& pair, const char* code, int heartBeatInterval, const char* userMessage,
                     const char* ispCode, const char* routeFlag, const char* rank, const char* maxPktRate);
  void AuthFailed(const char* code, const char* userMessage);
  // The number a timer handle is logged as.
  static int TimerId(const TimerHandle* handle) { return static_cast<int>(reinterpret_cast<uintptr_t>(handle)); }
  // Cancels the pending login timer, if any, and logs it.
  void CancelLoginTimer(const char* function, unsigned line);
  // Arms a one-shot timer of the server search.
  void ArmSearchTimer(int delayMs, TimerCallback callback);
  // Hands the login's routing settings to the routing holder.
  void EnableRouting();
  // Opens the TAP device after the first successful login, or reopens it
  // when the login gave another address.
  void OpenTapDevice(bool addressChanged);
};

// Called by the message socket when a destination was given up; `userData`
// is the client.
void msg_tx_error_dealer(void* userData, const ACE_INET_Addr& addr);

// Process-wide state of the engine (one client per process).
// 1 until the first Register has been sent, then 0.
extern int32_t g_FirstLogin;
// Index results that armed a retry timer since the last successful login.
extern int32_t g_IndexRetryCount;
// Heartbeats sent since the last successful login.
extern uint64_t g_HeartBeatCount;
// Relay servers ("host:port") of the last index answer, by position. Written
// and read only by the index query's worker thread.
extern std::map<int, std::string> g_TSList;

#endif  // MESHWAVE_CSTUNCLIENT_H

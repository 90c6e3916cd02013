// One query for a relay server, run on a worker thread of its own.
//
// The client does not know its relay server in advance: it asks an index
// server over HTTP which relay servers serve its group. The answer is kept in
// g_TSList, a list of "host:port" entries tried in turn. A query either takes
// the lowest entry of that list (no network traffic at all) or, when the list
// is empty, asks the index server: first the main index host, then the
// backup host, then the third host named by "UserKey3". The outcome (result
// code, server host or IP, port, and the server's address) goes to the
// owner's IndexServerContactResult on the worker thread, exactly once for
// every query that reached the list or the network; a server to log in to is
// handed over from there to the loop thread, which the owner wakes through
// its LoopWaker (Common/LoopWaker.h). A query whose index hosts all failed
// to resolve goes to the owner's IndexQueryNotStarted instead.
//
// Every wait of a query (the look-ups of the index hosts together, each
// connect, the send, each receive, the look-up of the server named) lasts at
// most the time-out, and the whole exchange with the index server at most
// kQueryTimeOuts time-outs: neither a resolver that hangs nor a server that
// trickles its answer can keep it alive longer. What arrived by then is
// parsed as the answer. Only the server to log in to is looked up of the
// servers an answer names; the others count as server hosts only when the
// answer gives their addresses.
//
// Ownership: the client (CStunClient::m_pIndexClient) makes a new object for
// every query and deletes it before the next one. The destructor abandons a
// query still under way (the worker wakes from any wait at once, look-ups
// included, and reports nothing) and joins the worker, so deleting the
// client on shutdown does not wait for the network or the resolver.
//
// Threads: the constructor, StartQueryThread and the destructor run on the
// client's loop thread. The worker is the only thread that touches g_TSList
// and the outcome, and takes the client mutex (which the loop does not hold
// while it waits, Common/EventHandler.h) only in the owner's callbacks;
// IsBusy() may be read from any thread. The parser and the
// request builder use no thread and no network, so tests may call them
// directly.
#ifndef MESHWAVE_CINDEXCLIENT_H
#define MESHWAVE_CINDEXCLIENT_H

#include <ace/INET_Addr.h>
#include <ace/OS_NS_Thread.h>
#include <ace/SOCK_Stream.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CClientConfigFile;
class CStunClient;
class HostLookup;

class CIndexClient {
 public:
  static constexpr int kAddressCount = 3;  // main, backup, third
  // One receive call reads at most this many bytes.
  static constexpr int kRecvChunk = 1023;
  // The reply comes from outside: at most this many bytes of it are kept (a
  // real answer is a few hundred bytes); the receive stops there.
  static constexpr size_t kMaxReplyBytes = 64 * 1024;
  // One answer adds at most this many servers to g_TSList (indices 0 to
  // kMaxListEntries - 1), so the list never holds more entries than that.
  static constexpr int kMaxListEntries = 64;
  // A list entry "host:port" keeps at most this many characters.
  static constexpr int kMaxEntryChars = 99;
  // Used when the time-out given is not positive (0 would not wait at all).
  static constexpr int kDefaultTimeOutSec = 5;
  // A query that contacts the index server ends after this many time-outs:
  // room for the look-ups of the index hosts, an unreachable index host and
  // the exchange with the next one.
  static constexpr int kQueryTimeOuts = 4;

  // Where a query's outcome goes when no owner is attached (tests).
  using ReportSink = std::function<void(const char* code, const char* ip, const char* port)>;
  using NotStartedSink = std::function<void()>;

  // Sets the members only; `owner` may be null (the worker then reports
  // nothing). The host texts are sent as the Host header.
  CIndexClient(CStunClient* owner, const char* mainHost, const char* backupHost, int timeOutSec);
  // Abandons a query under way, clears the busy flag and joins a worker that
  // was spawned.
  ~CIndexClient();
  CIndexClient(const CIndexClient&) = delete;
  CIndexClient& operator=(const CIndexClient&) = delete;

  // Takes the index host texts and spawns the worker, which looks them up:
  // 0 when it runs, -1 when no query could start (not busy then).
  int StartQueryThread();
  // True from StartQueryThread until the outcome has been reported.
  bool IsBusy() const { return m_bBusy.load(); }

  // The worker's thread entry: runs IndexSrv_Query_Thread_Proc of `arg`.
  static ACE_THR_FUNC_RETURN IndexSrvQueryThreadEntry(void* arg);
  // The worker: takes the next listed server or asks the index server, looks
  // up the server named, then reports. Returns 0.
  int IndexSrv_Query_Thread_Proc();

  // The worker's steps. Connect: 0 or -1, sets AnsweredIndex(). Send: 0 when
  // the whole request went out; `requestForLog` is what the log shows of it
  // (the request without the password). Receive: appends the reply (at most
  // kMaxReplyBytes) and returns 0. Parse: -1 for an empty reply or a missing
  // header end, else 0; sets the outcome and g_TSList. Outside a query (the
  // worker sets its deadline) only the time-out bounds each wait.
  int ConnectIndexSrv(ACE_SOCK_Stream& stream);
  int SendIndexSrvQuery(ACE_SOCK_Stream& stream, const std::string& request, const std::string& requestForLog);
  int RecvIndexSrvQueryResult(ACE_SOCK_Stream& stream, std::string& reply);
  int ParseIndexSrvQueryResult(const std::string& reply, int noHeader);

  // The HTTP request, byte for byte: bare LF line ends, no space after
  // "Host:", the values inserted as they are (no URL encoding). Null counts
  // as "".
  static std::string BuildQueryRequest(const char* group, const char* user, const char* storedPasswd,
                                       const char* host);

  // The outcome so far (read them only once the worker has ended).
  const std::string& ResultCode() const { return m_ResultCode; }
  const std::string& ServerIP() const { return m_ServerIP; }
  const std::string& ServerPort() const { return m_ServerPort; }
  // ServerIP() as a dotted address: itself when it does not begin with a
  // letter, else what its look-up gave ("0.0.0.0" when it gave nothing in
  // time). Empty until the worker reports a server.
  const std::string& ServerAddress() const { return m_ServerAddress; }
  // 1 main, 2 backup, 3 third index host accepted the connection; 0 none.
  uint8_t AnsweredIndex() const { return m_AnsweredIndex; }
  // The hosts of every server the index server's answer named, in order
  // (none when the query took a listed server or the answer was a refusal).
  // The owner is given their addresses before the outcome: they are the
  // group's servers, whose messages the client believes (its server hosts).
  const std::vector<std::string>& AnsweredHosts() const { return m_AnsweredHosts; }
  // The IPv4 addresses (network byte order) of those hosts that are dotted
  // addresses. A host name is left out without being looked up: a name
  // server that hangs must not hold up the login, and the answer's names
  // cannot be checked any better than its addresses.
  static std::vector<uint32_t> NumericAddresses(const std::vector<std::string>& hosts);

  // ---- Seams for tests and fuzzing; the client never calls these ----
  // Runs queries without a client: `config` supplies the identity and the
  // index hosts, `report` receives the outcome and `notStarted` the news that
  // no index host resolved, in place of the owner. All must outlive the
  // query.
  void UseWithoutOwnerForTesting(const CClientConfigFile* config, ReportSink report,
                                 NotStartedSink notStarted = nullptr);
  // Connects to these addresses in place of the built-in index hosts (no
  // name is resolved); null leaves that slot unset, so its connect fails.
  void UseIndexAddressesForTesting(const ACE_INET_Addr* main, const ACE_INET_Addr* backup,
                                   const ACE_INET_Addr* third);

 private:
  const CClientConfigFile* Config() const;
  int SpawnWorker();
  // Starts looking up the index hosts, all at once and for one time-out
  // together, and waits for the main host's; when that failed, for all of
  // them. Returns how many were found to fail (0 once the main host is
  // known), or -1 when the query was abandoned meanwhile.
  int ResolveIndexHosts();
  // Waits for the look-up of `slot` (at most until the look-ups' time is
  // up) and takes its address, or logs that it failed; nothing when it was
  // settled before. False when the query was abandoned meanwhile.
  bool SettleLookup(int slot);
  // Sets m_ServerAddress from m_ServerIP; false when abandoned meanwhile.
  bool ResolveServerAddress();
  // The worker's two sources of a server.
  void TakeNextListedServer();
  void QueryIndexServer(const CClientConfigFile& config);
  // One connect attempt to slot `slot` with the time-out.
  bool ConnectTo(ACE_SOCK_Stream& stream, int slot);
  // How a wait ended.
  enum class WaitEnd { kReady, kTimedOut, kAbandoned };
  // Waits until `handle` shows `events`, at most the time-out and never past
  // the query's deadline; ends at once when the query is abandoned.
  WaitEnd WaitFor(ACE_HANDLE handle, short events);
  // The same for any of `fds` (each with its events), at most until
  // `endUs` (project clock) and never past the query's deadline.
  WaitEnd WaitForAny(std::vector<pollfd>* fds, int64_t endUs);
  // Waits until `lookup` has ended (kReady), likewise.
  WaitEnd AwaitLookup(const HostLookup& lookup, int64_t endUs);
  // Logs that the whole query's time is up; kTimedOut.
  WaitEnd QueryTimeIsUp() const;
  bool Abandoned() const { return m_bAbandoned.load(); }
  // Parser steps.
  static std::string AnswerToken(std::string body);
  void ReadAnswer(const std::string& token);
  // Hands the outcome to the owner (or the test sink), then clears busy.
  void Report();
  // Tells the owner (or the test sink) that no query could start, then
  // clears busy.
  void ReportNotStarted();
  // "a.b.c.d" of slot `slot` into `text`.
  void AddressText(int slot, char* text, int size) const;

  ACE_INET_Addr m_IndexSrvAddress[kAddressCount];
  bool m_bAddressSet[kAddressCount] = {false, false, false};
  // The index hosts to look up (taken by StartQueryThread); "" for none.
  std::string m_IndexHostNames[kAddressCount];
  // Their look-ups not yet settled, the end of their time (project clock,
  // microseconds), and how many failed.
  std::unique_ptr<HostLookup> m_Lookups[kAddressCount];
  int64_t m_LookupsEndUs = 0;
  int m_LookupFailures = 0;
  std::string m_MainHost;
  std::string m_BackupHost;
  uint8_t m_AnsweredIndex = 0;
  int32_t m_iTimeOut;  // s
  CStunClient* m_pOwner;
  ACE_thread_t m_ThreadId{};
  bool m_bThreadSpawned = false;
  std::string m_ServerIP;
  std::string m_ServerPort;
  std::string m_ResultCode;
  std::string m_ServerAddress;
  std::vector<std::string> m_AnsweredHosts;
  // Written by the worker and the destructor, read by the loop thread.
  std::atomic<bool> m_bBusy{false};
  // Set by the destructor; the worker's waits also watch m_WakeFd for it.
  std::atomic<bool> m_bAbandoned{false};
  int m_WakeFd = -1;  // an eventfd, made with the worker
  // Project clock, microseconds; 0 outside a query.
  int64_t m_DeadlineUs = 0;

  // Test seams.
  const CClientConfigFile* m_pTestConfig = nullptr;
  ReportSink m_TestReport;
  NotStartedSink m_TestNotStarted;
  bool m_bTestAddresses = false;
};

#endif  // MESHWAVE_CINDEXCLIENT_H

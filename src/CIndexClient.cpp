/*
 * Runs one index-server query on a worker thread and reports where the client should log in.
 * StartQueryThread copies the index host names on the loop thread and then spawns the worker. The
 * worker either takes the next entry of g_TSList, or resolves the index hosts together, connects
 * over TCP, sends an HTTP GET and parses the one-token answer into g_TSList and the result code.
 * It then resolves a server given by name and reports to the owner, or to the test sinks when they
 * are set. Every wait goes through WaitForAny, which the destructor cuts short before it joins the
 * worker.
 */
#include "CIndexClient.h"

#include <ace/OS_NS_errno.h>
#include <ace/SOCK_Connector.h>
#include <ace/Thread_Manager.h>
#include <ace/Time_Value.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "BuildVariant.h"
#include "CClientConfigFile.h"
#include "CStunClient.h"
#include "CTokenizer.h"
#include "Clock.h"
#include "HostLookup.h"
#include "MessageCodec.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("IndexClient");

const char* const kQueryPath = "/group/client_group_ip.php";

// Why a look-up gave no address: its error, or the time that ran out.
int LookupError(const HostLookup& lookup) { return lookup.Done() ? lookup.Error() : ETIMEDOUT; }

}  // namespace

// A time-out of zero or less falls back to kDefaultTimeOutSec; every later wait is measured in
// units of m_iTimeOut seconds.
CIndexClient::CIndexClient(CStunClient* owner, const char* mainHost, const char* backupHost, int timeOutSec)
    : m_MainHost(OrEmpty(mainHost)),
      m_BackupHost(OrEmpty(backupHost)),
      m_iTimeOut(timeOutSec > 0 ? timeOutSec : kDefaultTimeOutSec),
      m_pOwner(owner) {
  s_cat.Get();
}

// The order matters: the flag is set and the eventfd written before the join, so a worker blocked
// in poll wakes up, sees Abandoned() and returns without reporting. The descriptor is closed only
// after the join, because the worker polls it.
CIndexClient::~CIndexClient() {
  // The owner is going away: nothing waits for this query's outcome.
  m_bAbandoned = true;
  if (m_WakeFd >= 0) {
    const uint64_t one = 1;
    const ssize_t ignored = ::write(m_WakeFd, &one, sizeof(one));
    (void)ignored;
  }
  m_bBusy = false;
  if (m_bThreadSpawned) {
    ACE_Thread_Manager::instance()->join(m_ThreadId);
    m_bThreadSpawned = false;
  }
  if (m_WakeFd >= 0) ::close(m_WakeFd);
}

// ---------------------------------------------------------------------------
// Starting the query (loop thread)

int CIndexClient::StartQueryThread() {
  VXLOG(s_cat.Get(), TRACE, "Now start query thread to contact index server!\n");
  // One query per object: a second worker would leave the first unjoined.
  if (m_bThreadSpawned) {
    VXLOG(s_cat.Get(), WARN, "Index query already started\n");
    return -1;
  }
  // Without a configuration there is neither an identity nor an index host.
  const CClientConfigFile* config = Config();
  if (config == nullptr && !m_bTestAddresses) return -1;
  // With test addresses set, the configured names are not copied and ResolveIndexHosts is not
  // called, so the slots keep what UseIndexAddressesForTesting gave them.
  if (!m_bTestAddresses) {
    // Taken here, on the loop thread; the worker looks them up.
    m_IndexHostNames[0] = config->GetMainIndexHost();
    m_IndexHostNames[1] = config->GetBackupIndexHost();
    m_IndexHostNames[2] = config->GetUserKey3();
  }
  // m_bBusy is raised before the spawn, so the worker can clear it at any time. It is lowered
  // again only when no thread was started.
  m_bBusy = true;
  if (SpawnWorker() != 0) {
    m_bBusy = false;
    return -1;
  }
  return 0;
}

int CIndexClient::SpawnWorker() {
  // Without it the worker's waits still end by their time-outs.
  m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_WakeFd < 0) VXLOG(s_cat.Get(), WARN, "No wake-up descriptor for the index query: error %d\n", errno);
  const int rc = ACE_Thread_Manager::instance()->spawn(&CIndexClient::IndexSrvQueryThreadEntry, this,
                                                       THR_NEW_LWP | THR_JOINABLE, &m_ThreadId);
  if (rc == -1) {
    VXLOG(s_cat.Get(), ERROR, "Create IndexSrv_Query_Thread_Proc failed! error: %d\n", errno);
    return -1;
  }
  // This is set only for a thread that really exists, so the destructor never joins a thread id
  // that was never filled.
  m_bThreadSpawned = true;
  return 0;
}

// ---------------------------------------------------------------------------
// The worker

ACE_THR_FUNC_RETURN CIndexClient::IndexSrvQueryThreadEntry(void* arg) {
  if (arg != nullptr) static_cast<CIndexClient*>(arg)->IndexSrv_Query_Thread_Proc();
  return 0;
}

int CIndexClient::IndexSrv_Query_Thread_Proc() {
  VXLOG(s_cat.Get(), TRACE, "start IndexSrv_Query_Thread_Proc thread\n");
  const CClientConfigFile* config = Config();
  if (config == nullptr) {
    // Nobody to report to; the query is over all the same.
    m_bBusy = false;
    return 0;
  }
  bool started = true;
  if (!g_TSList.empty()) {
    // A non-empty server list skips the index server entirely: the next listed server becomes the
    // result, with no lookup and no connection.
    TakeNextListedServer();
  } else {
    // This deadline covers the whole index conversation: lookups, connect, send and receive.
    // WaitForAny cuts any longer wait down to it.
    m_DeadlineUs = Clock::NowUs() + static_cast<int64_t>(kQueryTimeOuts) * m_iTimeOut * 1000000;
    // Only all three failing stops the query: an unresolved slot is skipped.
    const int failures = m_bTestAddresses ? 0 : ResolveIndexHosts();
    // ResolveIndexHosts returns -1 on abandonment. Otherwise it returns the number of failed
    // slots, so the query starts unless every slot failed.
    started = failures >= 0 && failures < kAddressCount;
    if (started) QueryIndexServer(*config);
    // Reset to 0, which WaitForAny treats as no deadline, so ResolveServerAddress waits only by
    // its own time-out.
    m_DeadlineUs = 0;
  }
  if (started && !Abandoned()) ResolveServerAddress();
  // An abandoned query reports nothing, because the owner may already be gone; only the busy flag
  // is cleared.
  if (Abandoned()) {
    VXLOG(s_cat.Get(), TRACE, "Index query abandoned\n");
    m_bBusy = false;
    return 0;
  }
  if (started)
    Report();
  else
    ReportNotStarted();
  return 0;
}

// Slots 0 and 1 always get a lookup, even for an empty name, while slot 2 gets one only when a
// third host is configured. The backup lookups keep running while the main host is tried, and
// ConnectIndexSrv settles them later when they are needed. Example: the main host fails, the
// backup resolves and there is no third host. SettleLookup(2) then finds no lookup,
// m_LookupFailures is 1, and the query starts.
int CIndexClient::ResolveIndexHosts() {
  // All at once, for one time-out together: a name that hangs costs the
  // others nothing.
  for (int slot = 0; slot < kAddressCount; ++slot)
    if (slot < 2 || !m_IndexHostNames[slot].empty()) m_Lookups[slot].reset(new HostLookup(m_IndexHostNames[slot]));
  // All lookups share this one end time, so settling a later slot waits only for what is left of
  // it.
  m_LookupsEndUs = Clock::NowUs() + static_cast<int64_t>(m_iTimeOut) * 1000000;
  if (!SettleLookup(0)) return -1;
  // With the main host known the query goes on at once; the others are
  // awaited only when they are tried.
  if (m_bAddressSet[0]) return 0;
  if (!SettleLookup(1) || !SettleLookup(2)) return -1;
  return m_LookupFailures;
}

bool CIndexClient::SettleLookup(int slot) {
  std::unique_ptr<HostLookup>& lookup = m_Lookups[slot];
  // A slot without a lookup, either never made or already settled and reset, counts as settled.
  // Calling this again for the same slot is therefore harmless.
  if (lookup == nullptr) return true;
  if (AwaitLookup(*lookup, m_LookupsEndUs) == WaitEnd::kAbandoned) return false;
  if (lookup->Address() != 0) {
    // Address() is in network byte order and ACE's set() takes host order, hence the ntohl.
    m_IndexSrvAddress[slot].set(CClientConfigFile::kIndexPort, ntohl(lookup->Address()));
    m_bAddressSet[slot] = true;
  } else {
    ++m_LookupFailures;
    // A lookup that was still unfinished at the end time counts as a failure, with ETIMEDOUT.
    const int error = LookupError(*lookup);
    if (slot < 2)
      VXLOG(s_cat.Get(), ERROR, buildvariant::kIndexAddressFailedText, error);
    else
      VXLOG(s_cat.Get(), ERROR, buildvariant::kIndexAddressFailedTryText, error, m_IndexHostNames[slot].c_str());
  }
  lookup.reset();
  return true;
}

bool CIndexClient::ResolveServerAddress() {
  if (m_ServerIP.empty()) return true;
  // As a server's text has always been read: a name begins with a letter.
  if (!std::isalpha(static_cast<unsigned char>(m_ServerIP[0]))) {
    m_ServerAddress = m_ServerIP;
    return true;
  }
  HostLookup lookup(m_ServerIP);
  const int64_t endUs = Clock::NowUs() + static_cast<int64_t>(m_iTimeOut) * 1000000;
  if (AwaitLookup(lookup, endUs) == WaitEnd::kAbandoned) return false;
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr address;
  address.s_addr = lookup.Address();
  if (address.s_addr != 0) {
    inet_ntop(AF_INET, &address, text, sizeof(text));
  } else {
    VXLOG(s_cat.Get(), WARN, "Server %s not resolved: error %d\n", m_ServerIP.c_str(), LookupError(lookup));
  }
  m_ServerAddress = text;
  return true;
}

CIndexClient::WaitEnd CIndexClient::AwaitLookup(const HostLookup& lookup, int64_t endUs) {
  // Each round polls the lookup's ready descriptor. A time-out or an abandonment ends the wait,
  // and the loop stops only once the lookup says it is done.
  while (!lookup.Done()) {
    std::vector<pollfd> fds = {{lookup.ReadyFd(), POLLIN, 0}};
    const WaitEnd end = WaitForAny(&fds, endUs);
    if (end != WaitEnd::kReady) return end;
  }
  return WaitEnd::kReady;
}

void CIndexClient::TakeNextListedServer() {
  auto lowest = g_TSList.begin();
  {
    CTokenizer tokenizer(lowest->second.c_str(), ':');
    const char* host = tokenizer.NextToken();
    const char* port = tokenizer.NextToken();
    if (host != nullptr && port != nullptr) {
      m_ServerIP = host;
      m_ServerPort = port;
      // "00" is filled in only when no result code exists yet, so a code that was already recorded
      // is kept.
      if (m_ResultCode.empty()) m_ResultCode = "00";
      VXLOG(s_cat.Get(), TRACE, "Now using new Server: %s:%s\n", host, port);
    }
  }
  // Used or unusable, the entry is not tried again.
  g_TSList.erase(lowest);
}

void CIndexClient::QueryIndexServer(const CClientConfigFile& config) {
  VXLOG(s_cat.Get(), TRACE, "Enter IndexSrv_Query_Thread_Proc4\n");
  ACE_SOCK_Stream stream;
  if (ConnectIndexSrv(stream) != 0) {
    VXLOG(s_cat.Get(), FATAL, "Connect to index server by HTTP failed!\n");
    return;
  }
  // The Host header names the backup host only when slot 1 answered; for slot 0 and slot 2 it
  // names the main host.
  const char* host = (m_AnsweredIndex == 2 ? m_BackupHost : m_MainHost).c_str();
  const std::string request =
      BuildQueryRequest(config.GetGroupName(), config.GetUserName(), config.GetPassword(), host);
  // A second copy of the request with an empty password is built only for the trace log.
  const std::string requestForLog = BuildQueryRequest(config.GetGroupName(), config.GetUserName(), "", host);
  if (SendIndexSrvQuery(stream, request, requestForLog) != 0) {
    VXLOG(s_cat.Get(), FATAL, "fatch %s failed\n", kQueryPath);
    stream.close();
    return;
  }
  std::string reply;
  // The reply is parsed whatever the receive ended with: a time-out or a closed connection leaves
  // whatever text had arrived.
  RecvIndexSrvQueryResult(stream, reply);
  ParseIndexSrvQueryResult(reply, 0);
  stream.close();
}

void CIndexClient::Report() {
  // The answered hosts go to the owner only on the owner route, and only as numeric addresses; an
  // empty list is not passed on.
  if (m_pOwner != nullptr && !m_TestReport && !m_AnsweredHosts.empty())
    m_pOwner->KeepIndexServerHosts(NumericAddresses(m_AnsweredHosts));
  if (m_TestReport)
    m_TestReport(m_ResultCode.c_str(), m_ServerIP.c_str(), m_ServerPort.c_str());
  else if (m_pOwner != nullptr)
    m_pOwner->IndexServerContactResult(m_ResultCode.c_str(), m_ServerIP.c_str(), m_ServerPort.c_str(),
                                       m_ServerAddress.c_str());
  // m_bBusy is cleared only after the report, so a caller that sees it false also sees the
  // report's effects.
  m_bBusy = false;
}

void CIndexClient::ReportNotStarted() {
  if (m_TestNotStarted)
    m_TestNotStarted();
  else if (m_pOwner != nullptr && !m_TestReport)
    m_pOwner->IndexQueryNotStarted();
  m_bBusy = false;
}

std::vector<uint32_t> CIndexClient::NumericAddresses(const std::vector<std::string>& hosts) {
  std::vector<uint32_t> addresses;
  for (const std::string& host : hosts) {
    in_addr a;
    if (inet_pton(AF_INET, host.c_str(), &a) == 1 && a.s_addr != 0) addresses.push_back(a.s_addr);
  }
  return addresses;
}

const CClientConfigFile* CIndexClient::Config() const {
  if (m_pTestConfig != nullptr) return m_pTestConfig;
  return m_pOwner != nullptr ? m_pOwner->GetConfig() : nullptr;
}

// ---------------------------------------------------------------------------
// Network steps

void CIndexClient::AddressText(int slot, char* text, int size) const {
  if (m_IndexSrvAddress[slot].get_host_addr(text, size) == nullptr) std::snprintf(text, size, "%s", "0.0.0.0");
}

CIndexClient::WaitEnd CIndexClient::WaitFor(ACE_HANDLE handle, short events) {
  std::vector<pollfd> fds = {{handle, events, 0}};
  return WaitForAny(&fds, Clock::NowUs() + static_cast<int64_t>(m_iTimeOut) * 1000000);
}

CIndexClient::WaitEnd CIndexClient::WaitForAny(std::vector<pollfd>* fds, int64_t endUs) {
  const size_t count = fds->size();
  // The wake-up entry goes at index `count`, after the caller's entries, which is where the check
  // after poll looks for it.
  if (m_WakeFd >= 0) fds->push_back({m_WakeFd, POLLIN, 0});
  // The overall deadline applies only while it is set and earlier than this wait's own end.
  const bool cutByDeadline = m_DeadlineUs != 0 && m_DeadlineUs < endUs;
  if (cutByDeadline) endUs = m_DeadlineUs;
  for (;;) {
    if (Abandoned()) return WaitEnd::kAbandoned;
    const int64_t leftUs = endUs - Clock::NowUs();
    // Once the time is up, one look without waiting: what arrived before it
    // was up is not a time-out.
    const bool timeIsUp = leftUs <= 0;
    // Rounding up, so 1500 us left gives a 2 ms poll, and poll never returns before the end time.
    // The int cast then clamps very long waits.
    const int64_t waitMs = timeIsUp ? 0 : (leftUs + 999) / 1000;
    const int ready = ::poll(fds->data(), fds->size(), static_cast<int>(std::min<int64_t>(waitMs, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR is reported as a time-out.
    if (ready < 0) return WaitEnd::kTimedOut;
    // A wake-up is checked before readiness, so abandonment wins even when data is waiting.
    if (fds->size() > count && (*fds)[count].revents != 0) return WaitEnd::kAbandoned;
    // An error or hang-up counts as ready: the call that follows reports it.
    if (ready > 0) return WaitEnd::kReady;
    if (timeIsUp) return cutByDeadline ? QueryTimeIsUp() : WaitEnd::kTimedOut;
  }
}

CIndexClient::WaitEnd CIndexClient::QueryTimeIsUp() const {
  VXLOG(s_cat.Get(), WARN, "Index query ended after %d s\n", kQueryTimeOuts * m_iTimeOut);
  return WaitEnd::kTimedOut;
}

bool CIndexClient::ConnectTo(ACE_SOCK_Stream& stream, int slot) {
  // A slot that was never set (unresolved host, no third host) fails
  // without any connection attempt.
  if (!m_bAddressSet[slot] || Abandoned()) return false;
  // Started without waiting, so that the wait can be cut short.
  ACE_SOCK_Connector connector;
  // A zero time-out makes the connect non-blocking: it either completes at once or reports
  // EINPROGRESS/EWOULDBLOCK. Then WaitFor waits for writability, and complete() gives the final
  // outcome.
  if (connector.connect(stream, m_IndexSrvAddress[slot], &ACE_Time_Value::zero) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINPROGRESS) return false;
  if (WaitFor(stream.get_handle(), POLLOUT) != WaitEnd::kReady) {
    stream.close();
    return false;
  }
  return connector.complete(stream, nullptr, &ACE_Time_Value::zero) == 0;
}

int CIndexClient::ConnectIndexSrv(ACE_SOCK_Stream& stream) {
  char ip[INET_ADDRSTRLEN + 1];
  // m_AnsweredIndex records the slot that connected plus one (1 to 3), or 0 when none did;
  // QueryIndexServer picks the Host header from it.
  m_AnsweredIndex = 0;

  AddressText(0, ip, sizeof(ip));
  const int mainPort = m_IndexSrvAddress[0].get_port_number();
  VXLOG(s_cat.Get(), TRACE, "Now connect to main index server: %s/%d\n", ip, mainPort);
  if (ConnectTo(stream, 0)) {
    m_AnsweredIndex = 1;
    VXLOG(s_cat.Get(), TRACE, "Now connected to main index server: %s/%d\n", ip, mainPort);
    return 0;
  }

  // The backup lookup is awaited only once the main host has failed, and only for what remains of
  // m_LookupsEndUs. An abandonment here ends the connecting with -1.
  if (!SettleLookup(1)) return -1;
  AddressText(1, ip, sizeof(ip));
  const int backupPort = m_IndexSrvAddress[1].get_port_number();
  VXLOG(s_cat.Get(), FATAL, "Can not connect to main index server, try backup index server:%s/%d\n", ip,
        backupPort);
  if (ConnectTo(stream, 1)) {
    m_AnsweredIndex = 2;
    VXLOG(s_cat.Get(), TRACE, "Now connected to backup index server: %s/%d\n", ip, backupPort);
    return 0;
  }

  if (!SettleLookup(2)) return -1;
  AddressText(2, ip, sizeof(ip));
  const int thirdPort = m_IndexSrvAddress[2].get_port_number();
  VXLOG(s_cat.Get(), WARN, "Can not connect to main index server, try backup index server:%s/%d\n", ip,
        thirdPort);
  if (ConnectTo(stream, 2)) {
    m_AnsweredIndex = 3;
    VXLOG(s_cat.Get(), WARN, "Now connected to backup index server: %s/%d\n", ip, thirdPort);
    return 0;
  }

  VXLOG(s_cat.Get(), WARN, "Can not connect to backup index server!\n");
  return -1;
}

std::string CIndexClient::BuildQueryRequest(const char* group, const char* user, const char* storedPasswd,
                                            const char* host) {
  // Missing pieces become empty texts. The values are inserted as they are, and the lines end with
  // "\n".
  std::string request = "GET ";
  request += kQueryPath;
  request += "?group_name=";
  request += OrEmpty(group);
  request += "&user_name=";
  request += OrEmpty(user);
  request += "&passwd=";
  request += OrEmpty(storedPasswd);
  request += " HTTP/1.0\nHost:";
  request += OrEmpty(host);
  request += "\n\n";
  return request;
}

int CIndexClient::SendIndexSrvQuery(ACE_SOCK_Stream& stream, const std::string& request,
                                    const std::string& requestForLog) {
  if (request.empty()) return -1;
  VXLOG(s_cat.Get(), TRACE, "Now sending query str:\"%s\"\n", requestForLog.c_str());
  size_t sent = 0;
  // Every round waits a fresh m_iTimeOut, limited only by the overall deadline. A send that would
  // block is retried, and a send of zero bytes or a hard error stops the loop.
  while (sent < request.size() && WaitFor(stream.get_handle(), POLLOUT) == WaitEnd::kReady) {
    // MSG_NOSIGNAL: a server that closed early must not raise SIGPIPE.
    const ssize_t n = stream.send(request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (sent < request.size()) {
    VXLOG(s_cat.Get(), ERROR, "Send index query string failed!\n");
    return -1;
  }
  return 0;
}

int CIndexClient::RecvIndexSrvQueryResult(ACE_SOCK_Stream& stream, std::string& reply) {
  // One byte more than kRecvChunk leaves room for the NUL written after each piece.
  char chunk[kRecvChunk + 1];
  // The reply is capped at kMaxReplyBytes. Every ending, whether a time-out, a close, a failure or
  // reaching the cap, returns 0, and the caller parses what is there.
  while (reply.size() < kMaxReplyBytes) {
    if (WaitFor(stream.get_handle(), POLLIN) != WaitEnd::kReady) return 0;  // timed out or abandoned
    const ssize_t received = stream.recv(chunk, kRecvChunk, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (received <= 0) return 0;  // closed or failed
    chunk[received] = '\0';
    // Each piece is appended as a text: a NUL inside it ends what is kept of it.
    const size_t length = std::strlen(chunk);
    reply.append(chunk, std::min(length, kMaxReplyBytes - reply.size()));
  }
  VXLOG(s_cat.Get(), WARN, "Index server reply reached %zu bytes, the rest is not read\n", kMaxReplyBytes);
  return 0;
}

// ---------------------------------------------------------------------------
// The answer

std::string CIndexClient::AnswerToken(std::string body) {
  // Line breaks and tabs become blanks, so an answer spread over lines or
  // led by blanks still yields its one token.
  std::replace(body.begin(), body.end(), '\t', ' ');
  std::replace(body.begin(), body.end(), '\n', ' ');
  std::replace(body.begin(), body.end(), '\r', ' ');
  // Example: "\r\n  ok;00 more" becomes "    ok;00 more", loses its leading blanks, and is cut at
  // the next blank to "ok;00". A body made only of blanks is returned unchanged.
  const size_t first = body.find_first_not_of(' ');
  if (first != std::string::npos && first > 0) body.erase(0, first);
  const size_t blank = body.find(' ');
  if (blank != std::string::npos && blank > 0) body.resize(blank);
  return body;
}

void CIndexClient::ReadAnswer(const std::string& token) {
  // The parser cuts fields in place: it gets a private copy, NUL included.
  std::vector<char> text(token.begin(), token.end());
  text.push_back('\0');
  MsgParser parser(text.data(), static_cast<int>(text.size()), ';', ',');
  parser.getFirstPara();  // not used, whatever it holds
  const char* code = parser.getNextPara();
  // The second field is the result code. Only "00" makes the following fields be read as host/port
  // pairs; any other code is still stored below.
  if (code != nullptr && std::strcmp(code, "00") == 0) {
    int i = 0;
    for (; i < kMaxListEntries; ++i) {
      const char* host = parser.getNextPara();
      const char* port = host != nullptr ? parser.getNextPara() : nullptr;
      if (port == nullptr) break;  // a host without a port ends the list
      // The first pair becomes the server to use. Every pair also replaces the g_TSList entry with
      // its index, and snprintf cuts the entry to kMaxEntryChars.
      if (i == 0) {
        m_ServerIP = host;
        m_ServerPort = port;
      }
      m_AnsweredHosts.emplace_back(host);
      char entry[kMaxEntryChars + 1];
      std::snprintf(entry, sizeof(entry), "%s:%s", host, port);
      VXLOG(s_cat.Get(), TRACE, "Adding TS(%d): %s\n", i, entry);
      g_TSList[i] = entry;
    }
    // The loop ran out of room, not out of pairs, only when it filled every entry and one more
    // field follows.
    if (i == kMaxListEntries && parser.getNextPara() != nullptr)
      VXLOG(s_cat.Get(), WARN, "Index answer names more than %d servers, the rest is ignored\n", kMaxListEntries);
  }
  // With no second field, the earlier result code stays as it was.
  if (code != nullptr) m_ResultCode = code;
}

int CIndexClient::ParseIndexSrvQueryResult(const std::string& reply, int noHeader) {
  VXLOG(s_cat.Get(), TRACE, "ParseIndexSrvQueryResult\n");
  // The reply is a text: an embedded NUL ends it. Only as much of it is read
  // as the receive would have kept.
  std::string body(reply.c_str(), std::min(std::strlen(reply.c_str()), kMaxReplyBytes));
  if (body.empty()) return -1;
  if (noHeader == 0) {
    // The status line and the headers are not examined.
    const size_t headerEnd = body.find("\r\n\r\n");
    // A header end at position 0 means there is no status line, so it is rejected. A nonzero
    // noHeader skips this step and reads the whole text as the answer.
    if (headerEnd == std::string::npos || headerEnd == 0) return -1;
    body.erase(0, headerEnd + 4);
  }
  const std::string token = AnswerToken(std::move(body));
  VXLOG(s_cat.Get(), TRACE, "return string:%s\n", token.c_str());
  ReadAnswer(token);
  VXLOG(s_cat.Get(), TRACE, "Result code from index server: %s, new server address:%s:%s\n", m_ResultCode.c_str(),
        m_ServerIP.c_str(), m_ServerPort.c_str());
  // Returns 0 once the token has been read, even when it held no code; -1 only for an empty text
  // or a missing header end.
  return 0;
}

// ---------------------------------------------------------------------------
// Test seams

void CIndexClient::UseWithoutOwnerForTesting(const CClientConfigFile* config, ReportSink report,
                                             NotStartedSink notStarted) {
  // With a report sink set, neither Report nor ReportNotStarted calls the owner, and Config()
  // returns this configuration first.
  m_pTestConfig = config;
  m_TestReport = std::move(report);
  m_TestNotStarted = std::move(notStarted);
}

void CIndexClient::UseIndexAddressesForTesting(const ACE_INET_Addr* main, const ACE_INET_Addr* backup,
                                               const ACE_INET_Addr* third) {
  const ACE_INET_Addr* given[kAddressCount] = {main, backup, third};
  for (int slot = 0; slot < kAddressCount; ++slot) {
    // A null address leaves its slot unset, so ConnectTo fails that slot without trying to
    // connect. m_bTestAddresses then keeps StartQueryThread and the worker from resolving any
    // names.
    m_bAddressSet[slot] = given[slot] != nullptr;
    if (given[slot] != nullptr) m_IndexSrvAddress[slot] = *given[slot];
  }
  m_bTestAddresses = true;
}

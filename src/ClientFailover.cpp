// How the client finds a relay server: whenever it has none it asks the
// index server (through a CIndexClient on a worker thread), logs in to the
// server named, and retries on timers when the answer names none.
//
// ServerQuit, RxServerQuit, ContactIndexServer, LoginToIndexedServer and the
// timer callbacks run on the loop thread with the client mutex held.
// IndexServerContactResult and IndexQueryNotStarted run on the index worker
// and take the mutex around each piece of client state they touch; they
// print outside the mutex. An answer that names a server comes with the
// server's address, which the worker looked up, and is handed over to the
// loop thread: the login that follows may move the message socket to another
// port, and the descriptors the loop waits on change only on the loop thread.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "LoopWaker.h"
#include "MessageTexts.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

bool IsPresent(const char* text) { return text != nullptr && text[0] != '\0'; }

void PrintAndFlush(const char* text) {
  printf("%s", text);
  fflush(stdout);
}

}  // namespace

void CStunClient::ServerQuit() {
  VXLOG(s_cat.Get(), TRACE, "Entering CStunClient::ServerQuit to contact index server\n");
  if (change_status(RX_SERVER_QUIT_EVENT, 1) != 0) {
    VXLOG(s_cat.Get(), DEBUG, "change_status failed in function (current status:%d)\n", m_iStatus);
    return;
  }
  ContactIndexServer();
}

void CStunClient::RxServerQuit() {
  char ip[INET_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (m_pMSGSock != nullptr) {
    m_pMSGSock->getLastSender().get_host_addr(ip, sizeof(ip));
    port = m_pMSGSock->getLastSender().get_port_number();
  }
  VXLOG(s_cat.Get(), TRACE, "ServerQuit received from: %s:%u\n", ip, port);
  // Anyone can send ServerQuit; only the own server may make us leave it.
  if (!FromOwnServer()) return;
  VXLOG(s_cat.Get(), TRACE, "Calling ServerQuit to relogin\n");
  ServerQuit();
}

void CStunClient::CancelLoginTimer(const char* function, unsigned line) {
  if (m_pLoginTimer == nullptr || m_pTimerHeap == nullptr) return;
  m_pTimerHeap->cancelTimer(m_pLoginTimer);
  VXLOG(s_cat.Get(), TRACE, "Now delete timer %d in function %s(line:%u) of file %s (current status:%d)\n",
        TimerId(m_pLoginTimer), function, line, __FILE__, m_iStatus);
  m_pLoginTimer = nullptr;
}

void CStunClient::ContactIndexServer() {
  VXLOG(s_cat.Get(), TRACE, "ContactIndexServer\n");
  if (GetStopFlag() != 0) return;
  // An answer handed over and not yet acted on still belongs to the query.
  if (m_IndexedServer.pending || (m_pIndexClient != nullptr && m_pIndexClient->IsBusy())) {
    VXLOG(s_cat.Get(), TRACE, "Contacting index server is in progress!\n");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "Try to contact index server to get a new server address!\n");
  ClearRouteFlag();
  // Not busy: its worker has reported, so the join in the destructor is short.
  ReleaseIndexClient();
  CancelLoginTimer(__func__, __LINE__);

  m_pIndexClient = new (std::nothrow) CIndexClient(this, m_pConfig->GetMainIndexHost().c_str(),
                                                   m_pConfig->GetBackupIndexHost().c_str(),
                                                   m_pConfig->GetIndexSrvTimerOut());
  if (m_pIndexClient == nullptr) {
    VXLOG(s_cat.Get(), TRACE, "Create CIndexClient instance failed!\n");
    change_status(RX_INDEX_FAIL_EVENT, 0);
    return;
  }
  RemoveDefaultRoute();
  if (m_pIndexClient->StartQueryThread() != 0) RetryQueryLater();
}

void CStunClient::RetryQueryLater() {
  if (change_status(RX_INDEX_FAIL_EVENT, 0) != 0) LogRefusedChange(__func__, __LINE__, __FILE__);
  VXLOG(s_cat.Get(), TRACE, "add timer for ReLoginThread\n");
  ArmSearchTimer(kQueryStartRetryMs, &CStunClient::ReLogin_CB);
}

void CStunClient::IndexQueryNotStarted() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  RetryQueryLater();
}

void CStunClient::ArmSearchTimer(int delayMs, TimerCallback callback) {
  VXLOG(s_cat.Get(), TRACE,
        "Adding timer(%d) for CStunClient::ReLoginThread in function %s(line:%u) of file %s (current status:%d)\n",
        delayMs, __func__, __LINE__, __FILE__, m_iStatus);
  if (m_pTimerHeap != nullptr) m_pTimerHeap->addTimer(delayMs, callback, this, 1);
}

void CStunClient::IndexServerContactResult(const char* code, const char* ip, const char* port,
                                           const char* address) {
  VXLOG(s_cat.Get(), TRACE, "IndexServerContactResult, rc=%s\n", OrEmpty(code));

  if (IsPresent(code) && strcmp(code, "00") != 0) {
    // The index server refused: a wrong password ends the program, any other
    // refusal leaves the client idle until it is restarted.
    std::string text;
    IndexResultText(code, text);
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      change_status(strcmp(code, "01") == 0 ? RX_AUTH_FAIL_EVENT : RX_INDEX_FAIL_EVENT, 0);
      m_pConfig->SetServerIP("0.0.0.0");
      m_pConfig->SetServerPort(0);
    }
    PrintAndFlush((text + "\n").c_str());
    return;
  }

  if (!IsPresent(code) || !IsPresent(ip) || !IsPresent(port)) {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      change_status(RX_INDEX_FAIL_EVENT, 0);
      m_pConfig->SetServerIP("0.0.0.0");
      m_pConfig->SetServerPort(0);
    }
    PrintAndFlush("Contact current login server and index server failed!\n\n");
    VXLOG(s_cat.Get(), ERROR, "Contact current login server and index server failed!\n");
    std::lock_guard<std::mutex> lock(m_Mutex);
    const int delay = ++g_IndexRetryCount % kLongRetryEvery == 0 ? kRestartSearchLongMs : kRestartSearchMs;
    ArmSearchTimer(delay, &CStunClient::RestartLogin_CB);
    return;
  }

  VXLOG(s_cat.Get(), TRACE, "Now try to login to the new server: %s:%s!\n", ip, port);
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_IndexedServer.pending = true;
  m_IndexedServer.named = ip;
  // Nothing is looked up here: a name without an address is no server.
  m_IndexedServer.ip = IsPresent(address) ? address : "0.0.0.0";
  m_IndexedServer.port = port;
  // A client starts no search without its waker (Init).
  if (m_pLoopWaker != nullptr) m_pLoopWaker->Wake();
}

void CStunClient::LoginToIndexedServer() {
  if (!m_IndexedServer.pending) return;
  const IndexedServer server = m_IndexedServer;
  m_IndexedServer = IndexedServer();
  if (change_status(RX_INDEX_SVRADDR_EVENT, 0) != 0) LogRefusedChange(__func__, __LINE__, __FILE__);
  // The same server again: give the login it already has time to answer.
  int delay = server.named == m_pConfig->GetServerIP() ? kReLoginSameServerMs : kReLoginSoonMs;
  m_pConfig->SetServerIP(server.ip.c_str());
  m_pConfig->SetServerPort(static_cast<uint16_t>(strtoul(server.port.c_str(), nullptr, 10)));
  SendLoginMsgToSrv();
  if (++g_IndexRetryCount % kLongRetryEvery == 0) delay = kReLoginLongMs;
  ArmSearchTimer(delay, &CStunClient::ReLogin_CB);
}

int CStunClient::IndexAnswerHandedOver_CB(int, void* arg) {
  if (arg != nullptr) static_cast<CStunClient*>(arg)->LoginToIndexedServer();
  return 0;
}

void CStunClient::ReLogin_CB(void* arg) {
  VXLOG(s_cat.Get(), TRACE, "ReLoginThread\n");
  if (arg == nullptr) return;
  CStunClient* client = static_cast<CStunClient*>(arg);
  VXLOG(s_cat.Get(), TRACE, "Calling SendLoginMsgToSrv in function %s(line:%u) of file %s (current status:%d)\n",
        __func__, __LINE__, __FILE__, client->m_iStatus);
  client->SendLoginMsgToSrv();
}

void CStunClient::RestartLogin_CB(void* arg) {
  VXLOG(s_cat.Get(), TRACE, "RestartLogin\n");
  if (arg == nullptr) return;
  CStunClient* client = static_cast<CStunClient*>(arg);
  VXLOG(s_cat.Get(), TRACE, "Calling ServerQuit in function %s(line:%u) of file %s (current status:%d)\n",
        __func__, __LINE__, __FILE__, client->m_iStatus);
  client->ServerQuit();
}

void CStunClient::ReleaseIndexClient() {
  delete m_pIndexClient;
  m_pIndexClient = nullptr;
}

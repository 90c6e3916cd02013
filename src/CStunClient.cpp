#include "CStunClient.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "BuildVariant.h"
#include "CBiDirectionString.h"
#include "CConfigFile.h"
#include "CMessageSock.h"
#include "CTimerHeap.h"
#include "Clock.h"
#include "EventHandler.h"
#include "LoopWaker.h"
#include "MessageTexts.h"
#include "StunClientMsgHandler.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

}  // namespace

int32_t g_FirstLogin = 1;
int32_t g_IndexRetryCount = 0;
uint64_t g_HeartBeatCount = 0;
std::map<int, std::string> g_TSList;

CStunClient::CStunClient(const char* configPath) : CStunBase(configPath) {
  InitMembers();
  Init();
}

CStunClient::CStunClient(const char* configPath, const char* group, const char* user, const char* storedPasswd)
    : CStunBase(configPath) {
  InitMembers();
  m_bTestMode = true;
  if (group != nullptr && group[0] != '\0') m_TestGroup = group;
  if (user != nullptr && user[0] != '\0') m_TestUser = user;
  if (storedPasswd != nullptr && storedPasswd[0] != '\0') m_TestPasswd = storedPasswd;
  Init();
}

void CStunClient::InitMembers() {
  s_cat.Get();
  m_pTapHandler = nullptr;
  m_iStatus = INIT_STATUS;
  m_pStatusTable = &kStatusTransitionTable;
  // The table of the group named in the configuration file, also in test
  // mode: the test identity reaches the configuration only in Init.
  const char* group = m_pConfig->GetGroupName();
  AddGroup(group);
  m_pStunNodes = &m_StunNodeMaps[group];
  m_Rank = 2;
  Clock::Now(&m_LastRelayTime);
  ISPIdentityCode = "0";
  timeval now;
  Clock::Now(&now);
  m_MyServer.m_Time1 = m_MyServer.m_Time2 = m_MyServer.m_Time3 = now;
}

void CStunClient::Init() {
  // The test identity replaces the file's in the configuration already
  // read, so the file is read (and the local port probed) only once.
  if (m_bTestMode) {
    const std::string fileGroup = m_pConfig->GetGroupName();
    m_pConfig->SetIdentity(m_TestGroup.c_str(), m_TestUser.c_str(), m_TestPasswd.c_str());
    // The own peer table follows the identity, or peers of the test group
    // would be kept where the lookups of the own group never look. The
    // file group's table is still empty here.
    const char* group = m_pConfig->GetGroupName();
    if (fileGroup != group) {
      RemoveGroup(fileGroup.c_str());
      AddGroup(group);
    }
    m_pStunNodes = &m_StunNodeMaps[group];
  }

  // The port that the configuration found free; the socket may move on.
  uint16_t port = m_pConfig->GetLocalPort();

  // The message texts. No message file is ever named, so there is nothing
  // to load: the texts keep their defaults. Loading the bare directory path
  // would only risk a spurious "Can not open config file" on the console.
  CConfigFile* texts = new CConfigFile((m_pConfig->GetBaseDir() + "//" + m_pConfig->GetMsgFileName()).c_str());
  if (!m_pConfig->GetMsgFileName().empty()) texts->LoadConfig();
  ReplaceMsgTextConfig(texts);

  SetEventHandler(new PollEventHandler());
  m_pLoopWaker = new LoopWaker(m_pEventHandler, &CStunClient::IndexAnswerHandedOver_CB, this);
  if (!m_pLoopWaker->IsOpen()) {
    RefuseToStart();
    return;
  }
  m_pMsgHandler = new StunClientMsgHandler(this);
  m_pMSGSock = new CMessageSock(port, m_pEventHandler, m_pMsgHandler, msg_tx_error_dealer, this);
  m_pConfig->SetLocalPort(port);

  // The periodic timers; they run until the heap goes.
  if (m_pTimerHeap != nullptr) {
    m_pTimerHeap->addTimer(kIntroduceCheckMs, &CStunClient::CheckIntroduceReqMap_CB, this, 0);
    if (m_pConfig->GetForceForward() == 0)
      m_pTimerHeap->addTimer(kPathTestMs, &CStunClient::IPLinkTestThread_CB, this, 0);
    m_pTimerHeap->addTimer(kRouteRefreshMs, &CStunClient::RouteRefresh_CB, this, 0);
    m_pTimerHeap->addTimer(kHeartBeatCheckMs, &CStunClient::HeartBeat_CB, this, 0);
  }

  VXLOG(s_cat.Get(), TRACE, "start the main loop\n");
  VXLOG(s_cat.Get(), TRACE, "Server address is empty, so change status to ServerQuit to contact Index server!\n");
  VXLOG(s_cat.Get(), TRACE, "this is the start point of the loop\n");

  // Every run begins without a server: svrquit starts the search for one.
  // The index worker reports under the client mutex, so the search starts
  // under it too: the worker cannot report into a half-made status change.
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (change_status(RX_AUTH_NO_SVRADDR_EVENT, 0) != 0)
    VXLOG(s_cat.Get(), INFO, "Received RX_AUTH_NO_SVRADDR_EVENT, (current status:%d)\n", m_iStatus);
}

void CStunClient::RefuseToStart() {
  // The index worker hands its answer to the loop through the waker; without
  // it the login would have to happen on the worker, beside the loop. A
  // process without a spare descriptor cannot run properly anyway.
  const int error = m_pLoopWaker->OpenError();
  fprintf(stderr, "Can not start: the event loop's wake-up descriptor can not be made: %s\n",
          error != 0 ? strerror(error) : "no room among the loop's descriptors");
  fflush(stderr);
  VXLOG(s_cat.Get(), FATAL, "Not started: no wake-up descriptor for the event loop\n");
  m_bStartFailed = true;
  SetStopFlag();
}

CStunClient::~CStunClient() {
  VXLOG(s_cat.Get(), TRACE, "Enter CStunClient::~CStunClient\n");
  // First, so that no index result arrives while the client is taken apart.
  ReleaseIndexClient();
  delete m_pLoopWaker;
  m_pLoopWaker = nullptr;
  // Farewells go out while everything they need still exists.
  if (m_iStatus == LOGINED_STATUS) Logout();
  RemoveDefaultRoute();
  ClearRouteFlag();
  RemoveGroup(m_pConfig->GetGroupName());
  m_pStunNodes = nullptr;
  ClearRouteTables();
  // The socket before the handler it calls, the TAP device before the event
  // handler it is registered with.
  delete m_pMSGSock;
  m_pMSGSock = nullptr;
  delete m_pMsgHandler;
  m_pMsgHandler = nullptr;
  ReleaseTapHandler();
  delete m_pEventHandler;
  m_pEventHandler = nullptr;
  ReplaceMsgTextConfig(nullptr);
  ClearPathMap();
  FreeDataPrefixes();
  buildvariant::OnClientDestroyed();
  // The base then frees the timer heap with every timer still armed.
}

int CStunClient::otherActions() { return IsFinalClientStatus(m_iStatus) ? -1 : 0; }

void CStunClient::GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) {
  if (ip != nullptr) *ip = m_IPMaskPair.GetIPAddr();
  if (netmask != nullptr) *netmask = m_IPMaskPair.GetMaskAddr();
}

int CStunClient::change_status(ClientEvent event, int flag) {
  ClientStatus next = m_iStatus;
  if (LookupStatusTransition(m_pStatusTable, event, m_iStatus, &next) != 0) {
    VXLOG(s_cat.Get(), ERROR, "change_status failed current status:%d action: %d\n", m_iStatus, event);
    return -1;
  }
  const ClientStatus previous = m_iStatus;
  m_iStatus = next;
  if (m_iStatus != previous) m_StatusSemaphore.release();
  if (flag == 0 && m_iStatus == SVRQUIT_STATUS) {
    VXLOG(s_cat.Get(), TRACE, "Client's status changed to SVRQUIT_STATUS\n");
    ServerQuit();
  }
  return 0;
}

bool CStunClient::GroupExists(const char* group) const {
  return group != nullptr && m_StunNodeMaps.count(group) != 0;
}

void CStunClient::AddGroup(const char* group) {
  // Built in place: a table is never copied.
  if (group != nullptr) m_StunNodeMaps.try_emplace(group);
}

void CStunClient::RemoveGroup(const char* group) {
  if (GroupExists(group)) m_StunNodeMaps.erase(group);
}

std::string CStunClient::NextMsgId() {
  char text[16];
  snprintf(text, sizeof(text), "%x", m_MsgIdCounter++);
  return text;
}

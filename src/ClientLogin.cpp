// How the client logs in to its relay server and leaves it: Register and the
// login timer, the login result, UserQuit, and the move to a fresh local port
// after repeated logins.
//
// Everything here runs with the client mutex held: on the loop thread, or
// inside IndexServerContactResult's locked block for the login request.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "MessageCodec.h"
#include "MessageTexts.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// Result codes that end the program instead of trying another server.
bool IsFinalLoginFailure(const char* code) {
  if (code == nullptr) return true;
  // A null code counts as final, and only exact matches to these four texts end the program; every
  // other code, known or not, sends AuthFailed on to another server.
  static const char* const kFinal[] = {"01", "02", "05", "11"};
  for (const char* c : kFinal)
    if (strcmp(code, c) == 0) return true;
  return false;
}

// Only codes strictly between "00" and "50" have a text worth showing.
bool CodeHasShownText(const char* code) {
  // The comparison is by bytes, not by number: "05" and "49" pass, while "00" and "50" do not. A
  // one-digit "7" also passes, because it sorts after "00" and before "50".
  return code != nullptr && strcmp(code, "00") > 0 && strcmp(code, "50") < 0;
}

std::string ShownLoginText(const char* code) {
  std::string text;
  LoginResultText(code, text);
  // The text is looked up first and then emptied for codes outside the range. PrintLoginResult
  // then prints only the headline for codes such as "00".
  if (!CodeHasShownText(code)) text.clear();
  return text;
}

bool IsPresent(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

void CStunClient::LogRefusedChange(const char* function, unsigned line, const char* file) const {
  VXLOG(s_cat.Get(), DEBUG, "change_status failed in function %s(line:%u) of file %s (current status:%d)\n",
        function, line, file, m_iStatus);
}

void CStunClient::SendLoginMsgToSrv() {
  VXLOG(s_cat.Get(), TRACE, "SendLoginMsgToSrv\n");
  // When the state machine refuses TX_LOGIN_EVENT, nothing is sent, the login count does not
  // change and the login timer is not re-armed.
  if (change_status(TX_LOGIN_EVENT, 0) != 0) {
    LogRefusedChange(__func__, __LINE__, __FILE__);
    return;
  }
  // Messages still queued for the configured server are dropped first, so that they are not
  // retried next to the new Register.
  if (m_pMSGSock != nullptr) m_pMSGSock->DropPendingMessages(m_pConfig->GetServerIP(), m_pConfig->GetServerPort());
  ClearRouteFlag();
  // From the third repeated login on, the port refresh runs. It resets m_iLoginCount to 0 whether
  // or not it moves the port. Example: counts 0, 1 and 2 just send; at 3 the count is reset to 0
  // and then raised to 1 below.
  if (m_iLoginCount > 2) RefreshLocalListenPort();

  VXLOG(s_cat.Get(), TRACE, "Send Register msg to login g=%s u=%s\n", m_pConfig->GetGroupName(),
        m_pConfig->GetUserName());
  if (m_pMSGSock != nullptr) m_pMSGSock->ClearReliableQueues();

  const std::string lanId = GetLocalLanID();
  VXLOG(s_cat.Get(), TRACE, "Local LAN ID: %s\n", lanId.c_str());
  MessageBuilder msg("Register");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(m_pConfig->GetUserName());
  // The password and the IKey value go to the server joined as a single parameter.
  msg.addPara(std::string(m_pConfig->GetPassword()) + m_pConfig->GetIKeyValue());
  // Only the first Register after g_FirstLogin was set carries "1", because the flag is cleared
  // once the message is queued.
  msg.addPara(g_FirstLogin != 0 ? "1" : "0");
  msg.addPara(m_pConfig->GetMachineIDHash());
  msg.addPara(m_pConfig->GetLoginExtraText());
  msg.addPara(kClientVersion);
  msg.addPara(lanId);
  SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, true);

  ++m_iLoginCount;
  g_FirstLogin = 0;

  if (m_pTimerHeap == nullptr) return;
  // Any earlier login timer is cancelled before a new one is added, so m_pLoginTimer names the
  // only timer still pending.
  if (m_pLoginTimer != nullptr) {
    m_pTimerHeap->cancelTimer(m_pLoginTimer);
    VXLOG(s_cat.Get(), TRACE, "Now delete timer %d in function %s(line:%u) of file %s (current status:%d)\n",
          TimerId(m_pLoginTimer), __func__, __LINE__, __FILE__, m_iStatus);
  }
  m_pLoginTimer = m_pTimerHeap->addTimer(m_pConfig->GetLoginTimerout(), &CStunClient::LoginTimeout_CB, this, 1);
}

void CStunClient::LoginTimeout_CB(void* arg) {
  if (arg != nullptr) static_cast<CStunClient*>(arg)->LoginTimeout();
}

void CStunClient::LoginTimeout() {
  VXLOG(s_cat.Get(), TRACE, "LoginTimeout\n");
  // The timer has fired, so its handle is forgotten. Otherwise a later SendLoginMsgToSrv would
  // cancel a timer that no longer exists.
  m_pLoginTimer = nullptr;
  VXLOG(s_cat.Get(), TRACE, "Current status: %d\n", m_iStatus);
  // A timeout that the state machine refuses is only logged and has no other effect.
  if (change_status(RX_AUTH_TIMEOUT_EVENT, 0) != 0) {
    VXLOG(s_cat.Get(), DEBUG, "change_status failed in LoginTimeout, Current status: %d\n", m_iStatus);
    return;
  }
  VXLOG(s_cat.Get(), TRACE,
        "Received RX_AUTH_TIMEOUT_EVENT, calling change_status in function %s(line:%u) of file %s (current "
        "status:%d)\n",
        __func__, __LINE__, __FILE__, m_iStatus);
  VXLOG(s_cat.Get(), TRACE, "Login time out. Current server may be down!\n");
}

void CStunClient::PrintLoginResult(const std::string& headline, const std::string& text, bool withUserMessage) {
  char message[1024];
  int n = snprintf(message, sizeof(message), "%s\n%s\n\n", headline.c_str(), text.c_str());
  // snprintf returns the length it wanted to write. The second line is appended only when the
  // first part fitted into the 1024 bytes; otherwise the message stays cut off.
  if (withUserMessage && n >= 0 && static_cast<size_t>(n) < sizeof(message))
    snprintf(message + n, sizeof(message) - n, "User Message:\"%s\"\n", text.c_str());
  printf("%s\n\n", message);
  fflush(stdout);
}

void CStunClient::AuthResult(const char* result, const IPMaskPair& pair, const char* code, int heartBeatInterval,
                             const char* userMessage, const char* ispCode, const char* routeFlag, const char* rank,
                             const char* maxPktRate) {
  VXLOG(s_cat.Get(), TRACE, "AuthResult\n");
  // Anything other than exactly "Success", including a null result, goes the failure way.
  if (result == nullptr || strcmp(result, "Success") != 0) {
    AuthFailed(code, userMessage);
    return;
  }
  AuthSucceeded(pair, code, heartBeatInterval, userMessage, ispCode, routeFlag, rank, maxPktRate);
}

void CStunClient::AuthFailed(const char* code, const char* userMessage) {
  VXLOG(s_cat.Get(), TRACE, "AuthResult=faild\n");
  if (!IsFinalLoginFailure(code)) {
    // Another server may take this login: the search moves on, silently.
    change_status(RX_AUTH_TRY_OTHER_EVENT, 0);
    VXLOG(s_cat.Get(), DEBUG,
          "Received RX_AUTH_TRY_OTHER_EVENT, calling change_status in function %s(line:%u) of file %s (current "
          "status:%d)\n",
          __func__, __LINE__, __FILE__, m_iStatus);
    return;
  }
  if (change_status(RX_AUTH_FAIL_EVENT, 0) != 0) {
    LogRefusedChange(__func__, __LINE__, __FILE__);
    return;
  }
  std::string text;
  LoginResultText(code, text);
  VXLOG_SHOWDEBUG(m_pConfig, s_cat.Get(), "Login failed(%s,%s)!\n", text.c_str(), OrEmpty(code));
  PrintLoginResult(GetConfigText("LoginFailed", "Login failed!"), ShownLoginText(code), IsPresent(userMessage));
}

void CStunClient::AuthSucceeded(const IPMaskPair& pair, const char* code, int heartBeatInterval,
                                const char* userMessage, const char* ispCode, const char* routeFlag,
                                const char* rank, const char* maxPktRate) {
  VXLOG(s_cat.Get(), TRACE, "AuthResult=Success\n");
  BuildDataPrefixes();
  // The comparison has to come before Assign, so that OpenTapDevice learns whether the virtual
  // address changed. Test mode opens no tap device.
  const bool addressChanged = pair != m_IPMaskPair;
  m_IPMaskPair.Assign(pair);
  if (!m_bTestMode) OpenTapDevice(addressChanged);

  // The tap device is already open and the address already assigned when this check can still
  // return.
  if (change_status(RX_AUTH_SUCCESS_EVENT, 0) != 0) {
    LogRefusedChange(__func__, __LINE__, __FILE__);
    return;
  }
  // This "IP:port" is what CreatePeerRecord compares a peer's server address with, to tell whether
  // the peer is reached through another server.
  m_MyServer.m_IP = m_pConfig->GetServerIP();
  m_MyServer.m_Port = m_pConfig->GetServerPort();
  g_HeartBeatCount = 0;
  // atoi turns text that is not a number into 0. A rank below 2 makes CreatePeerRecord skip the
  // path map.
  if (rank != nullptr) m_Rank = static_cast<uint8_t>(atoi(rank));
  if (maxPktRate != nullptr) {
    MaxPktRate = atoi(maxPktRate);
    RateBuffer = kRateBufferBits;
  }

  if (!m_bLoginSuccessShown) {
    PrintLoginResult(GetConfigText("LoginSucc", "Login Success!"), ShownLoginText(code), IsPresent(userMessage));
    m_bLoginSuccessShown = true;
  }
  g_IndexRetryCount = 0;

  // A new login starts the peer relations over.
  ClearPathMap();
  // Every peer record and every path is dropped. EraseStunNode returns the next iterator, so the
  // loop ends on an empty table.
  if (m_pStunNodes != nullptr)
    for (auto it = m_pStunNodes->begin(); it != m_pStunNodes->end();) it = m_pStunNodes->EraseStunNode(it);

  MyRegSrvID.clear();
  GetMyInfo(CMessageSock::RELIABLE_MSG);
  // When a stop was requested, the heartbeat interval, server life, routing and ISP code are left
  // unchanged.
  if (GetStopFlag() != 0) return;

  m_iHeartBeatInterval = heartBeatInterval;
  // A zero or negative interval from the server is replaced by kNoHeartBeatInterval, so the server
  // life never becomes zero or negative.
  if (m_iHeartBeatInterval <= 0) {
    VXLOG(s_cat.Get(), ERROR, "ERROR: The heartbeat interval server given to us is wrong!\n");
    m_iHeartBeatInterval = kNoHeartBeatInterval;
  }
  RestartServerLife();

  // Routing is only switched on here. When the flag is "0" or absent, it stays as ClearRouteFlag
  // left it in SendLoginMsgToSrv.
  if (routeFlag != nullptr && atoi(routeFlag) != 0) EnableRouting();
  if (IsPresent(ispCode)) {
    ISPIdentityCode = ispCode;
    VXLOG(s_cat.Get(), TRACE, "My ISPIdentityCode: %s\n", ISPIdentityCode.c_str());
  }
}

void CStunClient::RestartServerLife() {
  // Ten intervals, saturated: the fallback interval would overflow.
  m_iServerLife = m_iHeartBeatInterval > INT32_MAX / 10 ? INT32_MAX : 10 * m_iHeartBeatInterval;
}

void CStunClient::SendUserQuitMsgToSrv() {
  VXLOG(s_cat.Get(), TRACE, "SendUserQuitMsgToSrv\n");
  if (change_status(TX_USER_QUIT_EVENT, 0) != 0) {
    LogRefusedChange(__func__, __LINE__, __FILE__);
    return;
  }
  MessageBuilder msg("UserQuit");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(m_pConfig->GetUserName());
  SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, true);
}

void CStunClient::SendUserQuitMsgToClients() {
  VXLOG(s_cat.Get(), TRACE, "SendUserQuitMsgToClients\n");
  if (m_pMSGSock == nullptr || m_pStunNodes == nullptr) return;
  // Each peer that was introduced gets a reliable UserQuit sent to its public address on its own
  // channel.
  for (const auto& entry : *m_pStunNodes) {
    const StunNode* peer = entry.second;
    // A greeter's address is its own word, which may name anyone.
    if (peer->m_bGreetedFirst) continue;
    MessageBuilder msg("UserQuit");
    msg.addPara(m_pConfig->GetUserName());
    m_pMSGSock->SendMessage(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, peer->m_PublicIP.c_str(),
                            peer->m_PublicPort, peer->m_Channel, kServerMsgRetries, nullptr);
  }
}

void CStunClient::Logout() {
  // The server is told first and the peers after it.
  SendUserQuitMsgToSrv();
  SendUserQuitMsgToClients();
}

void CStunClient::RefreshLocalListenPort() {
  m_iLoginCount = 0;
  VXLOG(s_cat.Get(), TRACE, "Entering RefreshLocalListenPort\n");
  // Move only when nobody can be reached on the current port any more.
  for (const auto& group : m_StunNodeMaps)
    for (const auto& entry : group.second)
      if (entry.second->status != NODE_SEND_FAILED) return;
  if (m_pMSGSock == nullptr) return;
  // The new port is the configured one plus one, truncated to 16 bits, so 65535 becomes 0.
  // Whatever ReopenSocket returns is stored as the local port.
  const int port = m_pMSGSock->ReopenSocket(static_cast<uint16_t>(m_pConfig->GetLocalPort() + 1));
  m_pConfig->SetLocalPort(static_cast<uint16_t>(port));
}

// What the client does with the messages that end or check its login: a peer
// that leaves (UserQuit), the server's kick-out notice (KickOutYou), the
// commands that end the program (TM_KickOffYou, OverPoint), the server's
// heartbeat, and the small exchange through which the client learns the id
// of its registration server (RequestPeerInfoByName and its Ack).
//
// Every command that ends or redirects the login is obeyed only when its
// datagram came from the own server's address and port: anyone can send a
// datagram to the client's port, and one forged datagram must not be able to
// end the program. The sender rule (SenderRule.h) lets none of them reach
// these operations from anyone else; where an operation tells the own server
// from other senders itself, that is part of what it does. The dispatch has
// read and checked the fields already; names and addresses arrive
// lower-cased and are compared with the configured names lower-cased too, so
// that an identity with capitals is addressed the same way by every command.
//
// Runs on the loop thread with the client mutex held.
#include <cstdio>
#include <cstring>
#include <string>

#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTimerHeap.h"
#include "MessageCodec.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

bool IsNonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

bool SameText(const char* received, const char* configured) {
  return received != nullptr && configured != nullptr && strcmp(received, configured) == 0;
}

std::string Lowered(const char* text) {
  std::string lower = OrEmpty(text);
  StrToLower(lower);
  return lower;
}

// A name the dispatch lower-cased against a configured one.
bool SameName(const char* received, const char* configured) {
  return received != nullptr && configured != nullptr && Lowered(configured) == received;
}

}  // namespace

// ---------------------------------------------------------------------------
// Peers leaving

void CStunClient::RxUserQuit(const char* user) { RemovePeer(user); }

// ---------------------------------------------------------------------------
// Kick-out notices and commands that end the program

void CStunClient::RxServerKickMeOut(const char* group, const char* user, const char* dupIP, const char* dupPort,
                                    const char* dupRegSrvID, const char* flag) {
  VXLOG(s_cat.Get(), INFO, "RxServerKickMeOut\n");
  if (m_pMSGSock == nullptr) return;
  if (!FromOwnServer() || !SameName(group, m_pConfig->GetGroupName()) || !SameName(user, m_pConfig->GetUserName()))
    return;
  if (flag == nullptr || dupIP == nullptr || dupPort == nullptr || dupRegSrvID == nullptr) return;

  if (strcmp(flag, "0") == 0) {
    // Another login with this name is trying to take over: tell the server
    // that this one is alive, and confirm it once more a little later.
    VXLOG(s_cat.Get(), TRACE, "Someone(%s:%s) from %s trying to kickout me\n", dupIP, dupPort, dupRegSrvID);
    if (change_status(TX_HEARTBEAT_EVENT, 0) != 0) return;
    MessageBuilder msg("KickOutUsr");
    msg.addPara(group);
    msg.addPara(user);
    msg.addPara(dupRegSrvID);
    SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false);
    ArmRefreshAfterKickNotice();
    return;
  }

  if (strcmp(flag, "1") == 0) {
    // The other login has taken this one's place: the program ends.
    VXLOG(s_cat.Get(), TRACE, "Someone(%s:%s) from %s kickout me\n", dupIP, dupPort, dupRegSrvID);
    if (change_status(RX_KICKOUT_EVENT, 0) != 0) {
      LogRefusedChange(__func__, __LINE__, __FILE__);
      return;
    }
    VXLOG(s_cat.Get(), TRACE, "Login at other place\n");
    SendUserQuitMsgToClients();
    return;
  }

  ArmRefreshAfterKickNotice();
}

void CStunClient::ArmRefreshAfterKickNotice() {
  if (m_pTimerHeap != nullptr)
    m_pTimerHeap->addTimer(kRefreshAfterKickNoticeMs, &CStunClient::RefreshHeartBeat_CB, this, 1);
}

void CStunClient::ProcessTM_KickOffYou() {
  VXLOG(s_cat.Get(), TRACE, "This is in CStunClient::PocessTM_KickOffYou\n");
  VXLOG(s_cat.Get(), TRACE, "Team manager kickout me\n");
  if (change_status(RX_TM_KICKOUT_EVENT, 0) != 0) {
    LogRefusedChange(__func__, __LINE__, __FILE__);
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "TM kick off you\n");
  SendUserQuitMsgToClients();
}

void CStunClient::ProcessOverPoint(const char* group, const char* user, const char*, const char*, const char*) {
  VXLOG(s_cat.Get(), TRACE, "ProcessOverPoint g=%s u=%s\n", OrEmpty(group),
        OrEmpty(user));
  if (m_pMSGSock != nullptr && FromOwnServer() && SameName(group, m_pConfig->GetGroupName()) &&
      SameName(user, m_pConfig->GetUserName())) {
    if (change_status(RX_OVERPOINT_EVENT, 0) != 0) {
      VXLOG(s_cat.Get(), ERROR, "change_status failed in function %s(line:%u) of file %s (current status:%d)\n",
            __func__, __LINE__, __FILE__, m_iStatus);
      return;
    }
    SendUserQuitMsgToClients();
  }
  // The line is shown for every OverPoint, also one that changed nothing.
  printf("overpoint\n");
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// The server's heartbeat

void CStunClient::RxServerHearBeat() { RestartServerLife(); }

// ---------------------------------------------------------------------------
// The own entry at the server

void CStunClient::ProcessRequestPeerInfoByName(const char* group, const char* user) {
  if (!IsNonEmpty(group) || !IsNonEmpty(user)) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "ProcessRequestPeerInfoByName");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "ProcessRequestPeerInfoByName g=%s u=%s\n", group, user);
  const std::string queriedGroup = Lowered(group);
  const std::string queriedUser = Lowered(user);
  VXLOG(s_cat.Get(), TRACE, "This is in CStunClient::ProcessRequestPeerInfoByName  %s : %s\n",
        queriedGroup.c_str(), queriedUser.c_str());
  if (!IsNonEmpty(m_pConfig->GetServerIP()) || !SameName(queriedGroup.c_str(), m_pConfig->GetGroupName()) ||
      !SameName(queriedUser.c_str(), m_pConfig->GetUserName()))
    return;

  if (FromOwnServer()) {
    // The own server asks who this is: it has lost this login.
    VXLOG(s_cat.Get(), INFO, "Calling RxServerQuit to relogin\n");
    RxServerQuit();
    return;
  }
  if (m_iStatus != LOGINED_STATUS || m_pMSGSock == nullptr) return;
  if (MyRegSrvID.empty()) {
    // Nothing to answer with yet: ask the server for the own entry first.
    GetMyInfo(CMessageSock::UNRELIABLE_MSG);
    return;
  }
  MessageBuilder ack("RequestPeerInfoByNameAck");
  ack.addPara(queriedGroup);
  ack.addPara(queriedUser);
  ack.addPara(m_IPMaskPair.GetIP());
  ack.addPara(m_MyExtIP);
  ack.addPara(std::to_string(m_MyExtPort));
  ack.addPara(MyRegSrvID);
  const ACE_INET_Addr& asker = m_pMSGSock->getLastSender();
  char ip[INET_ADDRSTRLEN] = "";
  asker.get_host_addr(ip, sizeof(ip));
  m_pMSGSock->SendMessage(ack.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, ip, asker.get_port_number(), 0,
                          kServerMsgRetries, nullptr);
}

void CStunClient::ProcessRequestPeerInfoByNameAck(const char* group, const char* user, const char*, const char*,
                                                  const char*, const char* regSrvID) {
  VXLOG(s_cat.Get(), TRACE, "ProcessRequestPeerInfoByNameAck g=%s u=%s\n", OrEmpty(group),
        OrEmpty(user));
  if (regSrvID == nullptr || !IsNonEmpty(m_pConfig->GetServerIP()) ||
      !SameText(group, m_pConfig->GetGroupName()) || !SameText(user, m_pConfig->GetUserName()) || !FromOwnServer())
    return;
  VXLOG(s_cat.Get(), TRACE, "Setting MyRegSrvID\n");
  MyRegSrvID = regSrvID;
}

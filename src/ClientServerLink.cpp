// How messages reach the relay server and how the client tells that one came
// from it: the one gate for client-to-server messages, the sender test, and
// the small pieces of own state that the server reports back.
//
// Runs with the client mutex held.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTokenizer.h"
#include "MessageCodec.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

bool IsUsableServerIP(const char* ip) { return ip != nullptr && ip[0] != '\0' && strcmp(ip, "0.0.0.0") != 0; }

}  // namespace

// Returns 0 once the message is handed to the socket, whose own result is not checked, and -1 when
// nothing is sent.
int CStunClient::SendMessageToStunServer(CBiDirectionBuffer* msg, char mode, bool force) {
  VXLOG(s_cat.Get(), TRACE, "SendMessageToStunServer\n");
  // RX_DATA_FROM_TAP is a guard event: the table accepts it only in LOGINED_STATUS and keeps the
  // status, so without force a message goes out only while logged in.
  const bool logined = change_status(RX_DATA_FROM_TAP, 0) == 0;
  if (!(logined || force) || m_pMSGSock == nullptr || m_pConfig == nullptr) return -1;
  const char* ip = m_pConfig->GetServerIP();
  if (!IsUsableServerIP(ip)) return -1;
  m_pMSGSock->SendMessage(msg, mode, ip, m_pConfig->GetServerPort(), 0, kServerMsgRetries, nullptr);
  return 0;
}

// The destination is an "<ip>:<port>" text; when it is empty the logged-in-only gate above is used
// instead, and when its ip or port part is missing nothing is sent.
void CStunClient::SendMessageToStunServer(CBiDirectionBuffer* msg, char mode, const char* destination) {
  VXLOG(s_cat.Get(), TRACE, "SendMessageToStunServer\n");
  if (m_pMSGSock == nullptr || m_pConfig == nullptr) return;
  if (destination == nullptr || destination[0] == '\0') {
    VXLOG(s_cat.Get(), TRACE, "Dst Server Info is empty\n");
    SendMessageToStunServer(msg, mode, false);
    return;
  }
  CTokenizer parts(destination, ':');
  const char* ip = parts.NextToken();
  const char* port = parts.NextToken();
  if (ip == nullptr || ip[0] == '\0' || port == nullptr || port[0] == '\0') return;
  const int rc = m_pMSGSock->SendMessage(msg, mode, ip, static_cast<uint16_t>(atoi(port)), 0, kServerMsgRetries,
                                         nullptr);
  VXLOG(s_cat.Get(), TRACE, "m_pMSGSock->SendMessage[%d]\n", rc);
}

// The address is stored in network byte order; a null addr only tests whether the message socket
// exists.
bool CStunClient::GetLastSenderAddr(uint32_t* addr) {
  if (m_pMSGSock == nullptr) return false;
  if (addr != nullptr) *addr = htonl(m_pMSGSock->getLastSender().get_ip_address());
  return true;
}

// Both the IP text and the port must match the configured server, so a datagram from the server's
// host but another port does not count.
bool CStunClient::FromOwnServer() {
  if (m_pMSGSock == nullptr || m_pConfig == nullptr) return false;
  const char* serverIP = m_pConfig->GetServerIP();
  if (serverIP == nullptr || serverIP[0] == '\0') return false;
  const ACE_INET_Addr& sender = m_pMSGSock->getLastSender();
  char ip[INET_ADDRSTRLEN] = "";
  sender.get_host_addr(ip, sizeof(ip));
  return strcmp(ip, serverIP) == 0 && sender.get_port_number() == m_pConfig->GetServerPort();
}

// This goes through the logged-in-only gate; the matching Ack from the own server sets MyRegSrvID.
void CStunClient::GetMyInfo(char mode) {
  VXLOG(s_cat.Get(), TRACE, "Sending RequestPeerInfoByName, in GetMyInfo\n");
  MessageBuilder msg("RequestPeerInfoByName");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(m_pConfig->GetUserName());
  SendMessageToStunServer(msg.getMsgBuffer(), mode, false);
}

// The NAT type: servers answer a NetRTTTest with NetRTTTestAck, telling the
// client the public address under which they saw it. A NAT that shows each
// destination another public port is symmetric; once three senders have
// reported a port, the client decides for good (m_iIsSymmetricalNAT: -1 not
// symmetric, 1 symmetric), and the heartbeat report carries the result.
//
// The same answer can complete a round-trip measurement to a server that a
// registered RTT listener started (SendServerLinkPkt). Nothing in this
// program registers one or sends a NetRTTTest; the operations are here for
// the programs that do.
//
// A sender key comes from the network, so the ports kept per sender are
// bounded (kMaxServerPortEntries).
//
// ProcessNetRTTTestAck runs on the loop thread with the client mutex held.
// SetRTTListener, ClearRTTListener and SendLinkPkt take the client mutex and
// must not be called on the loop thread.

#include <cstring>
#include <mutex>
#include <string>

#include "AddressText.h"
#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "IPLinkPath.h"
#include "MessageCodec.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// The one registered listener (not owned), or null.
CStunClient::RTTListener* s_pRTTListener = nullptr;

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Senders whose answers decide the NAT type.
constexpr size_t kDecidingSenders = 3;

}  // namespace

void CStunClient::ProcessNetRTTTestAck(const char* unused, const char* msgId, const char* senderKey,
                                       const char* myIPPort) {
  if (IsEmpty(unused) || IsEmpty(msgId) || IsEmpty(senderKey)) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "ProcessNetRTTTestAck");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "This is NetRTTTestAck from: %s myIPPort[%s]\n", senderKey, OrEmpty(myIPPort));
  if (!IsEmpty(myIPPort)) {
    // The sender rule lets only server hosts say where they see us.
    std::string ip, port;
    if (SplitAddressText(myIPPort, &ip, &port)) OtherServerSeesUsAt(ExactIPv4(ip.c_str()));
    if (buildvariant::kHasJson) RecordReportedPort(senderKey, myIPPort);
  }

  std::string id = msgId;
  StrToLower(id);
  CompleteServerRTT(senderKey, id);
}

void CStunClient::RecordReportedPort(const char* senderKey, const char* myIPPort) {
  const char* colon = strchr(myIPPort, ':');
  if (colon == nullptr) {
    VXLOG(s_cat.Get(), ERROR, "IPPort format[IP:Port] is invalid, [%s]\n", myIPPort);
    return;
  }
  const uint16_t port = PortNumber(colon + 1);
  if (port == 0) return;
  auto it = m_ServerPortMap.find(senderKey);
  if (it != m_ServerPortMap.end()) {
    it->second = port;
  } else if (m_ServerPortMap.size() < kMaxServerPortEntries) {
    m_ServerPortMap.emplace(senderKey, port);
  } else {
    VXLOG(s_cat.Get(), WARN, "Too many servers reported my port, not keeping %s\n", senderKey);
    return;
  }
  DecideNatType();
}

void CStunClient::DecideNatType() {
  if (m_iIsSymmetricalNAT != 0 || m_ServerPortMap.size() < kDecidingSenders) return;
  m_iIsSymmetricalNAT = -1;
  const uint16_t first = m_ServerPortMap.begin()->second;
  for (const auto& entry : m_ServerPortMap) {
    if (entry.second != first) {
      m_iIsSymmetricalNAT = 1;
      return;
    }
  }
}

void CStunClient::CompleteServerRTT(const char* senderKey, const std::string& msgId) {
  if (s_pRTTListener == nullptr) return;
  auto server = s_pRTTListener->find(senderKey);
  if (server == s_pRTTListener->end() || server->second == nullptr) return;
  PathTestRecord* record = server->second->FindRecord(msgId);
  if (record == nullptr) return;
  timeval now;
  Clock::Now(&now);
  record->m_RTT = RTTMs(record->m_SendTime, now);
}

// ---------------------------------------------------------------------------
// Round-trip tests to servers (no caller in this program)

int CStunClient::SetRTTListener(RTTListener* listener) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (s_pRTTListener != nullptr) return -1;
  s_pRTTListener = listener;
  return 0;
}

void CStunClient::ClearRTTListener() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  s_pRTTListener = nullptr;
}

void CStunClient::SendLinkPkt(const char* ip, uint16_t port) {
  if (IsEmpty(ip) || port == 0) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "SendLinkPkt");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "Now enter SendLinkPkt to %s:%u\n", ip, port);
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    SendNetRTTTest(ip, port, "1", 5);
  }
  VXLOG(s_cat.Get(), TRACE, "Now out CStunClient::SendLinkPkt\n");
}

void CStunClient::SendServerLinkPkt(PathInfo* records, const char* ip, uint16_t port) {
  if (records == nullptr || IsEmpty(ip) || port == 0) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "SendServerLinkPkt");
    return;
  }
  VXLOG(s_cat.Get(), TRACE, "SendServerLinkPkt to %s:%u\n", ip, port);
  const std::string msgId = NextMsgId();
  timeval now;
  Clock::Now(&now);
  records->AddRecord(new PathTestRecord(msgId, now));
  SendNetRTTTest(ip, port, msgId, 50);
}

void CStunClient::SendNetRTTTest(const char* ip, uint16_t port, const std::string& msgId, size_t fillerLength) {
  if (m_pMSGSock == nullptr) return;
  MessageBuilder msg("NetRTTTest");
  msg.addPara("1");
  msg.addPara(msgId);
  msg.addPara(ip);
  msg.addPara(std::string(fillerLength, 'a'));
  m_pMSGSock->SendMessage(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, ip, port, 0, kServerMsgRetries, nullptr);
}

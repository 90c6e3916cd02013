// How the client keeps its login alive: the periodic heartbeat check and the
// refreshing heartbeat a server command asks for.
//
// After a login the heartbeats go unreliable, unreliable, reliable, ...; every
// thirtieth is reliable and carries the flag "1". Runs on the loop thread with
// the client mutex held.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "BuildVariant.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "MessageCodec.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

constexpr uint64_t kReliableEvery = 3;
constexpr uint64_t kFlaggedEvery = 30;
// Room a heartbeat has besides its online list.
constexpr size_t kHeartBeatRoom = 512;

// The heartbeat's capacity: the online list's length plus 512, or what its
// fields take escaped when that is more. The list names every peer, so it
// outgrows a message's usual 2000 bytes from about 150 peers on, and a field
// that does not fit would be dropped without a trace.
int HeartBeatCapacity(const char* name, std::initializer_list<const char*> fields, size_t onlineLength) {
  const MessageCodec codec(';', ',');
  size_t need = std::strlen(name) + 1;
  for (const char* field : fields) {
    const size_t length = std::strlen(field);
    need += static_cast<size_t>(codec.EscapedLength(field, static_cast<int>(length))) + 1;
  }
  return static_cast<int>(std::max(onlineLength + kHeartBeatRoom, need));
}

}  // namespace

void CStunClient::HeartBeat_CB(void* arg) {
  if (arg != nullptr) static_cast<CStunClient*>(arg)->SendHeartBeatMsg();
}

void CStunClient::SendHeartBeatMsg() {
  VXLOG(s_cat.Get(), TRACE, "SendHeartBeatMsg\n");
  if (m_pConfig == nullptr) return;
  // Greets the peers in every status; only the heartbeat needs the login.
  const std::string online = SendHelloMessageToOtherOnLineClients();
  if (change_status(TX_HEARTBEAT_EVENT, 0) != 0) {
    LogRefusedChange(__func__, __LINE__, __FILE__);
    return;
  }
  timeval now;
  Clock::Now(&now);
  const long intervalSeconds = m_pConfig->GetHeartBeatTxInterval() / 1000;
  if (!(now.tv_sec - intervalSeconds > m_LastHeartBeatTime.tv_sec ||
        (now.tv_sec - intervalSeconds == m_LastHeartBeatTime.tv_sec && now.tv_usec > m_LastHeartBeatTime.tv_usec)))
    return;

  VXLOG(s_cat.Get(), TRACE, "Now Send heartbeat to TS Server\n");
  const uint64_t n = ++g_HeartBeatCount;
  const bool reliable = n % kReliableEvery == 0;
  const char mode = reliable ? CMessageSock::RELIABLE_MSG : CMessageSock::UNRELIABLE_MSG;

  const char* flag = reliable && n % kFlaggedEvery == 0 ? "1" : "0";
  std::string report;
  const bool withReport = !reliable && buildvariant::kHeartbeatCarriesReport && BuildReportMsg(&report);
  const char* name = "HearBeat";
  MessageBuilder msg(name, HeartBeatCapacity(name, {m_pConfig->GetGroupName(), m_pConfig->GetUserName(), flag,
                                                    online.c_str(), report.c_str()},
                                             online.size()));
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara(flag);
  msg.addPara(online);
  if (withReport) msg.addPara(report);

  if (SendMessageToStunServer(msg.getMsgBuffer(), mode, false) == 0) m_LastHeartBeatTime = now;
}

void CStunClient::RefreshHeartBeat_CB(void* arg) {
  if (arg != nullptr) static_cast<CStunClient*>(arg)->SendRefreshHeartBeatMsg();
}

void CStunClient::SendRefreshHeartBeatMsg() {
  VXLOG(s_cat.Get(), TRACE, "SendRefreshHeartBeatMsg\n");
  if (change_status(TX_HEARTBEAT_EVENT, 0) != 0) return;
  MessageBuilder msg("HearBeat");
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara("1");
  if (SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::RELIABLE_MSG, false) == 0)
    Clock::Now(&m_LastHeartBeatTime);
}

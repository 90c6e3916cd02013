// Test tooling: the relay stand-in's answer to a member that asks for its
// own entry (RequestPeerInfoByName; see RelayStandin.h).
#include "RelayStandin.h"

namespace standin {

std::string RelayStandin::RegistrationServerId() const { return m_Options.ip + ":" + std::to_string(m_Own.port); }

void RelayStandin::OnRequestPeerInfoByName(Endpoint& ep, const ACE_INET_Addr& from, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string user = Next(fields);
  const RelayMember* m = m_Members.Find(group, user);
  if (!m) return;  // recorded only
  MessageBuilder b("RequestPeerInfoByNameAck");
  b.addPara(group);                          // 1 group
  b.addPara(user);                           // 2 user
  b.addPara(m->virtualIP);                   // 3 virtual IP
  b.addPara(m->extIP);                       // 4 external IP as seen
  b.addPara(std::to_string(m->extPort));     // 5 external port as seen
  b.addPara(RegistrationServerId());         // 6 the server it is registered at
  SendText(ep, from, CMessageSock::UNRELIABLE_MSG, BuiltText(b));
}

}  // namespace standin

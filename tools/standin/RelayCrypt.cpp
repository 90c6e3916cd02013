// Test tooling: the relay stand-in's part in the peers' encryption set-up —
// a CryptPara goes on to the member it names (see RelayStandin.h).
//
// A client sends its CryptPara to its server whenever it cannot reach the
// peer directly yet; the server passes it on from its own socket, so the
// receiver takes it as a message of its own server. A receiver that is a
// member of another server gets it through that server, which delivers it
// in turn. The fields after the receiver (virtual IP, key length and the hex
// values) are passed on byte for byte; the stand-in does not look into them.
// With "delay CryptPara MS" each waits MS first, so that a test can let the
// peers' direct path open before a CryptPara passed on arrives.
#include "RelayStandin.h"

namespace standin {

void RelayStandin::OnCryptPara(Endpoint&, const ACE_INET_Addr& from, MsgParser& fields) {
  const std::string group = Next(fields);
  const std::string user = Next(fields);
  const std::string receiver = Next(fields);
  const bool fromServer = FromOtherServer(from);
  const RelayMember* sender = fromServer ? m_Remotes.Find(group, user) : m_Members.Find(group, user);
  const RelayMember* target = sender && receiver != user ? m_Members.Find(group, receiver) : nullptr;
  ACE_INET_Addr to;
  if (target) {
    if (to.set(target->extPort, target->extIP.c_str()) != 0) return;
  } else {
    // What came from a server is never passed on again.
    const RelayMember* remote = sender && !fromServer ? m_Remotes.Find(group, receiver) : nullptr;
    if (!remote || !ServerOf(*remote, &to)) return;  // recorded only
  }
  if (!m_Own.sock) return;

  MessageBuilder head("CryptPara");
  head.addPara(group);
  head.addPara(user);
  head.addPara(receiver);
  std::string text = BuiltText(head);
  // What follows the receiver, as received; its last byte is the final NUL.
  const int rest = fields.getRemainLength();
  const char* restData = fields.getRestData(true);
  if (restData && rest > 1) text.append(restData, static_cast<size_t>(rest - 1));
  SendLater(m_Own, m_CryptDelayMs, to, CMessageSock::RELIABLE_MSG, text);
}

}  // namespace standin

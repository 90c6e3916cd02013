// The one answer a greeting gets when it changes nothing.
//
// A Hello whose reply flag is "0" greets. Where a greeting changes nothing
// here it still gets one reply Hello, unreliable, back to the datagram's
// source, and nothing more (no resend, no greeting of our own):
//  - a greeting from an address no server vouched for the named user: anyone
//    can write another's address as a datagram's source, so it gets one
//    datagram for one greeting; a real peer greets again until answered;
//  - a greeting from an address a server vouched for the peer where its
//    record does not move (a peer with an alternative port, or one on our
//    LAN, greeting from its public IP): the same, one datagram;
//  - the peer's own greeting from the address its reachable record sends to.
//    The path is open from here, but the greeter may not know it: its
//    introduction can cross our greetings, which then reach it while its
//    record still names an address we left; it answers them as a stranger's,
//    that answer makes our record reachable, and the greeting its
//    introduction makes it send us is the last word of the exchange. Left
//    unanswered, it would relay to us until our peer sweep greets it, up to
//    heartBeatToPeersTxInterval and a heartbeat check later. Should the
//    answer be lost, that sweep still comes.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include "CMessageSock.h"
#include "CStunClient.h"
#include "StringUtils.h"

void CStunClient::AnswerGreetingOnce(const char* replyFlag, const char* lanProbe, const ACE_INET_Addr& to) {
  // Only a greeting is answered, never a reply.
  if (replyFlag == nullptr || replyFlag[0] != '0' || m_pMSGSock == nullptr) return;
  char ip[kIPv4TextSize];
  FormatIPv4(htonl(to.get_ip_address()), ip);
  // An answer echoes the probe flag.
  SendHelloMessage(ip, to.get_port_number(), m_pMSGSock->getLastChannel(), lanProbe != nullptr && lanProbe[0] == '1',
                   true, CMessageSock::UNRELIABLE_MSG);
}

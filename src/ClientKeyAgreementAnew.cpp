// When two peers hold different keys, or one holds none, they agree anew:
// the boss sends its request again, the other side a launch, through the
// messages of the negotiation (ClientCryptNegotiation.cpp). Either side may
// find out: by "E" packets of the peer that it cannot read (the key check
// fails, or it holds no agreed key), or by a CryptPara of the peer that it
// had to refuse (from another address than its record holds for the peer:
// the message socket had acknowledged it already, so the peer will not send
// it again).
//
// Starting anew changes no key: it only asks the other side for its part
// again, and the answers replace a key only under the negotiation's rules
// (through a server host or from the address a server vouched). A side that
// holds an agreed key keeps encrypting with it meanwhile: a pair with
// encryption on never falls back to plain for it. Anyone can send datagrams
// under a peer's name, so only the peer's own (from where its record sends,
// or relayed by a server host) start anything, and at most once per
// kAgreeAnewMinMs and way (directly, through the server) per peer.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "PeerAddressRule.h"
#include "PeerCryptTexts.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

}  // namespace

void CStunClient::NoteUnreadablePacket(StunNode* peer, uint32_t senderAddr, uint16_t senderPort) {
  if (peer == nullptr || peer->pCrypt == nullptr || peer->m_bGreetedFirst) return;
  const bool relayed = (SenderClassesOf(senderAddr, senderPort, peer) & senderrule::kServerHost) != 0;
  if (!relayed &&
      (peeraddress::Classify(*peer, senderAddr, senderPort, m_OwnPublicIPs) & peeraddress::kStartsAgreementAnew) == 0)
    return;
  AgreeKeyAnew(peer, CryptParaRoute::kDirectWhenReachable, "its encrypted packets cannot be read");
}

void CStunClient::CryptParaRefused(StunNode* peer) {
  if (peer == nullptr || peer->pCrypt == nullptr || m_pMSGSock == nullptr) return;
  // The peer's own CryptPara from another address than the one our record
  // holds (its NAT maps each destination apart, it moved, or the LAN the two
  // share is not known yet): the exchange goes on through the server.
  const ACE_INET_Addr& from = m_pMSGSock->getLastSender();
  const unsigned source =
      peeraddress::Classify(*peer, htonl(from.get_ip_address()), from.get_port_number(), m_OwnPublicIPs);
  if ((source & peeraddress::kRestartsAgreementViaServer) != 0)
    AgreeKeyAnew(peer, CryptParaRoute::kThroughServer, "its CryptPara came from elsewhere");
}

void CStunClient::AgreeKeyAnew(StunNode* peer, CryptParaRoute route, const char* why) {
  if (m_pConfig->GetEnableEncrypt() == 0 || peer->pCrypt == nullptr || peer->m_bGreetedFirst) return;
  int64_t& last = peer->m_KeyAgreedAnewMs[route == CryptParaRoute::kThroughServer ? 1 : 0];
  const int64_t now = Clock::NowMs();
  if (last != StunNode::kNever && now >= last && now - last < kAgreeAnewMinMs) return;
  last = now;
  VXLOG(s_cat.Get(), INFO, "Agreeing the key with %s anew: %s\n", peer->m_UserName.c_str(), why);
  if (BossByUserName(m_pConfig->GetUserName(), peer->m_UserName.c_str()))
    InstallNegotiatedCryptogram(peer, SendCryptParaRequest(peer, route));
  else
    SendCryptParaLaunch(peer, route);
}

// When two peers hold different keys, or one holds none, they agree anew
// through the messages of the negotiation (ClientCryptNegotiation.cpp): the
// boss sends its request again; the other side its reply again when it
// holds an agreed key (the boss takes the key in it, or answers with its
// values), else a launch. Either side may find out: by "E" packets of the
// peer that it cannot read (the key check fails, or it holds no agreed key),
// or by a CryptPara of the peer that it had to refuse (the message socket
// had acknowledged it already, so the peer will not send it again).
//
// Starting anew changes no key: it only asks the other side for its part
// again, and the answers replace a key only under the negotiation's rules. A
// side that holds an agreed key keeps encrypting with it meanwhile: a pair
// with encryption on never falls back to plain for it. Anyone can send
// datagrams under a peer's name, so:
//  - only the address the peer's introduction gave, that port exactly, and
//    a server host start it the way they came (PeerAddressRule.h,
//    kChangesTheKey);
//  - unreadable packets from elsewhere that a server vouched for the peer
//    (its NAT may have mapped it anew) start it through the server, which
//    reaches the peer wherever it is: a neighbour behind the peer's NAT gets
//    nothing of it;
//  - a refused CryptPara starts it through the server only from where the
//    peer's own datagrams may come: the address the record sends to, the
//    introduced address or, for a peer with an alternative port, another
//    port of its IP (kRestartsAgreementViaServer); from anywhere else
//    nothing starts.
// At most once per kAgreeAnewMinMs and way (directly, through the server)
// per peer; the answers to four-item CryptParas are paced as well.
//
// Runs on the loop thread with the client mutex held.
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "Clock.h"
#include "KeyAgreement.h"
#include "PeerAddressRule.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

}  // namespace

void CStunClient::NoteUnreadablePacket(StunNode* peer, uint32_t senderAddr, uint16_t senderPort) {
  if (peer == nullptr || peer->pCrypt == nullptr || peer->m_bGreetedFirst) return;
  const unsigned from = ClassifySender(senderAddr, senderPort, peer);
  if ((from & peeraddress::kChangesTheKey) != 0) {
    AgreeKeyAnew(peer, TheWayItCame(from), "its encrypted packets cannot be read");
  } else if ((from & senderrule::kVouchedAddress) != 0) {
    // The peer's NAT may have mapped it anew while the two keys differ: its
    // packets come from where the record does not send, and ours may not
    // reach it. The server reaches it wherever it is; a host behind its NAT
    // that sends such packets gets nothing from this.
    AgreeKeyAnew(peer, CryptParaRoute::kThroughServer, "its encrypted packets from another port cannot be read");
  }
}

void CStunClient::NotePlainPacketDespiteKey(StunNode* peer, uint32_t senderAddr, uint16_t senderPort) {
  if (KeepsToTheOlderRules() || peer->m_KeyAgreedMs == StunNode::kNever) return;
  // Within a round trip of the agreement the other side may not hold the key
  // yet; past the pacing interval it does not hold it at all (a peer that
  // keeps to the older rules drops the reply to its own proposal).
  const int64_t now = Clock::NowMs();
  if (now >= peer->m_KeyAgreedMs && now - peer->m_KeyAgreedMs < kAgreeAnewMinMs) return;
  const unsigned from = ClassifySender(senderAddr, senderPort, peer);
  if ((from & peeraddress::kChangesTheKey) == 0) return;
  peer->m_bStandsInAsBoss = !IsBossTowards(peer->m_UserName.c_str());
  AgreeKeyAnew(peer, TheWayItCame(from), "it sends plain frames though a key is agreed");
}

void CStunClient::CryptParaRefused(StunNode* peer, unsigned from) {
  if (peer == nullptr || peer->pCrypt == nullptr) return;
  // The peer's own CryptPara, from where it may come but may not change an
  // agreed key: the exchange goes on through the server.
  if ((from & peeraddress::kRestartsAgreementViaServer) != 0)
    AgreeKeyAnew(peer, CryptParaRoute::kThroughServer, "its CryptPara came from elsewhere");
}

void CStunClient::AgreeKeyAnew(StunNode* peer, CryptParaRoute route, const char* why) {
  if (m_pConfig->GetEnableEncrypt() == 0 || peer->pCrypt == nullptr || peer->m_bGreetedFirst) return;
  StunNode::KeyMessagePace& pace = peer->m_KeyPace;
  if (!PaceKeyMessage(route == CryptParaRoute::kThroughServer ? &pace.anewThroughServer : &pace.anewDirect, 1))
    return;
  VXLOG(s_cat.Get(), INFO, "Agreeing the key with %s anew: %s\n", peer->m_UserName.c_str(), why);
  if (IsBossTowards(peer->m_UserName.c_str()) || peer->m_bStandsInAsBoss) {
    InstallNegotiatedCryptogram(peer, SendCryptParaRequest(peer, route));
    return;
  }
  // The other side's reply again, when it holds an agreed key: the boss
  // takes the key in it, or answers with its values; a launch would make a
  // boss that follows the older rules drop its agreed key.
  const CryptTexts held(peer->pCrypt);
  if (peer->pCrypt->Agreed() && held.HasAllValues())
    SendCryptParaWithPeerKey(peer, peer->pCrypt, held.peerPub.c_str(), route);
  else
    SendCryptParaLaunch(peer, route);
}

bool CStunClient::PaceKeyMessage(StunNode::Pace* pace, int perInterval) {
  const int64_t now = Clock::NowMs();
  if (pace->sinceMs == StunNode::kNever || now < pace->sinceMs || now - pace->sinceMs >= kAgreeAnewMinMs) {
    pace->sinceMs = now;
    pace->sent = 0;
  }
  if (pace->sent >= perInterval) return false;
  ++pace->sent;
  return true;
}

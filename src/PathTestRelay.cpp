// Relay requests: a program on this host hands the client an opaque packet
// for a peer, as a PathTest with an even path id of 10 or more sent to the
// client's UDP port from 127.0.0.1. The client passes it on as a PathTest
// with the next (odd) path id, over the path the tests chose for that peer,
// or by the rank's fallback when none was chosen. A packet whose TCP header
// (as it would be) has the URG flag goes on two paths at once.
//
// Only 127.0.0.1 may ask: from any other source the request is ignored, so
// nobody on the network can make this client send packets of their choosing
// to its peers. A relayed packet (odd path id) arriving here is not handed
// on; it only makes the client ask for an introduction to an unknown sender.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "CMessageSock.h"
#include "CStunClient.h"
#include "MessageCodec.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// The one source a relay request is taken from.
constexpr uint32_t kLoopback = 0x7F000001u;  // 127.0.0.1, host order
// A packet is urgent when byte 13 (the TCP flags) has this bit.
constexpr int kUrgentMinLength = 16;
constexpr int kTcpFlagsOffset = 13;
constexpr unsigned char kUrgentFlag = 0x20;
// Room for the fields in front of the packet.
constexpr int kRelayHeadroom = 512;

bool HasPath(const StunNode* peer, const char* id) { return peer->m_PathId == id; }

bool PeerServerUsable(const StunNode* peer) { return !peer->m_ServerAddr.empty() && peer->m_iPeerServerFlag != 0; }

}  // namespace

void CStunClient::ProcessRelayPathTest(const char* sendingUser, const char* destUser, int pathNumber,
                                       const char* data, int dataLen) {
  if (pathNumber % 2 != 0) {
    // A packet relayed to us: it goes no further.
    if (FindStunNode(sendingUser) == nullptr) AskServerIntroductPeer(sendingUser, 1);
    return;
  }
  if (m_pMSGSock->getLastSender().get_ip_address() != kLoopback) return;

  RelayPacket relay;
  relay.dest = OrEmpty(destUser);
  relay.pathId = std::to_string(static_cast<int64_t>(pathNumber) + 1);
  relay.packet = data;
  // The payload ends with the message's ";" and NUL, which are not packet.
  relay.packetLen = data != nullptr && dataLen > 2 ? dataLen - 2 : 0;
  relay.urgent = data != nullptr && dataLen >= kUrgentMinLength &&
                 (static_cast<unsigned char>(data[kTcpFlagsOffset]) & kUrgentFlag) != 0;
  RelayLocalPacket(relay);
}

void CStunClient::RelayLocalPacket(const RelayPacket& relay) {
  StunNode* peer = FindStunNode(relay.dest.c_str());
  if (peer == nullptr) {
    SendRelayCopy(relay, RelayPath::kOwnServer, nullptr);
    VXLOG(s_cat.Get(), TRACE, "####Relay local pkt through my server####\n");
    AskServerIntroductPeer(relay.dest, 1);
    return;
  }
  const bool reachable = peer->status == CAN_BE_REACHED;
  if (m_Rank > 2 && !peer->m_PathId.empty()) {
    if (relay.urgent) {
      VXLOG(s_cat.Get(), TRACE, "TCP Flag value: %.2x\n", kUrgentFlag);
      if (reachable) {
        VXLOG(s_cat.Get(), TRACE, "Send packet to peer directly by pathtest\n");
        SendRelayCopy(relay, RelayPath::kDirect, peer);
      }
      SendRelayByChosenServer(relay, peer, !HasPath(peer, "1"));
      return;
    }
    if (HasPath(peer, "0") && reachable) {
      VXLOG(s_cat.Get(), TRACE, "Send packet to peer directly by pathtest\n");
      SendRelayCopy(relay, RelayPath::kDirect, peer);
      return;
    }
    if (HasPath(peer, "1") || HasPath(peer, "2")) {
      SendRelayByChosenServer(relay, peer, HasPath(peer, "2"));
      return;
    }
    if (!HasPath(peer, "0"))
      VXLOG(s_cat.Get(), WARN, "Warning pathID: %s, StunnodeStatus: %d\n", peer->m_PathId.c_str(), peer->status);
  }
  RelayByFallback(relay, peer);
}

void CStunClient::SendRelayByChosenServer(const RelayPacket& relay, StunNode* peer, bool peerServer) {
  if (peerServer) {
    SendRelayCopy(relay, RelayPath::kPeerServer, peer);
    VXLOG(s_cat.Get(), TRACE, "Send packet to peer's server by pathtest\n");
  } else {
    SendRelayCopy(relay, RelayPath::kOwnServer, peer);
    VXLOG(s_cat.Get(), TRACE, "Send packet to my server by pathtest\n");
  }
}

void CStunClient::RelayByFallback(const RelayPacket& relay, StunNode* peer) {
  const bool reachable = peer->status == CAN_BE_REACHED;
  if (relay.urgent || reachable) {
    if (!relay.urgent) VXLOG(s_cat.Get(), TRACE, "#####Send pathid pkt to peer directly#####\n");
    if (SendRelayCopy(relay, RelayPath::kDirect, peer) >= 0)
      VXLOG(s_cat.Get(), TRACE, "#####Send pathid pkt to peer directly success#####\n");
    if (!relay.urgent) return;
  }
  if (PeerServerUsable(peer)) {
    SendRelayCopy(relay, RelayPath::kPeerServer, peer);
    VXLOG(s_cat.Get(), TRACE, "####Relay local pkt throgh peer's server####\n");
  } else {
    SendRelayCopy(relay, RelayPath::kOwnServer, peer);
    VXLOG(s_cat.Get(), TRACE, "####Relay local pkt throgh my server####\n");
  }
}

int CStunClient::SendRelayCopy(const RelayPacket& relay, RelayPath path, const StunNode* peer) {
  // Every copy is built anew: sending frames the builder's buffer in place.
  MessageBuilder msg("PathTest", relay.packetLen + kRelayHeadroom);
  msg.addPara(m_pConfig->GetGroupName());
  msg.addPara(relay.dest);
  msg.addPara(m_pConfig->GetUserName());
  msg.addPara("1");
  msg.addPara(relay.pathId);
  msg.addRawPara(OrEmpty(relay.packet), relay.packetLen);

  switch (path) {
    case RelayPath::kDirect:
      return m_pMSGSock->SendMessage(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, peer->m_PublicIP.c_str(),
                                     peer->m_PublicPort, peer->m_Channel, kServerMsgRetries, nullptr);
    case RelayPath::kOwnServer:
      return SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, false);
    case RelayPath::kPeerServer:
      SendMessageToStunServer(msg.getMsgBuffer(), CMessageSock::UNRELIABLE_MSG, peer->m_ServerAddr.c_str());
      return 0;
  }
  return -1;
}

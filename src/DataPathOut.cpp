// The outbound data path: every Ethernet frame the host writes to the TAP
// device, from the device to a peer.
//
// An ARP request for another virtual address is answered at once by a proxy
// reply: every member of a virtual LAN has the MAC 00:00 followed by its four
// address bytes, so the answer needs no peer. Every other frame names its
// destination in bytes 2-5 of its destination MAC; after the broadcast, white
// list and subnet tests the route is chosen (ChooseDataRoute) and the frame,
// wrapped in place as a data packet, goes directly to the peer or as a
// DataMsg through a server, which is rate-limited.
//
// Per frame nothing is copied: the data-packet header and the DataMsg prefix
// are prepended in the head room of the buffer the frame was read into,
// encryption works in place, and one sendto sends it.
//
// Runs on the loop thread with the client mutex held.
#include <algorithm>
#include <cstring>

#include "BuildVariant.h"
#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CPacketCodec.h"
#include "CStunClient.h"
#include "Clock.h"
#include "RelayRateLimit.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

// Bytes 2-5 of a member's MAC are its virtual IPv4 address.
constexpr int kMacAddrOffset = 2;
constexpr uint16_t kARPRequest = 1;
constexpr uint16_t kARPReply = 2;
constexpr int kARPFrameLen = 42;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// The dotted text of an address, for a log line's argument.
struct IPv4Text {
  char text[kIPv4TextSize];
  explicit IPv4Text(uint32_t netOrder) { FormatIPv4(netOrder, text); }
};

}  // namespace

// A frame's destination address, with its dotted text made on first use.
class CStunClient::FrameDest {
 public:
  explicit FrameDest(uint32_t netOrderAddr) : m_Addr(netOrderAddr) {}
  const char* Text() {
    if (!m_bFormatted) FormatIPv4(m_Addr, m_Text);
    m_bFormatted = true;
    return m_Text;
  }

 private:
  uint32_t m_Addr;
  char m_Text[kIPv4TextSize];
  bool m_bFormatted = false;
};

namespace {

// The peer is reached through its own server when it has one and the path
// tests found that server usable.
bool UsePeerServer(const StunNode* peer) { return !peer->m_ServerAddr.empty() && peer->m_iPeerServerFlag != 0; }

// The code "0": the operator is not known.
bool UnknownIsp(const std::string& code) { return code.size() == 1 && code[0] == '0'; }

// Both sides know their network operators and they differ: a direct path
// between two operators is not trusted, the servers carry it.
bool IspCodesDiffer(const std::string& own, const std::string& peer) {
  return !own.empty() && !peer.empty() && !UnknownIsp(own) && !UnknownIsp(peer) && own != peer;
}

}  // namespace

void CStunClient::ProcessTapFrame(CBiDirectionBuffer* frame) {
  if (frame == nullptr || !m_IPMaskPair.IsValidIP()) return;
  const CPacketCodec view(frame);
  if (ProcessARPRequest(view) != 0) ProcessUniCastPkt(&view, frame);
}

int CStunClient::ProcessARPRequest(const CPacketCodec& view) {
  if (view.getEtherType() != CPacketCodec::kEtherTypeARP || view.getARPOpCode() != kARPRequest) return -1;
  if (!view.HasLength(kARPFrameLen)) return 0;
  const unsigned char* asked = view.getDstIP();
  uint32_t askedAddr;
  memcpy(&askedAddr, asked, sizeof(askedAddr));
  if (askedAddr == m_IPMaskPair.GetIPAddr()) return 0;  // the host asks about itself

  const unsigned char derivedMAC[6] = {0, 0, asked[0], asked[1], asked[2], asked[3]};
  CARPPacketBuffer* reply = new CARPPacketBuffer();
  reply->SetOpCode(kARPReply);
  reply->SetDstIP(view.getSrcIP());
  reply->SetDstMAC(view.getSrcMAC());
  reply->SetSrcIP(asked);
  reply->SetSrcMAC(derivedMAC);
  WriteFrameToTap(reply);
  return 0;
}

int CStunClient::ProcessUniCastPkt(const CPacketCodec* view, CBiDirectionBuffer* frame) {
  VXLOG(s_cat.Get(), TRACE, "Entering %s\n", "ProcessUniCastPkt");
  if (view == nullptr || frame == nullptr || m_pMSGSock == nullptr) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "ProcessUniCastPkt");
    return -1;
  }
  const unsigned char* dstMAC = view->getDstMAC();
  if (dstMAC == nullptr) return -1;
  uint32_t destAddr;
  memcpy(&destAddr, dstMAC + kMacAddrOffset, sizeof(destAddr));
  if (destAddr == kAllOnes) return -1;
  if (WhiteListRefuses(destAddr)) return -1;
  const uint32_t mask = m_IPMaskPair.GetMaskAddr();
  if ((m_IPMaskPair.GetIPAddr() & mask) != (destAddr & mask)) {
    VXLOG(s_cat.Get(), TRACE, "[%s] is not in the same LAN with me\n", IPv4Text(destAddr).text);
    return -1;
  }

  // The peer by the address itself; its text only where a log line, the
  // classmate list, a relay or an introduction needs it.
  FrameDest dest(destAddr);
  StunNode* peer = m_pStunNodes != nullptr ? m_pStunNodes->FindStunNodeByAddr(destAddr) : nullptr;
  if (peer != nullptr)
    VXLOG(s_cat.Get(), TRACE, "[%s]Exists in local cache! Pathid[%s], %s\n", dest.Text(), peer->m_PathId.c_str(),
          StunNode::StatusName(peer->status));
  else
    VXLOG(s_cat.Get(), TRACE, "[%s] not exists in local cache! \n", dest.Text());

  const DataRouteChoice choice = ChooseDataRoute(dest, peer);
  if (choice.askBefore) AskServerIntroductPeer(dest.Text(), 0);
  if (choice.route != DataRoute::kNone) {
    VXLOG(s_cat.Get(), TRACE, "%s", choice.reason);
    if (BuildDataPacket(frame, peer) != 0) return -1;
    switch (choice.route) {
      case DataRoute::kDirect:
        SendDataDirectly(frame, peer);
        break;
      case DataRoute::kOwnServer:
        LetServerForward(frame, dest.Text());
        break;
      case DataRoute::kPeerServer:
        LetServerForward(frame, dest.Text(), peer->m_ServerAddr.c_str());
        break;
      case DataRoute::kNone:
        break;
    }
  }
  if (choice.askAfter) AskServerIntroductPeer(dest.Text(), 0);
  return 0;
}

CStunClient::DataRouteChoice CStunClient::ChooseDataRoute(FrameDest& dest, const StunNode* peer) {
  DataRouteChoice c;
  // Asked only on the routes where it decides.
  auto classmate = [&] { return ClassmateMap.empty() || ClassmateMap.count(dest.Text()) != 0; };
  const bool reachable = peer != nullptr && peer->status == CAN_BE_REACHED;
  const int forceForward = m_pConfig->GetForceForward();

  // Forced: through a server, except that mode 2 (where the build keeps it)
  // still sends to a peer reachable directly and has a destination without a
  // record introduced first.
  if (forceForward != 0) {
    if (!classmate()) return c;
    const bool mode2 = forceForward == 2 && buildvariant::kForceForward2SendsDirect;
    if (mode2 && reachable) return {DataRoute::kDirect, false, false, "Send packet directly\n"};
    c.askBefore = mode2 && peer == nullptr;
    c.route = (peer != nullptr && UsePeerServer(peer)) ? DataRoute::kPeerServer : DataRoute::kOwnServer;
    c.reason = "Forced to let server forward this packet!\n";
    return c;
  }

  VXLOG(s_cat.Get(), TRACE, "ProcessUniCastPkt not forced forward\n");
  if (peer == nullptr) {
    if (!classmate()) {
      VXLOG(s_cat.Get(), TRACE, "[%s] is not my classmate\n", dest.Text());
      return c;
    }
    c.askAfter = true;
    if (m_Rank > 1) {
      c.route = DataRoute::kOwnServer;
      c.reason = "Let server forward because my rank greater than 1!\n";
    }
    return c;
  }

  // Above rank 2 the path the tests chose is followed.
  if (m_Rank > 2 && !peer->m_PathId.empty()) {
    const std::string& path = peer->m_PathId;
    if (path == "0" && reachable)
      return {DataRoute::kDirect, false, false, "Send packet directly per status and pathid\n"};
    if (path == "1") return {DataRoute::kOwnServer, false, false, "Let my server forward per pathid\n"};
    if (path == "2") return {DataRoute::kPeerServer, false, false, "Let peer's server forward per pathid\n"};
    if (path != "0") VXLOG(s_cat.Get(), WARN, "Warning pathID: %s, StunnodeStatus: %d\n", path.c_str(), peer->status);
  }
  // Ranks 0 and 1 never relay; from 2 on an unreachable peer, or one behind
  // another operator, is relayed.
  const bool relay = m_Rank >= 2 && (!reachable || IspCodesDiffer(ISPIdentityCode, peer->m_ISPCode));
  if (relay) {
    if (UsePeerServer(peer))
      return {DataRoute::kPeerServer, false, false, "Let peer's server forward because path2 is reachable\n"};
    return {DataRoute::kOwnServer, false, false, "Let my server forward because path2 is reachable\n"};
  }
  if (reachable) return {DataRoute::kDirect, false, false, "Send data directly!\n"};
  return c;
}

int CStunClient::BuildDataPacket(CBiDirectionBuffer* frame, StunNode* peer) {
  return CMessageSock::BuildDataPacket(frame, DataPktPrefix, peer, m_pConfig->GetEnableEncrypt() != 0);
}

void CStunClient::SendDataDirectly(CBiDirectionBuffer* packet, const StunNode* peer) {
  m_pMSGSock->SendDataPacket(packet, peer->m_PublicIP, peer->m_PublicPort, peer->m_Channel, 1);
}

// ---------------------------------------------------------------------------
// Relaying through a server

void CStunClient::LetServerForward(CBiDirectionBuffer* packet, const char* dest) {
  RelayDataPacket(packet, dest, nullptr);
}

void CStunClient::LetServerForward(CBiDirectionBuffer* packet, const char* dest, const char* server) {
  VXLOG(s_cat.Get(), TRACE, "Now in CStunClient::LetServerForward\n");
  RelayDataPacket(packet, dest, OrEmpty(server));
}

void CStunClient::RelayDataPacket(CBiDirectionBuffer* packet, const char* dest, const char* server) {
  const bool ownServer = server == nullptr;
  if (change_status(RX_DATA_FROM_TAP, 0) != 0) return;
  VXLOG(s_cat.Get(), TRACE,
        ownServer ? "Tchange_status(RX_DATA_FROM_TAP) == SUCCESS \n" : "change_status(RX_DATA_FROM_TAP) == SUCCESS\n");
  timeval now;
  Clock::WakeNow(&now);
  int32_t update = 0;
  VXLOG(s_cat.Get(), TRACE,
        ownServer ? "Tchange_status CStunClient::LetServerForward RateBuffer1 [%d]\n"
                  : "change_status CStunClient::LetServerForward RateBuffer1 [%d]\n",
        RateBuffer);
  RateBuffer = std::min(RateBuffer, kRelayBucketBits);

  // "DataMsg;<group>;<user>;<dest>;" goes in front, then the socket's header.
  const int destLen = static_cast<int>(strlen(dest));
  const int prefixLen = static_cast<int>(DataMsgPrefix.size());
  if (prefixLen == 0 || packet->getHeadRoom() < prefixLen + destLen + 1 + CMessageSock::kHeaderLen) {
    VXLOG(s_cat.Get(), WARN, "No room to relay a packet for %s\n", dest);
    return;
  }
  const int length = packet->getDataLen();
  if (CheckSendingRate(now, length, &update) == 0) return;
  VXLOG(s_cat.Get(), TRACE,
        ownServer ? "CheckSendingRate(now, DataBuf.getDataLen(), &SendingRateUpdate) == TRUE \n"
                  : "CheckSendingRate(now, DataBuf.getDataLen(), &SendingRateUpdate) == TRUE\n");
  VXLOG_SHOWDEBUG(m_pConfig, s_cat.Get(), "Let Server Forward packet for %s\n", dest);

  packet->push_begin(static_cast<unsigned char>(';'));
  packet->push_begin(dest, destLen);
  packet->push_begin(DataMsgPrefix.data(), prefixLen);
  packet->push_end_index(-1);  // the packet's NUL: the socket ends the message with its own
  if (ownServer) {
    SendMessageToStunServer(packet, CMessageSock::UNRELIABLE_MSG, false);
  } else {
    SendMessageToStunServer(packet, CMessageSock::UNRELIABLE_MSG, server);
    VXLOG(s_cat.Get(), TRACE, "SendMessageToStunServer\n");
  }
  RateBuffer = std::min(update, kRelayBucketBits);
  m_LastRelayTime = now;
}

int CStunClient::CheckSendingRate(const timeval& now, int length, int32_t* update) {
  VXLOG(s_cat.Get(), TRACE, "CheckSendingRate MaxPktRate[%d]\n", MaxPktRate);
  const RelayRateVerdict v = CheckRelayRate(MaxPktRate, RateBuffer, m_LastRelayTime, now, length);
  if (!v.limited) return 1;  // no limit: the level is left alone
  VXLOG(s_cat.Get(), TRACE, "CheckSendingRate RateBuffer [%d]\n", RateBuffer);
  const int shownBucket = static_cast<int>(std::max<int64_t>(std::min<int64_t>(v.bucket, INT32_MAX), INT32_MIN));
  if (!v.allowed) {
    VXLOG(s_cat.Get(), TRACE, "Inter PKT Duration: %f TMP: %d Return False\n", v.elapsedMs, shownBucket);
    return 0;
  }
  VXLOG(s_cat.Get(), TRACE, "Inter PKT Duration: %f TMP: %d Return True\n", v.elapsedMs, shownBucket);
  if (update != nullptr) *update = v.level;
  return 1;
}

// ---------------------------------------------------------------------------
// Prefixes of the configured identity

void CStunClient::BuildDataPrefixes() {
  const std::string group = m_pConfig->GetGroupName();
  const std::string user = m_pConfig->GetUserName();
  DataMsgPrefix = "DataMsg;" + group + ";" + user + ";";
  DataPktPrefix = CMessageSock::DataPacketPrefix(user.c_str());
}

void CStunClient::FreeDataPrefixes() {
  DataMsgPrefix.clear();
  DataPktPrefix.clear();
}

// The inbound data path: a data packet from a peer (or relayed by a server)
// to the TAP device.
//
// The message socket hands over every 'D' datagram with its data start just
// past the 17-byte header. The body is
//
//   <user> ";" <kind P|E> ";" <frame length> ";" <payload> ";" NUL
//
// with nothing escaped: the payload may hold ';' and NUL bytes and is
// everything between the third separator and the final ";" NUL.
//
// What a packet under a peer's name does to the peer's record depends on
// where it comes from (PeerAddressRule.h): relayed by the own server it
// renews the record's life; from the address the record sends to, or from
// a vouched address the record may move to, it also makes the peer
// reachable (and moves the send address there); from another vouched
// address it only renews the life; from anywhere else it changes nothing
// (a peer heard from an IP no server vouched for is asked for). An "E"
// packet is decrypted in place and counts only once its key-check bytes
// pass; one of the peer's own that cannot be read starts the key agreement
// anew (ClientKeyAgreementAnew.cpp). A plain packet whose frame comes from a
// peer whose key has decrypted its packets (it encrypts), or from another
// user than the one it names, is dropped. A packet under a name without an
// introduced record asks the server for that user, within the budget such
// requests share (anyone can send packets under made-up names). The frame
// reaches the device in the buffer it was received in.
//
// Every packet is outside input. It is checked whole before anything is
// done with it: a packet whose fields are missing, whose kind is neither P
// nor E, or whose length field disagrees with its payload is dropped, and
// nothing is ever read outside the received bytes.
//
// Runs on the loop thread with the client mutex held.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "BuildVariant.h"
#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTapEventHandler.h"
#include "Clock.h"
#include "PeerAddressRule.h"
#include "StringUtils.h"
#include "StunNode.h"
#include "VXLOGManager.h"

namespace {

LogCategory s_cat("StunClient");

constexpr int kKeyCheckBytes = 2;
constexpr int kCipherBlock = 8;
// Bytes 8-11 of a frame: bytes 2-5 of its source MAC, the sender's address.
constexpr int kSrcMacAddrOffset = 8;
// A frame length field has at most this many digits.
constexpr int kMaxLengthDigits = 9;

// The three leading fields of a data packet, found in place.
struct DataPacketFields {
  char* user = nullptr;  // NUL-terminated in place (its separator overwritten)
  int userLen = 0;
  char kind = 0;
  int frameLen = 0;
  int payloadOffset = 0;
  int payloadLen = 0;
};

bool IsSeparator(unsigned char c) { return c == ';' || c == ','; }

// The end (separator position) of the field starting at `from`, or -1 when
// no separator comes before `end` or a NUL comes first.
int FieldEnd(const unsigned char* data, int from, int end) {
  for (int i = from; i < end; ++i) {
    if (IsSeparator(data[i])) return i;
    if (data[i] == '\0') return -1;
  }
  return -1;
}

// Splits and checks a packet body of `len` bytes. False when it is not a
// well-formed data packet.
bool ParseDataPacket(unsigned char* data, int len, DataPacketFields* out) {
  if (len < 2 || data[len - 1] != '\0' || data[len - 2] != ';') return false;
  const int bodyEnd = len - 2;

  const int userEnd = FieldEnd(data, 0, bodyEnd);
  if (userEnd < 0) return false;
  const int kindEnd = FieldEnd(data, userEnd + 1, bodyEnd);
  if (kindEnd != userEnd + 2) return false;
  const char kind = static_cast<char>(data[userEnd + 1]);
  if (kind != 'P' && kind != 'E') return false;
  const int lengthEnd = FieldEnd(data, kindEnd + 1, bodyEnd);
  const int digits = lengthEnd - kindEnd - 1;
  if (lengthEnd < 0 || digits < 1 || digits > kMaxLengthDigits) return false;
  int frameLen = 0;
  for (int i = kindEnd + 1; i < lengthEnd; ++i) {
    if (data[i] < '0' || data[i] > '9') return false;
    frameLen = frameLen * 10 + (data[i] - '0');
  }

  const int payloadOffset = lengthEnd + 1;
  const int payloadLen = bodyEnd - payloadOffset;
  if (frameLen == 0) return false;
  if (kind == 'P' && payloadLen != frameLen) return false;
  // The cipher text of the key-check bytes and the frame, zero-padded to
  // whole blocks: exactly the padded size, nothing more.
  if (kind == 'E' && (frameLen > payloadLen || payloadLen % kCipherBlock != 0 ||
                      payloadLen - frameLen - kKeyCheckBytes < 0 ||
                      payloadLen - frameLen - kKeyCheckBytes >= kCipherBlock))
    return false;

  data[userEnd] = '\0';
  out->user = reinterpret_cast<char*>(data);
  out->userLen = userEnd;
  out->kind = kind;
  out->frameLen = frameLen;
  out->payloadOffset = payloadOffset;
  out->payloadLen = payloadLen;
  return true;
}

struct IPv4Text {
  char text[kIPv4TextSize];
  explicit IPv4Text(uint32_t netOrder) { FormatIPv4(netOrder, text); }
};

}  // namespace

void CStunClient::RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr& from) {
  if (packet == nullptr || packet->getDataLen() <= 0) {
    if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", "RecvData");
    if (packet != nullptr) packet->Release();
    return;
  }
  const uint32_t senderAddr =
      m_pMSGSock != nullptr ? m_pMSGSock->SenderNetOrderAddr(from) : CMessageSock::NetOrderAddr(from);
  const uint16_t senderPort = from.get_port_number();
  VXLOG(s_cat.Get(), TRACE, "RecvData ip=%s port=%d len=%d\n", IPv4Text(senderAddr).text, senderPort,
        packet->getDataLen());

  DataPacketFields f;
  if (!ParseDataPacket(packet->getData(), packet->getDataLen(), &f)) {
    VXLOG(s_cat.Get(), DEBUG, "Malformed data packet from %s:%d dropped\n", IPv4Text(senderAddr).text, senderPort);
    packet->Release();
    return;
  }
  // The payload alone: the fields in front and the ";" NUL behind it go.
  packet->push_begin_index(f.payloadOffset);
  packet->push_end_index(-2);

  StunNode* peer = nullptr;
  if (f.user[0] != '\0') {
    peer = FindStunNode(std::string_view(f.user, static_cast<size_t>(f.userLen)));
  } else if (f.payloadLen >= kSrcMacAddrOffset + 4) {
    // No user: the sender's virtual address from its source MAC (still
    // cipher text in an encrypted packet, which then finds nobody).
    uint32_t srcAddr;
    memcpy(&srcAddr, packet->getDataPtr(kSrcMacAddrOffset), sizeof(srcAddr));
    char src[kIPv4TextSize];
    FormatIPv4(srcAddr, src);
    VXLOG(s_cat.Get(), TRACE, "This packet is from: %s\n", src);
    peer = findDstIPInStunNodeMap(src);
  }

  if (peer == nullptr) VXLOG(s_cat.Get(), TRACE, " got a packet from:%s, but stunnode is not in cache!\n", f.user);
  // A greeter under the name is no introduction of it.
  if ((peer == nullptr || peer->m_bGreetedFirst) && m_pConfig->GetForceForward() != 1 && f.user[0] != '\0')
    AskServerIntroductPeerForDatagram(std::string_view(f.user, static_cast<size_t>(f.userLen)));

  if (f.kind == 'P') {
    // Anyone can write a plain packet under any name, or none.
    if (const char* why = RefusesPlainFrame(peer, packet)) {
      LogRefusal(senderrule::Kind::kPlainData, from, why);
      packet->Release();
      return;
    }
    if (peer != nullptr) {
      NoteDataFromPeer(peer, senderAddr, senderPort, f.user, false);
      if (peeraddress::KeyAgreed(*peer) && !peer->pCrypt->m_bPeerEncrypts)
        NotePlainPacketDespiteKey(peer, senderAddr, senderPort);
    }
    WriteFrameToTap(packet);
    return;
  }

  CCryptogram* crypt = peer != nullptr ? peer->pCrypt : nullptr;
  if (crypt == nullptr || !crypt->Agreed()) {
    NoteUnreadablePacket(peer, senderAddr, senderPort);  // the peer believes a key agreed
    packet->Release();  // nobody to decrypt it with
    return;
  }
  // Only a packet whose key-check bytes pass is the peer's: before that it
  // may come from anyone, and must not move the peer's record.
  if (crypt->DecryptMsg(packet) != 0 || crypt->CheckKeyBytes(packet->getData()) != 1) {
    VXLOG(s_cat.Get(), ERROR, "Decrypt failed!!!!!!!!!!!!!!!!\n");
    NoteUnreadablePacket(peer, senderAddr, senderPort);
    packet->Release();
    return;
  }
  crypt->m_bPeerEncrypts = true;
  NoteDataFromPeer(peer, senderAddr, senderPort, f.user, true);
  // The frame alone: the key-check bytes in front and the padding go.
  packet->push_begin_index(kKeyCheckBytes);
  packet->push_end_index(f.frameLen - packet->getDataLen());
  WriteFrameToTap(packet);
}

const char* CStunClient::RefusesPlainFrame(const StunNode* peer, const CBiDirectionBuffer* payload) {
  if (peer != nullptr && peeraddress::PeerEncrypts(*peer)) return "that peer encrypts";
  // A frame too short to name its sender names nobody's.
  if (payload->getDataLen() < kSrcMacAddrOffset + 4) return nullptr;
  uint32_t srcAddr;
  memcpy(&srcAddr, payload->getData() + kSrcMacAddrOffset, sizeof(srcAddr));
  // The usual case: the named peer's own frame.
  if (peer != nullptr && !peer->m_bGreetedFirst && peer->m_VirtualIP.Names(srcAddr)) return nullptr;
  const StunNode* sender = m_pStunNodes != nullptr ? m_pStunNodes->FindStunNodeByAddr(srcAddr) : nullptr;
  if (sender == nullptr || sender == peer) return nullptr;
  return peeraddress::PeerEncrypts(*sender) ? "its frame's sender encrypts" : "its frame is another user's";
}

void CStunClient::NoteDataFromPeer(StunNode* peer, uint32_t senderAddr, uint16_t senderPort, const char* user,
                                   bool keyChecked) {
  // The address texts are compared with the sender through their parsed
  // forms, the same test as comparing the texts, without formatting the
  // sender's address.
  if (m_pConfig->ServerIPNames(senderAddr)) {
    // A greeter lives its minute, whatever comes under its name.
    if (!peer->m_bGreetedFirst) RefreshNodeLife(peer, m_pConfig->GetMaxLifeValue());
    VXLOG(s_cat.Get(), TRACE, "Received a packet from %s, relayed by my TS server\n", user);
    return;
  }
  using peeraddress::PeerDatagram;
  using peeraddress::Verdict;
  const PeerDatagram what = keyChecked ? PeerDatagram::kCheckedData : PeerDatagram::kPlainData;
  switch (peeraddress::Judge(*peer, senderAddr, senderPort, what, m_OwnPublicIPs)) {
    case Verdict::kNotThePeers:
      AskAgainIfPeerMoved(*peer, senderAddr);
      return;
    case Verdict::kElsewhere:
      RefreshNodeLife(peer, m_pConfig->GetMaxLifeValue());
      return;
    case Verdict::kMovesHere:
      m_pMSGSock->DropPendingMessages(peer->m_PublicIP.c_str(), peer->m_PublicPort);
      MoveSendAddress(peer, IPv4Text(senderAddr).text, senderPort);
      break;
    case Verdict::kAtSendAddress:
      break;
  }
  RefreshNodeLife(peer, m_pConfig->GetMaxLifeValue());
  peer->NotePacketReceived();
  Clock::WakeNow(&peer->m_LastContactTime);
}

void CStunClient::WriteFrameToTap(CBiDirectionBuffer* frame) {
  if (frame == nullptr) return;
  if (m_pTapHandler != nullptr)
    m_pTapHandler->WriteToTap(frame);
  else
    frame->Release();
}

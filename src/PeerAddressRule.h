// Where a datagram under a peer's name comes from, and what it may do from
// there: a peer's address is what a server vouched for.
//
// Anyone can send a Hello or a data packet under a peer's name, and a
// forger's replay of the peer's own encrypted packet passes the key check.
// A host behind the peer's own NAT shares its public IP, and a host on our
// LAN may hold a private address that the peer's LAN list names. So a
// datagram is first placed (Classify) by the facts below, as the peer's
// record knows them, and then each kind of message acts only from the
// places the table after them names.
//
// Plain functions of the record; the client calls them on the loop thread
// with the client mutex held (the data path for every received packet, whose
// usual case, a packet from the send address, AtSendAddress answers alone).
#ifndef MESHWAVE_PEERADDRESSRULE_H
#define MESHWAVE_PEERADDRESSRULE_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "CCryptogram.h"
#include "StunNode.h"

namespace peeraddress {

// The public IPs of ours that server hosts reported in this run (login
// result, address updates, round-trip answers): with a dual-line router, a
// failover to a server reached over another line, or an address change, we
// have more than one. Bounded: the one reported longest ago goes first.
class OwnPublicIPs {
 public:
  static constexpr size_t kMax = 16;
  // Network byte order; 0 is no address and is not kept.
  void Add(uint32_t ip) {
    if (ip == 0) return;
    size_t at = 0;
    while (at < m_Count && m_IPs[at] != ip) ++at;
    if (at == m_Count && m_Count < kMax) ++m_Count;
    if (at == m_Count) at = m_Count - 1;  // full: the oldest (the last) goes
    for (; at > 0; --at) m_IPs[at] = m_IPs[at - 1];
    m_IPs[0] = ip;
  }
  bool Contains(uint32_t ip) const {
    if (ip == 0) return false;
    for (size_t i = 0; i < m_Count; ++i)
      if (m_IPs[i] == ip) return true;
    return false;
  }
  size_t size() const { return m_Count; }

 private:
  uint32_t m_IPs[kMax] = {};  // the newest first
  size_t m_Count = 0;
};

// ---------------------------------------------------------------------------
// Where a datagram comes from. Several facts may hold at once; none holds for
// a stranger, and none ever for a record made from a greeting alone, which
// has no vouched address.
enum Source : unsigned {
  // The address the record sends frames to (StunNode::m_PublicIP,
  // m_PublicPort), which only ever holds a vouched address; any port of it
  // for a peer introduced with an alternative port, whose datagrams leave
  // from another port than the one it listens on.
  kSendAddress = 1u << 0,
  // The very address the introduction gave (VouchedAddresses::publicIP and
  // publicPort; any port of it for a peer with an alternative port), even
  // where the record has moved away from it.
  kIntroducedAddress = 1u << 1,
  // A LAN address of the introduction's list, with the list's port, once the
  // two are known to share a LAN (a reply to a LAN probe came from there).
  kSharedLanAddress = 1u << 2,
  // Anywhere a server vouched for the peer: any port of its introduced
  // public IP or of a second line a server reported (a NAT may map the peer
  // anew at any time), or a listed LAN address with the list's port where
  // the two can share a LAN (MayShareLan). Every other fact implies it.
  kVouchedAddress = 1u << 3,
};

// ---------------------------------------------------------------------------
// What each message may do, by where it comes from (Source bits; a message
// acts when its source has any of them).

// Speaks as the peer: what only the peer may say (CryptPara, UserQuit, path-0
// probes and answers, relayed packets; see SenderRule.h, class kThePeer). A
// host behind the peer's NAT, on another port, is not the peer.
constexpr unsigned kSpeaksAsThePeer = kSendAddress | kSharedLanAddress;
// Replaces an agreed key (CryptPara; a server host may as well): whoever
// holds the send address in a failure window cannot take the key.
constexpr unsigned kReplacesAgreedKey = kIntroducedAddress | kSharedLanAddress;
// Moves the send address there (Hello, data), where the record's state lets
// it (Judge).
constexpr unsigned kMovesTheRecord = kVouchedAddress;
// "E" packets that fail the key check start a new key agreement (a server
// relaying them may as well): the two hold different keys.
constexpr unsigned kStartsAgreementAnew = kSpeaksAsThePeer;
// A CryptPara refused as not the peer's restarts the exchange through the
// server: the peer's own datagrams may leave from another port or address
// than the one our record holds (an endpoint-dependent NAT, a LAN not yet
// known to be shared), and the message socket acknowledged it already.
constexpr unsigned kRestartsAgreementViaServer = kVouchedAddress;

// ---------------------------------------------------------------------------
// The facts

// 10/8, 172.16/12, 192.168/16 and 169.254/16 (network byte order).
inline bool IsPrivateRange(uint32_t netOrderIP) {
  const uint32_t a = ntohl(netOrderIP);
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
         (a >> 16) == ((169u << 8) | 254u);
}

// The same test as CStunClient::IsPrivateIP of the address's dotted text.
inline bool IsPrivateAddress(uint32_t netOrderIP) {
  return IsPrivateRange(netOrderIP) || netOrderIP == htonl(INADDR_LOOPBACK);
}

// The send address (kSendAddress alone): the data path's usual case.
inline bool AtSendAddress(const StunNode& peer, uint32_t netOrderIP, uint16_t port) {
  return peer.m_PublicIP.Names(netOrderIP) && (peer.m_PublicPort == port || peer.m_AltPort != 0) &&
         !peer.m_bGreetedFirst && netOrderIP != 0;
}

// Whether the peer's LAN addresses may be its own here: the two share a LAN
// already, or sit behind one public address (its introduced or second-line
// IP is one of ours). Private ranges repeat from LAN to LAN: elsewhere a
// listed address is some other host's.
inline bool MayShareLan(const StunNode& peer, const OwnPublicIPs& ours) {
  return peer.m_iSameLan != 0 || ours.Contains(peer.m_Vouched.publicIP) ||
         ours.Contains(peer.m_Vouched.secondLineIP);
}

inline unsigned Classify(const StunNode& peer, uint32_t netOrderIP, uint16_t port, const OwnPublicIPs& ours) {
  if (peer.m_bGreetedFirst || netOrderIP == 0) return 0;
  const VouchedAddresses& v = peer.m_Vouched;
  unsigned source = 0;
  if (AtSendAddress(peer, netOrderIP, port)) source |= kSendAddress | kVouchedAddress;
  if (netOrderIP == v.publicIP && (port == v.publicPort || peer.m_AltPort != 0))
    source |= kIntroducedAddress | kVouchedAddress;
  const bool listedLan = v.NamesLan(netOrderIP, port);
  if (listedLan && peer.m_iSameLan != 0) source |= kSharedLanAddress | kVouchedAddress;
  if (netOrderIP == v.publicIP || netOrderIP == v.secondLineIP || (listedLan && MayShareLan(peer, ours)))
    source |= kVouchedAddress;
  return source;
}

inline bool SpeaksAsThePeer(const StunNode& peer, uint32_t netOrderIP, uint16_t port, const OwnPublicIPs& ours) {
  return (Classify(peer, netOrderIP, port, ours) & kSpeaksAsThePeer) != 0;
}

// ---------------------------------------------------------------------------
// Moves of the send address

// What arrived from the peer's side.
enum class PeerDatagram {
  kHello,
  kPlainData,    // a data packet "P"
  kCheckedData,  // a data packet "E" whose key-check bytes passed
};

// What such a datagram means for the peer's record.
enum class Verdict {
  kNotThePeers,    // no server vouched for its source: the record stays as it is
  kAtSendAddress,  // the peer's own, from the address the record sends to
  kElsewhere,      // from a vouched address, but the record stays: not marked reachable there
  kMovesHere,      // the peer's own, and the send address moves to its source
};

// The two sides derived a key: frames to the peer are encrypted.
inline bool KeyAgreed(const StunNode& peer) { return peer.pCrypt != nullptr && peer.pCrypt->Agreed(); }

// The peer's agreed key has decrypted its packets: it encrypts, and a plain
// packet is not from it.
inline bool PeerEncrypts(const StunNode& peer) { return KeyAgreed(peer) && peer.pCrypt->m_bPeerEncrypts; }

// From a vouched address the send address moves there only where nothing
// holds it in place:
//  - a peer introduced with an alternative port keeps its address;
//  - a peer known to share our LAN moves only to another private address, by
//    a Hello, never by data;
//  - a peer whose key is agreed never moves by a plain packet: only by an "E"
//    packet whose key check passed, or by a Hello while the record is not
//    reachable (a reachable record takes no Hello at all).
// A datagram from a vouched address that does not move the record leaves it
// as it is: it is not marked reachable at an address it is not at.
inline Verdict Judge(const StunNode& peer, uint32_t netOrderIP, uint16_t port, PeerDatagram what,
                     const OwnPublicIPs& ours) {
  if (AtSendAddress(peer, netOrderIP, port)) return Verdict::kAtSendAddress;
  if ((Classify(peer, netOrderIP, port, ours) & kMovesTheRecord) == 0) return Verdict::kNotThePeers;
  if (peer.m_AltPort != 0) return Verdict::kElsewhere;
  if (peer.m_iSameLan != 0 && (what != PeerDatagram::kHello || !IsPrivateAddress(netOrderIP)))
    return Verdict::kElsewhere;
  if (what == PeerDatagram::kPlainData && KeyAgreed(peer)) return Verdict::kElsewhere;
  return Verdict::kMovesHere;
}

}  // namespace peeraddress

#endif  // MESHWAVE_PEERADDRESSRULE_H

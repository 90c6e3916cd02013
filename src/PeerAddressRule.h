// Where a datagram under a peer's name comes from, and what it may do from
// there: a peer's address is what a server vouched for.
//
// Anyone can send a Hello or a data packet under a peer's name, and a
// forger's replay of the peer's own encrypted packet passes the key check.
// A host behind the peer's own NAT shares its public IP, and a host on our
// LAN may hold a private address that the peer's LAN list names. So a
// datagram is first placed by the facts of SenderRule.h (PeerFacts works out
// those about the peer, as its record knows them), and then each kind of
// message acts only from the places the table after them names.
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
#include "SenderRule.h"
#include "StunNode.h"

namespace peeraddress {

// The public IPs of ours in effect: where the servers we believe see us now.
// With a dual-line router, or a second server reached over another line, we
// have more than one at once, and they stay together. When our own server
// reports an IP that is none of them we have moved (a laptop on another
// network, a line with a new address): the IPs of before are no longer
// ours, and a peer behind one of them no longer shares our LAN. Bounded:
// the one reported longest ago goes first.
class OwnPublicIPs {
 public:
  static constexpr size_t kMax = 16;
  // Our own server reports our public IP (network byte order; 0 is none):
  // an IP not held starts a new set that holds it alone. True when it did.
  bool Reported(uint32_t ip) {
    if (ip == 0) return false;
    const bool moved = !Contains(ip);
    if (moved) m_Count = 0;
    Add(ip);
    return moved;
  }
  // Another server we believe sees us at `ip` now: one more IP of ours.
  void AlsoSeenAt(uint32_t ip) {
    if (ip != 0) Add(ip);
  }
  bool Contains(uint32_t ip) const {
    if (ip == 0) return false;
    for (size_t i = 0; i < m_Count; ++i)
      if (m_IPs[i] == ip) return true;
    return false;
  }
  size_t size() const { return m_Count; }

 private:
  void Add(uint32_t ip) {
    size_t at = 0;
    while (at < m_Count && m_IPs[at] != ip) ++at;
    if (at == m_Count && m_Count < kMax) ++m_Count;
    if (at == m_Count) at = m_Count - 1;  // full: the oldest (the last) goes
    for (; at > 0; --at) m_IPs[at] = m_IPs[at - 1];
    m_IPs[0] = ip;
  }

  uint32_t m_IPs[kMax] = {};  // the newest first
  size_t m_Count = 0;
};

// ---------------------------------------------------------------------------
// What each message may do, by where it comes from (SenderRule.h's facts; a
// message acts when its source has any of them).

// Changes the key: restarts an agreement the way it came, replaces an
// agreed key, or takes a reply while a key is agreed (CryptPara, and "E"
// packets that cannot be read). Only the peer's own exact address, the one
// its introduction gave with that port, and a server host, which relays for
// it. The address the record sends to may have moved there by a Hello in a
// window when the record was not reachable, from a host behind the peer's
// NAT; a LAN address may be any host's; another port of the peer's IP a
// neighbour's: key messages from there go through the server.
constexpr unsigned kChangesTheKey = senderrule::kServerHost | senderrule::kIntroducedAddress;
// A CryptPara that had to be refused restarts the exchange through the
// server when it came from where the peer's own datagrams may come: the
// address the record sends to (moved away from the introduced one), the
// introduced address (the record moved away from it), or another port of a
// peer with an alternative port. The message socket acknowledged it
// already, so the peer will not send it again. From anywhere else (a LAN
// address, another port of the peer's IP, a stranger) it starts nothing.
constexpr unsigned kRestartsAgreementViaServer =
    senderrule::kSendAddress | senderrule::kIntroducedAddress | senderrule::kSendIPOtherPort;
// Moves the send address there (Hello, data), where the record's state lets
// it (Judge).
constexpr unsigned kMovesTheRecord = senderrule::kVouchedAddress;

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

// From where the record sends (any port of it for a peer with an
// alternative port): the data path's usual case.
inline bool AtSendAddress(const StunNode& peer, uint32_t netOrderIP, uint16_t port) {
  return peer.m_PublicIP.Names(netOrderIP) && (peer.m_PublicPort == port || peer.m_AltPort != 0) &&
         !peer.m_bGreetedFirst && netOrderIP != 0;
}

// Whether the peer's LAN addresses may be its own here: it sits behind a
// public IP of ours (its introduced or second-line IP is one). Private
// ranges repeat from LAN to LAN: elsewhere a listed address is some other
// host's.
inline bool MayShareLan(const StunNode& peer, const OwnPublicIPs& ours) {
  return ours.Contains(peer.m_Vouched.publicIP) || ours.Contains(peer.m_Vouched.secondLineIP);
}

// The facts of SenderRule.h about `peer` for a datagram from ip:port.
inline unsigned PeerFacts(const StunNode& peer, uint32_t netOrderIP, uint16_t port, const OwnPublicIPs& ours) {
  if (peer.m_bGreetedFirst || netOrderIP == 0) return 0;
  const VouchedAddresses& v = peer.m_Vouched;
  const bool lanHere = v.NamesLan(netOrderIP, port) && MayShareLan(peer, ours);
  // A public IP a server gave for the peer (its listed LAN address may be the
  // same, where no NAT stands between it and the server).
  const bool publicIP = netOrderIP == v.publicIP || netOrderIP == v.secondLineIP;
  unsigned facts = 0;
  if (peer.m_PublicIP.Names(netOrderIP)) {
    if (peer.m_PublicPort != port && peer.m_AltPort != 0)
      facts |= senderrule::kSendIPOtherPort | senderrule::kVouchedAddress;
    else if (peer.m_PublicPort == port && publicIP)
      facts |= senderrule::kSendAddress | senderrule::kVouchedAddress;
    else if (peer.m_PublicPort == port && peer.m_iSameLan != 0 && lanHere)
      facts |= senderrule::kSharedLanAddress | senderrule::kVouchedAddress;
  }
  if (netOrderIP == v.publicIP && port == v.publicPort)
    facts |= senderrule::kIntroducedAddress | senderrule::kVouchedAddress;
  if (publicIP || lanHere) facts |= senderrule::kVouchedAddress;
  return facts;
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
  if ((PeerFacts(peer, netOrderIP, port, ours) & kMovesTheRecord) == 0) return Verdict::kNotThePeers;
  if (peer.m_AltPort != 0) return Verdict::kElsewhere;
  if (peer.m_iSameLan != 0 && (what != PeerDatagram::kHello || !IsPrivateAddress(netOrderIP)))
    return Verdict::kElsewhere;
  if (what == PeerDatagram::kPlainData && KeyAgreed(peer)) return Verdict::kElsewhere;
  return Verdict::kMovesHere;
}

}  // namespace peeraddress

#endif  // MESHWAVE_PEERADDRESSRULE_H

// Which datagrams speak for a peer, and what may move the address frames are
// sent to: a peer's address is what a server vouched for.
//
// Anyone can send a Hello or a data packet under a peer's name, and a
// forger's replay of the peer's own encrypted packet passes the key check.
// So the address a record sends to (StunNode::m_PublicIP, m_PublicPort)
// never follows a datagram from an address that no server vouched for
// (StunNode::m_Vouched): such a datagram is not the peer's, and the record
// is left as it is. A datagram from a vouched address moves the send
// address there only where nothing else holds it in place:
//  - a peer introduced with a port of its own (its alternative port) keeps
//    its address;
//  - a peer known to share our LAN moves only to another of its LAN
//    addresses, by a Hello from a private address, never by data;
//  - a peer that encrypts moves only by an "E" packet whose key check passed.
// A record that only greeted has no vouched address, so nothing is ever its
// own datagram.
//
// Plain functions of the record; the client calls them on the loop thread
// with the client mutex held (the data path for every received packet:
// inline, and the usual case, a packet from the send address itself, costs
// three comparisons).
#ifndef MESHWAVE_PEERADDRESSRULE_H
#define MESHWAVE_PEERADDRESSRULE_H

#include <arpa/inet.h>

#include <cstdint>

#include "CCryptogram.h"
#include "StunNode.h"

namespace peeraddress {

// What arrived from the peer's side.
enum class PeerDatagram {
  kHello,
  kPlainData,    // a data packet "P"
  kCheckedData,  // a data packet "E" whose key-check bytes passed
};

// What such a datagram means for the peer's record.
enum class Verdict {
  kNotThePeers,  // no server vouched for its source: the record stays as it is
  kStays,        // the peer's own; the send address stays where it is
  kMovesHere,    // the peer's own, and the send address moves to its source
};

// The peer's agreed key has decrypted its packets: it encrypts, and a plain
// packet is not from it.
inline bool PeerEncrypts(const StunNode& peer) {
  return peer.pCrypt != nullptr && peer.pCrypt->m_iState != 0 && peer.pCrypt->m_bPeerEncrypts;
}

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

inline Verdict Judge(const StunNode& peer, uint32_t netOrderIP, uint16_t port, PeerDatagram what) {
  // The usual case first: from the address frames go to, which only ever
  // holds a vouched address in an introduced record.
  if (peer.m_PublicIP.Names(netOrderIP) && peer.m_PublicPort == port && !peer.m_bGreetedFirst)
    return Verdict::kStays;
  if (!peer.m_Vouched.Names(netOrderIP, port)) return Verdict::kNotThePeers;
  if (peer.m_AltPort != 0) return Verdict::kStays;
  if (peer.m_iSameLan != 0 && (what != PeerDatagram::kHello || !IsPrivateAddress(netOrderIP)))
    return Verdict::kStays;
  if (what != PeerDatagram::kCheckedData && PeerEncrypts(peer)) return Verdict::kStays;
  return Verdict::kMovesHere;
}

}  // namespace peeraddress

#endif  // MESHWAVE_PEERADDRESSRULE_H

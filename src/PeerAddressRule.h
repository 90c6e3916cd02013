// Which datagrams speak for a peer, and what may move the address frames are
// sent to: a peer's address is what a server vouched for.
//
// Anyone can send a Hello or a data packet under a peer's name, and a
// forger's replay of the peer's own encrypted packet passes the key check.
// A host behind the peer's own NAT shares its public IP, and a host on our
// LAN may hold a private address that the peer's LAN list names. So:
//  - "The peer", as the sender of what only the peer may say (CryptPara,
//    UserQuit, path-0 probes), is the address the record sends to: that
//    port exactly; any port of it only for a peer introduced with a port of
//    its own (its alternative port), whose datagrams leave from another; a
//    LAN address of its list only once the two are known to share a LAN.
//  - The send address (StunNode::m_PublicIP, m_PublicPort) never follows a
//    datagram from an address that no server vouched for (StunNode::
//    m_Vouched): any port of the introduced public IP or of a second line a
//    server reported (a NAT may map the peer anew at any time), or a listed
//    LAN address with the list's port where the peer can share our LAN
//    (same-LAN established, or our public IP, as our server reported it, is
//    the peer's). From a vouched address the send address moves there only
//    where nothing holds it in place:
//      - a peer introduced with an alternative port keeps its address;
//      - a peer known to share our LAN moves only to another of its LAN
//        addresses, by a Hello from a private address, never by data;
//      - a peer whose key is agreed never moves by a plain packet: only by
//        an "E" packet whose key check passed, or by a Hello while the
//        record is not reachable.
//    A datagram from a vouched address that does not move the record leaves
//    it as it is: it is not marked reachable at an address it is not at.
//  - An agreed key is replaced only through a server host or by a CryptPara
//    from the very address a server vouched (MayReplaceAgreedKey): whoever
//    holds the send address in a failure window cannot take the key.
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
  kNotThePeers,    // no server vouched for its source: the record stays as it is
  kAtSendAddress,  // the peer's own, from the address the record sends to
  kElsewhere,      // from a vouched address, but the record stays: not marked reachable there
  kMovesHere,      // the peer's own, and the send address moves to its source
};

// The two sides derived a key: frames to the peer are encrypted.
inline bool KeyAgreed(const StunNode& peer) { return peer.pCrypt != nullptr && peer.pCrypt->m_iState != 0; }

// The peer's agreed key has decrypted its packets: it encrypts, and a plain
// packet is not from it.
inline bool PeerEncrypts(const StunNode& peer) { return KeyAgreed(peer) && peer.pCrypt->m_bPeerEncrypts; }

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

// From the address the record sends to (any port of it for a peer with an
// alternative port, whose datagrams leave from another).
inline bool IsAtSendAddress(const StunNode& peer, uint32_t netOrderIP, uint16_t port) {
  return peer.m_PublicIP.Names(netOrderIP) && (peer.m_PublicPort == port || peer.m_AltPort != 0) &&
         !peer.m_bGreetedFirst && netOrderIP != 0;
}

// The peer as a sender: at its send address, or, once the two share a LAN,
// at a LAN address its introduction listed.
inline bool IsSendAddress(const StunNode& peer, uint32_t netOrderIP, uint16_t port) {
  if (IsAtSendAddress(peer, netOrderIP, port)) return true;
  return peer.m_iSameLan != 0 && !peer.m_bGreetedFirst && peer.m_Vouched.NamesLan(netOrderIP, port);
}

// Whether the peer's LAN addresses may be its own here: the two share a LAN
// already, or sit behind one public address (`ownPublicIP`, ours as our
// server reported it; 0 when unknown). Private ranges repeat from LAN to
// LAN: elsewhere a listed address is some other host's.
inline bool MayShareLan(const StunNode& peer, uint32_t ownPublicIP) {
  return peer.m_iSameLan != 0 || (ownPublicIP != 0 && ownPublicIP == peer.m_Vouched.publicIP);
}

// From an address a server vouched for the peer.
inline bool IsVouched(const StunNode& peer, uint32_t netOrderIP, uint16_t port, uint32_t ownPublicIP) {
  if (peer.m_bGreetedFirst || netOrderIP == 0) return false;
  if (netOrderIP == peer.m_Vouched.publicIP || netOrderIP == peer.m_Vouched.secondLineIP) return true;
  return peer.m_Vouched.NamesLan(netOrderIP, port) && MayShareLan(peer, ownPublicIP);
}

// The very address a server vouched: the introduced public address (any
// port of it for a peer with an alternative port), or, on a shared LAN, a
// listed LAN address with the list's port.
inline bool MayReplaceAgreedKey(const StunNode& peer, uint32_t netOrderIP, uint16_t port) {
  if (peer.m_bGreetedFirst || netOrderIP == 0) return false;
  if (netOrderIP == peer.m_Vouched.publicIP && (port == peer.m_Vouched.publicPort || peer.m_AltPort != 0))
    return true;
  return peer.m_iSameLan != 0 && peer.m_Vouched.NamesLan(netOrderIP, port);
}

inline Verdict Judge(const StunNode& peer, uint32_t netOrderIP, uint16_t port, PeerDatagram what,
                     uint32_t ownPublicIP) {
  // The usual case first: from the address frames go to, which only ever
  // holds a vouched address in an introduced record.
  if (IsAtSendAddress(peer, netOrderIP, port)) return Verdict::kAtSendAddress;
  if (!IsVouched(peer, netOrderIP, port, ownPublicIP)) return Verdict::kNotThePeers;
  if (peer.m_AltPort != 0) return Verdict::kElsewhere;
  if (peer.m_iSameLan != 0 && (what != PeerDatagram::kHello || !IsPrivateAddress(netOrderIP)))
    return Verdict::kElsewhere;
  if (what == PeerDatagram::kPlainData && KeyAgreed(peer)) return Verdict::kElsewhere;
  return Verdict::kMovesHere;
}

}  // namespace peeraddress

#endif  // MESHWAVE_PEERADDRESSRULE_H

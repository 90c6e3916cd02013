// Who may send what: the one table from the kind of a received message to the
// senders it is acted on from.
//
// Anyone who can reach the client's UDP port can send it any datagram. A
// message that ends the login, replaces the client's address, moves a peer or
// makes the client send reliable traffic somewhere is therefore believed only
// from the senders its row names. The dispatch (StunClientMsgHandler) asks
// Admits() before it hands a message to its operation; the inbound data path
// and the Hello handling take their rows' content rules themselves (with
// the rule of where a peer's datagrams may move it, PeerAddressRule.h) and
// log their refusals under these kinds.
//
// What a sender is (its classes, SenderClass bits) the client works out from
// the datagram's source address: CStunClient::ClassifyLastSender.
//
// Constant data: any thread may read it.
#ifndef MESHWAVE_SENDERRULE_H
#define MESHWAVE_SENDERRULE_H

#include <cstdint>

namespace senderrule {

// Where a datagram comes from: the one classification every rule about a
// received datagram reads, the rows below and the moves of a peer's record
// and key (PeerAddressRule.h). Several facts may hold at once; none holds
// for a stranger. CStunClient::ClassifySender works them out, the facts
// about a peer from its record (peeraddress::PeerFacts).
enum SenderClass : unsigned {
  // The current server's IP and port.
  kOwnServer = 1u << 0,
  // The own server's IP on any port; the IP of a server that an index answer
  // of this run gave by its dotted address (at most 64 kept, the one named
  // longest ago going first: CStunClient::KeepIndexServerHosts); for a
  // message about one peer, the IP of the server that an introduction
  // recorded for that peer. A datagram from here is one a server relayed.
  kServerHost = 1u << 1,
  // 127.0.0.1: a program on this host.
  kLocalProgram = 1u << 2,

  // Facts about the peer the message is about; none for a record made from
  // a greeting alone, which no server vouched for.
  //
  // The address the record sends frames to (StunNode::m_PublicIP and
  // m_PublicPort), that port exactly, where it is a public address: it only
  // ever holds an address a server vouched for. (A LAN address there is
  // kSharedLanAddress.)
  kSendAddress = 1u << 3,
  // For a peer introduced with an alternative port, whose datagrams leave
  // from another port than the one it listens on: another port of the IP
  // the record sends to. A host behind the peer's NAT sends from there too.
  kSendIPOtherPort = 1u << 4,
  // The very address the introduction gave (VouchedAddresses::publicIP and
  // publicPort), that port exactly, even where the record has moved away.
  kIntroducedAddress = 1u << 5,
  // A LAN address of the introduction's list, with the list's port, once a
  // LAN probe was answered from there and while the peer sits behind a
  // public IP of ours. Behind one public IP there may be many LANs (a
  // carrier-grade NAT): a host answering at a listed private address may be
  // any host of ours.
  kSharedLanAddress = 1u << 6,
  // Anywhere a server vouched for the peer: any port of its introduced
  // public IP or of a second line a server reported (a NAT may map the peer
  // anew at any time), or a listed LAN address with the list's port while
  // the peer sits behind a public IP of ours. Every other peer fact implies
  // it.
  kVouchedAddress = 1u << 7,
};
// The peer the message is about speaks (what only it may say: CryptPara,
// UserQuit, path-0 probes and answers, relayed packets): from where its
// record sends, any port of that for a peer with an alternative port, or a
// LAN address the two share. A host behind the peer's NAT, on another port,
// is not the peer.
constexpr unsigned kThePeer = kSendAddress | kSendIPOtherPort | kSharedLanAddress;
// A row that names this takes every sender, strangers included.
constexpr unsigned kAnyone = 1u << 15;

enum class Kind : uint8_t {
  kAuthResult,
  kServerQuit,
  kKickOutYou,
  kTMKickOffYou,
  kOverPoint,
  kRequestPeerInfoByName,
  kRequestPeerInfoByNameAck,
  kUpdateYourIPPort,
  kServerHearBeat,
  kUserQuit,
  kIntroduceAck,
  kContactReq,
  kIntroduceNak,
  kCryptPara,
  kNetRTTTestAck,
  kPathTestDirect,        // PathTest, path id "0"
  kPathTestRelayed,       // PathTest, any other path id below 10
  kPathTestRelayRequest,  // PathTest, an even path id of 10 or more
  kRelayedPacket,         // PathTest, an odd path id of 11 or more
  kPathTestAckDirect,     // PathTestAck, path id "0"
  kPathTestAckRelayed,    // PathTestAck, any other path id
  kPathServerFields,      // PathTest fields 6 (the prober's server) and 8 (its public address)
  kHello,
  kEncryptedData,  // data packet "E"
  kPlainData,      // data packet "P"
  kCount
};

struct Row {
  Kind kind;
  const char* what;      // the message (and part) as the log names it
  unsigned from;         // SenderClass bits, or kAnyone
  const char* fromText;  // `from` in words
  const char* reason;    // why only they
};

// The rows, one per Kind, in the order of Kind.
extern const Row kRules[static_cast<int>(Kind::kCount)];

inline const Row& RowOf(Kind kind) { return kRules[static_cast<int>(kind)]; }

// Whether a message of `kind` from a sender of `classes` is acted on.
inline bool Admits(Kind kind, unsigned classes) {
  const Row& row = RowOf(kind);
  return row.from == kAnyone || (row.from & classes) != 0;
}

// The row of a PathTest or a PathTestAck with this path id text (null counts
// as "0", the way the handlers read it).
Kind PathTestKind(const char* pathId);
Kind PathTestAckKind(const char* pathId);

}  // namespace senderrule

#endif  // MESHWAVE_SENDERRULE_H

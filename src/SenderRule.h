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

// What the sender of a datagram is; a stranger is none of these.
enum SenderClass : unsigned {
  // The current server's IP and port.
  kOwnServer = 1u << 0,
  // The own server's IP on any port; the IP of a server that an index answer
  // of this run gave by its dotted address (at most 64 kept, the one named
  // longest ago going first: CStunClient::KeepIndexServerHosts); for a
  // message about one peer, the IP of the server that an introduction
  // recorded for that peer. The own server is one too.
  kServerHost = 1u << 1,
  // The peer the message is about, at the address its record sends to
  // (peeraddress::kSpeaksAsThePeer): that port exactly, any port of it for a
  // peer with an alternative port, a listed LAN address once the two share a
  // LAN. A host behind the peer's NAT, on another port, is not the peer. A
  // record made from a greeting alone has none.
  kThePeer = 1u << 2,
  // 127.0.0.1: a program on this host.
  kLocalProgram = 1u << 3,
};
// A row that names this takes every sender, strangers included.
constexpr unsigned kAnyone = 1u << 7;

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

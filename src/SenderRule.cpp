/*
 * Holds the sender rule's table and the reading of path ids. The rows follow Kind's order because
 * RowOf indexes the array by the kind's number, so a row put out of place would give another
 * message's senders and log text. Each row pairs a kind with the SenderClass bits (or kAnyone)
 * that Admits tests, the senders in words for the refusal log's default line, and the reason.
 * PathTestKind and PathTestAckKind turn a path id text into one of the PathTest rows, so the
 * dispatch can pick the row before it calls Admit.
 */
#include "SenderRule.h"

#include <cstring>

#include "AddressText.h"

namespace senderrule {

namespace {

// Rows naming this take either a datagram a server relayed (any server host) or one from the peer
// itself, as CryptPara and relayed packets may arrive either way.
constexpr unsigned kServerOrPeer = kServerHost | kThePeer;
// UserQuit's senders: the own server's exact IP and port, or the peer itself; unlike
// kServerOrPeer, another server host of the group is not enough.
constexpr unsigned kOwnServerOrPeer = kOwnServer | kThePeer;

// Path ids from here on carry a packet instead of a probe's fields.
constexpr int kFirstRawPathId = 10;

}  // namespace

// clang-format off
const Row kRules[static_cast<int>(Kind::kCount)] = {
    {Kind::kAuthResult, "AuthResult", kOwnServer, "the own server",
     "sets the virtual and public address and the white list, and its codes end the program"},
    {Kind::kServerQuit, "ServerQuit", kOwnServer, "the own server",
     "only the server we are logged in to may send us away from it"},
    {Kind::kKickOutYou, "KickOutYou", kOwnServer, "the own server",
     "tells of another login under this name; one kind of it ends the program"},
    {Kind::kTMKickOffYou, "TM_KickOffYou", kOwnServer, "the own server",
     "names nobody and ends the program: only its sender tells the command from a forgery"},
    {Kind::kOverPoint, "OverPoint", kOwnServer, "the own server",
     "ends the program"},
    {Kind::kRequestPeerInfoByName, "RequestPeerInfoByName", kServerHost, "a server host",
     "from the own server it makes us log in again; another server of the group is told where we are"},
    {Kind::kRequestPeerInfoByNameAck, "RequestPeerInfoByNameAck", kOwnServer, "the own server",
     "the registration server id is ours only as the own server gives it"},
    {Kind::kUpdateYourIPPort, "UpdateYourIPPort", kOwnServer, "the own server",
     "a new public address of ours drops every peer"},
    {Kind::kServerHearBeat, "ServerHearBeat", kOwnServer, "the own server",
     "keeps the own server counted alive"},
    {Kind::kUserQuit, "UserQuit", kOwnServerOrPeer, "the own server or the peer",
     "removes the peer: said by the peer itself or by the server"},
    {Kind::kIntroduceAck, "IntroduceAck", kServerHost, "a server host",
     "sets a peer's addresses and key; a group's servers may share a host or answer for each other"},
    {Kind::kContactReq, "ContactReq", kServerHost, "a server host",
     "sets a peer's addresses and key; the asker's server may be the one that sends it"},
    {Kind::kIntroduceNak, "IntroduceNak", kServerHost, "a server host",
     "removes a peer"},
    {Kind::kCryptPara, "CryptPara", kServerOrPeer, "a server host or the peer",
     "sets the peer's key; a server relays it, or the peer sends it directly. An agreed key changes only "
     "through a server host or from the address the peer's introduction gave (where the record moved, a LAN "
     "address or another port of its IP may be another host's); refused from where the peer's own datagrams "
     "may come, the exchange goes on through the server"},
    {Kind::kNetRTTTestAck, "NetRTTTestAck", kServerHost, "a server host",
     "servers report the public port they saw, unasked; the NAT type is decided once for good"},
    {Kind::kPathTestDirect, "PathTest path 0", kThePeer, "the peer",
     "a direct probe marks the peer reachable"},
    {Kind::kPathTestRelayed, "PathTest path 1 or 2", kServerHost, "a server host",
     "the own or the peer's server relays these probes"},
    {Kind::kPathTestRelayRequest, "PathTest relay request", kLocalProgram, "a program on this host",
     "a local program asks to pass its packet on"},
    {Kind::kRelayedPacket, "PathTest relayed packet", kServerOrPeer, "a server host or the peer",
     "makes us ask the server for its sender"},
    {Kind::kPathTestAckDirect, "PathTestAck path 0", kThePeer, "the peer",
     "a direct answer marks the peer reachable"},
    {Kind::kPathTestAckRelayed, "PathTestAck path 1 or 2", kServerHost, "a server host",
     "a path-2 answer lets the peer's server relay our frames"},
    {Kind::kPathServerFields, "PathTest server fields", kServerHost, "a server host",
     "the peer's server and its second public address are kept and greeted only as a server gives them"},
    {Kind::kHello, "Hello", kAnyone, "anyone",
     "anyone may greet and gets one unreliable answer; only a greeting from an address a server vouched for "
     "changes the peer's record; a greet-first record is no route, claims no other user's virtual IP, such "
     "records are few and short-lived, and they hold no key until the server introduces the peer"},
    {Kind::kEncryptedData, "data packet E", kAnyone, "anyone",
     "the peer's record follows the sender only to an address a server vouched for, and only once the "
     "key-check bytes pass"},
    {Kind::kPlainData, "data packet P", kAnyone, "anyone",
     "dropped when its frame comes from a peer whose agreed key has already decrypted its packets (that peer "
     "encrypts) or from another user's virtual IP than the one named; never moves a peer whose key is agreed"},
};
// clang-format on

Kind PathTestKind(const char* pathId) {
  // Read as the operation reads it, so both take the same form.
  const int n = DecimalNumber(pathId);
  // From 10 on the id carries a packet, and its parity picks the row: "12" is even, a relay
  // request taken only from a program on this host; "13" is odd, a relayed packet taken from a
  // server host or the peer.
  if (n >= kFirstRawPathId) return n % 2 == 0 ? Kind::kPathTestRelayRequest : Kind::kRelayedPacket;
  // Below 10, only the exact text "0" or null is a direct probe; any other id, such as "1" or "2",
  // takes the relayed-probe row, which only a server host passes.
  return pathId == nullptr || strcmp(pathId, "0") == 0 ? Kind::kPathTestDirect : Kind::kPathTestRelayed;
}

// An answer has no packet-carrying ids: every text but "0" or null, "10" included, is a relayed
// answer and is believed only from a server host.
Kind PathTestAckKind(const char* pathId) {
  return pathId == nullptr || strcmp(pathId, "0") == 0 ? Kind::kPathTestAckDirect : Kind::kPathTestAckRelayed;
}

}  // namespace senderrule

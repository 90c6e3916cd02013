// What the message dispatch asks of the client: one operation per received
// message, the two facts the own-subnet filter needs, and the sender rule's
// view of who sent the message.
//
// StunClientMsgHandler reads and checks a message's fields and then calls
// exactly one of these; CStunClient implements them. Keeping them behind this
// interface lets the dispatch be tested (and fuzzed) against a recorder
// without a running client.
//
// Threading: called on the loop thread with the client mutex held. No
// operation takes the client mutex.
#ifndef MESHWAVE_ISTUNCLIENTOPS_H
#define MESHWAVE_ISTUNCLIENTOPS_H

#include <cstdint>

#include "SenderRule.h"

class IPMaskPair;
class MsgParser;

class IStunClientOps {
 public:
  virtual ~IStunClientOps() {}

  // ---- For the own-subnet filter ----
  // The source IPv4 address (network byte order) of the datagram the message
  // socket received last; false when there is no socket.
  virtual bool GetLastSenderAddr(uint32_t* addr) = 0;
  // The virtual address and netmask, network byte order (0, 0 before login).
  virtual void GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) = 0;

  // ---- For the sender rule (SenderRule.h) ----
  // The classes (senderrule::SenderClass bits, 0 for a stranger) of the
  // datagram received last; `aboutPeer` names the peer the message is about
  // (null or "" for none), for the classes that depend on the peer.
  virtual unsigned ClassifyLastSender(const char* aboutPeer) = 0;
  // A message of `kind` from the last datagram's sender was refused;
  // `aboutPeer` as for ClassifyLastSender.
  virtual void RefuseSender(senderrule::Kind kind, const char* aboutPeer) = 0;

  // ---- Login ----
  // Fields of AuthResult: result text, address pair, result code, heartbeat
  // interval, user message (6), ISP identity code (8), route flag (11),
  // rank (12), relay rate limit (13). Texts may be null when absent.
  virtual void AuthResult(const char* result, const IPMaskPair& pair, const char* code, int heartBeatInterval,
                          const char* userMessage, const char* ispCode, const char* routeFlag, const char* rank,
                          const char* maxPktRate) = 0;
  virtual void SetMWExtraInfo(const char* extraInfo) = 0;
  virtual int SetUserWhiteList(const char* userInfo) = 0;
  virtual void SetMyExtIPPort(const char* ip, const char* port) = 0;
  virtual void RxServerQuit() = 0;

  // ---- Peers ----
  virtual void RXIntroduceNak(const char* peerKey, const char* reason, const char* kind) = 0;
  virtual void RxIntroduceAck(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                              const char* localAddrs, const char* ispCode, const char* serverAddr,
                              const char* crypt, const char* version, const char* altPort) = 0;
  virtual void RxContactReq(const char* user, const char* virtualIP, const char* extIP, uint16_t extPort,
                            const char* localAddrs, const char* ispCode, const char* serverAddr, const char* crypt,
                            const char* version, const char* altPort) = 0;
  virtual void RxHello(const char* user, const char* virtualIP, const char* lanProbe, const char* ispCode,
                       const char* replyFlag, const char* version, const char* localAddrs,
                       const char* serverAddr) = 0;
  virtual void RxUserQuit(const char* user) = 0;
  // The parser stands after field 5; the operation reads the rest.
  virtual void RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                              const char* keyLength, MsgParser* parser) = 0;

  // ---- Server commands ----
  virtual void RxServerHearBeat() = 0;
  virtual void RxServerKickMeOut(const char* group, const char* user, const char* dupIP, const char* dupPort,
                                 const char* dupRegSrvID, const char* flag) = 0;
  virtual void ProcessRequestPeerInfoByName(const char* group, const char* user) = 0;
  virtual void ProcessRequestPeerInfoByNameAck(const char* group, const char* user, const char* virtualIP,
                                               const char* extIP, const char* extPort, const char* regSrvID) = 0;
  virtual void ProcessTM_KickOffYou() = 0;
  virtual void ProcessOverPoint(const char* group, const char* user, const char* a, const char* b,
                                const char* c) = 0;

  // ---- Paths and NAT ----
  virtual void ProcessNetRTTTestAck(const char* unused, const char* msgId, const char* senderKey,
                                    const char* myIPPort) = 0;
  // `data` is field 6 (the sender's server address) with `dataLen` 0, or,
  // for a path id of 10 or more, the raw rest of the message with its length.
  // `keepServer`: field 6 may become the prober's recorded server (it came
  // from a server host; `proberExt`, field 8, is null otherwise).
  virtual void ProcessPathTest(const char* group, const char* sendingUser, const char* destUser, const char* msgId,
                               const char* pathId, const char* data, int dataLen, const char* proberExt,
                               bool keepServer) = 0;
  virtual void ProcessPathTestAck(const char* group, const char* user, const char* msgId, const char* pathId,
                                  const char* extra) = 0;
  virtual void UpdateMyExtIPPort(const char* group, const char* user, const char* ip, const char* port) = 0;
};

#endif  // MESHWAVE_ISTUNCLIENTOPS_H

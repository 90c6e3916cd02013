// The client's receiver of message texts: it drops messages that come from
// inside the client's own virtual subnet, finds the message name in a fixed
// catalogue of 18 names through a 100-bucket table, and hands the message to
// the handler of that name. Each handler reads the remaining fields, refuses
// missing or empty required ones ("Bad paras in <handler>"), lower-cases the
// names and addresses the client compares, and calls one client operation.
//
// Each handler asks the sender rule (SenderRule.h) whether the message's
// sender may send it, right after reading its fields and before anything is
// checked, logged or acted on; a refused message is logged by the client,
// rate-limited, and goes no further.
//
// Every field comes from the network. A handler only ever passes on what the
// parser returned (texts NUL-terminated inside the received text) or null, so
// no client operation is handed a pointer past the message.
//
// Ownership: the client builds the handler once, before its message socket,
// and deletes it after the socket; the handler keeps a pointer to the client
// (not owned) and nothing between messages. A handler without a client runs
// no client operation.
//
// Threading: handle() runs on the loop thread, inside the socket's read
// callback, with the client mutex held; the client operations it calls must
// not take that mutex again.
#ifndef MESHWAVE_STUNCLIENTMSGHANDLER_H
#define MESHWAVE_STUNCLIENTMSGHANDLER_H

#include "MessageHandler.h"
#include "SenderRule.h"

class CStunClient;
class IStunClientOps;
class MsgParser;
class StunClientMsgHandler;

// One row of the catalogue: a message name and the handler that reads the
// fields after it.
struct MsgHandlerEntry {
  const char* name;
  void (StunClientMsgHandler::*handler)(MsgParser* parser);
};

class StunClientMsgHandler : public MessageHandler {
 public:
  static constexpr int kBucketCount = 100;
  // The bucket of every name of 4 bytes or fewer (and of null).
  static constexpr int kShortNameBucket = 99;

  // The client's own handler: the client is also the base's owner.
  explicit StunClientMsgHandler(CStunClient* client);
  // A handler that reaches its operations through `ops` alone (no owner);
  // null gives a handler that checks and logs but calls nothing.
  explicit StunClientMsgHandler(IStunClientOps* ops);
  ~StunClientMsgHandler() override = default;

  // One received text, `len` bytes with the final NUL; modified in place.
  // Always 0 (the socket ignores the result).
  int handle(char* text, int len) override;

  // The bucket (0..99) of a message name: 99 for null or 4 bytes or fewer;
  // otherwise the sum, modulo 100, of the unsigned bytes at index 3 and the
  // last six (7 bytes or more), or of the bytes from index 4 on (5 or 6).
  static int GetMsgHashValue(const char* name);

  // The catalogue, in order, ended by a row whose name is null.
  static const MsgHandlerEntry MsgHandlerTable[];

 private:
  void BuildBuckets();
  // True when the last datagram's sender lies inside the own virtual subnet.
  bool FromOwnSubnet() const;
  const MsgHandlerEntry* Find(const char* name) const;
  // Whether a message of `kind` from the last datagram's sender goes on to
  // its operation (always without a client, which acts on nothing); a
  // refusal is reported to the client. `aboutPeer`: the peer the message is
  // about, as the operation will look it up. `classes`, when given, gets the
  // sender's classes.
  bool Admit(senderrule::Kind kind, const char* aboutPeer = nullptr, unsigned* classes = nullptr);

  // The handlers, one per catalogue row; each takes the parser positioned
  // after the message name.
  void AuthResultFunc(MsgParser* parser);
  void ServerQuitFunc(MsgParser* parser);
  void IntroduceNakFunc(MsgParser* parser);
  void IntroduceAckFunc(MsgParser* parser);
  void ContactReqFunc(MsgParser* parser);
  void HelloFunc(MsgParser* parser);
  void UserQuit_func(MsgParser* parser);
  void CryptPara_func(MsgParser* parser);
  void ServerHearBeatFunc(MsgParser* parser);
  void ServerKickMeOut_func(MsgParser* parser);
  void NetRTTTestAck_func(MsgParser* parser);
  void PathTest_func(MsgParser* parser);
  void PathTestAck_func(MsgParser* parser);
  void UpdateYourIPPort_func(MsgParser* parser);
  void RequestPeerInfoByName_func(MsgParser* parser);
  void RequestPeerInfoByNameAck_func(MsgParser* parser);
  void TM_KickOffYou_func(MsgParser* parser);
  void OverPointFunc(MsgParser* parser);

  IStunClientOps* m_pClient;  // not owned; null: no client
  const MsgHandlerEntry* m_Buckets[kBucketCount];
};

#endif  // MESHWAVE_STUNCLIENTMSGHANDLER_H

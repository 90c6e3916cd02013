// Arbitrary bytes as a received message text, handed to the client's message
// dispatch. The client is a stub that checks what every operation receives:
// required fields are present (and non-empty where the dispatch promises it),
// every text lies inside the received block and ends there with a NUL, the
// lower-cased fields hold no upper-case letter, nothing at all is called for
// a message from the own subnet or by a handler without a client, and no
// operation is called for a sender that the sender rule refuses its kind.
//
// Input: byte 0 chooses the client's answers (bit 0: the socket exists,
// bit 1: logged in with a /16 subnet, bit 2: the sender lies inside it,
// bit 3: a handler without a client, bits 4-7: the sender's classes as
// senderrule::SenderClass bits); the rest, plus a final NUL, is the text.
//
// Every message name reaches the dispatch. The stub keeps no state, and each
// check is what the dispatch promises of the operation it calls for that
// message, so no legitimate message can trip one.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "IStunClientOps.h"
#include "MessageCodec.h"
#include "StunClientMsgHandler.h"
#include "IPMaskPair.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The received block of the current input.
const char* g_Begin = nullptr;
const char* g_End = nullptr;

// A text handed on by the dispatch: null, or NUL-terminated inside the block.
void CheckOptional(const char* s) {
  if (s == nullptr) return;
  Check(s >= g_Begin && s < g_End);
  Check(std::memchr(s, '\0', static_cast<size_t>(g_End - s)) != nullptr);
}

void CheckPresent(std::initializer_list<const char*> texts) {
  for (const char* s : texts) {
    Check(s != nullptr);
    CheckOptional(s);
  }
}

void CheckNonEmpty(std::initializer_list<const char*> texts) {
  for (const char* s : texts) {
    CheckPresent({s});
    Check(s[0] != '\0');
  }
}

void CheckLowerCase(std::initializer_list<const char*> texts) {
  for (const char* s : texts)
    for (; s != nullptr && *s != '\0'; ++s) Check(!(*s >= 'A' && *s <= 'Z'));
}

void CheckOptional(std::initializer_list<const char*> texts) {
  for (const char* s : texts) CheckOptional(s);
}

using senderrule::Admits;
using senderrule::Kind;

class CheckingClient : public IStunClientOps {
 public:
  bool haveSocket = false;
  uint32_t sender = 0, ip = 0, netmask = 0;
  bool mayBeCalled = true;
  unsigned classes = 0;  // what the sender is

  unsigned ClassifyLastSender(const char* aboutPeer) override {
    Check(mayBeCalled);
    if (aboutPeer != nullptr) (void)std::strlen(aboutPeer);  // a whole text
    return classes;
  }
  void RefuseSender(Kind kind, const char* aboutPeer) override {
    Check(mayBeCalled);
    Check(!Admits(kind, classes));
    if (aboutPeer != nullptr) (void)std::strlen(aboutPeer);  // a whole text
  }

  bool GetLastSenderAddr(uint32_t* addr) override {
    *addr = sender;
    return haveSocket;
  }
  void GetVirtualSubnet(uint32_t* i, uint32_t* m) override {
    *i = ip;
    *m = netmask;
  }

  void AuthResult(const char* result, const IPMaskPair& pair, const char* code, int, const char* userMessage,
                  const char* ispCode, const char* routeFlag, const char* rank, const char* maxPktRate) override {
    Called(Kind::kAuthResult);
    CheckNonEmpty({result, code});
    Check(pair.GetIP()[0] != '\0' && pair.GetMask()[0] != '\0');
    CheckOptional({userMessage, ispCode, routeFlag, rank, maxPktRate});
  }
  void SetMWExtraInfo(const char* extraInfo) override {
    Called(Kind::kAuthResult);
    CheckNonEmpty({extraInfo});
  }
  int SetUserWhiteList(const char* userInfo) override {
    Called(Kind::kAuthResult);
    CheckNonEmpty({userInfo});
    return 0;
  }
  void SetMyExtIPPort(const char* extIP, const char* port) override {
    Called(Kind::kAuthResult);
    CheckOptional({extIP, port});
  }
  void RxServerQuit() override { Called(Kind::kServerQuit); }
  void RXIntroduceNak(const char* peerKey, const char* reason, const char* kind) override {
    Called(Kind::kIntroduceNak);
    CheckPresent({peerKey, reason});
    CheckOptional({kind});
  }
  void RxIntroduceAck(const char* user, const char* virtualIP, const char* extIP, uint16_t, const char* localAddrs,
                      const char* ispCode, const char* serverAddr, const char* crypt, const char* version,
                      const char* altPort) override {
    Called(Kind::kIntroduceAck);
    CheckNonEmpty({user, virtualIP, extIP});
    CheckOptional({localAddrs, ispCode, serverAddr, crypt, version, altPort});
    CheckLowerCase({user, crypt});
  }
  void RxContactReq(const char* user, const char* virtualIP, const char* extIP, uint16_t, const char* localAddrs,
                    const char* ispCode, const char* serverAddr, const char* crypt, const char* version,
                    const char* altPort) override {
    Called(Kind::kContactReq);
    CheckNonEmpty({user, virtualIP, extIP});
    CheckOptional({localAddrs, ispCode, serverAddr, crypt, version, altPort});
    CheckLowerCase({crypt});
  }
  void RxHello(const char* user, const char* virtualIP, const char* lanProbe, const char* ispCode,
               const char* replyFlag, const char* version, const char* localAddrs, const char* serverAddr) override {
    Called(Kind::kHello);
    CheckNonEmpty({user, virtualIP});
    CheckOptional({lanProbe, ispCode, replyFlag, version, localAddrs, serverAddr});
    CheckLowerCase({user});
  }
  void RxUserQuit(const char* user) override {
    Called(Kind::kUserQuit);
    CheckNonEmpty({user});
  }
  void RxCryptParaMsg(const char* group, const char* user, const char* senderIP, const char* receiver,
                      const char* keyLength, MsgParser* parser) override {
    Called(Kind::kCryptPara);
    CheckNonEmpty({group, user, senderIP, receiver, keyLength});
    CheckLowerCase({group, user, receiver, keyLength});
    // The operation reads on from the parser; so does the stub.
    Check(parser != nullptr);
    for (const char* f = parser->getNextPara(); f != nullptr; f = parser->getNextPara()) CheckOptional(f);
  }
  void RxServerHearBeat() override { Called(Kind::kServerHearBeat); }
  void RxServerKickMeOut(const char* group, const char* user, const char* dupIP, const char* dupPort,
                         const char* dupRegSrvID, const char* flag) override {
    Called(Kind::kKickOutYou);
    CheckNonEmpty({group, user, dupIP, dupPort, dupRegSrvID, flag});
    CheckLowerCase({group, user, dupIP, dupPort, dupRegSrvID, flag});
    Check(std::strcmp(dupIP, "0,0,0,0") != 0);
  }
  void ProcessRequestPeerInfoByName(const char* group, const char* user) override {
    Called(Kind::kRequestPeerInfoByName);
    CheckNonEmpty({group, user});
  }
  void ProcessRequestPeerInfoByNameAck(const char* group, const char* user, const char* virtualIP,
                                       const char* extIP, const char* extPort, const char* regSrvID) override {
    Called(Kind::kRequestPeerInfoByNameAck);
    CheckNonEmpty({group, user, extIP, extPort, regSrvID});
    CheckPresent({virtualIP});
  }
  void ProcessTM_KickOffYou() override { Called(Kind::kTMKickOffYou); }
  void ProcessOverPoint(const char* group, const char* user, const char* a, const char* b, const char* c) override {
    Called(Kind::kOverPoint);
    CheckNonEmpty({group, user, a, b, c});
    CheckLowerCase({group, user, a, b, c});
  }
  void ProcessNetRTTTestAck(const char* unused, const char* msgId, const char* senderKey,
                            const char* myIPPort) override {
    Called(Kind::kNetRTTTestAck);
    CheckNonEmpty({unused, msgId, senderKey});
    CheckOptional({myIPPort});
  }
  void ProcessPathTest(const char* group, const char* sendingUser, const char* destUser, const char* msgId,
                       const char* pathId, const char* data, int dataLen, const char* proberExt,
                       bool keepServer) override {
    Called(senderrule::PathTestKind(pathId));
    // What a probe says of the prober's server is kept only from a server.
    Check(keepServer == Admits(Kind::kPathServerFields, classes));
    Check(keepServer || proberExt == nullptr);
    CheckNonEmpty({sendingUser, msgId, pathId});
    CheckOptional({group, destUser, proberExt});
    CheckLowerCase({group, sendingUser, destUser, msgId, pathId});
    if (dataLen == 0) {
      CheckOptional(data);
    } else {
      // The raw rest: inside the block, running exactly to its end.
      Check(dataLen > 0 && data != nullptr && proberExt == nullptr);
      Check(data >= g_Begin && data + dataLen == g_End && data[dataLen - 1] == '\0');
    }
  }
  void ProcessPathTestAck(const char* group, const char* user, const char* msgId, const char* pathId,
                          const char* extra) override {
    Called(senderrule::PathTestAckKind(pathId));
    CheckNonEmpty({group, user, msgId, pathId});
    CheckOptional({extra});
    CheckLowerCase({group, user, msgId, pathId});
  }
  void UpdateMyExtIPPort(const char* group, const char* user, const char* extIP, const char* port) override {
    Called(Kind::kUpdateYourIPPort);
    CheckNonEmpty({group, user, extIP, port});
    CheckLowerCase({group, user, extIP, port});
  }

 private:
  // An operation of a message of `kind` runs: allowed at all, and for a
  // sender the rule admits.
  void Called(Kind kind) const {
    Check(mayBeCalled);
    Check(Admits(kind, classes));
  }
};

struct Dispatch {
  CheckingClient client;
  StunClientMsgHandler withClient{static_cast<IStunClientOps*>(&client)};
  StunClientMsgHandler withoutClient{static_cast<IStunClientOps*>(nullptr)};

  Dispatch() {
    // Every log line formats the fields it shows, the trace lines included.
    const int cat = GetLogManager()->FindCategory("CliHandler");
    if (cat >= 0) GetLogManager()->SetLevel(static_cast<uint8_t>(cat), TRACE);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static Dispatch* dispatch = new Dispatch();  // lives for the process
  CheckingClient& client = dispatch->client;

  const uint8_t control = data[0];
  const bool noClient = (control & 8) != 0;
  client.haveSocket = (control & 1) != 0;
  client.ip = inet_addr("10.1.0.5");
  client.netmask = (control & 2) != 0 ? inet_addr("255.255.0.0") : 0;
  client.sender = inet_addr((control & 4) != 0 ? "10.1.77.9" : "192.0.2.9");
  const bool ownSubnet = !noClient && client.haveSocket && client.netmask != 0 && (control & 4) != 0;
  client.mayBeCalled = !noClient && !ownSubnet;
  client.classes = control >> 4;

  // The text as the socket hands it: a block of exactly the received length,
  // the final NUL included.
  const size_t len = size;  // size - 1 bytes of text, then the NUL
  std::unique_ptr<char[]> block(new char[len]);
  if (size > 1) std::memcpy(block.get(), data + 1, size - 1);
  block[len - 1] = '\0';
  g_Begin = block.get();
  g_End = block.get() + len;

  StunClientMsgHandler& handler = noClient ? dispatch->withoutClient : dispatch->withClient;
  handler.handle(block.get(), static_cast<int>(len));
  if (ownSubnet) Check(std::memcmp(block.get(), data + 1, size - 1) == 0);  // not even parsed
  return 0;
}

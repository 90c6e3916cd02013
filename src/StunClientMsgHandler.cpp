#include "StunClientMsgHandler.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "BuildVariant.h"
#include "CStunClient.h"
#include "IStunClientOps.h"
#include "MessageCodec.h"
#include "IPMaskPair.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

using senderrule::Kind;

namespace {

LogCategory s_cat("CliHandler");

// Path ids from this value on carry an opaque packet instead of fields.
constexpr int kFirstRawPathId = 10;
// The third field of a KickOutYou that names no other login.
constexpr const char* kNoDuplicateLogin = "0,0,0,0";

// Fields 1..N after the message name, read all at once so that every check
// sees the whole message. A field the text does not have stays null.
template <int N>
class MsgFields {
 public:
  explicit MsgFields(MsgParser* parser) {
    for (int i = 1; i <= N; ++i) m_Fields[i] = parser->getNextPara();
  }
  char* operator[](int i) const { return m_Fields[i]; }

 private:
  char* m_Fields[N + 1] = {};  // index 0 unused: numbers follow the catalogue
};

bool IsNonEmpty(const char* field) { return field != nullptr && field[0] != '\0'; }

bool AllNonEmpty(std::initializer_list<const char*> fields) {
  for (const char* f : fields)
    if (!IsNonEmpty(f)) return false;
  return true;
}

bool AllPresent(std::initializer_list<const char*> fields) {
  for (const char* f : fields)
    if (f == nullptr) return false;
  return true;
}

void LowerAll(std::initializer_list<char*> fields) {
  for (char* f : fields) CStrToLower(f);
}

void LogBadParas(const char* handler) {
  if (buildvariant::kLogRefusedFields) VXLOG(s_cat.Get(), WARN, "Bad paras in %s\n", handler);
}

// atoi's reading (leading blanks, a sign, digits up to the first other
// character; 0 without digits, and for null), but a number out of the int
// range saturates instead of being undefined.
int FieldToInt(const char* field) {
  if (field == nullptr) return 0;
  const long value = strtol(field, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A lower-cased copy, for a name the operation will compare lower-cased.
std::string Lowered(const char* field) {
  std::string text = OrEmpty(field);
  StrToLower(text);
  return text;
}

// A port as atoi reads it, kept to its low 16 bits as the wire's 16-bit
// field would.
uint16_t FieldToPort(const char* field) {
  return static_cast<uint16_t>(static_cast<unsigned int>(FieldToInt(field)) & 0xFFFFu);
}

}  // namespace

const MsgHandlerEntry StunClientMsgHandler::MsgHandlerTable[] = {
    {"AuthResult", &StunClientMsgHandler::AuthResultFunc},
    {"ServerQuit", &StunClientMsgHandler::ServerQuitFunc},
    {"IntroduceNak", &StunClientMsgHandler::IntroduceNakFunc},
    {"IntroduceAck", &StunClientMsgHandler::IntroduceAckFunc},
    {"ContactReq", &StunClientMsgHandler::ContactReqFunc},
    {"Hello", &StunClientMsgHandler::HelloFunc},
    {"UserQuit", &StunClientMsgHandler::UserQuit_func},
    {"CryptPara", &StunClientMsgHandler::CryptPara_func},
    {"ServerHearBeat", &StunClientMsgHandler::ServerHearBeatFunc},
    {"KickOutYou", &StunClientMsgHandler::ServerKickMeOut_func},
    {"NetRTTTestAck", &StunClientMsgHandler::NetRTTTestAck_func},
    {"PathTest", &StunClientMsgHandler::PathTest_func},
    {"PathTestAck", &StunClientMsgHandler::PathTestAck_func},
    {"UpdateYourIPPort", &StunClientMsgHandler::UpdateYourIPPort_func},
    {"RequestPeerInfoByName", &StunClientMsgHandler::RequestPeerInfoByName_func},
    {"RequestPeerInfoByNameAck", &StunClientMsgHandler::RequestPeerInfoByNameAck_func},
    {"TM_KickOffYou", &StunClientMsgHandler::TM_KickOffYou_func},
    {"OverPoint", &StunClientMsgHandler::OverPointFunc},
    {nullptr, nullptr},
};

StunClientMsgHandler::StunClientMsgHandler(CStunClient* client) : MessageHandler(client), m_pClient(client) {
  BuildBuckets();
}

StunClientMsgHandler::StunClientMsgHandler(IStunClientOps* ops) : MessageHandler(nullptr), m_pClient(ops) {
  BuildBuckets();
}

void StunClientMsgHandler::BuildBuckets() {
  s_cat.Get();
  for (const MsgHandlerEntry*& bucket : m_Buckets) bucket = nullptr;
  // A later row with the same bucket would replace an earlier one; the 18
  // names are chosen so that none does.
  for (const MsgHandlerEntry* row = MsgHandlerTable; row->name != nullptr; ++row) {
    const int bucket = GetMsgHashValue(row->name);
    VXLOG(s_cat.Get(), INFO, "Hash Value for[%s]: %d\n", row->name, bucket);
    m_Buckets[bucket] = row;
  }
}

int StunClientMsgHandler::GetMsgHashValue(const char* name) {
  if (name == nullptr) return kShortNameBucket;
  const size_t n = strlen(name);
  if (n <= 4) return kShortNameBucket;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(name);
  unsigned int sum = 0;
  if (n >= 7) {
    sum = bytes[3];
    for (size_t i = n - 6; i < n; ++i) sum += bytes[i];
  } else {
    for (size_t i = 4; i < n; ++i) sum += bytes[i];
  }
  return static_cast<int>(sum % kBucketCount);
}

bool StunClientMsgHandler::FromOwnSubnet() const {
  if (m_pClient == nullptr) return false;
  uint32_t sender = 0;
  if (!m_pClient->GetLastSenderAddr(&sender)) return false;  // no socket
  uint32_t ip = 0, netmask = 0;
  m_pClient->GetVirtualSubnet(&ip, &netmask);
  return netmask != 0 && ((sender ^ ip) & netmask) == 0;
}

bool StunClientMsgHandler::Admit(Kind kind, const char* aboutPeer, unsigned* classes) {
  // Without a client nothing is acted on, whoever sent it.
  if (m_pClient == nullptr) return true;
  unsigned sender = 0;
  if (senderrule::RowOf(kind).from != senderrule::kAnyone || classes != nullptr)
    sender = m_pClient->ClassifyLastSender(aboutPeer);
  if (classes != nullptr) *classes = sender;
  if (senderrule::Admits(kind, sender)) return true;
  m_pClient->RefuseSender(kind, aboutPeer);
  return false;
}

const MsgHandlerEntry* StunClientMsgHandler::Find(const char* name) const {
  const MsgHandlerEntry* row = m_Buckets[GetMsgHashValue(name)];
  if (row == nullptr || strcmp(row->name, name) != 0) return nullptr;
  return row;
}

int StunClientMsgHandler::handle(char* text, int len) {
  // Traffic from inside the virtual subnet has no business on the real
  // network; it is dropped unread.
  if (FromOwnSubnet()) return 0;

  MsgParser parser(text, len, ';', ',');
  const char* name = parser.getFirstPara();
  if (name == nullptr) return 0;

  const MsgHandlerEntry* row = Find(name);
  if (row == nullptr) {
    VXLOG(s_cat.Get(), WARN, "Unknown msg: %s\n", name);
    return 0;
  }
  (this->*(row->handler))(&parser);
  return 0;
}

// ---------------------------------------------------------------------------
// Login and server life

void StunClientMsgHandler::AuthResultFunc(MsgParser* parser) {
  MsgFields<14> f(parser);
  if (!Admit(Kind::kAuthResult)) return;
  if (!AllNonEmpty({f[1], f[2], f[3], f[4]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "Received auth result:AuthResult=%s,InternalIP=%s,LogInResultCode=%s!\n", f[1], f[2],
        f[4]);
  const int heartBeatInterval = FieldToInt(f[5]);
  const IPMaskPair pair(f[2], f[3]);
  if (m_pClient == nullptr) return;

  if (IsNonEmpty(f[14])) {
    m_pClient->SetMWExtraInfo(f[14]);
    m_pClient->SetUserWhiteList(f[14]);
  }
  m_pClient->SetMyExtIPPort(f[9], f[10]);
  m_pClient->AuthResult(f[1], pair, f[4], heartBeatInterval, f[6], f[8], f[11], f[12], f[13]);
}

void StunClientMsgHandler::ServerQuitFunc(MsgParser*) {
  if (m_pClient == nullptr || !Admit(Kind::kServerQuit)) return;
  VXLOG(s_cat.Get(), INFO, "we are in ServerQuitFunc\n");
  m_pClient->RxServerQuit();
}

void StunClientMsgHandler::ServerHearBeatFunc(MsgParser*) {
  if (m_pClient != nullptr && Admit(Kind::kServerHearBeat)) m_pClient->RxServerHearBeat();
}

// ---------------------------------------------------------------------------
// Peers

void StunClientMsgHandler::IntroduceNakFunc(MsgParser* parser) {
  MsgFields<3> f(parser);
  if (!Admit(Kind::kIntroduceNak, f[1])) return;  // the key names the peer (or its address)
  if (!AllPresent({f[1], f[2]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "IntroduceNak, Reason[%s]\n", f[2]);
  if (m_pClient == nullptr) return;
  m_pClient->RXIntroduceNak(f[1], f[2], f[3]);
}

void StunClientMsgHandler::IntroduceAckFunc(MsgParser* parser) {
  MsgFields<11> f(parser);
  if (!Admit(Kind::kIntroduceAck, Lowered(f[1]).c_str())) return;
  if (!AllNonEmpty({f[1], f[2], f[3], f[4]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "IntroduceAck, username[%s] IntIP[%s] ExtIP[%s] ExtPort[%s]\n", f[1], f[2], f[3], f[4]);
  if (m_pClient == nullptr) return;
  LowerAll({f[1], f[8]});  // a missing or empty field stays as it is
  m_pClient->RxIntroduceAck(f[1], f[2], f[3], FieldToPort(f[4]), f[5], f[6], f[7], f[8], f[9], f[10]);
}

void StunClientMsgHandler::ContactReqFunc(MsgParser* parser) {
  MsgFields<11> f(parser);
  if (!Admit(Kind::kContactReq, f[1])) return;
  if (!AllNonEmpty({f[1], f[2], f[3], f[4]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "ContactReq, username[%s] DstInterIP[%s] DstExtIP[%s] DstExtPort[%s]\n", f[1], f[2], f[3],
        f[4]);
  if (m_pClient == nullptr) return;
  // The user name keeps its case here, unlike in IntroduceAck and Hello.
  LowerAll({f[8]});
  m_pClient->RxContactReq(f[1], f[2], f[3], FieldToPort(f[4]), f[5], f[6], f[7], f[8], f[9], f[10]);
}

void StunClientMsgHandler::HelloFunc(MsgParser* parser) {
  MsgFields<9> f(parser);
  // Anyone may greet (the sender rule's Hello row): what a greeting may
  // make the client keep or send is the operation's rule.
  if (!AllNonEmpty({f[1], f[2]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), TRACE, "Hello, username[%s] InterIP[%s]\n", f[1], f[2]);
  if (m_pClient == nullptr) return;
  LowerAll({f[1]});
  m_pClient->RxHello(f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
}

void StunClientMsgHandler::UserQuit_func(MsgParser* parser) {
  MsgFields<1> f(parser);
  if (!Admit(Kind::kUserQuit, f[1])) return;  // the name as the operation takes it
  if (!IsNonEmpty(f[1])) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "UserQuit, username[%s]\n", f[1]);
  if (m_pClient == nullptr) return;
  m_pClient->RxUserQuit(f[1]);
}

void StunClientMsgHandler::CryptPara_func(MsgParser* parser) {
  MsgFields<5> f(parser);
  if (!Admit(Kind::kCryptPara, Lowered(f[2]).c_str())) return;
  if (!AllNonEmpty({f[1], f[2], f[3], f[4], f[5]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "CryptPara, myGroupName[%s] myUserName[%s] peerUserName[%s] CrypHead[%s] \n", f[1], f[2],
        f[3], f[5]);
  if (m_pClient == nullptr) return;
  LowerAll({f[1], f[2], f[3], f[5]});
  // The operation reads the key material that follows from the parser.
  m_pClient->RxCryptParaMsg(f[1], f[2], f[4], f[3], f[5], parser);
}

// ---------------------------------------------------------------------------
// Server commands

void StunClientMsgHandler::ServerKickMeOut_func(MsgParser* parser) {
  MsgFields<6> f(parser);
  if (!Admit(Kind::kKickOutYou)) return;
  if (!AllNonEmpty({f[1], f[2], f[3], f[4], f[5], f[6]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "ServerKickMeOut, GroupName[%s] UserName[%s] DupExtIP[%s] DupExtPort[%s] DupRegSrvID[%s]\n",
        f[1], f[2], f[3], f[4], f[5]);
  if (m_pClient == nullptr) return;
  LowerAll({f[1], f[2], f[3], f[4], f[5], f[6]});
  if (buildvariant::kIgnoreKickOutWithoutDuplicate && strcmp(f[3], kNoDuplicateLogin) == 0) return;
  m_pClient->RxServerKickMeOut(f[1], f[2], f[3], f[4], f[5], f[6]);
}

void StunClientMsgHandler::RequestPeerInfoByName_func(MsgParser* parser) {
  VXLOG(s_cat.Get(), TRACE, "This is in RequestPeerInfoByName_func\n");
  MsgFields<2> f(parser);
  if (!Admit(Kind::kRequestPeerInfoByName)) return;
  if (!AllNonEmpty({f[1], f[2]})) return LogBadParas(__func__);

  if (m_pClient == nullptr) return;
  VXLOG(s_cat.Get(), INFO, "RequestPeerInfoByName[%s : %s]\n", f[1], f[2]);
  m_pClient->ProcessRequestPeerInfoByName(f[1], f[2]);
}

void StunClientMsgHandler::RequestPeerInfoByNameAck_func(MsgParser* parser) {
  VXLOG(s_cat.Get(), TRACE, "This is in RequestPeerInfoByNameAck_func\n");
  MsgFields<6> f(parser);
  if (!Admit(Kind::kRequestPeerInfoByNameAck)) return;
  // The virtual address may be empty (the peer has none yet), not missing.
  if (!AllNonEmpty({f[1], f[2], f[4], f[5], f[6]}) || f[3] == nullptr) return LogBadParas(__func__);

  if (m_pClient == nullptr) return;
  m_pClient->ProcessRequestPeerInfoByNameAck(f[1], f[2], f[3], f[4], f[5], f[6]);
}

void StunClientMsgHandler::TM_KickOffYou_func(MsgParser*) {
  VXLOG(s_cat.Get(), TRACE, "This is in TM_KickOffYou_func\n");
  if (m_pClient != nullptr && Admit(Kind::kTMKickOffYou)) m_pClient->ProcessTM_KickOffYou();
}

void StunClientMsgHandler::OverPointFunc(MsgParser* parser) {
  MsgFields<5> f(parser);
  if (!Admit(Kind::kOverPoint)) return;
  if (!AllNonEmpty({f[1], f[2], f[3], f[4], f[5]})) return;  // ignored without a trace

  if (m_pClient == nullptr) return;
  LowerAll({f[1], f[2], f[3], f[4], f[5]});
  m_pClient->ProcessOverPoint(f[1], f[2], f[3], f[4], f[5]);
}

// ---------------------------------------------------------------------------
// Paths and NAT type

void StunClientMsgHandler::NetRTTTestAck_func(MsgParser* parser) {
  VXLOG(s_cat.Get(), TRACE, "This is in NetRTTTestAck_func\n");
  MsgFields<4> f(parser);
  if (!Admit(Kind::kNetRTTTestAck)) return;
  if (!AllNonEmpty({f[1], f[2], f[3]})) return LogBadParas(__func__);

  if (m_pClient == nullptr) return;
  m_pClient->ProcessNetRTTTestAck(f[1], f[2], f[3], f[4]);
}

void StunClientMsgHandler::PathTest_func(MsgParser* parser) {
  VXLOG(s_cat.Get(), TRACE, "This is in PathTest_func\n");
  MsgFields<5> f(parser);
  // A probe (path id below 10) carries fields; a relay request carries an
  // opaque packet, handed on as it lies in the text with its length.
  char* data = nullptr;
  int dataLen = 0;
  char* proberExt = nullptr;
  if (FieldToInt(f[5]) < kFirstRawPathId) {
    data = parser->getNextPara();  // field 6: the sender's server address
    parser->getNextPara();         // field 7: filler
    proberExt = parser->getNextPara();
  } else {
    dataLen = parser->getRemainLength();
    data = parser->getRestData(true);
  }
  // The path id tells by whom the probe came; what it says of the prober's
  // server is believed only from a server.
  const std::string pathId = Lowered(f[5]);
  unsigned sender = 0;
  if (!Admit(senderrule::PathTestKind(pathId.c_str()), Lowered(f[3]).c_str(), &sender)) return;
  const bool serverFields = senderrule::Admits(Kind::kPathServerFields, sender);
  if (!AllNonEmpty({f[3], f[4], f[5]})) return LogBadParas(__func__);

  if (m_pClient == nullptr) return;
  LowerAll({f[1], f[2], f[3], f[4], f[5]});  // a missing or empty field stays as it is
  m_pClient->ProcessPathTest(f[1], f[3], f[2], f[4], f[5], data, dataLen, serverFields ? proberExt : nullptr,
                             serverFields);
}

void StunClientMsgHandler::PathTestAck_func(MsgParser* parser) {
  VXLOG(s_cat.Get(), TRACE, "This is in PathTestAck_func\n");
  MsgFields<6> f(parser);  // field 2 is not used
  if (!Admit(senderrule::PathTestAckKind(Lowered(f[5]).c_str()), Lowered(f[3]).c_str())) return;
  if (!AllNonEmpty({f[1], f[3], f[4], f[5]})) return LogBadParas(__func__);

  if (m_pClient == nullptr) return;
  LowerAll({f[1], f[3], f[4], f[5]});
  m_pClient->ProcessPathTestAck(f[1], f[3], f[4], f[5], f[6]);
}

void StunClientMsgHandler::UpdateYourIPPort_func(MsgParser* parser) {
  MsgFields<4> f(parser);
  if (!Admit(Kind::kUpdateYourIPPort)) return;
  if (!AllNonEmpty({f[1], f[2], f[3], f[4]})) return LogBadParas(__func__);

  VXLOG(s_cat.Get(), INFO, "UpdateYourIPPort, GroupName[%s] UserName[%s] ExterIP[%s] ExterPort[%s]\n", f[1], f[2],
        f[3], f[4]);
  if (m_pClient == nullptr) return;
  LowerAll({f[1], f[2], f[3], f[4]});
  m_pClient->UpdateMyExtIPPort(f[1], f[2], f[3], f[4]);
}

// The dispatch of received message texts: the name hash and its buckets, the
// catalogue of 18 messages (fields, checks, lower-casing, log lines and the
// client operation each one reaches), refusals, unknown names, the handler
// without a client, and the own-subnet filter. The client is a gmock mock of
// IStunClientOps; a StrictMock fails any operation a case does not expect.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CStunClient.h"
#include "IStunClientOps.h"
#include "MessageCodec.h"
#include "StunClientMsgHandler.h"
#include "TestSupport.h"
#include "IPMaskPair.h"
#include "StringUtils.h"
#include "VXLOGManager.h"

// Readable failure messages for the address pair.
void PrintTo(const IPMaskPair& pair, std::ostream* os) { *os << pair.GetIP() << "/" << pair.GetMask(); }

namespace {

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Eq;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::StrictMock;
using ::testing::WithArg;
using senderrule::Kind;
using testsupport::LogCapture;

// Each MOCK_METHOD overrides one operation of IStunClientOps with the same parameters, so
// expectations can match every argument the handler passes on.
class MockClientOps : public IStunClientOps {
 public:
  MOCK_METHOD(unsigned, ClassifyLastSender, (const char* aboutPeer), (override));
  MOCK_METHOD(void, RefuseSender, (senderrule::Kind kind, const char* aboutPeer), (override));
  MOCK_METHOD(bool, GetLastSenderAddr, (uint32_t * addr), (override));
  MOCK_METHOD(void, GetVirtualSubnet, (uint32_t * ip, uint32_t* netmask), (override));
  MOCK_METHOD(void, AuthResult,
              (const char* result, const IPMaskPair& pair, const char* code, int heartBeatInterval,
               const char* userMessage, const char* ispCode, const char* routeFlag, const char* rank,
               const char* maxPktRate),
              (override));
  MOCK_METHOD(void, SetMWExtraInfo, (const char* extraInfo), (override));
  MOCK_METHOD(int, SetUserWhiteList, (const char* userInfo), (override));
  MOCK_METHOD(void, SetMyExtIPPort, (const char* ip, const char* port), (override));
  MOCK_METHOD(void, RxServerQuit, (), (override));
  MOCK_METHOD(void, RXIntroduceNak, (const char* peerKey, const char* reason, const char* kind), (override));
  MOCK_METHOD(void, RxIntroduceAck,
              (const char* user, const char* virtualIP, const char* extIP, uint16_t extPort, const char* localAddrs,
               const char* ispCode, const char* serverAddr, const char* crypt, const char* version,
               const char* altPort),
              (override));
  MOCK_METHOD(void, RxContactReq,
              (const char* user, const char* virtualIP, const char* extIP, uint16_t extPort, const char* localAddrs,
               const char* ispCode, const char* serverAddr, const char* crypt, const char* version,
               const char* altPort),
              (override));
  MOCK_METHOD(void, RxHello,
              (const char* user, const char* virtualIP, const char* lanProbe, const char* ispCode,
               const char* replyFlag, const char* version, const char* localAddrs, const char* serverAddr),
              (override));
  MOCK_METHOD(void, RxUserQuit, (const char* user), (override));
  MOCK_METHOD(void, RxCryptParaMsg,
              (const char* group, const char* user, const char* senderIP, const char* receiver,
               const char* keyLength, MsgParser* parser),
              (override));
  MOCK_METHOD(void, RxServerHearBeat, (), (override));
  MOCK_METHOD(void, RxServerKickMeOut,
              (const char* group, const char* user, const char* dupIP, const char* dupPort, const char* dupRegSrvID,
               const char* flag),
              (override));
  MOCK_METHOD(void, ProcessRequestPeerInfoByName, (const char* group, const char* user), (override));
  MOCK_METHOD(void, ProcessRequestPeerInfoByNameAck,
              (const char* group, const char* user, const char* virtualIP, const char* extIP, const char* extPort,
               const char* regSrvID),
              (override));
  MOCK_METHOD(void, ProcessTM_KickOffYou, (), (override));
  MOCK_METHOD(void, ProcessOverPoint,
              (const char* group, const char* user, const char* a, const char* b, const char* c), (override));
  MOCK_METHOD(void, ProcessNetRTTTestAck,
              (const char* unused, const char* msgId, const char* senderKey, const char* myIPPort), (override));
  MOCK_METHOD(void, ProcessPathTest,
              (const char* group, const char* sendingUser, const char* destUser, const char* msgId,
               const char* pathId, const char* data, int dataLen, const char* proberExt, bool keepServer),
              (override));
  MOCK_METHOD(void, ProcessPathTestAck,
              (const char* group, const char* user, const char* msgId, const char* pathId, const char* extra),
              (override));
  MOCK_METHOD(void, UpdateMyExtIPPort, (const char* group, const char* user, const char* ip, const char* port),
              (override));
};

using Ops = StrictMock<MockClientOps>;

// One logged line of the handler's category.
using Line = std::pair<int, std::string>;

// Every sender class at once: the own server, which is also a server host,
// a program on this host, and the peer of every message.
constexpr unsigned kEverySender =
    senderrule::kOwnServer | senderrule::kServerHost | senderrule::kThePeer | senderrule::kLocalProgram;

// A mock client (no message socket unless a case says otherwise) and a
// handler that calls it; or a handler without any client. Unless a case says
// otherwise the sender is every kind of sender, so the sender rule lets
// every message through.
struct Harness {
  // Without a client the handler gets a null operations pointer; ops is still built, but nothing
  // may reach it.
  explicit Harness(bool withClient = true)
      : handler(withClient ? static_cast<IStunClientOps*>(&ops) : static_cast<IStunClientOps*>(nullptr)) {
    // These background expectations keep the StrictMock from failing on queries any delivery may
    // make. They report no sender address, which keeps the own-subnet filter off, accept any
    // subnet query, and classify the sender as every kind.
    EXPECT_CALL(ops, GetLastSenderAddr(_)).Times(AnyNumber()).WillRepeatedly(Return(false));
    EXPECT_CALL(ops, GetVirtualSubnet(_, _)).Times(AnyNumber());
    EXPECT_CALL(ops, ClassifyLastSender(_)).Times(AnyNumber()).WillRepeatedly(Return(kEverySender));
  }

  // Hands `text` and a final NUL to the handler as the socket does: a heap
  // block of exactly the received length, so any read past it is caught.
  // Returns the block's bytes afterwards (the handler edits in place).
  std::string Deliver(const std::string& text) {
    const size_t len = text.size() + 1;
    std::unique_ptr<char[]> block(new char[len]);
    std::memcpy(block.get(), text.c_str(), len);
    handler.handle(block.get(), static_cast<int>(len));
    // The copy leaves out the final NUL. Separators the handler overwrote show up as embedded NUL
    // bytes.
    return std::string(block.get(), len - 1);
  }

  // Declared before handler, so ops is built before the handler that points at it and destroyed
  // after it.
  Ops ops;
  StunClientMsgHandler handler;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A handler is built first so that the category lookup after it can find "CliHandler"; the
    // assertion stops the test if the lookup fails.
    StunClientMsgHandler registers(static_cast<IStunClientOps*>(nullptr));
    cat_ = GetLogManager()->FindCategory("CliHandler");
    ASSERT_GE(cat_, 0);
    // TRACE lines are part of what the handlers promise.
    GetLogManager()->SetLevel(static_cast<uint8_t>(cat_), TRACE);
  }
  void TearDown() override {
    // The default level is restored only when SetUp found the category.
    if (cat_ >= 0) GetLogManager()->SetLevel(static_cast<uint8_t>(cat_), VXLog::kDefaultLevel);
  }

  // The handler's lines since `cap` was made, with their levels.
  std::vector<Line> HandlerLines(const LogCapture& cap) const {
    // Records of other categories are dropped, so each case compares only the handler's own lines.
    std::vector<Line> out;
    for (const auto& r : cap.Records())
      if (r.category == cat_) out.emplace_back(r.level, r.text);
    return out;
  }

  // Stays -1 until SetUp finds the category, which is what TearDown checks.
  int cat_ = -1;
};

// ---------------------------------------------------------------------------
// Name hash and table

struct NameBucket {
  const char* name;
  int bucket;
};

// The catalogue in its order, with the bucket each name must land in.
const NameBucket kCatalogue[] = {
    {"AuthResult", 43},
    {"ServerQuit", 52},
    {"IntroduceNak", 13},
    {"IntroduceAck", 2},
    {"ContactReq", 24},
    {"Hello", 11},
    {"UserQuit", 48},
    {"CryptPara", 28},
    {"ServerHearBeat", 9},
    {"KickOutYou", 36},
    {"NetRTTTestAck", 85},
    {"PathTest", 40},
    {"PathTestAck", 7},
    {"UpdateYourIPPort", 71},
    {"RequestPeerInfoByName", 89},
    {"RequestPeerInfoByNameAck", 95},
    {"TM_KickOffYou", 75},
    {"OverPoint", 50},
};

TEST_F(DispatchTest, EveryCatalogueNameHasItsOwnBucket) {
  // The set proves there are no collisions: 18 names must give 18 distinct buckets.
  std::set<int> buckets;
  for (const NameBucket& row : kCatalogue) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StunClientMsgHandler::GetMsgHashValue(row.name), row.bucket);
    buckets.insert(row.bucket);
  }
  EXPECT_EQ(buckets.size(), 18u);
}

TEST_F(DispatchTest, HashOfOtherNames) {
  // Each expected bucket is the sum named beside it taken modulo 100. For example, 'd' + "bcdefg"
  // = 703 lands in 3, and 100 + 6 * 128 = 868 lands in 68. Names of four bytes or fewer, the empty
  // name and null all land in 99.
  const NameBucket cases[] = {
      {"Hell0", 48},               // only the byte after index 3 counts
      {"DataMsg", 2},              // byte 3 plus the last six
      {"ContactAck", 99},
      {"Ping", 99},                // 4 bytes or fewer
      {"", 99},
      {"abcdXY", 77},              // 'X' + 'Y'; byte 3 does not count
      {"abcdefg", 3},              // 'd' + "bcdefg" = 703
      {"\xff\xff\xff\xff\xff", 55},  // bytes count as unsigned
      {"ab\xff" "d\x80\x80\x80\x80\x80\x80", 68},  // 'd' + 6 * 128 = 868
  };
  for (const NameBucket& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StunClientMsgHandler::GetMsgHashValue(c.name), c.bucket);
  }
  EXPECT_EQ(StunClientMsgHandler::GetMsgHashValue(nullptr), 99);
}

TEST_F(DispatchTest, ConstructionLogsEveryRowInCatalogueOrder) {
  LogCapture cap;
  // Built inside the capture so that its construction lines are recorded; it needs no client,
  // because only its table logging is checked.
  StunClientMsgHandler handler(static_cast<IStunClientOps*>(nullptr));
  std::vector<Line> expected;
  // One INFO line per catalogue row, in catalogue order, for example "Hash Value for[AuthResult]:
  // 43".
  for (const NameBucket& row : kCatalogue)
    expected.emplace_back(INFO, "Hash Value for[" + std::string(row.name) + "]: " + std::to_string(row.bucket) + "\n");
  EXPECT_EQ(HandlerLines(cap), expected);
}

// ---------------------------------------------------------------------------
// The catalogue: one valid message of each name

struct CatalogueCase {
  const char* text;  // without the final NUL
  // Sets the StrictMock expectations for the message's one operation, so any other call fails the
  // case.
  std::function<void(Ops&)> expect;
  std::vector<Line> lines;  // the handler's log lines, in order
};

std::vector<CatalogueCase> ValidMessages() {
  return {
      {"AuthResult;OK;10.1.0.5;255.255.0.0;00;30;Welcome;x;ISP7;1.2.3.4;4000;1;3;500;Extra;",
       [](Ops& m) {
         // InSequence makes the order part of the rule. Field 14 goes to SetMWExtraInfo and then
         // SetUserWhiteList, and fields 9 and 10 go to SetMyExtIPPort. Only then does AuthResult
         // run, with fields 1 to 6, 8, 11, 12 and 13; field 7 reaches no operation.
         InSequence order;
         EXPECT_CALL(m, SetMWExtraInfo(StrEq("Extra")));
         EXPECT_CALL(m, SetUserWhiteList(StrEq("Extra"))).WillOnce(Return(0));
         EXPECT_CALL(m, SetMyExtIPPort(StrEq("1.2.3.4"), StrEq("4000")));
         EXPECT_CALL(m, AuthResult(StrEq("OK"), Eq(IPMaskPair("10.1.0.5", "255.255.0.0")), StrEq("00"), 30,
                                   StrEq("Welcome"), StrEq("ISP7"), StrEq("1"), StrEq("3"), StrEq("500")));
       },
       {{INFO, "Received auth result:AuthResult=OK,InternalIP=10.1.0.5,LogInResultCode=00!\n"}}},
      {"ServerQuit;", [](Ops& m) { EXPECT_CALL(m, RxServerQuit()); }, {{INFO, "we are in ServerQuitFunc\n"}}},
      {"IntroduceNak;BoB;NotOnline;1;",
       [](Ops& m) { EXPECT_CALL(m, RXIntroduceNak(StrEq("BoB"), StrEq("NotOnline"), StrEq("1"))); },
       {{INFO, "IntroduceNak, Reason[NotOnline]\n"}}},
      {"IntroduceAck;BoB;10.1.0.7;5.6.7.8;4001;192.168.1.2\\,4001\\,;ISP2;9.9.9.9:7000;ABCDEF;3.4.0;4002;x;",
       [](Ops& m) {
         // The user and crypt fields arrive lower-cased, and "\," in the local addresses is
         // unescaped to ",". The port arrives as a number, and the trailing "x" field is ignored.
         // The log line still shows "BoB" because it is written before lower-casing.
         EXPECT_CALL(m, RxIntroduceAck(StrEq("bob"), StrEq("10.1.0.7"), StrEq("5.6.7.8"), 4001,
                                       StrEq("192.168.1.2,4001,"), StrEq("ISP2"), StrEq("9.9.9.9:7000"),
                                       StrEq("abcdef"), StrEq("3.4.0"), StrEq("4002")));
       },
       {{INFO, "IntroduceAck, username[BoB] IntIP[10.1.0.7] ExtIP[5.6.7.8] ExtPort[4001]\n"}}},
      {"ContactReq;BoB;10.1.0.7;5.6.7.8;4001;192.168.1.2\\,4001\\,;ISP2;9.9.9.9:7000;ABCDEF;3.4.0;4002;x;",
       [](Ops& m) {
         // Unlike IntroduceAck, the user name keeps its case here; only the crypt field is
         // lower-cased.
         EXPECT_CALL(m, RxContactReq(StrEq("BoB"), StrEq("10.1.0.7"), StrEq("5.6.7.8"), 4001,
                                     StrEq("192.168.1.2,4001,"), StrEq("ISP2"), StrEq("9.9.9.9:7000"),
                                     StrEq("abcdef"), StrEq("3.4.0"), StrEq("4002")));
       },
       {{INFO, "ContactReq, username[BoB] DstInterIP[10.1.0.7] DstExtIP[5.6.7.8] DstExtPort[4001]\n"}}},
      {"Hello;BoB;10.1.0.7;0;ISP2;1;3.4.0;192.168.1.2\\,4001\\,;9.9.9.9:7000;x;",
       [](Ops& m) {
         // The user name is lower-cased, the other fields keep their case, and the ninth field "x"
         // is ignored.
         EXPECT_CALL(m, RxHello(StrEq("bob"), StrEq("10.1.0.7"), StrEq("0"), StrEq("ISP2"), StrEq("1"),
                                StrEq("3.4.0"), StrEq("192.168.1.2,4001,"), StrEq("9.9.9.9:7000")));
       },
       {{TRACE, "Hello, username[BoB] InterIP[10.1.0.7]\n"}}},
      {"UserQuit;BoB;", [](Ops& m) { EXPECT_CALL(m, RxUserQuit(StrEq("BoB"))); },
       {{INFO, "UserQuit, username[BoB]\n"}}},
      {"CryptPara;GrP;AlicE;BoB;10.1.0.5;8F;A1B2;C3;",
       [](Ops& m) {
         // The operation reads on from the field after the key length.
         EXPECT_CALL(m, RxCryptParaMsg(StrEq("grp"), StrEq("alice"), StrEq("10.1.0.5"), StrEq("bob"), StrEq("8f"), _))
             .WillOnce(WithArg<5>(Invoke([](MsgParser* p) {
               // The sender IP (field 4) reaches the operation before the receiver (field 3).
               // Fields read on through the parser keep their case, so "A1B2" arrives as sent.
               EXPECT_STREQ(p->getNextPara(), "A1B2");
               EXPECT_STREQ(p->getNextPara(), "C3");
             })));
       },
       {{INFO, "CryptPara, myGroupName[GrP] myUserName[AlicE] peerUserName[BoB] CrypHead[8F] \n"}}},
      {"ServerHearBeat;", [](Ops& m) { EXPECT_CALL(m, RxServerHearBeat()); }, {}},
      {"KickOutYou;GrP;BoB;5.6.7.8;4001;SRV1;Y;",
       [](Ops& m) {
         // Every field, including the server id and the flag, arrives lower-cased.
         EXPECT_CALL(m, RxServerKickMeOut(StrEq("grp"), StrEq("bob"), StrEq("5.6.7.8"), StrEq("4001"), StrEq("srv1"),
                                          StrEq("y")));
       },
       {{INFO,
         "ServerKickMeOut, GroupName[GrP] UserName[BoB] DupExtIP[5.6.7.8] DupExtPort[4001] DupRegSrvID[SRV1]\n"}}},
      {"NetRTTTestAck;U;ID7;KEY;1.2.3.4:5;",
       [](Ops& m) { EXPECT_CALL(m, ProcessNetRTTTestAck(StrEq("U"), StrEq("ID7"), StrEq("KEY"), StrEq("1.2.3.4:5"))); },
       {{TRACE, "This is in NetRTTTestAck_func\n"}}},
      {"PathTest;GrP;DsT;SnD;ID7;2;9.9.9.9:7000;fill;1.2.3.4:5;",
       [](Ops& m) {
         // The message carries the destination before the sending user, but the operation takes
         // the sender first. Path id "2" selects the parsed form: the data length is 0, field 7 is
         // skipped, and field 8 is the prober's address. That address is kept because every sender
         // kind includes a server host.
         EXPECT_CALL(m, ProcessPathTest(StrEq("grp"), StrEq("snd"), StrEq("dst"), StrEq("id7"), StrEq("2"),
                                        StrEq("9.9.9.9:7000"), 0, StrEq("1.2.3.4:5"), true));
       },
       {{TRACE, "This is in PathTest_func\n"}}},
      {"PathTestAck;GrP;Skip;SnD;ID7;1;Extra;",
       [](Ops& m) {
         // Field 2 ("Skip") reaches no operation, and the last field ("Extra") keeps its case
         // while the others are lower-cased.
         EXPECT_CALL(m, ProcessPathTestAck(StrEq("grp"), StrEq("snd"), StrEq("id7"), StrEq("1"), StrEq("Extra")));
       },
       {{TRACE, "This is in PathTestAck_func\n"}}},
      {"UpdateYourIPPort;GrP;BoB;5.6.7.8;4001;",
       [](Ops& m) { EXPECT_CALL(m, UpdateMyExtIPPort(StrEq("grp"), StrEq("bob"), StrEq("5.6.7.8"), StrEq("4001"))); },
       {{INFO, "UpdateYourIPPort, GroupName[GrP] UserName[BoB] ExterIP[5.6.7.8] ExterPort[4001]\n"}}},
      {"RequestPeerInfoByName;GrP;BoB;",
       [](Ops& m) { EXPECT_CALL(m, ProcessRequestPeerInfoByName(StrEq("GrP"), StrEq("BoB"))); },
       {{TRACE, "This is in RequestPeerInfoByName_func\n"}, {INFO, "RequestPeerInfoByName[GrP : BoB]\n"}}},
      {"RequestPeerInfoByNameAck;GrP;BoB;10.1.0.7;5.6.7.8;4001;SRV1;",
       [](Ops& m) {
         // Neither peer-info message lower-cases any field.
         EXPECT_CALL(m, ProcessRequestPeerInfoByNameAck(StrEq("GrP"), StrEq("BoB"), StrEq("10.1.0.7"),
                                                        StrEq("5.6.7.8"), StrEq("4001"), StrEq("SRV1")));
       },
       {{TRACE, "This is in RequestPeerInfoByNameAck_func\n"}}},
      {"TM_KickOffYou;", [](Ops& m) { EXPECT_CALL(m, ProcessTM_KickOffYou()); },
       {{TRACE, "This is in TM_KickOffYou_func\n"}}},
      {"OverPoint;GrP;BoB;A;B;C;",
       [](Ops& m) {
         // All five fields arrive lower-cased, and this message writes no log line.
         EXPECT_CALL(m, ProcessOverPoint(StrEq("grp"), StrEq("bob"), StrEq("a"), StrEq("b"), StrEq("c")));
       },
       {}},
  };
}

TEST_F(DispatchTest, EachMessageReachesItsOperationWithItsLogLines) {
  // Each case gets a fresh Harness, so one case's expectations cannot satisfy or break another's.
  const std::vector<CatalogueCase> cases = ValidMessages();
  ASSERT_EQ(cases.size(), 18u);
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    c.expect(h.ops);
    LogCapture cap;
    h.Deliver(c.text);
    EXPECT_EQ(HandlerLines(cap), c.lines);
  }
}

int CountUpper(const std::string& bytes) {
  // Counts only ASCII capitals, which is enough to tell whether any field was lower-cased.
  return static_cast<int>(std::count_if(bytes.begin(), bytes.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }));
}

// Lower-casing happens in place, after the log line and only with a client;
// a handler without one still reads, checks and logs.
TEST_F(DispatchTest, WithoutClientNothingIsLowerCased) {
  // Without a client, the block keeps every capital it was delivered with.
  for (const CatalogueCase& c : ValidMessages()) {
    SCOPED_TRACE(c.text);
    Harness h(false);
    EXPECT_EQ(CountUpper(h.Deliver(c.text)), CountUpper(c.text));
  }

  struct LogCase {
    const char* text;
    std::vector<Line> lines;
  };
  // Without a client, ServerQuit writes no line at all while the others still log, and a Hello
  // with only two fields is still logged.
  const LogCase logCases[] = {
      {"ServerQuit;", {}},
      {"RequestPeerInfoByName;GrP;BoB;", {{TRACE, "This is in RequestPeerInfoByName_func\n"}}},
      {"IntroduceNak;BoB;NotOnline;1;", {{INFO, "IntroduceNak, Reason[NotOnline]\n"}}},
      {"Hello;BoB;10.1.0.7;", {{TRACE, "Hello, username[BoB] InterIP[10.1.0.7]\n"}}},
  };
  for (const LogCase& c : logCases) {
    SCOPED_TRACE(c.text);
    Harness h(false);
    LogCapture cap;
    h.Deliver(c.text);
    EXPECT_EQ(HandlerLines(cap), c.lines);
  }
}

TEST_F(DispatchTest, WithClientTheListedFieldsAreLowerCasedInPlace) {
  Harness h;
  // The six fields the message lacks reach the operation as null pointers.
  EXPECT_CALL(h.ops, RxHello(StrEq("bob"), StrEq("10.1.0.7"), IsNull(), IsNull(), IsNull(), IsNull(), IsNull(),
                             IsNull()));
  EXPECT_EQ(h.Deliver("Hello;BoB;10.1.0.7;"), std::string("Hello\0bob\0" "10.1.0.7\0", 19));
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(DispatchTest, MissingOrEmptyRequiredFieldIsRefused) {
  struct BadCase {
    const char* text;
    const char* handler;
  };
  // Each text is refused by the named handler function, whose name need not match the message name
  // (KickOutYou goes to ServerKickMeOut_func). An empty required field counts the same as a
  // missing one.
  const BadCase cases[] = {
      {"AuthResult;OK;10.1.0.5;255.255.0.0;;30;", "AuthResultFunc"},
      {"AuthResult;OK;10.1.0.5;255.255.0.0;", "AuthResultFunc"},
      {"IntroduceNak;BoB;", "IntroduceNakFunc"},
      {"IntroduceAck;bob;10.1.0.7;5.6.7.8;;x;", "IntroduceAckFunc"},
      {"ContactReq;;10.1.0.7;5.6.7.8;4001;", "ContactReqFunc"},
      {"Hello;bob;;0;", "HelloFunc"},
      {"Hello;", "HelloFunc"},
      {"UserQuit;;", "UserQuit_func"},
      {"CryptPara;grp;alice;bob;10.1.0.5;;A1;", "CryptPara_func"},
      {"KickOutYou;grp;bob;5.6.7.8;4001;srv1;", "ServerKickMeOut_func"},
      {"NetRTTTestAck;u;;KEY;", "NetRTTTestAck_func"},
      {"PathTest;grp;dst;snd;;2;", "PathTest_func"},
      {"PathTest;grp;dst;snd;id7;", "PathTest_func"},
      {"PathTestAck;grp;skip;;id7;1;", "PathTestAck_func"},
      {"UpdateYourIPPort;grp;bob;5.6.7.8;", "UpdateYourIPPort_func"},
      {"RequestPeerInfoByName;GrP;", "RequestPeerInfoByName_func"},
      {"RequestPeerInfoByNameAck;GrP;;10.1.0.7;5.6.7.8;4001;SRV1;", "RequestPeerInfoByNameAck_func"},
      {"RequestPeerInfoByNameAck;GrP;BoB;", "RequestPeerInfoByNameAck_func"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;  // StrictMock: no operation may run
    LogCapture cap;
    h.Deliver(c.text);
    const Line bad{WARN, "Bad paras in " + std::string(c.handler) + "\n"};
    const std::vector<Line> lines = HandlerLines(cap);
    // Exactly one refusal line is expected; on failure, cap.All() prints the whole captured log.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), bad), 1) << cap.All();
    // Nothing but the entry trace may come before the refusal.
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 2u) << cap.All();
    EXPECT_EQ(lines.back(), bad);
  }
}

TEST_F(DispatchTest, OverPointWithMissingFieldsIsIgnoredSilently) {
  // Unlike the other messages, OverPoint drops a message with a missing or empty field without
  // writing any log line.
  for (const char* text : {"OverPoint;GrP;BoB;A;;C;", "OverPoint;GrP;BoB;A;B;", "OverPoint;"}) {
    SCOPED_TRACE(text);
    Harness h;
    LogCapture cap;
    h.Deliver(text);
    EXPECT_TRUE(HandlerLines(cap).empty()) << cap.All();
  }
}

TEST_F(DispatchTest, UnknownNamesAreLoggedAndDropped) {
  struct UnknownCase {
    const char* text;
    const char* name;
  };
  // A name is dispatched only if it equals the name stored in its bucket, so "Hell0" lands in
  // UserQuit's bucket 48 and is still unknown. An empty name before the first separator is
  // reported with nothing after the colon.
  const UnknownCase cases[] = {
      {"Hell0;BoB;10.1.0.7;", "Hell0"},    // bucket 48 holds UserQuit
      {"DataMsg;x;", "DataMsg"},           // bucket 2 holds IntroduceAck
      {"ContactAck;x;", "ContactAck"},     // bucket 99 is empty
      {"Ping;", "Ping"},
      {"hello;BoB;10.1.0.7;", "hello"},    // names are case-sensitive
      {"UserQuiT;BoB;", "UserQuiT"},
      {";BoB;", ""},
  };
  for (const UnknownCase& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    LogCapture cap;
    h.Deliver(c.text);
    EXPECT_EQ(HandlerLines(cap), (std::vector<Line>{{WARN, "Unknown msg: " + std::string(c.name) + "\n"}}));
  }
}

TEST_F(DispatchTest, TextWithoutNameIsDroppedWithoutLog) {
  // Refused by the parser (no separator before the NUL, or nothing at all).
  for (const char* text : {"", "Hello", "UserQuit;BoB", "Hello;BoB;10.1.0.7"}) {
    SCOPED_TRACE(text);
    Harness h;
    LogCapture cap;
    h.Deliver(text);
    EXPECT_TRUE(HandlerLines(cap).empty()) << cap.All();
  }
  // A null buffer and a block holding only the NUL must return without reaching the client. No
  // expectation is set, so the StrictMock fails any call.
  Harness h;
  h.handler.handle(nullptr, 0);
  char one[1] = {'\0'};
  h.handler.handle(one, 1);
}

// ---------------------------------------------------------------------------
// Particular messages

TEST_F(DispatchTest, KickOutNamingNoOtherLoginIsIgnored) {
  struct KickCase {
    const char* text;
    bool kicked;
  };
  // After unescaping, the duplicate address "0,0,0,0" names no other login and the kick is
  // ignored, while "0,0,0,1" is acted on.
  const KickCase cases[] = {
      {"KickOutYou;grp;bob;0\\,0\\,0\\,0;0;0;1;", false},
      {"KickOutYou;grp;bob;0\\,0\\,0\\,1;0;0;1;", true},
  };
  for (const KickCase& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    EXPECT_CALL(h.ops, RxServerKickMeOut(_, _, _, _, _, _)).Times(c.kicked ? 1 : 0);
    LogCapture cap;
    h.Deliver(c.text);
    EXPECT_EQ(HandlerLines(cap).size(), 1u) << cap.All();  // the INFO line either way
  }
}

TEST_F(DispatchTest, OptionalFieldsReachTheOperationPresentButEmpty) {
  {
    SCOPED_TRACE("RequestPeerInfoByNameAck with an empty virtual address");
    Harness h;
    // An empty field between separators arrives as "", not null; only a field absent from the text
    // arrives as null.
    EXPECT_CALL(h.ops, ProcessRequestPeerInfoByNameAck(StrEq("GrP"), StrEq("BoB"), StrEq(""), StrEq("5.6.7.8"),
                                                       StrEq("4001"), StrEq("SRV1")));
    h.Deliver("RequestPeerInfoByNameAck;GrP;BoB;;5.6.7.8;4001;SRV1;");
  }
  {
    SCOPED_TRACE("IntroduceNak with empty key and reason, no kind");
    Harness h;
    // Key and reason may both be empty, and the missing third field gives null.
    EXPECT_CALL(h.ops, RXIntroduceNak(StrEq(""), StrEq(""), IsNull()));
    h.Deliver("IntroduceNak;;;");
  }
  {
    SCOPED_TRACE("PathTest without the prober's address");
    Harness h;
    // An empty field 2 gives an empty destination, and path id "0" selects the parsed form. The
    // text ends after field 7, so the prober's address is null.
    EXPECT_CALL(h.ops, ProcessPathTest(StrEq("grp"), StrEq("snd"), StrEq(""), StrEq("id7"), StrEq("0"),
                                       StrEq("9.9.9.9:7000"), 0, IsNull(), true));
    h.Deliver("PathTest;grp;;snd;id7;0;9.9.9.9:7000;fill;");
  }
}

TEST_F(DispatchTest, PathTestFormFollowsThePathId) {
  struct PathCase {
    const char* pathId;
    bool raw;
  };
  // A path id of 10 or more, read from its leading digits, selects the raw form; "12abc" reads as
  // 12, and the overlong number also counts. Ids below 10, negative ids and ids without leading
  // digits select the parsed form.
  const PathCase cases[] = {
      {"2", false}, {"9", false}, {"-5", false}, {"1x", false}, {"x", false},
      {"10", true}, {"12abc", true}, {"99999999999999999999999", true},
  };
  // What follows the path id; in the raw form it arrives exactly as sent.
  const std::string tail = "Srv\\;x;fill;Ext;more;";
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.pathId);
    Harness h;
    std::string data;
    int dataLen = -1;
    std::string prober = "unset";
    EXPECT_CALL(h.ops, ProcessPathTest(StrEq("grp"), StrEq("snd"), StrEq("dst"), StrEq("id7"), _, _, _, _, _))
        .WillOnce(Invoke([&](const char*, const char*, const char*, const char*, const char*, const char* d, int n,
                             const char* p, bool) {
          dataLen = n;
          // A positive length means raw bytes that may hold NULs, so exactly that many are copied.
          // Otherwise the data is a NUL-terminated string or null.
          data = n > 0 ? std::string(d, static_cast<size_t>(n)) : std::string(d ? d : "(null)");
          prober = p ? p : "(null)";
        }));
    h.Deliver("PathTest;grp;dst;snd;id7;" + std::string(c.pathId) + ";" + tail);
    if (c.raw) {
      // The tail is 21 bytes, and the final NUL that Deliver appends is counted too, giving 22.
      // The backslash stays, because the raw form is not unescaped.
      EXPECT_EQ(dataLen, static_cast<int>(tail.size()) + 1);
      EXPECT_EQ(data, tail + std::string(1, '\0'));
      EXPECT_EQ(prober, "(null)");
    } else {
      EXPECT_EQ(dataLen, 0);
      // In the parsed form, "Srv\;x" is unescaped to "Srv;x", "fill" is skipped, and "Ext" is the
      // prober's address.
      EXPECT_EQ(data, "Srv;x");
      EXPECT_EQ(prober, "Ext");
    }
  }
}

TEST_F(DispatchTest, PortFieldsFollowTheAtoiRuleWithinSixteenBits) {
  struct PortCase {
    const char* field;
    uint16_t port;
  };
  // The field is read like atoi and then cut to 16 bits. "70000" gives 70000 - 65536 = 4464, "-1"
  // gives 65535, and a leading space is skipped. "12ab" stops at the letter, "x" gives 0, and the
  // overlong number gives 65535.
  const PortCase cases[] = {
      {"4001", 4001}, {"65535", 65535}, {"70000", 4464}, {"-1", 65535}, {" 80", 80},
      {"12ab", 12},   {"x", 0},         {"99999999999999999999999999", 65535},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.field);
    Harness h;
    // Both messages read the port the same way, so each case delivers one of each.
    EXPECT_CALL(h.ops, RxIntroduceAck(_, _, _, c.port, _, _, _, _, _, _));
    EXPECT_CALL(h.ops, RxContactReq(_, _, _, c.port, _, _, _, _, _, _));
    const std::string fields = ";BoB;10.1.0.7;5.6.7.8;" + std::string(c.field) + ";";
    h.Deliver("IntroduceAck" + fields);
    h.Deliver("ContactReq" + fields);
  }
}

TEST_F(DispatchTest, AuthResultIntervalAndOptionalSetters) {
  struct AuthCase {
    const char* tail;  // after the four required fields
    int interval;
    bool extraInfo;
  };
  // Field 5 is the heartbeat interval: if it is missing, empty or non-numeric it is 0, and an
  // overlong number is held at INT_MAX. Field 14 triggers the two extra-info setters only when it
  // is non-empty.
  const AuthCase cases[] = {
      {"", 0, false},                                            // field 5 missing
      {"45;", 45, false},
      {";", 0, false},
      {"abc;", 0, false},
      {"99999999999999999999;", INT_MAX, false},
      {"30;m;x;isp;1.2.3.4;4000;1;3;500;;", 30, false},          // empty field 14
      {"30;m;x;isp;1.2.3.4;4000;1;3;500;Info;", 30, true},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.tail);
    Harness h;
    InSequence order;
    if (c.extraInfo) {
      EXPECT_CALL(h.ops, SetMWExtraInfo(StrEq("Info")));
      EXPECT_CALL(h.ops, SetUserWhiteList(StrEq("Info"))).WillOnce(Return(0));
    }
    // SetMyExtIPPort runs on every accepted AuthResult, and before AuthResult, even when fields 9
    // and 10 are absent.
    EXPECT_CALL(h.ops, SetMyExtIPPort(_, _));
    EXPECT_CALL(h.ops, AuthResult(StrEq("OK"), Eq(IPMaskPair("10.1.0.5", "255.255.0.0")), StrEq("00"), c.interval,
                                  _, _, _, _, _));
    h.Deliver("AuthResult;OK;10.1.0.5;255.255.0.0;00;" + std::string(c.tail));
  }
}

TEST_F(DispatchTest, AuthResultHandsTheExternalAddressOnAsItCame) {
  struct AddrCase {
    const char* text;
    bool present;  // fields 9 and 10 present (empty) rather than missing
  };
  // The first text ends after field 4, so fields 9 and 10 are absent. The second text has fields 5
  // to 10 present but empty.
  const AddrCase cases[] = {
      {"AuthResult;FAIL;10.1.0.5;0.0.0.0;03;", false},
      {"AuthResult;FAIL;10.1.0.5;0.0.0.0;03;;;;;;;", true},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    InSequence order;
    if (c.present) {
      EXPECT_CALL(h.ops, SetMyExtIPPort(StrEq(""), StrEq("")));
    } else {
      EXPECT_CALL(h.ops, SetMyExtIPPort(IsNull(), IsNull()));
    }
    EXPECT_CALL(h.ops, AuthResult(StrEq("FAIL"), Eq(IPMaskPair("10.1.0.5", "0.0.0.0")), StrEq("03"), 0, _, _, _, _,
                                  IsNull()));
    h.Deliver(c.text);
  }
}

// ---------------------------------------------------------------------------
// The sender rule

TEST_F(DispatchTest, MessagesTheSenderRuleRefusesGoNoFurtherThanOneReport) {
  // The kind each valid message is refused as when a stranger sends it, and
  // the peer it is asked about (as its operation would look it up).
  struct Refusal {
    const char* name;
    Kind kind;
    const char* aboutPeer;  // null: about nobody
  };
  // The rows follow the order of ValidMessages. The peer is named in lower case for IntroduceAck,
  // CryptPara, PathTest and PathTestAck, and as sent for the others.
  const Refusal refusals[] = {
      {"AuthResult", Kind::kAuthResult, nullptr},
      {"ServerQuit", Kind::kServerQuit, nullptr},
      {"IntroduceNak", Kind::kIntroduceNak, "BoB"},
      {"IntroduceAck", Kind::kIntroduceAck, "bob"},
      {"ContactReq", Kind::kContactReq, "BoB"},
      {"Hello", Kind::kHello, nullptr},  // anyone may greet: never refused here
      {"UserQuit", Kind::kUserQuit, "BoB"},
      {"CryptPara", Kind::kCryptPara, "alice"},
      {"ServerHearBeat", Kind::kServerHearBeat, nullptr},
      {"KickOutYou", Kind::kKickOutYou, nullptr},
      {"NetRTTTestAck", Kind::kNetRTTTestAck, nullptr},
      {"PathTest", Kind::kPathTestRelayed, "snd"},
      {"PathTestAck", Kind::kPathTestAckRelayed, "snd"},
      {"UpdateYourIPPort", Kind::kUpdateYourIPPort, nullptr},
      {"RequestPeerInfoByName", Kind::kRequestPeerInfoByName, nullptr},
      {"RequestPeerInfoByNameAck", Kind::kRequestPeerInfoByNameAck, nullptr},
      {"TM_KickOffYou", Kind::kTMKickOffYou, nullptr},
      {"OverPoint", Kind::kOverPoint, nullptr},
  };
  const std::vector<CatalogueCase> messages = ValidMessages();
  ASSERT_EQ(messages.size(), sizeof(refusals) / sizeof(refusals[0]));
  for (size_t i = 0; i < messages.size(); ++i) {
    const Refusal& r = refusals[i];
    SCOPED_TRACE(r.name);
    // Checks the pairing: the message at index i must start with the row's name followed by a
    // separator.
    ASSERT_EQ(std::string(messages[i].text).rfind(std::string(r.name) + ";", 0), 0u);
    Harness h;
    // Hello is never refused, so it is delivered with its normal expectations and
    // ClassifyLastSender keeps its default answer.
    if (r.kind == Kind::kHello) {
      messages[i].expect(h.ops);
      h.Deliver(messages[i].text);
      continue;
    }
    // The classification must be asked about exactly that peer, or about null when the message
    // concerns nobody.
    const ::testing::Matcher<const char*> about = r.aboutPeer != nullptr ? ::testing::Matcher<const char*>(StrEq(r.aboutPeer))
                                                                         : ::testing::Matcher<const char*>(IsNull());
    // Returning 0, with no sender class set, marks the sender as a stranger.
    EXPECT_CALL(h.ops, ClassifyLastSender(about))
        .WillRepeatedly(Return(0u));  // a stranger
    // Exactly one refusal of the row's kind is expected; the StrictMock fails any operation the
    // message would otherwise reach.
    EXPECT_CALL(h.ops, RefuseSender(r.kind, _));
    LogCapture cap;
    h.Deliver(messages[i].text);
    // Nothing checked, logged or lower-cased for it: only the trace lines
    // that some handlers write on entry.
    for (const Line& line : HandlerLines(cap)) {
      EXPECT_EQ(line.first, TRACE) << line.second;
      EXPECT_EQ(line.second.rfind("This is in ", 0), 0u) << line.second;
    }
  }

  // A malformed message from a stranger is refused as such, not reported
  // as malformed.
  Harness h;
  // Only two fields arrive, which from a known sender would be refused as bad parameters. Here the
  // sender check comes first, so no WARN line appears.
  EXPECT_CALL(h.ops, ClassifyLastSender(IsNull())).WillRepeatedly(Return(0u));
  EXPECT_CALL(h.ops, RefuseSender(Kind::kAuthResult, _));
  LogCapture cap;
  h.Deliver("AuthResult;OK;");
  EXPECT_TRUE(HandlerLines(cap).empty()) << cap.All();
}

TEST_F(DispatchTest, PathTestServerFieldsOnlyFromAServerHost) {
  // What a probe says of its sender's server (field 6) may be kept, and its
  // public address (field 8) read, only when a server host sent it.
  struct Case {
    const char* what;
    unsigned sender;
    const char* pathId;
    bool keep;
  };
  const Case cases[] = {
      {"the peer's own probe", senderrule::kThePeer, "0", false},
      {"a probe a server relayed", senderrule::kServerHost, "2", true},
      {"the peer at a server host's address", senderrule::kThePeer | senderrule::kServerHost, "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // The rule is asked about the sending user "snd" after lower-casing. The three cases show that
    // the server-host bit turns keeping on, with or without the peer bit.
    EXPECT_CALL(h.ops, ClassifyLastSender(StrEq("snd"))).WillRepeatedly(Return(c.sender));
    // Without a server host, the prober's address becomes null and keepServer is false, even
    // though field 8 is in the text.
    const ::testing::Matcher<const char*> ext = c.keep ? ::testing::Matcher<const char*>(StrEq("1.2.3.4:5"))
                                                      : ::testing::Matcher<const char*>(IsNull());
    EXPECT_CALL(h.ops, ProcessPathTest(StrEq("grp"), StrEq("snd"), StrEq("dst"), StrEq("id7"), StrEq(c.pathId),
                                       StrEq("9.9.9.9:7000"), 0, ext, c.keep));
    h.Deliver("PathTest;grp;dst;snd;id7;" + std::string(c.pathId) + ";9.9.9.9:7000;fill;1.2.3.4:5;");
  }
}

// ---------------------------------------------------------------------------
// The own-subnet filter

TEST_F(DispatchTest, MessagesFromInsideTheOwnSubnetAreDroppedUnread) {
  struct SubnetCase {
    const char* label;
    bool haveSocket;
    const char* sender;
    const char* ip;
    const char* mask;
    bool dropped;
  };
  const SubnetCase cases[] = {
      {"no socket", false, "10.1.0.9", "10.1.0.5", "255.255.0.0", false},
      {"before login", true, "10.1.0.9", "0.0.0.0", "0.0.0.0", false},
      {"netmask 0, own address", true, "10.1.0.5", "10.1.0.5", "0.0.0.0", false},
      {"inside", true, "10.1.0.9", "10.1.0.5", "255.255.0.0", true},
      {"own address", true, "10.1.0.5", "10.1.0.5", "255.255.0.0", true},
      {"outside", true, "10.2.0.9", "10.1.0.5", "255.255.0.0", false},
      {"loopback", true, "127.0.0.1", "10.1.0.5", "255.255.0.0", false},
      {"inside a /32", true, "10.1.0.5", "10.1.0.5", "255.255.255.255", true},
      {"beside a /32", true, "10.1.0.6", "10.1.0.5", "255.255.255.255", false},
  };
  const std::string text = "UserQuit;BoB;";
  for (const SubnetCase& c : cases) {
    SCOPED_TRACE(c.label);
    Harness h;
    // inet_addr gives all three addresses in network byte order, so masking them together compares
    // like with like.
    const uint32_t sender = inet_addr(c.sender), ip = inet_addr(c.ip), mask = inet_addr(c.mask);
    EXPECT_CALL(h.ops, GetLastSenderAddr(_)).WillRepeatedly(Invoke([&](uint32_t* a) {
      *a = sender;
      // Returning false reports no message socket, which keeps the filter off whatever the
      // address.
      return c.haveSocket;
    }));
    EXPECT_CALL(h.ops, GetVirtualSubnet(_, _)).WillRepeatedly(Invoke([&](uint32_t* i, uint32_t* m) {
      *i = ip;
      *m = mask;
    }));
    EXPECT_CALL(h.ops, RxUserQuit(StrEq("BoB"))).Times(c.dropped ? 0 : 1);
    LogCapture cap;
    const std::string after = h.Deliver(text);
    if (c.dropped) {
      EXPECT_EQ(after, text);  // not even cut into fields
      EXPECT_TRUE(HandlerLines(cap).empty()) << cap.All();
    } else {
      // A message that is not dropped is read and logged as usual.
      EXPECT_EQ(HandlerLines(cap), (std::vector<Line>{{INFO, "UserQuit, username[BoB]\n"}}));
    }
  }
}

// ---------------------------------------------------------------------------
// The client installs the dispatch

TEST(ClientDispatch, ClientHandsItsMessagesToTheDispatch) {
  // Builds a real client, so the test runs only where the private-network check allows it.
  SKIP_UNLESS_PRIVATE_NETWORK();
  testsupport::TempDir dir;
  // The offset is chosen so that 19800 plus it equals a port found free, and it must not be
  // negative.
  const int offset = testsupport::FreeUdpPort() - 19800;
  ASSERT_GE(offset, 0);
  const std::string conf =
      dir.write("client.conf", "LocalPortOffset=" + std::to_string(offset) + "\ngroupname=grp\nusername=usr\n");
  CStunClient client(conf.c_str());
  // The client's handler must be a StunClientMsgHandler whose owner is the client itself, seen
  // through its IMessageSockOwner base.
  auto* handler = dynamic_cast<StunClientMsgHandler*>(client.m_pMsgHandler);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->GetOwner(), static_cast<IMessageSockOwner*>(&client));
}

}  // namespace

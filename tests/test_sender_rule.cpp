// Who may send what, over the whole catalogue of received messages, on a
// real client: each message kind is sent from a stranger, from the server's
// IP on another port, from the own server, from the peer it is about and from
// that peer's server, and the test looks at what changed (status, virtual
// and public address, white list, peer records, path state, NAT type,
// datagrams to third addresses) and at the refusal in the log.
//
// The client "usr" of group "grp" is logged in to a fake server on
// 127.0.0.1 with the peer "bob" (10.7.0.3, not yet reachable) at 127.0.0.2,
// introduced with its server at 127.0.0.3; a stranger writes from 127.0.0.9
// and names 127.0.0.8 as a third address. Also the table itself: one row per
// kind, and the path ids that choose the PathTest rows; and the rule of which
// datagram is the peer's and where it may move the peer's send address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CCryptogram.h"
#include "PeerAddressRule.h"
#include "PeerClientFixture.h"
#include "RefusalLog.h"
#include "SenderRule.h"
#include "TestSupport.h"
#include "TokenBucket.h"

namespace {

using peertest::Message;
using senderrule::Kind;

enum Sender { kStranger, kServerHost, kOwnServer, kThePeer, kPeersServer, kSenderCount };
const char* const kSenderNames[] = {"a stranger", "the server's IP, another port", "the own server", "the peer",
                                    "the peer's server"};
constexpr unsigned Bit(Sender s) { return 1u << s; }
constexpr unsigned kServers = Bit(kServerHost) | Bit(kOwnServer);
constexpr unsigned kEveryone = Bit(kSenderCount) - 1;
// The senders a row is not acted on from.
constexpr unsigned kOthers = ~0u;

std::string Addr(const mstest::RawSocket& s) { return s.ip() + ":" + std::to_string(s.port()); }

class SenderRuleTest : public peertest::PeerClientTest, public ::testing::WithParamInterface<size_t> {
 public:
  // For the rows' checks.
  using PeerClientTest::client_;
  using PeerClientTest::Deliver;
  using PeerClientTest::Peer;
  using PeerClientTest::server_;
  using PeerClientTest::VouchLanList;

  // The client logged in (or, with `loggedIn` false, still logining), with
  // bob recorded as his introduction made him.
  void SetUpClient(bool loggedIn) {
    if (loggedIn)
      LogIn();
    else
      Start();
    StunNode* bob = AddPeer("bob", "10.7.0.3", peer_, NODE_STATUS_INIT);
    bob->m_ServerAddr = Addr(peerServer_);
    bob->pCrypt = new CCryptogram(1);
    g_TSList[0] = ServerText();  // where a search for a server goes
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->MyRegSrvID = "srv9";
    client_->m_iServerLife = 1;
  }

  const mstest::RawSocket& From(Sender s) const {
    const mstest::RawSocket* sockets[] = {&stranger_, &serverHost_, &server_, &peer_, &peerServer_};
    return *sockets[s];
  }

  // Delivers the message and returns what the client printed meanwhile.
  std::string Send(Sender from, const std::vector<std::string>& fields) {
    ::testing::internal::CaptureStdout();
    Deliver(From(from), fields);
    return ::testing::internal::GetCapturedStdout();
  }

  ClientStatus Status() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_iStatus;
  }

  // Messages named `name` that reached `at` (acknowledged as they come).
  size_t Got(const mstest::RawSocket& at, const std::string& name = "") { return Messages(at, name).size(); }

  // An introduction of carol at the third address, with it as her LAN too.
  std::vector<std::string> Introduction(const char* kind) const {
    return {kind,  "carol", "10.7.0.4", third_.ip(), std::to_string(third_.port()), std::to_string(third_.port()) + "," + third_.ip() + ",",
            "isp", Addr(third_), "nocrypt", "3.4.0", ""};
  }

  mstest::RawSocket serverHost_;  // 127.0.0.1, another port
  mstest::RawSocket peer_{"127.0.0.2"};
  mstest::RawSocket peerServer_{"127.0.0.3"};
  mstest::RawSocket third_{"127.0.0.8"};
  mstest::RawSocket stranger_{"127.0.0.9"};
};

struct Row {
  const char* name;
  Kind kind;          // its row in the table
  unsigned actedOn;   // Bit(Sender) of the senders it is acted on from
  bool loggedIn;      // else sent while the client is logining
  std::function<std::vector<std::string>(SenderRuleTest&)> message;
  // Whether it did what the message does.
  std::function<bool(SenderRuleTest&)> acted;
  // Whether, acted on, it sends to the third address it names.
  bool reachesThird;
  // The senders whose message is refused with a line in the log.
  unsigned refusalLogged = kOthers;
  // What the row's case adds to the client set up for it, before anything
  // is sent.
  std::function<void(SenderRuleTest&)> setUp = nullptr;
};

// dave greets first from the stranger's address: his record sends there.
void DaveGreetsFromTheStranger(SenderRuleTest& t) {
  t.Deliver(t.stranger_, {"Hello", "dave", "10.7.0.6", "0", "isp", "0", "3.4.0", "", ""});
  ASSERT_NE(t.Peer("dave"), nullptr);
}

std::vector<Row> Rows() {
  using T = SenderRuleTest;
  const std::string whiteList = "a|b|c|d|{\"WhiteList\":{\"grp\":{\"usr\":{\"IPs\":[\"10.7.0.5\"]}}}}|";
  std::string escaped;
  for (char ch : whiteList) {
    if (ch == ',') escaped += '\\';
    escaped += ch;
  }
  return {
      {"AuthResultWhileLoggedIn", Kind::kAuthResult, Bit(kOwnServer), true,
       [escaped](T&) {
         return std::vector<std::string>{"AuthResult", "Success", "10.7.0.77", "255.255.255.0", "00", "30", "", "",
                                         "", "203.0.113.9", "4999", "0", "2", "", escaped};
       },
       [](T& t) {
         std::lock_guard<std::mutex> lock(t.client_->m_Mutex);
         return std::string(t.client_->m_IPMaskPair.GetIP()) == "10.7.0.77" ||
                t.client_->IsInWhiteList(inet_addr("10.7.0.5")) == 1 || t.client_->m_MyExtIP == "203.0.113.9";
       },
       false},
      {"AuthResultFinalFailureWhileLogining", Kind::kAuthResult, Bit(kOwnServer), false,
       [](T&) { return std::vector<std::string>{"AuthResult", "Failed", "10.7.0.2", "255.255.255.0", "02"}; },
       [](T& t) { return t.Status() == LOGINFAIL_STATUS; }, false},
      {"ServerQuit", Kind::kServerQuit, Bit(kOwnServer), true, [](T&) { return std::vector<std::string>{"ServerQuit"}; },
       [](T& t) {
         const bool left = t.Status() != LOGINED_STATUS;
         EXPECT_TRUE(testsupport::WaitForIndexQuery(*t.client_));
         return left;
       },
       false},
      {"KickOutYou", Kind::kKickOutYou, Bit(kOwnServer), true,
       [](T&) { return std::vector<std::string>{"KickOutYou", "grp", "usr", "198.51.100.7", "4500", "srv7", "1"}; },
       [](T& t) { return t.Status() == KICKOUT_STATUS; }, false},
      {"TM_KickOffYou", Kind::kTMKickOffYou, Bit(kOwnServer), true,
       [](T&) { return std::vector<std::string>{"TM_KickOffYou"}; },
       [](T& t) { return t.Status() == TM_KICKOUT_STATUS; }, false},
      {"OverPoint", Kind::kOverPoint, Bit(kOwnServer), true,
       [](T&) { return std::vector<std::string>{"OverPoint", "grp", "usr", "a", "b", "c"}; },
       [](T& t) { return t.Status() == OVERPOINT_STATUS; }, false},
      // From the own server it makes the client log in again; another server
      // of the group is answered where it asked.
      {"RequestPeerInfoByName", Kind::kRequestPeerInfoByName, kServers, true,
       [](T&) { return std::vector<std::string>{"RequestPeerInfoByName", "grp", "usr"}; },
       [](T& t) {
         const bool relogin = t.Status() != LOGINED_STATUS;
         if (relogin) EXPECT_TRUE(testsupport::WaitForIndexQuery(*t.client_));
         size_t answers = 0;
         for (Sender s : {kStranger, kServerHost, kThePeer, kPeersServer})
           answers += t.Got(t.From(s), "RequestPeerInfoByNameAck");
         return relogin || answers > 0;
       },
       false},
      {"RequestPeerInfoByNameAck", Kind::kRequestPeerInfoByNameAck, Bit(kOwnServer), true,
       [](T&) {
         return std::vector<std::string>{"RequestPeerInfoByNameAck", "grp", "usr", "", "203.0.113.5", "4501", "srv42"};
       },
       [](T& t) {
         std::lock_guard<std::mutex> lock(t.client_->m_Mutex);
         return t.client_->MyRegSrvID == "srv42";
       },
       false},
      {"UpdateYourIPPort", Kind::kUpdateYourIPPort, Bit(kOwnServer), true,
       [](T&) { return std::vector<std::string>{"UpdateYourIPPort", "grp", "usr", "203.0.113.6", "4502"}; },
       [](T& t) {
         std::lock_guard<std::mutex> lock(t.client_->m_Mutex);
         return t.client_->m_MyExtIP == "203.0.113.6";
       },
       false},
      {"ServerHearBeat", Kind::kServerHearBeat, Bit(kOwnServer), true,
       [](T&) { return std::vector<std::string>{"ServerHearBeat"}; },
       [](T& t) {
         std::lock_guard<std::mutex> lock(t.client_->m_Mutex);
         return t.client_->m_iServerLife != 1;
       },
       false},
      {"UserQuit", Kind::kUserQuit, Bit(kOwnServer) | Bit(kThePeer), true,
       [](T&) { return std::vector<std::string>{"UserQuit", "bob"}; }, [](T& t) { return t.Peer("bob") == nullptr; },
       false},
      {"IntroduceAck", Kind::kIntroduceAck, kServers, true, [](T& t) { return t.Introduction("IntroduceAck"); },
       [](T& t) { return t.Peer("carol") != nullptr; }, true},
      {"ContactReq", Kind::kContactReq, kServers, true, [](T& t) { return t.Introduction("ContactReq"); },
       [](T& t) { return t.Peer("carol") != nullptr; }, true},
      // Its key names bob, whose server counts as a server for it.
      {"IntroduceNak", Kind::kIntroduceNak, kServers | Bit(kPeersServer), true,
       [](T&) { return std::vector<std::string>{"IntroduceNak", "bob", "no such user", "1"}; },
       [](T& t) { return t.Peer("bob") == nullptr; }, false},
      // A launch: this side ("usr" after "bob") is the boss and answers with
      // its request, through the server while bob is not reachable.
      {"CryptPara", Kind::kCryptPara, kServers | Bit(kThePeer) | Bit(kPeersServer), true,
       [](T&) { return std::vector<std::string>{"CryptPara", "grp", "bob", "usr", "10.7.0.3", "128"}; },
       [](T& t) { return t.Got(t.server_, "CryptPara") > 0; }, false},
      {"NetRTTTestAck", Kind::kNetRTTTestAck, kServers, true,
       [](T&) { return std::vector<std::string>{"NetRTTTestAck", "1", "a1", "s1", "198.51.100.1:40001"}; },
       [](T& t) {
         std::lock_guard<std::mutex> lock(t.client_->m_Mutex);
         return !t.client_->m_ServerPortMap.empty();
       },
       false},
      {"PathTestPath0", Kind::kPathTestDirect, Bit(kThePeer), true,
       [](T& t) {
         return std::vector<std::string>{"PathTest", "grp", "usr", "bob", "5", "0", Addr(t.third_), "aaaa"};
       },
       [](T& t) { return t.Peer("bob")->status == CAN_BE_REACHED; }, false},
      // Not even from the peer: the server it names in a direct probe is its
      // own word.
      {"PathTestPath0KeepsItsServer", Kind::kPathTestDirect, 0, true,
       [](T& t) {
         return std::vector<std::string>{"PathTest", "grp", "usr", "bob", "5", "0", Addr(t.third_), "aaaa"};
       },
       [](T& t) { return t.Peer("bob")->m_ServerAddr == Addr(t.third_); }, false, kEveryone & ~Bit(kThePeer)},
      // Kept as bob's server, and its second line greeted.
      {"PathTestPath2", Kind::kPathTestRelayed, kServers | Bit(kPeersServer), true,
       [](T& t) {
         return std::vector<std::string>{"PathTest", "grp", "usr", "bob", "5", "2", Addr(t.third_), "aaaa",
                                         Addr(t.third_)};
       },
       [](T& t) { return t.Peer("bob")->m_ServerAddr == Addr(t.third_); }, true},
      {"PathTestRelayedPacket", Kind::kRelayedPacket, kServers, true,
       [](T&) { return std::vector<std::string>{"PathTest", "grp", "usr", "dave", "1", "11", "packet"}; },
       [](T& t) { return t.Got(t.server_, "IntroduceReqByName") > 0; }, false},
      // The fake server shares 127.0.0.1 with the local programs.
      {"PathTestRelayRequest", Kind::kPathTestRelayRequest, kServers, true,
       [](T&) { return std::vector<std::string>{"PathTest", "grp", "bob", "app", "1", "10", "packet"}; },
       [](T& t) { return t.Got(t.server_, "PathTest") + t.Got(t.peer_, "PathTest") > 0; }, false},
      {"PathTestAckPath0", Kind::kPathTestAckDirect, Bit(kThePeer), true,
       [](T&) { return std::vector<std::string>{"PathTestAck", "grp", "usr", "bob", "0", "0"}; },
       [](T& t) { return t.Peer("bob")->status == CAN_BE_REACHED; }, false},
      {"PathTestAckPath2", Kind::kPathTestAckRelayed, kServers | Bit(kPeersServer), true,
       [](T&) { return std::vector<std::string>{"PathTestAck", "grp", "usr", "bob", "0", "2"}; },
       [](T& t) { return t.Peer("bob")->m_iPeerServerFlag == 1; }, false},
      // Anyone may greet: answered, and recorded, but the LAN addresses it
      // lists are not probed.
      {"Hello", Kind::kHello, kEveryone, true,
       [](T& t) {
         return std::vector<std::string>{"Hello", "dave", "10.7.0.6", "0", "isp", "0", "3.4.0",
                                         std::to_string(t.third_.port()) + "," + t.third_.ip() + ",", ""};
       },
       [](T& t) { return t.Peer("dave") != nullptr; }, false},
      // The peer is where a server said it is, not where its record sends:
      // a greeter's own address is not its, however the record got there.
      {"UserQuitOfAGreeter", Kind::kUserQuit, Bit(kOwnServer), true,
       [](T&) { return std::vector<std::string>{"UserQuit", "dave"}; }, [](T& t) { return t.Peer("dave") == nullptr; },
       false, kOthers, DaveGreetsFromTheStranger},
      {"PathTestPath0OfAGreeter", Kind::kPathTestDirect, 0, true,
       [](T& t) {
         return std::vector<std::string>{"PathTest", "grp", "usr", "dave", "5", "0", Addr(t.third_), "aaaa"};
       },
       [](T& t) { return t.Peer("dave")->status == CAN_BE_REACHED; }, false, kEveryone, DaveGreetsFromTheStranger},
      // bob's introduction listed the stranger's address as his LAN address:
      // private ranges repeat from LAN to LAN, so it is bob only once the
      // two are known to share one.
      {"CryptParaFromALanAddressBeforeTheLanIsShared", Kind::kCryptPara,
       kServers | Bit(kThePeer) | Bit(kPeersServer), true,
       [](T&) { return std::vector<std::string>{"CryptPara", "grp", "bob", "usr", "10.7.0.3", "128"}; },
       [](T& t) { return t.Got(t.server_, "CryptPara") > 0; }, false, kOthers,
       [](T& t) { t.VouchLanList("bob", std::to_string(t.stranger_.port()) + "," + t.stranger_.ip() + ","); }},
      // On a shared LAN bob speaks from the LAN address his record sends to,
      // not from his public address.
      {"CryptParaFromTheLanAddressOnASharedLan", Kind::kCryptPara, kServers | Bit(kPeersServer) | Bit(kStranger),
       true,
       [](T&) { return std::vector<std::string>{"CryptPara", "grp", "bob", "usr", "10.7.0.3", "128"}; },
       [](T& t) { return t.Got(t.server_, "CryptPara") > 0; }, false, kOthers,
       [](T& t) {
         t.VouchLanList("bob", std::to_string(t.stranger_.port()) + "," + t.stranger_.ip() + ",");
         // A LAN probe was answered from there: bob's record sends there.
         StunNode* bob = t.Peer("bob");
         bob->m_iSameLan = 1;
         bob->m_PublicIP = t.stranger_.ip().c_str();
         bob->m_PublicPort = t.stranger_.port();
         // bob sits behind a public IP of ours.
         std::lock_guard<std::mutex> lock(t.client_->m_Mutex);
         t.client_->OtherServerSeesUsAt(bob->m_Vouched.publicIP);
       }},
      // bob's server reported the stranger's address as his second line: a
      // place bob may move to, not bob while his record sends elsewhere.
      {"UserQuitFromTheSecondLineAServerReported", Kind::kUserQuit, Bit(kOwnServer) | Bit(kThePeer),
       true, [](T&) { return std::vector<std::string>{"UserQuit", "bob"}; },
       [](T& t) { return t.Peer("bob") == nullptr; }, false, kOthers,
       [](T& t) {
         t.Deliver(t.peerServer_, {"PathTest", "grp", "usr", "bob", "5", "2", Addr(t.peerServer_), "aaaa",
                                   Addr(t.stranger_)});
         ASSERT_EQ(t.Peer("bob")->m_Vouched.secondLineIP, inet_addr(t.stranger_.ip().c_str()));
       }},
      // A greeting is answered, but never takes bob's address in the table.
      {"HelloClaimingAnotherUsersAddress", Kind::kHello, 0, true,
       [](T&) { return std::vector<std::string>{"Hello", "mallory", "10.7.0.3", "0", "isp", "0", "3.4.0", "", ""}; },
       [](T& t) {
         std::lock_guard<std::mutex> lock(t.client_->m_Mutex);
         return t.client_->FindStunNode("mallory") != nullptr ||
                t.client_->findDstIPInStunNodeMap("10.7.0.3")->m_UserName != "bob";
       },
       false, kEveryone},
  };
}

TEST_P(SenderRuleTest, EachMessageIsActedOnOnlyFromItsSenders) {
  const Row row = Rows()[GetParam()];
  for (int s = 0; s < kSenderCount; ++s) {
    const Sender sender = static_cast<Sender>(s);
    SCOPED_TRACE(std::string(row.name) + " from " + kSenderNames[s]);
    SetUpClient(row.loggedIn);
    if (row.setUp) row.setUp(*this);
    // What the client of the sender before sent on its way out.
    for (Sender other : {kStranger, kServerHost, kThePeer, kPeersServer}) From(other).Drain();
    third_.Drain();
    const ClientStatus before = Status();
    testsupport::LogCapture log;
    Send(sender, row.message(*this));

    const bool expected = (row.actedOn & Bit(sender)) != 0;
    ASSERT_EQ(row.acted(*this), expected);
    if (!expected) EXPECT_EQ(Status(), before);
    if (!(expected && row.reachesThird)) EXPECT_EQ(Got(third_), 0u);

    // A refused message leaves exactly one line.
    const std::string refusal =
        std::string("Refused ") + senderrule::RowOf(row.kind).what + " from " + Addr(From(sender)) + ": ";
    size_t refusals = 0;
    for (const std::string& text : log.Texts()) refusals += text.rfind(refusal, 0) == 0 ? 1 : 0;
    const unsigned logged = row.refusalLogged == kOthers ? kEveryone & ~row.actedOn : row.refusalLogged;
    EXPECT_EQ(refusals, (logged & Bit(sender)) != 0 ? 1u : 0u) << log.All();
  }
}

std::string RowName(const ::testing::TestParamInfo<size_t>& info) { return Rows()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Catalogue, SenderRuleTest, ::testing::Range<size_t>(0, Rows().size()), RowName);

// ---- The table

TEST(SenderRuleTable, OneRowPerKindInOrderEachWithItsSendersAndReason) {
  for (int k = 0; k < static_cast<int>(Kind::kCount); ++k) {
    const senderrule::Row& row = senderrule::kRules[k];
    SCOPED_TRACE(row.what);
    EXPECT_EQ(static_cast<int>(row.kind), k);
    EXPECT_NE(row.from, 0u);
    EXPECT_NE(std::string(row.fromText), "");
    EXPECT_NE(std::string(row.reason), "");
  }
}

TEST(SenderRuleTable, PathIdsChooseTheRow) {
  struct Case {
    const char* pathId;
    Kind test;
    Kind ack;
  };
  const Case cases[] = {
      {"0", Kind::kPathTestDirect, Kind::kPathTestAckDirect},
      {nullptr, Kind::kPathTestDirect, Kind::kPathTestAckDirect},
      {"1", Kind::kPathTestRelayed, Kind::kPathTestAckRelayed},
      {"2", Kind::kPathTestRelayed, Kind::kPathTestAckRelayed},
      {"00", Kind::kPathTestRelayed, Kind::kPathTestAckRelayed},  // not the peer's own "0"
      {"x", Kind::kPathTestRelayed, Kind::kPathTestAckRelayed},
      {"9", Kind::kPathTestRelayed, Kind::kPathTestAckRelayed},
      {"10", Kind::kPathTestRelayRequest, Kind::kPathTestAckRelayed},
      {"12abc", Kind::kPathTestRelayRequest, Kind::kPathTestAckRelayed},
      {"11", Kind::kRelayedPacket, Kind::kPathTestAckRelayed},
      {"99999999999999999999", Kind::kRelayedPacket, Kind::kPathTestAckRelayed},  // read as the largest int
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathId != nullptr ? c.pathId : "(none)");
    EXPECT_EQ(senderrule::PathTestKind(c.pathId), c.test);
    EXPECT_EQ(senderrule::PathTestAckKind(c.pathId), c.ack);
  }
}

// ---- Where a peer's datagram may move it

// bob as his introduction made him: at 203.0.113.5:4000, his LAN list
// "19800,192.168.1.5,", and the second line 198.51.100.7 a server reported.
enum BobFlag {
  kSameLan = 1,
  kAltPort = 2,
  kKeyAgreed = 4,  // a key derived, none of his packets decrypted yet
  kEncrypts = 8,   // and his packets decrypted with it
  kGreeter = 16,
  kBehindOurNat = 32,  // a public IP of ours, as a server reported it, is his
  kOurLineIsHisSecond = 64,  // a public IP of ours is his second line
  kWeMoved = 128,  // we shared his LAN, but our public IP changed since
  kNoNat = 256,    // his LAN list names his public address (no NAT before the server)
};

StunNode Bob(int flags) {
  StunNode bob("bob", "10.7.0.3", "203.0.113.5", 4000, "", "", 100, 0, nullptr, nullptr, 0);
  if ((flags & kGreeter) != 0) {
    bob.m_bGreetedFirst = true;
  } else {
    bob.m_Vouched.publicIP = inet_addr("203.0.113.5");
    bob.m_Vouched.publicPort = 4000;
    bob.m_Vouched.secondLineIP = inet_addr("198.51.100.7");
    bob.m_Vouched.lanPort = (flags & kNoNat) != 0 ? 4000 : 19800;
    bob.m_Vouched.lanIPs[0] = inet_addr((flags & kNoNat) != 0 ? "203.0.113.5" : "192.168.1.5");
    bob.m_Vouched.lanCount = 1;
  }
  bob.m_iSameLan = (flags & kSameLan) != 0 ? 1 : 0;
  bob.m_AltPort = (flags & kAltPort) != 0 ? 4000 : 0;
  if ((flags & (kKeyAgreed | kEncrypts)) != 0) {
    bob.pCrypt = new CCryptogram(0);
    bob.pCrypt->m_iState = 1;
    bob.pCrypt->m_bPeerEncrypts = (flags & kEncrypts) != 0;
  }
  return bob;
}

// Our public IPs as servers report them: always one of our own (the own
// server's view), his where the case says so (another line of ours, as a
// dual-line router or a second server shows us). A peer on our LAN sits
// behind an IP of ours, unless we moved since.
peeraddress::OwnPublicIPs OwnPublicIPs(int flags) {
  peeraddress::OwnPublicIPs ours;
  if ((flags & kWeMoved) != 0) ours.Reported(inet_addr("203.0.113.5"));
  ours.Reported(inet_addr("192.0.2.200"));
  if ((flags & (kBehindOurNat | kSameLan)) != 0 && (flags & kWeMoved) == 0)
    ours.AlsoSeenAt(inet_addr("203.0.113.5"));
  if ((flags & kOurLineIsHisSecond) != 0) ours.AlsoSeenAt(inet_addr("198.51.100.7"));
  return ours;
}

TEST(PeerAddressRuleTest, OnlyAVouchedAddressIsThePeersAndOnlyThereTheSendAddressMoves) {
  using peeraddress::PeerDatagram;
  using peeraddress::Verdict;
  struct Case {
    const char* what;
    const char* ip;
    uint16_t port;
    PeerDatagram datagram;
    int flags;
    Verdict verdict;
  };
  const PeerDatagram kHello = PeerDatagram::kHello, kPlain = PeerDatagram::kPlainData,
                     kChecked = PeerDatagram::kCheckedData;
  const Verdict kNot = Verdict::kNotThePeers, kAt = Verdict::kAtSendAddress, kElse = Verdict::kElsewhere,
                kMoves = Verdict::kMovesHere;
  const Case cases[] = {
      {"from the send address", "203.0.113.5", 4000, kPlain, 0, kAt},
      {"from the send address, of a peer that encrypts", "203.0.113.5", 4000, kPlain, kEncrypts, kAt},
      {"a NAT's new port of the public IP: data", "203.0.113.5", 4001, kPlain, 0, kMoves},
      {"a NAT's new port of the public IP: Hello", "203.0.113.5", 4001, kHello, 0, kMoves},
      {"the new port, a key agreed: plain data", "203.0.113.5", 4001, kPlain, kKeyAgreed, kElse},
      {"the new port, a peer that encrypts: plain data", "203.0.113.5", 4001, kPlain, kEncrypts, kElse},
      {"the new port, a key agreed: Hello", "203.0.113.5", 4001, kHello, kKeyAgreed, kMoves},
      {"the new port, a peer that encrypts: Hello", "203.0.113.5", 4001, kHello, kEncrypts, kMoves},
      {"the new port, a peer that encrypts: its key checked", "203.0.113.5", 4001, kChecked, kEncrypts, kMoves},
      {"a LAN address, off our LAN", "192.168.1.5", 19800, kHello, 0, kNot},
      {"a LAN address, off our LAN: data", "192.168.1.5", 19800, kPlain, 0, kNot},
      {"a LAN address behind our own NAT", "192.168.1.5", 19800, kHello, kBehindOurNat, kMoves},
      {"a LAN address behind our own NAT, another port", "192.168.1.5", 19801, kHello, kBehindOurNat, kNot},
      {"a LAN address, his second line one of our public IPs", "192.168.1.5", 19800, kHello, kOurLineIsHisSecond,
       kMoves},
      {"the second line", "198.51.100.7", 5000, kPlain, 0, kMoves},
      {"another IP: a Hello", "192.0.2.9", 4000, kHello, 0, kNot},
      {"another IP: the peer's own packet replayed", "192.0.2.9", 4000, kChecked, kEncrypts, kNot},
      {"an alternative port: any port of the send address", "203.0.113.5", 4001, kPlain, kAltPort, kAt},
      {"an alternative port keeps the address", "198.51.100.7", 4001, kHello, kAltPort, kElse},
      {"an alternative port: another IP is still not the peer", "192.0.2.9", 4001, kPlain, kAltPort, kNot},
      {"same LAN: data from a LAN address never moves it", "192.168.1.5", 19800, kPlain, kSameLan, kElse},
      {"same LAN: a Hello from a LAN address does", "192.168.1.5", 19800, kHello, kSameLan, kMoves},
      {"same LAN: a Hello from the public IP does not", "203.0.113.5", 4001, kHello, kSameLan, kElse},
      {"same LAN: a checked packet from the public IP does not", "203.0.113.5", 4001, kChecked,
       kSameLan | kEncrypts, kElse},
      {"a greeter, from its own send address", "203.0.113.5", 4000, kPlain, kGreeter, kNot},
      {"a greeter, a Hello from anywhere", "203.0.113.5", 4001, kHello, kGreeter, kNot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StunNode bob = Bob(c.flags);
    EXPECT_EQ(peeraddress::Judge(bob, inet_addr(c.ip), c.port, c.datagram, OwnPublicIPs(c.flags)), c.verdict);
  }
}

TEST(PeerAddressRuleTest, OurPublicIPsAreThoseInEffectNewestFirstUpToABound) {
  peeraddress::OwnPublicIPs ours;
  EXPECT_FALSE(ours.Reported(0));
  ours.AlsoSeenAt(0);
  EXPECT_EQ(ours.size(), 0u);
  EXPECT_FALSE(ours.Contains(0));
  // The own server's view starts the set; other servers add their lines.
  const uint32_t first = htonl(0xC0000201u);  // 192.0.2.1
  EXPECT_TRUE(ours.Reported(first));
  for (uint32_t i = 1; i < peeraddress::OwnPublicIPs::kMax; ++i) ours.AlsoSeenAt(htonl(0xC0000201u + i));
  EXPECT_EQ(ours.size(), peeraddress::OwnPublicIPs::kMax);
  // Reported again, an IP of the set keeps the set, and is the newest: the
  // second goes when one more comes.
  EXPECT_FALSE(ours.Reported(first));
  ours.AlsoSeenAt(htonl(0xC0000201u + peeraddress::OwnPublicIPs::kMax));
  EXPECT_EQ(ours.size(), peeraddress::OwnPublicIPs::kMax);
  EXPECT_TRUE(ours.Contains(first));
  EXPECT_FALSE(ours.Contains(htonl(0xC0000202u)));
  EXPECT_TRUE(ours.Contains(htonl(0xC0000201u + peeraddress::OwnPublicIPs::kMax)));
  EXPECT_TRUE(ours.Contains(htonl(0xC0000203u)));
  // The own server reports an IP that is none of them: we moved, and the
  // set holds the new one alone.
  const uint32_t moved = inet_addr("198.51.100.99");
  EXPECT_TRUE(ours.Reported(moved));
  EXPECT_EQ(ours.size(), 1u);
  EXPECT_TRUE(ours.Contains(moved));
  EXPECT_FALSE(ours.Contains(first));
  EXPECT_FALSE(ours.Contains(htonl(0xC0000203u)));
}

// "The peer" as the sender of what only it may say (CryptPara, UserQuit,
// path 0), and the address that may change an agreed key or start an
// agreement anew: the one its introduction gave, that port exactly; not
// where the record moved, a LAN address or another port of its IP.
TEST(PeerAddressRuleTest, ThePeerIsWhereItsRecordSendsAndOnlyItsIntroducedAddressChangesItsKey) {
  struct Case {
    const char* what;
    int flags;
    const char* sendIP;  // where the record sends (moved there, or as introduced)
    uint16_t sendPort;
    const char* ip;
    uint16_t port;
    bool isThePeer;
    bool changesTheKey;
  };
  const Case cases[] = {
      {"the introduced address", 0, "203.0.113.5", 4000, "203.0.113.5", 4000, true, true},
      {"a host behind the peer's NAT", 0, "203.0.113.5", 4000, "203.0.113.5", 4001, false, false},
      {"the NAT's new port, the record moved there", 0, "203.0.113.5", 4001, "203.0.113.5", 4001, true, false},
      {"the introduced address, the record moved away", 0, "203.0.113.5", 4001, "203.0.113.5", 4000, false, true},
      {"an alternative port: the port its NAT maps it to", kAltPort, "203.0.113.5", 4000, "203.0.113.5", 4100,
       true, false},
      {"an alternative port: the introduced address itself", kAltPort, "203.0.113.5", 4000, "203.0.113.5", 4000,
       true, true},
      {"the second line, the record not there", 0, "203.0.113.5", 4000, "198.51.100.7", 4000, false, false},
      {"a listed LAN address before the LAN is shared", kBehindOurNat, "203.0.113.5", 4000, "192.168.1.5", 19800,
       false, false},
      {"a listed LAN address on a shared LAN", kSameLan, "192.168.1.5", 19800, "192.168.1.5", 19800, true, false},
      {"a listed LAN address, once our public IP changed", kSameLan | kWeMoved, "192.168.1.5", 19800,
       "192.168.1.5", 19800, false, false},
      {"another LAN port on a shared LAN", kSameLan, "192.168.1.5", 19800, "192.168.1.5", 19801, false, false},
      {"a greeter at its own address", kGreeter, "203.0.113.5", 4000, "203.0.113.5", 4000, false, false},
      // No NAT: the LAN probe answered from his public address marked the LAN.
      {"the public address his list names too, our LAN not his", kNoNat | kSameLan | kWeMoved, "203.0.113.5",
       4000, "203.0.113.5", 4000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StunNode bob = Bob(c.flags);
    bob.m_PublicIP = c.sendIP;
    bob.m_PublicPort = c.sendPort;
    const unsigned facts = peeraddress::PeerFacts(bob, inet_addr(c.ip), c.port, OwnPublicIPs(c.flags));
    EXPECT_EQ((facts & senderrule::kThePeer) != 0, c.isThePeer);
    EXPECT_EQ((facts & peeraddress::kChangesTheKey) != 0, c.changesTheKey);
  }
}

// ---- The log of refusals

TEST(RefusalLogTest, OneLinePerKindAndSenderAMinuteAndASumOfTheRest) {
  testsupport::ManualClock clock;
  RefusalLog refusals;
  const uint32_t a = inet_addr("192.0.2.1"), b = inet_addr("192.0.2.2");
  testsupport::LogCapture log;
  for (int i = 0; i < 3; ++i) refusals.Refused(Kind::kAuthResult, a, 40000);
  refusals.Refused(Kind::kOverPoint, a, 40000);          // another kind
  refusals.Refused(Kind::kAuthResult, a, 40001);         // another port
  refusals.Refused(Kind::kAuthResult, b, 40000, "why");  // another IP, a reason of its own
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "Refused AuthResult from 192.0.2.1:40000: taken only from the own server\n",
                             "Refused OverPoint from 192.0.2.1:40000: taken only from the own server\n",
                             "Refused AuthResult from 192.0.2.1:40001: taken only from the own server\n",
                             "Refused AuthResult from 192.0.2.2:40000: why\n",
                         }));

  clock.advanceMs(RefusalLog::kWindowMs - 1);
  refusals.Refused(Kind::kAuthResult, a, 40000);
  EXPECT_EQ(log.Texts().size(), 4u);
  clock.advanceMs(1);
  refusals.Refused(Kind::kAuthResult, a, 40000);
  const std::vector<std::string> texts = log.Texts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[4], "Refused 3 more messages without a line each\n");
  EXPECT_EQ(texts[5], "Refused AuthResult from 192.0.2.1:40000: taken only from the own server\n");
}

TEST(RefusalLogTest, SendersRememberedAndLinesWrittenAreBounded) {
  testsupport::ManualClock clock;
  RefusalLog refusals;
  testsupport::LogCapture log;
  // A flood from as many senders as a forger likes, each a few times.
  for (int round = 0; round < 3; ++round)
    for (uint32_t i = 0; i < 1000; ++i) refusals.Refused(Kind::kHello, htonl(0xC6120000u + i), 5000);
  EXPECT_EQ(refusals.SendersRemembered(), RefusalLog::kMaxSenders);
  EXPECT_EQ(log.Texts().size(), RefusalLog::kMaxSenders);

  // A minute on, the old senders make room and the rest is summed up.
  clock.advanceMs(RefusalLog::kWindowMs);
  refusals.Refused(Kind::kHello, inet_addr("203.0.113.1"), 5000);
  EXPECT_LE(refusals.SendersRemembered(), RefusalLog::kMaxSenders);
  const std::vector<std::string> texts = log.Texts();
  ASSERT_EQ(texts.size(), RefusalLog::kMaxSenders + 2);
  EXPECT_EQ(texts[RefusalLog::kMaxSenders],
            "Refused " + std::to_string(3000 - RefusalLog::kMaxSenders) + " more messages without a line each\n");
}

// ---- The rate of greet-first records

TEST(TokenBucketTest, ABurstThenOnePerPeriod) {
  TokenBucket bucket(3, 1000);
  int64_t now = 5000000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(now)) << i;
  EXPECT_FALSE(bucket.Take(now));
  EXPECT_FALSE(bucket.Take(now + 999));
  EXPECT_TRUE(bucket.Take(now + 1000));
  EXPECT_FALSE(bucket.Take(now + 1500));
  EXPECT_TRUE(bucket.Take(now + 2000));  // the half period before counts

  // A long pause refills the burst, not more.
  now += 3600000;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.Take(now)) << i;
  EXPECT_FALSE(bucket.Take(now));

  // A clock that steps back starts the period over instead of stalling.
  now -= 7200000;
  EXPECT_FALSE(bucket.Take(now));
  EXPECT_TRUE(bucket.Take(now + 1000));
}

}  // namespace

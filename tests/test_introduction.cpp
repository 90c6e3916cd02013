// Peer introduction, contact and hello, driven through a real client: the
// requests it sends its server, what IntroduceAck, IntroduceNak and ContactReq
// make of the peer table, the Hellos and LAN probes that follow, the answers
// to received Hellos, the "vx_ddns" peer limit and the bounds on what a
// sender can make the client keep.
//
// The fake server is at 127.0.0.1; every address on it counts as a server
// host. The peer's LAN address and a stranger are at loopback addresses of
// their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CCryptogram.h"
#include "PeerClientFixture.h"
#include "RefusalLog.h"
#include "TestSupport.h"

namespace {

using peertest::Message;
using peertest::PeerClientTest;

class IntroductionTest : public PeerClientTest {
 protected:
  void Ask(const std::string& key, int byName) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->AskServerIntroductPeer(key, byName);
  }

  // IntroduceAck (or ContactReq) fields for a peer reachable at `at`.
  std::vector<std::string> Introduction(const char* name, const std::string& user, const std::string& vip,
                                        const mstest::RawSocket& at, const std::string& list = "",
                                        const std::string& crypt = "nocrypt", const std::string& alt = "") {
    return {name, user, vip, at.ip(), std::to_string(at.port()), list, "isp9", "127.0.0.1:7", crypt, "3.4.0", alt};
  }

  // The Hello fields this client sends with the given flags.
  std::vector<std::string> OwnHello(const char* lanProbe, const char* reply, const std::string& isp = "0") {
    return {"Hello", "usr", peertest::kOwnIP, lanProbe, isp, reply, "3.4.0", "", ServerText()};
  }

  size_t PeerCount() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_pStunNodes->size();
  }

  // A local address list naming the LAN socket `count` times.
  std::string LanList(int count = 1) const {
    std::string list = std::to_string(lan_.port()) + ",";
    for (int i = 0; i < count; ++i) list += lan_.ip() + ",";
    return list;
  }

  mstest::RawSocket peer_;
  mstest::RawSocket lan_{"127.0.0.5"};
  mstest::RawSocket stranger_{"127.0.0.9"};
};

// ---- Asking the server

TEST_F(IntroductionTest, RequestsCarryTheIdentityAndAreSentOncePerPendingKey) {
  LogIn("MappingPort=7000\nenable_encrypt=1\n");
  Ask("bob", 1);
  Ask("10.7.0.9", 0);
  std::vector<Message> sent = Messages(server_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, 'R');
  EXPECT_EQ(sent[0].fields, (std::vector<std::string>{"IntroduceReqByName", "grp", "usr", "bob", "", ServerText(),
                                                      "encrypt", "3.4.0", "7000"}));
  EXPECT_EQ(sent[1].fields, (std::vector<std::string>{"IntroduceReqByIP", "grp", "usr", "10.7.0.9", "",
                                                      ServerText(), "encrypt", "3.4.0", "7000"}));

  // Pending for ten seconds and more: asking again sends nothing.
  Advance(9999);
  Ask("bob", 1);
  EXPECT_TRUE(Messages(server_, "IntroduceReqByName").empty());
}

TEST_F(IntroductionTest, RequestFieldsWithoutEncryptionOrMappingPort) {
  LogIn();
  Ask("bob", 1);
  std::vector<Message> sent = Messages(server_, "IntroduceReqByName");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields[6], "nocrypt");
  EXPECT_EQ(sent[0].fields[8], "");
}

TEST_F(IntroductionTest, NothingIsAskedWhileNotLoggedIn) {
  Start();
  Ask("bob", 1);
  EXPECT_TRUE(Messages(server_, "IntroduceReqByName").empty());
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  EXPECT_TRUE(client_->IntroduceReqMap.empty());  // a later login may ask at once
}

TEST_F(IntroductionTest, PendingRequestsAreBoundedAndOldOnesMakeRoom) {
  LogIn();
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  for (size_t i = 0; i < CStunClient::kMaxPendingIntroductions; ++i)
    client_->AskServerIntroductPeer("u" + std::to_string(i), 1);
  EXPECT_EQ(client_->IntroduceReqMap.size(), CStunClient::kMaxPendingIntroductions);
  client_->AskServerIntroductPeer("one-too-many", 1);
  EXPECT_EQ(client_->IntroduceReqMap.count("one-too-many"), 0u);

  clock_.advanceMs(CStunClient::kIntroducePendingMs + 1);
  client_->AskServerIntroductPeer("one-too-many", 1);
  EXPECT_EQ(client_->IntroduceReqMap.count("one-too-many"), 1u);
  EXPECT_EQ(client_->IntroduceReqMap.size(), 1u);  // the old ones made room
}

// ---- The "vx_ddns" peer limit

TEST_F(IntroductionTest, DdnsGroupHoldsAtMostTenPeers) {
  struct Case {
    int peersBefore;
    bool requestSent;
    bool ackTaken;
  };
  const Case cases[] = {{9, true, true}, {10, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peersBefore);
    LogIn("", peertest::LoginSettings(), "vx_ddns_home");
    for (int i = 0; i < c.peersBefore; ++i)
      AddPeer(("p" + std::to_string(i)).c_str(), ("10.7.0." + std::to_string(100 + i)).c_str(), peer_);
    Ask("bob", 1);
    EXPECT_EQ(Messages(server_, "IntroduceReqByName").size(), c.requestSent ? 1u : 0u);
    Deliver(server_, Introduction("IntroduceAck", "carol", "10.7.0.30", peer_));
    EXPECT_EQ(Peer("carol") != nullptr, c.ackTaken);
    EXPECT_EQ(PeerCount(), static_cast<size_t>(c.peersBefore + (c.ackTaken ? 1 : 0)));
  }

  // Any other group is not limited this way.
  LogIn();
  for (int i = 0; i < 10; ++i)
    AddPeer(("p" + std::to_string(i)).c_str(), ("10.7.0." + std::to_string(100 + i)).c_str(), peer_);
  Ask("bob", 1);
  EXPECT_EQ(Messages(server_, "IntroduceReqByName").size(), 1u);
}

// ---- IntroduceAck and ContactReq

TEST_F(IntroductionTest, IntroduceAckCreatesThePeerAndGreetsItsAddresses) {
  LogIn();
  const std::string list = LanList();
  Deliver(server_, Introduction("IntroduceAck", "Bob", "10.7.0.3", peer_, list));
  StunNode* bob = Peer("bob");  // names arrive lower-cased
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->m_VirtualIP, "10.7.0.3");
  EXPECT_EQ(bob->m_PublicIP, "127.0.0.1");
  EXPECT_EQ(bob->m_PublicPort, peer_.port());
  EXPECT_EQ(bob->m_ISPCode, "isp9");
  EXPECT_EQ(bob->m_ServerAddr, "127.0.0.1:7");
  EXPECT_EQ(bob->m_ClientVersion, "3.4.0");
  EXPECT_EQ(bob->m_AltPort, 0);
  EXPECT_EQ(bob->status, NODE_STATUS_INIT);
  EXPECT_EQ(bob->pCrypt, nullptr);
  EXPECT_FALSE(bob->m_bGreetedFirst);
  // Where the server says bob is: his public IP and the LAN address his
  // list names (what later Hellos may probe and be answered from).
  EXPECT_EQ(bob->m_Vouched.publicIP, inet_addr("127.0.0.1"));
  EXPECT_EQ(bob->m_Vouched.lanPort, lan_.port());
  ASSERT_EQ(bob->m_Vouched.lanCount, 1);
  EXPECT_EQ(bob->m_Vouched.lanIPs[0], inet_addr(lan_.ip().c_str()));
  EXPECT_EQ(bob->m_Vouched.secondLineIP, 0u);

  std::vector<Message> probes = Messages(lan_);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].type, 'R');
  EXPECT_EQ(probes[0].fields, OwnHello("1", "0"));
  std::vector<Message> hellos = Messages(peer_);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].fields, OwnHello("0", "0"));
  EXPECT_TRUE(Messages(server_, "CryptPara").empty());
}

TEST_F(IntroductionTest, AlternativePortAndAddressLists) {
  struct Case {
    const char* alt;
    const char* list;  // "$" stands for the LAN socket's port
    bool altUsed;
    size_t lanProbes;
  };
  const Case cases[] = {
      {"", "", false, 0},           {"0", "$,LAN,", false, 1}, {"ALT", "$,LAN,", true, 1},
      {"", ",LAN,", false, 0},  // no port first: no probe
      {"", "$,LAN", false, 0},  // unterminated: not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alt) + " / " + c.list);
    LogIn();
    mstest::RawSocket altSocket;
    std::string alt = c.alt;
    if (alt == "ALT") alt = std::to_string(altSocket.port());
    std::string list = c.list;
    if (!list.empty() && list[0] == '$') list.replace(0, 1, std::to_string(lan_.port()));
    const size_t lan = list.find("LAN");
    if (lan != std::string::npos) list.replace(lan, 3, lan_.ip());
    Deliver(server_, Introduction("IntroduceAck", "bob", "10.7.0.3", peer_, list, "nocrypt", alt));
    StunNode* bob = Peer("bob");
    ASSERT_NE(bob, nullptr);
    const uint16_t expectedPort = c.altUsed ? altSocket.port() : peer_.port();
    EXPECT_EQ(bob->m_PublicPort, expectedPort);
    EXPECT_EQ(bob->m_AltPort, c.altUsed ? altSocket.port() : 0);
    EXPECT_EQ(Messages(lan_).size(), c.lanProbes);
    EXPECT_EQ(Messages(c.altUsed ? altSocket : peer_, "Hello").size(), 1u);
  }
}

TEST_F(IntroductionTest, LanProbesOfOneListAreBounded) {
  LogIn();
  Deliver(server_, Introduction("IntroduceAck", "bob", "10.7.0.3", peer_, LanList(20)));
  EXPECT_EQ(Messages(lan_).size(), static_cast<size_t>(CStunClient::kMaxLanProbes));
}

TEST_F(IntroductionTest, NoLanProbeGoesToAServerHost) {
  // A probe that nobody answers ends in a send failure at its address; at a
  // server host's address that would count as the server lost.
  LogIn();
  mstest::RawSocket atServer;  // the server's IP, a port nobody answers on
  mstest::RawSocket lan("127.0.0.5", atServer.port());
  const std::string list = std::to_string(atServer.port()) + ",127.0.0.1," + lan.ip() + ",";
  Deliver(server_, Introduction("IntroduceAck", "bob", "10.7.0.3", peer_, list));
  EXPECT_TRUE(Messages(atServer).empty());
  EXPECT_EQ(Messages(lan, "Hello").size(), 1u);
}

TEST_F(IntroductionTest, IntroductionsThatAreIgnored) {
  struct Case {
    const char* what;
    const char* config;
    const char* vip;
    bool recorded;
    size_t hellos;
  };
  const Case cases[] = {
      {"own virtual address", "", peertest::kOwnIP, false, 0},
      {"forced forwarding keeps no peers but still greets", "ForceForward=1\n", "10.7.0.3", false, 0},
      {"forced mode 2 records peers", "ForceForward=2\n", "10.7.0.3", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn(c.config);
    Deliver(server_, Introduction("IntroduceAck", "bob", c.vip, peer_));
    EXPECT_EQ(Peer("bob") != nullptr, c.recorded);
    EXPECT_EQ(Messages(peer_, "Hello").size(), c.hellos);  // ForceForward 1 sends no Hello at all
  }
}

TEST_F(IntroductionTest, NoCryptGivesTheRecordItsOwnCryptogramWhenEncryptionIsOn) {
  LogIn("enable_encrypt=1\n");
  Deliver(server_, Introduction("IntroduceAck", "bob", "10.7.0.3", peer_));
  StunNode* bob = Peer("bob");
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(bob->pCrypt, nullptr);
  EXPECT_EQ(bob->pCrypt->m_iState, 0);
  EXPECT_TRUE(Messages(server_, "CryptPara").empty());
}

TEST_F(IntroductionTest, EncryptRequestMakesTheBossProposeAndTheOtherSideAnswer) {
  struct Case {
    const char* peerName;
    size_t cryptParaFields;  // the name and five head fields, then the hex items
  };
  // "usr" sorts after "abe" (this side is the boss) and before "zed".
  const Case cases[] = {{"abe", 9}, {"zed", 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerName);
    LogIn();
    Deliver(server_, Introduction("IntroduceAck", c.peerName, "10.7.0.3", peer_, "", "encrypt"));
    std::vector<Message> para = Messages(server_, "CryptPara");
    ASSERT_EQ(para.size(), 1u);
    EXPECT_EQ(para[0].type, 'R');
    ASSERT_EQ(para[0].fields.size(), c.cryptParaFields);
    EXPECT_EQ(std::vector<std::string>(para[0].fields.begin(), para[0].fields.begin() + 6),
              (std::vector<std::string>{"CryptPara", "grp", "usr", c.peerName, peertest::kOwnIP, "128"}));
    StunNode* peer = Peer(c.peerName);
    ASSERT_NE(peer, nullptr);
    if (c.cryptParaFields == 9) {
      // The proposal is the cryptogram the new record holds.
      ASSERT_NE(peer->pCrypt, nullptr);
      EXPECT_EQ(para[0].fields[6], peer->pCrypt->GetPHex());
      EXPECT_EQ(para[0].fields[8], peer->pCrypt->GetPubKeyHex());
    }
  }
}

TEST_F(IntroductionTest, ProposalFromTheBossIsAdoptedAndAnswered) {
  LogIn();
  CCryptogram boss(1);
  const std::string p = boss.GetPHex(), g = boss.GetGHex(), pub = boss.GetPubKeyHex();
  Deliver(server_, Introduction("IntroduceAck", "zed", "10.7.0.3", peer_, "", "encrypt:" + p + ":" + g + ":" + pub));
  std::vector<Message> para = Messages(server_, "CryptPara");
  ASSERT_EQ(para.size(), 1u);
  ASSERT_EQ(para[0].fields.size(), 10u);
  EXPECT_EQ(para[0].fields[6], p);
  EXPECT_EQ(para[0].fields[7], g);
  EXPECT_EQ(para[0].fields[9], pub);
  StunNode* zed = Peer("zed");
  ASSERT_NE(zed, nullptr);
  ASSERT_NE(zed->pCrypt, nullptr);
  EXPECT_EQ(zed->pCrypt->m_iState, 1);
  EXPECT_EQ(para[0].fields[8], zed->pCrypt->GetPubKeyHex());
  // Both ends now derive the same key.
  boss.setEncryptParameters(nullptr, nullptr, para[0].fields[8].c_str());
  EXPECT_EQ(boss.m_KeyCheck[0], zed->pCrypt->m_KeyCheck[0]);
  EXPECT_EQ(boss.m_KeyCheck[1], zed->pCrypt->m_KeyCheck[1]);

  // Introduced again with the values both sides hold: no new negotiation,
  // the agreed cryptogram moves to the new record.
  CCryptogram* agreed = zed->pCrypt;
  const std::string zedPub = para[0].fields[8];
  Deliver(server_,
          Introduction("IntroduceAck", "zed", "10.7.0.3", peer_, "", "encrypt:" + p + ":" + g + ":" + pub + ":" + zedPub));
  EXPECT_TRUE(Messages(server_, "CryptPara").empty());
  ASSERT_NE(Peer("zed"), nullptr);
  EXPECT_EQ(Peer("zed")->pCrypt, agreed);
}

TEST_F(IntroductionTest, ContactReqCreatesThePeerAndGreetsIt) {
  LogIn();
  const std::string list = LanList();
  Deliver(server_, Introduction("ContactReq", "Bob", "10.7.0.3", peer_, list));
  ASSERT_NE(Peer("Bob"), nullptr);
  EXPECT_EQ(Peer("Bob")->m_UserName, "Bob");  // the name keeps its case here
  EXPECT_EQ(Peer("bob"), Peer("Bob"));        // and is the same name in any case
  EXPECT_EQ(Messages(lan_).size(), 1u);
  EXPECT_EQ(Messages(peer_, "Hello").size(), 1u);

  Deliver(server_, Introduction("ContactReq", "me", peertest::kOwnIP, peer_));
  EXPECT_EQ(Peer("me"), nullptr);
}

TEST_F(IntroductionTest, APeerIsOneRecordWhateverTheCaseOfItsName) {
  // ContactReq keeps the name as the peer registered it; Hello and PathTest
  // lower-case it. All are the one peer.
  LogIn();
  Deliver(server_, Introduction("ContactReq", "Alice", "10.7.0.3", peer_));
  Messages(peer_);
  testsupport::LogCapture log;
  Deliver(peer_, {"Hello", "Alice", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  EXPECT_EQ(PeerCount(), 1u);
  ASSERT_NE(Peer("Alice"), nullptr);
  EXPECT_EQ(Peer("Alice")->status, CAN_BE_REACHED);
  std::vector<Message> answers = Messages(peer_, "Hello");
  ASSERT_EQ(answers.size(), 2u);  // a greeting of its address, and the answer
  EXPECT_EQ(answers[1].fields[5], "1");
  EXPECT_EQ(answers[1].type, CMessageSock::RELIABLE_MSG);
  EXPECT_EQ(log.Count("Refused Hello from " + peer_.ip() + ":" + std::to_string(peer_.port()) +
                      ": it claims another user's virtual IP\n"),
            0)
      << log.All();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    ASSERT_NE(client_->FindPathMap("Alice"), nullptr);
    EXPECT_EQ(client_->FindPathMap("alice"), client_->FindPathMap("Alice"));
  }
  // Its direct probe is its own, and answered.
  Deliver(peer_, {"PathTest", "grp", "usr", "Alice", "5", "0", ServerText(), "aaaa"});
  EXPECT_EQ(Messages(peer_, "PathTestAck").size(), 1u);
}

TEST_F(IntroductionTest, IntroductionsAreTakenOnlyFromAServerHost) {
  // A stranger must not be able to point a peer's record (and key)
  // elsewhere. A group's servers may share a host or answer for each other:
  // any port of the own server's IP and the servers the index named count.
  mstest::RawSocket serverIPOtherPort;
  mstest::RawSocket indexServer("127.0.0.7");
  struct Case {
    const char* what;
    const mstest::RawSocket* from;
    bool indexNamesIt;  // the latest index answer named 127.0.0.7
    bool taken;
  };
  const Case cases[] = {
      {"the own server", &server_, false, true},
      {"the own server's IP, another port", &serverIPOtherPort, false, true},
      {"a server the index answer named", &indexServer, true, true},
      {"the same address, not named", &indexServer, false, false},
      {"a stranger", &stranger_, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    if (c.indexNamesIt) client_->KeepIndexServerHosts({inet_addr("127.0.0.7")});
    StunNode* bob = AddPeer("bob", "10.7.0.3", peer_);
    const uint16_t port = bob->m_PublicPort;
    testsupport::LogCapture log;
    Deliver(*c.from, Introduction("IntroduceAck", "bob", "10.7.0.3", stranger_));
    EXPECT_EQ(Peer("bob")->m_PublicPort, c.taken ? stranger_.port() : port);
    Deliver(*c.from, Introduction("ContactReq", "carol", "10.7.0.4", stranger_));
    EXPECT_EQ(Peer("carol") != nullptr, c.taken);
    Deliver(*c.from, {"IntroduceNak", "bob", "no such user", "1"});
    EXPECT_EQ(Peer("bob") == nullptr, c.taken);
    // Taken, the introductions greet the peer (and ContactReq is answered).
    EXPECT_EQ(Messages(stranger_, "Hello").size(), c.taken ? 2u : 0u);
    EXPECT_EQ(Messages(server_, "ContactAck").size(), c.taken ? 1u : 0u);
    const std::string refusal = "Refused IntroduceAck from " + c.from->ip() + ":" + std::to_string(c.from->port()) +
                                ": taken only from a server host\n";
    EXPECT_EQ(log.Count(refusal), c.taken ? 0 : 1) << log.All();
  }
}

// The index answers differ from query to query: a server that an earlier
// answer of this run named counts as a server host after later answers left
// it out, until 64 other servers were named after it. Naming it again makes
// it the newest.
TEST_F(IntroductionTest, ServersOfEveryIndexAnswerOfTheRunCount) {
  mstest::RawSocket earlier("127.0.0.7");
  struct Case {
    const char* what;
    int namedSince;     // other servers named after it, in later answers of up to ten
    int namedAgainAt;   // after so many of them it is named again; -1: never
    bool taken;
  };
  const Case cases[] = {
      {"named by the latest answer", 0, -1, true},
      {"named by an earlier answer only", 1, -1, true},
      {"63 other servers named since", 63, -1, true},
      {"64 other servers named since", 64, -1, false},
      {"named again after 10 of 70 others", 70, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    client_->KeepIndexServerHosts({inet_addr("127.0.0.7")});
    std::vector<uint32_t> answer;
    for (int i = 0; i < c.namedSince; ++i) {
      if (i == c.namedAgainAt) answer.push_back(inet_addr("127.0.0.7"));
      answer.push_back(htonl(0x0A010001u + i));  // 10.1.0.1 upward
      if (answer.size() >= 10 || i + 1 == c.namedSince) {
        client_->KeepIndexServerHosts(answer);
        answer.clear();
      }
    }
    Deliver(earlier, Introduction("ContactReq", "carol", "10.7.0.4", stranger_));
    EXPECT_EQ(Peer("carol") != nullptr, c.taken);
  }
}

TEST_F(IntroductionTest, IntroduceNakNoSuchUserRemovesThePeer) {
  struct Case {
    const char* key;
    const char* reason;
    const char* kind;
    bool removed;
  };
  const Case cases[] = {
      {"10.7.0.3", "No Such User", "0", true}, {"bob", "no such user", "1", true},
      {"bob", "NO SUCH USER", "x", true},      {"10.7.0.3", "busy", "0", false},
      {"bob", "no such user", "0", false},  // by IP, and no record has that address
      {"bob", "no such user", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "/" + c.reason + "/" + c.kind);
    LogIn();
    AddPeer("bob", "10.7.0.3", peer_);
    Deliver(server_, {"IntroduceNak", c.key, c.reason, c.kind});
    EXPECT_EQ(Peer("bob") == nullptr, c.removed);
  }
}

// ---- Hello

TEST_F(IntroductionTest, HelloAnswers) {
  // Every Hello below comes from peer_ (127.0.0.1) and lists the LAN socket
  // as the sender's local address.
  enum class Recorded {
    kNone,
    kWithThisList,
    kWithAnotherList,
    kWithoutList,
    kOtherUserHoldsTheIP,
    kElsewhere,     // introduced at another IP: no server vouched for peer_
    kGreetedFirst,  // recorded from an earlier greeting of peer_'s
    kHere,          // introduced at peer_ itself, with this list
  };
  struct Case {
    const char* what;
    bool loggedIn;
    Recorded before;
    int recordStatus;
    const char* lanProbe;
    const char* reply;
    bool recordAfter;
    int statusAfter;
    bool follows;  // the record's send address becomes peer_'s
    // Hellos the sender gets: greetings (reply flag 0) and answers (1), and
    // the answers' type.
    size_t greetings;
    size_t answers;
    char answerType;
    size_t lanProbes;  // Hellos to the listed LAN address
  };
  const Recorded kNone = Recorded::kNone, kThis = Recorded::kWithThisList, kOther = Recorded::kWithAnotherList,
                 kNoList = Recorded::kWithoutList;
  const char R = CMessageSock::RELIABLE_MSG, U = CMessageSock::UNRELIABLE_MSG;
  const Case cases[] = {
      {"unknown before login: answered once, not recorded", false, kNone, 0, "0", "0", false, -1, false, 0, 1, U, 0},
      {"unknown after login: recorded as a greeter, answered once, neither greeted nor its list probed", true,
       kNone, 0, "0", "0", true, NODE_STATUS_INIT, true, 0, 1, U, 0},
      {"known, not yet reachable: its introduced list is probed", true, kThis, NODE_STATUS_INIT, "0", "0", true,
       CAN_BE_REACHED, true, 1, 1, R, 1},
      {"known, introduced with another list: the Hello's is not probed", true, kOther, NODE_STATUS_INIT, "0", "0",
       true, CAN_BE_REACHED, true, 1, 1, R, 0},
      {"known, introduced without a list", true, kNoList, NODE_STATUS_INIT, "0", "0", true, CAN_BE_REACHED, true, 1,
       1, R, 0},
      {"known after a send failure", true, kThis, NODE_SEND_FAILED, "0", "0", true, CAN_BE_REACHED, true, 1, 1, R, 1},
      {"known and reachable at another port of the IP: not moved, not answered", true, kThis, CAN_BE_REACHED, "0",
       "0", true, CAN_BE_REACHED, false, 0, 0, R, 0},
      {"known and reachable, greeting from its send address: answered once, nothing changes", true,
       Recorded::kHere, CAN_BE_REACHED, "0", "0", true, CAN_BE_REACHED, true, 0, 1, U, 0},
      {"known and reachable, a reply from its send address: not answered", true, Recorded::kHere, CAN_BE_REACHED,
       "1", "1", true, CAN_BE_REACHED, true, 0, 0, U, 0},
      {"a reply is never answered", true, kThis, NODE_STATUS_INIT, "1", "1", true, CAN_BE_REACHED, true, 1, 0, R, 1},
      {"unknown, claiming another user's virtual IP: answered once, not recorded", true,
       Recorded::kOtherUserHoldsTheIP, 0, "0", "0", false, -1, false, 0, 1, U, 0},
      {"known, from an address no server vouched for: answered once, nothing changes", true, Recorded::kElsewhere,
       NODE_STATUS_INIT, "0", "0", true, NODE_STATUS_INIT, false, 0, 1, U, 0},
      {"a greeter greeting again: answered once, still no path", true, Recorded::kGreetedFirst, NODE_STATUS_INIT,
       "0", "0", true, NODE_STATUS_INIT, true, 0, 1, U, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loggedIn)
      LogIn("enable_encrypt=1\n");
    else
      Start("enable_encrypt=1\n");
    if (c.before == Recorded::kOtherUserHoldsTheIP) {
      AddPeer("carol", "10.7.0.3", server_, NODE_STATUS_INIT);
    } else if (c.before == Recorded::kElsewhere) {
      AddPeer("bob", "10.7.0.3", lan_, NODE_STATUS_INIT);
    } else if (c.before == Recorded::kGreetedFirst) {
      Deliver(peer_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
      ASSERT_NE(Peer("bob"), nullptr);
      Messages(peer_);
    } else if (c.before == Recorded::kHere) {
      AddPeer("bob", "10.7.0.3", peer_, c.recordStatus);
      VouchLanList("bob", LanList());
    } else if (c.before != kNone) {
      AddPeer("bob", "10.7.0.3", server_, c.recordStatus);  // an old address, another port of the same IP
      VouchLanList("bob", c.before == kThis ? LanList() : c.before == kOther ? "9,127.0.0.6," : "");
    }
    const uint16_t portBefore = Peer("bob") != nullptr ? Peer("bob")->m_PublicPort : 0;
    Deliver(peer_, {"Hello", "Bob", "10.7.0.3", c.lanProbe, "isp9", c.reply, "3.4.0", LanList(), "127.0.0.1:7"});
    StunNode* bob = Peer("bob");
    ASSERT_EQ(bob != nullptr, c.recordAfter);
    if (bob != nullptr) {
      EXPECT_EQ(bob->status, c.statusAfter);
      EXPECT_EQ(bob->m_PublicPort, c.follows ? peer_.port() : portBefore);
      if (c.before == kNone || c.before == Recorded::kGreetedFirst) {
        // Greeting first earns no key pair, nor a path test, until a server
        // introduces the peer; nor is it a route to the address it claims.
        EXPECT_TRUE(bob->m_bGreetedFirst);
        EXPECT_EQ(bob->pCrypt, nullptr);
        std::lock_guard<std::mutex> lock(client_->m_Mutex);
        EXPECT_EQ(client_->FindPathMap("bob"), nullptr);
        EXPECT_EQ(client_->findDstIPInStunNodeMap("10.7.0.3"), nullptr);
      }
    }
    if (c.before == Recorded::kOtherUserHoldsTheIP) {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      ASSERT_NE(client_->findDstIPInStunNodeMap("10.7.0.3"), nullptr);
      EXPECT_EQ(client_->findDstIPInStunNodeMap("10.7.0.3")->m_UserName, "carol");
    }
    size_t greetings = 0, answers = 0;
    for (const Message& m : Messages(peer_, "Hello")) {
      ASSERT_EQ(m.fields.size(), 9u);
      (m.fields[5] == "1" ? answers : greetings)++;
      if (m.fields[5] == "1") {
        EXPECT_EQ(m.fields[3], c.lanProbe);  // an answer echoes the probe flag
        EXPECT_EQ(m.type, c.answerType);
      }
    }
    EXPECT_EQ(greetings, c.greetings);
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(Messages(lan_, "Hello").size(), c.lanProbes);
  }
}

TEST_F(IntroductionTest, AGreetingThatCrossesThePeersIntroductionIsAnsweredAtOnce) {
  // bob asked the server for us after our public address changed. Our
  // greetings, sent on the ContactReq, reach him before his IntroduceAck
  // does: his record still names our old address, so he answers them as a
  // stranger's, once, and that answer makes our record of him reachable.
  // The IntroduceAck then has him greet us at the address the server
  // vouched, and his record of us is not reachable until a Hello of ours
  // reaches him there: he must get one in answer, not only once our peer
  // sweep greets him (up to heartBeatToPeersTxInterval and a heartbeat check
  // later), while his frames go through the server.
  LogIn();
  Deliver(server_, Introduction("ContactReq", "bob", "10.7.0.3", peer_));
  ASSERT_FALSE(Messages(peer_, "Hello").empty());
  Deliver(peer_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "1", "3.4.0", "", "127.0.0.1:7"});
  ASSERT_EQ(Peer("bob")->status, CAN_BE_REACHED);
  Messages(peer_);

  // One answer, and nothing else: the record stays as it is.
  Deliver(peer_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", "127.0.0.1:7"});
  std::vector<Message> got = Messages(peer_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, CMessageSock::UNRELIABLE_MSG);
  EXPECT_EQ(got[0].fields, OwnHello("0", "1"));
  EXPECT_EQ(Peer("bob")->status, CAN_BE_REACHED);
  EXPECT_EQ(Peer("bob")->m_PublicPort, peer_.port());
}

TEST_F(IntroductionTest, AGreetingFromAnyoneCostsOneDatagram) {
  // A Hello's source may be forged: whoever it names gets one datagram back
  // for one greeting, and nothing more later (no resend, no greeting of its
  // own, no path test, no goodbye), however the greeting is addressed.
  struct Case {
    const char* what;
    const char* user;
    bool bobIntroducedElsewhere;
  };
  const Case cases[] = {
      {"a made-up user", "mallory", false},
      {"a peer's name, from an address no server vouched for it", "bob", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    if (c.bobIntroducedElsewhere) AddPeer("bob", "10.7.0.3", lan_, NODE_STATUS_INIT);
    stranger_.SendTo(ClientPort(),
                     mstest::Frame(0, 'U', peertest::Text({"Hello", c.user, "10.7.0.7", "1", "0", "0", "3.4.0",
                                                           LanList(), ServerText()})));
    DispatchPending();
    size_t datagrams = 0;
    for (int second = 0; second < 60; ++second) {
      datagrams += stranger_.Drain().size();  // never acknowledged
      Advance(1000);
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->m_pMSGSock->ReTransmitReliableMsg();
    }
    datagrams += stranger_.Drain().size();
    EXPECT_EQ(datagrams, 1u);
    EXPECT_TRUE(Messages(lan_).empty());
    // Nor does the greeter get a goodbye when the client goes.
    client_.reset();
    EXPECT_TRUE(stranger_.Drain().empty());
  }
}

TEST_F(IntroductionTest, HellosFromOutsideTheVirtualLanOrFromOneselfAreIgnored) {
  LogIn();
  Deliver(peer_, {"Hello", "bob", "10.8.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  Deliver(peer_, {"Hello", "usr", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  Deliver(peer_, {"Hello", "USR", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});  // names have no case
  EXPECT_EQ(Peer("bob"), nullptr);
  EXPECT_EQ(Peer("usr"), nullptr);
  EXPECT_TRUE(Messages(peer_).empty());
}

TEST_F(IntroductionTest, AHelloMovesARecordThatIsNotReachableAndOnlyThereMarksItReachable) {
  // bob was introduced at another port of peer_'s IP (his NAT has mapped him
  // anew since); his Hello now comes from peer_.
  struct Case {
    const char* what;
    int status;
    bool keyAgreed;
    bool moves;
  };
  const Case cases[] = {
      {"new", NODE_STATUS_INIT, false, true},
      {"failed", NODE_SEND_FAILED, false, true},
      {"failed, its key agreed", NODE_SEND_FAILED, true, true},
      {"reachable: the path is open already", CAN_BE_REACHED, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    mstest::RawSocket old(peer_.ip().c_str());
    StunNode* bob = AddPeer("bob", "10.7.0.3", old, c.status);
    if (c.keyAgreed) {
      bob->pCrypt = new CCryptogram(0);
      bob->pCrypt->m_iState = 1;
      bob->pCrypt->m_bPeerEncrypts = true;
    }
    Deliver(peer_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
    const mstest::RawSocket& sendsTo = c.moves ? peer_ : old;
    EXPECT_EQ(bob->m_PublicPort, sendsTo.port());
    EXPECT_EQ(bob->status, CAN_BE_REACHED);
    size_t replies = 0;
    for (const Message& m : Messages(peer_, "Hello")) replies += m.fields[5] == "1" ? 1 : 0;
    EXPECT_EQ(replies, c.moves ? 1u : 0u);
  }
}

TEST_F(IntroductionTest, AHelloThatDoesNotMoveTheRecordLeavesItUnreachable) {
  // bob keeps the port his introduction gave him; a Hello from the second
  // line a server reported for him is his, but he is not there.
  LogIn();
  mstest::RawSocket alt(peer_.ip().c_str());
  StunNode* bob = AddPeer("bob", "10.7.0.3", alt, NODE_SEND_FAILED);
  bob->m_AltPort = alt.port();
  bob->m_Vouched.secondLineIP = inet_addr(stranger_.ip().c_str());
  Deliver(stranger_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  EXPECT_EQ(bob->status, NODE_SEND_FAILED);
  EXPECT_EQ(bob->m_PublicIP, alt.ip());
  std::vector<Message> answers = Messages(stranger_, "Hello");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type, 'U');  // one unreliable answer, as to anyone
  EXPECT_TRUE(Messages(server_, "IntroduceReqByName").empty());  // a vouched IP: nothing new to ask
}

TEST_F(IntroductionTest, APeerHeardFromANewIPIsAskedForEvenWhileMadeUpNamesSpentTheirBudget) {
  LogIn();
  StunNode* bob = AddPeer("bob", "10.7.0.3", peer_, NODE_SEND_FAILED);
  for (int i = 0; i < 3 * CStunClient::kDatagramAskBurst; ++i)
    DeliverRaw(stranger_, "STUN;000000000;D;made-up" + std::to_string(i) + ";P;3;abc;" + std::string(1, '\0'));
  EXPECT_EQ(Messages(server_, "IntroduceReqByName").size(), static_cast<size_t>(CStunClient::kDatagramAskBurst));
  Deliver(stranger_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  std::vector<Message> asked = Messages(server_, "IntroduceReqByName");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].fields[3], "bob");
  EXPECT_EQ(bob->status, NODE_SEND_FAILED);
}

TEST_F(IntroductionTest, APeerHeardFromAnIPNoServerVouchedForIsAskedForAtOnceWhileNotReachable) {
  // A new public IP of bob's, which his server sees: asked for at once
  // rather than when the re-introduction timer fires.
  for (int status : {NODE_STATUS_INIT, NODE_SEND_FAILED, CAN_BE_REACHED}) {
    SCOPED_TRACE(status);
    LogIn();
    StunNode* bob = AddPeer("bob", "10.7.0.3", peer_, status);
    Deliver(stranger_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
    EXPECT_EQ(bob->m_PublicIP, peer_.ip());  // the record stays until the server says otherwise
    EXPECT_EQ(bob->status, status);
    std::vector<Message> asked = Messages(server_, "IntroduceReqByName");
    ASSERT_EQ(asked.size(), status == CAN_BE_REACHED ? 0u : 1u);
    if (!asked.empty()) EXPECT_EQ(asked[0].fields[3], "bob");

    // The request is pending: more greetings ask nothing more.
    Deliver(stranger_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
    EXPECT_TRUE(Messages(server_, "IntroduceReqByName").empty());
  }
}

TEST_F(IntroductionTest, ALanProbesAnswerCountsOnlyWhereThePeerCanShareOurLan) {
  // bob's public address is bobAt; his introduction listed peer_'s address
  // (127.0.0.1, which counts as private) as his LAN address. Private ranges
  // repeat from LAN to LAN: unless one of our public IPs in effect is his (or
  // his second line), whoever holds that address on our LAN is not bob.
  // Once our own server sees us at another IP, the IPs of before are no
  // longer ours (a laptop that moved to another network).
  mstest::RawSocket bobAt("127.0.0.2");
  const std::string bobsIP = bobAt.ip();
  const std::string bobsSecondLine = "198.51.100.7";
  struct Case {
    const char* what;
    const char* config;
    // What servers reported of us after the login (which reports 192.0.2.200).
    std::vector<std::vector<std::string>> reports;
    bool sharesLan;
  };
  const Case cases[] = {
      {"our public IP is another", "", {}, false},
      {"a login result reported his IP", "", {{"AuthResult", bobsIP}}, true},
      {"a login result reported his IP, then ours changed", "",
       {{"AuthResult", bobsIP}, {"AuthResult", "192.0.2.201"}}, false},
      {"an address update under a mapped port", "MappingPort=4000\n", {{"UpdateYourIPPort", bobsIP}}, true},
      {"an address update under a mapped port, then another", "MappingPort=4000\n",
       {{"UpdateYourIPPort", bobsIP}, {"UpdateYourIPPort", "192.0.2.201"}}, false},
      {"a server's round-trip answer: a second line of ours", "", {{"NetRTTTestAck", bobsIP}}, true},
      {"a server's round-trip answer, then ours changed", "MappingPort=4000\n",
       {{"NetRTTTestAck", bobsIP}, {"UpdateYourIPPort", "192.0.2.201"}}, false},
      {"the own server reports again what it reported", "",
       {{"NetRTTTestAck", bobsIP}, {"AuthResult", "192.0.2.200"}}, true},
      {"his second line is ours", "", {{"AuthResult", bobsSecondLine}}, true},
      {"a round-trip answer naming no address", "", {{"NetRTTTestAck", ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn(c.config);
    client_->SetMyExtIPPort("192.0.2.200", "4000");
    StunNode* bob = AddPeer("bob", "10.7.0.3", bobAt, NODE_STATUS_INIT);
    bob->m_Vouched.secondLineIP = inet_addr(bobsSecondLine.c_str());
    VouchLanList("bob", std::to_string(peer_.port()) + "," + peer_.ip() + ",");
    for (const std::vector<std::string>& r : c.reports) {
      if (r[0] == "AuthResult") {
        std::lock_guard<std::mutex> lock(client_->m_Mutex);
        client_->SetMyExtIPPort(r[1].c_str(), "4000");
      } else if (r[0] == "UpdateYourIPPort") {
        Deliver(server_, {"UpdateYourIPPort", "grp", "usr", r[1], "4000"});
      } else {
        Deliver(server_, {"NetRTTTestAck", "x", "1", "127.0.0.1:19000", r[1].empty() ? "" : r[1] + ":4000"});
      }
    }
    bob = Peer("bob");
    ASSERT_NE(bob, nullptr);  // an update under a mapped port drops no peer
    Deliver(peer_, {"Hello", "bob", "10.7.0.3", "1", "isp9", "1", "3.4.0", "", ""});
    EXPECT_EQ(bob->m_iSameLan, c.sharesLan ? 1 : 0);
    EXPECT_EQ(bob->status, c.sharesLan ? CAN_BE_REACHED : NODE_STATUS_INIT);
    EXPECT_EQ(bob->m_PublicIP, c.sharesLan ? peer_.ip() : bobAt.ip());
  }
}

TEST_F(IntroductionTest, AGreeterLivesAMinuteUnlessIntroduced) {
  LogIn();
  Deliver(stranger_, {"Hello", "dave", "10.7.0.6", "0", "isp9", "0", "3.4.0", "", ""});
  Deliver(stranger_, {"Hello", "erin", "10.7.0.7", "0", "isp9", "0", "3.4.0", "", ""});
  ASSERT_NE(Peer("dave"), nullptr);
  Deliver(server_, Introduction("IntroduceAck", "erin", "10.7.0.7", peer_));
  // Greetings under its name keep nothing alive.
  for (int s = 0; s < CStunClient::kGreetFirstLifeSeconds; s += 10) {
    Advance(10000);
    Deliver(stranger_, {"Hello", "dave", "10.7.0.6", "0", "isp9", "0", "3.4.0", "", ""});
  }
  Advance(10000);
  EXPECT_EQ(Peer("dave"), nullptr);
  EXPECT_NE(Peer("erin"), nullptr);
}

TEST_F(IntroductionTest, AnsweredLanProbeFromAPrivateAddressMarksTheSameLan) {
  struct Case {
    const char* lanProbe;
    const char* reply;
    int sameLan;
  };
  const Case cases[] = {{"1", "1", 1}, {"1", "0", 0}, {"0", "1", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lanProbe) + c.reply);
    LogIn();
    AddPeer("bob", "10.7.0.3", peer_, NODE_STATUS_INIT);
    Deliver(peer_, {"Hello", "bob", "10.7.0.3", c.lanProbe, "isp9", c.reply, "3.4.0", "", ""});
    ASSERT_NE(Peer("bob"), nullptr);
    EXPECT_EQ(Peer("bob")->m_iSameLan, c.sameLan);  // 127.0.0.1 counts as private
  }
}

TEST_F(IntroductionTest, PeerWithAnAlternativePortKeepsItsAddressAndIsAnsweredThere) {
  LogIn();
  mstest::RawSocket alt;
  StunNode* bob = AddPeer("bob", "10.7.0.3", alt, NODE_STATUS_INIT);
  bob->m_AltPort = alt.port();
  Deliver(peer_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  EXPECT_EQ(Peer("bob")->m_PublicPort, alt.port());
  std::vector<Message> answers = Messages(alt, "Hello");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].fields[5], "1");
}

TEST_F(IntroductionTest, PeersGreetingFirstAreFewAndRareAndHoldNoKeyUntilIntroduced) {
  LogIn("enable_encrypt=1\n");
  auto greet = [&](int i) {
    Deliver(stranger_, {"Hello", "u" + std::to_string(i), "10.7.0." + std::to_string(10 + i), "0", "isp9", "0",
                        "3.4.0", "", ""});
  };
  auto greeters = [&] {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    size_t n = 0;
    for (const auto& entry : *client_->m_pStunNodes) {
      EXPECT_EQ(entry.second->pCrypt, nullptr) << entry.first;
      n += entry.second->m_bGreetedFirst ? 1 : 0;
    }
    return n;
  };
  testsupport::LogCapture log;
  int next = 0;
  for (; next < 3 * CStunClient::kGreetFirstBurst; ++next) greet(next);
  EXPECT_EQ(greeters(), static_cast<size_t>(CStunClient::kGreetFirstBurst));  // a burst, then no more

  // One more each period, up to the bound, and not one beyond it.
  Advance(CStunClient::kGreetFirstRefillMs - 1);
  greet(next++);
  EXPECT_EQ(greeters(), static_cast<size_t>(CStunClient::kGreetFirstBurst));
  // 30 periods: well past the bound, within a minute of the first refusal.
  for (int round = 0; round < 30; ++round) {
    Advance(CStunClient::kGreetFirstRefillMs);
    greet(next++);
  }
  EXPECT_EQ(greeters(), CStunClient::kMaxGreetFirstRecords);
  EXPECT_EQ(PeerCount(), CStunClient::kMaxGreetFirstRecords);
  // A flood from one sender is one line a minute, whatever made it fail.
  const std::string from = "Refused Hello from " + stranger_.ip() + ":" + std::to_string(stranger_.port()) + ": ";
  size_t lines = 0;
  for (const std::string& text : log.Texts()) lines += text.rfind(from, 0) == 0 ? 1 : 0;
  EXPECT_EQ(lines, 1u) << log.All();
  EXPECT_EQ(log.Count(from + "peers greet first too often\n"), 1) << log.All();

  // Introduced by the server, a greeter becomes a peer like any other: with
  // its key pair, and no longer counted among the greeters.
  Deliver(server_, Introduction("IntroduceAck", "u0", "10.7.0.10", stranger_));
  ASSERT_NE(Peer("u0"), nullptr);
  EXPECT_FALSE(Peer("u0")->m_bGreetedFirst);
  EXPECT_NE(Peer("u0")->pCrypt, nullptr);
  Advance(RefusalLog::kWindowMs);
  greet(next);
  EXPECT_NE(Peer(("u" + std::to_string(next)).c_str()), nullptr);
}

TEST_F(IntroductionTest, GreetingsFromManyMadeUpUsersStopAtTheTableLimit) {
  LogIn();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    for (size_t i = 0; i < CStunClient::kMaxPeerRecords; ++i)
      client_->m_pStunNodes->AddStunNode(
          new StunNode(("u" + std::to_string(i)).c_str(), "", "127.0.0.1", 9, "", "", 100, 0, nullptr, nullptr, 0));
  }
  Deliver(peer_, {"Hello", "mallory", "10.7.0.66", "0", "isp9", "0", "3.4.0", "", ""});
  EXPECT_EQ(Peer("mallory"), nullptr);
  EXPECT_EQ(PeerCount(), CStunClient::kMaxPeerRecords);
}

}  // namespace

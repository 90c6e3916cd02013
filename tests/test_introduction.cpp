// Peer introduction, contact and hello, driven through a real client: the
// requests it sends its server, what IntroduceAck, IntroduceNak and ContactReq
// make of the peer table, the Hellos and LAN probes that follow, the answers
// to received Hellos, the "vx_ddns" peer limit and the bounds on what a
// sender can make the client keep.
#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCryptogram.h"
#include "PeerClientFixture.h"

namespace {

using peertest::Message;
using peertest::PeerClientTest;

class IntroductionTest : public PeerClientTest {
 protected:
  void Ask(const std::string& key, int byName) {
    ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
    client_->AskServerIntroductPeer(key, byName);
  }

  // IntroduceAck (or ContactReq) fields for a peer reachable at `at`.
  std::vector<std::string> Introduction(const char* name, const std::string& user, const std::string& vip,
                                        const mstest::RawSocket& at, const std::string& list = "",
                                        const std::string& crypt = "nocrypt", const std::string& alt = "") {
    return {name, user, vip, "127.0.0.1", std::to_string(at.port()), list, "isp9", "127.0.0.1:7", crypt, "3.4.0",
            alt};
  }

  // The Hello fields this client sends with the given flags.
  std::vector<std::string> OwnHello(const char* lanProbe, const char* reply, const std::string& isp = "0") {
    return {"Hello", "usr", peertest::kOwnIP, lanProbe, isp, reply, "3.4.0", "", ServerText()};
  }

  size_t PeerCount() {
    ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
    return client_->m_pStunNodes->size();
  }

  mstest::RawSocket peer_;
  mstest::RawSocket lan_;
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
  ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
  EXPECT_TRUE(client_->IntroduceReqMap.empty());  // a later login may ask at once
}

TEST_F(IntroductionTest, PendingRequestsAreBoundedAndOldOnesMakeRoom) {
  LogIn();
  ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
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
  const std::string list = std::to_string(lan_.port()) + ",127.0.0.1,";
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
      {"", "", false, 0},           {"0", "$,127.0.0.1,", false, 1}, {"ALT", "$,127.0.0.1,", true, 1},
      {"", ",127.0.0.1,", false, 0},  // no port first: no probe
      {"", "$,127.0.0.1", false, 0},  // unterminated: not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.alt) + " / " + c.list);
    LogIn();
    mstest::RawSocket altSocket;
    std::string alt = c.alt;
    if (alt == "ALT") alt = std::to_string(altSocket.port());
    std::string list = c.list;
    if (!list.empty() && list[0] == '$') list.replace(0, 1, std::to_string(lan_.port()));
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
  std::string list = std::to_string(lan_.port()) + ",";
  for (int i = 0; i < 20; ++i) list += "127.0.0.1,";
  Deliver(server_, Introduction("IntroduceAck", "bob", "10.7.0.3", peer_, list));
  EXPECT_EQ(Messages(lan_).size(), static_cast<size_t>(CStunClient::kMaxLanProbes));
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
  const std::string list = std::to_string(lan_.port()) + ",127.0.0.1,";
  Deliver(server_, Introduction("ContactReq", "Bob", "10.7.0.3", peer_, list));
  EXPECT_EQ(Peer("bob"), nullptr);  // the name keeps its case here
  ASSERT_NE(Peer("Bob"), nullptr);
  EXPECT_EQ(Messages(lan_).size(), 1u);
  EXPECT_EQ(Messages(peer_, "Hello").size(), 1u);

  Deliver(server_, Introduction("ContactReq", "me", peertest::kOwnIP, peer_));
  EXPECT_EQ(Peer("me"), nullptr);
}

TEST_F(IntroductionTest, IntroductionsFromAnyoneButTheOwnServerChangeNothing) {
  // A stranger must not be able to point a peer's record (and key) elsewhere.
  mstest::RawSocket stranger;
  LogIn();
  StunNode* bob = AddPeer("bob", "10.7.0.3", peer_);
  const uint16_t port = bob->m_PublicPort;
  Deliver(stranger, Introduction("IntroduceAck", "bob", "10.7.0.3", stranger));
  Deliver(stranger, Introduction("ContactReq", "bob", "10.7.0.3", stranger));
  Deliver(stranger, Introduction("IntroduceAck", "carol", "10.7.0.4", stranger));
  Deliver(stranger, {"IntroduceNak", "bob", "no such user", "1"});
  ASSERT_NE(Peer("bob"), nullptr);
  EXPECT_EQ(Peer("bob")->m_PublicPort, port);
  EXPECT_EQ(Peer("carol"), nullptr);
  EXPECT_TRUE(Messages(stranger).empty());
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
  struct Case {
    const char* what;
    bool loggedIn;
    int recordStatus;  // -1: no record
    const char* lanProbe;
    const char* reply;
    bool recordAfter;
    int statusAfter;
    // Hellos the sender gets: greetings (reply flag 0) and answers (1).
    size_t greetings;
    size_t answers;
  };
  const Case cases[] = {
      {"unknown before login: answered, not recorded", false, -1, "0", "0", false, -1, 0, 1},
      {"unknown after login: recorded and answered", true, -1, "0", "0", true, NODE_STATUS_INIT, 1, 1},
      {"known, not yet reachable", true, NODE_STATUS_INIT, "0", "0", true, CAN_BE_REACHED, 1, 1},
      {"known after a send failure", true, NODE_SEND_FAILED, "0", "0", true, CAN_BE_REACHED, 1, 1},
      {"known and reachable: not answered", true, CAN_BE_REACHED, "0", "0", true, CAN_BE_REACHED, 0, 0},
      {"a reply is never answered", true, NODE_STATUS_INIT, "1", "1", true, CAN_BE_REACHED, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.loggedIn)
      LogIn();
    else
      Start();
    if (c.recordStatus >= 0) AddPeer("bob", "10.7.0.3", server_, c.recordStatus);  // an old address
    Deliver(peer_, {"Hello", "Bob", "10.7.0.3", c.lanProbe, "isp9", c.reply, "3.4.0", "", "127.0.0.1:7"});
    StunNode* bob = Peer("bob");
    ASSERT_EQ(bob != nullptr, c.recordAfter);
    if (bob != nullptr) {
      EXPECT_EQ(bob->status, c.statusAfter);
      if (c.recordStatus != CAN_BE_REACHED) EXPECT_EQ(bob->m_PublicPort, peer_.port());  // follows the sender
    }
    size_t greetings = 0, answers = 0;
    for (const Message& m : Messages(peer_, "Hello")) {
      ASSERT_EQ(m.fields.size(), 9u);
      (m.fields[5] == "1" ? answers : greetings)++;
      if (m.fields[5] == "1") EXPECT_EQ(m.fields[3], c.lanProbe);  // an answer echoes the probe flag
    }
    EXPECT_EQ(greetings, c.greetings);
    EXPECT_EQ(answers, c.answers);
  }
}

TEST_F(IntroductionTest, HellosFromOutsideTheVirtualLanOrFromOneselfAreIgnored) {
  LogIn();
  Deliver(peer_, {"Hello", "bob", "10.8.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  Deliver(peer_, {"Hello", "usr", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  EXPECT_EQ(Peer("bob"), nullptr);
  EXPECT_EQ(Peer("usr"), nullptr);
  EXPECT_TRUE(Messages(peer_).empty());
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

TEST_F(IntroductionTest, GreetingsFromManyMadeUpUsersStopAtTheTableLimit) {
  LogIn();
  {
    ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
    for (size_t i = 0; i < CStunClient::kMaxPeerRecords; ++i)
      client_->m_pStunNodes->AddStunNode(
          new StunNode(("u" + std::to_string(i)).c_str(), "", "127.0.0.1", 9, "", "", 100, 0, nullptr, nullptr, 0));
  }
  Deliver(peer_, {"Hello", "mallory", "10.7.0.66", "0", "isp9", "0", "3.4.0", "", ""});
  EXPECT_EQ(Peer("mallory"), nullptr);
  EXPECT_EQ(PeerCount(), CStunClient::kMaxPeerRecords);
}

}  // namespace

// What a datagram under a peer's name may change, by where it comes from.
//
// One table: forged sources (a host behind the peer's NAT on another port of
// its IP, the same for a peer with an alternative port, a stranger) beside
// the peer's own address and a server that relays for it, against each
// message that could move the peer's record or its key: a greeting, a reply
// Hello, an "E" packet that cannot be read, a plain "P" packet, each
// CryptPara form, weak and malformed values. The peer's record is reachable
// at its introduced address and holds a key agreed with it, and the peer is
// known to encrypt: the state a forger would want to take over. Then the
// laptop case: our public IP changes, and a host of our new LAN answers at a
// private address that the peer's introduction lists.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CCryptogram.h"
#include "Clock.h"
#include "ScriptedPeerFixture.h"
#include "StunNode.h"

namespace {

using namespace scriptedpeer;

enum From { kThePeer, kNeighbour, kStranger, kServer };
const char* const kFromNames[] = {"the peer's own address", "another port of the peer's IP", "a stranger",
                                  "the server, relaying"};

// What the datagram did.
struct Outcome {
  bool keyChanged = false;
  bool peerEncrypts = true;  // its plain frames are still refused
  size_t parasDirect = 0;    // CryptParas sent straight to the peer
  size_t parasViaServer = 0;
  size_t framesWritten = 0;  // to the TAP device
  bool moved = false;        // the send address moved
};

class ForgedSourcesTest : public ScriptedPeerTest {
 protected:
  // `user` (abe: this client is the boss; zed: zed is) recorded as his
  // introduction made him, reachable, with an agreed key, known to encrypt;
  // `altPort`: introduced with an alternative port (his own).
  StunNode* Agreed(const char* user, bool altPort) {
    const bool boss = user[0] == 'a';
    at_ = boss ? &abeAt_ : &zedAt_;
    vip_ = boss ? "10.7.0.5" : "10.7.0.9";
    CCryptogram* own = new CCryptogram(1);
    if (boss) {
      far_.reset(AgreeWith(own));
    } else {
      // zed is the boss: his values, adopted here.
      far_.reset(new CCryptogram(1));
      const Texts z(far_.get());
      own->setEncryptParameters(z.p.c_str(), z.g.c_str(), z.pub.c_str());
      far_->setEncryptParameters(nullptr, nullptr, Texts(own).pub.c_str());
    }
    StunNode* peer = CryptPeer(user, vip_.c_str(), *at_, own, CAN_BE_REACHED);
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    own->m_bPeerEncrypts = true;
    if (altPort) peer->m_AltPort = at_->port();
    return peer;
  }

  // A data packet under `user`'s name: `kind` "E" encrypted with `with`, or
  // "P"; the frame comes from the peer's virtual address.
  std::string DataPacket(const std::string& user, char kind, CCryptogram* with) const {
    const std::string frame = FrameBetween(vip_, peertest::kOwnIP, 64);
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    if (kind == 'E') {
      buf.push_begin(with->m_KeyCheck[1]);
      buf.push_begin(with->m_KeyCheck[0]);
      with->EncryptMsg(&buf);
    }
    return std::string(kDataHead) + user + ";" + kind + ";64;" + mstest::DataOf(buf) + ";" + std::string(1, '\0');
  }

  const mstest::RawSocket* at_ = nullptr;
  std::string vip_;
  std::unique_ptr<CCryptogram> far_;  // the peer's side of the agreed key
};

TEST_F(ForgedSourcesTest, WhatEachMessageMayChangeFromWhereItComes) {
  // Placeholders in CryptPara fields: {p} {g} {pub} this side's values, {far}
  // the peer's key as agreed; {np} {ng} {npub} new values a boss proposes,
  // {nkey} a new key of the other side.
  struct Case {
    const char* what;
    const char* peer;
    bool altPort;
    From from;
    // A message text, or a data packet "E" (one this side cannot read) or "P".
    std::vector<std::string> message;
    Outcome expected;
  };
  const Outcome kNothing;
  auto answered = [](size_t direct, size_t viaServer, bool keyChanged = false) {
    Outcome o;
    o.parasDirect = direct;
    o.parasViaServer = viaServer;
    o.keyChanged = keyChanged;
    return o;
  };
  const std::vector<std::string> kHello = {"Hello", "{user}", "{vip}", "0", "isp", "0", "3.4.0", "", ""};
  const std::vector<std::string> kReplyHello = {"Hello", "{user}", "{vip}", "1", "isp", "1", "3.4.0", "", ""};
  const std::vector<std::string> kUnreadable = {"E"};
  const std::vector<std::string> kPlain = {"P"};
  const std::vector<std::string> kLaunch = {"CryptPara", "grp", "{user}", "usr", "{vip}", "128"};
  auto para = [&](std::vector<std::string> hex) {
    std::vector<std::string> m = kLaunch;
    m.insert(m.end(), hex.begin(), hex.end());
    return m;
  };
  const std::vector<std::string> kRequest = para({"{np}", "{ng}", "{npub}"});
  const std::vector<std::string> kReply = para({"{p}", "{g}", "{nkey}", "{pub}"});
  const std::vector<std::string> kStrangeConfirmation = para({"{np}", "{ng}", "{npub}", "{pub}"});
  const std::vector<std::string> kWeakRequest = para({"9", "3", "2"});
  const std::vector<std::string> kMalformed = para({"{np}", "xyz", "{npub}"});

  const Case cases[] = {
      // A greeting changes nothing at a reachable record, wherever it comes
      // from; a forger's is answered once, unreliably (no CryptPara).
      {"greeting", "zed", false, kNeighbour, kHello, kNothing},
      {"greeting", "zed", false, kStranger, kHello, kNothing},
      {"reply Hello", "zed", false, kNeighbour, kReplyHello, kNothing},
      {"reply Hello", "zed", false, kStranger, kReplyHello, kNothing},
      // An "E" packet this side cannot read: the two agree anew, the way it
      // came from the peer's own address or a server; through the server
      // from another port of the peer's IP (its NAT may have mapped it
      // anew, and only the server knows where); from a stranger, not at all.
      {"unreadable E", "abe", false, kThePeer, kUnreadable, answered(1, 0)},
      {"unreadable E", "abe", false, kServer, kUnreadable, answered(0, 1)},
      {"unreadable E", "abe", false, kNeighbour, kUnreadable, answered(0, 1)},
      {"unreadable E", "zed", false, kNeighbour, kUnreadable, answered(0, 1)},
      {"unreadable E", "abe", true, kNeighbour, kUnreadable, answered(0, 1)},
      {"unreadable E", "abe", false, kStranger, kUnreadable, kNothing},
      // A peer that encrypts sends no plain frames.
      {"plain P", "zed", false, kThePeer, kPlain, kNothing},
      {"plain P", "zed", false, kNeighbour, kPlain, kNothing},
      {"plain P", "zed", false, kStranger, kPlain, kNothing},
      // The boss answers a launch with the values it holds.
      {"launch", "abe", false, kThePeer, kLaunch, answered(1, 0)},
      {"launch", "abe", false, kServer, kLaunch, answered(0, 1)},
      {"launch", "abe", false, kNeighbour, kLaunch, kNothing},
      {"launch", "abe", true, kNeighbour, kLaunch, answered(0, 1)},
      {"launch", "abe", false, kStranger, kLaunch, kNothing},
      // A request with new values: adopted, and the key changes, only from
      // the peer's own address or through a server.
      {"request", "zed", false, kThePeer, kRequest, answered(1, 0, true)},
      {"request", "zed", false, kServer, kRequest, answered(0, 1, true)},
      {"request", "zed", false, kNeighbour, kRequest, kNothing},
      {"request", "zed", true, kNeighbour, kRequest, answered(0, 1)},
      {"request", "zed", false, kStranger, kRequest, kNothing},
      // A reply to the boss's current values with another key.
      {"reply", "abe", false, kThePeer, kReply, answered(1, 0, true)},
      {"reply", "abe", false, kServer, kReply, answered(0, 1, true)},
      {"reply", "abe", false, kNeighbour, kReply, kNothing},
      {"reply", "abe", true, kNeighbour, kReply, answered(0, 1)},
      {"reply", "abe", false, kStranger, kReply, kNothing},
      // A confirmation of values not held: the other side asks anew.
      {"confirmation", "zed", false, kThePeer, kStrangeConfirmation, answered(1, 0)},
      {"confirmation", "zed", false, kNeighbour, kStrangeConfirmation, kNothing},
      {"confirmation", "zed", true, kNeighbour, kStrangeConfirmation, answered(0, 1)},
      // Values no key can be derived from change nothing, from anyone.
      {"weak request", "zed", false, kThePeer, kWeakRequest, kNothing},
      {"weak request", "zed", false, kServer, kWeakRequest, kNothing},
      {"weak request", "zed", true, kNeighbour, kWeakRequest, answered(0, 1)},
      {"malformed request", "zed", false, kThePeer, kMalformed, kNothing},
      {"malformed request", "zed", false, kServer, kMalformed, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " to " + c.peer + (c.altPort ? " (alternative port)" : "") + " from " +
                 kFromNames[c.from]);
    StunNode* peer = Agreed(c.peer, c.altPort);
    CCryptogram* before = peer->pCrypt;
    const Texts own(before);
    CCryptogram boss(1), other(0);
    const Texts fresh(&boss);
    other.setEncryptParameters(own.p.c_str(), own.g.c_str(), own.pub.c_str());
    const std::map<std::string, std::string> values = {
        {"{user}", c.peer},     {"{vip}", vip_},         {"{p}", own.p},       {"{g}", own.g},
        {"{pub}", own.pub},     {"{np}", fresh.p},       {"{ng}", fresh.g},    {"{npub}", fresh.pub},
        {"{nkey}", Texts(&other).pub}};
    mstest::RawSocket neighbour(at_->ip().c_str());
    mstest::RawSocket stranger("127.0.0.4");
    const mstest::RawSocket* senders[] = {at_, &neighbour, &stranger, &server_};
    // Each case in a pacing interval of its own.
    clock_.advanceMs(CStunClient::kAgreeAnewMinMs);

    if (c.message[0] == "E" || c.message[0] == "P") {
      CCryptogram stray(1);
      std::unique_ptr<CCryptogram> strayFar(AgreeWith(&stray));
      DeliverRaw(*senders[c.from], DataPacket(c.peer, c.message[0][0], &stray));
    } else {
      std::vector<std::string> fields;
      for (const std::string& f : c.message) fields.push_back(Expand(f, values));
      Deliver(*senders[c.from], fields);
    }

    Outcome got;
    got.parasDirect = Paras(*at_).size() + Paras(neighbour).size() + Paras(stranger).size();
    got.parasViaServer = Paras(server_).size();
    got.keyChanged = peer->pCrypt != before;
    got.peerEncrypts = peer->pCrypt->m_bPeerEncrypts;
    got.moved = peer->m_PublicIP != at_->ip() || peer->m_PublicPort != at_->port();
    got.framesWritten = client_->tapFrames.size();
    client_->tapFrames.clear();
    EXPECT_EQ(got.keyChanged, c.expected.keyChanged);
    EXPECT_TRUE(got.peerEncrypts);
    EXPECT_EQ(got.parasDirect, c.expected.parasDirect);
    EXPECT_EQ(got.parasViaServer, c.expected.parasViaServer);
    EXPECT_EQ(got.framesWritten, 0u);
    EXPECT_FALSE(got.moved);
    // A key that changed is agreed, and agreed with the sender's values.
    EXPECT_TRUE(peer->pCrypt->Agreed());
    if (got.keyChanged) EXPECT_TRUE(peer->pCrypt->HasKeyMaterial());
  }
}

// The answers to four-item CryptParas are paced for a peer, even to the
// peer's own address: a few per interval (messages that crossed settle at
// once), then none until the next. Here a confirmation of values not held,
// which makes the other side ask anew.
TEST_F(ForgedSourcesTest, AnswersToFourItemCryptParasArePaced) {
  StunNode* zed = Agreed("zed", false);
  const Texts own(zed->pCrypt);
  CCryptogram boss(1);
  const Texts fresh(&boss);
  const std::vector<std::string> confirmation = Para("zed", vip_, {fresh.p, fresh.g, fresh.pub, own.pub});
  clock_.advanceMs(CStunClient::kAgreeAnewMinMs);
  for (int i = 0; i < 10; ++i) Deliver(zedAt_, confirmation);
  EXPECT_EQ(Paras(zedAt_).size(), static_cast<size_t>(CStunClient::kFourItemAnswersPerInterval));
  clock_.advanceMs(CStunClient::kAgreeAnewMinMs - 1);
  Deliver(zedAt_, confirmation);
  EXPECT_TRUE(Paras(zedAt_).empty());
  clock_.advanceMs(1);
  Deliver(zedAt_, confirmation);
  EXPECT_EQ(Paras(zedAt_).size(), 1u);
}

// Plain frames from a peer whose key this side took but which never
// encrypted: within the pacing interval of the agreement the peer may not
// hold the key yet; after it, the peer holds none (one that keeps to the
// older rules drops the reply to its own proposal), so this side asks as the
// boss does, with the values it holds. Only the peer's introduced address or
// a server starts that.
TEST_F(ForgedSourcesTest, PlainFramesLongAfterTheAgreementMakeThisSideAskAsTheBoss) {
  StunNode* zed = Agreed("zed", false);
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    zed->pCrypt->m_bPeerEncrypts = false;
    zed->m_KeyAgreedMs = Clock::NowMs();
  }
  const Texts own(zed->pCrypt);
  mstest::RawSocket neighbour(zedAt_.ip().c_str());
  DeliverRaw(zedAt_, DataPacket("zed", 'P', nullptr));
  EXPECT_TRUE(Paras(zedAt_).empty());
  clock_.advanceMs(CStunClient::kAgreeAnewMinMs);
  DeliverRaw(neighbour, DataPacket("zed", 'P', nullptr));
  EXPECT_TRUE(Paras(zedAt_).empty());
  EXPECT_TRUE(Paras(server_).empty());
  DeliverRaw(zedAt_, DataPacket("zed", 'P', nullptr));
  const std::vector<Message> sent = Paras(zedAt_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{own.p, own.g, own.pub}));
  EXPECT_TRUE(zed->m_bStandsInAsBoss);
}

// NAT rebinding while the two keys differ: the peer's "E" packets come from
// a new port of its IP, under a key this side does not hold, and ours go to
// a port that leads nowhere now. The server reaches the peer wherever it
// is: the two agree anew through it, at once, and the peer's next packet,
// whose key check passes, moves the record to the new port.
TEST_F(ForgedSourcesTest, APairWhoseKeysDifferRecoversWhileThePeerSendsFromANewPort) {
  for (const char* user : {"abe", "zed"}) {
    SCOPED_TRACE(user);
    const bool boss = user[0] == 'a';
    StunNode* peer = Agreed(user, false);
    mstest::RawSocket newPort(at_->ip().c_str());
    // The peer's side holds another key: its own values anew (the boss
    // zed), or a key of its own for ours (abe).
    const Texts own(peer->pCrypt);
    std::unique_ptr<CCryptogram> theirs;
    if (boss) {
      theirs.reset(new CCryptogram(0));
      theirs->setEncryptParameters(own.p.c_str(), own.g.c_str(), own.pub.c_str());
    } else {
      theirs.reset(new CCryptogram(1));
      CCryptogram other(0);
      const Texts z(theirs.get());
      other.setEncryptParameters(z.p.c_str(), z.g.c_str(), z.pub.c_str());
      theirs->setEncryptParameters(nullptr, nullptr, Texts(&other).pub.c_str());
    }
    ASSERT_FALSE(peer->pCrypt->m_KeyCheck[0] == theirs->m_KeyCheck[0] &&
                 peer->pCrypt->m_KeyCheck[1] == theirs->m_KeyCheck[1]);
    const int64_t start = Clock::NowMs();
    clock_.advanceMs(CStunClient::kAgreeAnewMinMs);

    DeliverRaw(newPort, DataPacket(user, 'E', theirs.get()));
    std::vector<Message> sent = Paras(server_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(Paras(*at_).empty());
    const Texts t(theirs.get());
    if (boss) {
      // Our request again: the peer adopts it and replies through the server.
      EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{own.p, own.g, own.pub}));
      theirs = CCryptogram::Adopting(own.p.c_str(), own.g.c_str(), own.pub.c_str());
      ASSERT_NE(theirs, nullptr);
      Deliver(server_, Para(user, vip_, {own.p, own.g, Texts(theirs.get()).pub, own.pub}));
    } else {
      // Our reply again, to values zed no longer holds: its request again.
      EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{own.p, own.g, own.pub, own.peerPub}));
      Deliver(server_, Para(user, vip_, {t.p, t.g, t.pub}));
      sent = Paras(server_);
      ASSERT_EQ(sent.size(), 1u);
      const std::vector<std::string> reply = HexFields(sent[0]);
      ASSERT_EQ(reply.size(), 4u);
      theirs->setEncryptParameters(nullptr, nullptr, reply[2].c_str());
    }
    Paras(server_);
    EXPECT_TRUE(peer->pCrypt->Agreed());
    EXPECT_EQ(peer->pCrypt->m_KeyCheck[0], theirs->m_KeyCheck[0]);
    EXPECT_EQ(peer->pCrypt->m_KeyCheck[1], theirs->m_KeyCheck[1]);

    // Its next packet is read, and the record follows it to the new port.
    client_->tapFrames.clear();
    DeliverRaw(newPort, DataPacket(user, 'E', theirs.get()));
    EXPECT_EQ(client_->tapFrames.size(), 1u);
    EXPECT_EQ(peer->m_PublicPort, newPort.port());
    EXPECT_LE(Clock::NowMs() - start, 10000);
  }
}

// The laptop case: we shared a LAN with bob behind one public IP, then our
// public IP changed (we moved to another network). bob is introduced again,
// behind our former IP; the private address his introduction lists belongs
// to some other host of our new LAN, which answers our LAN probe under his
// name. It is not bob: his record stays where the server said he is.
TEST_F(ForgedSourcesTest, AfterOurPublicIPChangedAHostAtThePeersPrivateAddressIsNotThePeer) {
  mstest::RawSocket bobAt("127.0.0.2");
  // 127.0.0.1 counts as private. (It is the server's IP too, so no probe
  // goes there; the host answers all the same, as an answer may come.)
  mstest::RawSocket lanHost("127.0.0.1");
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->SetMyExtIPPort(bobAt.ip().c_str(), "4000");   // the login behind bob's router
    client_->SetMyExtIPPort("192.0.2.77", "4000");         // the login after we moved
  }
  const std::string list = std::to_string(lanHost.port()) + "," + lanHost.ip() + ",";
  Deliver(server_, {"IntroduceAck", "bob", "10.7.0.3", bobAt.ip(), std::to_string(bobAt.port()), list, "isp9",
                    "127.0.0.1:7", "encrypt", "3.4.0", ""});
  StunNode* bob = Peer("bob");
  ASSERT_NE(bob, nullptr);
  CCryptogram* crypt = bob->pCrypt;

  // The host answers the probe as bob, and goes on as bob would.
  Deliver(lanHost, {"Hello", "bob", "10.7.0.3", "1", "isp9", "1", "3.4.0", list, ""});
  CCryptogram boss(1);
  const Texts b(&boss);
  Deliver(lanHost, Para("bob", "10.7.0.3", {b.p, b.g, b.pub}));
  Deliver(lanHost, Para("bob", "10.7.0.3", {}));

  bob = Peer("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->m_iSameLan, 0);
  EXPECT_NE(bob->status, CAN_BE_REACHED);
  EXPECT_EQ(bob->m_PublicIP, bobAt.ip());
  EXPECT_EQ(bob->m_PublicPort, bobAt.port());
  EXPECT_EQ(bob->pCrypt, crypt);
  EXPECT_TRUE(Paras(lanHost).empty());
}

}  // namespace

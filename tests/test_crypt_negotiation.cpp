// Encryption negotiation through real clients.
//
// Against one client and a scripted peer (a cryptogram the test holds): the
// CryptPara forms in both roles, the forms that fit no case, the checks on
// the hex fields and on who may send a CryptPara, direct sending to a
// reachable peer, the replacement of agreed cryptograms, and the crypt field
// of ContactAck with its hand-over to the new peer record.
//
// Between two clients whose relay servers the test plays: the whole
// exchange in every combination of the two boss rules, data packets of kind
// "E" between the negotiated peers (relayed and direct), encryption switched
// on at one side only, and a packet whose key-check bytes do not match.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CCryptogram.h"
#include "PeerClientFixture.h"
#include "RefusalLog.h"
#include "ScriptedPeerFixture.h"
#include "StringUtils.h"
#include "TwoClientsFixture.h"
#include "VXLOGManager.h"

namespace {

using namespace scriptedpeer;

// ============================================================ scripted peer

// ---- The boss (this client towards abe)

TEST_F(ScriptedPeerTest, BossAnswersALaunchWithItsRequestAndAMatchingReplyWithAConfirmation) {
  CCryptogram* own = new CCryptogram(1);  // as the record was made
  StunNode* abe = CryptPeer("abe", "10.7.0.5", abeAt_, own);
  const Texts mine(own);

  // Launch: the request carries the record's own values.
  Deliver(server_, Para("abe", "10.7.0.5", {}));
  std::vector<Message> sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 'R');
  std::vector<std::string> request = Head("abe");
  request.insert(request.end(), {mine.p, mine.g, mine.pub});
  EXPECT_EQ(sent[0].fields, request);
  ASSERT_EQ(abe->pCrypt, own);
  EXPECT_EQ(own->m_iState, 0);

  // Reply from the far end, which adopted p and g: the boss derives the key
  // and confirms with the far end's key last.
  CCryptogram far(0);
  ASSERT_EQ(far.setEncryptParameters(mine.p.c_str(), mine.g.c_str(), mine.pub.c_str()), 1);
  const std::string farPub = far.GetPubKeyHex();
  Deliver(server_, Para("abe", "10.7.0.5", {mine.p, mine.g, farPub, mine.pub}));
  sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> confirmation = Head("abe");
  confirmation.insert(confirmation.end(), {mine.p, mine.g, mine.pub, farPub});
  EXPECT_EQ(sent[0].fields, confirmation);
  // The key is derived in a cryptogram that takes the held one's place.
  ASSERT_NE(abe->pCrypt, nullptr);
  own = abe->pCrypt;
  EXPECT_EQ(own->m_iState, 1);
  EXPECT_EQ(Texts(own).pub, mine.pub);
  EXPECT_TRUE(SameKey(own, &far));

  // The confirmation's values come back: agreed, nothing sent or changed.
  TraceLines trace;
  testsupport::LogCapture log;
  Deliver(server_, Para("abe", "10.7.0.5", {mine.p, mine.g, farPub, mine.pub}));
  EXPECT_TRUE(Paras(server_).empty());
  EXPECT_EQ(log.Count("CryptDbg  crypt paras negotioation succeed: " + mine.p + " " + mine.g + " " + mine.pub + " " +
                      farPub + " in RxCryptParaMsg\n"),
            1);
  ASSERT_EQ(abe->pCrypt, own);
  EXPECT_TRUE(SameKey(own, &far));
}

TEST_F(ScriptedPeerTest, BossWithAnAgreedKeyAnswersALaunchWithItsValuesAndKeepsEncrypting) {
  CCryptogram* agreed = new CCryptogram(1);
  std::unique_ptr<CCryptogram> oldFar(AgreeWith(agreed));
  StunNode* abe = CryptPeer("abe", "10.7.0.5", abeAt_, agreed, CAN_BE_REACHED);
  const Texts mine(agreed);

  // The peer's frames stay encrypted throughout: the agreed key is kept
  // until another is agreed.
  auto kindOfNextFrame = [&]() {
    CBiDirectionBuffer buf(2000);
    const std::string frame = FrameBetween(peertest::kOwnIP, "10.7.0.5", 60);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->ProcessTapFrame(&buf);
    }
    for (const std::string& raw : abeAt_.Drain())
      if (mstest::TypeOf(raw) == CMessageSock::DATA_PACKET) return raw.substr(21, 1);  // after "...D;usr;"
    return std::string("none");
  };

  // A launch straight from the reachable peer (it restarted, say): the
  // request carries the values this side holds, straight back.
  Deliver(abeAt_, Para("abe", "10.7.0.5", {}));
  std::vector<Message> sent = Paras(abeAt_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{mine.p, mine.g, mine.pub}));
  ASSERT_EQ(abe->pCrypt, agreed);
  EXPECT_EQ(kindOfNextFrame(), "E");

  // The peer adopted them anew with a new key of its own: the boss derives
  // that key in a new cryptogram and confirms it. Not from an address no
  // server vouched for, though: that is not the peer.
  CCryptogram far(0);
  far.setEncryptParameters(mine.p.c_str(), mine.g.c_str(), mine.pub.c_str());
  const std::string farPub = far.GetPubKeyHex();
  mstest::RawSocket stranger("127.0.0.4");
  Deliver(stranger, Para("abe", "10.7.0.5", {mine.p, mine.g, farPub, mine.pub}));
  EXPECT_TRUE(Paras(abeAt_).empty());
  EXPECT_TRUE(Paras(server_).empty());
  ASSERT_EQ(abe->pCrypt, agreed);
  Deliver(abeAt_, Para("abe", "10.7.0.5", {mine.p, mine.g, farPub, mine.pub}));
  sent = Paras(abeAt_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{mine.p, mine.g, mine.pub, farPub}));
  ASSERT_NE(abe->pCrypt, nullptr);
  EXPECT_NE(abe->pCrypt, agreed);  // an agreed cryptogram is never changed
  EXPECT_TRUE(abe->pCrypt->Agreed());
  EXPECT_TRUE(SameKey(abe->pCrypt, &far));
  EXPECT_EQ(kindOfNextFrame(), "E");
}

// ---- The other side (this client towards zed)

TEST_F(ScriptedPeerTest, OtherSideAdoptsARequestRepliesAndOnlyChecksTheConfirmation) {
  CCryptogram* own = new CCryptogram(1);
  StunNode* zed = CryptPeer("zed", "10.7.0.9", zedAt_, own);
  CCryptogram boss(1);
  const Texts b(&boss);

  // Other values than the record's: a new cryptogram adopts them.
  Deliver(server_, Para("zed", "10.7.0.9", {b.p, b.g, b.pub}));
  std::vector<Message> sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(zed->pCrypt, own);
  CCryptogram* adopted = zed->pCrypt;
  EXPECT_EQ(adopted->m_iState, 1);
  const Texts mine(adopted);
  std::vector<std::string> reply = Head("zed");
  reply.insert(reply.end(), {b.p, b.g, mine.pub, b.pub});
  EXPECT_EQ(sent[0].fields, reply);
  boss.setEncryptParameters(nullptr, nullptr, mine.pub.c_str());
  EXPECT_TRUE(SameKey(adopted, &boss));

  // The confirmation: logged as agreed, nothing sent, nothing changed.
  {
    TraceLines trace;
    testsupport::LogCapture log;
    Deliver(server_, Para("zed", "10.7.0.9", {b.p, b.g, b.pub, mine.pub}));
    EXPECT_TRUE(Paras(server_).empty());
    EXPECT_EQ(log.Count("CryptDbg  crypt paras negotioation succeed: " + b.p + " " + b.g + " " + mine.pub + " " +
                        b.pub + " in RxCryptParaMsg\n"),
              1);
    ASSERT_EQ(zed->pCrypt, adopted);
  }

  // The same request again is answered from the agreed cryptogram.
  Deliver(server_, Para("zed", "10.7.0.9", {b.p, b.g, b.pub}));
  sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields, reply);
  ASSERT_EQ(zed->pCrypt, adopted);

  // A confirmation of these values that names another key of this side (an
  // answer to an earlier crossing): the reply again, so that the boss takes
  // the key this side holds.
  CCryptogram older(0);
  older.setEncryptParameters(b.p.c_str(), b.g.c_str(), b.pub.c_str());
  Deliver(server_, Para("zed", "10.7.0.9", {b.p, b.g, b.pub, older.GetPubKeyHex()}));
  sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields, reply);
  ASSERT_EQ(zed->pCrypt, adopted);

  // A request with new values replaces the agreed cryptogram.
  CCryptogram boss2(1);
  const Texts b2(&boss2);
  Deliver(server_, Para("zed", "10.7.0.9", {b2.p, b2.g, b2.pub}));
  ASSERT_EQ(Paras(server_).size(), 1u);
  ASSERT_NE(zed->pCrypt, adopted);
  EXPECT_EQ(zed->pCrypt->m_iState, 1);
  boss2.setEncryptParameters(nullptr, nullptr, Texts(zed->pCrypt).pub.c_str());
  EXPECT_TRUE(SameKey(zed->pCrypt, &boss2));
}

TEST_F(ScriptedPeerTest, OtherSideKeepsTheKeyPairOfAnUnagreedCryptogramThatHoldsTheRequestedParameters) {
  // A cryptogram at state 0 with the boss's p and g (here a copy of the
  // boss's own) keeps its key pair and adopts the boss's key.
  CCryptogram boss(1);
  const Texts b(&boss);
  CCryptogram* same = new CCryptogram(boss);
  const std::string samePub = Texts(same).pub;
  StunNode* zed = CryptPeer("zed", "10.7.0.9", zedAt_, same);
  Deliver(server_, Para("zed", "10.7.0.9", {b.p, b.g, b.pub}));
  std::vector<Message> sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(zed->pCrypt->m_iState, 1);
  EXPECT_EQ(Texts(zed->pCrypt).pub, samePub);
  EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{b.p, b.g, samePub, b.pub}));
  EXPECT_TRUE(SameKey(zed->pCrypt, &boss) || boss.setEncryptParameters(nullptr, nullptr, samePub.c_str()) == 0);
  EXPECT_TRUE(SameKey(zed->pCrypt, &boss));
}

// ---- Messages that fit no case, and messages that must change nothing

struct UnansweredCase {
  const char* what;
  const char* peer;  // "abe" (this client is the boss) or "zed"
  bool agreed;       // the record's cryptogram agreed on a key before
  std::vector<std::string> hex;
  const char* keyLength;
};

TEST_F(ScriptedPeerTest, CryptParasThatFitNoCaseAreDroppedAndChangeNothing) {
  const std::vector<UnansweredCase> cases = {
      {"boss: request-shaped", "abe", false, {"{p}", "{g}", "{far}"}, "128"},
      {"boss: one field", "abe", false, {"{p}"}, "128"},
      {"boss: two fields", "abe", false, {"{p}", "{g}"}, "128"},
      {"boss: a reply once agreed whose key cannot be used", "abe", true, {"{p}", "{g}", "1", "{pub}"}, "128"},
      {"other: two fields", "zed", false, {"{bp}", "{bg}"}, "128"},
      {"key length 256", "zed", false, {"{bp}", "{bg}", "{bpub}"}, "256"},
      {"key length 0128", "abe", false, {}, "0128"},
  };
  CCryptogram boss(1);
  const Texts b(&boss);
  for (const UnansweredCase& c : cases) {
    SCOPED_TRACE(c.what);
    const CryptRecord r = MakeCryptRecord(c.peer, c.agreed, b);
    const int stateBefore = r.own->m_iState;
    Deliver(server_, Para(c.peer, r.vip, r.Hex(c.hex), "grp", "usr", c.keyLength));
    EXPECT_TRUE(Paras(server_).empty());
    ASSERT_EQ(r.peer->pCrypt, r.own);  // else `own` is gone
    EXPECT_EQ(r.own->m_iState, stateBefore);
    EXPECT_EQ(r.own->HasKeyMaterial(), c.agreed);
  }

  // Nobody to negotiate with: no record, or a record without a cryptogram.
  Deliver(server_, Para("eve", "10.7.0.66", {}));
  AddPeer("bob", "10.7.0.7", server_);
  Deliver(server_, Para("bob", "10.7.0.7", {}));
  EXPECT_TRUE(Paras(server_).empty());
  EXPECT_EQ(Peer("bob")->pCrypt, nullptr);
}

// A launch reaches the other side only from a peer that holds itself the
// other side as well (it orders names otherwise): this side stands in as the
// boss, proposes the values it holds and takes the reply to them.
TEST_F(ScriptedPeerTest, OtherSideAskedToBeginStandsInAsTheBoss) {
  CCryptogram* own = new CCryptogram(1);
  StunNode* zed = CryptPeer("zed", "10.7.0.9", zedAt_, own);
  const Texts mine(own);
  Deliver(server_, Para("zed", "10.7.0.9", {}));
  std::vector<Message> sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{mine.p, mine.g, mine.pub}));

  CCryptogram far(0);
  ASSERT_EQ(far.setEncryptParameters(mine.p.c_str(), mine.g.c_str(), mine.pub.c_str()), 1);
  const std::string farPub = far.GetPubKeyHex();
  Deliver(server_, Para("zed", "10.7.0.9", {mine.p, mine.g, farPub, mine.pub}));
  sent = Paras(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(HexFields(sent[0]), (std::vector<std::string>{mine.p, mine.g, mine.pub, farPub}));
  EXPECT_TRUE(zed->pCrypt->Agreed());
  EXPECT_TRUE(SameKey(zed->pCrypt, &far));
}

// A CryptPara that crossed a newer one: each side answers with what it holds
// now, and its record keeps its cryptogram.
TEST_F(ScriptedPeerTest, CryptParasThatCrossedANewerOneGetWhatThisSideHoldsNow) {
  struct Case {
    const char* what;
    const char* peer;
    bool agreed;
    std::vector<std::string> hex;
    const char* answer;  // "request" (the record's values) or "launch"
  };
  const Case cases[] = {
      {"boss: a reply whose field 9 is not its key", "abe", false, {"{p}", "{g}", "{far}", "{far}"}, "request"},
      {"boss: a reply to another p", "abe", false, {"{bp}", "{g}", "{far}", "{pub}"}, "request"},
      {"boss, agreed: a reply to values it no longer holds", "abe", true, {"{bp}", "{bg}", "{far}", "{bpub}"},
       "request"},
      {"other: a confirmation of values it does not hold", "zed", false, {"{bp}", "{bg}", "{bpub}", "{pub}"},
       "launch"},
  };
  CCryptogram boss(1);
  const Texts b(&boss);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CryptRecord r = MakeCryptRecord(c.peer, c.agreed, b);
    Deliver(server_, Para(c.peer, r.vip, r.Hex(c.hex)));
    const std::vector<Message> sent = Paras(server_);  // relayed: answered through the server
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<std::string> expected = std::string(c.answer) == "request"
                                                  ? r.Hex({"{p}", "{g}", "{pub}"})
                                                  : std::vector<std::string>{};
    EXPECT_EQ(HexFields(sent[0]), expected);
    ASSERT_EQ(r.peer->pCrypt, r.own);
    EXPECT_EQ(r.own->HasKeyMaterial(), c.agreed);
  }
}

struct MalformedCase {
  const char* what;
  const char* peer;
  std::vector<std::string> hex;
  char refusal;  // 'M' not a hex number a peer may send, 'U' no key can be derived from it
};

TEST_F(ScriptedPeerTest, MalformedHexFieldsAreRefusedAndNothingIsDerived) {
  const std::string digits33(33, '7');
  const std::vector<MalformedCase> cases = {
      // A request to the other side: {bp} {bg} {bpub} from the boss.
      {"p empty", "zed", {"", "{bg}", "{bpub}"}, 'M'},
      {"p not hex", "zed", {"XYZ", "{bg}", "{bpub}"}, 'M'},
      {"p of 33 digits", "zed", {digits33, "{bg}", "{bpub}"}, 'M'},
      {"p with a sign", "zed", {"-{bp}", "{bg}", "{bpub}"}, 'M'},
      {"p with a prefix", "zed", {"0x{bp}", "{bg}", "{bpub}"}, 'M'},
      {"p with a blank", "zed", {" {bp}", "{bg}", "{bpub}"}, 'M'},
      {"p even", "zed", {"{bp-1}", "{bg}", "{bpub}"}, 'U'},
      {"p of 1", "zed", {"01", "{bg}", "{bpub}"}, 'U'},
      {"p of 3", "zed", {"3", "02", "02"}, 'U'},
      {"g of 1", "zed", {"{bp}", "01", "{bpub}"}, 'U'},
      {"g of p-1", "zed", {"{bp}", "{bp-1}", "{bpub}"}, 'U'},
      {"g of p", "zed", {"{bp}", "{bp}", "{bpub}"}, 'U'},
      {"key of 0", "zed", {"{bp}", "{bg}", "00"}, 'U'},
      {"key of 1", "zed", {"{bp}", "{bg}", "01"}, 'U'},
      {"key of p-1", "zed", {"{bp}", "{bg}", "{bp-1}"}, 'U'},
      {"key of p", "zed", {"{bp}", "{bg}", "{bp}"}, 'U'},
      {"key above p", "zed", {"{bp}", "{bg}", "{bp+2}"}, 'U'},
      {"key of 33 digits", "zed", {"{bp}", "{bg}", digits33}, 'M'},
      {"key not hex", "zed", {"{bp}", "{bg}", "{bpub}G"}, 'M'},
      // A reply to the boss: fields 6, 7 and 9 match its request.
      {"reply key of 1", "abe", {"{p}", "{g}", "01", "{pub}"}, 'U'},
      {"reply key of p-1", "abe", {"{p}", "{g}", "{p-1}", "{pub}"}, 'U'},
      {"reply key of p", "abe", {"{p}", "{g}", "{p}", "{pub}"}, 'U'},
      {"reply key empty", "abe", {"{p}", "{g}", "", "{pub}"}, 'M'},
      {"reply key of 33 digits", "abe", {"{p}", "{g}", digits33, "{pub}"}, 'M'},
      {"reply key not hex", "abe", {"{p}", "{g}", "q{pub}", "{pub}"}, 'M'},
      {"reply field 9 with a blank", "abe", {"{p}", "{g}", "02", " {pub}"}, 'M'},
  };
  CCryptogram boss(1);
  const Texts b(&boss);
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const bool toBoss = c.peer[0] == 'a';
    const std::string vip = toBoss ? "10.7.0.5" : "10.7.0.9";
    CCryptogram* own = new CCryptogram(1);
    StunNode* peer = CryptPeer(c.peer, vip.c_str(), toBoss ? abeAt_ : zedAt_, own);
    const Texts o(own);
    const std::map<std::string, std::string> values = {
        {"{bp-1}", HexPlus(b.p, -1)}, {"{bp+2}", HexPlus(b.p, 2)}, {"{bpub}", b.pub},
        {"{bp}", b.p},                {"{bg}", b.g},               {"{p-1}", HexPlus(o.p, -1)},
        {"{pub}", o.pub},             {"{p}", o.p},                {"{g}", o.g}};
    std::vector<std::string> hex;
    for (const std::string& h : c.hex) hex.push_back(Expand(h, values));
    testsupport::LogCapture log;
    Deliver(server_, Para(c.peer, vip, hex));
    EXPECT_TRUE(Paras(server_).empty());
    ASSERT_EQ(peer->pCrypt, own);  // else `own` is gone
    EXPECT_EQ(own->m_iState, 0);
    EXPECT_FALSE(own->HasKeyMaterial());
    const std::string why = c.refusal == 'M' ? "Malformed crypt paras"
                            : toBoss         ? "Unusable public key"
                                             : "Unusable crypt paras";
    EXPECT_EQ(log.Count(why + " from " + c.peer + " refused in RxCryptParaMsg\n"), 1);
  }

  // An agreed key survives a malformed request: the cryptogram is neither
  // replaced nor changed.
  CCryptogram* agreed = new CCryptogram(1);
  std::unique_ptr<CCryptogram> far(AgreeWith(agreed));
  StunNode* zed = CryptPeer("zed", "10.7.0.9", zedAt_, agreed);
  Deliver(server_, Para("zed", "10.7.0.9", {b.p, b.g, "01"}));
  EXPECT_TRUE(Paras(server_).empty());
  ASSERT_EQ(zed->pCrypt, agreed);
  EXPECT_TRUE(SameKey(agreed, far.get()));
}

// ---- Who may send a CryptPara

TEST_F(ScriptedPeerTest, OnlyAServerHostOrThePeersIntroducedAddressMayChangeItsKey) {
  enum Refusal { kAccepted, kBySender, kByKeyRule, kByNames };
  struct Case {
    const char* what;
    int from;  // 0 server, 1 zed's address, 2 zed's IP on another port, 3 another IP, 4 the server's IP
    bool altPort;
    bool movedToOtherPort;  // zed's record sends to the other port of his IP (his NAT moved him)
    std::string group, receiver, vip;
    Refusal refusal;
    // Refused from the peer's introduced address, or from the port the NAT
    // of a peer with an alternative port maps it to (its own datagrams
    // leave from there): the exchange goes on through the server, with this
    // side's reply again; the key stays.
    bool againThroughServer;
  };
  const Case cases[] = {
      {"from the server", 0, false, false, "grp", "usr", "10.7.0.9", kAccepted, false},
      {"from the server's IP, another port", 4, false, false, "grp", "usr", "10.7.0.9", kAccepted, false},
      {"from the peer's address", 1, false, false, "grp", "usr", "10.7.0.9", kAccepted, false},
      // A host behind the peer's NAT shares its IP: refused, and nothing starts.
      {"from another port of the peer's IP", 2, false, false, "grp", "usr", "10.7.0.9", kBySender, false},
      // The record followed the peer there, or a neighbour got it there in
      // a window when it was not reachable: the agreed key stays, and the
      // exchange goes on through the server.
      {"from the port the record moved to", 2, false, true, "grp", "usr", "10.7.0.9", kByKeyRule, true},
      {"from the introduced address, the record moved away", 1, false, true, "grp", "usr", "10.7.0.9", kBySender,
       true},
      {"from the server, the record moved", 0, false, true, "grp", "usr", "10.7.0.9", kAccepted, false},
      {"from another IP", 3, false, false, "grp", "usr", "10.7.0.9", kBySender, false},
      // A peer on a mapped port sends from any port of its IP, as its NAT
      // maps it, and so does a host behind that NAT: a key change from there
      // goes through the server.
      {"peer on a mapped port: another port of its IP", 2, true, false, "grp", "usr", "10.7.0.9", kByKeyRule, true},
      {"peer on a mapped port: the mapped port itself", 1, true, false, "grp", "usr", "10.7.0.9", kAccepted, false},
      {"peer on a mapped port: another IP", 3, true, false, "grp", "usr", "10.7.0.9", kBySender, false},
      {"another group", 0, false, false, "other", "usr", "10.7.0.9", kByNames, false},
      {"another receiver", 0, false, false, "grp", "bob", "10.7.0.9", kByNames, false},
      {"another virtual address", 0, false, false, "grp", "usr", "10.7.0.99", kByNames, false},
  };
  mstest::RawSocket zedOtherPort("127.0.0.3");
  mstest::RawSocket stranger("127.0.0.4");
  mstest::RawSocket serverIPOtherPort;
  const mstest::RawSocket* senders[] = {&server_, &zedAt_, &zedOtherPort, &stranger, &serverIPOtherPort};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // zed and this client agreed on a key; a request with new values would
    // replace it.
    CCryptogram* boss = new CCryptogram(1);
    std::unique_ptr<CCryptogram> agreed(AgreeWith(boss));
    StunNode* zed = CryptPeer("zed", "10.7.0.9", zedAt_, agreed.release());
    if (c.altPort) zed->m_AltPort = zedAt_.port();
    if (c.movedToOtherPort) zed->m_PublicPort = zedOtherPort.port();
    CCryptogram* before = zed->pCrypt;
    CCryptogram attacker(1);
    const Texts a(&attacker);

    // A sender's refusals are logged once a minute: each case in a minute
    // of its own (no timer runs).
    clock_.advanceMs(RefusalLog::kWindowMs);
    testsupport::LogCapture log;
    Deliver(*senders[c.from], Para("zed", c.vip, {a.p, a.g, a.pub}, c.group, c.receiver));
    const std::vector<Message> viaServer = Paras(server_);
    const size_t replies = viaServer.size() + Paras(zedAt_).size() + Paras(zedOtherPort).size();
    if (c.refusal == kAccepted) {
      EXPECT_EQ(replies, 1u);
      EXPECT_NE(zed->pCrypt, before);
    } else {
      EXPECT_EQ(replies, c.againThroughServer ? 1u : 0u);
      if (c.againThroughServer) {
        // This side's reply again, with the key it holds.
        const Texts held(before);
        std::vector<std::string> again = Head("zed");
        again.insert(again.end(), {held.p, held.g, held.pub, held.peerPub});
        ASSERT_EQ(viaServer.size(), 1u);
        EXPECT_EQ(viaServer[0].fields, again);
      }
      ASSERT_EQ(zed->pCrypt, before);  // else `before` is gone
      EXPECT_TRUE(SameKey(before, boss));
      // Who sent it is the sender rule's refusal; whether it may replace an
      // agreed key, the key rule's; what it names, the negotiation's.
      const mstest::RawSocket& from = *senders[c.from];
      const std::string sender = "Refused CryptPara from " + from.ip() + ":" + std::to_string(from.port()) + ": ";
      const std::string keyRule =
          "an agreed key is changed only through a server or from the peer's introduced address";
      const std::string refusal = c.refusal == kBySender    ? sender + "taken only from a server host or the peer\n"
                                  : c.refusal == kByKeyRule ? sender + keyRule + "\n"
                                                            : std::string("CryptPara for zed refused: ");
      bool refusalLogged = false;
      for (const std::string& t : log.Texts()) refusalLogged |= t.rfind(refusal, 0) == 0;
      EXPECT_TRUE(refusalLogged) << log.All();
    }
    delete boss;
  }
}

// ---- Sending

// An answer goes back the way its CryptPara came, straight only to a
// reachable peer: a peer behind a NAT that maps each destination apart
// accepts what comes through the server, not necessarily what comes from us.
TEST_F(ScriptedPeerTest, AnAnswerGoesTheWayItsCryptParaCameStraightOnlyToAReachablePeer) {
  for (bool direct : {true, false}) {
    for (int status : {CAN_BE_REACHED, NODE_STATUS_INIT, NODE_SEND_FAILED}) {
      SCOPED_TRACE(std::string(direct ? "from the peer, status " : "from the server, status ") +
                   std::to_string(status));
      CryptPeer("abe", "10.7.0.5", abeAt_, new CCryptogram(1), status);
      Deliver(direct ? abeAt_ : server_, Para("abe", "10.7.0.5", {}));
      const bool straight = direct && status == CAN_BE_REACHED;
      EXPECT_EQ(Paras(abeAt_).size(), straight ? 1u : 0u);
      EXPECT_EQ(Paras(server_).size(), straight ? 0u : 1u);
    }
  }
}

// ---- Agreeing anew when the peer's "E" packets cannot be read

// An "E" packet under the peer's name that this side cannot read (the key
// check fails, or no key is agreed here) starts the agreement anew: the way
// it came from the peer's own address or through a server host, through the
// server from another port of the peer's IP. The boss sends its request with
// the values it holds, the other side its reply again (or a launch when it
// holds no key). At most one per 2 s and way; from elsewhere, nothing.
TEST_F(ScriptedPeerTest, UnreadablePacketsOfThePeerStartOneAgreementAnew) {
  struct Case {
    const char* what;
    const char* peer;  // "abe": this client is the boss; "zed": the other side
    bool agreed;
    int from;  // 0 the peer's address, 1 another port of its IP, 2 another IP, 3 the server
    bool starts;
    bool throughServer;  // else straight to the peer
  };
  const Case cases[] = {
      {"boss, agreed, from the peer", "abe", true, 0, true, false},
      {"boss, not agreed, from the peer", "abe", false, 0, true, false},
      {"other side, agreed, from the peer", "zed", true, 0, true, false},
      {"other side, not agreed, from the peer", "zed", false, 0, true, false},
      {"other side, agreed, relayed by the server", "zed", true, 3, true, true},
      // The peer's NAT may have mapped it anew: only the server knows where.
      {"boss, agreed, from another port of the peer's IP", "abe", true, 1, true, true},
      {"other side, agreed, from another IP", "zed", true, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool boss = c.peer[0] == 'a';
    const mstest::RawSocket& at = boss ? abeAt_ : zedAt_;
    mstest::RawSocket otherPort(at.ip().c_str());
    mstest::RawSocket stranger("127.0.0.4");
    const mstest::RawSocket* senders[] = {&at, &otherPort, &stranger, &server_};
    const char* vip = boss ? "10.7.0.5" : "10.7.0.9";
    CCryptogram* own = new CCryptogram(1);
    std::unique_ptr<CCryptogram> far(c.agreed ? AgreeWith(own) : nullptr);
    StunNode* peer = CryptPeer(c.peer, vip, at, own, CAN_BE_REACHED);
    const Texts mine(own);

    // Cipher text under a key this side does not hold.
    CCryptogram stray(1);
    std::unique_ptr<CCryptogram> strayFar(AgreeWith(&stray));
    auto unreadable = [&]() {
      const std::string frame = FrameBetween(vip, peertest::kOwnIP, 64);
      CBiDirectionBuffer buf(2000);
      buf.push_end(frame.data(), static_cast<int>(frame.size()));
      buf.push_begin(stray.m_KeyCheck[1]);
      buf.push_begin(stray.m_KeyCheck[0]);
      stray.EncryptMsg(&buf);
      return std::string(kDataHead) + c.peer + ";E;64;" + mstest::DataOf(buf) + ";" + std::string(1, '\0');
    };
    auto sentAnew = [&]() { return Paras(at).size() + Paras(server_).size(); };

    clock_.advanceMs(CStunClient::kAgreeAnewMinMs);
    DeliverRaw(*senders[c.from], unreadable());
    if (!c.starts) {
      EXPECT_EQ(sentAnew(), 0u);
    } else {
      // The way the packet came: straight to the reachable peer, or
      // through the server that relayed it (or that knows where the peer is).
      const std::vector<Message> sent = Paras(c.throughServer ? server_ : at);
      EXPECT_TRUE(Paras(c.throughServer ? at : server_).empty());
      ASSERT_EQ(sent.size(), 1u);
      // The boss's request; the other side's reply again with the key it
      // holds, or its launch when it holds none.
      const std::vector<std::string> expected =
          boss        ? std::vector<std::string>{mine.p, mine.g, mine.pub}
          : c.agreed ? std::vector<std::string>{mine.p, mine.g, mine.pub, mine.peerPub}
                      : std::vector<std::string>{};
      EXPECT_EQ(HexFields(sent[0]), expected);
      // More of them within the interval: nothing more; after it, once more.
      DeliverRaw(*senders[c.from], unreadable());
      clock_.advanceMs(CStunClient::kAgreeAnewMinMs - 1);
      DeliverRaw(*senders[c.from], unreadable());
      EXPECT_EQ(sentAnew(), 0u);
      clock_.advanceMs(1);
      DeliverRaw(*senders[c.from], unreadable());
      EXPECT_EQ(sentAnew(), 1u);
    }
    // Starting anew changes no key.
    ASSERT_EQ(peer->pCrypt, own);
    EXPECT_EQ(own->Agreed(), c.agreed);
  }
}

// A record made from a greeting alone, or encryption off here: nothing.
TEST_F(ScriptedPeerTest, UnreadablePacketsStartNothingWithoutAnIntroducedKey) {
  CCryptogram stray(1);
  std::unique_ptr<CCryptogram> strayFar(AgreeWith(&stray));
  const std::string frame = FrameBetween("10.7.0.5", peertest::kOwnIP, 64);
  CBiDirectionBuffer buf(2000);
  buf.push_end(frame.data(), static_cast<int>(frame.size()));
  buf.push_begin(stray.m_KeyCheck[1]);
  buf.push_begin(stray.m_KeyCheck[0]);
  stray.EncryptMsg(&buf);
  const std::string packet = std::string(kDataHead) + "abe;E;64;" + mstest::DataOf(buf) + ";" + std::string(1, '\0');

  StunNode* abe = CryptPeer("abe", "10.7.0.5", abeAt_, new CCryptogram(1), CAN_BE_REACHED);
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    abe->m_bGreetedFirst = true;
  }
  DeliverRaw(abeAt_, packet);
  EXPECT_TRUE(Paras(abeAt_).empty());
  EXPECT_TRUE(Paras(server_).empty());

  LogIn();  // encryption off
  AddPeer("abe", "10.7.0.5", abeAt_);
  DeliverRaw(abeAt_, packet);
  EXPECT_TRUE(Paras(abeAt_).empty());
  EXPECT_TRUE(Paras(server_).empty());
}

// ============================================================ ContactAck

class ContactAckTest : public ScriptedPeerTest {
 protected:
  void SetUp() override { PeerClientTest::SetUp(); }

  // ContactReq from the server for "bob" at `vip` with the crypt text given;
  // returns the ContactAck the client sent.
  Message Contact(const std::string& vip, const std::string& crypt) {
    Deliver(server_, {"ContactReq", "bob", vip, "127.0.0.1", std::to_string(bobAt_.port()), "", "isp9", "127.0.0.1:7",
                      crypt, "3.4.0", ""});
    std::vector<Message> acks = Messages(server_, "ContactAck");
    EXPECT_EQ(acks.size(), 1u);
    return acks.empty() ? Message() : acks[0];
  }

  mstest::RawSocket bobAt_{"127.0.0.5"};
};

TEST_F(ContactAckTest, CryptFieldFollowsEncryptionAndTheVirtualAddresses) {
  struct Case {
    const char* what;
    bool encrypt;
    const char* crypt;
    const char* vip;
    bool proposes;         // "encrypt:p:g:pub" of the record's new cryptogram
    const char* expected;  // the field when it does not propose
  };
  // Own address 10.7.0.2; addresses compare from the fourth octet on.
  const Case cases[] = {
      {"encryption off", false, "encrypt", "10.7.0.1", false, "nocrypt"},
      {"peer does not encrypt", true, "nocrypt", "10.7.0.1", false, "nocrypt"},
      {"peer's address smaller", true, "encrypt", "10.7.0.1", true, nullptr},
      {"peer's address greater", true, "encrypt", "10.7.0.3", false, "encrypt"},
      {"dotted order greater, fourth octet smaller", true, "encrypt", "10.7.1.1", true, nullptr},
      {"same fourth octet, second greater", true, "encrypt", "10.8.0.2", false, "encrypt"},
      {"peer's address not an address", true, "encrypt", "10.7.0.x", false, "encrypt"},
      {"a longer crypt text asks as well", true, "encrypt:aa:05:bb", "10.7.0.1", true, nullptr},
      {"a word that only begins with encrypt", true, "encryption", "10.7.0.3", false, "encrypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn(std::string(c.encrypt ? "enable_encrypt=1\n" : "") + "MappingPort=7100\n");
    const Message ack = Contact(c.vip, c.crypt);
    ASSERT_EQ(ack.fields.size(), 10u);
    EXPECT_EQ(ack.type, 'R');
    EXPECT_EQ(std::vector<std::string>(ack.fields.begin(), ack.fields.begin() + 7),
              (std::vector<std::string>{"ContactAck", "grp", "usr", "bob", "OK", "", ServerText()}));
    EXPECT_EQ(ack.fields[8], "3.4.0");
    EXPECT_EQ(ack.fields[9], "7100");
    StunNode* bob = Peer("bob");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(bob->pCrypt != nullptr, c.encrypt);
    if (c.proposes) {
      // The proposal is the cryptogram the new record holds.
      const Texts t(bob->pCrypt);
      EXPECT_EQ(ack.fields[7], "encrypt:" + t.p + ":" + t.g + ":" + t.pub);
      EXPECT_EQ(bob->pCrypt->m_iState, 0);
    } else {
      EXPECT_EQ(ack.fields[7], c.expected);
    }
  }
}

TEST_F(ContactAckTest, AgreedValuesAreConfirmedAndTheAgreedCryptogramMovesToTheNewRecord) {
  LogIn("enable_encrypt=1\n");
  CCryptogram* agreed = new CCryptogram(1);
  std::unique_ptr<CCryptogram> far(AgreeWith(agreed));
  CryptPeer("bob", "10.7.0.1", bobAt_, agreed, CAN_BE_REACHED);
  const Texts t(agreed);
  const std::string farPub = far->GetPubKeyHex();

  // The asker's text names its own key, then the key it holds for us; the
  // handler lower-cases it. The answer gives the values as this side writes them.
  const Message ack = Contact("10.7.0.1", "ENCRYPT:" + t.p + ":" + t.g + ":" + farPub + ":" + t.pub);
  ASSERT_EQ(ack.fields.size(), 10u);
  EXPECT_EQ(ack.fields[7], "encrypt:" + t.p + ":" + t.g + ":" + t.pub + ":" + farPub);
  ASSERT_NE(Peer("bob"), nullptr);
  ASSERT_EQ(Peer("bob")->pCrypt, agreed);
  EXPECT_EQ(Peer("bob")->status, NODE_STATUS_INIT);  // a new record
  EXPECT_TRUE(SameKey(agreed, far.get()));
}

// A ContactReq after the key was agreed (the two asked at once, or the
// server introduced them again): whatever its text and whichever side
// proposes by address, the agreed cryptogram stays with the peer and the
// field names its values, so that an asker holding the same key keeps it.
TEST_F(ContactAckTest, AnAgreedKeyStaysOnALateContactReqAndTheFieldNamesIt) {
  struct Case {
    const char* what;
    const char* vip;
    std::string (*crypt)(const Texts& own, const std::string& farPub);
  };
  const Case cases[] = {
      {"the asker's plain request, this side the greater address", "10.7.0.1",
       [](const Texts&, const std::string&) { return std::string("encrypt"); }},
      {"the asker's plain request, this side the smaller address", "10.7.0.3",
       [](const Texts&, const std::string&) { return std::string("encrypt"); }},
      {"four parts only", "10.7.0.1",
       [](const Texts& t, const std::string& f) { return "encrypt:" + t.p + ":" + t.g + ":" + f; }},
      {"keys swapped", "10.7.0.1",
       [](const Texts& t, const std::string& f) { return "encrypt:" + t.p + ":" + t.g + ":" + t.pub + ":" + f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn("enable_encrypt=1\n");
    CCryptogram* agreed = new CCryptogram(1);
    std::unique_ptr<CCryptogram> far(AgreeWith(agreed));
    CryptPeer("bob", c.vip, bobAt_, agreed, CAN_BE_REACHED);
    const Texts t(agreed);
    const std::string farPub = far->GetPubKeyHex();
    const Message ack = Contact(c.vip, c.crypt(t, farPub));
    ASSERT_EQ(ack.fields.size(), 10u);
    EXPECT_EQ(ack.fields[7], "encrypt:" + t.p + ":" + t.g + ":" + t.pub + ":" + farPub);
    StunNode* bob = Peer("bob");
    ASSERT_NE(bob, nullptr);
    ASSERT_EQ(bob->pCrypt, agreed);
    EXPECT_TRUE(SameKey(agreed, far.get()));
  }
}

TEST_F(ContactAckTest, RefusalAndMissingPeerName) {
  LogIn("enable_encrypt=1\n");
  std::unique_lock<std::mutex> lock(client_->m_Mutex);
  testsupport::LogCapture log;
  EXPECT_EQ(client_->SendContactAckNak(nullptr, "encrypt", "10.7.0.1", 1), nullptr);
  EXPECT_EQ(client_->SendContactAckNak("", "encrypt", "10.7.0.1", 1), nullptr);
  EXPECT_EQ(log.Count("Bad paras in SendContactAckNak\n"), 2);

  // Refused: no server field; the crypt field is built all the same.
  std::unique_ptr<CCryptogram> proposal = client_->SendContactAckNak("bob", "encrypt", "10.7.0.1", 0);
  ASSERT_NE(proposal, nullptr);
  const Texts t(proposal.get());
  proposal.reset();
  lock.unlock();
  std::vector<Message> acks = Messages(server_, "ContactAck");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].fields, (std::vector<std::string>{"ContactAck", "grp", "usr", "bob", "Refuse", "", "",
                                                      "encrypt:" + t.p + ":" + t.g + ":" + t.pub, "3.4.0", ""}));
}

// ============================================================ two clients

using twoclients::Side;
using twoclients::TwoClientsTest;

TEST_F(TwoClientsTest, NegotiationInEveryRoleEndsInOneKeyAndEncryptedFrames) {
  struct Case {
    const char* what;
    const char* aUser;
    const char* aVip;
    const char* bUser;
    const char* bVip;
    bool bProposes;
    std::vector<std::string> forms;
  };
  const Case cases[] = {
      {"asker is the boss, the other proposes anyway", "zed", "10.7.0.2", "abe", "10.7.0.3", true,
       {"zed request", "abe reply", "zed confirmation"}},
      {"the other is the boss and proposes", "abe", "10.7.0.2", "zed", "10.7.0.3", true,
       {"abe reply", "zed confirmation"}},
      {"the other is the boss and waits for a launch", "abe", "10.7.0.3", "zed", "10.7.0.2", false,
       {"abe launch", "zed request", "abe reply", "zed confirmation"}},
      {"asker is the boss, nobody proposes", "zed", "10.7.0.3", "abe", "10.7.0.2", false,
       {"zed request", "abe reply", "zed confirmation"}},
      // Each side holds the other's name as the server's message gave it,
      // lower-cased or not: the boss is found whatever the letter case.
      {"names in capitals, the other is the boss", "Alice", "10.7.0.2", "Bob", "10.7.0.3", true,
       {"Alice reply", "Bob confirmation"}},
      {"names in capitals, the asker is the boss", "Zed", "10.7.0.3", "abe", "10.7.0.2", false,
       {"Zed request", "abe reply", "Zed confirmation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.aUser, c.aVip, true, c.bUser, c.bVip, true);
    const Message ack = Introduce();
    ASSERT_EQ(ack.fields.size(), 10u);
    EXPECT_EQ(ack.fields[7].rfind("encrypt", 0), 0u);
    EXPECT_EQ(std::count(ack.fields[7].begin(), ack.fields[7].end(), ':'), c.bProposes ? 3 : 0);
    EXPECT_EQ(Forms(), c.forms);

    StunNode* bAtA = a_->Record(c.bUser);
    StunNode* aAtB = b_->Record(c.aUser);
    ASSERT_NE(bAtA, nullptr);
    ASSERT_NE(aAtB, nullptr);
    ASSERT_NE(bAtA->pCrypt, nullptr);
    ASSERT_NE(aAtB->pCrypt, nullptr);
    EXPECT_EQ(bAtA->pCrypt->m_iState, 1);
    EXPECT_EQ(aAtB->pCrypt->m_iState, 1);
    EXPECT_TRUE(SameKey(bAtA->pCrypt, aAtB->pCrypt));

    // Frames both ways, relayed by the servers: kind "E", the frame's own
    // length, and the same frame on the other side's device.
    for (Side* from : {a_.get(), b_.get()}) {
      Side& to = Other(*from);
      const std::string frame = SendFrame(*from, 77);
      const std::string head = from->user + ";E;77;";
      EXPECT_EQ(LastRelayedPacket().substr(0, head.size()), head);
      EXPECT_EQ(LastRelayedPacket().size(), head.size() + 80 + 2);  // 2 + 77 padded to 80, then ";" NUL
      ASSERT_EQ(to.client->tapFrames.size(), 1u);
      EXPECT_EQ(to.client->tapFrames[0], frame);
    }
  }
}

TEST_F(TwoClientsTest, NegotiatedPeersExchangeEncryptedFramesDirectly) {
  Start("abe", "10.7.0.3", true, "zed", "10.7.0.2", true);
  Introduce();
  ASSERT_EQ(Forms().size(), 4u);
  // Each greets the other's real address: the records follow the Hellos and
  // become reachable.
  {
    std::lock_guard<std::mutex> lock(a_->client->m_Mutex);
    a_->client->SendHelloMessage("127.0.0.1", b_->Port(), 0, false, false, 'R');
  }
  Relay();
  ASSERT_EQ(a_->Record("zed")->status, CAN_BE_REACHED);
  ASSERT_EQ(b_->Record("abe")->status, CAN_BE_REACHED);

  for (Side* from : {a_.get(), b_.get()}) {
    const size_t relayed = data_.size();
    const std::string frame = SendFrame(*from, 1200);
    EXPECT_EQ(data_.size(), relayed);  // nothing through the servers
    ASSERT_EQ(Other(*from).client->tapFrames.size(), 1u);
    EXPECT_EQ(Other(*from).client->tapFrames[0], frame);
  }
  EXPECT_TRUE(SameKey(a_->Record("zed")->pCrypt, b_->Record("abe")->pCrypt));
}

TEST_F(TwoClientsTest, WithEncryptionOnOneSideOnlyNothingIsNegotiatedAndFramesGoInTheClear) {
  struct Case {
    bool aEncrypt;
    bool bEncrypt;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.aEncrypt ? "asker encrypts" : "contacted side encrypts");
    Start("abe", "10.7.0.3", c.aEncrypt, "zed", "10.7.0.2", c.bEncrypt);
    const Message ack = Introduce();
    ASSERT_EQ(ack.fields.size(), 10u);
    EXPECT_EQ(ack.fields[7], "nocrypt");
    EXPECT_TRUE(paras_.empty());
    // The side with encryption on holds a cryptogram that never gets a key.
    StunNode* atA = a_->Record("zed");
    StunNode* atB = b_->Record("abe");
    ASSERT_NE(atA, nullptr);
    ASSERT_NE(atB, nullptr);
    EXPECT_EQ(atA->pCrypt != nullptr, c.aEncrypt);
    EXPECT_EQ(atB->pCrypt != nullptr, c.bEncrypt);
    if (atA->pCrypt != nullptr) EXPECT_EQ(atA->pCrypt->m_iState, 0);
    if (atB->pCrypt != nullptr) EXPECT_EQ(atB->pCrypt->m_iState, 0);

    for (Side* from : {a_.get(), b_.get()}) {
      const std::string frame = SendFrame(*from, 60);
      const std::string head = from->user + ";P;60;";
      EXPECT_EQ(LastRelayedPacket(), head + frame + ";" + std::string(1, '\0'));
      ASSERT_EQ(Other(*from).client->tapFrames.size(), 1u);
      EXPECT_EQ(Other(*from).client->tapFrames[0], frame);
    }
  }
}

TEST_F(TwoClientsTest, FrameWithWrongKeyCheckBytesIsDroppedWithItsLogLine) {
  Start("zed", "10.7.0.2", true, "abe", "10.7.0.3", true);
  Introduce();
  ASSERT_EQ(Forms().size(), 3u);
  CCryptogram* key = a_->Record("abe")->pCrypt;
  ASSERT_TRUE(key != nullptr && key->HasKeyMaterial());

  // Encrypted with the agreed key, but led by check bytes other than the key's.
  struct Case {
    const char* what;
    unsigned char flip0, flip1;
    bool written;
  };
  const Case cases[] = {{"first byte wrong", 0xFF, 0, false},
                        {"second byte wrong", 0, 0x01, false},
                        {"both right", 0, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b_->client->tapFrames.clear();
    const std::string frame = FrameBetween("10.7.0.2", "10.7.0.3", 64);
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    buf.push_begin(static_cast<unsigned char>(key->m_KeyCheck[1] ^ c.flip1));
    buf.push_begin(static_cast<unsigned char>(key->m_KeyCheck[0] ^ c.flip0));
    {
      std::lock_guard<std::mutex> lock(a_->client->m_Mutex);
      ASSERT_EQ(key->EncryptMsg(&buf), 0);
    }
    const std::string packet = std::string(kDataHead) + "zed;E;64;" + mstest::DataOf(buf) + ";" + std::string(1, '\0');

    testsupport::LogCapture log;
    b_->server.SendTo(b_->Port(), packet);
    Dispatch(*b_);
    int failures = 0;
    for (const testsupport::LoggedRecord& r : log.Records())
      if (r.text == "Decrypt failed!!!!!!!!!!!!!!!!\n") {
        ++failures;
        EXPECT_EQ(r.level, ERROR);
      }
    EXPECT_EQ(failures, c.written ? 0 : 1);
    EXPECT_EQ(b_->client->tapFrames.size(), c.written ? 1u : 0u);
    if (c.written) EXPECT_EQ(b_->client->tapFrames[0], frame);
  }
}

}  // namespace

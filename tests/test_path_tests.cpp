// Path tests and path choice, driven through a real client among fake
// neighbours: the scheduler's timeline (15 s before the first series, one
// probe per tick, 30 probes, the evaluation 3 s later, the 60-hour pause) and
// its budget per tick; probes and answers on the three paths and the path the
// data path then follows; the answers this client gives to other clients'
// probes (FwdMsg, the dual-line Hello); relay requests, taken from 127.0.0.1
// only; the peer sweep of the heartbeat; and a new public address.
//
// The own server is a plain socket on 127.0.0.1, the peer on 127.0.0.2, the
// peer's server on 127.0.0.3 and a stranger on 127.0.0.4; time moves only by
// the manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "Clock.h"
#include "IPLinkPath.h"
#include "PeerClientFixture.h"

namespace {

using peertest::LoginSettings;
using peertest::Message;
using peertest::PeerClientTest;

const std::string kFiller(100, 'a');

std::string Addr(const mstest::RawSocket& s) { return s.ip() + ":" + std::to_string(s.port()); }

class PathTestTest : public PeerClientTest {
 protected:
  // A peer introduced by the server: its record and its path entry. With
  // `server` other than the own one the peer gets a third path.
  StunNode* Introduce(const char* user, const char* vip, const mstest::RawSocket& at, const std::string& server,
                      int status = CAN_BE_REACHED) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->CreateNewStunNode(user, vip, at.ip().c_str(), at.port(), "", server.c_str(), "3.4.0", 0, 0);
    StunNode* peer = client_->FindStunNode(user);
    if (peer != nullptr) peer->status = status;
    return peer;
  }

  IPLinkPath* Link(const char* user) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->FindPathMap(user);
  }

  // The scheduler's callback at the current time, without the other timers.
  void RunScheduler() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    CStunClient::IPLinkTestThread_CB(client_.get());
  }

  // Probes (PathTest messages) each fake socket received, by path.
  struct Probe {
    std::string path;  // where it arrived: "0" peer, "1" own server, "2" peer's server
    Message m;
  };
  std::vector<Probe> Probes() {
    std::vector<Probe> out;
    for (const auto& at : {std::make_pair("0", &peer_), std::make_pair("1", &server_),
                           std::make_pair("2", &peerServer_)})
      for (const Message& m : Messages(*at.second, "PathTest")) out.push_back({at.first, m});
    return out;
  }

  // What the client answers to an answer: the PathTestAck of a probe.
  std::vector<std::string> AckOf(const Message& probe) {
    return {"PathTestAck", "grp", "usr", probe.fields[2], probe.fields[4], probe.fields[5]};
  }

  const mstest::RawSocket& SocketOfPath(const std::string& path) {
    return path == "0" ? peer_ : path == "1" ? server_ : peerServer_;
  }

  mstest::RawSocket peer_{"127.0.0.2"};
  mstest::RawSocket peerServer_{"127.0.0.3"};
  mstest::RawSocket other_{"127.0.0.4"};
};

// ---- The scheduler

TEST_F(PathTestTest, SeriesTimelineThroughTheClock) {
  LogIn();
  StunNode* bob = Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
  timeval created;
  Clock::Now(&created);

  for (int s = 1; s < IPLinkPath::kFirstSeriesDelaySec; ++s) Advance(1000);
  EXPECT_TRUE(Probes().empty()) << "probed before 15 s";

  // One probe per tick, on the paths 0, 1, 2, 0, ...; the message id counts.
  for (int i = 0; i < IPLinkPath::kSeriesLength; ++i) {
    Advance(1000);
    std::vector<Probe> p = Probes();
    ASSERT_EQ(p.size(), 1u) << "tick " << i;
    const std::string path = std::to_string(i % 3);
    EXPECT_EQ(p[0].path, path);
    EXPECT_EQ(p[0].m.type, CMessageSock::UNRELIABLE_MSG);
    EXPECT_EQ(p[0].m.fields, (std::vector<std::string>{"PathTest", "grp", "bob", "usr", std::to_string(i), path,
                                                        ServerText(), kFiller}));
  }
  IPLinkPath* link = Link("bob");
  EXPECT_EQ(link->m_PathTestCounter, 30);
  EXPECT_EQ(bob->m_PathId, "");  // nothing chosen before the evaluation

  // The evaluation waits 3 s after the last probe and sends nothing.
  Advance(1000);
  Advance(1000);
  EXPECT_EQ(link->m_PathTestCounter, 30);
  Advance(1000);
  EXPECT_TRUE(Probes().empty());
  EXPECT_EQ(link->m_PathTestCounter, 0);
  EXPECT_EQ(bob->m_PathId, "1");  // nothing answered: the own server
  EXPECT_EQ(link->m_PathId, "1");
  timeval evaluated;
  Clock::Now(&evaluated);
  EXPECT_EQ(evaluated.tv_sec - created.tv_sec, 15 + 29 + 3);
  EXPECT_EQ(link->m_NextTestTime.tv_sec, evaluated.tv_sec + IPLinkPath::kSeriesPauseSec);

  // The next series begins 60 hours later.
  clock_.advanceMs((IPLinkPath::kSeriesPauseSec - 1) * 1000LL);
  RunScheduler();
  EXPECT_TRUE(Probes().empty());
  clock_.advanceMs(1000);
  RunScheduler();
  std::vector<Probe> p = Probes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].m.fields[4], "0");
}

TEST_F(PathTestTest, OneTickSendsAtMostTwelveProbes) {
  LogIn();
  for (int i = 0; i < 20; ++i) {
    char name[8], vip[16];
    snprintf(name, sizeof(name), "p%02d", i);
    snprintf(vip, sizeof(vip), "10.7.0.%d", 10 + i);
    Introduce(name, vip, peer_, Addr(peerServer_));
  }
  clock_.advanceMs(IPLinkPath::kFirstSeriesDelaySec * 1000);
  RunScheduler();
  std::vector<Probe> first = Probes();
  ASSERT_EQ(first.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(first[i].m.fields[2], "p" + std::string(i < 10 ? "0" : "") + std::to_string(i));

  // Those probed wait a second; the others are served at the next tick.
  clock_.advanceMs(999);
  RunScheduler();
  std::vector<Probe> second = Probes();
  ASSERT_EQ(second.size(), 8u);
  EXPECT_EQ(second.front().m.fields[2], "p12");
  EXPECT_EQ(second.back().m.fields[2], "p19");
}

TEST_F(PathTestTest, PeerWithoutAThirdPathEndsTheTickAtItsPathTwoTurn) {
  LogIn();
  Introduce("alice", "10.7.0.3", peer_, ServerText());  // same server as ours
  Introduce("bob", "10.7.0.4", peer_, Addr(peerServer_));
  EXPECT_EQ(Link("alice")->FindPathInfo("2"), nullptr);
  EXPECT_NE(Link("bob")->FindPathInfo("2"), nullptr);
  clock_.advanceMs(IPLinkPath::kFirstSeriesDelaySec * 1000 - 1000);

  std::vector<size_t> perTick;
  for (int tick = 0; tick < 4; ++tick) {
    clock_.advanceMs(1000);
    RunScheduler();
    perTick.push_back(Probes().size());
  }
  // alice's third attempt (path 2) sends nothing and bob waits a tick.
  EXPECT_EQ(perTick, (std::vector<size_t>{2, 2, 0, 2}));
  EXPECT_EQ(Link("alice")->m_PathTestCounter, 4);
  EXPECT_EQ(Link("bob")->m_PathTestCounter, 3);

  // alice's series still counts 30 attempts, of which 20 were sent.
  for (int tick = 0; tick < 26; ++tick) {
    clock_.advanceMs(1000);
    RunScheduler();
  }
  EXPECT_EQ(Link("alice")->m_PathTestCounter, 30);
}

TEST_F(PathTestTest, UnreachablePeerGetsNoDirectProbes) {
  LogIn();
  Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_), NODE_STATUS_INIT);
  clock_.advanceMs(IPLinkPath::kFirstSeriesDelaySec * 1000 - 1000);
  std::map<std::string, int> byPath;
  for (int i = 0; i < 30; ++i) {
    clock_.advanceMs(1000);
    RunScheduler();
    for (const Probe& p : Probes()) ++byPath[p.path];
  }
  EXPECT_EQ(byPath, (std::map<std::string, int>{{"1", 10}, {"2", 10}}));
  EXPECT_TRUE(Link("bob")->FindPathInfo("0")->m_TestRecords.empty());  // not sent, not kept
  EXPECT_EQ(Link("bob")->FindPathInfo("1")->m_TestRecords.size(), 10u);
}

TEST_F(PathTestTest, NoProbesBelowRankTwoOrWhenForcedThroughServers) {
  struct Case {
    const char* rank;
    const char* config;
    bool probes;
  };
  const Case cases[] = {{"0", "", false}, {"1", "", false}, {"2", "ForceForward=2\n", false}, {"2", "", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("rank ") + c.rank + " " + c.config);
    LoginSettings s;
    s.rank = c.rank;
    LogIn(c.config, s);
    Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
    for (int i = 0; i < 20; ++i) Advance(1000);
    EXPECT_EQ(!Probes().empty(), c.probes);
  }
}

TEST_F(PathTestTest, EntryEndsWhenThePeerIsGoneOrOnTheSameLan) {
  LogIn();
  StunNode* alice = Introduce("alice", "10.7.0.3", peer_, Addr(peerServer_));
  Introduce("bob", "10.7.0.4", peer_, Addr(peerServer_));
  Introduce("carol", "10.7.0.5", peer_, Addr(peerServer_));
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    alice->m_iSameLan = 1;
    client_->m_pStunNodes->RemoveStunNode(client_->FindStunNode("bob"));  // no record, entry still there
    EXPECT_EQ(client_->UsrsPathMap.size(), 3u);
  }
  Advance(1000);  // long before a series is due
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    EXPECT_EQ(client_->UsrsPathMap.size(), 1u);
    EXPECT_EQ(client_->UsrsPathMap.count("carol"), 1u);
  }
  for (int i = 1; i < IPLinkPath::kFirstSeriesDelaySec; ++i) Advance(1000);
  std::vector<Probe> p = Probes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].m.fields[2], "carol");
}

TEST_F(PathTestTest, PathMapOperations) {
  LogIn();
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  client_->AddPathMap("bob", 0);
  IPLinkPath* first = client_->FindPathMap("bob");
  ASSERT_NE(first, nullptr);
  first->m_PathTestCounter = 7;
  client_->AddPathMap("bob", 1);  // replaced: the series starts over
  ASSERT_NE(client_->FindPathMap("bob"), nullptr);
  EXPECT_EQ(client_->FindPathMap("bob")->m_PathTestCounter, 0);
  EXPECT_NE(client_->FindPathMap("bob")->FindPathInfo("2"), nullptr);
  client_->RemovePathMap("");
  client_->RemovePathMap(nullptr);
  client_->RemovePathMap("nobody");
  EXPECT_EQ(client_->UsrsPathMap.size(), 1u);
  client_->RemovePeer("bob");  // the record's departure takes the entry along
  EXPECT_EQ(client_->FindPathMap("bob"), nullptr);
  client_->AddPathMap("a", 0);
  client_->AddPathMap("b", 1);
  client_->ClearPathMap();
  EXPECT_TRUE(client_->UsrsPathMap.empty());
}

TEST_F(PathTestTest, LoginStartsThePathEntriesOver) {
  LogIn();
  Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
  std::lock_guard<std::mutex> lock(client_->m_Mutex);
  client_->m_iStatus = LOGINING_STATUS;
  ::testing::internal::CaptureStdout();
  client_->AuthResult("Success", IPMaskPair(peertest::kOwnIP, peertest::kNetmask), "00", 30, "", "", "0", "2",
                      nullptr);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(client_->UsrsPathMap.empty());
}

// ---- Answers and the chosen path

TEST_F(PathTestTest, AnswersChooseThePathAndTheDataPathFollowsIt) {
  enum Route { kDirect, kOwnServer, kPeerServer };
  struct Case {
    const char* what;
    int rtt[3];  // per path, ms
    const char* chosen;
    Route route;
  };
  const Case cases[] = {
      {"direct, halved, wins", {60, 31, 40}, "0", kDirect},
      {"own server fastest", {200, 20, 90}, "1", kOwnServer},
      {"peer's server fastest", {80, 50, 30}, "2", kPeerServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginSettings s;
    s.rank = "3";  // the data path follows the chosen path from rank 3 on
    LogIn("", s);
    StunNode* bob = Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
    for (int i = 1; i < IPLinkPath::kFirstSeriesDelaySec; ++i) Advance(1000);
    // Each answer arrives its path's RTT after the probe; the ticks stay on
    // whole seconds.
    int sinceTick = 0;
    for (int i = 0; i < IPLinkPath::kSeriesLength; ++i) {
      Advance(1000 - sinceTick);
      std::vector<Probe> p = Probes();
      ASSERT_EQ(p.size(), 1u);
      sinceTick = c.rtt[i % 3];
      clock_.advanceMs(sinceTick);
      Deliver(SocketOfPath(p[0].path), AckOf(p[0].m));
    }
    Advance(1000 - sinceTick);
    Advance(1000);
    Advance(1000);
    EXPECT_EQ(bob->m_PathId, c.chosen);
    EXPECT_EQ(bob->m_iPeerServerFlag, 1);  // path-2 answers came back

    // A frame for bob goes the chosen way.
    std::string frame = std::string(2, '\0') + std::string("\x0a\x07\x00\x03", 4) +
                        std::string("\x02\x11\x22\x33\x44\x55", 6) + std::string("\x08\x00", 2);
    frame.resize(60, 'x');
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->ProcessTapFrame(&buf);
    }
    std::vector<std::string> direct;
    for (const std::string& raw : peer_.Drain())
      if (mstest::TypeOf(raw) == CMessageSock::DATA_PACKET) direct.push_back(raw);
    const std::vector<Message> own = Messages(server_, "DataMsg");
    const std::vector<Message> viaPeer = Messages(peerServer_, "DataMsg");
    EXPECT_EQ(direct.size(), c.route == kDirect ? 1u : 0u);
    EXPECT_EQ(own.size(), c.route == kOwnServer ? 1u : 0u);
    EXPECT_EQ(viaPeer.size(), c.route == kPeerServer ? 1u : 0u);
  }
}

TEST_F(PathTestTest, MeasuringAnswers) {
  LogIn();
  StunNode* bob = Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
  clock_.advanceMs(IPLinkPath::kFirstSeriesDelaySec * 1000);
  RunScheduler();
  std::vector<Probe> p = Probes();
  ASSERT_EQ(p.size(), 1u);
  PathTestRecord* record = Link("bob")->FindPathInfo("0")->FindRecord("0");
  ASSERT_NE(record, nullptr);
  const timeval sent = record->m_SendTime;
  EXPECT_EQ(record->m_RTT, kUnusableRTT);

  clock_.advanceMs(25);
  Deliver(peer_, AckOf(p[0].m));
  EXPECT_TRUE(record->m_bAcked);
  EXPECT_EQ(record->m_RTT, 25);

  clock_.advanceMs(10);  // a second answer measures again from the send time
  Deliver(peer_, AckOf(p[0].m));
  EXPECT_EQ(record->m_RTT, 35);
  EXPECT_EQ(record->m_AckTime.tv_usec, sent.tv_usec + 35000);

  Deliver(peer_, {"PathTestAck", "grp", "usr", "bob", "7", "0"});  // no such probe
  EXPECT_EQ(Link("bob")->FindPathInfo("0")->m_TestRecords.size(), 1u);

  // An answer "before" the probe (the clock went back): RTT 0, the mark kept.
  Clock::SetManual((static_cast<int64_t>(sent.tv_sec) - 1) * 1000000);
  Deliver(peer_, AckOf(p[0].m));
  EXPECT_EQ(record->m_RTT, 0);
  EXPECT_TRUE(record->m_bAcked);
  Clock::SetManual(static_cast<int64_t>(sent.tv_sec + 1) * 1000000);

  // Once the series was evaluated, an answer finds no record.
  Link("bob")->m_PathTestCounter = IPLinkPath::kSeriesLength;
  clock_.advanceMs(3000);
  RunScheduler();
  EXPECT_TRUE(Link("bob")->FindPathInfo("0")->m_TestRecords.empty());
  Deliver(peer_, AckOf(p[0].m));
  EXPECT_TRUE(Link("bob")->FindPathInfo("0")->m_TestRecords.empty());
  EXPECT_EQ(bob->m_PathId, "1");
}

TEST_F(PathTestTest, AnswerMarksThePeer) {
  // A direct answer comes from the peer itself, the others through a server
  // (here the own one, or the peer's server that its introduction named).
  struct Case {
    const char* what;
    const mstest::RawSocket* from;
    std::vector<std::string> ack;
    int status;
    int peerServerFlag;
  };
  const Case cases[] = {
      {"path 0: reached directly", &peer_, {"PathTestAck", "grp", "usr", "bob", "0", "0"}, CAN_BE_REACHED, 0},
      {"path 1: nothing", &server_, {"PathTestAck", "grp", "usr", "bob", "1", "1"}, NODE_STATUS_INIT, 0},
      {"path 2: its server carries", &server_, {"PathTestAck", "grp", "usr", "bob", "2", "2"}, NODE_STATUS_INIT, 1},
      {"path 2 from the peer's server", &peerServer_, {"PathTestAck", "grp", "usr", "bob", "2", "2"},
       NODE_STATUS_INIT, 1},
      {"another group", &peer_, {"PathTestAck", "other", "usr", "bob", "0", "0"}, NODE_STATUS_INIT, 0},
      {"a path id without a path", &server_, {"PathTestAck", "grp", "usr", "bob", "0", "5"}, NODE_STATUS_INIT, 0},
      // Refused by whom they came from:
      {"path 0 through a server: not the peer's own", &server_, {"PathTestAck", "grp", "usr", "bob", "0", "0"},
       NODE_STATUS_INIT, 0},
      {"path 0 from a stranger", &other_, {"PathTestAck", "grp", "usr", "bob", "0", "0"}, NODE_STATUS_INIT, 0},
      {"path 2 from a stranger", &other_, {"PathTestAck", "grp", "usr", "bob", "2", "2"}, NODE_STATUS_INIT, 0},
      {"path 2 from the peer itself", &peer_, {"PathTestAck", "grp", "usr", "bob", "2", "2"}, NODE_STATUS_INIT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    StunNode* bob = Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_), NODE_STATUS_INIT);
    Deliver(*c.from, c.ack);
    EXPECT_EQ(bob->status, c.status);
    EXPECT_EQ(bob->m_iPeerServerFlag, c.peerServerFlag);
  }
}

// ---- Answering other clients' probes

TEST_F(PathTestTest, ProbesAreAnsweredOnTheirPath) {
  mstest::RawSocket dual("127.0.0.5");
  mstest::RawSocket silent;  // on the server's IP
  const std::string longServer = "127.0.0.3:" + std::string(100, '1');
  enum Via { kNone, kSource, kForward, kProberServer };
  struct Case {
    const char* what;
    const mstest::RawSocket* from;
    std::string pathId;
    std::string field6;       // the prober's server
    std::string field8;       // its public address, as its server added it
    bool ownGroup;
    Via via;
    int status;               // bob's afterwards
    std::string serverText;   // bob's afterwards
    int dualHellos;           // and the second line vouched for him when there are any
  };
  const std::string peerServerText = Addr(peerServer_);
  const std::string before = "127.0.0.9:1";
  const std::string silentAtServer = "127.0.0.1:" + std::to_string(silent.port());
  const Case cases[] = {
      // The peer's own probe says nothing of its server that is kept.
      {"path 0: back to the sender, now reachable", &peer_, "0", peerServerText, "", true, kSource, CAN_BE_REACHED,
       before, 0},
      {"path 1: back to the own server", &server_, "1", peerServerText, "", true, kSource, NODE_STATUS_INIT,
       peerServerText, 0},
      {"path 2 with the public address: FwdMsg, and a dual line", &server_, "2", peerServerText, Addr(dual), true,
       kForward, NODE_STATUS_INIT, peerServerText, 1},
      {"path 2 from the known address: FwdMsg, no dual line", &server_, "2", peerServerText,
       "127.0.0.2:" + std::to_string(peer_.port()), true, kForward, NODE_STATUS_INIT, peerServerText, 0},
      {"path 2 without it: to the prober's server", &server_, "2", peerServerText, "", true, kProberServer,
       NODE_STATUS_INIT, peerServerText, 0},
      {"path 2, server text of 100 characters: no answer, not kept", &server_, "2", longServer, "", true, kNone,
       NODE_STATUS_INIT, before, 0},
      {"the server text is kept lower-cased", &server_, "1", "HOST.Example:5", "", true, kSource, NODE_STATUS_INIT,
       "host.example:5", 0},
      {"no server field: no answer", &server_, "1", "", "", true, kNone, NODE_STATUS_INIT, before, 0},
      {"another group: dropped", &peer_, "0", peerServerText, "", false, kNone, NODE_STATUS_INIT, before, 0},
      {"path 2 from the peer's server", &peerServer_, "2", peerServerText, Addr(dual), true, kForward,
       NODE_STATUS_INIT, peerServerText, 1},
      // The second line is never greeted at a server host: a Hello there
      // that nobody answers would count as the server lost.
      {"path 2 naming the server's IP as the second line", &server_, "2", peerServerText, silentAtServer, true,
       kForward, NODE_STATUS_INIT, peerServerText, 0},
      // Refused by whom they came from: no answer, nothing kept or greeted.
      {"path 2 from a stranger", &other_, "2", Addr(other_), Addr(dual), true, kNone, NODE_STATUS_INIT, before, 0},
      {"path 1 from a stranger", &other_, "1", Addr(other_), "", true, kNone, NODE_STATUS_INIT, before, 0},
      {"path 0 from a stranger", &other_, "0", Addr(other_), "", true, kNone, NODE_STATUS_INIT, before, 0},
      {"path 2 from the peer itself", &peer_, "2", Addr(other_), Addr(dual), true, kNone, NODE_STATUS_INIT, before,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    StunNode* bob = Introduce("bob", "10.7.0.3", peer_, before, NODE_STATUS_INIT);
    if (c.from == &peerServer_) bob->m_ServerAddr = Addr(peerServer_);  // as its introduction named it
    std::vector<std::string> probe = {"PathTest", c.ownGroup ? "grp" : "other", "usr", "bob", "5", c.pathId,
                                      c.field6, "aaaa"};
    if (!c.field8.empty()) probe.push_back(c.field8);
    Deliver(*c.from, probe);
    Deliver(*c.from, probe);  // the dual-line Hello goes once: its queue is there

    const std::vector<std::string> ack = {"PathTestAck", "grp", "bob", "usr", "5", c.pathId};
    std::vector<Message> atSource, forwarded;
    for (const Message& m : Messages(*c.from)) {
      if (m.fields.empty()) continue;
      if (m.fields[0] == "PathTestAck") atSource.push_back(m);
      if (m.fields[0] == "FwdMsg") forwarded.push_back(m);
    }
    std::vector<Message> atProberServer = Messages(peerServer_, "PathTestAck");
    EXPECT_EQ(atSource.size(), c.via == kSource ? 2u : 0u);
    if (!atSource.empty()) EXPECT_EQ(atSource[0].fields, ack);
    EXPECT_EQ(atProberServer.size(), c.via == kProberServer ? 2u : 0u);
    if (!atProberServer.empty()) EXPECT_EQ(atProberServer[0].fields, ack);
    ASSERT_EQ(forwarded.size(), c.via == kForward ? 2u : 0u);
    if (!forwarded.empty()) {
      const std::string ackText = "PathTestAck;grp;bob;usr;5;2;";
      const size_t colon = c.field8.find(':');
      EXPECT_EQ(forwarded[0].raw.substr(CMessageSock::kHeaderLen),
                "FwdMsg;U;" + c.field8.substr(0, colon) + ";" + c.field8.substr(colon + 1) + ";" + ackText + ";" +
                    std::string(1, '\0'));
      EXPECT_EQ(forwarded[0].type, CMessageSock::UNRELIABLE_MSG);
    }
    EXPECT_EQ(bob->status, c.status);
    EXPECT_EQ(bob->m_ServerAddr, c.serverText);
    const std::vector<Message> hellos = Messages(dual, "Hello");
    EXPECT_EQ(static_cast<int>(hellos.size()), c.dualHellos);
    EXPECT_TRUE(Messages(silent).empty());
    if (!hellos.empty()) EXPECT_EQ(hellos[0].type, CMessageSock::RELIABLE_MSG);
    // A server told where else bob is: a datagram from there is bob's.
    EXPECT_EQ(bob->m_Vouched.secondLineIP, c.dualHellos != 0 ? inet_addr(dual.ip().c_str()) : 0u);
  }
}

TEST_F(PathTestTest, PublicAddressPiecesAreBoundedInTheFwdMsg) {
  LogIn();
  Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_), NODE_STATUS_INIT);
  const std::string longIP(40, '9'), longPort(40, '7');
  Deliver(server_, {"PathTest", "grp", "usr", "bob", "5", "2", Addr(peerServer_), "aaaa", longIP + ":" + longPort});
  std::vector<Message> fwd = Messages(server_, "FwdMsg");
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].fields[2], std::string(29, '9'));
  EXPECT_EQ(fwd[0].fields[3], std::string(29, '7'));
}

// ---- Relay requests

class RelayTest : public PathTestTest {
 protected:
  // A relay request as a local program sends it: path id 10, the packet raw.
  std::string Request(const std::string& to, const std::string& packet, const std::string& pathId = "10") {
    return mstest::Frame(0, 'U', "PathTest;grp;" + to + ";app;1;" + pathId + ";" + packet + ";");
  }
  // The relayed form as it leaves the client.
  static std::string Relayed(const std::string& to, const std::string& packet) {
    return "PathTest;grp;" + to + ";usr;1;11;" + packet + ";" + std::string(1, '\0');
  }
  static std::vector<std::string> Bodies(const std::vector<std::string>& raws) {
    std::vector<std::string> out;
    for (const std::string& r : raws) {
      const std::string body = r.substr(CMessageSock::kHeaderLen);
      if (body.compare(0, 9, "PathTest;") == 0) out.push_back(body);
    }
    return out;
  }

  // The text that the slices among `raws` carry, joined in order.
  static std::string Unsliced(const std::vector<std::string>& raws) {
    std::map<int, std::string> shares;
    for (const std::string& r : raws) {
      if (mstest::TypeOf(r) != CMessageSock::SLICED_MSG) continue;
      const size_t indexEnd = r.find(';', CMessageSock::kHeaderLen);
      const size_t countEnd = r.find(';', indexEnd + 1);
      const int index = std::stoi(r.substr(CMessageSock::kHeaderLen, indexEnd - CMessageSock::kHeaderLen));
      shares[index] = r.substr(countEnd + 1, r.size() - countEnd - 3);  // less ";" and NUL
    }
    std::string text;
    for (const auto& s : shares) text += s.second;
    return text;
  }

  mstest::RawSocket local_{"127.0.0.1"};
};

TEST_F(RelayTest, OnlyLoopbackMayAskAndThePacketGoesRaw) {
  LogIn();
  Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
  const std::string packet("\x01;\\,\0\xff" "end", 9);
  DeliverRaw(other_, Request("bob", packet));
  DeliverRaw(peer_, Request("bob", packet));
  EXPECT_TRUE(Bodies(peer_.Drain()).empty());
  EXPECT_TRUE(Bodies(server_.Drain()).empty());

  DeliverRaw(local_, Request("bob", packet));
  EXPECT_EQ(Bodies(peer_.Drain()), std::vector<std::string>{Relayed("bob", packet)});

  // A packet that makes the relayed text longer than one slice goes in
  // slices (a request itself fits in one datagram).
  const std::string big(1900, 'b');
  DeliverRaw(local_, Request("bob", big));
  EXPECT_EQ(Unsliced(peer_.Drain()).substr(0, Relayed("bob", big).size() - 1),
            Relayed("bob", big).substr(0, Relayed("bob", big).size() - 1));
}

TEST_F(RelayTest, RouteOfARelayedPacket) {
  enum : int { kDirect = 1, kOwn = 2, kPeerServer = 4 };
  struct Case {
    const char* what;
    const char* rank;
    const char* pathId;
    int status;
    int peerServerFlag;
    bool urgent;
    int routes;
  };
  const Case cases[] = {
      {"rank 2, reachable", "2", "", CAN_BE_REACHED, 0, false, kDirect},
      {"rank 2, unreachable, usable peer's server", "2", "", NODE_SEND_FAILED, 1, false, kPeerServer},
      {"rank 2, unreachable", "2", "", NODE_SEND_FAILED, 0, false, kOwn},
      {"rank 2 ignores a chosen path", "2", "1", CAN_BE_REACHED, 0, false, kDirect},
      {"rank 2, urgent: direct and the peer's server", "2", "", CAN_BE_REACHED, 1, true, kDirect | kPeerServer},
      {"rank 2, urgent, unreachable: direct anyway and the own server", "2", "", NODE_SEND_FAILED, 0, true,
       kDirect | kOwn},
      {"rank 3, path 0, reachable", "3", "0", CAN_BE_REACHED, 0, false, kDirect},
      {"rank 3, path 0, unreachable: fallback", "3", "0", NODE_SEND_FAILED, 0, false, kOwn},
      {"rank 3, path 1", "3", "1", CAN_BE_REACHED, 1, false, kOwn},
      {"rank 3, path 2", "3", "2", CAN_BE_REACHED, 0, false, kPeerServer},
      {"rank 3, unknown path: fallback", "3", "7", CAN_BE_REACHED, 0, false, kDirect},
      {"rank 3, no path yet: fallback", "3", "", NODE_SEND_FAILED, 1, false, kPeerServer},
      {"rank 3, path 1, urgent", "3", "1", CAN_BE_REACHED, 0, true, kDirect | kOwn},
      {"rank 3, path 0, urgent", "3", "0", CAN_BE_REACHED, 0, true, kDirect | kPeerServer},
      {"rank 3, path 2, urgent, unreachable", "3", "2", NODE_SEND_FAILED, 0, true, kPeerServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginSettings s;
    s.rank = c.rank;
    LogIn("", s);
    StunNode* bob = Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_), c.status);
    bob->m_PathId = c.pathId;
    bob->m_iPeerServerFlag = c.peerServerFlag;
    // 14 bytes; byte 13 holds the TCP flags.
    std::string packet(14, 'p');
    packet[13] = c.urgent ? 0x20 : 0x10;
    DeliverRaw(local_, Request("bob", packet));
    const std::vector<std::string> expected{Relayed("bob", packet)};
    const std::vector<std::string> none;
    EXPECT_EQ(Bodies(peer_.Drain()), (c.routes & kDirect) ? expected : none);
    EXPECT_EQ(Bodies(server_.Drain()), (c.routes & kOwn) ? expected : none);
    EXPECT_EQ(Bodies(peerServer_.Drain()), (c.routes & kPeerServer) ? expected : none);
  }
}

TEST_F(RelayTest, UrgentOnlyWithAFullTcpHeader) {
  LogIn();
  StunNode* bob = Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_), CAN_BE_REACHED);
  bob->m_iPeerServerFlag = 1;
  std::string shortPacket(13, '\x20');  // byte 13 does not exist
  DeliverRaw(local_, Request("bob", shortPacket));
  EXPECT_EQ(Bodies(peer_.Drain()).size(), 1u);
  EXPECT_TRUE(Bodies(peerServer_.Drain()).empty());
}

TEST_F(RelayTest, UnknownDestinationGoesThroughTheOwnServerAndIsIntroduced) {
  LogIn();
  DeliverRaw(local_, Request("dave", "pkt"));
  std::vector<Message> sent = Messages(server_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].raw.substr(CMessageSock::kHeaderLen), Relayed("dave", "pkt"));
  EXPECT_EQ(sent[1].fields[0], "IntroduceReqByName");
  EXPECT_EQ(sent[1].fields[3], "dave");
}

TEST_F(RelayTest, RelayedPacketArrivingHereGoesNoFurther) {
  LogIn();
  Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
  const std::string fromKnown = mstest::Frame(0, 'U', "PathTest;grp;usr;bob;1;11;data;");
  const std::string fromUnknown = mstest::Frame(0, 'U', "PathTest;grp;usr;erin;1;11;data;");
  DeliverRaw(server_, fromKnown);
  EXPECT_TRUE(Messages(server_).empty());
  DeliverRaw(server_, fromUnknown);
  std::vector<Message> sent = Messages(server_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields[0], "IntroduceReqByName");
  EXPECT_EQ(sent[0].fields[3], "erin");
  EXPECT_TRUE(client_->tapFrames.empty());
  EXPECT_TRUE(Bodies(peer_.Drain()).empty());
}

// ---- The peer sweep of the heartbeat

TEST_F(PathTestTest, SweepGreetsReachablePeersWhoseContactIsOld) {
  struct Case {
    int ageSec;
    bool hello;
  };
  for (const Case& c : {Case{12, true}, Case{8, false}}) {
    SCOPED_TRACE(c.ageSec);
    LogIn("heartBeatToPeersTxInterval=10000\n");
    StunNode* a = AddPeer("a", "10.7.0.3", peer_);
    Clock::Now(&a->m_LastContactTime);
    a->m_LastContactTime.tv_sec -= c.ageSec;
    a->m_iSameLan = 1;
    std::string online;
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      online = client_->SendHelloMessageToOtherOnLineClients();
    }
    EXPECT_EQ(online, "a:1|");
    std::vector<Message> hellos = Messages(peer_, "Hello");
    ASSERT_EQ(hellos.size(), c.hello ? 1u : 0u);
    if (c.hello) {
      EXPECT_EQ(hellos[0].type, CMessageSock::RELIABLE_MSG);
      EXPECT_EQ(hellos[0].fields[3], "1");  // the LAN-probe flag is the same-LAN flag
      EXPECT_EQ(hellos[0].fields[5], "0");
      timeval now;
      Clock::Now(&now);
      EXPECT_EQ(a->m_LastContactTime.tv_sec, now.tv_sec);
    }
  }
}

TEST_F(PathTestTest, SweepGreetsAReachablePeerThatOnlyRelaysToUs) {
  // A peer that holds us unreachable relays its frames to us through the
  // server. They renew its record's life but are no contact on the direct
  // path: the sweep greets the peer, whose record that greeting makes
  // reachable, at the latest heartBeatToPeersTxInterval and a heartbeat check
  // after the record last heard from it directly.
  LogIn("heartBeatToPeersTxInterval=10000\n");
  AddPeer("a", "10.7.0.3", peer_);
  const std::string relayed = std::string("STUN;000000000;D;a;P;5;hello;") + '\0';
  const int64_t bound = 10000 + CStunClient::kHeartBeatCheckMs;
  int64_t greetedAt = -1;
  size_t frames = 0;
  for (int64_t t = 100; t <= bound && greetedAt < 0; t += 100) {
    DeliverRaw(server_, relayed);
    ++frames;
    Advance(100);
    for (const Message& m : Messages(peer_, "Hello"))
      if (m.fields[5] == "0" && greetedAt < 0) greetedAt = t;
  }
  EXPECT_EQ(client_->tapFrames.size(), frames);  // every relayed frame was the peer's
  EXPECT_GE(greetedAt, 10000) << "greeted at " << greetedAt << " ms (-1: not within the bound)";
}

TEST_F(PathTestTest, SweepKeepsPeersAliveThroughTheirServer) {
  struct Case {
    int life;
    int flag;
    bool probe;
    int lifeAfter;
  };
  const Case cases[] = {{60, 1, true, 30}, {80, 1, false, 80}, {60, 0, false, 60}, {20, 1, true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.life);
    LogIn("maxLifeValue=100\n");
    StunNode* b = AddPeer("b", "10.7.0.4", peer_, NODE_SEND_FAILED);
    b->m_iLifeValue = c.life;
    b->m_iPeerServerFlag = c.flag;
    b->m_ServerAddr = Addr(peerServer_);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      EXPECT_EQ(client_->SendHelloMessageToOtherOnLineClients(), "b:0|");
    }
    std::vector<Message> probes = Messages(peerServer_, "PathTest");
    ASSERT_EQ(probes.size(), c.probe ? 1u : 0u);
    if (c.probe)
      EXPECT_EQ(probes[0].fields, (std::vector<std::string>{"PathTest", "grp", "b", "usr", "0", "2", ServerText(),
                                                             "aaaaaaaaaa"}));
    EXPECT_EQ(b->m_iLifeValue, c.lifeAfter);
    EXPECT_TRUE(Messages(peer_, "PathTest").empty());
  }
}

TEST_F(PathTestTest, SweepListsPeersInNameOrderForTheHeartbeat) {
  LogIn();
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    EXPECT_EQ(client_->SendHelloMessageToOtherOnLineClients(), "");
  }
  AddPeer("b", "10.7.0.4", peer_, NODE_SEND_FAILED);
  AddPeer("a", "10.7.0.3", peer_);
  Advance(CStunClient::kHeartBeatCheckMs);
  std::vector<Message> beats = Messages(server_, "HearBeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].fields[4], "a:1|b:0|");
}

// ---- A new public address from the own server

TEST_F(PathTestTest, NewPublicAddressFromTheOwnServerStartsPeersOver) {
  struct Case {
    const char* what;
    const char* config;
    const mstest::RawSocket* from;
    std::vector<std::string> msg;
    bool taken;
  };
  const Case cases[] = {
      {"own server, own group and user", "", &server_, {"UpdateYourIPPort", "grp", "usr", "1.2.3.4", "5678"}, true},
      {"another sender", "", &other_, {"UpdateYourIPPort", "grp", "usr", "1.2.3.4", "5678"}, false},
      {"another group", "", &server_, {"UpdateYourIPPort", "grq", "usr", "1.2.3.4", "5678"}, false},
      {"another user", "", &server_, {"UpdateYourIPPort", "grp", "usx", "1.2.3.4", "5678"}, false},
      {"a mapped port is configured", "MappingPort=7000\n", &server_,
       {"UpdateYourIPPort", "grp", "usr", "1.2.3.4", "5678"}, false},
      {"no port", "", &server_, {"UpdateYourIPPort", "grp", "usr", "1.2.3.4", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn(c.config);
    Introduce("bob", "10.7.0.3", peer_, Addr(peerServer_));
    Deliver(*c.from, c.msg);
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    EXPECT_EQ(client_->m_MyExtIP, c.taken ? "1.2.3.4" : "");
    EXPECT_EQ(client_->m_MyExtPort, c.taken ? 5678 : 0);
    EXPECT_EQ(client_->m_pStunNodes->size(), c.taken ? 0u : 1u);
    EXPECT_EQ(client_->UsrsPathMap.size(), c.taken ? 0u : 1u);
  }
}

}  // namespace

// Two real clients and the relay servers between them, played by the test,
// for the tests of what passes between two members: the introduction, the
// key agreement and the data packets after it.
//
// Each client logs in to a plain UDP socket of its own that plays its relay
// server. What a client sends its server is read back and turned into what a
// relay sends on: an introduction request becomes a ContactReq to the other
// client, that client's ContactAck becomes the IntroduceAck to the asker
// (every request gets its own round, as a real server may give it), and a
// CryptPara or the data packet of a DataMsg is passed on to the other client.
// Reliable messages are acknowledged at once. Nothing passes on by itself:
// every message a relay sends waits in the list of messages in flight until
// the test delivers it, in whatever order the test chooses (Relay delivers
// them all, oldest first). The public addresses the introductions give lead
// nowhere, so the two reach each other only through the relays unless a test
// greets the real addresses.
//
// Time moves only when a test advances the clock; the test program runs in a
// network namespace of its own.
#ifndef MESHWAVE_TESTS_TWOCLIENTSFIXTURE_H
#define MESHWAVE_TESTS_TWOCLIENTSFIXTURE_H

#include <gtest/gtest.h>
#include <poll.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "PeerClientFixture.h"
#include "StunNode.h"

namespace twoclients {

using peertest::Message;

const char kDataHead[] = "STUN;000000000;D;";

// An IPv4 frame between two members (00:00 and the virtual address as MAC),
// with ';' and NUL bytes in its payload.
inline std::string FrameBetween(const std::string& fromIP, const std::string& toIP, size_t len) {
  auto bytes = [](const std::string& ip) {
    const in_addr_t a = inet_addr(ip.c_str());
    return std::string(reinterpret_cast<const char*>(&a), 4);
  };
  std::string f = std::string(2, '\0') + bytes(toIP) + std::string(2, '\0') + bytes(fromIP) + "\x08\x00";
  for (size_t i = f.size(); i < len; ++i) f.push_back("ab;\0"[i % 4]);
  return f;
}

// One client with the relay server the test plays for it.
struct Side {
  Side(const char* u, const char* v) : user(u), vip(v) {}
  std::string user;
  std::string vip;
  mstest::RawSocket server;
  std::unique_ptr<peertest::TapRecordingClient> client;
  std::vector<Message> toServer;  // what it sent its server, CryptPara and DataMsg aside

  uint16_t Port() const { return client->m_pMSGSock->GetPort(); }
  std::string ServerText() const { return "127.0.0.1:" + std::to_string(server.port()); }
  StunNode* Record(const std::string& peer) {
    std::lock_guard<std::mutex> lock(client->m_Mutex);
    return client->FindStunNode(peer.c_str());
  }
};

// A message a relay sends on, waiting to be delivered.
struct InFlight {
  int to = 0;          // 0 the client "a", 1 "b"
  std::string origin;  // who caused it: "relay" (ContactReq, IntroduceAck) or the sending client's user
  std::string what;    // "ContactReq", "IntroduceAck", "launch", "request", "reply", "confirmation", "data"
  // What it is whatever the order of the others: the asker and the number
  // of its request for a relay's own message, the sender and the number of
  // its message to this client for one passed on.
  std::string label;
  std::string datagram;
  std::vector<std::string> fields;  // of a message text; empty for a data packet
};

class TwoClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    g_FirstLogin = 1;
    CMessageSock::ReliableAckMap().Clear();
  }
  void TearDown() override {
    if (a_) a_->client.reset();
    if (b_) b_->client.reset();
    g_TSList.clear();
  }

  void Start(const char* aUser, const char* aVip, bool aEncrypt, const char* bUser, const char* bVip, bool bEncrypt) {
    if (a_) a_->client.reset();
    if (b_) b_->client.reset();
    CMessageSock::ReliableAckMap().Clear();  // ports of earlier clients come back
    a_ = std::make_unique<Side>(aUser, aVip);
    b_ = std::make_unique<Side>(bUser, bVip);
    paras_.clear();
    data_.clear();
    inFlight_.clear();
    delivered_.clear();
    pending_.clear();
    requests_.clear();
    passedOn_.clear();
    LogIn(*a_, aEncrypt);
    LogIn(*b_, bEncrypt);
  }

  void LogIn(Side& s, bool encrypt) {
    g_TSList.clear();
    g_TSList[0] = s.ServerText();
    const int offset = testsupport::FreeUdpPort() - 19800;
    const std::string conf = dir_.write(s.user + ".conf", "LocalPortOffset=" + std::to_string(offset) +
                                                              "\nloginTimerout=3000\n" +
                                                              (encrypt ? "enable_encrypt=1\n" : ""));
    s.client = std::make_unique<peertest::TapRecordingClient>(conf.c_str(), "grp", s.user.c_str(),
                                                              peertest::kStoredPassword);
    ASSERT_TRUE(testsupport::WaitForIndexQuery(*s.client));
    clock_.advanceMs(CStunClient::kReLoginSoonMs);
    {
      std::lock_guard<std::mutex> lock(s.client->m_Mutex);
      s.client->m_pTimerHeap->processTimers();
    }
    Relay();  // Register
    {
      std::lock_guard<std::mutex> lock(s.client->m_Mutex);
      ::testing::internal::CaptureStdout();
      s.client->AuthResult("Success", IPMaskPair(s.vip.c_str(), peertest::kNetmask), "00", 30, "", "", "0", "2",
                           nullptr);
      ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(s.client->m_iStatus, LOGINED_STATUS);
    }
    Relay();
    s.toServer.clear();
  }

  Side& SideOf(int index) { return index == 0 ? *a_ : *b_; }
  int IndexOf(const Side& s) const { return &s == a_.get() ? 0 : 1; }
  Side& Other(const Side& s) { return &s == a_.get() ? *b_ : *a_; }

  // Lets the client read every datagram waiting for it; true when it read any.
  static bool Dispatch(Side& s) {
    bool any = false;
    std::lock_guard<std::mutex> lock(s.client->m_Mutex);
    for (int i = 0; i < 256; ++i) {
      pollfd p{s.client->m_pMSGSock->GetHandle(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      CMessageSock::OnUDPReadable(s.client->m_pMSGSock->GetHandle(), s.client->m_pMSGSock);
      any = true;
    }
    return any;
  }

  // A message from the side's server, delivered at once.
  void FromServer(Side& s, const std::vector<std::string>& fields) {
    s.server.SendTo(s.Port(), mstest::Frame(0, 'U', peertest::Text(fields)));
    Dispatch(s);
  }

  // ---- The relays

  // Reads what the clients sent their servers and holds what a relay sends
  // on in inFlight_. True when a client had sent anything.
  bool Collect() {
    bool any = false;
    for (Side* s : {a_.get(), b_.get()}) {
      if (s == nullptr || !s->client) continue;
      for (const std::string& raw : s->server.Drain()) {
        any = true;
        PassOn(*s, raw);
      }
    }
    return any;
  }

  // Delivers the message in flight at `index` (taking it out of the list),
  // lets its client read it, and collects what follows.
  void DeliverAt(size_t index) {
    const InFlight m = inFlight_.at(index);
    inFlight_.erase(inFlight_.begin() + static_cast<long>(index));
    Deliver(m);
  }

  // Delivers a message (again, for a duplicate) and collects what follows.
  void Deliver(const InFlight& m) {
    Side& to = SideOf(m.to);
    to.server.SendTo(to.Port(), m.datagram);
    Dispatch(to);
    delivered_.push_back(m);
    Collect();
  }

  // The first message in flight to `to` (0 or 1) that is `what`; -1 for none.
  int Find(int to, const std::string& what) const {
    for (size_t i = 0; i < inFlight_.size(); ++i)
      if (inFlight_[i].to == to && inFlight_[i].what == what) return static_cast<int>(i);
    return -1;
  }

  // Plays both servers until nothing moves: every message delivered in the
  // order the relays sent them.
  void Relay() {
    for (int round = 0; round < 400; ++round) {
      bool moved = Collect();
      for (Side* s : {a_.get(), b_.get()})
        if (s != nullptr && s->client) moved |= Dispatch(*s);
      if (!inFlight_.empty()) {
        DeliverAt(0);
        moved = true;
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the exchange did not settle";
  }

  // What a relay does with one datagram a client sent its server.
  void PassOn(Side& s, const std::string& raw) {
    if (mstest::TypeOf(raw) == CMessageSock::RELIABLE_MSG) s.server.SendTo(s.Port(), mstest::Ack(mstest::SeqOf(raw)));
    Side& to = Other(s);
    if (raw.size() > 25 && raw.compare(17, 8, "DataMsg;") == 0) {
      // The data packet follows the destination; the datagram's NUL is its own.
      const size_t at = raw.find(kDataHead, 17);
      if (at == std::string::npos) return;
      data_.push_back(raw.substr(at));
      Hold(IndexOf(to), s.user, "data", raw.substr(at), {});
      return;
    }
    Message m = peertest::ParseMessage(raw);
    if (m.fields.empty()) return;
    const std::string& name = m.fields[0];
    if (name == "CryptPara") {
      paras_.push_back({s.user, m.fields});
      Hold(IndexOf(to), s.user, FormOf(m.fields), mstest::Frame(0, 'U', peertest::Text(m.fields)), m.fields);
      return;
    }
    s.toServer.push_back(m);
    if ((name == "IntroduceReqByName" || name == "IntroduceReqByIP") && m.fields.size() >= 9) {
      if (m.fields[3] != to.user && m.fields[3] != to.vip) return;
      // Each request its own round: the ContactAck answers the oldest.
      const std::string request = s.user + "#" + std::to_string(requests_[IndexOf(s)]++);
      pending_[IndexOf(to)].push_back({IndexOf(s), request});
      HoldIntroduction(IndexOf(to), "ContactReq", s, m.fields[6], request);
    } else if (name == "ContactAck" && m.fields.size() >= 8) {
      std::deque<std::pair<int, std::string>>& waiting = pending_[IndexOf(s)];
      if (waiting.empty()) return;
      const std::pair<int, std::string> asker = waiting.front();
      waiting.pop_front();
      HoldIntroduction(asker.first, "IntroduceAck", s, m.fields[7], asker.second);
    }
  }

  // A ContactReq or IntroduceAck to `to` about `about`, with its crypt text,
  // for the request `request`.
  void HoldIntroduction(int to, const std::string& name, const Side& about, const std::string& crypt,
                        const std::string& request) {
    const std::vector<std::string> fields = {name,         about.user,         about.vip, "127.0.0.1",
                                             std::to_string(nowhere_.port()), "", "",
                                             about.ServerText(), crypt,     "3.4.0",   ""};
    Hold(to, "relay", name, name + " " + request, mstest::Frame(0, 'U', peertest::Text(fields)), fields);
  }

  void Hold(int to, const std::string& origin, const std::string& what, const std::string& datagram,
            const std::vector<std::string>& fields) {
    Hold(to, origin, what, origin + "#" + std::to_string(passedOn_[origin]++), datagram, fields);
  }

  void Hold(int to, const std::string& origin, const std::string& what, const std::string& label,
            const std::string& datagram, const std::vector<std::string>& fields) {
    InFlight m;
    m.to = to;
    m.origin = origin;
    m.what = what;
    m.label = label;
    m.datagram = datagram;
    m.fields = fields;
    inFlight_.push_back(m);
  }

  // A CryptPara's form by its hex fields; the boss (the sender whose name
  // sorts after the receiver's, in any letter case) confirms, the other side
  // replies.
  static std::string FormOf(const std::vector<std::string>& fields) {
    if (fields.size() < 6) return "?";
    switch (fields.size() - 6) {
      case 0:
        return "launch";
      case 3:
        return "request";
      case 4:
        return NameLess::Compare(fields[2], fields[3]) > 0 ? "confirmation" : "reply";
      default:
        return "?";
    }
  }

  // Each CryptPara the relays passed on, as "<sender> <form>".
  std::vector<std::string> Forms() const {
    std::vector<std::string> out;
    for (const auto& p : paras_) out.push_back(p.first + " " + FormOf(p.second));
    return out;
  }

  // The first message of that name the side sent its server.
  Message Sent(Side& s, const std::string& name) {
    for (const Message& m : s.toServer)
      if (m.fields[0] == name) return m;
    ADD_FAILURE() << s.user << " sent no " << name;
    return Message();
  }

  // The client asks its server to introduce the other side, by name.
  void Ask(Side& s) {
    std::lock_guard<std::mutex> lock(s.client->m_Mutex);
    s.client->AskServerIntroductPeer(Other(s).user, 1);
  }

  // "a" asks for "b"; the relays introduce them to each other and pass on
  // everything that follows. Returns b's ContactAck.
  Message Introduce() {
    Ask(*a_);
    Relay();
    return Sent(*b_, "ContactAck");
  }

  // The host behind `from` writes a frame for the other side's address;
  // what the relays then carry is held, not delivered.
  std::string WriteFrame(Side& from, size_t len) {
    const std::string frame = FrameBetween(from.vip, Other(from).vip, len);
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    {
      std::lock_guard<std::mutex> lock(from.client->m_Mutex);
      from.client->ProcessTapFrame(&buf);
    }
    Collect();
    return frame;
  }

  // The same, and everything delivered.
  std::string SendFrame(Side& from, size_t len) {
    const std::string frame = WriteFrame(from, len);
    Relay();
    return frame;
  }

  // The last data packet a relay carried, behind its 17-byte header.
  std::string LastRelayedPacket() const { return data_.empty() ? "" : data_.back().substr(17); }

  testsupport::ManualClock clock_;
  testsupport::TempDir dir_;
  mstest::RawSocket nowhere_;  // the public address given out: nobody reads it
  std::unique_ptr<Side> a_, b_;
  std::vector<InFlight> inFlight_;
  std::vector<InFlight> delivered_;
  // Per client, the askers (and their requests) whose ContactReq it has yet
  // to answer, oldest first.
  std::map<int, std::deque<std::pair<int, std::string>>> pending_;
  std::map<int, int> requests_;            // per asker, the requests the relays took
  std::map<std::string, int> passedOn_;    // per sender, the messages passed on
  std::vector<std::pair<std::string, std::vector<std::string>>> paras_;  // sender, fields
  std::vector<std::string> data_;  // the data packets the relays carried
};

}  // namespace twoclients

#endif  // MESHWAVE_TESTS_TWOCLIENTSFIXTURE_H

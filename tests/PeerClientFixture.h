// A real client in test mode among fake neighbours, for the tests of peer
// introduction, hello and the data path.
//
// The client ("usr" of group "grp" unless a case says otherwise) logs in to a
// plain UDP socket on 127.0.0.1 that plays the relay server; further plain
// sockets play peers and other servers. Messages reach the client as real
// datagrams through its own socket callback; what it sends is read back from
// the fake sockets. Frames it writes to the TAP device are recorded instead
// (there is no device in test mode). Time moves only when a test advances the
// clock; the program runs in a network namespace of its own.
#ifndef MESHWAVE_TESTS_PEERCLIENTFIXTURE_H
#define MESHWAVE_TESTS_PEERCLIENTFIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "MessageCodec.h"
#include "MessageSockFixture.h"
#include "StunNode.h"
#include "TestSupport.h"

namespace peertest {

const char kStoredPassword[] = "\x01" "0123456789abcdef0123456789abcdef";
const char kOwnIP[] = "10.7.0.2";
const char kNetmask[] = "255.255.255.0";

// The client with its TAP device replaced by a recorder.
// With `bossByteOrder`, it plays a client that keeps to the older rules of
// the key agreement: it finds itself the boss as such a client does (its
// configured name, as configured, against the peer's as received,
// lower-cased, byte by byte) and keeps to that order whatever comes.
class TapRecordingClient : public CStunClient {
 public:
  using CStunClient::CStunClient;
  void WriteFrameToTap(CBiDirectionBuffer* frame) override {
    tapFrames.emplace_back(reinterpret_cast<const char*>(frame->getData()),
                           static_cast<size_t>(frame->getDataLen()));
    frame->Release();
  }
  bool IsBossTowards(const char* peerUser) const override {
    if (!bossByteOrder) return CStunClient::IsBossTowards(peerUser);
    return peerUser != nullptr && strcmp(m_pConfig->GetUserName(), peerUser) > 0;
  }
  bool KeepsToTheOlderRules() const override { return bossByteOrder; }
  std::vector<std::string> tapFrames;
  bool bossByteOrder = false;
};

// One received message datagram: type and fields (for message texts only).
struct Message {
  char type = 0;
  std::vector<std::string> fields;
  std::string raw;
};

inline Message ParseMessage(const std::string& raw) {
  Message m;
  m.raw = raw;
  m.type = mstest::TypeOf(raw);
  if (raw.size() <= static_cast<size_t>(CMessageSock::kHeaderLen)) return m;
  std::string body = raw.substr(CMessageSock::kHeaderLen);
  MsgParser parser(&body[0], static_cast<int>(body.size()));
  for (char* f = parser.getFirstPara(); f != nullptr; f = parser.getNextPara()) m.fields.emplace_back(f);
  return m;
}

// A message text as a sender frames it: fields each followed by ';'.
inline std::string Text(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& f : fields) text += f + ";";
  return text;
}

// Login settings a case may vary.
struct LoginSettings {
  const char* rank = "2";
  const char* ispCode = "";
  const char* maxPktRate = nullptr;
};

class PeerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    g_FirstLogin = 1;
    g_IndexRetryCount = 0;
    g_HeartBeatCount = 0;
    CMessageSock::ReliableAckMap().Clear();
  }

  void TearDown() override {
    client_.reset();
    g_TSList.clear();
  }

  std::string ServerText() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // A client (in status logining) whose first query hands it the fake server.
  void Start(const std::string& extraConfig = "", const char* group = "grp", const char* user = "usr") {
    client_.reset();
    g_TSList.clear();
    g_TSList[0] = ServerText();
    const int offset = testsupport::FreeUdpPort() - 19800;
    const std::string conf = dir_.write(
        "client.conf", "LocalPortOffset=" + std::to_string(offset) + "\nloginTimerout=3000\n" + extraConfig);
    client_ = std::make_unique<TapRecordingClient>(conf.c_str(), group, user, kStoredPassword);
    ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_)) << "index query did not report";
    Advance(CStunClient::kReLoginSoonMs);
    startMessages_ = Messages(server_);  // Register, acknowledged
  }

  // A logged-in client with the own address 10.7.0.2/24.
  void LogIn(const std::string& extraConfig = "", const LoginSettings& s = LoginSettings(),
             const char* group = "grp", const char* user = "usr") {
    Start(extraConfig, group, user);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      ::testing::internal::CaptureStdout();
      client_->AuthResult("Success", IPMaskPair(kOwnIP, kNetmask), "00", 30, "", s.ispCode, "0", s.rank,
                          s.maxPktRate);
      ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(client_->m_iStatus, LOGINED_STATUS);
    }
    Messages(server_);  // the request for the own entry, acknowledged
  }

  void Advance(int64_t ms) {
    clock_.advanceMs(ms);
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_pTimerHeap->processTimers();
  }

  void DispatchPending() { testsupport::DispatchPending(*client_); }

  uint16_t ClientPort() const { return client_->m_pMSGSock->GetPort(); }

  // Sends a message text from `from` as an unreliable datagram and lets the
  // client handle it.
  void Deliver(const mstest::RawSocket& from, const std::vector<std::string>& fields) {
    from.SendTo(ClientPort(), mstest::Frame(0, 'U', Text(fields)));
    DispatchPending();
  }

  // Sends raw datagram bytes from `from` and lets the client handle them.
  void DeliverRaw(const mstest::RawSocket& from, const std::string& datagram) {
    from.SendTo(ClientPort(), datagram);
    DispatchPending();
  }

  // The datagrams a fake socket received, those of messages named `name`
  // only when given. Reliable ones are acknowledged as a real receiver would,
  // so that what waited behind them in the client's queue arrives too.
  std::vector<Message> Messages(const mstest::RawSocket& at, const std::string& name = "") {
    std::vector<Message> out;
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::string> batch = at.Drain();
      if (batch.empty()) break;
      for (const std::string& raw : batch) {
        Message m = ParseMessage(raw);
        if (m.type == CMessageSock::RELIABLE_MSG) at.SendTo(ClientPort(), mstest::Ack(mstest::SeqOf(raw)));
        if (name.empty() || (!m.fields.empty() && m.fields[0] == name)) out.push_back(m);
      }
      DispatchPending();
    }
    return out;
  }

  // Adds a peer record directly, as an introduction would have made it: the
  // server vouched for `at`'s IP.
  StunNode* AddPeer(const char* user, const char* virtualIP, const mstest::RawSocket& at,
                    int status = CAN_BE_REACHED) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    StunNode* peer = client_->m_pStunNodes->AddStunNode(
        new StunNode(user, virtualIP, at.ip().c_str(), at.port(), "", "", 100, 0, nullptr, nullptr, 0));
    peer->status = status;
    peer->m_Vouched.publicIP = inet_addr(at.ip().c_str());
    peer->m_Vouched.publicPort = at.port();
    return peer;
  }

  // The local address list the peer's introduction named.
  void VouchLanList(const char* user, const std::string& list) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->KeepIntroducedAddrList(user, list.c_str());
  }

  StunNode* Peer(const char* user) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->FindStunNode(user);
  }

  testsupport::ManualClock clock_;
  testsupport::TempDir dir_;
  mstest::RawSocket server_;
  std::unique_ptr<TapRecordingClient> client_;
  // What the server received while Start ran: the Register.
  std::vector<Message> startMessages_;
};

}  // namespace peertest

#endif  // MESHWAVE_TESTS_PEERCLIENTFIXTURE_H

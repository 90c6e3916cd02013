// The report on unreliable heartbeats: each member only when its value
// changed since it was last reported, in jsoncpp's compact form, and carried
// as the heartbeat's fifth field with its commas escaped.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PeerClientFixture.h"

namespace {

using peertest::Message;
using peertest::PeerClientTest;

class HeartbeatReportTest : public PeerClientTest {
 protected:
  // The peers of the group, replaced by ones with these statuses.
  void SetPeers(const std::vector<int>& statuses) {
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->m_pStunNodes->RemoveAll();
    }
    for (size_t i = 0; i < statuses.size(); ++i)
      AddPeer(("p" + std::to_string(i)).c_str(), ("10.7.0." + std::to_string(10 + i)).c_str(), peer_,
              statuses[i]);
  }

  bool Build(std::string* out) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->BuildReportMsg(out);
  }

  void SetNat(int nat) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_iIsSymmetricalNAT = nat;
  }

  mstest::RawSocket peer_{"127.0.0.2"};
};

TEST_F(HeartbeatReportTest, OnlyWhatChangedIsReported) {
  const int R = CAN_BE_REACHED, F = NODE_SEND_FAILED, I = NODE_STATUS_INIT;
  struct Step {
    const char* what;
    std::vector<int> peers;
    int nat;
    const char* report;  // null: nothing to report
  };
  const Step steps[] = {
      {"nothing yet", {}, 0, nullptr},
      {"two peers, one reached directly", {R, F}, 0, "{\"ContactNodeNum\":{\"Directly\":1,\"Total\":2}}\n"},
      {"unchanged", {R, I}, 0, nullptr},
      {"the NAT type found", {F, R}, 1, "{\"NATType\":1}\n"},
      {"both changed, in key order", {R, R}, -1,
       "{\"ContactNodeNum\":{\"Directly\":2,\"Total\":2},\"NATType\":-1}\n"},
      {"the peers gone", {}, -1, "{\"ContactNodeNum\":{\"Directly\":0,\"Total\":0}}\n"},
      {"the NAT type back to 0", {}, 0, "{\"NATType\":0}\n"},
  };
  LogIn();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    SetPeers(s.peers);
    SetNat(s.nat);
    std::string report = "left over";
    EXPECT_EQ(Build(&report), s.report != nullptr);
    EXPECT_EQ(report, s.report != nullptr ? s.report : "");
  }
}

TEST_F(HeartbeatReportTest, WithoutAPeerTableOnlyTheNatTypeIsReported) {
  LogIn();
  AddPeer("a", "10.7.0.3", peer_);
  SetNat(1);
  std::string report;
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    CStunNodeMap* table = client_->m_pStunNodes;
    client_->m_pStunNodes = nullptr;
    EXPECT_TRUE(client_->BuildReportMsg(&report));
    client_->m_pStunNodes = table;
  }
  EXPECT_EQ(report, "{\"NATType\":1}\n");
  // The peers were never reported, so they go next time.
  EXPECT_TRUE(Build(&report));
  EXPECT_EQ(report, "{\"ContactNodeNum\":{\"Directly\":1,\"Total\":1}}\n");
}

TEST_F(HeartbeatReportTest, UnreliableHeartbeatsCarryTheReport) {
  LogIn("heartBeatTxInterval=0\n");
  auto beat = [this]() {
    clock_.advanceMs(1);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->SendHeartBeatMsg();
    }
    std::vector<Message> beats = Messages(server_, "HearBeat");
    EXPECT_EQ(beats.size(), 1u);
    return beats.empty() ? Message() : beats[0];
  };

  SetNat(1);
  Message first = beat();  // unreliable
  EXPECT_EQ(first.type, CMessageSock::UNRELIABLE_MSG);
  ASSERT_EQ(first.fields.size(), 6u);
  EXPECT_EQ(first.fields[5], "{\"NATType\":1}\n");

  AddPeer("a", "10.7.0.3", peer_);
  Message second = beat();  // unreliable; the commas escaped on the wire
  ASSERT_EQ(second.fields.size(), 6u);
  EXPECT_EQ(second.fields[5], "{\"ContactNodeNum\":{\"Directly\":1,\"Total\":1}}\n");
  EXPECT_NE(second.raw.find("{\"Directly\":1\\,\"Total\":1}"), std::string::npos);

  SetNat(-1);
  Message third = beat();  // reliable: no report, and the change waits
  EXPECT_EQ(third.type, CMessageSock::RELIABLE_MSG);
  EXPECT_EQ(third.fields.size(), 5u);
  Message fourth = beat();
  ASSERT_EQ(fourth.fields.size(), 6u);
  EXPECT_EQ(fourth.fields[5], "{\"NATType\":-1}\n");
  Message fifth = beat();  // nothing changed: no fifth field
  EXPECT_EQ(fifth.fields.size(), 5u);
}

// The one message text a fake socket received: a whole datagram's, or the
// text its slices carried, joined.
std::string ReceivedText(const mstest::RawSocket& at) {
  std::string text;
  for (const std::string& raw : at.Drain()) {
    const std::string body = raw.substr(CMessageSock::kHeaderLen, raw.size() - CMessageSock::kHeaderLen - 1);
    if (mstest::TypeOf(raw) != CMessageSock::SLICED_MSG) return body;
    // "<index>;<count>;<share>;": the slices come in order from one send.
    const size_t shareAt = body.find(';', body.find(';') + 1) + 1;
    text += body.substr(shareAt, body.size() - shareAt - 1);
  }
  return text;
}

// The online list names every peer, so with a few hundred peers the
// heartbeat outgrows a message's usual 2000 bytes; it still carries the
// whole list and the report.
TEST_F(HeartbeatReportTest, LongOnlineListsGoOutWhole) {
  for (int members : {150, 200, 250}) {
    SCOPED_TRACE(members);
    LogIn("heartBeatTxInterval=0\n");
    std::string online;
    for (int i = 0; i < members; ++i) {
      char user[16], vip[16];
      snprintf(user, sizeof(user), "member%03d", i);
      snprintf(vip, sizeof(vip), "10.7.%d.%d", 1 + i / 200, 10 + i % 200);
      AddPeer(user, vip, peer_);
      online += std::string(user) + ":1|";
    }
    clock_.advanceMs(1);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->SendHeartBeatMsg();
    }
    std::string text = ReceivedText(server_) + '\0';
    MsgParser parser(&text[0], static_cast<int>(text.size()));
    std::vector<std::string> fields;
    for (char* f = parser.getFirstPara(); f != nullptr; f = parser.getNextPara()) fields.emplace_back(f);
    const std::string count = std::to_string(members);
    EXPECT_EQ(fields, (std::vector<std::string>{"HearBeat", "grp", "usr", "0", online,
                                                "{\"ContactNodeNum\":{\"Directly\":" + count +
                                                    ",\"Total\":" + count + "}}\n"}));
  }
}

}  // namespace

// The data path, driven through a real client: frames from the TAP device
// (ARP proxy replies, the destination tests, every row of the route choice,
// the exact data packet and DataMsg, encryption), the relay rate limit
// through the clock, and received data packets (address updates, decryption,
// introductions of unknown senders, and malformed packets, each dropped).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AgreedKeys.h"
#include "CCryptogram.h"
#include "Clock.h"
#include "PeerClientFixture.h"
#include "RelayRateLimit.h"
#include "TestSupport.h"

namespace {

using peertest::LoginSettings;
using peertest::Message;
using peertest::PeerClientTest;

const std::string kHostMAC("\x02\x11\x22\x33\x44\x55", 6);

std::string IPBytes(const char* ip) {
  const in_addr_t a = inet_addr(ip);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// A member's MAC: 00:00 and its virtual address.
std::string MemberMAC(const char* ip) { return std::string(2, '\0') + IPBytes(ip); }

std::string EthFrame(const std::string& dstMAC, const std::string& srcMAC, uint16_t type,
                     const std::string& payload) {
  return dstMAC + srcMAC + static_cast<char>(type >> 8) + static_cast<char>(type & 0xFF) + payload;
}

// An IPv4 frame from the host to a member, padded with `filler` to `len` bytes.
std::string FrameTo(const char* ip, size_t len = 60, char filler = 'x') {
  std::string f = EthFrame(MemberMAC(ip), kHostMAC, 0x0800, "");
  f.resize(len, filler);
  return f;
}

std::string ArpRequest(const char* senderIP, const char* targetIP, size_t len = 42) {
  std::string arp = std::string("\x00\x01\x08\x00\x06\x04\x00\x01", 8) + kHostMAC + IPBytes(senderIP) +
                    std::string(6, '\0') + IPBytes(targetIP);
  std::string f = EthFrame(std::string(6, '\xFF'), kHostMAC, 0x0806, arp);
  f.resize(len, '\0');
  return f;
}

std::string Trailer() { return std::string(";") + '\0'; }

class DataPathTest : public PeerClientTest {
 protected:
  // The host writes a frame to the TAP device; the buffer has the device's
  // head room in front, like the one the TAP handler reads into.
  void FromTap(const std::string& frame) {
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), static_cast<int>(frame.size()));
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->ProcessTapFrame(&buf);
  }

  // A data packet's body handed to the client as the socket hands it over.
  void Receive(const std::string& body, const mstest::RawSocket& from) {
    DeliverRaw(from, "STUN;000000000;D;" + body);
  }

  std::vector<std::string> DataPackets(const mstest::RawSocket& at) {
    std::vector<std::string> out;
    for (const std::string& raw : at.Drain())
      if (mstest::TypeOf(raw) == CMessageSock::DATA_PACKET) out.push_back(raw);
    return out;
  }

  std::vector<std::string>& Tap() { return client_->tapFrames; }

  // The body of bob's encrypted data packet for `frame`, as bob builds it
  // with the key it agreed (`key`, its side of the pair).
  static std::string EncryptedBody(const CCryptogram& key, const std::string& frame) {
    CBiDirectionBuffer packet(2000);
    packet.push_end(frame.data(), static_cast<int>(frame.size()));
    StunNode asSeenByBob(100);
    asSeenByBob.pCrypt = new CCryptogram(key);
    EXPECT_EQ(CMessageSock::BuildDataPacket(&packet, "bob", &asSeenByBob, true), 0);
    return mstest::DataOf(packet).substr(17);
  }

  // Peers on an address of their own: a packet from 127.0.0.1 is one the
  // own server relayed.
  mstest::RawSocket peer_{"127.0.0.2"};
  mstest::RawSocket peerServer_;
};

// ---- ARP proxy

TEST_F(DataPathTest, ArpRequestsAreAnsweredWithTheDerivedMac) {
  LogIn();
  FromTap(ArpRequest("10.7.0.2", "10.7.0.7"));
  ASSERT_EQ(Tap().size(), 1u);
  const std::string expected =
      EthFrame(kHostMAC, MemberMAC("10.7.0.7"), 0x0806,
               std::string("\x00\x01\x08\x00\x06\x04\x00\x02", 8) + MemberMAC("10.7.0.7") + IPBytes("10.7.0.7") +
                   kHostMAC + IPBytes("10.7.0.2"));
  EXPECT_EQ(Tap()[0], expected);
  EXPECT_EQ(Tap()[0].size(), 42u);

  struct Case {
    const char* what;
    std::string frame;
  };
  const Case silent[] = {
      {"the host asks about itself", ArpRequest("10.7.0.2", peertest::kOwnIP)},
      {"a request cut short", ArpRequest("10.7.0.2", "10.7.0.7", 41)},
  };
  for (const Case& c : silent) {
    SCOPED_TRACE(c.what);
    Tap().clear();
    FromTap(c.frame);
    EXPECT_TRUE(Tap().empty());
    EXPECT_TRUE(Messages(server_).empty());
  }
}

TEST_F(DataPathTest, ArpReplyFromTheHostIsRoutedNotAnswered) {
  LogIn();
  AddPeer("bob", "10.7.0.3", peer_);
  std::string reply = ArpRequest("10.7.0.2", "10.7.0.3");
  reply.replace(0, 6, MemberMAC("10.7.0.3"));
  reply[21] = 2;
  FromTap(reply);
  EXPECT_TRUE(Tap().empty());
  EXPECT_EQ(DataPackets(peer_).size(), 1u);
}

// ---- Destinations that are dropped

TEST_F(DataPathTest, FramesThatGoNowhere) {
  struct Case {
    const char* what;
    std::string frame;
    std::vector<uint32_t> whiteList;
    bool sent;
  };
  const std::string multicast = EthFrame(std::string("\x01\x00\x5E\x00\x00\xFB", 6), kHostMAC, 0x0800,
                                         std::string(46, 'm'));  // reads as 94.0.0.251
  const Case cases[] = {
      {"broadcast", EthFrame(std::string(6, '\xFF'), kHostMAC, 0x0800, std::string(46, 'b')), {}, false},
      {"ends in four 0xFF bytes", EthFrame(std::string("\x33\x33\xFF\xFF\xFF\xFF", 6), kHostMAC, 0x0800, "x"), {}, false},
      {"multicast, outside the subnet", multicast, {}, false},
      {"another subnet", FrameTo("10.7.1.3"), {}, false},
      {"no destination MAC", std::string("\0\0\x0a\x07\x00", 5), {}, false},
      {"not in the white list", FrameTo("10.7.0.3"), {inet_addr("10.7.0.4")}, false},
      {"in the white list", FrameTo("10.7.0.3"), {inet_addr("10.7.0.4"), inet_addr("10.7.0.3")}, true},
      {"no white list", FrameTo("10.7.0.3"), {}, true},
  };
  LogIn();
  AddPeer("bob", "10.7.0.3", peer_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_->m_WhiteList.Clear();
    for (uint32_t addr : c.whiteList) client_->m_WhiteList.Add(addr);
    FromTap(c.frame);
    EXPECT_EQ(DataPackets(peer_).size(), c.sent ? 1u : 0u);
    EXPECT_TRUE(Messages(server_).empty());
    EXPECT_TRUE(Tap().empty());
  }
}

// ---- The route choice

TEST_F(DataPathTest, RouteChoice) {
  enum Route { kNothing, kDirect, kOwnServer, kPeerServer };
  struct Case {
    const char* what;
    const char* config;
    const char* rank;
    int status;  // -1: no record for the destination
    const char* pathId;
    int peerServerFlag;
    const char* ownIsp;
    const char* peerIsp;
    bool otherClassmatesOnly;  // the classmate list names someone else
    Route route;
    bool introduced;
  };
  const Case cases[] = {
      {"rank 3, path 1", "", "3", 1, "1", 0, "a", "a", false, kOwnServer, false},
      {"rank 3, path 0 and reachable", "", "3", 1, "0", 0, "a", "b", false, kDirect, false},
      {"rank 3, path 0 but unreachable", "", "3", 2, "0", 1, "a", "a", false, kPeerServer, false},
      {"rank 3, path 2", "", "3", 1, "2", 0, "a", "a", false, kPeerServer, false},
      {"rank 3, unknown path", "", "3", 1, "7", 0, "a", "a", false, kDirect, false},
      {"rank 2 ignores the path", "", "2", 1, "1", 0, "a", "a", false, kDirect, false},
      {"rank 2, equal operators", "", "2", 1, "", 0, "a", "a", false, kDirect, false},
      {"rank 2, other operator, peer server usable", "", "2", 1, "", 1, "a", "b", false, kPeerServer, false},
      {"rank 2, other operator", "", "2", 1, "", 0, "a", "b", false, kOwnServer, false},
      {"rank 2, own operator unknown", "", "2", 1, "", 0, "0", "b", false, kDirect, false},
      {"rank 2, own operator empty", "", "2", 1, "", 0, "", "b", false, kDirect, false},
      {"rank 2, peer operator unknown", "", "2", 1, "", 0, "a", "0", false, kDirect, false},
      {"rank 2, operator 00 is a known one", "", "2", 1, "", 0, "00", "b", false, kOwnServer, false},
      {"rank 2, peer operator empty", "", "2", 1, "", 0, "a", "", false, kDirect, false},
      {"rank 2, not yet reachable", "", "2", 0, "", 0, "a", "a", false, kOwnServer, false},
      {"rank 1, unreachable", "", "1", 2, "", 0, "a", "a", false, kNothing, false},
      {"rank 1, reachable", "", "1", 1, "", 0, "a", "b", false, kDirect, false},
      {"no record, rank 2", "", "2", -1, "", 0, "a", "a", false, kOwnServer, true},
      {"no record, rank 1", "", "1", -1, "", 0, "a", "a", false, kNothing, true},
      {"no record, not a classmate", "", "2", -1, "", 0, "a", "a", true, kNothing, false},
      {"forced 2, reachable", "ForceForward=2\n", "2", 1, "1", 0, "a", "b", false, kDirect, false},
      {"forced 2, no record", "ForceForward=2\n", "2", -1, "", 0, "a", "a", false, kOwnServer, true},
      {"forced 2, unreachable", "ForceForward=2\n", "1", 2, "", 1, "a", "a", false, kPeerServer, false},
      {"forced 1, reachable", "ForceForward=1\n", "1", 1, "0", 0, "a", "a", false, kOwnServer, false},
      {"forced 1, no record", "ForceForward=1\n", "2", -1, "", 0, "a", "a", false, kOwnServer, false},
      {"forced 1, not a classmate", "ForceForward=1\n", "2", 1, "", 0, "a", "a", true, kNothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoginSettings s;
    s.rank = c.rank;
    LogIn(c.config, s);
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->ISPIdentityCode = c.ownIsp;
      if (c.otherClassmatesOnly) client_->ClassmateMap["10.7.0.99"] = "someone";
    }
    if (c.status >= 0) {
      StunNode* bob = AddPeer("bob", "10.7.0.3", peer_, c.status);
      bob->m_PathId = c.pathId;
      bob->m_iPeerServerFlag = c.peerServerFlag;
      bob->m_ServerAddr = "127.0.0.1:" + std::to_string(peerServer_.port());
      bob->m_ISPCode = c.peerIsp;
    }
    FromTap(FrameTo("10.7.0.3"));

    EXPECT_EQ(DataPackets(peer_).size(), c.route == kDirect ? 1u : 0u);
    EXPECT_EQ(Messages(peerServer_, "DataMsg").size(), c.route == kPeerServer ? 1u : 0u);
    const std::vector<Message> toServer = Messages(server_);
    size_t relayed = 0, introductions = 0;
    for (const Message& m : toServer) {
      if (m.fields.empty()) continue;
      if (m.fields[0] == "DataMsg") ++relayed;
      if (m.fields[0] == "IntroduceReqByIP" && m.fields.size() > 3 && m.fields[3] == "10.7.0.3") ++introductions;
    }
    EXPECT_EQ(relayed, c.route == kOwnServer ? 1u : 0u);
    EXPECT_EQ(introductions, c.introduced ? 1u : 0u);
  }
}

TEST_F(DataPathTest, RelayingNeedsTheLogin) {
  LogIn();
  AddPeer("bob", "10.7.0.3", peer_, NODE_SEND_FAILED);
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->change_status(TX_USER_QUIT_EVENT, 1);
  }
  FromTap(FrameTo("10.7.0.3"));
  FromTap(FrameTo("10.7.0.9"));  // no record: no introduction either
  EXPECT_TRUE(Messages(server_).empty());
  EXPECT_TRUE(Messages(peerServer_).empty());
}

// ---- The packets

TEST_F(DataPathTest, DataPacketAndDataMsgCarryTheFrameUnescaped) {
  LogIn();
  std::string frame = FrameTo("10.7.0.3", 14);
  frame += std::string("a;b,c\\d\0e;", 10);
  frame += std::string(1, '\0');
  AddPeer("bob", "10.7.0.3", peer_);
  FromTap(frame);
  const std::string packet =
      "STUN;000000000;D;usr;P;" + std::to_string(frame.size()) + ";" + frame + Trailer();
  const std::vector<std::string> direct = DataPackets(peer_);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0], packet);

  // Relayed: DataMsg, the group, the user, the destination, then the packet
  // without its NUL, in one unreliable message.
  AddPeer("bob", "10.7.0.3", peer_, NODE_SEND_FAILED);
  FromTap(frame);
  const std::vector<std::string> relayed = server_.Drain();
  ASSERT_EQ(relayed.size(), 1u);
  ASSERT_GT(relayed[0].size(), 17u);
  EXPECT_EQ(relayed[0].substr(14, 3), ";U;");
  EXPECT_EQ(relayed[0].substr(17), "DataMsg;grp;usr;10.7.0.3;" + packet);
}

// The user field of every data packet whatever the name's length: the
// prefix is copied into the client when it fits (names up to 30 bytes), and
// taken from its string otherwise.
class DataPacketUserTest : public DataPathTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DataPacketUserTest, EveryPacketCarriesTheWholeUserName) {
  std::string user;
  for (size_t i = 0; i < GetParam(); ++i) user += static_cast<char>('a' + i % 26);
  LogIn("", LoginSettings(), "grp", user.c_str());
  AddPeer("bob", "10.7.0.3", peer_);
  const std::string frame = FrameTo("10.7.0.3", 60);
  for (int n = 0; n < 2; ++n) FromTap(frame);
  const std::string packet =
      "STUN;000000000;D;" + user + ";P;" + std::to_string(frame.size()) + ";" + frame + Trailer();
  EXPECT_EQ(DataPackets(peer_), (std::vector<std::string>{packet, packet}));
}

INSTANTIATE_TEST_SUITE_P(NameLengths, DataPacketUserTest, ::testing::Values(1, 30, 31, 200));

TEST_F(DataPathTest, EncryptedPacketCarriesTheFrameLengthAndPaddedCipherText) {
  LogIn("enable_encrypt=1\n");
  AgreedPair pair;
  StunNode* bob = AddPeer("bob", "10.7.0.3", peer_);
  bob->pCrypt = pair.TakeAdopter();
  const std::string frame = FrameTo("10.7.0.3", 60, ';');
  FromTap(frame);
  const std::vector<std::string> sent = DataPackets(peer_);
  ASSERT_EQ(sent.size(), 1u);
  const std::string head = "STUN;000000000;D;usr;E;60;";
  ASSERT_EQ(sent[0].substr(0, head.size()), head);
  ASSERT_EQ(sent[0].size(), head.size() + 64 + 2);
  EXPECT_EQ(sent[0].substr(sent[0].size() - 2), Trailer());

  CBiDirectionBuffer cipher(2000);
  cipher.push_end(sent[0].data() + head.size(), 64);
  ASSERT_EQ(pair.keeper.DecryptMsg(&cipher), 0);
  EXPECT_EQ(pair.keeper.CheckKeyBytes(cipher.getData()), 1);
  EXPECT_EQ(mstest::DataOf(cipher).substr(2, 60), frame);

  // A peer whose cryptogram is not ready gets the frame in the clear.
  StunNode* carol = AddPeer("carol", "10.7.0.4", peer_);
  carol->pCrypt = new CCryptogram(1);
  FromTap(FrameTo("10.7.0.4"));
  const std::vector<std::string> plain = DataPackets(peer_);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].substr(0, 26), "STUN;000000000;D;usr;P;60;");
}

// ---- The relay rate limit

TEST_F(DataPathTest, RelayRateLimitFollowsTheClock) {
  struct Case {
    const char* maxPktRate;
    int64_t sinceLastMs;
    bool passes;
    int32_t bucketAfter;  // when it passes
  };
  // A 1000-byte packet is 8000 bits; the bucket starts full at login.
  const Case cases[] = {
      {"100", 10, false, 0},         // 40960 + 8000 - 1000 is above the ceiling
      {"100", 100, true, 38960},     // 40960 + 8000 - 10000
      {"1000", 3600001, true, 0},    // the drain stops at an hour's worth (beyond 32 bits)
      {"0", 0, true, 0},             // no limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.maxPktRate) + " after " + std::to_string(c.sinceLastMs));
    LoginSettings s;
    s.maxPktRate = c.maxPktRate;
    LogIn("", s);
    AddPeer("bob", "10.7.0.3", peer_, NODE_SEND_FAILED);  // relayed by the own server
    timeval last;
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      Clock::Now(&client_->m_LastRelayTime);
      last = client_->m_LastRelayTime;
    }
    clock_.advanceMs(c.sinceLastMs);
    // 27 header bytes, the frame, ";" NUL: 1000 bytes.
    FromTap(FrameTo("10.7.0.3", 971));
    EXPECT_EQ(Messages(server_, "DataMsg").size(), c.passes ? 1u : 0u);
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    const int64_t lastUs = last.tv_sec * 1000000LL + last.tv_usec;
    const int64_t nowLastUs = client_->m_LastRelayTime.tv_sec * 1000000LL + client_->m_LastRelayTime.tv_usec;
    EXPECT_EQ(client_->RateBuffer, c.passes ? c.bucketAfter : kRelayBucketBits);
    EXPECT_EQ(nowLastUs, c.passes ? lastUs + c.sinceLastMs * 1000 : lastUs);
  }
}

TEST(RelayRateLimitTest, Arithmetic) {
  struct Case {
    int32_t rate;
    int32_t level;
    int64_t elapsedUs;
    int length;
    bool allowed;
    int32_t after;
  };
  const Case cases[] = {
      {100, 40960, 10000, 1000, false, 0},
      {100, 40960, 100000, 1000, true, 38960},
      {100, 0, 0, 5120, true, 40960},           // exactly the ceiling passes
      {100, 0, 0, 5121, false, 0},              // one byte more does not
      {100, 40960, -5000000, 10, true, 0},      // a clock set back drains fully
      {2147483647, 40960, 7200000000LL, 1500, true, 0},
      {100, 20000, 1500, 0, true, 19850},       // 1.5 ms drains 150 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.elapsedUs));
    const timeval last = {1000000, 500000};
    const int64_t nowUs = 1000000LL * 1000000 + 500000 + c.elapsedUs;
    const timeval now = {static_cast<time_t>(nowUs / 1000000), static_cast<suseconds_t>(nowUs % 1000000)};
    const RelayRateVerdict v = CheckRelayRate(c.rate, c.level, last, now, c.length);
    EXPECT_TRUE(v.limited);
    EXPECT_EQ(v.allowed, c.allowed);
    if (c.allowed) EXPECT_EQ(v.level, c.after);
  }
  EXPECT_FALSE(CheckRelayRate(0, 5, {0, 0}, {0, 0}, 100000).limited);
  EXPECT_FALSE(CheckRelayRate(-3, 5, {0, 0}, {0, 0}, 100000).limited);
}

// ---- Received data packets

TEST_F(DataPathTest, ReceivedPacketReachesTheTapAndFollowsThePeer) {
  // bob was introduced at another port of peer_'s IP; his introduction
  // listed a LAN address, and a server reported a second line.
  mstest::RawSocket lan("127.0.0.5");
  mstest::RawSocket secondLine("127.0.0.6");
  mstest::RawSocket stranger("127.0.0.9");
  enum Flag { kSameLan = 1, kAltPort = 2, kKeyAgreed = 4, kBehindOurNat = 8 };
  struct Case {
    const char* what;
    int flags;
    const mstest::RawSocket* from;  // null: peer_
    bool heard;                     // the record takes it for the peer's, from where it is
    bool renewed;                   // the peer's life starts over
    bool addressFollowed;
  };
  const Case cases[] = {
      {"straight from the peer, its NAT's new port", 0, nullptr, true, true, true},
      {"a key agreed: a plain packet from the NAT's new port", kKeyAgreed, nullptr, false, true, false},
      {"peer on the same LAN", kSameLan, nullptr, false, true, false},
      {"peer with an alternative port", kAltPort, nullptr, true, true, false},
      {"from the LAN address its introduction listed, off our LAN", 0, &lan, false, false, false},
      {"from the LAN address its introduction listed, behind our NAT", kBehindOurNat, &lan, true, true, true},
      {"from the second line a server reported", 0, &secondLine, true, true, true},
      {"from an address no server vouched for", 0, &stranger, false, false, false},
      {"relayed by the own server", 0, &server_, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    mstest::RawSocket old(peer_.ip().c_str());
    StunNode* bob = AddPeer("bob", "10.7.0.3", old, NODE_SEND_FAILED);
    VouchLanList("bob", std::to_string(lan.port()) + "," + lan.ip() + ",");
    bob->m_Vouched.secondLineIP = inet_addr(secondLine.ip().c_str());
    bob->m_iSameLan = (c.flags & kSameLan) != 0 ? 1 : 0;
    bob->m_AltPort = (c.flags & kAltPort) != 0 ? old.port() : 0;
    if ((c.flags & kKeyAgreed) != 0) {
      delete bob->pCrypt;
      bob->pCrypt = new CCryptogram(0);
      bob->pCrypt->m_iState = 1;
    }
    if ((c.flags & kBehindOurNat) != 0) client_->SetMyExtIPPort(peer_.ip().c_str(), "4000");
    bob->m_iLifeValue = 1;
    const timeval created = bob->m_LastContactTime;
    clock_.advanceMs(250);
    const std::string frame = EthFrame(kHostMAC, MemberMAC("10.7.0.3"), 0x0800, std::string("pay;\0load", 9));
    const mstest::RawSocket& from = c.from != nullptr ? *c.from : peer_;
    Receive("bob;P;" + std::to_string(frame.size()) + ";" + frame + Trailer(), from);
    // Heard from the peer itself: the time it arrived.
    const int64_t contactUs =
        static_cast<int64_t>(bob->m_LastContactTime.tv_sec) * 1000000 + bob->m_LastContactTime.tv_usec;
    const int64_t createdUs = static_cast<int64_t>(created.tv_sec) * 1000000 + created.tv_usec;
    EXPECT_EQ(contactUs, c.heard ? Clock::NowUs() : createdUs);
    ASSERT_EQ(Tap().size(), 1u);
    EXPECT_EQ(Tap()[0], frame);
    // A relayed packet renews the peer's life; a stranger's does nothing.
    EXPECT_EQ(bob->m_iLifeValue, c.renewed ? client_->GetConfig()->GetMaxLifeValue() : 1);
    EXPECT_EQ(bob->m_PublicIP, c.addressFollowed ? from.ip() : old.ip());
    EXPECT_EQ(bob->m_PublicPort, c.addressFollowed ? from.port() : old.port());
    EXPECT_EQ(bob->status, c.heard ? CAN_BE_REACHED : NODE_SEND_FAILED);
    // The next frame for the peer goes where its record now says.
    if (c.heard) {
      FromTap(FrameTo("10.7.0.3"));
      EXPECT_EQ(DataPackets(c.addressFollowed ? from : old).size(), 1u);
      EXPECT_TRUE(DataPackets(c.addressFollowed ? old : from).empty());
    }
  }
}

TEST_F(DataPathTest, PacketWithoutUserIsTakenByItsSourceMac) {
  LogIn();
  mstest::RawSocket old(peer_.ip().c_str());
  StunNode* bob = AddPeer("bob", "10.7.0.3", old, NODE_STATUS_INIT);
  const std::string frame = EthFrame(kHostMAC, MemberMAC("10.7.0.3"), 0x0800, "data");
  Receive(";P;" + std::to_string(frame.size()) + ";" + frame + Trailer(), peer_);
  ASSERT_EQ(Tap().size(), 1u);
  EXPECT_EQ(bob->status, CAN_BE_REACHED);
  EXPECT_EQ(bob->m_PublicIP, "127.0.0.2");
  EXPECT_EQ(bob->m_PublicPort, peer_.port());
  EXPECT_TRUE(Messages(server_, "IntroduceReqByName").empty());
}

TEST_F(DataPathTest, PacketFromAnUnknownUserAsksForItsIntroduction) {
  struct Case {
    const char* config;
    size_t requests;
  };
  const Case cases[] = {{"", 1}, {"ForceForward=2\n", 1}, {"ForceForward=1\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    LogIn(c.config);
    Receive("dave;P;3;abc" + Trailer(), peer_);
    EXPECT_EQ(Tap().size(), 1u);
    std::vector<Message> asked = Messages(server_, "IntroduceReqByName");
    ASSERT_EQ(asked.size(), c.requests);
    if (c.requests != 0) EXPECT_EQ(asked[0].fields[3], "dave");
  }
}

TEST_F(DataPathTest, PacketsUnderMadeUpNamesStarveNoOtherIntroduction) {
  // Anyone can send packets under names no member has: they ask the server
  // within a budget of their own, and a frame from vexNet still gets its
  // introduction at once.
  mstest::RawSocket forger("127.0.0.9");
  LogIn();
  for (int i = 0; i < 100; ++i) Receive("made-up" + std::to_string(i) + ";P;3;abc" + Trailer(), forger);
  EXPECT_EQ(Messages(server_, "IntroduceReqByName").size(), static_cast<size_t>(CStunClient::kDatagramAskBurst));

  FromTap(FrameTo("10.7.0.3"));
  std::vector<Message> byIP = Messages(server_, "IntroduceReqByIP");
  ASSERT_EQ(byIP.size(), 1u);
  EXPECT_EQ(byIP[0].fields[3], "10.7.0.3");

  // The budget refills with time.
  Advance(CStunClient::kDatagramAskRefillMs);
  Receive("late;P;3;abc" + Trailer(), forger);
  EXPECT_EQ(Messages(server_, "IntroduceReqByName").size(), 1u);
}

// Our own restart in a group of 200 members that all send: every member's
// packets arrive under a name without a record, and each is asked about
// within 15 s. A stream of made-up names meanwhile never holds more than
// half of the pending table.
TEST_F(DataPathTest, AfterARestartEveryMemberIsAskedForSoonAndMadeUpNamesHoldAtMostHalfThePendingTable) {
  struct Case {
    const char* what;
    int namesPerTick;  // new names per 100 ms
    bool madeUp;       // a new name every time, else the same 200 members again and again
  };
  const Case cases[] = {{"200 members sending", 200, false}, {"made-up names, 3,000 a second", 300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn();
    mstest::RawSocket sender("127.0.0.9");
    std::set<std::string> asked;
    size_t mostPending = 0;
    int next = 0;
    for (int tick = 0; tick < 300; ++tick) {  // 30 s
      for (int i = 0; i < c.namesPerTick; ++i) {
        const int n = c.madeUp ? next++ : i;
        Receive("m" + std::to_string(n) + ";E;3;" + std::string(8, 'x') + Trailer(), sender);
      }
      for (const Message& m : Messages(server_, "IntroduceReqByName")) asked.insert(m.fields[3]);
      mostPending = std::max(mostPending, client_->IntroduceReqMap.size());
      if (!c.madeUp && tick == 150) EXPECT_EQ(asked.size(), 200u) << "at 15 s";
      Advance(100);
    }
    EXPECT_LE(mostPending, CStunClient::kMaxPendingIntroductions / 2);
  }
}

TEST_F(DataPathTest, AGreeterUnderAMembersNameDoesNotKeepItsIntroductionAway) {
  mstest::RawSocket forger("127.0.0.9");
  LogIn();
  Deliver(forger, {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""});
  ASSERT_NE(Peer("bob"), nullptr);
  Messages(server_);
  Receive("bob;P;3;abc" + Trailer(), peer_);
  std::vector<Message> asked = Messages(server_, "IntroduceReqByName");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].fields[3], "bob");
}

TEST_F(DataPathTest, EncryptedPacketsAreDecryptedAndCheckedBeforeTheTap) {
  LogIn("enable_encrypt=1\n");
  AgreedPair pair;
  StunNode* bob = AddPeer("bob", "10.7.0.3", peer_);
  bob->pCrypt = pair.TakeAdopter();
  const std::string frame = EthFrame(kHostMAC, MemberMAC("10.7.0.3"), 0x0800, std::string("x;\0y", 4));

  // As the peer builds it.
  CBiDirectionBuffer packet(2000);
  packet.push_end(frame.data(), static_cast<int>(frame.size()));
  StunNode asSeenByBob(100);
  asSeenByBob.pCrypt = new CCryptogram(pair.keeper);
  ASSERT_EQ(CMessageSock::BuildDataPacket(&packet, "bob", &asSeenByBob, true), 0);
  const std::string body = mstest::DataOf(packet).substr(17);
  Receive(body, peer_);
  ASSERT_EQ(Tap().size(), 1u);
  EXPECT_EQ(Tap()[0], frame);

  // The same packet for a peer holding another key: logged, not written.
  Tap().clear();
  AgreedPair other;
  delete bob->pCrypt;
  bob->pCrypt = other.TakeAdopter();
  Receive(body, peer_);
  EXPECT_TRUE(Tap().empty());

  // From someone without a record, or whose cryptogram is not ready.
  Receive("eve" + body.substr(3), peer_);
  EXPECT_TRUE(Tap().empty());
  delete bob->pCrypt;
  bob->pCrypt = new CCryptogram(1);
  Receive(body, peer_);
  EXPECT_TRUE(Tap().empty());
}

TEST_F(DataPathTest, EncryptedPacketMovesThePeerOnlyOnceItsKeyCheckPasses) {
  // Anyone can send an "E" packet under a peer's name, and replay one the
  // peer really sent: only one that its key decrypts with matching
  // key-check bytes, from an address a server vouched for the peer, is the
  // peer's.
  mstest::RawSocket newPort(peer_.ip().c_str());
  mstest::RawSocket elsewhere("127.0.0.9");
  struct Case {
    const char* what;
    bool goodKey;
    const mstest::RawSocket* from;
    bool written;
    bool followed;  // the record follows the sender and takes it for the peer's
  };
  const Case cases[] = {
      {"garbage under the peer's name", false, &newPort, false, false},
      {"the peer's own key, from its NAT's new port", true, &newPort, true, true},
      {"the peer's own packet, replayed from an address no server vouched for", true, &elsewhere, true, false},
  };
  const std::string frame = EthFrame(kHostMAC, MemberMAC("10.7.0.3"), 0x0800, "payload");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn("enable_encrypt=1\n");
    AgreedPair pair, stranger;
    StunNode* bob = AddPeer("bob", "10.7.0.3", peer_, NODE_SEND_FAILED);
    bob->pCrypt = pair.TakeAdopter();
    bob->m_iLifeValue = 1;
    Receive(EncryptedBody(c.goodKey ? pair.keeper : stranger.keeper, frame), *c.from);
    EXPECT_EQ(Tap().size(), c.written ? 1u : 0u);
    EXPECT_EQ(bob->m_PublicIP, c.followed ? c.from->ip() : peer_.ip());
    EXPECT_EQ(bob->m_PublicPort, c.followed ? c.from->port() : peer_.port());
    EXPECT_EQ(bob->status, c.followed ? CAN_BE_REACHED : NODE_SEND_FAILED);
    EXPECT_EQ(bob->m_iLifeValue, c.followed ? client_->GetConfig()->GetMaxLifeValue() : 1);
    FromTap(FrameTo("10.7.0.3"));
    EXPECT_TRUE(DataPackets(elsewhere).empty());
  }
}

TEST_F(DataPathTest, PlainPacketsUnderTheNameOfAPeerThatEncryptsAreDropped) {
  LogIn("enable_encrypt=1\n");
  AgreedPair pair;
  StunNode* bob = AddPeer("bob", "10.7.0.3", peer_);
  bob->pCrypt = pair.TakeAdopter();
  const std::string frame = EthFrame(kHostMAC, MemberMAC("10.7.0.3"), 0x0800, "payload");
  const std::string plain = "bob;P;" + std::to_string(frame.size()) + ";" + frame + Trailer();
  mstest::RawSocket elsewhere("127.0.0.9");

  // Agreed, but nothing encrypted came yet: the peer may still send plain.
  Receive(plain, peer_);
  EXPECT_EQ(Tap().size(), 1u);
  Receive(EncryptedBody(pair.keeper, frame), peer_);
  EXPECT_EQ(Tap().size(), 2u);

  // Now it is known to encrypt: plain packets in its name are not its own.
  testsupport::LogCapture log;
  Receive(plain, peer_);
  Receive(plain, elsewhere);
  Receive(plain, server_);  // relayed or not
  EXPECT_EQ(Tap().size(), 2u);
  EXPECT_EQ(bob->m_PublicIP, peer_.ip());
  EXPECT_EQ(log.Count("Refused data packet P from " + elsewhere.ip() + ":" + std::to_string(elsewhere.port()) +
                      ": that peer encrypts\n"),
            1)
      << log.All();

  // A new key (agreed again, or handed on by a new introduction) starts
  // over: the peer may have lost the old one.
  AgreedPair next;
  delete bob->pCrypt;
  bob->pCrypt = next.TakeAdopter();
  Receive(plain, peer_);
  EXPECT_EQ(Tap().size(), 3u);
}

TEST_F(DataPathTest, PlainFramesAreTakenOnlyAsTheirSendersOwn) {
  // A plain packet names its sender twice: in its user field and in its
  // frame's source MAC. Neither may stand for a peer that encrypts, nor the
  // name for another user than the frame's sender.
  mstest::RawSocket carolAt("127.0.0.4");
  mstest::RawSocket forger("127.0.0.9");
  struct Case {
    const char* what;
    const char* user;
    const char* frameFrom;
    bool bobEncrypts;
    const char* refusal;  // null: written
    bool daveIntroducedAtTheGreetersAddress = false;
  };
  const Case cases[] = {
      {"an unknown name, a frame from a peer that encrypts", "eve", "10.7.0.3", true, "its frame's sender encrypts"},
      {"no name, a frame from a peer that encrypts", "", "10.7.0.3", true, "that peer encrypts"},
      {"an unknown name, another user's frame", "eve", "10.7.0.3", false, "its frame is another user's"},
      {"a peer's name, another user's frame", "carol", "10.7.0.3", false, "its frame is another user's"},
      {"a peer's name, its own frame", "carol", "10.7.0.4", true, nullptr},
      {"a peer's name in capitals, its own frame", "CAROL", "10.7.0.4", false, nullptr},
      {"an unknown name, a frame from nobody's address", "eve", "10.7.0.77", true, nullptr},
      {"a greeter's name, another user's frame", "mallory", "10.7.0.4", false, "its frame is another user's"},
      {"a greeter's name, the frame of the address it claims", "mallory", "10.7.0.5", false, nullptr},
      // dave was introduced at the address mallory claimed before him.
      {"a greeter's name, the frame of the address it claimed first", "mallory", "10.7.0.5", false,
       "its frame is another user's", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogIn("enable_encrypt=1\n");
    AgreedPair pair;
    StunNode* bob = AddPeer("bob", "10.7.0.3", peer_);
    bob->pCrypt = pair.TakeAdopter();
    bob->pCrypt->m_bPeerEncrypts = c.bobEncrypts;
    AddPeer("carol", "10.7.0.4", carolAt);
    Deliver(forger, {"Hello", "mallory", "10.7.0.5", "0", "0", "0", "3.4.0", "", ""});
    ASSERT_NE(Peer("mallory"), nullptr);
    if (c.daveIntroducedAtTheGreetersAddress) AddPeer("dave", "10.7.0.5", carolAt);
    testsupport::LogCapture log;
    const std::string frame = EthFrame(kHostMAC, MemberMAC(c.frameFrom), 0x0800, "payload");
    Receive(std::string(c.user) + ";P;" + std::to_string(frame.size()) + ";" + frame + Trailer(), forger);
    EXPECT_EQ(Tap().size(), c.refusal == nullptr ? 1u : 0u);
    if (c.refusal != nullptr)
      EXPECT_EQ(log.Count("Refused data packet P from " + forger.ip() + ":" + std::to_string(forger.port()) + ": " +
                          c.refusal + "\n"),
                1)
          << log.All();
  }
}

TEST_F(DataPathTest, AGreeterIsNoRouteUntilTheServerIntroducesIt) {
  // Anyone can greet under a peer's name before the client ever sent the
  // peer a frame: frames for its address still go the way they go without a
  // record, and reach the peer the server introduces.
  mstest::RawSocket forger("127.0.0.9");
  for (const char* config : {"", "enable_encrypt=1\n"}) {
    SCOPED_TRACE(config);
    LogIn(config);
    const std::vector<std::string> hello = {"Hello", "bob", "10.7.0.3", "0", "isp9", "0", "3.4.0", "", ""};
    Deliver(forger, hello);
    Deliver(forger, hello);
    ASSERT_NE(Peer("bob"), nullptr);
    forger.Drain();

    FromTap(FrameTo("10.7.0.3"));
    std::vector<Message> relayed = Messages(server_);
    size_t dataMsgs = 0, asked = 0;
    for (const Message& m : relayed) {
      if (m.fields.size() > 3 && m.fields[0] == "DataMsg" && m.fields[3] == "10.7.0.3") ++dataMsgs;
      if (m.fields.size() > 3 && m.fields[0] == "IntroduceReqByIP" && m.fields[3] == "10.7.0.3") ++asked;
    }
    EXPECT_EQ(dataMsgs, 1u);
    EXPECT_EQ(asked, 1u);
    EXPECT_TRUE(forger.Drain().empty());

    Deliver(server_, {"IntroduceAck", "bob", "10.7.0.3", peer_.ip(), std::to_string(peer_.port()), "", "isp9",
                      ServerText(), "nocrypt", "3.4.0", ""});
    Deliver(peer_, {"Hello", "bob", "10.7.0.3", "0", "isp9", "1", "3.4.0", "", ""});
    ASSERT_EQ(Peer("bob")->status, CAN_BE_REACHED);
    FromTap(FrameTo("10.7.0.3"));
    EXPECT_EQ(DataPackets(peer_).size(), 1u);
    for (const std::string& raw : forger.Drain()) EXPECT_NE(mstest::TypeOf(raw), CMessageSock::DATA_PACKET);
  }
}

TEST_F(DataPathTest, MalformedPacketsAreDropped) {
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string body;  // after the 17-byte header
  };
  const Case cases[] = {
      {"empty", ""},
      {"no trailer", "bob;P;3;abc"},
      {"no NUL", "bob;P;3;abc;"},
      {"fields missing", "bob;P;" + nul},
      {"only a user", "bob;" + nul},
      {"no length field", "bob;P;" + Trailer()},
      {"other kind", "bob;X;3;abc" + Trailer()},
      {"kind of two letters", "bob;PE;3;abc" + Trailer()},
      {"empty kind", "bob;;3;abc" + Trailer()},
      {"length above the payload", "bob;P;4;abc" + Trailer()},
      {"length below the payload", "bob;P;2;abc" + Trailer()},
      {"empty length", "bob;P;;abc" + Trailer()},
      {"length not a number", "bob;P;3x;abc" + Trailer()},
      {"length with a sign", "bob;P;+3;abc" + Trailer()},
      {"length of ten digits", "bob;P;0000000003;abc" + Trailer()},
      {"empty frame", "bob;P;0;" + Trailer()},
      {"NUL in the user", "bo" + nul + "b;P;3;abc" + Trailer()},
      {"cipher text not in blocks", "bob;E;10;" + std::string(15, 'c') + Trailer()},
      {"cipher text padded too far", "bob;E;10;" + std::string(24, 'c') + Trailer()},
      {"cipher text too short for the length", "bob;E;15;" + std::string(16, 'c') + Trailer()},
      {"length beyond the cipher text", "bob;E;1900;" + std::string(16, 'c') + Trailer()},
  };
  LogIn("enable_encrypt=1\n");
  AgreedPair pair;
  StunNode* bob = AddPeer("bob", "10.7.0.3", server_, NODE_STATUS_INIT);
  bob->pCrypt = pair.TakeAdopter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bob->m_iLifeValue = 1;
    // Handed over exactly as received, with nothing readable behind it.
    CBiDirectionBuffer* packet = new CBiDirectionBuffer(static_cast<int>(c.body.size()) + 1);
    packet->push_end(c.body.data(), static_cast<int>(c.body.size()));
    {
      std::lock_guard<std::mutex> lock(client_->m_Mutex);
      client_->RecvData(packet, ACE_INET_Addr(peer_.port(), "127.0.0.1"));
    }
    EXPECT_TRUE(Tap().empty());
    EXPECT_EQ(bob->m_iLifeValue, 1);  // nothing was taken from it
    EXPECT_EQ(bob->m_PublicPort, server_.port());
    EXPECT_EQ(bob->status, NODE_STATUS_INIT);
  }
  EXPECT_TRUE(Messages(server_).empty());

  // Through the socket too: the well-formed neighbour of the cases above.
  Receive("bob;P;3;abc" + Trailer(), peer_);
  EXPECT_EQ(Tap().size(), 1u);
}

}  // namespace

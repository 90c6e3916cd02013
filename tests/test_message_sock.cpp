// Message socket: framing, the receive path, the duplicate filter, own-subnet
// refusal and the limits on what a sender can make the socket keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "MessageSockFixture.h"

using namespace mstest;

namespace {

TEST(SeqNumLess, OrdersAcrossTheWrap) {
  struct Case {
    uint32_t a, b;
    bool less;
  } cases[] = {
      {999999000, 500, true},        // before the wrap sorts before after it
      {500, 999999000, false},       //
      {999998999, 500, false},       // 999998999 is not "just before the wrap"
      {999999000, 999, true},        //
      {999999000, 1000, false},      // 1000 is not "just after the wrap"
      {3, 4, true},                  //
      {4, 3, false},                 //
      {7, 7, false},                 //
      {999999998, 0, true},          //
      {0, 999999998, false},         //
      {500000000, 999999000, true},  // plain order away from the wrap
  };
  SeqNum_less less;
  for (const Case& c : cases) EXPECT_EQ(c.less, less(c.a, c.b)) << c.a << " < " << c.b;
}

TEST_F(MessageSockTest, SequenceStartsFromClockAndWrapsAfterMax) {
  uint32_t expectedStart = static_cast<uint32_t>(Clock::NowMs()) % 999999998u;
  EXPECT_EQ(expectedStart, a.sock->getNextSeq());
  EXPECT_EQ(expectedStart + 1, a.sock->getNextSeq());
  a.sock->SetNextSeqForTest(999999997);
  EXPECT_EQ(999999997u, a.sock->getNextSeq());
  EXPECT_EQ(999999998u, a.sock->getNextSeq());
  EXPECT_EQ(0u, a.sock->getNextSeq());
  EXPECT_EQ(1u, a.sock->getNextSeq());
}

TEST_F(MessageSockTest, FramesUnreliableAndReliableMessagesByteForByte) {
  a.sock->SetNextSeqForTest(77);
  EXPECT_EQ(0, a.Send("Hello;x;", 'U', raw.port()));
  EXPECT_EQ(78, a.Send("Ping;", 'R', raw.port()));
  auto got = raw.Drain();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(std::string("STUN;000000077;U;Hello;x;") + '\0', got[0]);
  EXPECT_EQ(std::string("STUN;000000078;R;Ping;") + '\0', got[1]);
}

TEST_F(MessageSockTest, AcknowledgesReliableMessageWithExactAck) {
  raw.SendTo(a.port(), Frame(123, 'R', "Hello;"));
  Pump();
  auto got = raw.Drain();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(std::string("STUN;000000123;A;") + '\0', got[0]);
  EXPECT_EQ(18u, got[0].size());
  ASSERT_EQ(1u, a.handler.texts.size());
  EXPECT_EQ(Text("Hello;"), a.handler.texts[0]);
  EXPECT_EQ(123, a.sock->getLastSeq());
  EXPECT_EQ(raw.port(), a.sock->getLastSender().get_port_number());
}

TEST_F(MessageSockTest, DeliversBetweenTwoSockets) {
  ASSERT_NE(a.port(), b.port());
  int seq = a.Send("Register;g;u;", 'R', b.port());
  ASSERT_GE(seq, 0);
  Pump();
  ASSERT_EQ(1u, b.handler.texts.size());
  EXPECT_EQ(Text("Register;g;u;"), b.handler.texts[0]);
  // The acknowledgement came back and emptied a's queue; the handler heard of it.
  ASSERT_NE(nullptr, a.sock->FindQueue("127.0.0.1", b.port()));
  EXPECT_TRUE(a.sock->FindQueue("127.0.0.1", b.port())->empty());
  ASSERT_EQ(1u, a.handler.acks.size());
  EXPECT_EQ(static_cast<uint32_t>(seq), a.handler.acks[0]);
}

// Datagrams that must never reach the handler, with whether an
// acknowledgement goes back.
TEST_F(MessageSockTest, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    std::string bytes;
    bool acked;
  } cases[] = {
      {"too short", std::string("STUN;000000001;U"), false},
      {"no separator after STUN", std::string("STUNX000000001;U;a;") + '\0', false},
      {"wrong magic", std::string("STUX;000000001;U;a;") + '\0', false},
      {"last byte neither NUL nor ;", std::string("STUN;000000001;U;a;x"), false},
      {"no ; before NUL", std::string("STUN;000000001;U;ab") + '\0', false},
      {"letter in sequence", std::string("STUN;00000a001;R;a;") + '\0', false},
      {"sequence too short", std::string("STUN;00000001;R;a;") + '\0', false},
      {"unknown type", std::string("STUN;000000001;X;a;") + '\0', false},
      {"type without ;", std::string("STUN;000000001;RR;a;") + '\0', false},
      {"empty", std::string(), false},
      {"2000 bytes ending in ;", std::string("STUN;000000009;R;") + std::string(1982, 'y') + ";", false},
      {"slice: index not a number", Frame(11, 'S', "a;2;text;"), true},
      {"slice: count 0", Frame(12, 'S', "0;0;text;"), true},
      {"slice: count above limit", Frame(13, 'S', "0;129;text;"), true},
      {"slice: index equals count", Frame(14, 'S', "2;2;text;"), true},
      {"slice: no count", Frame(15, 'S', "0;"), true},
      {"slice: ten-digit count", Frame(16, 'S', "0;1000000000;x;"), true},
      {"slice: empty index", Frame(17, 'S', ";1;x;"), true},
      {"slice: negative index", Frame(18, 'S', "-1;2;x;"), true},
      {"slice: no parameters", Frame(19, 'S', ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.SendTo(a.port(), c.bytes);
    Pump();
    EXPECT_TRUE(a.handler.texts.empty());
    EXPECT_TRUE(a.owner.packets.empty());
    EXPECT_EQ(0u, a.sock->PartialMessageCount());
    EXPECT_EQ(c.acked ? 1u : 0u, raw.Drain().size());
    a.handler.texts.clear();
  }
  // The socket still works afterwards.
  raw.SendTo(a.port(), Frame(1000, 'U', "Ok;"));
  Pump();
  ASSERT_EQ(1u, a.handler.texts.size());
}

// The warnings about a malformed datagram quote the offending byte, which a
// sender can make NUL. Every record those warnings leave in the log ring must
// still pass the viewer's check, with the NUL shown as a visible stand-in.
TEST_F(MessageSockTest, WarningsQuotingANulByteLeaveWellFormedRecords) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* warning;
  } cases[] = {
      {"NUL where the separator after STUN belongs", std::string("STUN\0" "000000001;U;a;\0", 20),
       "Warning dataBuf[end]!=;, its value:?(00)\n"},
      {"NUL where the final ; belongs", std::string("STUN;000000001;U;a\0\0", 20),
       "Warning dataBuf[DataLen-2] is not ;(? ==> 00)!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture cap;
    raw.SendTo(a.port(), c.bytes);
    Pump();
    EXPECT_TRUE(a.handler.texts.empty());
    EXPECT_EQ(1, cap.Count(c.warning)) << cap.All();
    const auto records = cap.Records();
    EXPECT_FALSE(records.empty());
    for (const auto& r : records) EXPECT_TRUE(r.wellFormed) << r.text;
  }
}

TEST_F(MessageSockTest, AcceptsEdgeLengthsAndMissingNul) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string delivered;
  } cases[] = {
      // Only a header: the NUL is appended, the text is empty (length 1).
      {"17-byte header", "STUN;000000001;U;", std::string(1, '\0')},
      {"text without NUL", "STUN;000000002;U;A;B;", Text("A;B;")},
      {"2000 bytes ending in ; NUL", Frame(3, 'U', std::string(1981, 'z') + ";"), Text(std::string(1981, 'z') + ";")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.SendTo(a.port(), c.bytes);
    Pump();
    ASSERT_EQ(1u, a.handler.texts.size());
    EXPECT_EQ(c.delivered, a.handler.texts[0]);
    a.handler.texts.clear();
  }
  EXPECT_EQ(2000u, Frame(3, 'U', std::string(1981, 'z') + ";").size());
}

TEST_F(MessageSockTest, OversizedDatagramIsCutAndRefused) {
  std::string big = Frame(5, 'U', std::string(2500, 'q') + ";");
  raw.SendTo(a.port(), big);
  Pump();
  EXPECT_TRUE(a.handler.texts.empty());
}

TEST_F(MessageSockTest, HandsDataPacketToOwnerWithoutAckOrSequenceCheck) {
  std::string body = std::string("alice;P;4;") + std::string("\x01;\0\x02", 4) + ";";
  raw.SendTo(a.port(), std::string("STUN;xyz000000;D;") + body + '\0');
  Pump();
  ASSERT_EQ(1u, a.owner.packets.size());
  EXPECT_EQ(body + '\0', a.owner.packets[0]);
  EXPECT_EQ(raw.port(), a.owner.packetSources[0].get_port_number());
  EXPECT_TRUE(raw.Drain().empty());
  EXPECT_TRUE(a.handler.texts.empty());
}

// Datagrams are received straight into the last sender: each one names its
// own source, and a read that finds nothing (a spurious wake) leaves the
// sender of the last datagram in place. A datagram handed to the receive path
// with its sender (not read from the socket) replaces the last sender too.
// After each, the address read from the last sender's kept storage agrees
// with the last sender.
TEST_F(MessageSockTest, LastSenderIsTheSourceOfTheLastDatagramReceived) {
  RawSocket other("127.0.0.2");
  const ACE_INET_Addr handedOver(static_cast<u_short>(4001), "127.0.0.4");
  enum class How { kReceived, kNothingToRead, kHandedOver };
  struct Step {
    How how;
    const RawSocket* from;  // when received
    std::string datagram;
  };
  const Step steps[] = {
      {How::kReceived, &raw, Frame(0, 'D', "bob;P;1;x;")},
      {How::kNothingToRead, nullptr, ""},
      {How::kReceived, &other, Frame(0, 'D', "bob;P;1;y;")},
      {How::kHandedOver, nullptr, Frame(0, 'D', "bob;P;1;z;")},
      {How::kNothingToRead, nullptr, ""},
      {How::kReceived, &raw, Frame(7, 'U', "Hello;")},
      {How::kNothingToRead, nullptr, ""},
  };
  uint16_t lastPort = 0;
  std::string lastIP;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.datagram);
    if (step.how == How::kReceived) {
      step.from->SendTo(a.port(), step.datagram);
      lastPort = step.from->port();
      lastIP = step.from->ip();
      Pump();
    } else if (step.how == How::kHandedOver) {
      auto* rx = new CBiDirectionString(CMessageSock::kMaxDatagram);
      std::memcpy(rx->getBuffer(), step.datagram.data(), step.datagram.size());
      lastPort = handedOver.get_port_number();
      lastIP = "127.0.0.4";
      std::lock_guard<std::mutex> lock(mutex);
      a.sock->ProcessDatagram(rx, static_cast<int>(step.datagram.size()), handedOver);
    } else {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(CMessageSock::OnUDPReadable(0, a.sock.get()), 0);
    }
    EXPECT_EQ(a.sock->getLastSender().get_port_number(), lastPort);
    EXPECT_EQ(a.sock->getLastSender().get_ip_address(), ntohl(inet_addr(lastIP.c_str())));
    EXPECT_EQ(CMessageSock::NetOrderAddr(a.sock->getLastSender()), inet_addr(lastIP.c_str()));
    EXPECT_EQ(a.sock->SenderNetOrderAddr(a.sock->getLastSender()), inet_addr(lastIP.c_str()))
        << "the last sender read from its kept storage";
  }
  const ACE_INET_Addr elsewhere(static_cast<u_short>(4000), "127.0.0.3");
  EXPECT_EQ(a.sock->SenderNetOrderAddr(elsewhere), inet_addr("127.0.0.3")) << "any other address read as it is";
  ASSERT_EQ(a.owner.packetSources.size(), 3u);
  EXPECT_EQ(a.owner.packetSources[0].get_port_number(), raw.port());
  EXPECT_EQ(a.owner.packetSources[1].get_port_number(), other.port());
  EXPECT_EQ(a.owner.packetSources[2].get_port_number(), handedOver.get_port_number());
  EXPECT_EQ(a.handler.texts.size(), 1u);
}

TEST_F(MessageSockTest, DataPacketWithoutOwnerIsDropped) {
  a.handler.SetOwner(nullptr);
  raw.SendTo(a.port(), Frame(0, 'D', "bob;P;1;x;"));
  Pump();
  EXPECT_TRUE(a.owner.packets.empty());
}

TEST_F(MessageSockTest, DuplicateReliableIsAckedTwiceHandledOnce) {
  raw.SendTo(a.port(), Frame(42, 'R', "Hello;"));
  Pump();
  clock.advanceMs(9999);
  raw.SendTo(a.port(), Frame(42, 'R', "Hello;"));
  Pump();
  EXPECT_EQ(1u, a.handler.texts.size());
  EXPECT_EQ(2u, raw.Drain().size());
}

// Two senders whose address, port and sequence number add up to the same sum
// are two messages, both delivered.
TEST_F(MessageSockTest, RecentListKeepsSendersApart) {
  mstest::RawSocket other("127.0.0.2");
  const uint32_t seq = 100000;  // room for any difference of the two ports
  // 127.0.0.2 is one more than 127.0.0.1 as a number: pick the other's
  // sequence number so that the three parts sum alike.
  const uint32_t otherSeq = seq + raw.port() - other.port() - 1;
  raw.SendTo(a.port(), Frame(seq, 'R', "First;"));
  other.SendTo(a.port(), Frame(otherSeq, 'R', "Second;"));
  Pump();
  ASSERT_EQ(2u, a.handler.texts.size());
  EXPECT_EQ(Text("Second;"), a.handler.texts.back());
}

// After the window a repeated message is still refused while its key was not
// yet expired (expiry runs on a later first sighting) or while its
// fingerprint is among the last 21 delivered.
TEST_F(MessageSockTest, DuplicateWindowAndRecentList) {
  raw.SendTo(a.port(), Frame(42, 'R', "X;"));
  Pump();
  clock.advanceMs(10001);
  raw.SendTo(a.port(), Frame(42, 'R', "X;"));  // no other arrival yet: still a duplicate
  Pump();
  EXPECT_EQ(1u, a.handler.texts.size());

  raw.SendTo(a.port(), Frame(500, 'R', "Other;"));  // expires 42's key
  Pump();
  EXPECT_EQ(2u, a.handler.texts.size());
  raw.SendTo(a.port(), Frame(42, 'R', "X;"));  // filter passes it, recent list refuses it
  Pump();
  EXPECT_EQ(2u, a.handler.texts.size());

  // 21 further messages push 42 out of the recent list.
  for (uint32_t s = 600; s < 621; ++s) raw.SendTo(a.port(), Frame(s, 'R', "Fill;"));
  Pump();
  EXPECT_EQ(21u, a.sock->RecentReliableCount());
  clock.advanceMs(10001);
  raw.SendTo(a.port(), Frame(700, 'R', "Expire;"));
  raw.SendTo(a.port(), Frame(42, 'R', "X;"));
  Pump();
  ASSERT_EQ(25u, a.handler.texts.size());
  EXPECT_EQ(Text("X;"), a.handler.texts.back());
}

TEST_F(MessageSockTest, DuplicateKeysDistinguishSenders) {
  RawSocket other;
  raw.SendTo(a.port(), Frame(42, 'R', "One;"));
  other.SendTo(a.port(), Frame(42, 'R', "Two;"));
  Pump();
  EXPECT_EQ(2u, a.handler.texts.size());
}

TEST(ReliableAckMap, KeyFormatAndWindow) {
  testsupport::ManualClock clock;
  CMessageSock::CReliableAckMap map;
  ACE_INET_Addr from(19800, "10.0.0.1");
  EXPECT_EQ("7_0_10.0.0.1_19800", CMessageSock::CReliableAckMap::MakeKey(7, 0, from));
  EXPECT_FALSE(map.IsDuplicate(7, 0, from));
  EXPECT_TRUE(map.IsDuplicate(7, 0, from));
  EXPECT_FALSE(map.IsDuplicate(7, 1, from));
  clock.advanceMs(10000);
  map.RemoveExpired();  // exactly 10 s old: kept
  EXPECT_TRUE(map.IsDuplicate(7, 0, from));
  clock.advanceMs(1);
  map.RemoveExpired();
  EXPECT_FALSE(map.IsDuplicate(7, 0, from));
}

// A flood of distinct keys, spread over many clock ticks or all within one:
// the filter keeps the newest keys up to its limit, and what it stores stays
// bounded too (forgotten keys of a still-growing entry are compacted away).
TEST(ReliableAckMap, FloodOfDistinctKeysStaysBounded) {
  const size_t limit = CMessageSock::kDuplicateFilterMaxKeys;
  struct Case {
    const char* name;
    uint32_t keysPerTick;  // 0: the clock stands still throughout
  } cases[] = {{"1000 keys per tick", 1000}, {"one tick", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ManualClock clock;
    CMessageSock::CReliableAckMap map;
    const uint32_t total = static_cast<uint32_t>(3 * limit);
    auto addr = [](uint32_t i) {
      return ACE_INET_Addr(static_cast<u_short>(1000 + i % 50000), static_cast<ACE_UINT32>(0x0a000000u + i));
    };
    size_t mostStored = 0;
    for (uint32_t i = 0; i < total; ++i) {
      ASSERT_FALSE(map.IsDuplicate(static_cast<int32_t>(i), 0, addr(i)));
      if (c.keysPerTick && i % c.keysPerTick == 0) clock.advanceMs(1);
      if (i % 4096 == 0) mostStored = std::max(mostStored, map.StoredKeys());
    }
    EXPECT_EQ(limit, map.Size());
    EXPECT_LE(std::max(mostStored, map.StoredKeys()), 2 * limit);
    // The newest keys are kept, the oldest were forgotten.
    EXPECT_TRUE(map.IsDuplicate(static_cast<int32_t>(total - 1), 0, addr(total - 1)));
    EXPECT_TRUE(map.IsDuplicate(static_cast<int32_t>(total - limit + 1), 0, addr(total - limit + 1)));
    EXPECT_FALSE(map.IsDuplicate(0, 0, addr(0)));
  }
}

TEST_F(MessageSockTest, RefusesSendsIntoOwnVirtualSubnet) {
  struct Case {
    const char* ownIp;
    const char* mask;
    const char* dest;
    bool refused;
  } cases[] = {
      {"127.0.0.9", "255.255.255.0", "127.0.0.1", true},
      {"127.0.0.9", "0.0.0.0", "127.0.0.1", false},
      {"127.0.1.9", "255.255.255.0", "127.0.0.1", false},
      {"127.0.0.1", "255.255.255.255", "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ownIp) + "/" + c.mask + " -> " + c.dest);
    a.owner.SetSubnet(c.ownIp, c.mask);
    for (char type : {'U', 'R'}) {
      int r = a.Send("Hello;", type, raw.port(), c.dest);
      EXPECT_EQ(c.refused, r == -1);
      EXPECT_EQ(c.refused ? 0u : 1u, raw.Drain().size());
    }
    a.sock->ClearReliableQueues();
  }
}

TEST_F(MessageSockTest, SendMessageRefusals) {
  auto buf = MakeText(10);
  EXPECT_EQ(-1, a.sock->SendMessage(buf.get(), 'X', "127.0.0.1", raw.port(), 0, 30, nullptr));
  EXPECT_EQ(-1, a.sock->SendMessage(buf.get(), 'S', "127.0.0.1", raw.port(), 0, 30, nullptr));
  EXPECT_EQ(-1, a.sock->SendMessage(nullptr, 'U', "127.0.0.1", raw.port(), 0, 30, nullptr));
  EXPECT_EQ(-1, a.sock->SendMessage(buf.get(), 'U', nullptr, raw.port(), 0, 30, nullptr));
  EXPECT_EQ(-1, a.sock->SendMessage(buf.get(), 'U', "not.an.address", raw.port(), 0, 30, nullptr));
  EXPECT_EQ(10, buf->getDataLen());  // refused before anything was prepended
  // No head room left for the header.
  CBiDirectionString full(2000);
  full.push_end("abc;");
  full.push_begin(std::string(500, 'h').c_str());
  EXPECT_EQ(-1, a.sock->SendMessage(&full, 'U', "127.0.0.1", raw.port(), 0, 30, nullptr));
  EXPECT_TRUE(raw.Drain().empty());
}

TEST_F(MessageSockTest, AckIsHandedToQueuesAndHandler) {
  int seq = a.Send("Hello;", 'R', raw.port());
  ASSERT_GE(seq, 0);
  raw.Drain();
  raw.SendTo(a.port(), Ack(static_cast<uint32_t>(seq)));
  Pump();
  EXPECT_TRUE(QueueTo(raw)->empty());
  ASSERT_EQ(1u, a.handler.acks.size());
  EXPECT_EQ(static_cast<uint32_t>(seq), a.handler.acks[0]);
  EXPECT_TRUE(raw.Drain().empty());  // acknowledgements are not acknowledged
}

TEST_F(MessageSockTest, ReassemblesOutOfOrderSlicesOnce) {
  std::string s0(1300, 'a'), s1(1300, 'b'), s2 = "ccc;";
  raw.SendTo(a.port(), Slice(902, 2, 3, s2));
  raw.SendTo(a.port(), Slice(900, 0, 3, s0));
  Pump();
  EXPECT_TRUE(a.handler.texts.empty());
  EXPECT_EQ(1u, a.sock->PartialMessageCount());
  raw.SendTo(a.port(), Slice(900, 0, 3, s0));  // repeated within 10 s: dropped by the filter
  raw.SendTo(a.port(), Slice(901, 1, 3, s1));
  raw.SendTo(a.port(), Slice(901, 1, 3, s1));
  Pump();
  ASSERT_EQ(1u, a.handler.texts.size());
  EXPECT_EQ(Text(s0 + s1 + s2 + ";"), a.handler.texts[0]);
  EXPECT_EQ(0u, a.sock->PartialMessageCount());
  EXPECT_EQ(5u, raw.Drain().size());  // every slice acknowledged, repeats included
}

// Slices that would make the record read or write outside its buffer, or that
// cannot belong to the message, are ignored.
TEST_F(MessageSockTest, IgnoresSlicesThatDoNotFit) {
  struct Case {
    const char* name;
    std::vector<std::string> slices;
  } cases[] = {
      {"short middle slice", {Slice(100, 0, 2, std::string(1297, 'a')), Slice(101, 1, 2, "b")}},
      {"last slice longer than its room", {Slice(200, 0, 2, std::string(1300, 'a')), Slice(201, 1, 2, std::string(1316, 'b'))}},
      {"count differs from the record", {Slice(300, 0, 2, std::string(1300, 'a')), Slice(301, 1, 3, "b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& s : c.slices) raw.SendTo(a.port(), s);
    Pump();
    EXPECT_TRUE(a.handler.texts.empty());
    a.sock->CheckandDumpCachedMsg();
  }
  // A last slice that exactly fills its room (1317 bytes with ';' and NUL) is taken.
  raw.SendTo(a.port(), Slice(400, 0, 2, std::string(1300, 'a')));
  raw.SendTo(a.port(), Slice(401, 1, 2, std::string(1315, 'b')));
  Pump();
  ASSERT_EQ(1u, a.handler.texts.size());
  EXPECT_EQ(2u * 1300 + 17, a.handler.texts[0].size());
}

TEST_F(MessageSockTest, PartialMessagesAreBoundedPerSourceAndInTotal) {
  // One source keeps starting new sliced messages: only the newest 8 stay.
  for (uint32_t m = 0; m < 20; ++m) {
    raw.SendTo(a.port(), Slice(1000 + m * 10, 0, 2, std::string(1300, 'a')));
    Pump();
    clock.advanceMs(1);
  }
  EXPECT_EQ(static_cast<size_t>(CMessageSock::kMaxPartialPerSource), a.sock->PartialMessageCount());
  // The newest is still there and completes; the oldest was dropped.
  raw.SendTo(a.port(), Slice(1000 + 19 * 10 + 1, 1, 2, "z;"));
  raw.SendTo(a.port(), Slice(1001, 1, 2, "z;"));
  Pump();
  EXPECT_EQ(1u, a.handler.texts.size());

  // Many sources with the largest records: the byte budget holds.
  std::vector<std::unique_ptr<RawSocket>> sources;
  for (int i = 0; i < 40; ++i) {
    sources.push_back(std::make_unique<RawSocket>());
    sources.back()->SendTo(a.port(), Slice(5000, 0, 128, std::string(1300, 'q')));
  }
  Pump();
  EXPECT_LE(a.sock->PartialMessageBytes(), CMessageSock::kMaxPartialBytes);
  EXPECT_LE(a.sock->PartialMessageCount(), static_cast<size_t>(CMessageSock::kMaxPartialTotal));
  EXPECT_GE(a.sock->PartialMessageCount(), 20u);
}

TEST_F(MessageSockTest, AgeRuleRemovesOneStaleRecordPerSourcePerPass) {
  raw.SendTo(a.port(), Slice(10, 0, 2, std::string(1300, 'a')));
  Pump();
  clock.advanceMs(60001);
  a.sock->CheckandDumpCachedMsg();
  EXPECT_EQ(1u, a.sock->PartialMessageCount());  // a source's only record stays
  raw.SendTo(a.port(), Slice(20, 0, 2, std::string(1300, 'a')));
  raw.SendTo(a.port(), Slice(30, 0, 2, std::string(1300, 'a')));
  Pump();
  clock.advanceMs(60001);
  a.sock->CheckandDumpCachedMsg();
  EXPECT_EQ(2u, a.sock->PartialMessageCount());
  a.sock->CheckandDumpCachedMsg();
  EXPECT_EQ(1u, a.sock->PartialMessageCount());
  a.sock->CheckandDumpCachedMsg();
  EXPECT_EQ(1u, a.sock->PartialMessageCount());
}

TEST_F(MessageSockTest, SliceParametersAreCutInPlace) {
  std::string d = Frame(5, 'S', "12;34;payload;");
  std::vector<char> buf(d.begin(), d.end());
  int index = -1, count = -1, len = -1;
  ASSERT_EQ(0, CMessageSock::getSlicedParas(buf.data(), static_cast<int>(buf.size()), &index, &count, &len));
  EXPECT_EQ(12, index);
  EXPECT_EQ(34, count);
  EXPECT_EQ(6, len);
  EXPECT_EQ(0, buf[19]);
  EXPECT_EQ(0, buf[22]);
  EXPECT_EQ(-1, CMessageSock::getSlicedParas(nullptr, 10, &index, &count, &len));
  EXPECT_EQ(-1, CMessageSock::getSlicedParas(buf.data(), 17, &index, &count, &len));
}

}  // namespace

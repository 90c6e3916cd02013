// Message socket: reliable queues, acknowledgements and follow-ups, interval
// adaptation, giving up, slicing, data-packet copies and socket management.
#include <gtest/gtest.h>

#include "AgreedKeys.h"
#include "CCryptogram.h"
#include "MessageSockFixture.h"
#include "StunNode.h"

using namespace mstest;

namespace {

std::vector<uint32_t> Seqs(const std::vector<std::string>& datagrams) {
  std::vector<uint32_t> out;
  for (const std::string& d : datagrams) out.push_back(SeqOf(d));
  return out;
}

TEST_F(MessageSockTest, OneMessageInFlightAndTwoFollowUpsPerAck) {
  int m1 = a.Send("M1;", 'R', raw.port());
  int m2 = a.Send("M2;", 'R', raw.port());
  int m3 = a.Send("M3;", 'R', raw.port());
  int m4 = a.Send("M4;", 'R', raw.port());
  EXPECT_EQ(m1 + 1, m2);
  EXPECT_EQ((std::vector<uint32_t>{uint32_t(m1)}), Seqs(raw.Drain()));
  EXPECT_EQ(4u, QueueTo(raw)->size());

  raw.SendTo(a.port(), Ack(m1));
  Pump();
  EXPECT_EQ((std::vector<uint32_t>{uint32_t(m2), uint32_t(m3)}), Seqs(raw.Drain()));
  // The head has been sent, so an acknowledgement of the second one releases nothing.
  raw.SendTo(a.port(), Ack(m3));
  Pump();
  EXPECT_TRUE(raw.Drain().empty());
  raw.SendTo(a.port(), Ack(m2));
  Pump();
  EXPECT_EQ((std::vector<uint32_t>{uint32_t(m4)}), Seqs(raw.Drain()));
  raw.SendTo(a.port(), Ack(m4));
  Pump();
  EXPECT_TRUE(QueueTo(raw)->empty());
}

TEST_F(MessageSockTest, OnlyTheHeadIsRetransmitted) {
  int m1 = a.Send("M1;", 'R', raw.port());
  a.Send("M2;", 'R', raw.port());
  raw.Drain();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(0, Retransmit(501));
    EXPECT_EQ((std::vector<uint32_t>{uint32_t(m1)}), Seqs(raw.Drain()));
  }
  EXPECT_EQ(0, Retransmit(400));  // not yet due
  EXPECT_TRUE(raw.Drain().empty());
}

TEST_F(MessageSockTest, IntervalAdaptsToResponseTime) {
  struct Case {
    int responseMs;
    int interval;
  } cases[] = {{100, 366}, {0, 333}, {500, 500}, {1400, 800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.responseMs);
    a.sock->ClearReliableQueues();
    int m = a.Send("M;", 'R', raw.port());
    clock.advanceMs(c.responseMs);
    raw.SendTo(a.port(), Ack(m));
    Pump();
    EXPECT_EQ(c.interval, QueueTo(raw)->m_Interval);
  }
  // An acknowledgement of a number that is not queued changes nothing.
  a.Send("M;", 'R', raw.port());
  clock.advanceMs(50);
  raw.SendTo(a.port(), Ack(12345));
  Pump();
  EXPECT_EQ(800, QueueTo(raw)->m_Interval);
  EXPECT_EQ(1u, QueueTo(raw)->size());
}

TEST_F(MessageSockTest, IntervalGoesBackTo500AfterFourSends) {
  for (int i = 0; i < 3; ++i) {  // quick answers: 500 -> 333 -> 222 -> 148
    int m = a.Send("Quick;", 'R', raw.port());
    raw.SendTo(a.port(), Ack(m));
    Pump();
  }
  ASSERT_EQ(148, QueueTo(raw)->m_Interval);
  raw.Drain();
  a.Send("Slow;", 'R', raw.port());  // send 1
  EXPECT_EQ(1u, raw.Drain().size());
  for (int i = 0; i < 3; ++i) {      // sends 2, 3, 4 at the short interval
    Retransmit(149);
    EXPECT_EQ(1u, raw.Drain().size());
  }
  Retransmit(149);  // sent 4 times: the interval is 500 again before the check
  EXPECT_EQ(500, QueueTo(raw)->m_Interval);
  EXPECT_TRUE(raw.Drain().empty());
  Retransmit(352);
  EXPECT_EQ(1u, raw.Drain().size());
}

TEST_F(MessageSockTest, GivesUpAfterExactly30SendsAndDropsTheQueue) {
  int m1 = a.Send("Head;", 'R', raw.port());
  a.Send("Behind1;", 'R', raw.port());
  a.Send("Behind2;", 'R', raw.port());
  std::vector<uint32_t> sent = Seqs(raw.Drain());
  int passes = 0;
  while (a.failures.empty() && passes < 100) {
    Retransmit(501);
    ++passes;
    auto got = Seqs(raw.Drain());
    // The send that uses up the count happens in the pass that gives up.
    if (!a.failures.empty()) EXPECT_EQ(1u, got.size());
    sent.insert(sent.end(), got.begin(), got.end());
  }
  ASSERT_EQ(1u, a.failures.size());
  EXPECT_EQ(raw.port(), a.failures[0].get_port_number());
  EXPECT_EQ(0x7f000001u, a.failures[0].get_ip_address());
  EXPECT_EQ(30u, sent.size());
  for (uint32_t s : sent) EXPECT_EQ(uint32_t(m1), s);
  EXPECT_EQ(nullptr, QueueTo(raw));
  EXPECT_EQ(0u, a.sock->QueuedMessageCount());  // the two behind the head went too
  EXPECT_FALSE(a.sock->HasPendingMessages(("127.0.0.1:" + std::to_string(raw.port())).c_str()));
  // Nothing more goes out, and the callback is not repeated.
  Retransmit(10000);
  EXPECT_TRUE(raw.Drain().empty());
  EXPECT_EQ(1u, a.failures.size());
}

TEST_F(MessageSockTest, MessageSentFromFailureCallbackSurvives) {
  a.onFailure = [&](const ACE_INET_Addr& dest) {
    EXPECT_EQ(dest.get_port_number(), raw.port());
    a.Send("AfterFailure;", 'R', raw.port());
  };
  auto buf = MakeText(0);
  buf->push_end("Doomed;");
  a.sock->SendMessage(buf.get(), 'R', "127.0.0.1", raw.port(), 0, 2, nullptr);
  Retransmit(501);
  ASSERT_EQ(1u, a.failures.size());
  auto got = raw.Drain();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(std::string("AfterFailure;") + '\0', got[2].substr(17));
  ASSERT_NE(nullptr, QueueTo(raw));
  EXPECT_EQ(1u, QueueTo(raw)->size());
}

TEST_F(MessageSockTest, QueueTakesAtMost301Messages) {
  int first = a.Send("M;", 'R', raw.port());
  for (int i = 1; i < 301; ++i) a.Send("M;", 'R', raw.port());
  EXPECT_EQ(301u, QueueTo(raw)->size());  // accepted while 300 were queued
  raw.Drain();
  int refused = a.Send("Over;", 'R', raw.port());
  EXPECT_EQ(first + 301, refused);  // its number is returned all the same
  EXPECT_EQ(301u, QueueTo(raw)->size());
  EXPECT_TRUE(raw.Drain().empty());
  // A text long enough to be sliced is refused outright.
  auto longText = MakeText(1400);
  EXPECT_EQ(-1, a.sock->SendMessage(longText.get(), 'R', "127.0.0.1", raw.port(), 0, 30, nullptr));
}

// A destination on the loopback network where nothing listens.
ACE_INET_Addr Nowhere(uint32_t i, uint16_t port) {
  return ACE_INET_Addr(port, static_cast<ACE_UINT32>(0x7f010000u + i));  // 127.1.x.y
}
int SendTo(CMessageSock& sock, const ACE_INET_Addr& dest, int textLen = 0) {
  auto buf = MakeText(textLen);
  if (textLen == 0) buf->push_end("M;");
  char ip[INET_ADDRSTRLEN];
  dest.get_host_addr(ip, sizeof(ip));
  return sock.SendMessage(buf.get(), 'R', ip, dest.get_port_number(), 0, 30, nullptr);
}

// Every forged Hello may make the client answer its sender reliably: the
// number of destination queues is bounded, empty queues are given up first.
TEST_F(MessageSockTest, DestinationQueuesAreBounded) {
  const uint32_t limit = static_cast<uint32_t>(CMessageSock::kMaxDestinations);
  std::vector<int> seqs;
  for (uint32_t i = 0; i < limit; ++i) {
    seqs.push_back(SendTo(*a.sock, Nowhere(i, raw.port())));
    ASSERT_GE(seqs.back(), 0) << i;
  }
  EXPECT_EQ(limit, a.sock->QueueCount());
  EXPECT_EQ(-1, SendTo(*a.sock, Nowhere(limit, raw.port())));
  EXPECT_EQ(-1, SendTo(*a.sock, Nowhere(limit, raw.port()), 2601));  // sliced as well
  EXPECT_EQ(limit, a.sock->QueueCount());
  EXPECT_EQ(limit, a.sock->QueuedMessageCount());
  // An existing destination still takes messages.
  EXPECT_GE(SendTo(*a.sock, Nowhere(7, raw.port())), 0);

  // Once one queue is empty it makes room for a new destination.
  ASSERT_EQ(1, a.sock->receivedAck(Nowhere(3, raw.port()), 0, static_cast<uint32_t>(seqs[3])));
  EXPECT_GE(SendTo(*a.sock, Nowhere(limit, raw.port())), 0);
  EXPECT_EQ(limit, a.sock->QueueCount());
  EXPECT_EQ(nullptr, a.sock->FindQueue("127.1.0.3", raw.port()));
  EXPECT_NE(nullptr, a.sock->FindQueue("127.1.16.0", raw.port()));
}

// The messages of all queues together are bounded; the count is kept right
// through acknowledgements, dropped queues and given-up destinations.
TEST_F(MessageSockTest, QueuedMessagesAreBoundedInTotal) {
  const size_t limit = CMessageSock::kMaxQueuedTotal;
  const size_t perDest = CMessageSock::kMaxQueuedPerDest + 1;
  uint32_t dests = 0;
  while (a.sock->QueuedMessageCount() + perDest <= limit) {
    for (size_t i = 0; i < perDest; ++i) ASSERT_GE(SendTo(*a.sock, Nowhere(dests, raw.port())), 0);
    ++dests;
  }
  const size_t room = limit - a.sock->QueuedMessageCount();
  for (size_t i = 0; i < room; ++i) ASSERT_GE(SendTo(*a.sock, Nowhere(dests, raw.port())), 0);
  EXPECT_EQ(limit, a.sock->QueuedMessageCount());
  EXPECT_EQ(-1, SendTo(*a.sock, Nowhere(dests, raw.port())));      // not full itself
  EXPECT_EQ(-1, SendTo(*a.sock, Nowhere(dests + 1, raw.port())));  // a new destination
  EXPECT_EQ(-1, SendTo(*a.sock, Nowhere(dests + 1, raw.port()), 2601));
  EXPECT_EQ(limit, a.sock->QueuedMessageCount());

  // The head of the first destination is acknowledged: one place is free.
  const CReliableMsgQueue* q = a.sock->FindQueue("127.1.0.0", raw.port());
  ASSERT_NE(nullptr, q);
  ASSERT_EQ(1, a.sock->receivedAck(Nowhere(0, raw.port()), 0, q->Head()->m_Seq));
  EXPECT_EQ(limit - 1, a.sock->QueuedMessageCount());
  EXPECT_GE(SendTo(*a.sock, Nowhere(dests, raw.port())), 0);
  a.sock->DropPendingMessages("127.1.0.1", raw.port());
  EXPECT_EQ(limit - perDest, a.sock->QueuedMessageCount());

  // Every queue gives up after its 30 sends (the one refused destination
  // kept only an empty queue): nothing is left counted.
  for (int pass = 0; pass < 40 && a.sock->QueuedMessageCount() > 0; ++pass) Retransmit(501);
  EXPECT_EQ(0u, a.sock->QueuedMessageCount());
  EXPECT_EQ(dests, a.failures.size());  // destinations 0 to dests, less the dropped one
  Retransmit(180001);
  EXPECT_EQ(0u, a.sock->QueueCount());
}

// Queues messages to destinations where nothing listens until `total` wait.
void FillQueues(CMessageSock& sock, size_t total, uint16_t port) {
  const size_t perDest = CMessageSock::kMaxQueuedPerDest + 1;
  for (uint32_t dest = 0; sock.QueuedMessageCount() < total; ++dest)
    for (size_t i = 0; i < perDest && sock.QueuedMessageCount() < total; ++i)
      ASSERT_GE(SendTo(sock, Nowhere(dest, port)), 0) << sock.QueuedMessageCount();
}

// The slices of an unreliable message whose sends fail (as they all do
// towards an unreachable address) wait for one more try only where the
// bound on all queues has room for them.
TEST_F(MessageSockTest, UnsentUnreliableSlicesStayWithinTheTotalBound) {
  const size_t limit = CMessageSock::kMaxQueuedTotal;
  struct Case {
    size_t room;    // places left below the bound
    size_t queued;  // slices that wait
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{5, 3}}) {
    SCOPED_TRACE(c.room);
    Node n(mutex);
    FillQueues(*n.sock, limit - c.room, raw.port());
    auto text = MakeText(2601);  // three slices
    // No datagram goes to port 0: each send fails.
    EXPECT_GE(n.sock->SendMessage(text.get(), 'U', "127.0.0.1", 0, 0, 30, nullptr), 0);
    EXPECT_EQ(limit - c.room + c.queued, n.sock->QueuedMessageCount());
    const CReliableMsgQueue* q = n.sock->FindQueue("127.0.0.1", 0);
    EXPECT_EQ(c.queued, q != nullptr ? q->size() : 0u);
  }
}

TEST_F(MessageSockTest, EmptyQueueIsDeletedAfter180IdleSeconds) {
  int m = a.Send("M;", 'R', raw.port());
  raw.SendTo(a.port(), Ack(m));
  Pump();
  std::string dest = "127.0.0.1:" + std::to_string(raw.port());
  EXPECT_TRUE(a.sock->HasPendingMessages(dest.c_str()));  // empty, but still there
  Retransmit(180000);
  EXPECT_TRUE(a.sock->HasPendingMessages(dest.c_str()));
  Retransmit(1);
  EXPECT_FALSE(a.sock->HasPendingMessages(dest.c_str()));
}

TEST_F(MessageSockTest, CompletionIsNotifiedOnAckAndDestroyedWithItsMessage) {
  struct Completion : IMsgCompletion {
    Completion(int* n, int* d) : notified(n), destroyed(d) {}
    ~Completion() override { ++*destroyed; }
    void OnAcknowledged() override { ++*notified; }
    int* notified;
    int* destroyed;
  };
  int notified = 0, destroyed = 0;
  auto buf = MakeText(0);
  buf->push_end("A;");
  int m = a.sock->SendMessage(buf.get(), 'R', "127.0.0.1", raw.port(), 0, 30, new Completion(&notified, &destroyed));
  auto buf2 = MakeText(0);
  buf2->push_end("B;");
  a.sock->SendMessage(buf2.get(), 'R', "127.0.0.1", raw.port(), 0, 30, new Completion(&notified, &destroyed));
  raw.SendTo(a.port(), Ack(m));
  Pump();
  EXPECT_EQ(1, notified);
  EXPECT_EQ(1, destroyed);
  a.sock->DropPendingMessages("127.0.0.1", raw.port());
  EXPECT_EQ(1, notified);
  EXPECT_EQ(2, destroyed);
}

// ---- Slicing

struct SliceCase {
  int textLen;
  std::vector<int> shares;
};

TEST_F(MessageSockTest, CutsLongTextsInto1300ByteSlices) {
  const SliceCase cases[] = {{1300, {}}, {1301, {1300, 1}}, {2600, {1300, 1300}}, {2601, {1300, 1300, 1}}};
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.textLen);
    auto text = MakeText(c.textLen);
    std::string original = DataOf(*text);
    uint32_t next = a.sock->getNextSeq() + 1;
    int r = a.sock->SendMessage(text.get(), 'U', "127.0.0.1", raw.port(), 0, 30, nullptr);
    auto got = raw.Drain();
    if (c.shares.empty()) {  // not sliced
      EXPECT_EQ(0, r);
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ('U', TypeOf(got[0]));
      continue;
    }
    ASSERT_EQ(c.shares.size(), got.size());
    EXPECT_EQ(static_cast<int>(next + c.shares.size() - 1), r);
    size_t offset = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      std::string head = Frame(next + static_cast<uint32_t>(i), 'S', "");
      head.pop_back();
      head += std::to_string(i) + ";" + std::to_string(c.shares.size()) + ";";
      EXPECT_EQ(head + original.substr(offset, c.shares[i]) + ";" + '\0', got[i]);
      offset += c.shares[i];
    }
    EXPECT_EQ(original.size(), offset);
  }
}

TEST_F(MessageSockTest, ReliableSlicesAreAllQueuedTwentySentAtOnce) {
  auto text = MakeText(25 * 1300);
  std::string original = DataOf(*text);
  int last = a.sock->SendMessage(text.get(), 'R', "127.0.0.1", b.port(), 0, 30, nullptr);
  const CReliableMsgQueue* q = a.sock->FindQueue("127.0.0.1", b.port());
  ASSERT_NE(nullptr, q);
  ASSERT_EQ(25u, q->size());
  int i = 0;
  for (const CBacklogMessage* m : q->m_Messages) {
    EXPECT_EQ(i < 20 ? 1 : 0, m->m_SentCount) << i;
    EXPECT_EQ('R', m->m_Type);
    EXPECT_EQ(static_cast<uint32_t>(last - 24 + i), m->m_Seq);
    ++i;
  }
  // The acknowledgements release the last five as follow-ups; no retransmission needed.
  Pump();
  ASSERT_EQ(1u, b.handler.texts.size());
  EXPECT_EQ(Text(original + ";"), b.handler.texts[0]);
  EXPECT_TRUE(q->empty());
}

TEST_F(MessageSockTest, UnreliableSlicesBeyondTwentyAllGoOut) {
  auto text = MakeText(25 * 1300 - 7);
  std::string original = DataOf(*text);
  a.sock->SendMessage(text.get(), 'U', "127.0.0.1", b.port(), 0, 30, nullptr);
  const CReliableMsgQueue* q = a.sock->FindQueue("127.0.0.1", b.port());
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(5u, q->size());
  Pump();
  EXPECT_TRUE(b.handler.texts.empty());
  Retransmit(501);
  EXPECT_TRUE(q->empty());
  EXPECT_TRUE(a.failures.empty());
  Pump();
  ASSERT_EQ(1u, b.handler.texts.size());
  EXPECT_EQ(Text(original + ";"), b.handler.texts[0]);
}

TEST_F(MessageSockTest, SlicedMessageAcrossTheSequenceWrap) {
  a.sock->SetNextSeqForTest(999999998);
  auto text = MakeText(2601);
  std::string original = DataOf(*text);
  EXPECT_EQ(1, a.sock->SendMessage(text.get(), 'R', "127.0.0.1", b.port(), 0, 30, nullptr));
  Pump();
  ASSERT_EQ(1u, b.handler.texts.size());
  EXPECT_EQ(Text(original + ";"), b.handler.texts[0]);
  EXPECT_EQ(0u, b.sock->PartialMessageCount());
}

TEST_F(MessageSockTest, ReliableMessageAcrossTheSequenceWrap) {
  a.sock->SetNextSeqForTest(999999998);
  int m1 = a.Send("Before;", 'R', raw.port());
  int m2 = a.Send("After;", 'R', raw.port());
  EXPECT_EQ(999999998, m1);
  EXPECT_EQ(0, m2);
  EXPECT_EQ(uint32_t(m1), QueueTo(raw)->Head()->m_Seq);  // the wrapped number stays behind
  raw.SendTo(a.port(), Ack(m1));
  Pump();
  auto got = raw.Drain();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(std::string("STUN;999999998;R;Before;") + '\0', got[0]);
  EXPECT_EQ(std::string("STUN;000000000;R;After;") + '\0', got[1]);
}

// ---- Periodic work

TEST_F(MessageSockTest, PassStopsAfter20MsAndGoesOnWhereItStopped) {
  RawSocket r1, r2;
  std::string k1 = CMessageSock::DestKey(0, "127.0.0.1", r1.port());
  std::string k2 = CMessageSock::DestKey(0, "127.0.0.1", r2.port());
  RawSocket& first = k1 < k2 ? r1 : r2;
  RawSocket& second = k1 < k2 ? r2 : r1;
  // The first queue gives up in the pass, and its callback takes 25 ms.
  a.onFailure = [&](const ACE_INET_Addr&) { clock.advanceMs(25); };
  auto buf = MakeText(0);
  buf->push_end("Short;");
  a.sock->SendMessage(buf.get(), 'R', "127.0.0.1", first.port(), 0, 2, nullptr);
  a.Send("Long;", 'R', second.port());
  first.Drain();
  second.Drain();
  EXPECT_EQ(1, Retransmit(501));
  EXPECT_EQ(1u, a.failures.size());
  EXPECT_TRUE(second.Drain().empty());  // left for the next pass
  EXPECT_EQ(0, Retransmit(0));
  EXPECT_EQ(1u, second.Drain().size());
}

TEST_F(MessageSockTest, DataPacketCopiesAreSpacedAndExpire) {
  CBiDirectionBuffer packet(2000);
  std::string d = Frame(0, 'D', "alice;P;3;abc;");
  packet.push_end(d.data(), static_cast<int>(d.size()));
  a.sock->SendDataPacket(&packet, "127.0.0.1", raw.port(), 0, 3);
  EXPECT_EQ(1u, raw.Drain().size());
  EXPECT_EQ(1u, a.sock->DataPacketBacklogSize());
  clock.advanceMs(10);
  EXPECT_EQ(0, a.sock->ReTransDataPacket());  // not more than 10 ms since the last send
  EXPECT_TRUE(raw.Drain().empty());
  clock.advanceMs(1);
  a.sock->ReTransDataPacket();
  EXPECT_EQ(std::vector<std::string>{d}, raw.Drain());
  clock.advanceMs(11);
  a.sock->ReTransDataPacket();
  EXPECT_EQ(1u, raw.Drain().size());
  EXPECT_EQ(0u, a.sock->DataPacketBacklogSize());  // both extra copies used

  a.sock->SendDataPacket(&packet, "127.0.0.1", raw.port(), 0, 5);
  raw.Drain();
  clock.advanceMs(800);
  a.sock->ReTransDataPacket();
  EXPECT_TRUE(raw.Drain().empty());  // too old to be worth sending
  EXPECT_EQ(0u, a.sock->DataPacketBacklogSize());

  a.sock->SendDataPacket(&packet, "127.0.0.1", raw.port(), 0, 1);
  EXPECT_EQ(1u, raw.Drain().size());
  EXPECT_EQ(0u, a.sock->DataPacketBacklogSize());
}

TEST_F(MessageSockTest, BuildsPlainDataPacket) {
  CBiDirectionBuffer frame(2000);
  frame.push_end("FRAME;\0x", 8);
  EXPECT_EQ(0, CMessageSock::BuildDataPacket(&frame, "alice", nullptr, true));
  EXPECT_EQ(std::string("STUN;000000000;D;alice;P;8;FRAME;\0x;", 36) + '\0', DataOf(frame));
  EXPECT_EQ(-1, CMessageSock::BuildDataPacket(&frame, "", nullptr, true));  // refused: unchanged
  EXPECT_EQ(37, frame.getDataLen());
}

TEST_F(MessageSockTest, DataPacketUserNameIsNeverCutAndMustFitTheHeadRoom) {
  struct Case {
    size_t nameLen;
    int result;
  };
  // Head room 511: prefix 17 + name + ";", then "P;3;".
  const Case cases[] = {{300, 0}, {489, 0}, {490, -1}, {600, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameLen);
    const std::string name(c.nameLen, 'u');
    CBiDirectionBuffer frame(2000);
    frame.push_end("abc", 3);
    EXPECT_EQ(c.result, CMessageSock::BuildDataPacket(&frame, name.c_str(), nullptr, false));
    if (c.result == 0)
      EXPECT_EQ("STUN;000000000;D;" + name + ";P;3;abc;" + std::string(1, '\0'), DataOf(frame));
    else
      EXPECT_EQ("abc", DataOf(frame));
  }
}

TEST_F(MessageSockTest, BuildsEncryptedDataPacket) {
  AgreedPair pair;
  ASSERT_TRUE(pair.keeper.HasKeyMaterial() && pair.adopter->HasKeyMaterial());
  StunNode peer(100);
  peer.pCrypt = pair.TakeAdopter();  // the record owns it

  CBiDirectionBuffer frame(2000);
  frame.push_end("0123456789", 10);
  ASSERT_EQ(0, CMessageSock::BuildDataPacket(&frame, "bob", &peer, true));
  std::string d = DataOf(frame);
  const std::string prefix = "STUN;000000000;D;bob;E;10;";
  ASSERT_EQ(prefix, d.substr(0, prefix.size()));
  ASSERT_EQ(std::string(";") + '\0', d.substr(d.size() - 2));
  std::string cipher = d.substr(prefix.size(), d.size() - prefix.size() - 2);
  EXPECT_EQ(16u, cipher.size());  // 2 key-check bytes and 10 frame bytes, padded to whole blocks

  CBiDirectionBuffer back(2000);
  back.push_end(cipher.data(), static_cast<int>(cipher.size()));
  ASSERT_EQ(0, pair.keeper.DecryptMsg(&back));
  EXPECT_EQ(1, pair.keeper.CheckKeyBytes(back.getData()));
  EXPECT_EQ("0123456789", DataOf(back).substr(2, 10));

  // With encryption switched off the same peer gets the frame in the clear.
  CBiDirectionBuffer plain(2000);
  plain.push_end("0123456789", 10);
  ASSERT_EQ(0, CMessageSock::BuildDataPacket(&plain, "bob", &peer, false));
  EXPECT_EQ("STUN;000000000;D;bob;P;10;0123456789;" + std::string(1, '\0'), DataOf(plain));
}

TEST_F(MessageSockTest, FailedEncryptionDropsTheFrameInsteadOfSendingItInTheClear) {
  StunNode peer(100);
  peer.pCrypt = new CCryptogram(1);
  peer.pCrypt->setEncryptParameters(nullptr, nullptr, nullptr);  // state 1, but no key
  ASSERT_EQ(1, peer.pCrypt->m_iState);
  CBiDirectionBuffer frame(2000);
  frame.push_end("secret", 6);
  EXPECT_EQ(-1, CMessageSock::BuildDataPacket(&frame, "bob", &peer, true));
  EXPECT_EQ("secret", DataOf(frame));

  // A frame whose cipher text would not fit the buffer is dropped too.
  AgreedPair pair;
  delete peer.pCrypt;
  peer.pCrypt = pair.TakeAdopter();
  CBiDirectionBuffer full(2000);
  const std::string big(1999, 'x');
  full.push_end(big.data(), 1999);
  EXPECT_EQ(-1, CMessageSock::BuildDataPacket(&full, "bob", &peer, true));
  EXPECT_EQ(big, DataOf(full));
}

// ---- Socket and queue management

TEST_F(MessageSockTest, ReopenSocketMovesToANewPortAndStillReceives) {
  int reached = a.sock->ReopenSocket(0);
  EXPECT_EQ(reached, a.port());
  EXPECT_EQ(1, a.events.getCount());  // the old descriptor was unregistered
  b.Send("Hello;", 'R', a.port());
  Pump();
  ASSERT_EQ(1u, a.handler.texts.size());
  EXPECT_TRUE(b.sock->FindQueue("127.0.0.1", a.port())->empty());  // acknowledged from the new socket
}

// A UDP socket on INADDR_ANY holding `port`; -1 when it is taken already.
int HoldPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(MessageSockTest, ConstructorTakesNextFreePort) {
  for (uint16_t p = 21000; p < 22000; p += 2) {
    int held = HoldPort(p);
    if (held < 0) continue;
    int probe = HoldPort(static_cast<uint16_t>(p + 1));
    if (probe < 0) {
      ::close(held);
      continue;
    }
    ::close(probe);
    uint16_t port = p;
    PollEventHandler events;
    CMessageSock c(port, &events, nullptr, nullptr, nullptr);
    ::close(held);
    EXPECT_EQ(p + 1, port);
    EXPECT_EQ(port, c.GetPort());
    EXPECT_TRUE(c.IsValid());
    EXPECT_EQ(1, events.getCount());
    return;
  }
  GTEST_SKIP() << "no two free ports";
}

TEST_F(MessageSockTest, NoFreePortUpTo60000LeavesAnUnboundSocket) {
  int held = HoldPort(60000);
  if (held < 0) GTEST_SKIP() << "port 60000 is in use";
  uint16_t port = 60000;
  PollEventHandler events;
  CMessageSock c(port, &events, nullptr, nullptr, nullptr);
  ::close(held);
  EXPECT_EQ(60000, port);
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(ACE_INVALID_HANDLE, c.GetHandle());
  EXPECT_EQ(0, events.getCount());  // nothing that could never be removed again
  auto buf = MakeText(0);
  buf->push_end("Hello;");
  EXPECT_EQ(-1, c.SendMessage(buf.get(), 'U', "127.0.0.1", raw.port(), 0, 30, nullptr));
  EXPECT_TRUE(raw.Drain().empty());
}

TEST_F(MessageSockTest, DropAndClearPendingMessages) {
  RawSocket other;
  a.Send("One;", 'R', raw.port());
  a.Send("Two;", 'R', other.port());
  std::string d1 = "127.0.0.1:" + std::to_string(raw.port());
  std::string d2 = "127.0.0.1:" + std::to_string(other.port());
  EXPECT_TRUE(a.sock->HasPendingMessages(d1.c_str()));
  EXPECT_FALSE(a.sock->HasPendingMessages("127.0.0.1:1"));
  a.sock->DropPendingMessages("127.0.0.1", raw.port());
  EXPECT_FALSE(a.sock->HasPendingMessages(d1.c_str()));
  EXPECT_TRUE(a.sock->HasPendingMessages(d2.c_str()));
  raw.Drain();
  other.Drain();
  Retransmit(501);
  EXPECT_TRUE(raw.Drain().empty());
  EXPECT_EQ(1u, other.Drain().size());
  a.sock->ClearReliableQueues();
  EXPECT_EQ(0u, a.sock->QueueCount());
  Retransmit(501);
  EXPECT_TRUE(other.Drain().empty());
}

}  // namespace

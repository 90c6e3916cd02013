// Two encrypting clients agree one key whatever the order in which the
// messages between them arrive.
//
// Both may ask for the introduction at once (a frame of each, or a frame of
// one that reaches the other relayed before the introduction does), the
// relays answer every request, and ContactReq, IntroduceAck and CryptPara
// messages cross, arrive twice or late. The relays are played by the test
// (TwoClientsFixture.h), which holds every message and delivers them in the
// order a case chooses:
//  - every order in which each sender's messages to a client keep their
//    order, for the starts that cause one introduction request each;
//  - named orders that crossed in the field (a duplicate IntroduceAck, a
//    request before the IntroduceAck, a ContactReq after the agreement, a
//    stale reply, a stale confirmation);
// each ending with both sides agreed on one key and an "E" frame decrypted
// each way. And a pair whose keys disagree agrees anew once the peer's "E"
// packets cannot be read, while nothing from elsewhere starts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CCryptogram.h"
#include "Clock.h"
#include "TwoClientsFixture.h"

namespace {

using twoclients::InFlight;
using twoclients::Side;

bool SameKey(const CCryptogram* a, const CCryptogram* b) {
  return a != nullptr && b != nullptr && a->HasKeyMaterial() && b->HasKeyMaterial() &&
         a->m_KeyCheck[0] == b->m_KeyCheck[0] && a->m_KeyCheck[1] == b->m_KeyCheck[1];
}

// Who is who: "bob" sorts after "alice" and is the boss of the exchange; the
// side with the greater virtual address (fourth octet first) proposes values
// in its ContactAck.
struct Pair {
  const char* what;
  const char* aVip;  // alice
  const char* bVip;  // bob
};
const Pair kPairs[] = {
    {"the boss proposes by address", "10.7.0.2", "10.7.0.3"},
    {"the other side proposes by address", "10.7.0.3", "10.7.0.2"},
};

class KeyAgreementOrders : public twoclients::TwoClientsTest {
 protected:
  // How a case begins: what the two do right after both logged in.
  using Begin = std::function<void()>;

  void StartPair(const Pair& pair, const char* alice = "alice", const char* bob = "bob") {
    Start(alice, pair.aVip, true, bob, pair.bVip, true);
  }

  // Both ended with one key: "" when so, else what is wrong.
  std::string Agreement() {
    StunNode* bobAtAlice = a_->Record(b_->user);
    StunNode* aliceAtBob = b_->Record(a_->user);
    if (bobAtAlice == nullptr || aliceAtBob == nullptr) return "a record is missing";
    CCryptogram* x = bobAtAlice->pCrypt;
    CCryptogram* y = aliceAtBob->pCrypt;
    if (x == nullptr || y == nullptr) return "a cryptogram is missing";
    if (!x->Agreed() || !y->Agreed())
      return std::string("not agreed at ") + (!x->Agreed() ? "alice" : "") + (!y->Agreed() ? " bob" : "");
    if (!SameKey(x, y)) return "two different keys";
    return "";
  }

  // The hosts write frames each way, once at once and once after the
  // pacing interval, and the relays carry everything that follows.
  void FramesBothWaysAfterAWhile() {
    for (int round = 0; round < 2; ++round) {
      SendFrame(*a_, 60);
      SendFrame(*b_, 60);
      clock_.advanceMs(CStunClient::kAgreeAnewMinMs);
    }
  }

  // Neither side holds an agreed key: both send plain frames.
  bool NeitherAgreed() {
    StunNode* x = a_->Record(b_->user);
    StunNode* y = b_->Record(a_->user);
    return x != nullptr && y != nullptr && (x->pCrypt == nullptr || !x->pCrypt->Agreed()) &&
           (y->pCrypt == nullptr || !y->pCrypt->Agreed());
  }

  // An "E" frame each way reaches the other side's device.
  void ExpectEncryptedFramesBothWays() {
    for (Side* from : {a_.get(), b_.get()}) {
      Side& to = Other(*from);
      const std::string frame = SendFrame(*from, 77);
      const std::string head = from->user + ";E;77;";
      EXPECT_EQ(LastRelayedPacket().substr(0, head.size()), head) << from->user;
      ASSERT_FALSE(to.client->tapFrames.empty()) << from->user;
      EXPECT_EQ(to.client->tapFrames.back(), frame) << from->user;
    }
  }

  // The messages in flight, one line each, for a failure's message.
  std::string Path(const std::vector<InFlight>& delivered) const {
    std::ostringstream out;
    for (const InFlight& m : delivered)
      out << "  to " << (m.to == 0 ? "alice" : "bob") << ": " << m.what << " from " << m.origin << "\n";
    return out.str();
  }

  // ---- Every order that keeps each client's order

  // A choice: deliver the message with this label. The messages a client
  // sends the other through the relays arrive in their order; those the
  // relays send of their own (ContactReq, IntroduceAck) in any.
  std::vector<std::string> Enabled() const {
    std::vector<std::string> out;
    std::set<std::string> channels;
    for (const InFlight& m : inFlight_) {
      const std::string channel = m.label;
      if (channels.insert(channel).second) out.push_back(m.label);
    }
    return out;
  }

  size_t IndexOfLabel(const std::string& label) const {
    for (size_t i = 0; i < inFlight_.size(); ++i)
      if (inFlight_[i].label == label) return i;
    ADD_FAILURE() << "nothing in flight is " << label;
    return 0;
  }

  // Deliveries to different clients commute, so a state is what each client
  // received, in its order.
  std::string StateAfter(const std::string& state, const std::string& label) const {
    const int to = inFlight_[IndexOfLabel(label)].to;
    const size_t bar = state.find('|');
    std::string received[2] = {state.substr(0, bar), state.substr(bar + 1)};
    received[to] += label + ",";
    return received[0] + "|" + received[1];
  }

  void Replay(const Pair& pair, const Begin& begin, const std::vector<std::string>& path, const char* alice,
              const char* bob) {
    StartPair(pair, alice, bob);
    begin();
    Collect();
    for (const std::string& label : path) DeliverAt(IndexOfLabel(label));
  }

  // Explores every such order from `begin`, each state once; returns the
  // number of states, and fails the test for each run that ends (nothing in
  // flight) without one key.
  // `plainAllowed`: a run may also end with neither side agreed (both send
  // plain frames), where the two orders of names make neither the boss.
  int ExploreEveryOrder(const Pair& pair, const Begin& begin, const char* alice = "alice", const char* bob = "bob",
                        bool plainAllowed = false) {
    std::set<std::string> seen = {"|"};
    std::vector<std::pair<std::vector<std::string>, std::string>> todo = {{{}, "|"}};
    while (!todo.empty()) {
      std::vector<std::string> path = todo.back().first;
      std::string state = todo.back().second;
      todo.pop_back();
      Replay(pair, begin, path, alice, bob);
      if (::testing::Test::HasFatalFailure()) return static_cast<int>(seen.size());
      // Go on along the first new choice; the others wait for a replay.
      for (;;) {
        std::string next, nextState;
        for (const std::string& label : Enabled()) {
          const std::string s = StateAfter(state, label);
          if (!seen.insert(s).second) continue;
          if (next.empty()) {
            next = label;
            nextState = s;
          } else {
            std::vector<std::string> p = path;
            p.push_back(label);
            todo.push_back({p, s});
          }
        }
        if (next.empty()) break;
        path.push_back(next);
        state = nextState;
        DeliverAt(IndexOfLabel(next));
      }
      if (!inFlight_.empty()) continue;  // the rest was explored along another order
      if (plainAllowed) FramesBothWaysAfterAWhile();
      const std::string wrong = plainAllowed && NeitherAgreed() ? "" : Agreement();
      if (!wrong.empty()) ADD_FAILURE() << wrong << " after:\n" << Path(delivered_);
    }
    return static_cast<int>(seen.size());
  }
};

// Each start causes at most one introduction request per side.
TEST_F(KeyAgreementOrders, EveryOrderOfOneRequestEachEndsInOneKey) {
  struct Start {
    const char* what;
    Begin begin;
  };
  const Start starts[] = {
      {"both ask at once", [this] {
         Ask(*a_);
         Ask(*b_);
       }},
      // Her frame asks by address and reaches bob relayed: he asks by name,
      // unless the introduction reached him first.
      {"alice's frame", [this] { WriteFrame(*a_, 60); }},
      {"bob's frame", [this] { WriteFrame(*b_, 60); }},
  };
  for (const Pair& pair : kPairs) {
    for (const Start& start : starts) {
      SCOPED_TRACE(std::string(pair.what) + ", " + start.what);
      EXPECT_GT(ExploreEveryOrder(pair, start.begin), 10);
      if (HasFailure()) return;
    }
  }
}

// Both write frames at once, so that each may ask twice (by address for its
// own frame, by name for the other's relayed one): too many orders to try
// them all. Random orders instead, with messages the relays send twice; the
// same seeds every run (MESHWAVE_KEY_ORDER_RUNS sets how many, for a longer
// search by hand).
TEST_F(KeyAgreementOrders, RandomOrdersOfTwoRequestsEachWithDuplicatesEndInOneKey) {
  const char* runsText = getenv("MESHWAVE_KEY_ORDER_RUNS");
  const int runs = runsText != nullptr && atoi(runsText) > 0 ? atoi(runsText) : 60;
  for (const Pair& pair : kPairs) {
    for (int seed = 1; seed <= runs; ++seed) {
      SCOPED_TRACE(std::string(pair.what) + ", seed " + std::to_string(seed));
      std::mt19937 random(static_cast<unsigned>(seed));
      StartPair(pair);
      WriteFrame(*a_, 60);
      WriteFrame(*b_, 60);
      int duplicates = 3;
      while (!inFlight_.empty()) {
        DeliverAt(random() % inFlight_.size());
        if (duplicates > 0 && random() % 4 == 0) {
          --duplicates;
          Deliver(delivered_[random() % delivered_.size()]);
        }
      }
      const std::string wrong = Agreement();
      ASSERT_EQ(wrong, "") << "after:\n" << Path(delivered_);
      if (seed % 10 == 0) ExpectEncryptedFramesBothWays();
    }
  }
}

// Orders seen in the field, each delivered as the case says, then the rest
// in the order sent.
TEST_F(KeyAgreementOrders, OrdersThatCrossedInTheFieldEndInOneKey) {
  struct Case {
    const char* what;
    Begin script;
  };
  // Delivers the first message in flight to `to` that is `what`.
  auto deliver = [this](int to, const char* what) {
    const int at = Find(to, what);
    ASSERT_GE(at, 0) << "nothing in flight to " << to << " is " << what;
    DeliverAt(static_cast<size_t>(at));
  };
  const int kAlice = 0, kBob = 1;
  // `first` asks, the two agree; then `second` asks for `first`.
  auto agreedThenAskedBy = [this](Side& first, Side& second) {
    Ask(first);
    Relay();
    ASSERT_EQ(Agreement(), "");
    Ask(second);
    Relay();
  };
  const Case cases[] = {
      {"a duplicate IntroduceAck", [&, this] {
         Ask(*a_);
         Collect();
         deliver(kBob, "ContactReq");
         deliver(kAlice, "IntroduceAck");
         Deliver(delivered_.back());  // the relay sent it twice
         Relay();
       }},
      {"two IntroduceAcks, the second after the agreement", [&, this] {
         Ask(*a_);
         Ask(*a_);  // pending: not sent again
         {
           std::lock_guard<std::mutex> lock(a_->client->m_Mutex);
           a_->client->IntroduceReqMap.clear();  // forgotten: asked again
         }
         Ask(*a_);
         Collect();
         deliver(kBob, "ContactReq");
         deliver(kAlice, "IntroduceAck");
         Relay();  // the second round after the agreement
       }},
      {"the boss's request before the IntroduceAck that carries its values", [&, this] {
         Ask(*a_);
         Ask(*b_);
         Collect();
         deliver(kAlice, "ContactReq");
         deliver(kBob, "ContactReq");
         deliver(kBob, "IntroduceAck");
         deliver(kAlice, "request");
         Relay();
       }},
      {"a ContactReq after the agreement", [&, this] { agreedThenAskedBy(*a_, *b_); }},
      {"a ContactReq after the agreement, to the boss", [&, this] { agreedThenAskedBy(*b_, *a_); }},
      {"a stale reply after a newer request", [&, this] {
         Ask(*a_);
         Ask(*b_);
         Collect();
         deliver(kBob, "ContactReq");
         deliver(kAlice, "ContactReq");
         deliver(kAlice, "IntroduceAck");
         deliver(kBob, "IntroduceAck");
         // Hold alice's first answer; everything else first.
         const int reply = Find(kBob, "reply") >= 0 ? Find(kBob, "reply") : Find(kBob, "launch");
         ASSERT_GE(reply, 0);
         const InFlight held = inFlight_[static_cast<size_t>(reply)];
         inFlight_.erase(inFlight_.begin() + reply);
         Relay();
         Deliver(held);
         Relay();
       }},
      {"a stale confirmation after a newer reply", [&, this] {
         Ask(*a_);
         Relay();
         ASSERT_EQ(Agreement(), "");
         // The boss's confirmation of the first key arrives once more after
         // alice lost her record of bob (as after her restart) and the two
         // agreed on a key of hers anew.
         InFlight confirmation;
         for (const InFlight& m : delivered_)
           if (m.what == "confirmation") confirmation = m;
         ASSERT_FALSE(confirmation.datagram.empty());
         {
           std::lock_guard<std::mutex> lock(a_->client->m_Mutex);
           a_->client->RemovePeer("bob");
           a_->client->IntroduceReqMap.clear();
         }
         Ask(*a_);
         Relay();
         Deliver(confirmation);
         Relay();
       }},
  };
  for (const Pair& pair : kPairs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pair.what) + ", " + c.what);
      StartPair(pair);
      c.script();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(inFlight_.empty());
      EXPECT_EQ(Agreement(), "") << Path(delivered_);
      ExpectEncryptedFramesBothWays();
    }
  }
}

// ---- Against a peer that orders names byte by byte

// The second client keeps to the older rules of the key agreement: it finds
// itself the boss as a client that orders the names byte by byte does (its
// configured name, as configured, against the first's as received,
// lower-cased), keeps to that order whatever comes, and answers nothing it
// has no rule for. With capitals in the names the two orders differ. Where
// they make one of the two the boss, every order of one introduction
// request each ends in one key. Where they make neither (a name with a
// capital sorts before every lower-case one), the first stands in as the
// boss once the second asks it to begin, replies to its values, or still
// sends plain frames a while after the first took its values: one key
// again, or, where neither ever offers values, both plain, as two clients
// that keep to that order always are.
TEST_F(KeyAgreementOrders, AgainstAPeerThatOrdersNamesByteByByteEveryOrderEndsInOneKey) {
  struct Names {
    const char* ours;    // the first client's, which orders names without regard to case
    const char* theirs;  // the second's, which orders them byte by byte
    const char* boss;    // by the two orders
  };
  const Names names[] = {
      {"Alice", "bob", "theirs"},   // the two orders agree
      {"Bob", "alice", "ours"},     // ours makes one the boss, where byte order would make neither
      {"alice", "Bob", "neither"},  // their capital sorts before our name, and ours after theirs
  };
  for (const Names& n : names) {
    for (const Pair& pair : kPairs) {
      const std::function<void()> starts[] = {
          [this] {
            Ask(*a_);
            Ask(*b_);
          },
          [this] { Ask(*a_); },
          [this] { Ask(*b_); },
      };
      for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(std::string(n.ours) + " and " + n.theirs + " (the boss: " + n.boss + "), " + pair.what +
                     ", start " + std::to_string(i));
        auto begin = [&, this] {
          {
            std::lock_guard<std::mutex> lock(b_->client->m_Mutex);
            b_->client->bossByteOrder = true;
          }
          starts[i]();
        };
        EXPECT_GT(ExploreEveryOrder(pair, begin, n.ours, n.theirs, std::string(n.boss) == "neither"), 3);
        if (HasFailure()) return;
      }
    }
  }
}

// ---- A pair whose keys disagree

// bob's key for alice replaced behind her back (as after his restart with a
// record kept, or a crossing that ended wrong): her "E" packets fail his key
// check, and the two agree anew.
TEST_F(KeyAgreementOrders, APairWhoseKeysDisagreeAgreesAnewOnThePeersUnreadablePackets) {
  for (const Pair& pair : kPairs) {
    for (const char* disagreeing : {"alice", "bob"}) {
      SCOPED_TRACE(std::string(pair.what) + ", " + disagreeing + " holds another key");
      StartPair(pair);
      Ask(*a_);
      Relay();
      ASSERT_EQ(Agreement(), "");
      Side& odd = std::string(disagreeing) == "alice" ? *a_ : *b_;
      StunNode* record = odd.Record(Other(odd).user);
      {
        std::lock_guard<std::mutex> lock(odd.client->m_Mutex);
        CCryptogram* other = new CCryptogram(1);
        CCryptogram far(0);
        const std::string p = other->GetPHex(), g = other->GetGHex(), pub = other->GetPubKeyHex();
        far.setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
        other->setEncryptParameters(nullptr, nullptr, far.GetPubKeyHex());
        delete record->pCrypt;
        record->pCrypt = other;
      }
      ASSERT_NE(Agreement(), "");
      paras_.clear();
      // Each side's frames: the first that cannot be read starts the new
      // agreement; once agreed, the frames pass.
      SendFrame(*a_, 60);
      SendFrame(*b_, 60);
      EXPECT_FALSE(paras_.empty());
      EXPECT_EQ(Agreement(), "") << Path(delivered_);
      ExpectEncryptedFramesBothWays();
    }
  }
}

}  // namespace

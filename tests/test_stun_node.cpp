// Peer records and the per-group peer table.
//
// The table owns its records: these tests run under ASan/LSan, so a record
// deleted twice, never deleted, or still reachable through the IP index after
// its deletion fails them. Deletions are also counted exactly, through the
// "Des of StunNode" line that a record with a non-zero status logs when it dies.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CCryptogram.h"
#include "StunNode.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

using testsupport::LogCapture;

class StunNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StunNode probe(1);  // registers the category
    int cat = GetLogManager()->FindCategory("StunNode");
    ASSERT_GE(cat, 0);
    GetLogManager()->SetLevel(static_cast<uint8_t>(cat), TRACE);
  }
  void TearDown() override {
    int cat = GetLogManager()->FindCategory("StunNode");
    if (cat >= 0) GetLogManager()->SetLevel(static_cast<uint8_t>(cat), VXLog::kDefaultLevel);
  }

  // A reachable record (status 1), so that its deletion is logged.
  static StunNode* Node(const char* name, const char* vip, int encrypt = 0) {
    StunNode* n = new StunNode(name, vip, "203.0.113.7", 40000, "198.51.100.1:8000", "3.4.0", 600, encrypt,
                               "12", nullptr, 0);
    n->status = CAN_BE_REACHED;
    return n;
  }

  // Number of records deleted while `body` runs.
  static int Deletions(const std::function<void()>& body) {
    LogCapture cap;
    body();
    return cap.Count("Des of StunNode\n");
  }
};

// ----------------------------------------------------------------- record

TEST_F(StunNodeTest, StatusTableEveryCell) {
  struct Case {
    int from;
    int event;
    int result;
    int to;
  } cases[] = {
      {NODE_STATUS_INIT, NODE_RX_HELLO_EVENT, 0, CAN_BE_REACHED},
      {CAN_BE_REACHED, NODE_RX_HELLO_EVENT, 0, CAN_BE_REACHED},
      {NODE_SEND_FAILED, NODE_RX_HELLO_EVENT, 0, CAN_BE_REACHED},
      {NODE_STATUS_INIT, NODE_RX_PACKET_EVENT, 0, CAN_BE_REACHED},
      {CAN_BE_REACHED, NODE_RX_PACKET_EVENT, 0, CAN_BE_REACHED},
      {NODE_SEND_FAILED, NODE_RX_PACKET_EVENT, 0, CAN_BE_REACHED},
      {NODE_STATUS_INIT, NODE_TX_FAILED_EVENT, -1, NODE_STATUS_INIT},
      {CAN_BE_REACHED, NODE_TX_FAILED_EVENT, 0, NODE_SEND_FAILED},
      {NODE_SEND_FAILED, NODE_TX_FAILED_EVENT, -1, NODE_SEND_FAILED},
      // events and statuses outside the table
      {NODE_STATUS_INIT, 3, -1, NODE_STATUS_INIT},
      {CAN_BE_REACHED, -1, -1, CAN_BE_REACHED},
      {NODE_SEND_FAILED, 1000, -1, NODE_SEND_FAILED},
      {3, NODE_RX_HELLO_EVENT, -1, 3},
      {-1, NODE_RX_PACKET_EVENT, -1, -1},
  };
  for (const Case& c : cases) {
    StunNode n(10);
    n.status = c.from;
    EXPECT_EQ(n.change_status(c.event), c.result) << "from " << c.from << " event " << c.event;
    EXPECT_EQ(n.status, c.to) << "from " << c.from << " event " << c.event;
    n.status = NODE_STATUS_INIT;  // keep the destructor quiet
  }
}

// The data path's short form answers as the table does, from every status,
// with the usual table and without one.
TEST_F(StunNodeTest, NotePacketReceivedIsTheTablesPacketEvent) {
  for (const StunNodeStatusItem* table : {StunNodeStatusTable, static_cast<const StunNodeStatusItem*>(nullptr)}) {
    for (int from : {int{NODE_STATUS_INIT}, int{CAN_BE_REACHED}, int{NODE_SEND_FAILED}, 3, -1}) {
      StunNode byTable(10);
      StunNode byShortForm(10);
      byTable.m_pStatusTable = byShortForm.m_pStatusTable = table;
      byTable.status = byShortForm.status = from;
      EXPECT_EQ(byShortForm.NotePacketReceived(), byTable.change_status(NODE_RX_PACKET_EVENT))
          << "from " << from << (table ? "" : " without a table");
      EXPECT_EQ(byShortForm.status, byTable.status) << "from " << from << (table ? "" : " without a table");
      byTable.status = byShortForm.status = NODE_STATUS_INIT;  // keep the destructors quiet
    }
  }
}

TEST_F(StunNodeTest, ReachabilityLifeCycle) {
  StunNode n("bob", "10.1.0.2", "203.0.113.7", 40000, nullptr, nullptr, 600, 0, nullptr, nullptr, 0);
  EXPECT_EQ(n.status, NODE_STATUS_INIT);
  EXPECT_EQ(n.change_status(NODE_TX_FAILED_EVENT), -1);
  EXPECT_EQ(n.status, NODE_STATUS_INIT);
  EXPECT_EQ(n.change_status(NODE_RX_PACKET_EVENT), 0);
  EXPECT_EQ(n.status, CAN_BE_REACHED);
  EXPECT_EQ(n.change_status(NODE_RX_HELLO_EVENT), 0);
  EXPECT_EQ(n.status, CAN_BE_REACHED);
  EXPECT_EQ(n.change_status(NODE_TX_FAILED_EVENT), 0);
  EXPECT_EQ(n.status, NODE_SEND_FAILED);
  EXPECT_STREQ(StunNode::StatusName(n.status), "CANNOT_BE_REACHED");
  EXPECT_EQ(n.change_status(NODE_RX_HELLO_EVENT), 0);
  EXPECT_EQ(n.status, CAN_BE_REACHED);
  EXPECT_STREQ(StunNode::StatusName(n.status), "CAN_BE_REACHED");

  n.m_pStatusTable = nullptr;
  EXPECT_EQ(n.change_status(NODE_TX_FAILED_EVENT), -1);
  EXPECT_EQ(n.status, CAN_BE_REACHED);
}

TEST_F(StunNodeTest, ConstructorFieldsAndTimes) {
  testsupport::ManualClock clock(1700000000LL * 1000000 + 250000);
  StunNode n("alice", "10.1.0.9", "203.0.113.9", 41000, "198.51.100.2:8000", "3.4.0", 31536000, 0, "7",
             nullptr, 3);
  EXPECT_EQ(n.m_UserName, "alice");
  EXPECT_EQ(n.m_VirtualIP, "10.1.0.9");
  EXPECT_EQ(n.m_PublicIP, "203.0.113.9");
  EXPECT_EQ(n.m_PublicPort, 41000);
  EXPECT_EQ(n.m_ServerAddr, "198.51.100.2:8000");
  EXPECT_EQ(n.m_ClientVersion, "3.4.0");
  EXPECT_EQ(n.m_iLifeValue, 31536000);
  EXPECT_EQ(n.m_ISPCode, "7");
  EXPECT_EQ(n.m_Channel, 3);
  EXPECT_EQ(n.m_AltPort, 0);
  EXPECT_EQ(n.m_PathId, "");
  EXPECT_EQ(n.m_iPeerServerFlag, 0);
  EXPECT_EQ(n.m_iSameLan, 0);
  EXPECT_EQ(n.pCrypt, nullptr);
  EXPECT_EQ(n.m_pStatusTable, StunNodeStatusTable);
  EXPECT_EQ(n.m_CreateTime.tv_sec, 1700000000);
  EXPECT_EQ(n.m_CreateTime.tv_usec, 250000);
  EXPECT_EQ(n.m_LastContactTime.tv_sec, 1700000000);
  EXPECT_EQ(n.m_ExpireTime.tv_sec, 1700000000 + 110);

  // Null texts leave members empty; the ISP code stays "0" for null and "".
  StunNode empty(nullptr, nullptr, nullptr, 0, nullptr, nullptr, 5, 0, nullptr, nullptr, 0);
  EXPECT_EQ(empty.m_UserName, "");
  EXPECT_EQ(empty.m_VirtualIP, "");
  EXPECT_EQ(empty.m_ServerAddr, "");
  EXPECT_EQ(empty.m_ISPCode, "0");
  StunNode blankIsp("c", nullptr, nullptr, 0, nullptr, nullptr, 5, 0, "", nullptr, 0);
  EXPECT_EQ(blankIsp.m_ISPCode, "0");
}

TEST_F(StunNodeTest, CreateTimeoutEveryThirtySeconds) {
  testsupport::ManualClock clock;
  StunNode n(10);
  clock.advanceMs(29999);
  EXPECT_EQ(n.CheckCreateTimeout(), 0);
  clock.advanceMs(1);
  EXPECT_EQ(n.CheckCreateTimeout(), 1);
  EXPECT_EQ(n.CheckCreateTimeout(), 0);  // the creation time moved to now
  clock.advanceMs(30000);
  EXPECT_EQ(n.CheckCreateTimeout(), 1);
}

TEST_F(StunNodeTest, RefreshNodeLifeSetsTheMaximum) {
  StunNode n(5);
  n.m_iLifeValue = -5;
  RefreshNodeLife(&n, 31536000);
  EXPECT_EQ(n.m_iLifeValue, 31536000);
  RefreshNodeLife(nullptr, 10);  // nothing to do, no crash
}

TEST_F(StunNodeTest, ForwardCountersAddUpPerName) {
  StunNode n(10);
  std::string out = "x";
  n.DumpForwardBytes(out);
  EXPECT_EQ(out, "x");  // no counters, nothing appended

  n.AddForwardBytes("peer", 100);
  n.AddForwardBytes("peer", 50);
  n.AddForwardBytes("alpha", 18446744073709551615ULL);
  out.clear();
  n.DumpForwardBytes(out);
  EXPECT_EQ(out,
            "    ==> alpha : 18446744073709551615 Bytes\n"
            "    ==> peer : 150 Bytes\n");
}

TEST_F(StunNodeTest, EncryptedRecordOwnsItsCryptogramAndCopiesIt) {
  StunNode* a = Node("carol", "10.1.0.3", 1);
  ASSERT_NE(a->pCrypt, nullptr);
  EXPECT_EQ(a->pCrypt->m_iState, 0);
  ASSERT_NE(a->pCrypt->GetPubKeyHex(), nullptr);  // made with a key pair
  std::string pub = a->pCrypt->GetPubKeyHex();

  StunNode copy(*a);
  ASSERT_NE(copy.pCrypt, nullptr);
  EXPECT_NE(copy.pCrypt, a->pCrypt);
  EXPECT_EQ(std::string(copy.pCrypt->GetPubKeyHex()), pub);
  EXPECT_EQ(copy.m_UserName, "carol");

  StunNode assigned(1);
  assigned = *a;
  ASSERT_NE(assigned.pCrypt, nullptr);
  EXPECT_NE(assigned.pCrypt, a->pCrypt);
  StunNode& same = assigned;
  assigned = same;  // self-assignment keeps the cryptogram
  ASSERT_NE(assigned.pCrypt, nullptr);
  EXPECT_EQ(std::string(assigned.pCrypt->GetPubKeyHex()), pub);

  EXPECT_EQ(Deletions([&] { delete a; }), 1);
  // The copies' cryptograms outlive the original's.
  EXPECT_EQ(std::string(copy.pCrypt->GetPubKeyHex()), pub);
  copy.status = assigned.status = NODE_STATUS_INIT;
}

// ----------------------------------------------------------------- table

TEST_F(StunNodeTest, ReplacingARecordDeletesTheOldOneOnce) {
  CStunNodeMap map;
  StunNode* old = Node("dave", "10.1.0.4", 1);  // with a cryptogram, which must go too
  ASSERT_EQ(map.AddStunNode(old), old);
  StunNode* fresh = Node("dave", "10.1.0.40");
  int deleted = Deletions([&] { EXPECT_EQ(map.AddStunNode(fresh), fresh); });
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.FindStunNodeByName("dave"), fresh);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.40"), fresh);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.4"), nullptr);  // no entry left to the deleted record
  EXPECT_EQ(map.GetIPIndex().size(), 1u);

  // Same name, same IP: the IP entry now names the new record.
  StunNode* third = Node("dave", "10.1.0.40");
  EXPECT_EQ(Deletions([&] { map.AddStunNode(third); }), 1);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.40"), third);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.40")->m_UserName, "dave");
}

TEST_F(StunNodeTest, AddingTheSameRecordTwiceChangesNothing) {
  CStunNodeMap map;
  StunNode* n = Node("erin", "10.1.0.5");
  ASSERT_EQ(map.AddStunNode(n), n);
  int deleted = Deletions([&] { EXPECT_EQ(map.AddStunNode(n), n); });
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.5"), n);
  EXPECT_EQ(n->m_UserName, "erin");  // still alive

  // The same record under a second name would be deleted twice: refused.
  n->m_UserName = "erin2";
  EXPECT_EQ(map.AddStunNode(n), nullptr);
  EXPECT_EQ(map.size(), 1u);
  n->m_UserName = "erin";
  EXPECT_EQ(Deletions([&] { map.RemoveAll(); }), 1);
}

TEST_F(StunNodeTest, RefusedRecordsStayWithTheCaller) {
  CStunNodeMap map;
  EXPECT_EQ(map.AddStunNode(nullptr), nullptr);
  StunNode* nameless = Node(nullptr, "10.1.0.6");
  EXPECT_EQ(map.AddStunNode(nameless), nullptr);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.6"), nullptr);
  EXPECT_EQ(Deletions([&] { delete nameless; }), 1);
}

TEST_F(StunNodeTest, IpIndexKeepsTheLastRecordAdded) {
  CStunNodeMap map;
  StunNode* first = Node("frank", "10.1.0.7");
  StunNode* later = Node("grace", "10.1.0.7");
  map.AddStunNode(first);
  map.AddStunNode(later);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.7"), later);

  // Removing the earlier record leaves the later one's entry in place.
  EXPECT_EQ(Deletions([&] { map.RemoveStunNode(first); }), 1);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.7"), later);
  EXPECT_EQ(map.FindStunNodeByName("frank"), nullptr);

  EXPECT_EQ(Deletions([&] { map.RemoveStunNode(later); }), 1);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.7"), nullptr);
  EXPECT_TRUE(map.GetIPIndex().empty());
  EXPECT_TRUE(map.empty());
}

TEST_F(StunNodeTest, RemovingTheLaterRecordOfAnIpLeavesNoDanglingEntry) {
  CStunNodeMap map;
  StunNode* first = Node("heidi", "10.1.0.8");
  StunNode* later = Node("ivan", "10.1.0.8");
  map.AddStunNode(first);
  map.AddStunNode(later);
  EXPECT_EQ(Deletions([&] { map.RemoveStunNode(later); }), 1);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.8"), nullptr);
  EXPECT_EQ(map.FindStunNodeByName("heidi"), first);

  // Replacing the earlier record by name must not touch another record's entry.
  StunNode* other = Node("judy", "10.1.0.9");
  map.AddStunNode(other);
  StunNode* taker = Node("ken", "10.1.0.9");
  map.AddStunNode(taker);
  StunNode* judy2 = Node("judy", "10.1.0.10");
  EXPECT_EQ(Deletions([&] { map.AddStunNode(judy2); }), 1);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.9"), taker);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.10"), judy2);
}

TEST_F(StunNodeTest, OneRecordPerNameWhateverItsLetterCase) {
  CStunNodeMap map;
  StunNode* contacted = Node("Alice", "10.1.0.12");  // as ContactReq writes it
  map.AddStunNode(contacted);
  for (const char* name : {"Alice", "alice", "ALICE", "aLiCe"})
    EXPECT_EQ(map.FindStunNodeByName(name), contacted) << name;
  EXPECT_EQ(map.FindStunNodeByName("alicf"), nullptr);
  EXPECT_EQ(map.FindStunNodeByName("alic"), nullptr);

  // The name as Hello and IntroduceAck write it replaces that record, and
  // the table lists it as the new record spells it.
  StunNode* introduced = Node("alice", "10.1.0.12");
  EXPECT_EQ(Deletions([&] { EXPECT_EQ(map.AddStunNode(introduced), introduced); }), 1);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, "alice");
  EXPECT_EQ(map.FindStunNodeByName("ALICE"), introduced);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.12"), introduced);
  EXPECT_EQ(map.FindStunNodeByAddr(inet_addr("10.1.0.12")), introduced);
  EXPECT_EQ(Deletions([&] { map.RemoveStunNode(introduced); }), 1);
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.GetIPIndex().empty());
}

TEST_F(StunNodeTest, GreeterIsKeptByNameOnly) {
  // A record made from a peer's greeting alone is no route to the virtual
  // address it claims, nor may it take that address from another record.
  CStunNodeMap map;
  StunNode* holder = Node("carol", "10.1.0.13");
  map.AddStunNode(holder);
  StunNode* greeter = Node("mallory", "10.1.0.13");
  greeter->m_bGreetedFirst = true;
  StunNode* lone = Node("bob", "10.1.0.14");
  lone->m_bGreetedFirst = true;
  map.AddStunNode(greeter);
  map.AddStunNode(lone);
  EXPECT_EQ(map.FindStunNodeByName("mallory"), greeter);
  EXPECT_EQ(map.FindStunNodeByName("bob"), lone);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.13"), holder);
  EXPECT_EQ(map.FindStunNodeByAddr(inet_addr("10.1.0.13")), holder);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.14"), nullptr);
  EXPECT_EQ(map.FindStunNodeByAddr(inet_addr("10.1.0.14")), nullptr);
  EXPECT_EQ(map.GetIPIndex().size(), 1u);

  // Gone, it takes no other record's entry with it.
  EXPECT_EQ(Deletions([&] { map.RemoveStunNode(greeter); }), 1);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.13"), holder);

  // Its introduction replaces it and is the route.
  StunNode* introduced = Node("bob", "10.1.0.14");
  EXPECT_EQ(Deletions([&] { map.AddStunNode(introduced); }), 1);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.14"), introduced);
  EXPECT_EQ(map.FindStunNodeByAddr(inet_addr("10.1.0.14")), introduced);
}

TEST(VouchedAddressesTest, ItsIPsOnAnyPortAndItsLanAddressesWithTheListsPort) {
  VouchedAddresses v;
  v.publicIP = inet_addr("203.0.113.5");
  v.lanPort = 19800;
  v.lanIPs[0] = inet_addr("192.168.1.5");
  v.lanIPs[1] = inet_addr("10.0.0.5");
  v.lanCount = 2;
  struct Case {
    const char* what;
    const char* ip;
    uint16_t port;
    bool secondLine;  // with the second line 198.51.100.7 reported
    bool namesIP;     // one of its IPs, whatever the port
    bool namesLan;    // a LAN address of its list, with the list's port
  };
  const Case cases[] = {
      {"the public IP", "203.0.113.5", 40000, false, true, false},
      {"a LAN address with the list's port", "192.168.1.5", 19800, false, true, true},
      {"the second LAN address", "10.0.0.5", 19800, false, true, true},
      {"a LAN address, another port", "192.168.1.5", 19801, false, true, false},
      {"a LAN address the list does not name", "192.168.1.6", 19800, false, false, false},
      {"another IP", "203.0.113.6", 40000, false, false, false},
      {"no second line yet", "198.51.100.7", 40000, false, false, false},
      {"the second line", "198.51.100.7", 7, true, true, false},
      {"no address", "0.0.0.0", 19800, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VouchedAddresses w = v;
    if (c.secondLine) w.secondLineIP = inet_addr("198.51.100.7");
    EXPECT_EQ(w.NamesIP(inet_addr(c.ip)), c.namesIP);
    EXPECT_EQ(w.NamesLan(inet_addr(c.ip), c.port), c.namesLan);
  }
  // A record nobody vouched for has none, not even 0.0.0.0.
  const VouchedAddresses none;
  EXPECT_FALSE(none.NamesIP(0));
  EXPECT_FALSE(none.NamesLan(0, 0));
  EXPECT_FALSE(none.NamesIP(inet_addr("203.0.113.5")));
}

TEST_F(StunNodeTest, RecordWithoutVirtualIpIsFoundByNameOnly) {
  CStunNodeMap map;
  StunNode* n = Node("leo", "");
  map.AddStunNode(n);
  EXPECT_EQ(map.FindStunNodeByName("leo"), n);
  EXPECT_EQ(map.FindStunNodeByName(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(map.FindStunNodeByIP(""), nullptr);
  EXPECT_EQ(map.FindStunNodeByIP(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_TRUE(map.GetIPIndex().empty());
  EXPECT_EQ(Deletions([&] { map.RemoveStunNode(n); }), 1);
  EXPECT_TRUE(map.empty());
}

TEST_F(StunNodeTest, RemovingARecordTheTableDoesNotHoldChangesNothing) {
  CStunNodeMap map;
  StunNode* held = Node("mallory", "10.1.0.11");
  StunNode* stranger = Node("mallory", "10.1.0.11");
  map.AddStunNode(held);
  EXPECT_EQ(Deletions([&] { map.RemoveStunNode(stranger); }), 0);
  EXPECT_EQ(map.FindStunNodeByName("mallory"), held);
  EXPECT_EQ(map.FindStunNodeByIP("10.1.0.11"), held);
  map.RemoveStunNode(nullptr);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(Deletions([&] { delete stranger; }), 1);
}

TEST_F(StunNodeTest, EraseStunNodeWhileIterating) {
  CStunNodeMap map;
  map.AddStunNode(Node("n1", "10.1.1.1"));
  map.AddStunNode(Node("n2", "10.1.1.2"));
  map.AddStunNode(Node("n3", ""));
  map["hole"] = nullptr;  // a position without a record is only erased
  int deleted = Deletions([&] {
    for (auto it = map.begin(); it != map.end();) it = map.EraseStunNode(it);
  });
  EXPECT_EQ(deleted, 3);
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.GetIPIndex().empty());
  EXPECT_EQ(map.EraseStunNode(map.end()), map.end());
}

TEST_F(StunNodeTest, DestroyingATableDeletesEachRecordOnce) {
  int deleted = Deletions([&] {
    CStunNodeMap map;
    map.AddStunNode(Node("o1", "10.1.2.1", 1));
    map.AddStunNode(Node("o2", "10.1.2.1"));  // takes over o1's IP
    map.AddStunNode(Node("o3", ""));
  });
  EXPECT_EQ(deleted, 3);
}

TEST_F(StunNodeTest, CopiedTableOwnsCopiesOfTheRecords) {
  CStunNodeMap original;
  original.AddStunNode(Node("p1", "10.1.3.1"));
  original.AddStunNode(Node("p2", "10.1.3.2", 1));
  original.AddStunNode(Node("p3", "10.1.3.2"));  // p3 holds 10.1.3.2

  int deleted = Deletions([&] {
    CStunNodeMap copy(original);
    ASSERT_EQ(copy.size(), 3u);
    for (const char* name : {"p1", "p2", "p3"}) {
      StunNode* c = copy.FindStunNodeByName(name);
      ASSERT_NE(c, nullptr);
      EXPECT_NE(c, original.FindStunNodeByName(name));
      EXPECT_EQ(c->m_UserName, name);
    }
    EXPECT_EQ(copy.FindStunNodeByIP("10.1.3.2"), copy.FindStunNodeByName("p3"));
    EXPECT_NE(copy.FindStunNodeByName("p2")->pCrypt, original.FindStunNodeByName("p2")->pCrypt);

    CStunNodeMap assigned;
    assigned.AddStunNode(Node("q", "10.1.3.9"));
    assigned = copy;  // deletes q, copies p1..p3
    EXPECT_EQ(assigned.FindStunNodeByName("q"), nullptr);
    EXPECT_EQ(assigned.FindStunNodeByIP("10.1.3.9"), nullptr);
    EXPECT_EQ(assigned.FindStunNodeByIP("10.1.3.1"), assigned.FindStunNodeByName("p1"));

    CStunNodeMap moved(std::move(assigned));
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_TRUE(assigned.GetIPIndex().empty());
  });
  EXPECT_EQ(deleted, 1 + 3 + 3);  // q, the copy's three, the moved table's three
  EXPECT_EQ(original.size(), 3u);
  EXPECT_EQ(original.FindStunNodeByIP("10.1.3.1")->m_UserName, "p1");
}

// The index by address must answer exactly what the IP index answers for the
// address's dotted text, after every change of the table: a record that the
// data path still finds by address after it left the table would be used
// after its deletion (ASan), and one it no longer finds would cost frames.
TEST_F(StunNodeTest, AddressLookupAgreesWithTheTextLookupAfterEveryChange) {
  // Texts of peers as servers and peers send them: dotted decimal or not.
  const char* const addresses[] = {"10.1.4.1", "10.1.4.2", "10.1.4.3", "8.1.4.1", "10.1.4.9"};
  auto expectAgreement = [&](const CStunNodeMap& map, const std::string& after) {
    for (const char* a : addresses) {
      SCOPED_TRACE(after + ", address " + a);
      EXPECT_EQ(map.FindStunNodeByAddr(inet_addr(a)), map.FindStunNodeByIP(a));
    }
  };
  struct Step {
    const char* what;
    std::function<void(CStunNodeMap&)> apply;
  };
  const Step steps[] = {
      {"first records", [](CStunNodeMap& m) {
         m.AddStunNode(Node("a", "10.1.4.1"));
         m.AddStunNode(Node("b", "10.1.4.2"));
       }},
      {"texts that name no address as written",
       [](CStunNodeMap& m) {
         m.AddStunNode(Node("c", "010.1.4.1"));  // inet_aton: 8.1.4.1
         m.AddStunNode(Node("d", "10.1.4.3 "));
         m.AddStunNode(Node("e", "10.1.4"));
       }},
      {"another record takes an address", [](CStunNodeMap& m) { m.AddStunNode(Node("f", "10.1.4.2")); }},
      {"the earlier holder leaves", [](CStunNodeMap& m) { m.RemoveStunNode(m.FindStunNodeByName("b")); }},
      {"a name comes back with another address", [](CStunNodeMap& m) { m.AddStunNode(Node("a", "10.1.4.3")); }},
      {"erased by position", [](CStunNodeMap& m) { m.EraseStunNode(m.find("a")); }},
      {"replaced by a record without address", [](CStunNodeMap& m) { m.AddStunNode(Node("f", "")); }},
      {"added again", [](CStunNodeMap& m) { m.AddStunNode(Node("g", "10.1.4.9")); }},
      {"copied and the copy assigned back",
       [](CStunNodeMap& m) {
         CStunNodeMap copy(m);
         m = copy;
       }},
      {"moved out and back",
       [](CStunNodeMap& m) {
         CStunNodeMap moved(std::move(m));
         m = std::move(moved);
       }},
      {"emptied", [](CStunNodeMap& m) { m.RemoveAll(); }},
  };
  // Each change made with each address found last before it: the table
  // remembers the entry it found last by address, which every change must
  // forget.
  const std::size_t stepCount = sizeof(steps) / sizeof(steps[0]);
  for (std::size_t i = 0; i < stepCount; ++i) {
    for (const char* foundLast : addresses) {
      CStunNodeMap map;
      for (std::size_t k = 0; k < i; ++k) steps[k].apply(map);
      map.FindStunNodeByAddr(inet_addr(foundLast));
      steps[i].apply(map);
      const std::string after = std::string(steps[i].what) + ", found last " + foundLast;
      // That address first: asking for another would replace what the table remembers.
      EXPECT_EQ(map.FindStunNodeByAddr(inet_addr(foundLast)), map.FindStunNodeByIP(foundLast)) << after;
      expectAgreement(map, after);
    }
  }
  // A moved-from table finds nothing by either key.
  CStunNodeMap source;
  source.AddStunNode(Node("h", "10.1.4.1"));
  CStunNodeMap target(std::move(source));
  expectAgreement(source, "moved from");  // NOLINT(bugprone-use-after-move): empty by contract
  EXPECT_EQ(target.FindStunNodeByAddr(inet_addr("10.1.4.1")), target.FindStunNodeByName("h"));
}

// Names from received packets are looked up as they stand, of any length.
TEST_F(StunNodeTest, NamesAreFoundWhateverTheirLength) {
  CStunNodeMap map;
  const std::string longName(200, 'n');
  StunNode* shortOne = map.AddStunNode(Node("s", "10.1.5.1"));
  StunNode* longOne = map.AddStunNode(Node(longName.c_str(), "10.1.5.2"));
  EXPECT_EQ(map.FindStunNodeByName("s"), shortOne);
  EXPECT_EQ(map.FindStunNodeByName(longName.c_str()), longOne);
  EXPECT_EQ(map.FindStunNodeByName(longName), longOne);
  EXPECT_EQ(map.FindStunNodeByName(longName.substr(1).c_str()), nullptr);
  EXPECT_EQ(map.FindStunNodeByName(static_cast<const char*>(nullptr)), nullptr);
}

// The table keeps its names in the order of std::string's own comparison of
// their lower-case forms: names in lower case are listed as strings compare,
// and a name in any letter case is the same name.
TEST(NameLessTest, OrdersNamesAsTheirLowerCaseFormsCompare) {
  const std::string names[] = {"", "a", "b", "ab", "abc", "abd", "A", "B", "Ab", "aB", "ABD", "[", "Z", "z", "@",
                               "a\xff", "a\x80" "b", std::string("a\0b", 3), std::string("a\0", 2), "zz",
                               "\xc3\xa9", "\xc3\x89", std::string(40, 'x') + "1", std::string(40, 'X') + "2",
                               std::string(40, 'x')};
  auto lower = [](std::string s) {
    for (char& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');  // ASCII letters only
    return s;
  };
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      const int want = lower(a).compare(lower(b));
      const int got = NameLess::Compare(a, b);
      EXPECT_EQ((want > 0) - (want < 0), got) << "[" << a << "] [" << b << "]";
      EXPECT_EQ(NameLess()(a, b), std::less<>()(lower(a), lower(b)));
    }
  }
}

}  // namespace

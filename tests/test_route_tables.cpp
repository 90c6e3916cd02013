// The dormant routing-table holder: what it keeps, that its table stays
// empty whatever it is asked, and its worker: one per login that asks for
// routing, each joined before the next starts and the last by the holder's
// destructor.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "CClientConfigFile.h"
#include "CRouteTables.h"
#include "PeerClientFixture.h"
#include "TestSupport.h"

namespace {

const char kWorkerLine[] = "CRouteTables::Routing_Table_Thread_Proc not implemented!";

TEST(RouteTables, KeepsTheSettingsAndStartsOneWorkerAtATime) {
  testsupport::LogCapture log;
  int owner = 0;
  {
    CRouteTables holder;
    EXPECT_EQ(holder.RouteFlag(), 0);
    EXPECT_EQ(holder.EnableRoutingTables(nullptr, "1.2.3.4", "m", "b", "g", "u", "p"), -1);
    EXPECT_EQ(holder.WorkersStarted(), 0);
    EXPECT_FALSE(holder.HasRunningWorker());

    EXPECT_EQ(holder.EnableRoutingTables(&owner, "1.2.3.4", "main", "backup", "grp", "usr", "pw"), 0);
    EXPECT_EQ(holder.WorkersStarted(), 1);
    EXPECT_EQ(holder.ServerAddress(), "1.2.3.4");
    EXPECT_EQ(holder.Group(), "grp");
    EXPECT_EQ(holder.User(), "usr");
    EXPECT_EQ(holder.Owner(), &owner);

    // The second joins the first before it starts: the first's line is
    // there now (the second's may be too).
    EXPECT_EQ(holder.EnableRoutingTables(&owner, "5.6.7.8", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(holder.WorkersStarted(), 2);
    EXPECT_GE(log.Count(kWorkerLine), 1);
    EXPECT_EQ(holder.ServerAddress(), "5.6.7.8");
    EXPECT_EQ(holder.Group(), "");
  }
  EXPECT_EQ(log.Count(kWorkerLine), 2);  // the destructor joined the last
}

TEST(RouteTables, OperationsOnTheEmptyTableReleaseTheirLock) {
  // Each takes the (non-recursive) table lock: one left held would hang the
  // next. Nothing ever enters the table.
  CRouteTables holder;
  holder.UpdateServerRoute("1.1.1.1", "1.1.1.1");
  holder.UpdateServerRoute("2.2.2.2", "1.1.1.1");
  holder.UpdateServerRoute(nullptr, "1.1.1.1");
  holder.RemoveRoute(CRouteTables::kDefaultRoute);
  holder.RemoveRoute(nullptr);
  holder.ApplyRoutingTables();
  holder.ClearRouteFlag();
  holder.ClearRoutingTables();
  EXPECT_EQ(holder.RouteCount(), 0u);
  EXPECT_EQ(holder.RouteFlag(), 0);
}

TEST(RouteTables, HostRouteReferencesOfAnEntry) {
  // The entry type the table would hold: one reference moves per call.
  CRouteCommand route(CRouteTables::kDefaultRoute, "0.0.0.0", "10.0.0.1");
  route.m_HostRoutes["1.1.1.1"] = 2;
  route.MoveHostRoute("2.2.2.2", "1.1.1.1");
  EXPECT_EQ(route.m_HostRoutes["1.1.1.1"], 1);
  EXPECT_EQ(route.m_HostRoutes["2.2.2.2"], 1);
  route.MoveHostRoute("2.2.2.2", "1.1.1.1");
  EXPECT_EQ(route.m_HostRoutes.count("1.1.1.1"), 0u);
  EXPECT_EQ(route.m_HostRoutes["2.2.2.2"], 2);
}

class ClientRoutingTest : public peertest::PeerClientTest {
 protected:
  // A login result with the given route field, from logining.
  void LoginResult(const char* routeFlag) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_iStatus = LOGINING_STATUS;
    ::testing::internal::CaptureStdout();
    client_->AuthResult("Success", IPMaskPair(peertest::kOwnIP, peertest::kNetmask), "00", 30, "", "", routeFlag,
                        "2", nullptr);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(client_->m_iStatus, LOGINED_STATUS);
  }
};

TEST_F(ClientRoutingTest, EachLoginThatAsksForRoutingStartsOneWorker) {
  testsupport::LogCapture log;
  Start("VirtualNICID=mesh0\n");
  LoginResult("0");
  EXPECT_EQ(client_->m_RouteTables.WorkersStarted(), 0);
  LoginResult("1");
  EXPECT_EQ(client_->m_RouteTables.WorkersStarted(), 1);
  EXPECT_EQ(client_->m_RouteTables.ServerAddress(), "127.0.0.1");
  EXPECT_EQ(client_->m_RouteTables.Group(), "grp");
  EXPECT_EQ(client_->m_RouteTables.User(), "usr");
  EXPECT_EQ(client_->m_RouteTables.InterfaceName(), "MESH0");
  EXPECT_EQ(client_->m_RouteTables.Owner(), client_.get());
  LoginResult("2");
  EXPECT_EQ(client_->m_RouteTables.WorkersStarted(), 2);
  EXPECT_GE(log.Count(kWorkerLine), 1);  // the first was joined before the second started
  client_.reset();
  EXPECT_EQ(log.Count(kWorkerLine), 2);
}

}  // namespace

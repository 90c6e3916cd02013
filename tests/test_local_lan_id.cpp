// The Local LAN ID: the readers of the kernel's route and ARP tables on
// fixture files, and the whole lookup behind a gateway that never answers,
// with a stop signal arriving while the lookup waits for ping.
//
// The test program runs in a network namespace of its own. The silent gateway
// is a veth pair made inside it: the host side has an address and a default
// route through an address that nobody holds, so ARP for it stays incomplete
// and the echo request goes unanswered. The pair is removed after each test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "LocalLanId.h"
#include "TestSupport.h"

namespace {

const char kRouteHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const char kArpHeader[] = "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(LocalLanIdTables, RouteTableGivesTheLastDefaultRouteThroughAGateway) {
  struct Case {
    const char* name;
    std::string table;
    const char* gateway;
  };
  const Case cases[] = {
      {"one default route", std::string(kRouteHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"the last of two default routes",
       std::string(kRouteHeader) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth1\t00000000\t010011AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "172.17.0.1"},
      {"a subnet route only (no gateway flag)",
       std::string(kRouteHeader) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"header only", kRouteHeader, ""},
      {"empty table", "", ""},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("route", c.table);
    EXPECT_EQ(GatewayFromRouteLine(LastDefaultRouteLine(path.c_str())), c.gateway);
  }
  EXPECT_EQ(LastDefaultRouteLine(dir.file("missing").c_str()), "");
}

TEST(LocalLanIdTables, ArpTableGivesTheEntryOfTheAddressAsAWholeWord) {
  const std::string table = std::string(kArpHeader) +
                            "10.0.0.10        0x1         0x2         00:00:00:00:00:10     *        eth0\n" +
                            "110.0.0.1        0x1         0x2         00:00:00:00:01:10     *        eth0\n" +
                            "10.0.0.1         0x1         0x2         00:00:00:00:00:01     *        eth0\n" +
                            "10.0.0.100       0x1         0x2         00:00:00:00:01:00     *        eth0\n";
  struct Case {
    const char* address;
    const char* id;
  };
  const Case cases[] = {
      {"10.0.0.1", "000000000001"},
      {"10.0.0.10", "000000000010"},
      {"10.0.0.100", "000000000100"},
      {"10.0.0.2", ""},
  };
  testsupport::TempDir dir;
  const std::string path = dir.write("arp", table);
  for (const Case& c : cases)
    EXPECT_EQ(LanIdFromArpLine(LastArpLineFor(path.c_str(), c.address)), c.id) << c.address;
}

// An entry counts only once the kernel has completed it: a gateway that never
// answers leaves flags 0x0 and an address of zeros, which would give every
// client behind such a gateway the same LAN.
TEST(LocalLanIdTables, OnlyACompleteEntryWithAnAddressNamesTheLan) {
  struct Case {
    const char* line;
    const char* id;
  };
  const Case cases[] = {
      {"10.77.0.254      0x1         0x0         00:00:00:00:00:00     *        veth0", ""},
      {"10.77.0.254      0x1         0x0         aa:bb:cc:dd:ee:0f     *        veth0", ""},
      {"10.77.0.254      0x1         0x2         aa:bb:cc:dd:ee:0f     *        veth0", "aabbccddee0f"},
      {"10.77.0.254      0x1         0x6         AA:BB:CC:DD:EE:0F     *        veth0", "aabbccddee0f"},
      {"10.77.0.254      0x1         0x2         00:00:00:00:00:00     *        veth0", ""},
      {"10.77.0.254      0x1         zz          aa:bb:cc:dd:ee:0f     *        veth0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LanIdFromArpLine(c.line), c.id) << c.line;
}

// ---- Behind a gateway that never answers ----

// Runs "ip" with these arguments; true when it succeeded.
bool RunIp(std::vector<std::string> argv) {
  argv.insert(argv.begin(), testsupport::SystemProgram("ip"));
  return !argv.front().empty() && testsupport::RunProcess(argv).status == 0;
}

class SilentGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    if (!RunIp({"link", "add", kHost, "type", "veth", "peer", "name", kFar}))
      GTEST_SKIP() << "cannot make a veth pair";
    made_ = true;
    ASSERT_TRUE(RunIp({"addr", "add", "10.77.0.1/24", "dev", kHost}));
    ASSERT_TRUE(RunIp({"link", "set", kHost, "up"}));
    ASSERT_TRUE(RunIp({"link", "set", kFar, "up"}));
    ASSERT_TRUE(RunIp({"route", "add", "default", "via", kGateway}));
  }
  void TearDown() override {
    // Deleting one end takes the other and the route with it.
    if (made_) RunIp({"link", "del", kHost});
  }

  static constexpr const char* kHost = "mwlan0";
  static constexpr const char* kFar = "mwlan1";
  static constexpr const char* kGateway = "10.77.0.254";
  bool made_ = false;
};

TEST_F(SilentGatewayTest, IncompleteEntryGivesNoLanId) {
  EXPECT_EQ(LocalLanIdFrom("/proc/net/route", "/proc/net/arp"), "");
  // The lookup did meet the incomplete entry it must not use.
  const std::string entry = LastArpLineFor("/proc/net/arp", kGateway);
  EXPECT_NE(entry.find(" 0x0 "), std::string::npos) << entry;
  EXPECT_NE(entry.find("00:00:00:00:00:00"), std::string::npos) << entry;
}

std::atomic<int> g_Interrupts{0};
void CountInterrupt(int) { g_Interrupts.fetch_add(1); }

// The parent of every process, from /proc.
std::map<pid_t, std::pair<pid_t, std::string>> Processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    out[pid] = {parent, text.substr(open + 1, close - open - 1)};
  }
  closedir(proc);
  return out;
}

// A ping started by this process, directly or through a shell, is running.
bool OwnPingRunning() {
  const auto all = Processes();
  for (const auto& p : all) {
    if (p.second.second != "ping") continue;
    for (pid_t up = p.second.first; up > 1;) {
      if (up == getpid()) return true;
      const auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.first;
    }
  }
  return false;
}

TEST_F(SilentGatewayTest, StopSignalDuringThePingRunsItsHandler) {
  struct sigaction counting {};
  counting.sa_handler = CountInterrupt;
  sigemptyset(&counting.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGINT, &counting, &saved), 0);
  g_Interrupts = 0;

  // Interrupts the process once the lookup's ping runs.
  std::atomic<bool> sent{false};
  std::thread interrupter([&] {
    const auto deadline = testsupport::DeadlineAfterMs(10000);
    while (std::chrono::steady_clock::now() < deadline) {
      if (OwnPingRunning()) {
        sent = kill(getpid(), SIGINT) == 0;
        return;
      }
      std::this_thread::yield();
    }
  });
  const std::string id = LocalLanIdFrom("/proc/net/route", "/proc/net/arp");
  interrupter.join();
  sigaction(SIGINT, &saved, nullptr);

  ASSERT_TRUE(sent) << "the lookup ran no ping";
  EXPECT_EQ(g_Interrupts.load(), 1);
  EXPECT_EQ(id, "");
}

}  // namespace

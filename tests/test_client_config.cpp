/*
 * Exercises the client configuration reader end to end. Each test writes a configuration text into
 * a temporary directory, builds a CClientConfigFile from it and checks what the getters, the key
 * map and the global g_VirtualNICID report. The groups cover built-in defaults, every recognised
 * key, range bounding, the search for a free local UDP port that starts at kBasePort plus
 * LocalPortOffset, the kept server address, the scrambled third index host, a missing or empty
 * path, the trace log written during construction, and the eth0-derived local info and machine
 * digest. Port tests pick random free runs and hold ports with BoundUdp, so their results do not
 * depend on other programs. The eth0 tests run in a forked child inside a fresh network namespace
 * and are skipped when no namespace can be made.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "CClientConfigFile.h"
#include "CMD5.h"
#include "HostInfo.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

using testsupport::TempDir;

// The whole file is parsed during construction, so every getter called afterwards reflects this
// text.
std::unique_ptr<CClientConfigFile> MakeConfig(const TempDir& dir, const std::string& content) {
  return std::make_unique<CClientConfigFile>(dir.write("stun_client.conf", content).c_str());
}

// A UDP socket bound to ip:port, closed with the object; fd() is -1 when the
// bind failed (the port is then taken by someone else, which the tests that
// use it accept as "taken").
class BoundUdp {
 public:
  // SOCK_CLOEXEC keeps the socket out of the programs that forked children start through system().
  BoundUdp(const char* ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    // A failed bind, typically because the address is in use, turns the object into the "taken"
    // marker instead of failing the test here.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~BoundUdp() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is removed so that each descriptor is closed exactly once.
  BoundUdp(const BoundUdp&) = delete;
  BoundUdp& operator=(const BoundUdp&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Binds on the wildcard address and releases the port at once. A UDP bind on any IPv4 address of
// that port makes this bind fail, so true means nothing holds the port at this instant. Someone
// can still take it right after.
bool PortFree(uint16_t port) { return BoundUdp("0.0.0.0", port).fd() >= 0; }

// A start port p in the probed range such that p .. p+count-1 are all free
// right now (other test programs bind ports near 19800 in parallel).
uint16_t FreeRun(int count) {
  // Seeding with the process id gives each parallel test program its own sequence, so two programs
  // rarely probe the same run. The range stays well above the base port and keeps p+count-1 below
  // 60000 for small counts.
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(21000, 59000);
  for (int attempt = 0; attempt < 200; attempt++) {
    const uint16_t p = static_cast<uint16_t>(pick(rng));
    bool ok = true;
    // The inner loop stops at the first taken port of the run.
    for (int i = 0; i < count && ok; i++) ok = PortFree(static_cast<uint16_t>(p + i));
    if (ok) return p;
  }
  // 0 means no free run was found in 200 tries; every caller asserts that the result is non-zero.
  return 0;
}

std::string OffsetLine(uint16_t startPort) {
  // Turns an absolute start port into the offset the file expects. With the base 19800 that the
  // port tests below rely on, a start of 30000 gives LocalPortOffset=10200.
  return "LocalPortOffset=" + std::to_string(startPort - CClientConfigFile::kBasePort) + "\n";
}

std::string S(int v) { return std::to_string(v); }

// Matches exactly 32 lowercase hex digits, the printed shape of a 128-bit digest.
bool IsLowerHex32(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

// Reference digest for the password and machine-hash checks. CalcMD5 takes a C string, so the text
// ends at its first NUL.
std::string Md5Hex(const std::string& text) {
  CMD5 md5;
  md5.CalcMD5(text.c_str());
  return md5.GetHexDigest();
}

// ---------------------------------------------------------------------------
// Defaults

TEST(ClientConfigDefaults, EmptyFileGivesEveryDefault) {
  TempDir dir;
  // The global is set to a non-default value first, so the later check proves that construction
  // writes it even though the file has no VirtualNICID key.
  g_VirtualNICID = "changed";
  auto cfg = MakeConfig(dir, "");
  EXPECT_EQ(cfg->GetErrorFlag(), 0);
  EXPECT_EQ(cfg->GetLifeValueCheckInterval(), 10000);
  EXPECT_EQ(cfg->GetMaxLifeValue(), 31536000);
  EXPECT_STREQ(cfg->GetGroupName(), "");
  EXPECT_STREQ(cfg->GetUserName(), "");
  EXPECT_STREQ(cfg->GetPassword(), "");
  EXPECT_EQ(cfg->GetUserKey1(), "");
  EXPECT_EQ(cfg->GetVendor(), "pelko");
  EXPECT_EQ(cfg->GetBaseDir(), "");
  EXPECT_EQ(cfg->GetUserKey3(), "");
  EXPECT_EQ(cfg->GetIndexSrvTimerOut(), 5);
  EXPECT_EQ(cfg->GetHeartBeatTxInterval(), 10000);
  EXPECT_EQ(cfg->GetHeartBeatToPeersTxInterval(), 10000);
  EXPECT_EQ(cfg->GetLoginTimerout(), 10000);
  EXPECT_EQ(cfg->GetEnableEncrypt(), 0);
  EXPECT_EQ(cfg->GetUseDhcpForce(), 1);
  EXPECT_EQ(cfg->GetShowDebugMsg(), 0);
  EXPECT_EQ(cfg->GetForceForward(), 0);
  EXPECT_EQ(cfg->GetIKeyValue(), "");
  EXPECT_EQ(cfg->GetEnableStaticIP(), 0);
  EXPECT_EQ(cfg->GetDeviceID(), "vexnet01");
  EXPECT_EQ(g_VirtualNICID, "Pelko");
  EXPECT_EQ(cfg->GetEnableUPNPAutoPortMapping(), 1);
  EXPECT_EQ(cfg->GetEnableRouteAutoDetect(), 1);
  EXPECT_EQ(cfg->GetEnablePathAutoSelection(), 1);
  EXPECT_EQ(cfg->GetMappingPort(), 0);
  EXPECT_EQ(cfg->GetServerVirtualIP(), "");
  EXPECT_EQ(cfg->GetMsgFileName(), "");
  EXPECT_EQ(cfg->GetLoginExtraText(), "");
  EXPECT_STREQ(cfg->GetServerIP(), "0.0.0.0");
  EXPECT_EQ(cfg->GetServerPort(), 0);
  EXPECT_EQ(cfg->GetMainIndexPort(), 80);
  EXPECT_EQ(cfg->GetBackupIndexPort(), 80);
  EXPECT_EQ(cfg->GetThirdIndexPort(), 80);
  // The local port comes from probing, so only its range is fixed.
  EXPECT_GE(cfg->GetLocalPort(), CClientConfigFile::kBasePort);
  EXPECT_LE(cfg->GetLocalPort(), CClientConfigFile::kLastProbePort);
  // Each default read is left in the key map, as text.
  EXPECT_EQ(cfg->GetString("maxLifeValue", "missing"), "31536000");
  EXPECT_EQ(cfg->GetString("LocalPortOffset", "missing"), "0");
  EXPECT_EQ(cfg->GetString("DeviceID", "missing"), "vexnet01");
  EXPECT_EQ(cfg->GetString("UserKey2", "missing"), "missing");  // never read
}

// Everything a configuration reports apart from the identity and the port.
std::vector<std::string> Settings(CClientConfigFile& c) {
  // Puts the values into one vector so that a single comparison reports every difference. The NIC
  // id global is included because construction overwrites it. The offset is read back as text from
  // the key map.
  return {S(c.GetLifeValueCheckInterval()),
          S(c.GetMaxLifeValue()),
          c.GetUserKey1(),
          c.GetVendor(),
          c.GetBaseDir(),
          c.GetUserKey3(),
          S(c.GetIndexSrvTimerOut()),
          S(c.GetHeartBeatTxInterval()),
          S(c.GetHeartBeatToPeersTxInterval()),
          S(c.GetLoginTimerout()),
          S(c.GetEnableEncrypt()),
          S(c.GetUseDhcpForce()),
          S(c.GetShowDebugMsg()),
          S(c.GetForceForward()),
          c.GetIKeyValue(),
          S(c.GetEnableStaticIP()),
          c.GetDeviceID(),
          g_VirtualNICID,
          S(c.GetEnableUPNPAutoPortMapping()),
          S(c.GetEnableRouteAutoDetect()),
          S(c.GetEnablePathAutoSelection()),
          S(c.GetMappingPort()),
          c.GetServerVirtualIP(),
          c.GetString("LocalPortOffset", "absent")};
}

TEST(ClientConfigDefaults, ExampleFileHoldsEveryDefaultAndAPlaceholderIdentity) {
  const std::string example = std::string(MW_SOURCE_DIR) + "/examples/stun_client.conf";
  CClientConfigFile cfg(example.c_str());
  // The shipped example must parse without raising the error flag.
  ASSERT_EQ(cfg.GetErrorFlag(), 0);
  EXPECT_STREQ(cfg.GetGroupName(), "example-group");
  EXPECT_STREQ(cfg.GetUserName(), "example-user");
  // GetPassword yields a 0x01 byte followed by the hex digest of the placeholder password.
  EXPECT_EQ(std::string(cfg.GetPassword()), "\x01" + Md5Hex("change-me"));
  const auto fromExample = Settings(cfg);

  // Comparing with an empty file proves that the example gives each setting its built-in default.
  // The identity is excluded, because Settings leaves it out.
  TempDir dir;
  auto empty = MakeConfig(dir, "");
  EXPECT_EQ(fromExample, Settings(*empty));
}

TEST(ClientConfigDefaults, BuiltInIndexHostsReadInClear) {
  TempDir dir;
  auto cfg = MakeConfig(dir, "");
  EXPECT_EQ(cfg->GetMainIndexHost(), "meshwave-index1");
  EXPECT_EQ(cfg->GetBackupIndexHost(), "meshwave-index2");
}

// ---------------------------------------------------------------------------
// Every key

struct KeyCase {
  // key is the name written in the file, fileValue the text after '=', read the getter rendered as
  // text, and expected what read must return; expected differs from fileValue only for UserKey3.
  const char* key;
  const char* fileValue;
  std::function<std::string(CClientConfigFile&)> read;
  const char* expected;
};

TEST(ClientConfigKeys, EveryKeyIsReadFromTheFile) {
  // Each value differs from that key's default, so a key that is never read fails its own case.
  const std::vector<KeyCase> cases = {
      {"lifeValueCheckInterval", "2500", [](CClientConfigFile& c) { return S(c.GetLifeValueCheckInterval()); }, "2500"},
      {"maxLifeValue", "600", [](CClientConfigFile& c) { return S(c.GetMaxLifeValue()); }, "600"},
      {"UserKey1", "key-one", [](CClientConfigFile& c) { return c.GetUserKey1(); }, "key-one"},
      {"groupname", "Sales Team", [](CClientConfigFile& c) { return std::string(c.GetGroupName()); }, "Sales Team"},
      {"username", "Alice", [](CClientConfigFile& c) { return std::string(c.GetUserName()); }, "Alice"},
      {"passwd", "\x01" "5f933566e6a228758725650790720349",
       [](CClientConfigFile& c) { return std::string(c.GetPassword()); }, "\x01" "5f933566e6a228758725650790720349"},
      {"vendor", "acme", [](CClientConfigFile& c) { return c.GetVendor(); }, "acme"},
      {"base_dir", "/opt/mw", [](CClientConfigFile& c) { return c.GetBaseDir(); }, "/opt/mw"},
      {"UserKey3", "nftixbwf.joefy4", [](CClientConfigFile& c) { return c.GetUserKey3(); }, "meshwave-index3"},
      {"IndexSrvTimerOut", "12", [](CClientConfigFile& c) { return S(c.GetIndexSrvTimerOut()); }, "12"},
      {"heartBeatTxInterval", "500", [](CClientConfigFile& c) { return S(c.GetHeartBeatTxInterval()); }, "500"},
      {"heartBeatToPeersTxInterval", "20000",
       [](CClientConfigFile& c) { return S(c.GetHeartBeatToPeersTxInterval()); }, "20000"},
      {"loginTimerout", "15000", [](CClientConfigFile& c) { return S(c.GetLoginTimerout()); }, "15000"},
      {"enable_encrypt", "1", [](CClientConfigFile& c) { return S(c.GetEnableEncrypt()); }, "1"},
      {"USE_DHCP_FORCE", "0", [](CClientConfigFile& c) { return S(c.GetUseDhcpForce()); }, "0"},
      {"ShowDebugMsg", "1", [](CClientConfigFile& c) { return S(c.GetShowDebugMsg()); }, "1"},
      {"ForceForward", "2", [](CClientConfigFile& c) { return S(c.GetForceForward()); }, "2"},
      {"IKeyValue", "ik=42", [](CClientConfigFile& c) { return c.GetIKeyValue(); }, "ik=42"},
      {"EnableStaticIP", "7", [](CClientConfigFile& c) { return S(c.GetEnableStaticIP()); }, "7"},
      {"DeviceID", "box-9", [](CClientConfigFile& c) { return c.GetDeviceID(); }, "box-9"},
      {"VirtualNICID", "vnic7", [](CClientConfigFile&) { return g_VirtualNICID; }, "vnic7"},
      {"EnableUPNPAutoPortMapping", "0",
       [](CClientConfigFile& c) { return S(c.GetEnableUPNPAutoPortMapping()); }, "0"},
      {"EnableRouteAutoDetect", "0", [](CClientConfigFile& c) { return S(c.GetEnableRouteAutoDetect()); }, "0"},
      {"EnablePathAutoSelection", "0", [](CClientConfigFile& c) { return S(c.GetEnablePathAutoSelection()); }, "0"},
      {"MappingPort", "4500", [](CClientConfigFile& c) { return S(c.GetMappingPort()); }, "4500"},
      {"ServerVirtualIP", "10.9.0.1", [](CClientConfigFile& c) { return c.GetServerVirtualIP(); }, "10.9.0.1"},
  };
  TempDir dir;
  std::string content = "# all keys\n";
  // Spaces around '=' and CRLF line endings are written on purpose: a value that kept a leading
  // space or a trailing '\r' would fail every comparison.
  for (const auto& k : cases) content += std::string(k.key) + " = " + k.fileValue + "\r\n";
  auto cfg = MakeConfig(dir, content);
  ASSERT_EQ(cfg->GetErrorFlag(), 0);
  // The streamed key name identifies which case failed.
  for (const auto& k : cases) EXPECT_EQ(k.read(*cfg), k.expected) << "key " << k.key;
}

TEST(ClientConfigKeys, KeysAfterASectionLineAreNotSeen) {
  TempDir dir;
  // Only the part of the file before the first section feeds the getters. The section's keys are
  // still stored and can be reached through GetString with the section name as the third argument.
  auto cfg = MakeConfig(dir,
                        "username=bob\n"
                        "[user]\n"
                        "groupname=sales\n"
                        "vendor=acme\n");
  EXPECT_STREQ(cfg->GetUserName(), "bob");
  EXPECT_STREQ(cfg->GetGroupName(), "");
  EXPECT_EQ(cfg->GetVendor(), "pelko");
  EXPECT_EQ(cfg->GetString("groupname", nullptr, "user"), "sales");
}

TEST(ClientConfigKeys, OverridesReplaceTheIdentityOnlyWhenSwitchedOn) {
  TempDir dir;
  const std::string path = dir.write("c.conf", "groupname=filegroup\nusername=fileuser\npasswd=filepass\n");
  // The arguments after the path are user key 1, a number recorded as UserKey2, group, user,
  // password and a switch. With the switch off, none of them is used and UserKey2 stays unset.
  CClientConfigFile plain(path.c_str(), "k1", 1800, "g", "u", "p", false);
  EXPECT_STREQ(plain.GetGroupName(), "filegroup");
  EXPECT_EQ(plain.GetString("UserKey2", "none"), "none");

  // With the switch on, the arguments win over the file, and the number is stored in the key map
  // as text.
  CClientConfigFile over(path.c_str(), "k1", 1800, "g", "u", "p", true);
  EXPECT_STREQ(over.GetGroupName(), "g");
  EXPECT_STREQ(over.GetUserName(), "u");
  EXPECT_STREQ(over.GetPassword(), "p");
  EXPECT_EQ(over.GetUserKey1(), "k1");
  EXPECT_EQ(over.GetString("UserKey2", "none"), "1800");
}

// ---------------------------------------------------------------------------
// Values out of range

struct RangeCase {
  // line is one whole file line, read the getter under test, and expected the value after
  // bounding.
  const char* line;
  std::function<int(CClientConfigFile&)> read;
  int expected;
};

TEST(ClientConfigRanges, OutOfRangeValuesAreBoundedOrRefused) {
  const auto life = [](CClientConfigFile& c) { return c.GetMaxLifeValue(); };
  const auto check = [](CClientConfigFile& c) { return c.GetLifeValueCheckInterval(); };
  const auto index = [](CClientConfigFile& c) { return c.GetIndexSrvTimerOut(); };
  const auto hb = [](CClientConfigFile& c) { return c.GetHeartBeatTxInterval(); };
  const auto hbPeers = [](CClientConfigFile& c) { return c.GetHeartBeatToPeersTxInterval(); };
  const auto login = [](CClientConfigFile& c) { return c.GetLoginTimerout(); };
  const auto mapping = [](CClientConfigFile& c) { return c.GetMappingPort(); };
  // Values above a limit are clamped to it; for example, 99999999999999 does not fit an int and
  // ends as kMaxMaxLifeValue. Negative durations become 0 or the key's lower bound. MappingPort
  // outside 0..65535 becomes 0 rather than being clamped. Text after the leading number, such as
  // "ms", is ignored, and text with no digits counts as 0 before bounding, so IndexSrvTimerOut=abc
  // gives 1.
  const std::vector<RangeCase> cases = {
      {"maxLifeValue=-5", life, 0},
      {"maxLifeValue=99999999999999", life, CClientConfigFile::kMaxMaxLifeValue},
      {"maxLifeValue=1000000000", life, 1000000000},
      // 0 or below switches node ageing off; any value is usable.
      {"lifeValueCheckInterval=-5", check, -5},
      {"lifeValueCheckInterval=0", check, 0},
      {"lifeValueCheckInterval=99999999999999", check, INT_MAX},
      {"IndexSrvTimerOut=0", index, 1},
      {"IndexSrvTimerOut=-30", index, 1},
      {"IndexSrvTimerOut=abc", index, 1},
      {"IndexSrvTimerOut=100000", index, 3600},
      {"heartBeatTxInterval=-1", hb, 0},
      {"heartBeatTxInterval=0", hb, 0},
      {"heartBeatTxInterval=-99999999999999", hb, 0},
      {"heartBeatTxInterval=99999999999999", hb, 86400000},
      {"heartBeatToPeersTxInterval=-10", hbPeers, 0},
      {"heartBeatToPeersTxInterval=2147483647", hbPeers, 86400000},
      {"loginTimerout=0", login, 1000},
      {"loginTimerout=-10000", login, 1000},
      {"loginTimerout=5000ms", login, 5000},
      {"loginTimerout=2147483647", login, 3600000},
      {"MappingPort=-1", mapping, 0},
      {"MappingPort=65536", mapping, 0},
      {"MappingPort=99999999999999", mapping, 0},
      {"MappingPort=65535", mapping, 65535},
  };
  // Each case gets a fresh directory and configuration, so no earlier line can affect it. A
  // bounded value must not raise the error flag.
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = MakeConfig(dir, std::string(c.line) + "\n");
    EXPECT_EQ(c.read(*cfg), c.expected) << c.line;
    EXPECT_EQ(cfg->GetErrorFlag(), 0) << c.line;
  }
}

TEST(ClientConfigRanges, LocalPortOffsetThatLeavesThePortRangeIsRefused) {
  // Such offsets would wrap the 16-bit start port, down to 0 (any port) or
  // below the client's range; they count as 0.
  for (const char* offset : {"-19800", "-1", "45736", "65536", "99999999999999", "-99999999999999"}) {
    TempDir dir;
    auto cfg = MakeConfig(dir, std::string("LocalPortOffset=") + offset + "\n");
    // Once the offset falls back to 0, the probed port must stay within kBasePort..kLastProbePort.
    EXPECT_GE(cfg->GetLocalPort(), CClientConfigFile::kBasePort) << offset;
    EXPECT_LE(cfg->GetLocalPort(), CClientConfigFile::kLastProbePort) << offset;
  }
}

// ---------------------------------------------------------------------------
// Local port search

TEST(ClientConfigPort, FreeStartPortIsTaken) {
  // A single free port at the start must be returned unchanged. The short window between this
  // check and the constructor's probe is accepted.
  const uint16_t start = FreeRun(1);
  ASSERT_NE(start, 0) << "no free port found";
  TempDir dir;
  auto cfg = MakeConfig(dir, OffsetLine(start));
  EXPECT_EQ(cfg->GetLocalPort(), start);
}

TEST(ClientConfigPort, PortBoundOnAnyOrOneAddressIsSkipped) {
  // A bind on one address and a bind on the wildcard address must both count as occupying the
  // port.
  for (const char* ip : {"127.0.0.1", "0.0.0.0"}) {
    // A run of two is needed: start is held, and start+1 must be free to be chosen.
    const uint16_t start = FreeRun(2);
    ASSERT_NE(start, 0) << "no free ports found";
    // The port stays held until the end of this loop iteration.
    BoundUdp taken(ip, start);
    ASSERT_GE(taken.fd(), 0) << ip;
    TempDir dir;
    auto cfg = MakeConfig(dir, OffsetLine(start));
    EXPECT_EQ(cfg->GetLocalPort(), start + 1) << "bound on " << ip;
    // A second search over the same file finds the same port while it stays taken.
    EXPECT_EQ(cfg->FindFreeLocalPort(), start + 1) << "bound on " << ip;
  }
}

TEST(ClientConfigPort, TwoTakenPortsAreSkipped) {
  const uint16_t start = FreeRun(3);
  ASSERT_NE(start, 0) << "no free ports found";
  // Wildcard and loopback binds on consecutive ports show that the search keeps stepping past more
  // than one taken port.
  BoundUdp first("0.0.0.0", start);
  BoundUdp second("127.0.0.1", static_cast<uint16_t>(start + 1));
  ASSERT_GE(first.fd(), 0);
  ASSERT_GE(second.fd(), 0);
  TempDir dir;
  auto cfg = MakeConfig(dir, OffsetLine(start));
  EXPECT_EQ(cfg->GetLocalPort(), start + 2);
}

TEST(ClientConfigPort, SearchEndsAtPort60000) {
  // Whoever holds 59999 (these tests or another program), it is taken; 60000
  // is returned whether it is free or not.
  BoundUdp taken("0.0.0.0", 59999);
  // If this test cannot bind 59999 itself, someone else holds it, and the assertion confirms that
  // instead of failing.
  if (taken.fd() < 0) ASSERT_FALSE(PortFree(59999));
  TempDir dir;
  // 40199 plus the base 19800 is 59999, the taken port; the next step is 60000, where the search
  // ends.
  auto cfg = MakeConfig(dir, "LocalPortOffset=40199\n");
  EXPECT_EQ(cfg->GetLocalPort(), 60000);

  BoundUdp alsoTaken("0.0.0.0", 60000);
  if (alsoTaken.fd() < 0) ASSERT_FALSE(PortFree(60000));
  // The search is called again on the same object after 60000 has also been held.
  EXPECT_EQ(cfg->FindFreeLocalPort(), 60000);
}

TEST(ClientConfigPort, StartAbove59999IsTheOnlyPortTried) {
  BoundUdp taken("0.0.0.0", 64800);
  if (taken.fd() < 0) ASSERT_FALSE(PortFree(64800));
  TempDir dir;
  // 45000 plus 19800 is 64800, beyond the search's end, so the held start port comes back as it
  // is.
  auto cfg = MakeConfig(dir, "LocalPortOffset=45000\n");
  EXPECT_EQ(cfg->GetLocalPort(), 64800);
}

// ---------------------------------------------------------------------------
// Current server

TEST(ClientConfigServer, SetServerIPKeepsNineteenCharacters) {
  struct Case {
    const char* ip;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3"},
      {"255.255.255.255", "255.255.255.255"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"},  // 25 characters
      {"", "10.1.2.3"},                                      // unchanged
      {nullptr, "10.1.2.3"},                                 // unchanged
  };
  TempDir dir;
  auto cfg = MakeConfig(dir, "");
  for (const auto& c : cases) {
    // Resetting to a known address before each case lets the empty and null cases show that they
    // leave the previous value in place.
    cfg->SetServerIP("10.1.2.3");
    cfg->SetServerIP(c.ip);
    EXPECT_STREQ(cfg->GetServerIP(), c.expected) << (c.ip ? c.ip : "(null)");
  }
}

// The server's address is kept parsed for the receive path: it must name
// exactly the address whose dotted text the kept text is, after every change.
TEST(ClientConfigServer, ServerIPNamesTheAddressOfItsText) {
  struct Case {
    const char* ip;
    const char* names;  // null: no address
  };
  // Only the canonical dotted form of an address names it, although inet_addr would accept several
  // of these texts.
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"10.1", nullptr},             // inet_addr's short form is not the text of 10.0.0.1
      {"010.1.2.3", nullptr},        // nor is a text with a leading zero
      {"10.1.2.3 ", nullptr},
      {"server.example", nullptr},
  };
  TempDir dir;
  auto cfg = MakeConfig(dir, "");
  EXPECT_TRUE(cfg->ServerIPNames(inet_addr("0.0.0.0")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    cfg->SetServerIP("192.0.2.1");
    cfg->SetServerIP(c.ip);
    // The previous address must be forgotten after every change, even when the new text names no
    // address.
    EXPECT_FALSE(cfg->ServerIPNames(inet_addr("192.0.2.1")));
    for (const char* other : {"10.1.2.3", "0.0.0.0", "10.0.0.1", "8.1.2.3"})
      EXPECT_EQ(cfg->ServerIPNames(inet_addr(other)), c.names != nullptr && strcmp(c.names, other) == 0) << other;
  }
}

TEST(ClientConfigServer, SetServerPortIsRecordedAsUserKey2) {
  TempDir dir;
  // The server port is kept as an integer and also written into the key map as UserKey2 text,
  // which replaces the file's value; GetInt parses that text back.
  auto cfg = MakeConfig(dir, "UserKey2=1800\n");
  EXPECT_EQ(cfg->GetString("UserKey2", "x"), "1800");
  cfg->SetServerPort(8000);
  EXPECT_EQ(cfg->GetServerPort(), 8000);
  EXPECT_EQ(cfg->GetString("UserKey2", "x"), "8000");
  cfg->SetServerPort(65535);
  EXPECT_EQ(cfg->GetString("UserKey2", "x"), "65535");
  EXPECT_EQ(cfg->GetInt("UserKey2", 0), 65535);
}

// ---------------------------------------------------------------------------
// The third index host

TEST(ClientConfigUserKey3, ScrambledValueReadsInClear) {
  struct Case {
    const char* fileValue;  // as a user writes it: every character one code up
    const char* host;
  };
  const std::vector<Case> cases = {
      {"nftixbwf.joefy4", "meshwave-index3"},
      {"joefy/fybnqmf/psh", "index.example.org"},
      {"21/1/1/8", "10.0.0.7"},
      {"JOEFY", "INDEX"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto cfg = MakeConfig(dir, std::string("UserKey3=") + c.fileValue + "\n");
    EXPECT_EQ(cfg->GetUserKey3(), c.host) << c.fileValue;
    // Scramble and unscramble are inverses on these inputs, and the reader applies the unscramble
    // to the file value.
    EXPECT_EQ(CClientConfigFile::ScrambleUserKey3(c.host), c.fileValue);
    EXPECT_EQ(CClientConfigFile::UnscrambleUserKey3(c.fileValue), c.host);
  }
}

TEST(ClientConfigUserKey3, EmptyOrMissingStaysEmpty) {
  // Whitespace-only values are trimmed to empty, and an empty value never becomes a non-empty
  // host.
  for (const char* content : {"", "UserKey3=   \n", "UserKey3=\n"}) {
    TempDir dir;
    auto cfg = MakeConfig(dir, content);
    EXPECT_EQ(cfg->GetUserKey3(), "") << content;
  }
}

// ---------------------------------------------------------------------------
// Missing file, empty path

TEST(ClientConfigFileMissing, EveryKeyTakesItsDefault) {
  TempDir dir;
  // file() only builds the path; no file is created there.
  const std::string path = dir.file("no-such.conf");
  // stdout is captured because the constructor prints the open failure there.
  testing::internal::CaptureStdout();
  CClientConfigFile cfg(path.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Can not open config file: " + path + "\n");
  // The flag is 1, yet every default is still applied and the local port is still probed.
  EXPECT_EQ(cfg.GetErrorFlag(), 1);
  EXPECT_EQ(cfg.GetLifeValueCheckInterval(), 10000);
  EXPECT_EQ(cfg.GetMaxLifeValue(), 31536000);
  EXPECT_EQ(cfg.GetDeviceID(), "vexnet01");
  EXPECT_EQ(cfg.GetMainIndexHost(), "meshwave-index1");
  EXPECT_GE(cfg.GetLocalPort(), CClientConfigFile::kBasePort);
  EXPECT_STREQ(cfg.GetServerIP(), "0.0.0.0");
}

TEST(ClientConfigFileMissing, EmptyOrNullPathReadsNothingAndProbesNoPort) {
  // Unlike a missing file, an empty or null path prints nothing, leaves the local port at 0
  // without probing and stores no defaults in the key map, as the final GetString check shows.
  for (const char* path : {"", static_cast<const char*>(nullptr)}) {
    testing::internal::CaptureStdout();
    CClientConfigFile cfg(path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cfg.GetErrorFlag(), 1);
    EXPECT_EQ(cfg.GetLocalPort(), 0);
    EXPECT_EQ(cfg.GetLifeValueCheckInterval(), 10000);
    EXPECT_EQ(cfg.GetMaxLifeValue(), 31536000);
    EXPECT_EQ(cfg.GetVendor(), "pelko");
    EXPECT_STREQ(cfg.GetServerIP(), "0.0.0.0");
    EXPECT_EQ(cfg.GetServerPort(), 0);
    EXPECT_EQ(cfg.GetString("vendor", "not read"), "not read");
  }
}

// ---------------------------------------------------------------------------
// Construction logs

TEST(ClientConfigLog, SwitchesAndServerVirtualIPAreLoggedInOrder) {
  // The test reads the log manager's in-memory ring directly, so it needs the concrete
  // implementation type.
  auto* mgr = dynamic_cast<CVXLOGManagerImp*>(GetLogManager());
  ASSERT_NE(mgr, nullptr);
  // TRACE is raised only around construction and restored to INFO afterwards, so later tests do
  // not fill the ring.
  mgr->SetLevel(kMainCategory, TRACE);
  {
    TempDir dir;
    auto cfg = MakeConfig(dir,
                          "EnableStaticIP=3\nEnableUPNPAutoPortMapping=4\nEnableRouteAutoDetect=5\n"
                          "EnablePathAutoSelection=6\nServerVirtualIP=10.7.7.1\n");
  }
  mgr->SetLevel(kMainCategory, INFO);

  std::vector<std::string> texts;
  const VXLogHeader* h = mgr->Header();
  const uint8_t* ring = mgr->Ring();
  // The walk assumes the records lie between the two offsets without wrapping; a wrapped ring
  // stops the test instead.
  ASSERT_LE(h->readOffset, h->writeOffset) << "ring wrapped";
  // Each record starts with a text length byte, then category and level bytes; the text begins 7
  // bytes in, and the next record starts length plus 8 bytes later. "EnableStaticIP: 3\n" is 18
  // bytes, so the next record is at off+26. A zero length byte ends the walk.
  for (int32_t off = h->readOffset; off < h->writeOffset && ring[off] != 0; off += ring[off] + 8) {
    if (ring[off + 1] == kMainCategory && ring[off + 2] == TRACE)
      texts.emplace_back(reinterpret_cast<const char*>(ring + off + 7), ring[off]);
  }
  const std::vector<std::string> expected = {"EnableStaticIP: 3\n", "EnableUPNPAutoPortMapping: 4\n",
                                             "EnableRouteAutoDetect: 5\n", "EnablePathAutoSelection: 6\n",
                                             "ServerVirIP: 10.7.7.1\n"};
  ASSERT_GE(texts.size(), expected.size());
  // Only the last five TRACE records are compared, because earlier records in the ring may also be
  // at TRACE. These five must appear in this order and end the list.
  EXPECT_EQ(std::vector<std::string>(texts.end() - expected.size(), texts.end()), expected);
}

// ---------------------------------------------------------------------------
// eth0: local info, machine digest

TEST(ClientConfigEth0, LocalInfoAndDigestOnThisHost) {
  TempDir dir;
  auto cfg = MakeConfig(dir, "");
  const in_addr_t eth0 = cfg->GetEth0Address();
  const char* info = cfg->GetLocalInfo();
  // The outcome depends on the host, so both branches are checked. Without an eth0 address there
  // is no local info; otherwise the info is "port,dotted address," with a trailing comma.
  if (eth0 == 0) {
    EXPECT_EQ(info, nullptr);
  } else {
    ASSERT_NE(info, nullptr);
    char dotted[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = eth0;
    inet_ntop(AF_INET, &a, dotted, sizeof(dotted));
    EXPECT_EQ(std::string(info), std::to_string(cfg->GetLocalPort()) + "," + dotted + ",");
  }
  // Loopback is not reported as a local address.
  EXPECT_EQ(cfg->IsLocalAddress("127.0.0.1"), 0);

  // The digest is the MD5 of GetMachineId's text and must not change between calls.
  const std::string digest = cfg->GetMachineIDHash();
  EXPECT_TRUE(IsLowerHex32(digest)) << digest;
  std::string id;
  GetMachineId(id);
  EXPECT_EQ(digest, Md5Hex(id));
  EXPECT_EQ(std::string(cfg->GetMachineIDHash()), digest) << "the identifier is stable";
}

// Runs `body` in a child process inside a network namespace of its own (which
// disappears with the child, whatever happens in it) and returns what the
// body wrote, or nothing when no namespace can be made here.
std::optional<std::string> InFreshNetns(const std::function<std::string()>& body) {
  int fds[2];
  // The pipe carries the child's output back to the parent.
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    // The first line tells the parent whether unshare succeeded. The body runs only inside the new
    // namespace, where no host ports are bound.
    std::string out = unshare(CLONE_NEWNET) == 0 ? "ok\n" + body() : "nonetns\n";
    const char* p = out.data();
    size_t left = out.size();
    // The loop handles partial writes; an error ends it silently.
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    // _exit skips static destructors and exit handlers, so the forked copy of the test framework
    // reports nothing.
    _exit(0);
  }
  // The parent closes its write end so that read returns 0 once the child exits.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is reaped so it does not linger as a zombie.
  waitpid(pid, &status, 0);
  // Any output not starting with "ok" becomes nullopt, whether no namespace could be made or the
  // child died before writing; callers treat nullopt as a skip.
  if (out.rfind("ok\n", 0) != 0) return std::nullopt;
  // Drops the 3-byte "ok\n" marker.
  return out.substr(3);
}

// The values a configuration reports about eth0, one "name=value" per line.
std::string Eth0Report(const std::string& path) {
  // Runs in the child. A null info is printed as "(null)" so the parent can tell it from an empty
  // string. The in_addr_t value is printed as a decimal number in network byte order.
  CClientConfigFile cfg(path.c_str());
  const char* info = cfg.GetLocalInfo();
  std::string id;
  GetMachineId(id);
  return "info=" + std::string(info ? info : "(null)") + "\n" + "eth0=" + std::to_string(cfg.GetEth0Address()) +
         "\n" + "hash=" + cfg.GetMachineIDHash() + "\n" + "id=" + id + "\n";
}

// Splits the text on newlines and each line at its first '='. Lines without '=' are dropped, and a
// later duplicate key overwrites an earlier one.
std::map<std::string, std::string> ParseReport(const std::string& text) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl + 1;
  }
  return m;
}

TEST(ClientConfigEth0, WithoutEth0LocalInfoIsNullAndDigestStillGiven) {
  TempDir dir;
  // An offset of 3 makes the start port 19803.
  const std::string path = dir.write("c.conf", "LocalPortOffset=3\n");
  auto out = InFreshNetns([&] { return Eth0Report(path); });
  if (!out) SKIP_WITHOUT_ROOT("a network namespace of its own");
  auto r = ParseReport(*out);
  EXPECT_EQ(r["info"], "(null)");
  EXPECT_EQ(r["eth0"], "0");
  EXPECT_TRUE(IsLowerHex32(r["hash"])) << r["hash"];
  // GetMachineId's text ends with eth0's hardware address in 17-character colon form, all zeros
  // when there is no eth0.
  ASSERT_GE(r["id"].size(), 17u);
  EXPECT_EQ(r["id"].substr(r["id"].size() - 17), "00:00:00:00:00:00");
  EXPECT_EQ(r["hash"], Md5Hex(r["id"]));
}

TEST(ClientConfigEth0, WithEth0LocalInfoCarriesItsAddress) {
  TempDir dir;
  const std::string path = dir.write("c.conf", "LocalPortOffset=3\n");
  auto out = InFreshNetns([&] {
    // A veth pair whose one end is called eth0, with a documentation address
    // and a fixed hardware address; nothing is sent over it.
    const int rc = system(
        "ip link add eth0 type veth peer name mwcfgpeer0 >/dev/null 2>&1 && "
        "ip link set eth0 address 02:11:22:33:44:55 && "
        "ip addr add 192.0.2.77/24 dev eth0");
    // A setup failure is reported as its own line, so the parent can skip instead of failing.
    if (rc != 0) return std::string("setup=failed\n");
    return Eth0Report(path);
  });
  if (!out) SKIP_WITHOUT_ROOT("a network namespace of its own");
  auto r = ParseReport(*out);
  if (r.count("setup")) GTEST_SKIP() << "no veth interface can be made here";
  // Nothing is bound in a fresh namespace, so the start port is free.
  EXPECT_EQ(r["info"], "19803,192.0.2.77,");
  in_addr expected;
  inet_pton(AF_INET, "192.0.2.77", &expected);
  // The raw network-order value is compared, as Eth0Report printed it.
  EXPECT_EQ(r["eth0"], std::to_string(expected.s_addr));
  ASSERT_GE(r["id"].size(), 17u);
  EXPECT_EQ(r["id"].substr(r["id"].size() - 17), "02:11:22:33:44:55");
  EXPECT_TRUE(IsLowerHex32(r["hash"])) << r["hash"];
  EXPECT_EQ(r["hash"], Md5Hex(r["id"]));
}

}  // namespace

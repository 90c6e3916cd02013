// Host-name resolution, private LAN ranges, the machine identifier and the
// salted digest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "HostInfo.h"
#include "TestSupport.h"

namespace {

// Runs `body` in a child process inside a new, empty network namespace (no
// eth0, no routes: nothing can leave the machine). `setup` is a shell command
// run there first. Returns false (with what could not be had in *out) when the
// namespace or the set-up cannot be had here: both need root.
bool RunInFreshNetns(const std::string& setup, const std::function<std::string()>& body, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    if (unshare(CLONE_NEWNET) != 0) {
      result = "a network namespace of its own";
    } else if (!setup.empty() && system((setup + " >/dev/null 2>&1").c_str()) != 0) {
      result = "the set-up in a network namespace of its own: " + setup;
    } else {
      result = "OK:" + body();
    }
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buf[512];
  pollfd pfd{fds[0], POLLIN, 0};
  // Bounded: a child that hangs (it should not) is killed after 30 s (scaled).
  for (;;) {
    int r = poll(&pfd, 1, testsupport::ScaledMs(30000));
    if (r <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    result.append(buf, n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (result.compare(0, 3, "OK:") != 0) {
    *out = result.empty() ? "child failed" : result;
    return false;
  }
  *out = result.substr(3);
  return true;
}

TEST(ResolveHostToIp, TextsThatNeedNoResolution) {
  const char* dotted = "10.0.0.1";
  EXPECT_EQ(ResolveHostToIp(dotted), dotted);
  const char* digitFirst = "1host.example";
  EXPECT_EQ(ResolveHostToIp(digitFirst), digitFirst);
  EXPECT_STREQ(ResolveHostToIp(""), "0.0.0.0");
  EXPECT_STREQ(ResolveHostToIp(nullptr), "0.0.0.0");
}

TEST(ResolveHostToIp, NameFromTheHostsFile) { EXPECT_STREQ(ResolveHostToIp("localhost"), "127.0.0.1"); }

TEST(ResolveHostToIp, UnresolvableNameGivesZeros) {
  // In an empty network namespace no query can leave the machine.
  std::string out;
  if (!RunInFreshNetns("", [] { return std::string(ResolveHostToIp("meshwave-no-such-host.invalid")); }, &out))
    SKIP_WITHOUT_ROOT(out);
  EXPECT_EQ(out, "0.0.0.0");
}

TEST(IsPrivateLanAddress, Cases) {
  struct Case {
    const char* ip;
    int expected;
  };
  const Case cases[] = {
      {"10.0.0.0", 0},    {"10.255.255.255", 0}, {"10.1.2.3", 1},     {"10.0.0.1", 1},
      {"10.255.255.254", 1}, {"172.16.0.0", 1},  {"172.31.0.1", 1},   {"172.31.255.255", 1},
      {"172.15.255.255", 0}, {"172.32.0.1", 0},  {"192.168.1.1", 0},  {"11.0.0.1", 0},
      {"9.255.255.255", 0},  {"0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsPrivateLanAddress(inet_addr(c.ip)), c.expected);
  }
}

const std::regex kMachineIdPattern("[0-9A-F]{96}[0-9A-F]{2}(:[0-9A-F]{2}){5}");

TEST(GetMachineId, FormatAndStableOnEveryCore) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::set<std::string> ids;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &original)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) continue;
    std::string id;
    GetMachineId(id);
    EXPECT_TRUE(std::regex_match(id, kMachineIdPattern)) << id;
    EXPECT_EQ(id.size(), 96u + 17u);
    ids.insert(id);
  }
  sched_setaffinity(0, sizeof(original), &original);
  // The identifier (and the login digest made from it) must not depend on
  // the core the calling thread happens to run on.
  EXPECT_EQ(ids.size(), 1u);
}

TEST(GetMachineId, NoEth0GivesZeroHardwareAddress) {
  std::string host;
  GetMachineId(host);
  std::string out;
  if (!RunInFreshNetns("", [] {
        std::string id;
        GetMachineId(id);
        return id;
      }, &out))
    SKIP_WITHOUT_ROOT(out);
  ASSERT_EQ(out.size(), 96u + 17u);
  EXPECT_EQ(out.substr(96), "00:00:00:00:00:00");
  EXPECT_EQ(out.substr(0, 96), host.substr(0, 96));
}

TEST(GetMachineId, Eth0HardwareAddressInUpperCaseHex) {
  std::string out;
  if (!RunInFreshNetns("ip link add eth0 address 02:ab:0c:de:f0:19 type veth peer name mwpeer0", [] {
        std::string id;
        GetMachineId(id);
        return id;
      }, &out))
    SKIP_WITHOUT_ROOT(out);
  ASSERT_EQ(out.size(), 96u + 17u);
  EXPECT_EQ(out.substr(96), "02:AB:0C:DE:F0:19");
}

TEST(SaltedMd5Hex, DigestOfSaltFollowedByText) {
  for (const char* text : {"", "secret", "\xC3\xA9t\xC3\xA9"}) {
    SCOPED_TRACE(text);
    char out[33];
    memset(out, 'X', sizeof(out));
    ASSERT_EQ(SaltedMd5Hex(text, out), 32);
    const std::string salted = std::string("plvkd)(*&^%") + text;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(salted.data(), salted.size(), digest, &len, EVP_md5(), nullptr), 1);
    char hex[33];
    for (unsigned i = 0; i < len; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_STREQ(out, hex);
  }
  char out[33];
  SaltedMd5Hex(nullptr, out);
  char empty[33];
  SaltedMd5Hex("", empty);
  EXPECT_STREQ(out, empty);
  EXPECT_EQ(SaltedMd5Hex("x", nullptr), 0);
}

}  // namespace

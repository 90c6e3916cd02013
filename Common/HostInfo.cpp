#include "HostInfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "CMD5.h"

const char* ResolveHostToIp(const char* host) {
  static thread_local char ip[20];
  snprintf(ip, sizeof(ip), "%s", "0.0.0.0");
  if (host == nullptr || host[0] == '\0') return ip;
  if (!isalpha(static_cast<unsigned char>(host[0]))) return host;

  // The reentrant resolver gives the same answer as gethostbyname without
  // sharing its static result with other threads.
  std::vector<char> work(2048);
  struct hostent entry;
  struct hostent* result = nullptr;
  int herr = 0;
  int rc;
  while ((rc = gethostbyname_r(host, &entry, work.data(), work.size(), &result, &herr)) == ERANGE &&
         work.size() < 65536) {
    work.resize(work.size() * 2);
  }
  if (rc == 0 && result != nullptr && result->h_addrtype == AF_INET && result->h_length == 4 &&
      result->h_addr_list != nullptr && result->h_addr_list[0] != nullptr) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, result->h_addr_list[0], text, sizeof(text)) != nullptr)
      snprintf(ip, sizeof(ip), "%s", text);
  }
  return ip;
}

int IsPrivateLanAddress(uint32_t addr) {
  const uint32_t host = ntohl(addr);
  const uint32_t first = host >> 24;
  const uint32_t second = (host >> 16) & 0xFF;
  if (first == 10) return (host != 0x0A000000u && host != 0x0AFFFFFFu) ? 1 : 0;
  if (first == 172 && (second >> 4) == 1) return 1;
  return 0;
}

namespace {

// Fixed offsets added to EAX, EBX, ECX and EDX. Every build that must produce
// the same identifier for the same machine uses these values.
constexpr uint32_t kCpuidOffsets[4] = {0x3C6EF372u, 0x1F83D9ABu, 0x5BE0CD19u, 0x6A09E667u};

void CpuidLeaf(unsigned leaf, uint32_t regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(leaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
#else
  (void)leaf;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

}  // namespace

void GetMachineId(std::string& id) {
  id.clear();
  char text[64];
  for (unsigned leaf = 0; leaf <= 2; leaf++) {
    uint32_t regs[4];
    CpuidLeaf(leaf, regs);
    // Leaf 1 EBX bits 31-24 hold the initial APIC id of the core the thread
    // happens to run on; keeping them would make the identifier (and the
    // login digest built from it) change from one call to the next.
    if (leaf == 1) regs[1] &= 0x00FFFFFFu;
    snprintf(text, sizeof(text), "%.8X%.8X%.8X%.8X", regs[0] + kCpuidOffsets[0], regs[1] + kCpuidOffsets[1],
             regs[2] + kCpuidOffsets[2], regs[3] + kCpuidOffsets[3]);
    id += text;
  }

  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", "eth0");
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) memcpy(mac, ifr.ifr_hwaddr.sa_data, sizeof(mac));
    close(fd);
  }
  snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  id += text;
}

int SaltedMd5Hex(const char* text, char* out) {
  if (out == nullptr) return 0;
  std::string salted = "plvkd)(*&^%";
  if (text != nullptr) salted += text;
  CMD5 md5;
  md5.CalcMD5(salted.c_str());
  memcpy(out, md5.GetHexDigest(), CMD5::kHexLen + 1);
  return CMD5::kHexLen;
}

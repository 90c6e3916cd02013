// Cost of one wake of the event loop that carries one frame, on a real client
// with a real TAP device:
//
//  - outbound: the host sends a UDP datagram to the peer's virtual address;
//    the kernel puts the frame (1214 bytes, the interface's MTU) on vexNet;
//    one wake of the loop (due timers, poll, the TAP read, the data path,
//    the sendto to the peer's public address);
//  - inbound: the peer's data packet for the host arrives at the client's
//    UDP socket; one wake (due timers, poll, the recvfrom, the receive path,
//    the data path, the write to vexNet), and the host's socket gets it.
//
// Plain and DES-encrypted. This is the whole of what the client does per
// frame between the kernel's hands; the kernel's own work in the iteration
// (the host's send and receive) is in the times too, the same for every
// version of the client. For instruction counts that leave the kernel out,
// run these cases under callgrind (see bench/datapath/README.md).
//
// Beside them, the floor: the same frames through the same two descriptors
// as bench/datapath/minifwd.c moves them, one poll of both, one read and one
// send per frame and nothing else (BM_WakeOutboundFloor, BM_WakeInboundFloor).
//
// Everything happens in a network namespace the benchmark makes for itself
// (loopback and vexNet only, DataPathWorld.h); the cases skip without the
// privilege for it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTapEventHandler.h"
#include "Clock.h"
#include "DataPathWorld.h"
#include "StunNode.h"
#include "TAP_Interface.h"

namespace {

// Between two wakes, with MESHWAVE_BENCH_EVICT_PAGES set: one read from each
// of 128 pages of a buffer of its own. Natively it only costs time; under
// callgrind with a simulated cache of 64 page-sized lines
// (bench/datapath/wake_instructions.py --pages) it empties that cache, so
// the misses inside the next wake count the data pages that wake touches,
// as a TLB emptied by the system calls around it would have to look them up.
unsigned char g_evictionPages[128 * 4096];
const bool g_evictPages = std::getenv("MESHWAVE_BENCH_EVICT_PAGES") != nullptr;
__attribute__((noinline)) void EvictPages() {
  if (!g_evictPages) return;
  unsigned sum = 0;
  for (size_t i = 0; i < sizeof(g_evictionPages); i += 4096)
    sum += *static_cast<volatile unsigned char*>(&g_evictionPages[i]);
  benchmark::DoNotOptimize(sum);
}

// A frame of the interface's MTU: 14 bytes of Ethernet header, 20 of IPv4,
// 8 of UDP and the payload.
constexpr int kFrameLen = TAP_Interface::kMtu + 14;
constexpr int kPayloadLen = kFrameLen - 14 - 20 - 8;
constexpr uint16_t kDiscardPort = 9;

using benchworld::kOwnIP;
using benchworld::kPeerVirtualIP;
using benchworld::PrivateNetwork;
using benchworld::Sink;
using benchworld::World;

// Writes a short text to a file of /proc/sys (of this namespace).
void WriteSetting(const std::string& path, const char* value) { std::ofstream(path) << value; }

// The kernel's neighbour entry for the peer's virtual address, as the
// client's ARP answer would make it; so no ARP crosses the device while the
// cases run.
bool AddNeighbour(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  arpreq req{};
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = inet_addr(ip);
  std::memcpy(&req.arp_pa, &pa, sizeof(pa));
  req.arp_ha.sa_family = ARPHRD_ETHER;
  const unsigned char mac[6] = {0, 0, 10, 9, 0, 3};
  std::memcpy(req.arp_ha.sa_data, mac, sizeof(mac));
  req.arp_flags = ATF_PERM | ATF_COM;
  std::strncpy(req.arp_dev, TAP_Interface::kInterfaceName, sizeof(req.arp_dev) - 1);
  const bool ok = ::ioctl(fd, SIOCSARP, &req) == 0;
  ::close(fd);
  return ok;
}

// The logged-in client of World with its TAP device, and the host's end of
// vexNet: a UDP socket on 10.9.0.1.
class TapWorld {
 public:
  explicit TapWorld(bool encrypt) : world_(encrypt) {
    if (!world_.ready) return;
    CStunClient& client = *world_.client;
    std::lock_guard<std::mutex> lock(client.m_Mutex);
    // A test-mode client opens no device at login: it gets one here, as a
    // client in normal mode does.
    WriteSetting("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    client.m_pTapHandler = new CTapEventHandler(client.m_pEventHandler, &client);
    TAP_Interface* tap = client.m_pTapHandler->GetTapInterface();
    if (tap == nullptr || !tap->IsOpen() || !AddNeighbour(kPeerVirtualIP)) return;
    host_ = std::make_unique<Sink>(kOwnIP);
    ready_ = host_->bound();
  }

  bool ready() const { return ready_; }
  CStunClient& client() { return *world_.client; }
  const Sink& host() const { return *host_; }
  const Sink& peer() const { return world_.peer; }
  CCryptogram& peerKeys() { return world_.crypt.keeper; }
  int tapFd() const { return world_.client->m_pTapHandler->GetTapInterface()->GetTapFd(); }
  int udpFd() const { return world_.client->m_pMSGSock->GetHandle(); }

  // Runs wakes until `done` holds (at most a few seconds).
  template <typename Done>
  bool WakeUntil(Done done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      Wake();
    }
    return done();
  }
  // One wake, as the loop runs them one after the other.
  void Wake() { nowUs_ = world_.client->RunWake(nowUs_); }

 private:
  World world_;
  std::unique_ptr<Sink> host_;
  bool ready_ = false;
  int64_t nowUs_ = Clock::NowUs();
};

void SetFrameCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}

// ---------------------------------------------------------------- outbound

void WakeOutbound(benchmark::State& state, bool encrypt) {
  if (!PrivateNetwork()) return state.SkipWithError("needs a network namespace of its own (root)");
  TapWorld w(encrypt);
  if (!w.ready()) return state.SkipWithError("client with TAP device not ready");
  const std::vector<char> payload(kPayloadLen, 'x');
  auto sendOne = [&] { return w.host().SendTo(payload.data(), payload.size(), kPeerVirtualIP, kDiscardPort); };
  // The first frame shows the way is open: it arrives at the peer.
  if (!sendOne() || !w.WakeUntil([&] { return w.peer().Drain() > 0; }))
    return state.SkipWithError("no frame reached the peer");

  int64_t n = 0;
  for (auto _ : state) {
    sendOne();
    w.Wake();
    if ((++n & 255) == 0) w.peer().Drain();
    EvictPages();
  }
  SetFrameCounters(state);
}

void BM_WakeOutboundPlain(benchmark::State& state) { WakeOutbound(state, false); }
BENCHMARK(BM_WakeOutboundPlain);

void BM_WakeOutboundEncrypted(benchmark::State& state) { WakeOutbound(state, true); }
BENCHMARK(BM_WakeOutboundEncrypted);

// A poll of both descriptors, as a forwarder that reads one frame per wake
// makes it.
void PollBoth(int tapFd, int udpFd) {
  pollfd fds[2] = {{udpFd, POLLIN, 0}, {tapFd, POLLIN, 0}};
  ::poll(fds, 2, 1000);
}

// The floor's wakes are functions of their own, so that callgrind can count
// them as it counts RunWake (bench/datapath/wake_instructions.py).
__attribute__((noinline)) void FloorWakeOutbound(int tapFd, int udpFd, const sockaddr_in& peer) {
  unsigned char buf[CTapEventHandler::kReadSize];
  PollBoth(tapFd, udpFd);
  const ssize_t got = ::read(tapFd, buf, sizeof(buf));
  if (got > CTapEventHandler::kInfoPrefixLen)
    ::sendto(udpFd, buf + CTapEventHandler::kInfoPrefixLen, static_cast<size_t>(got) - CTapEventHandler::kInfoPrefixLen,
             0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
}

__attribute__((noinline)) void FloorWakeInbound(int tapFd, int udpFd) {
  unsigned char in[2000];
  unsigned char out[CTapEventHandler::kInfoPrefixLen + 2000];
  PollBoth(tapFd, udpFd);
  const ssize_t got = ::recvfrom(udpFd, in, sizeof(in), 0, nullptr, nullptr);
  if (got <= 0) return;
  std::memcpy(out, CTapEventHandler::kInfoPrefix, CTapEventHandler::kInfoPrefixLen);
  std::memcpy(out + CTapEventHandler::kInfoPrefixLen, in, static_cast<size_t>(got));
  ::write(tapFd, out, static_cast<size_t>(got) + CTapEventHandler::kInfoPrefixLen);
}

// The TAP read and the sendto of the frame behind the packet-information
// prefix, nothing else.
void BM_WakeOutboundFloor(benchmark::State& state) {
  if (!PrivateNetwork()) return state.SkipWithError("needs a network namespace of its own (root)");
  TapWorld w(false);
  if (!w.ready()) return state.SkipWithError("client with TAP device not ready");
  const std::vector<char> payload(kPayloadLen, 'x');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = inet_addr("127.0.0.2");
  peer.sin_port = htons(w.peer().port());
  int64_t n = 0;
  for (auto _ : state) {
    w.host().SendTo(payload.data(), payload.size(), kPeerVirtualIP, kDiscardPort);
    FloorWakeOutbound(w.tapFd(), w.udpFd(), peer);
    if ((++n & 255) == 0) w.peer().Drain();
    EvictPages();
  }
  SetFrameCounters(state);
}
BENCHMARK(BM_WakeOutboundFloor);

// ---------------------------------------------------------------- inbound

uint16_t Checksum(const unsigned char* b, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An Ethernet frame from bob to the host's socket: IPv4, UDP without a
// checksum, kPayloadLen bytes.
std::string FrameToHost(uint16_t hostPort) {
  std::string f(kFrameLen, 'y');
  unsigned char* b = reinterpret_cast<unsigned char*>(&f[0]);
  const unsigned char eth[14] = {0, 0, 10, 9, 0, 1, 0, 0, 10, 9, 0, 3, 0x08, 0x00};
  std::memcpy(b, eth, sizeof(eth));
  unsigned char* ip = b + 14;
  const uint16_t ipLen = kFrameLen - 14;
  const unsigned char header[20] = {0x45, 0, static_cast<unsigned char>(ipLen >> 8),
                                    static_cast<unsigned char>(ipLen), 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 9, 0, 3,
                                    10, 9, 0, 1};
  std::memcpy(ip, header, sizeof(header));
  const uint16_t sum = Checksum(ip, 20);
  ip[10] = static_cast<unsigned char>(sum >> 8);
  ip[11] = static_cast<unsigned char>(sum);
  unsigned char* udp = ip + 20;
  const uint16_t udpLen = ipLen - 20;
  const unsigned char udpHeader[8] = {0x30, 0x39, static_cast<unsigned char>(hostPort >> 8),
                                      static_cast<unsigned char>(hostPort), static_cast<unsigned char>(udpLen >> 8),
                                      static_cast<unsigned char>(udpLen), 0, 0};
  std::memcpy(udp, udpHeader, sizeof(udpHeader));
  return f;
}

// Bob's data packet of the frame, as a whole datagram.
std::string DatagramFromBob(const std::string& frame, CCryptogram* bobsKeys) {
  CBiDirectionBuffer buf(2000);
  buf.push_end(frame.data(), static_cast<int>(frame.size()));
  StunNode asBob(100);
  asBob.pCrypt = bobsKeys != nullptr ? new CCryptogram(*bobsKeys) : nullptr;
  if (CMessageSock::BuildDataPacket(&buf, "bob", &asBob, bobsKeys != nullptr) != 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buf.getData()), static_cast<size_t>(buf.getDataLen()));
}

void WakeInbound(benchmark::State& state, bool encrypt) {
  if (!PrivateNetwork()) return state.SkipWithError("needs a network namespace of its own (root)");
  TapWorld w(encrypt);
  if (!w.ready()) return state.SkipWithError("client with TAP device not ready");
  const std::string datagram = DatagramFromBob(FrameToHost(w.host().port()), encrypt ? &w.peerKeys() : nullptr);
  if (datagram.empty()) return state.SkipWithError("packet not built");
  const uint16_t clientPort = w.client().m_pMSGSock->GetPort();
  auto sendOne = [&] { return w.peer().SendTo(datagram.data(), datagram.size(), "127.0.0.1", clientPort); };
  // The first packet shows the way is open: its frame reaches the host.
  if (!sendOne() || !w.WakeUntil([&] { return w.host().Drain() > 0; }))
    return state.SkipWithError("no frame reached the host");

  int64_t n = 0;
  for (auto _ : state) {
    sendOne();
    w.Wake();
    if ((++n & 255) == 0) w.host().Drain();
    EvictPages();
  }
  SetFrameCounters(state);
}

void BM_WakeInboundPlain(benchmark::State& state) { WakeInbound(state, false); }
BENCHMARK(BM_WakeInboundPlain);

void BM_WakeInboundEncrypted(benchmark::State& state) { WakeInbound(state, true); }
BENCHMARK(BM_WakeInboundEncrypted);

// The recvfrom and the write of the frame behind the prefix, nothing else.
void BM_WakeInboundFloor(benchmark::State& state) {
  if (!PrivateNetwork()) return state.SkipWithError("needs a network namespace of its own (root)");
  TapWorld w(false);
  if (!w.ready()) return state.SkipWithError("client with TAP device not ready");
  const std::string frame = FrameToHost(w.host().port());
  const uint16_t clientPort = w.client().m_pMSGSock->GetPort();
  int64_t n = 0;
  for (auto _ : state) {
    w.peer().SendTo(frame.data(), frame.size(), "127.0.0.1", clientPort);
    FloorWakeInbound(w.tapFd(), w.udpFd());
    if ((++n & 255) == 0) w.host().Drain();
    EvictPages();
  }
  SetFrameCounters(state);
}
BENCHMARK(BM_WakeInboundFloor);

}  // namespace

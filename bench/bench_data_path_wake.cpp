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
// (loopback and vexNet only); the cases skip without the privilege for it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Guard_T.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CIndexClient.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "CTapEventHandler.h"
#include "Clock.h"
#include "PrivateNetwork.h"
#include "StunNode.h"
#include "TAP_Interface.h"

namespace {

// A frame of the interface's MTU: 14 bytes of Ethernet header, 20 of IPv4,
// 8 of UDP and the payload.
constexpr int kFrameLen = TAP_Interface::kMtu + 14;
constexpr int kPayloadLen = kFrameLen - 14 - 20 - 8;
constexpr uint16_t kDiscardPort = 9;

const char kHostIP[] = "10.9.0.1";
const char kPeerVirtualIP[] = "10.9.0.3";

bool PrivateNetwork() {
  static const bool entered = EnterLoopbackOnlyNetwork();
  return entered;
}

// A UDP socket bound to `ip` (any port) with a large receive buffer.
class UdpSocket {
 public:
  explicit UdpSocket(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = inet_addr(ip);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_)) == 0;
    socklen_t len = sizeof(addr_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }
  bool SendTo(const void* data, size_t len, const char* ip, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(ip);
    to.sin_port = htons(port);
    return ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(len);
  }
  // The number of datagrams that were waiting.
  int Drain() const {
    char buf[4096];
    int n = 0;
    while (::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in addr_{};
};

// Two cryptograms that agreed on a key: one for the client's record of the
// peer, one for the peer's side.
struct AgreedKeys {
  AgreedKeys() : peerSide(1), clientSide(new CCryptogram(0)) {
    std::string p = peerSide.GetPHex(), g = peerSide.GetGHex(), pub = peerSide.GetPubKeyHex();
    clientSide->setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
    std::string clientPub = clientSide->GetPubKeyHex();
    peerSide.setEncryptParameters(nullptr, nullptr, clientPub.c_str());
  }
  ~AgreedKeys() { delete clientSide; }
  CCryptogram peerSide;
  CCryptogram* clientSide;  // until the peer record takes it over
};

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

// A logged-in client ("usr", 10.9.0.1/24) with its TAP device and one peer
// "bob" (10.9.0.3) reachable directly at 127.0.0.2. The host's end of
// vexNet is a UDP socket on 10.9.0.1.
class TapWorld {
 public:
  explicit TapWorld(bool encrypt) : server_("127.0.0.1"), peer_("127.0.0.2") {
    char dir[] = "/tmp/mw-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    confPath_ = dir_ + "/client.conf";
    std::ofstream(confPath_) << (encrypt ? "enable_encrypt=1\n" : "") << "loginTimerout=3000\n";
    g_TSList.clear();
    g_TSList[0] = "127.0.0.1:" + std::to_string(server_.port());
    client_ = std::make_unique<CStunClient>(confPath_.c_str(), "grp", "usr", "\x01secret");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end; std::this_thread::yield()) {
      ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
      if (client_->m_pIndexClient == nullptr || !client_->m_pIndexClient->IsBusy()) break;
    }
    ACE_Guard<ACE_Thread_Mutex> lock(client_->m_Mutex);
    client_->m_iStatus = LOGINING_STATUS;
    client_->AuthResult("Success", IPMaskPair(kHostIP, "255.255.255.0"), "00", 30, "", "", "0", "2", nullptr);
    if (client_->m_iStatus != LOGINED_STATUS) return;
    // A test-mode client opens no device at login: it gets one here, as a
    // client in normal mode does.
    WriteSetting("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
    client_->m_pTapHandler = new CTapEventHandler(client_->m_pEventHandler, client_.get());
    TAP_Interface* tap = client_->m_pTapHandler->GetTapInterface();
    if (tap == nullptr || !tap->IsOpen() || !AddNeighbour(kPeerVirtualIP)) return;
    bob_ = client_->m_pStunNodes->AddStunNode(
        new StunNode("bob", kPeerVirtualIP, "127.0.0.2", peer_.port(), "", "", 100, 0, nullptr, nullptr, 0));
    bob_->status = CAN_BE_REACHED;
    if (encrypt) {
      delete bob_->pCrypt;
      bob_->pCrypt = keys_.clientSide;
      keys_.clientSide = nullptr;
    }
    host_ = std::make_unique<UdpSocket>(kHostIP);
    ready_ = host_->bound();
  }
  ~TapWorld() {
    client_.reset();
    if (!confPath_.empty()) std::remove(confPath_.c_str());
    if (!dir_.empty()) std::remove(dir_.c_str());
  }
  TapWorld(const TapWorld&) = delete;
  TapWorld& operator=(const TapWorld&) = delete;

  bool ready() const { return ready_; }
  CStunClient& client() { return *client_; }
  int tapFd() const { return client_->m_pTapHandler->GetTapInterface()->GetTapFd(); }
  int udpFd() const { return client_->m_pMSGSock->GetHandle(); }
  uint16_t peerPort() const { return peer_.port(); }
  const UdpSocket& host() const { return *host_; }
  const UdpSocket& peer() const { return peer_; }
  CCryptogram& peerKeys() { return keys_.peerSide; }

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
  void Wake() { nowUs_ = client_->RunWake(nowUs_); }

 private:
  UdpSocket server_;
  UdpSocket peer_;
  AgreedKeys keys_;
  std::string dir_;
  std::string confPath_;
  std::unique_ptr<CStunClient> client_;
  std::unique_ptr<UdpSocket> host_;
  StunNode* bob_ = nullptr;
  bool ready_ = false;
  int64_t nowUs_ = Clock::NowUs();
};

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
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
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
  peer.sin_port = htons(w.peerPort());
  unsigned char buf[CTapEventHandler::kReadSize];
  int64_t n = 0;
  for (auto _ : state) {
    w.host().SendTo(payload.data(), payload.size(), kPeerVirtualIP, kDiscardPort);
    PollBoth(w.tapFd(), w.udpFd());
    const ssize_t got = ::read(w.tapFd(), buf, sizeof(buf));
    if (got > CTapEventHandler::kInfoPrefixLen)
      ::sendto(w.udpFd(), buf + CTapEventHandler::kInfoPrefixLen, static_cast<size_t>(got) - 4, 0,
               reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    if ((++n & 255) == 0) w.peer().Drain();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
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
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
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
  unsigned char in[2000];
  unsigned char out[CTapEventHandler::kInfoPrefixLen + 2000];
  std::memcpy(out, CTapEventHandler::kInfoPrefix, CTapEventHandler::kInfoPrefixLen);
  int64_t n = 0;
  for (auto _ : state) {
    w.peer().SendTo(frame.data(), frame.size(), "127.0.0.1", clientPort);
    PollBoth(w.tapFd(), w.udpFd());
    const ssize_t got = ::recvfrom(w.udpFd(), in, sizeof(in), 0, nullptr, nullptr);
    if (got > 0) {
      std::memcpy(out + CTapEventHandler::kInfoPrefixLen, in, static_cast<size_t>(got));
      ::write(w.tapFd(), out, static_cast<size_t>(got) + CTapEventHandler::kInfoPrefixLen);
    }
    if ((++n & 255) == 0) w.host().Drain();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}
BENCHMARK(BM_WakeInboundFloor);

}  // namespace

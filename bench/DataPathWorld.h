// What the data-path benchmarks share: a network namespace of their own, a
// loopback UDP socket that plays a server or a peer, two cryptograms that
// agreed on a key, and a logged-in client with one reachable peer.
//
// A client needs a network of its own (it looks for its servers when it is
// built): the benchmarks move the process into a fresh network namespace with
// only loopback, and skip without the privilege to do so.
#ifndef MESHWAVE_BENCH_DATAPATHWORLD_H
#define MESHWAVE_BENCH_DATAPATHWORLD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "AgreedKeys.h"
#include "CCryptogram.h"
#include "ClientTestSupport.h"
#include "CStunClient.h"
#include "PrivateNetwork.h"
#include "StunNode.h"

namespace benchworld {

// The client's own address and the peer's, on the virtual LAN.
constexpr const char* kOwnIP = "10.9.0.1";
constexpr const char* kPeerVirtualIP = "10.9.0.3";

// Enters the namespace once per process; false without the privilege.
inline bool PrivateNetwork() {
  static const bool entered = EnterLoopbackOnlyNetwork();
  return entered;
}

// A UDP socket bound to `ip` (any port) that plays a server, a peer or the
// host, and swallows what it gets.
class Sink {
 public:
  explicit Sink(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = inet_addr(ip);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr_), sizeof(addr_)) == 0;
    socklen_t len = sizeof(addr_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~Sink() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  bool bound() const { return bound_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }
  int fd() const { return fd_; }
  const sockaddr_in& addr() const { return addr_; }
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

// A logged-in client ("usr", 10.9.0.1/24) with one reachable peer "bob"
// (10.9.0.3) at 127.0.0.2; its server is a sink on 127.0.0.1.
struct World {
  explicit World(bool encrypt) : server("127.0.0.1"), peer("127.0.0.2") {
    char dir[] = "/tmp/mw-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    confPath = std::string(dir) + "/client.conf";
    std::ofstream(confPath) << (encrypt ? "enable_encrypt=1\n" : "") << "loginTimerout=3000\n";
    g_TSList.clear();
    g_TSList[0] = "127.0.0.1:" + std::to_string(server.port());
    client = std::make_unique<CStunClient>(confPath.c_str(), "grp", "usr", "\x01secret");
    testsupport::LogInDirectly(*client, kOwnIP);
    std::lock_guard<std::mutex> lock(client->m_Mutex);
    bob = client->m_pStunNodes->AddStunNode(
        new StunNode("bob", kPeerVirtualIP, "127.0.0.2", peer.port(), "", "", 100, 0, nullptr, nullptr, 0));
    bob->status = CAN_BE_REACHED;
    if (encrypt) {
      bob->pCrypt = crypt.TakeAdopter();
    }
    ready = client->m_iStatus == LOGINED_STATUS;
  }
  ~World() {
    client.reset();
    std::remove(confPath.c_str());
    std::remove(confPath.substr(0, confPath.rfind('/')).c_str());
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Sink server;
  Sink peer;
  AgreedPair crypt;
  std::string confPath;
  std::unique_ptr<CStunClient> client;
  StunNode* bob = nullptr;
  bool ready = false;
};

}  // namespace benchworld

#endif  // MESHWAVE_BENCH_DATAPATHWORLD_H

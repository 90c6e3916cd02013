// Cost of the client's data path per frame, beside a minimal build of the
// same bytes so that the overhead is visible:
//
//  - outbound: a 1000-byte frame from the TAP device through ProcessTapFrame
//    to a reachable peer (route choice, data packet built in place, one
//    sendto), plain and DES-encrypted; the minimum is the same buffer with a
//    fixed header prepended and one sendto;
//  - inbound: a received data packet through RecvData up to the TAP write
//    (parse, peer update, frame cut out), plain and encrypted; the minimum
//    moves the data start past the fields and releases the buffer.
//
// A client needs a network of its own (it looks for its servers when it is
// built): the benchmarks move the process into a fresh network namespace with
// only loopback, and skip without the privilege to do so.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Guard_T.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "CBiDirectionString.h"
#include "CCryptogram.h"
#include "CMessageSock.h"
#include "CStunClient.h"
#include "ClientTestSupport.h"
#include "PrivateNetwork.h"
#include "StunNode.h"

namespace {

constexpr int kFrameLen = 1000;

bool PrivateNetwork() {
  static const bool entered = EnterLoopbackOnlyNetwork();
  return entered;
}

// A loopback UDP socket that plays the peer (or the server) and swallows
// what it gets.
class Sink {
 public:
  explicit Sink(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    addr_ = a;
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~Sink() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  const sockaddr_in& addr() const { return addr_; }
  void Drain() {
    char buf[4096];
    while (::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in addr_{};
};

// Two cryptograms that agreed on a key: one for the client's peer record,
// one for the far end.
struct AgreedPair {
  AgreedPair() : keeper(1), adopter(new CCryptogram(0)) {
    std::string p = keeper.GetPHex(), g = keeper.GetGHex(), pub = keeper.GetPubKeyHex();
    adopter->setEncryptParameters(p.c_str(), g.c_str(), pub.c_str());
    std::string adopterPub = adopter->GetPubKeyHex();
    keeper.setEncryptParameters(nullptr, nullptr, adopterPub.c_str());
  }
  CCryptogram keeper;
  CCryptogram* adopter;
};

// A logged-in client with one reachable peer "bob" (10.9.0.3) on 127.0.0.2.
struct World {
  explicit World(bool encrypt) : server("127.0.0.1"), peer("127.0.0.2") {
    char dir[] = "/tmp/mw-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    confPath = std::string(dir) + "/client.conf";
    std::ofstream(confPath) << (encrypt ? "enable_encrypt=1\n" : "") << "loginTimerout=3000\n";
    g_TSList.clear();
    g_TSList[0] = "127.0.0.1:" + std::to_string(server.port());
    client = std::make_unique<CStunClient>(confPath.c_str(), "grp", "usr", "\x01secret");
    testsupport::LogInDirectly(*client, "10.9.0.1");
    ACE_Guard<ACE_Thread_Mutex> lock(client->m_Mutex);
    bob = client->m_pStunNodes->AddStunNode(
        new StunNode("bob", "10.9.0.3", "127.0.0.2", peer.port(), "", "", 100, 0, nullptr, nullptr, 0));
    bob->status = CAN_BE_REACHED;
    if (encrypt) bob->pCrypt = crypt.adopter;
    else delete crypt.adopter;
    ready = client->m_iStatus == LOGINED_STATUS;
  }
  ~World() {
    client.reset();
    std::remove(confPath.c_str());
    std::remove(confPath.substr(0, confPath.rfind('/')).c_str());
  }

  Sink server;
  Sink peer;
  AgreedPair crypt;
  std::string confPath;
  std::unique_ptr<CStunClient> client;
  StunNode* bob = nullptr;
  bool ready = false;
};

// An IPv4 frame from the host (10.9.0.1) to bob (10.9.0.3).
std::string FrameToBob() {
  std::string f("\x00\x00\x0a\x09\x00\x03" "\x00\x00\x0a\x09\x00\x01" "\x08\x00", 14);
  f.resize(kFrameLen, 'x');
  return f;
}

void Outbound(benchmark::State& state, bool encrypt) {
  if (!PrivateNetwork()) {
    state.SkipWithError("needs a network namespace of its own (root)");
    return;
  }
  World w(encrypt);
  if (!w.ready) {
    state.SkipWithError("client did not log in");
    return;
  }
  const std::string frame = FrameToBob();
  ACE_Guard<ACE_Thread_Mutex> lock(w.client->m_Mutex);
  int64_t n = 0;
  for (auto _ : state) {
    // The buffer the TAP handler reads each frame into.
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), kFrameLen);
    w.client->ProcessTapFrame(&buf);
    if ((++n & 255) == 0) w.peer.Drain();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}

void BM_OutboundFramePlain(benchmark::State& state) { Outbound(state, false); }
BENCHMARK(BM_OutboundFramePlain);

void BM_OutboundFrameEncrypted(benchmark::State& state) { Outbound(state, true); }
BENCHMARK(BM_OutboundFrameEncrypted);

// The least any sender does: the same buffer, one fixed prepend, one append,
// one sendto.
void BM_OutboundMinimal(benchmark::State& state) {
  Sink peer("127.0.0.1");
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::string frame = FrameToBob();
  static const char kHeader[] = "STUN;000000000;D;usr;P;1000;";
  int64_t n = 0;
  for (auto _ : state) {
    CBiDirectionBuffer buf(2000);
    buf.push_end(frame.data(), kFrameLen);
    buf.push_begin(kHeader, sizeof(kHeader) - 1);
    static const unsigned char kTrailer[2] = {';', 0};
    buf.push_end(kTrailer, 2);
    ::sendto(fd, buf.getData(), static_cast<size_t>(buf.getDataLen()), 0,
             reinterpret_cast<const sockaddr*>(&peer.addr()), sizeof(peer.addr()));
    if ((++n & 255) == 0) peer.Drain();
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}
BENCHMARK(BM_OutboundMinimal);

// The body of a data packet from bob, as the socket hands it over.
std::string PacketFromBob(bool encrypt, CCryptogram* bobsSide) {
  CBiDirectionBuffer buf(2000);
  std::string f("\x00\x00\x0a\x09\x00\x01" "\x00\x00\x0a\x09\x00\x03" "\x08\x00", 14);
  f.resize(kFrameLen, 'y');
  buf.push_end(f.data(), kFrameLen);
  StunNode asBob(100);
  asBob.pCrypt = encrypt ? new CCryptogram(*bobsSide) : nullptr;
  CMessageSock::BuildDataPacket(&buf, "bob", &asBob, encrypt);
  return std::string(reinterpret_cast<const char*>(buf.getData()) + CMessageSock::kHeaderLen,
                     static_cast<size_t>(buf.getDataLen() - CMessageSock::kHeaderLen));
}

void Inbound(benchmark::State& state, bool encrypt) {
  if (!PrivateNetwork()) {
    state.SkipWithError("needs a network namespace of its own (root)");
    return;
  }
  World w(encrypt);
  if (!w.ready) {
    state.SkipWithError("client did not log in");
    return;
  }
  const std::string body = PacketFromBob(encrypt, &w.crypt.keeper);
  const ACE_INET_Addr from(w.peer.port(), "127.0.0.2");
  ACE_Guard<ACE_Thread_Mutex> lock(w.client->m_Mutex);
  for (auto _ : state) {
    // The buffer the socket receives each datagram into.
    CBiDirectionString* rx = new CBiDirectionString(2000);
    rx->push_end(body.data(), static_cast<int>(body.size()));
    w.client->RecvData(rx, from);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}

void BM_InboundRecvDataPlain(benchmark::State& state) { Inbound(state, false); }
BENCHMARK(BM_InboundRecvDataPlain);

void BM_InboundRecvDataEncrypted(benchmark::State& state) { Inbound(state, true); }
BENCHMARK(BM_InboundRecvDataEncrypted);

// The least any receiver does: the same buffer, the fields skipped by moving
// the data start, the trailer dropped, the buffer released.
void BM_InboundMinimal(benchmark::State& state) {
  const std::string body = PacketFromBob(false, nullptr);
  const int fields = static_cast<int>(body.find(';', body.find(';', body.find(';') + 1) + 1)) + 1;
  for (auto _ : state) {
    CBiDirectionString* rx = new CBiDirectionString(2000);
    rx->push_end(body.data(), static_cast<int>(body.size()));
    rx->push_begin_index(fields);
    rx->push_end_index(-2);
    benchmark::DoNotOptimize(rx->getData());
    rx->Release();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFrameLen);
}
BENCHMARK(BM_InboundMinimal);

}  // namespace

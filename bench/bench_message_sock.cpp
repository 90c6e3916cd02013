// Cost of the message socket's hot paths: a received 1300-byte reliable
// message and a received 1250-byte data packet, each from the socket read to
// the hand-over (acknowledgement and duplicate filter included), and the send
// of a 200-byte reliable message.
//
// The receive benchmarks include the loopback send of the datagram by a plain
// UDP socket in the same thread, since something has to put it there.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "MessageHandler.h"

namespace {

class BenchOwner : public IMessageSockOwner {
 public:
  ~BenchOwner() override {}
  void GetVirtualSubnet(uint32_t* ip, uint32_t* mask) override {
    *ip = inet_addr("10.9.0.1");
    *mask = inet_addr("255.255.0.0");
  }
  void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr&) override {
    bytes += static_cast<size_t>(packet->getDataLen());
    packet->Release();
  }
  size_t bytes = 0;
};

class BenchHandler : public MessageHandler {
 public:
  explicit BenchHandler(IMessageSockOwner* owner) : MessageHandler(owner) {}
  int handle(char*, int len) override {
    bytes += static_cast<size_t>(len);
    return 0;
  }
  size_t bytes = 0;
};

// A plain loopback UDP socket: sends the datagrams and swallows the acks.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const std::string& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  void Drain() const {
    char buf[2048];
    while (::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A datagram of `total` bytes with the given type; its text is filler.
std::string Datagram(char type, int total) {
  char head[32];
  std::snprintf(head, sizeof(head), "STUN;%.9d;%c;", 0, type);
  std::string d = head;
  d += std::string(static_cast<size_t>(total - 17 - 2), 'm');
  d += ";";
  d.push_back('\0');
  return d;
}

// Writes `seq` into the datagram's 9-digit sequence field.
void SetSeq(std::string& d, uint32_t seq) {
  for (int i = 13; i >= 5; --i) {
    d[static_cast<size_t>(i)] = static_cast<char>('0' + seq % 10);
    seq /= 10;
  }
}

void BM_ReceiveReliable1300(benchmark::State& state) {
  CMessageSock::ReliableAckMap().Clear();
  BenchOwner owner;
  BenchHandler handler(&owner);
  uint16_t port = 0;
  CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
  Peer peer;
  std::string d = Datagram('R', 1300);
  uint32_t seq = 1;
  for (auto _ : state) {
    SetSeq(d, seq);  // every message new, as a busy peer sends them
    seq = seq >= 999999998 ? 0 : seq + 1;
    peer.SendTo(port, d);
    CMessageSock::OnUDPReadable(0, &sock);
    if ((seq & 63) == 0) peer.Drain();
  }
  if (handler.bytes != static_cast<size_t>(state.iterations()) * 1283u) state.SkipWithError("not every message was delivered");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1300);
  CMessageSock::ReliableAckMap().Clear();
}
BENCHMARK(BM_ReceiveReliable1300);

void BM_ReceiveDataPacket1250(benchmark::State& state) {
  BenchOwner owner;
  BenchHandler handler(&owner);
  uint16_t port = 0;
  CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
  Peer peer;
  std::string d = Datagram('D', 1250);
  for (auto _ : state) {
    peer.SendTo(port, d);
    CMessageSock::OnUDPReadable(0, &sock);
  }
  if (owner.bytes != static_cast<size_t>(state.iterations()) * 1233u) state.SkipWithError("not every packet was handed over");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1250);
}
BENCHMARK(BM_ReceiveDataPacket1250);

// SendMessage of a 200-byte text as a reliable message (framing, queueing,
// the copy kept for retransmission and the send), plus the acknowledgement
// that frees the queue again so that every message goes out at once.
void BM_SendReliable200(benchmark::State& state) {
  BenchOwner owner;
  BenchHandler handler(&owner);
  uint16_t port = 0;
  CMessageSock sock(port, nullptr, &handler, nullptr, nullptr);
  Peer peer;
  ACE_INET_Addr dest(peer.port(), static_cast<ACE_UINT32>(INADDR_LOOPBACK));
  std::string text(199, 't');
  text += ";";
  int64_t n = 0;
  for (auto _ : state) {
    CBiDirectionString msg(2000);
    msg.push_end(text.data(), static_cast<int>(text.size()));
    int seq = sock.SendMessage(&msg, 'R', "127.0.0.1", peer.port(), 0, 30, nullptr);
    if (seq < 0 || sock.receivedAck(dest, 0, static_cast<uint32_t>(seq)) != 1) {
      state.SkipWithError("send failed");
      break;
    }
    if ((++n & 63) == 0) peer.Drain();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendReliable200);

}  // namespace

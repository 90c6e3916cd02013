// Shared set-up of the message-socket tests: real sockets on 127.0.0.1 in one
// process, driven by the test. Time stands still (manual clock) and moves only
// when the test advances it; received datagrams are dispatched by polling the
// event handler.
#ifndef MESHWAVE_TESTS_MESSAGESOCKFIXTURE_H
#define MESHWAVE_TESTS_MESSAGESOCKFIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "EventHandler.h"
#include "MessageHandler.h"
#include "TestSupport.h"

namespace mstest {

inline uint32_t InetAddr(const char* text) { return inet_addr(text); }

// Records what the socket hands over.
class RecordingOwner : public IMessageSockOwner {
 public:
  ~RecordingOwner() override {}
  void GetVirtualSubnet(uint32_t* ip, uint32_t* netmask) override {
    *ip = ip_;
    *netmask = mask_;
  }
  void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr& from) override {
    packets.emplace_back(reinterpret_cast<const char*>(packet->getData()), packet->getDataLen());
    packetSources.push_back(from);
    packet->Release();
  }
  void SetSubnet(const char* ip, const char* mask) {
    ip_ = InetAddr(ip);
    mask_ = InetAddr(mask);
  }
  std::vector<std::string> packets;
  std::vector<ACE_INET_Addr> packetSources;

 private:
  uint32_t ip_ = 0;
  uint32_t mask_ = 0;
};

class RecordingHandler : public MessageHandler {
 public:
  explicit RecordingHandler(IMessageSockOwner* owner) : MessageHandler(owner) {}
  int handle(char* text, int len) override {
    texts.emplace_back(text, static_cast<size_t>(len));
    if (onHandle) onHandle(text, len);
    return 0;
  }
  void onAck(const ACE_INET_Addr& from, uint32_t seq) override { acks.push_back(seq); }
  std::vector<std::string> texts;  // each with its final NUL
  std::vector<uint32_t> acks;
  std::function<void(char*, int)> onHandle;
};

// A plain UDP socket on a loopback address (127.0.0.1 unless another is
// given) and a free port (or the one given): sends raw datagrams and sees
// exactly what the message socket sends to it.
class RawSocket {
 public:
  explicit RawSocket(const char* ip = "127.0.0.1", uint16_t port = 0) : ip_(ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ip() const { return ip_; }
  void SendTo(uint16_t port, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (n != static_cast<ssize_t>(bytes.size())) ADD_FAILURE() << "raw send failed";
  }
  // Every datagram waiting, in arrival order.
  std::vector<std::string> Drain() const {
    std::vector<std::string> out;
    char buf[70000];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string ip_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Datagram builders and readers.
inline std::string Frame(uint32_t seq, char type, const std::string& body) {
  char head[32];
  std::snprintf(head, sizeof(head), "STUN;%.9u;%c;", seq, type);
  return std::string(head) + body + std::string(1, '\0');
}
inline std::string Ack(uint32_t seq) { return Frame(seq, 'A', ""); }
// One slice: the text share, then ';' and NUL (as a sender frames it).
inline std::string Slice(uint32_t seq, unsigned index, unsigned count, const std::string& share) {
  return Frame(seq, 'S', std::to_string(index) + ";" + std::to_string(count) + ";" + share + ";");
}
inline uint32_t SeqOf(const std::string& datagram) {
  return static_cast<uint32_t>(std::stoul(datagram.substr(5, 9)));
}
inline char TypeOf(const std::string& datagram) { return datagram.size() > 15 ? datagram[15] : 0; }
inline std::string Text(const std::string& s) { return s + std::string(1, '\0'); }

// A message text of `len` bytes (no NUL), in a buffer like the builder's.
inline std::unique_ptr<CBiDirectionString> MakeText(int len, char fill = 'x') {
  int cap = len + 32 < 2000 ? 2000 : len + 32;
  auto buf = std::make_unique<CBiDirectionString>(cap);
  std::string s;
  for (int i = 0; i < len; ++i) s.push_back(static_cast<char>(fill + (i % 23)));
  if (len) s.back() = ';';
  buf->push_end(s.data(), len);
  return buf;
}
inline std::string DataOf(const CBiDirectionBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getDataLen()));
}

// One message socket with its event handler, message handler and owner.
struct Node {
  Node(std::mutex& m) : mutex(m), handler(&owner) {
    uint16_t port = 0;
    sock = std::make_unique<CMessageSock>(port, &events, &handler, &Node::OnFailure, this);
  }
  static void OnFailure(void* user, const ACE_INET_Addr& dest) {
    Node* self = static_cast<Node*>(user);
    self->failures.push_back(dest);
    if (self->onFailure) self->onFailure(dest);
  }
  uint16_t port() const { return sock->GetPort(); }
  bool Readable() const {
    pollfd p{sock->GetHandle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
  }
  int Send(const std::string& text, char type, uint16_t port, const char* ip = "127.0.0.1") {
    auto buf = MakeText(0);
    buf->push_end(text.data(), static_cast<int>(text.size()));
    return sock->SendMessage(buf.get(), type, ip, port, 0, 30, nullptr);
  }

  std::mutex& mutex;
  RecordingOwner owner;
  RecordingHandler handler;
  PollEventHandler events;
  std::unique_ptr<CMessageSock> sock;
  std::vector<ACE_INET_Addr> failures;
  std::function<void(const ACE_INET_Addr&)> onFailure;
};

class MessageSockTest : public ::testing::Test {
 protected:
  void SetUp() override { CMessageSock::ReliableAckMap().Clear(); }
  void TearDown() override { CMessageSock::ReliableAckMap().Clear(); }

  // Dispatches datagrams through the event handlers until none is waiting.
  void Pump() {
    for (int round = 0; round < 10000; ++round) {
      bool any = false;
      for (Node* n : {&a, &b}) {
        if (n->sock->GetHandle() != ACE_INVALID_HANDLE && n->Readable()) {
          n->events.handleEvents(mutex, 0);
          any = true;
        }
      }
      if (!any) return;
    }
    ADD_FAILURE() << "datagrams kept arriving";
  }
  // One event-loop retransmission step after `ms` milliseconds.
  int Retransmit(int64_t ms) {
    clock.advanceMs(ms);
    return a.sock->ReTransmitReliableMsg();
  }
  const CReliableMsgQueue* QueueTo(const RawSocket& raw) { return a.sock->FindQueue("127.0.0.1", raw.port()); }

  testsupport::ManualClock clock;
  std::mutex mutex;
  Node a{mutex};
  Node b{mutex};
  RawSocket raw;
};

}  // namespace mstest

#endif

// Feeds arbitrary datagrams from arbitrary senders through the message
// socket's receive path: validation, acknowledgement, duplicate filter,
// reassembly and delivery, with the periodic passes and clock moves in
// between.
//
// Input: a sequence of records
//   [control: 1 byte][sender: 1 byte][length: 2 bytes, little-endian][datagram]
// control bits 0-4: advance the clock by that many times 700 ms;
//             bit 5: run the retransmission pass (and the stale-slice step);
//             bit 6: send a reliable message first (so acknowledgements find a queue);
//             bit 7: run the data-packet pass.
// sender: its low 4 bits pick one of 16 loopback addresses 127.0.0.1..16;
// every sender uses the port of a local sink socket, so the acknowledgements
// the socket sends stay on this host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CBiDirectionString.h"
#include "CMessageSock.h"
#include "Clock.h"
#include "EventHandler.h"
#include "MessageHandler.h"

namespace {

volatile unsigned g_sink;  // keeps the reads of delivered bytes

void Touch(const char* p, int len) {
  unsigned s = 0;
  for (int i = 0; i < len; ++i) s += static_cast<unsigned char>(p[i]);
  g_sink = g_sink + s;
}

class FuzzOwner : public IMessageSockOwner {
 public:
  ~FuzzOwner() override {}
  void GetVirtualSubnet(uint32_t* ip, uint32_t* mask) override {
    *ip = inet_addr("10.9.0.1");
    *mask = inet_addr("255.255.0.0");
  }
  void RecvData(CBiDirectionBuffer* packet, const ACE_INET_Addr&) override {
    Touch(reinterpret_cast<const char*>(packet->getData()), packet->getDataLen());
    packet->Release();
  }
};

class FuzzHandler : public MessageHandler {
 public:
  explicit FuzzHandler(IMessageSockOwner* owner) : MessageHandler(owner) {}
  int handle(char* text, int len) override {
    // Every text handed over ends with its NUL.
    if (!text || len < 1 || text[len - 1] != '\0') __builtin_trap();
    Touch(text, len);
    return 0;
  }
};

struct Sink {
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  void Drain() const {
    char buf[4096];
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
    }
  }
  int fd = -1;
  uint16_t port = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sink sink;
  Clock::SetManual(1700000000LL * 1000000);
  CMessageSock::ReliableAckMap().Clear();

  FuzzOwner owner;
  FuzzHandler handler(&owner);
  PollEventHandler events;
  uint16_t port = 0;
  CMessageSock* sock = new CMessageSock(port, &events, &handler, nullptr, nullptr);

  size_t pos = 0;
  int records = 0;
  while (pos + 4 <= size && records < 256) {
    ++records;
    uint8_t control = data[pos];
    uint8_t sender = data[pos + 1];
    size_t len = static_cast<size_t>(data[pos + 2]) | (static_cast<size_t>(data[pos + 3]) << 8);
    pos += 4;
    if (len > size - pos) len = size - pos;

    Clock::AdvanceMs(static_cast<int64_t>(control & 0x1f) * 700);
    if (control & 0x40) {
      CBiDirectionString msg(2000);
      msg.push_end("Hello;fuzz;");
      sock->SendMessage(&msg, 'R', "127.0.0.1", sink.port, 0, 30, nullptr);
    }

    // What recv would hand over: at most 2000 bytes at the buffer's base.
    CBiDirectionString* rx = new CBiDirectionString(CMessageSock::kMaxDatagram);
    int n = static_cast<int>(len < static_cast<size_t>(CMessageSock::kMaxDatagram) ? len : CMessageSock::kMaxDatagram);
    if (n > 0) std::memcpy(rx->getBuffer(), data + pos, static_cast<size_t>(n));
    pos += len;
    ACE_INET_Addr from(sink.port, static_cast<ACE_UINT32>(0x7f000001u + (sender & 0x0f)));
    if (n > 0) {
      sock->ProcessDatagram(rx, n, from);
    } else {
      rx->Release();
    }

    if (control & 0x20) sock->ReTransmitReliableMsg();
    if (control & 0x80) sock->ReTransDataPacket();

    // Hard limits hold after every datagram.
    if (sock->PartialMessageCount() > static_cast<size_t>(CMessageSock::kMaxPartialTotal) ||
        sock->PartialMessageBytes() > CMessageSock::kMaxPartialBytes ||
        CMessageSock::ReliableAckMap().Size() > CMessageSock::kDuplicateFilterMaxKeys ||
        sock->RecentReliableCount() > CMessageSock::kRecentReliableMax ||
        CMessageSock::ReliableAckMap().StoredKeys() > 2 * CMessageSock::kDuplicateFilterMaxKeys ||
        sock->QueueCount() > CMessageSock::kMaxDestinations ||
        sock->QueuedMessageCount() > CMessageSock::kMaxQueuedTotal)
      __builtin_trap();
  }
  delete sock;
  sink.Drain();
  Clock::SetSystem();
  return 0;
}

// The TAP device handler on real TAP devices: how vexNet is configured, the
// frames written to it, the frames the kernel sends out of it, re-creation
// with a new address, the client's login hooks and the nicerror path.
//
// Every test program runs in a network namespace of its own with only
// loopback, so vexNet, its subnet and every frame below exist only inside
// this process's namespace and vanish with it. Frames are watched from the
// kernel's side with a packet socket bound to vexNet; frames the kernel sends
// out are watched through the handler's frame entry with a recorder, driven
// by a real poll event handler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CBiDirectionString.h"
#include "CStunClient.h"
#include "CTapEventHandler.h"
#include "ClientTestSupport.h"
#include "EventHandler.h"
#include "InterfaceState.h"
#include "TAP_Interface.h"
#include "TapFrameDump.h"
#include "TestSupport.h"
#include "VXLOGManager.h"

namespace {

typedef std::vector<uint8_t> Bytes;
using taptest::InterfaceState;
using taptest::ReadInterface;

// How long a frame may take on an idle machine (scaled by the time factor).
constexpr int kPatienceMs = 10000;

// ---- Frames ----

Bytes Mac(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {0, 0, a, b, c, d}; }
const Bytes kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void Append(Bytes* out, const Bytes& bytes) { out->insert(out->end(), bytes.begin(), bytes.end()); }

// An ARP request (or reply) of 42 bytes.
Bytes ArpFrame(uint16_t opcode, const Bytes& dstMac, const Bytes& srcMac, const Bytes& senderIp,
               const Bytes& targetIp) {
  Bytes f;
  Append(&f, dstMac);
  Append(&f, srcMac);
  Append(&f, {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, static_cast<uint8_t>(opcode >> 8),
              static_cast<uint8_t>(opcode)});
  Append(&f, srcMac);
  Append(&f, senderIp);
  Append(&f, opcode == 1 ? Bytes(6, 0) : dstMac);
  Append(&f, targetIp);
  return f;
}

// A 60-byte IPv4/UDP frame; its payload bytes count up.
Bytes UdpFrame(const Bytes& dstMac, const Bytes& srcMac, const Bytes& srcIp, const Bytes& dstIp) {
  Bytes f;
  Append(&f, dstMac);
  Append(&f, srcMac);
  Append(&f, {0x08, 0x00, 0x45, 0x00, 0x00, 46, 0x12, 0x34, 0x00, 0x00, 64, 17, 0x00, 0x00});
  Append(&f, srcIp);
  Append(&f, dstIp);
  Append(&f, {0x30, 0x39, 0x00, 0x09, 0x00, 26, 0x00, 0x00});
  for (uint8_t i = 0; f.size() < 60; ++i) f.push_back(i);
  return f;
}

uint16_t InternetChecksum(const Bytes& b, size_t from, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) sum += static_cast<uint32_t>(b[from + i] << 8 | (i + 1 < n ? b[from + i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void PutU16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 ICMP echo request with `payloadLen` counting bytes, checksums set.
Bytes EchoRequestFrame(const Bytes& dstMac, const Bytes& srcMac, const Bytes& srcIp, const Bytes& dstIp,
                       size_t payloadLen) {
  const size_t ipLen = 20 + 8 + payloadLen;
  Bytes f;
  Append(&f, dstMac);
  Append(&f, srcMac);
  Append(&f, {0x08, 0x00, 0x45, 0x00, static_cast<uint8_t>(ipLen >> 8), static_cast<uint8_t>(ipLen), 0x00, 0x01,
              0x00, 0x00, 64, 1, 0x00, 0x00});
  Append(&f, srcIp);
  Append(&f, dstIp);
  Append(&f, {8, 0, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01});
  for (size_t i = 0; i < payloadLen; ++i) f.push_back(static_cast<uint8_t>(i));
  PutU16(&f, 24, InternetChecksum(f, 14, 20));
  PutU16(&f, 36, InternetChecksum(f, 34, 8 + payloadLen));
  return f;
}

CBiDirectionBuffer* BufferOf(const Bytes& frame) {
  return new CBiDirectionBuffer(frame.data(), static_cast<int>(frame.size()));
}

Bytes Slice(const Bytes& b, size_t from, size_t n) {
  return from + n <= b.size() ? Bytes(b.begin() + from, b.begin() + from + n) : Bytes();
}

// ---- The kernel's side of vexNet: a packet socket ----

class PacketSocket {
 public:
  PacketSocket() {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll sll;
    std::memset(&sll, 0, sizeof(sll));
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(TAP_Interface::kInterfaceName));
    bound_ = fd_ >= 0 && sll.sll_ifindex != 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) == 0;
  }
  ~PacketSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The next frame that entered vexNet from the device (frames the kernel
  // sends out are skipped); empty when none came in time.
  Bytes NextIncoming() {
    const auto deadline = testsupport::DeadlineAfterMs(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_ll from;
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0 && from.sll_pkttype != PACKET_OUTGOING) return Bytes(buf, buf + n);
    }
    return Bytes();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// ---- The frame entry's stand-in ----

struct FrameRecorder {
  struct Seen {
    Bytes frame;
    bool prependFits = false;  // the data path's 511 bytes of headers fit in front
  };
  std::vector<Seen> frames;

  static void Entry(void* target, CBiDirectionBuffer* frame) {
    Seen seen;
    seen.frame.assign(frame->getData(), frame->getData() + frame->getDataLen());
    const int len = frame->getDataLen();
    const std::string headers(CBiDirectionBuffer::kHeadRoom, 'h');
    frame->push_begin(headers.data(), static_cast<int>(headers.size()));
    seen.prependFits = frame->getDataLen() == len + CBiDirectionBuffer::kHeadRoom;
    static_cast<FrameRecorder*>(target)->frames.push_back(seen);
  }

  // The first recorded ICMP echo reply, or null.
  const Seen* FindEchoReply() const {
    for (const Seen& s : frames)
      if (s.frame.size() >= 42 && s.frame[12] == 0x08 && s.frame[13] == 0x00 && s.frame[23] == 1 &&
          s.frame[34] == 0)
        return &s;
    return nullptr;
  }

  // The first recorded ARP frame with this opcode, or null.
  const Seen* FindArp(uint16_t opcode) const {
    for (const Seen& s : frames)
      if (s.frame.size() >= 22 && s.frame[12] == 0x08 && s.frame[13] == 0x06 && s.frame[20] == 0 &&
          s.frame[21] == opcode)
        return &s;
    return nullptr;
  }
};

// Lowers a category's level for the life of the object.
class TraceLevel {
 public:
  explicit TraceLevel(uint8_t category) : category_(category) { GetLogManager()->SetLevel(category_, TRACE); }
  ~TraceLevel() { GetLogManager()->SetLevel(category_, VXLog::kDefaultLevel); }

 private:
  uint8_t category_;
};

uint8_t TapCategory() {
  static LogCategory category("TapEventH");
  return category.Get();
}

const char kNicMessage[] = "Can not open virtual NIC card!\n";

class TapHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PRIVATE_NETWORK();
    const int offset = testsupport::FreeUdpPort() - 19800;
    ASSERT_GE(offset, 0);
    const std::string conf = dir_.write("client.conf", "LocalPortOffset=" + std::to_string(offset) +
                                                           "\ngroupname=grp\nusername=usr\n");
    // A client in normal mode: only a successful login opens the device, and
    // no server answers in this namespace.
    client_ = std::make_unique<CStunClient>(conf.c_str());
    ASSERT_TRUE(testsupport::WaitForIndexQuery(*client_));
    SetClientAddress("10.1.2.3", "255.255.255.0");
  }

  void TearDown() override {
    second_.reset();
    handler_.reset();
    client_.reset();
  }

  void SetClientAddress(const char* ip, const char* mask) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->m_IPMaskPair.Assign(IPMaskPair(ip, mask));
  }

  // A handler on the test's own event handler, so that its registrations
  // can be counted apart from the client's socket.
  std::unique_ptr<CTapEventHandler> MakeHandler(EventHandler* events) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return std::make_unique<CTapEventHandler>(events, client_.get());
  }

  void Write(CTapEventHandler* handler, CBiDirectionBuffer* frame) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    handler->WriteToTap(frame);
  }

  // Runs the event handler, as the loop does, until `done` or time runs out.
  bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = testsupport::DeadlineAfterMs(kPatienceMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      events_.handleEvents(client_->m_Mutex, 100);
    }
    return true;
  }

  int Registrations() const { return events_.getCount(); }

  // Whether a wait on the event handler's table would return at once.
  bool TableReportsAnything() const {
    std::vector<pollfd> table;
    for (int i = 0; i < events_.getCount(); ++i) table.push_back({events_.getEntry(i).fd, events_.getEntry(i).events, 0});
    return !table.empty() && ::poll(table.data(), table.size(), 0) > 0;
  }

  ClientStatus Status() {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    return client_->m_iStatus;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<CStunClient> client_;
  PollEventHandler events_;
  std::unique_ptr<CTapEventHandler> handler_;
  std::unique_ptr<CTapEventHandler> second_;
};

TEST_F(TapHandlerTest, InterfaceTakesItsSettingsFromTheVirtualAddress) {
  struct Case {
    const char* ip;
    const char* mask;
    Bytes mac;
  };
  const Case cases[] = {
      {"10.1.2.3", "255.255.255.0", Mac(0x0a, 0x01, 0x02, 0x03)},
      {"172.31.254.9", "255.255.0.0", Mac(0xac, 0x1f, 0xfe, 0x09)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    SetClientAddress(c.ip, c.mask);
    handler_ = MakeHandler(&events_);
    ASSERT_NE(handler_->GetTapInterface(), nullptr);
    EXPECT_TRUE(handler_->GetTapInterface()->IsOpen());
    EXPECT_EQ(handler_->GetNicError(), 0);

    const InterfaceState state = ReadInterface();
    ASSERT_TRUE(state.exists);
    EXPECT_EQ(state.flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    EXPECT_EQ(state.mtu, 1200);
    EXPECT_EQ(state.hwFamily, ARPHRD_ETHER);
    EXPECT_EQ(state.hwAddress, c.mac);
    EXPECT_EQ(state.address, c.ip);
    EXPECT_EQ(state.netmask, c.mask);

    // Watched for reading, exactly once.
    ASSERT_EQ(Registrations(), 1);
    const HandlerRecord* record = events_.findRecord(handler_->GetTapInterface()->GetTapFd());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_flags, EVENT_READ);
    EXPECT_EQ(record->m_arg, handler_.get());

    // Deleting the handler unregisters the descriptor and removes vexNet.
    handler_.reset();
    EXPECT_EQ(Registrations(), 0);
    EXPECT_FALSE(ReadInterface().exists);
  }
}

TEST_F(TapHandlerTest, WrittenFramesReachTheInterfaceWhole) {
  handler_ = MakeHandler(&events_);
  PacketSocket wire;
  ASSERT_TRUE(wire.bound());
  // Addressed to another member, so the kernel only sees them pass. A frame
  // that lost or doubled its prefix would arrive shifted by four bytes.
  const Bytes other = Mac(0x0a, 0x01, 0x02, 0x09);
  const Bytes sender = Mac(0x0a, 0x01, 0x02, 0x07);
  const Bytes frames[] = {
      UdpFrame(other, sender, {10, 1, 2, 7}, {10, 1, 2, 9}),
      ArpFrame(2, other, sender, {10, 1, 2, 7}, {10, 1, 2, 9}),
  };
  for (const Bytes& frame : frames) {
    Write(handler_.get(), BufferOf(frame));
    EXPECT_EQ(wire.NextIncoming(), frame);
  }
}

TEST_F(TapHandlerTest, UnwritableFramesAreFreedAndNotWritten) {
  handler_ = MakeHandler(&events_);
  PacketSocket wire;
  ASSERT_TRUE(wire.bound());
  testsupport::LogCapture log;

  // Without a block, fresh and empty, and one whose head room is used up.
  Write(handler_.get(), nullptr);
  Write(handler_.get(), new CBiDirectionBuffer(0));
  Write(handler_.get(), new CBiDirectionBuffer(2000));
  CBiDirectionBuffer* noRoom = BufferOf(UdpFrame(kBroadcastMac, Mac(10, 1, 2, 7), {10, 1, 2, 7}, {10, 1, 2, 9}));
  noRoom->push_begin_index(-(CBiDirectionBuffer::kHeadRoom - 1));
  Write(handler_.get(), noRoom);
  EXPECT_EQ(log.Count("Write data to TAP device error\n"), 1);

  // The next frame on the wire is the marker written after them.
  const Bytes marker = ArpFrame(2, Mac(10, 1, 2, 9), Mac(10, 1, 2, 7), {10, 1, 2, 7}, {10, 1, 2, 9});
  Write(handler_.get(), BufferOf(marker));
  EXPECT_EQ(wire.NextIncoming(), marker);
}

TEST_F(TapHandlerTest, FramesTheKernelSendsReachTheFrameEntryWithoutThePrefix) {
  handler_ = MakeHandler(&events_);
  FrameRecorder recorder;
  handler_->SetFrameEntry(&FrameRecorder::Entry, &recorder);

  // A datagram for another address of the subnet makes the kernel ask for
  // its MAC out of vexNet.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.1.2.7", &to.sin_addr);
  const char payload[] = "x";
  EXPECT_EQ(::sendto(sock, payload, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
  ::close(sock);

  ASSERT_TRUE(PumpUntil([&] { return recorder.FindArp(1) != nullptr; }));
  const FrameRecorder::Seen& seen = *recorder.FindArp(1);
  // 46 bytes read: the 42-byte request, starting at its destination MAC.
  ASSERT_EQ(seen.frame.size(), 42u);
  EXPECT_EQ(Slice(seen.frame, 0, 6), kBroadcastMac);
  EXPECT_EQ(Slice(seen.frame, 6, 6), Mac(10, 1, 2, 3));
  EXPECT_EQ(Slice(seen.frame, 28, 4), Bytes({10, 1, 2, 3}));
  EXPECT_EQ(Slice(seen.frame, 38, 4), Bytes({10, 1, 2, 7}));
  EXPECT_TRUE(seen.prependFits);
}

TEST_F(TapHandlerTest, TheKernelsAnswersComeBackFrameByFrame) {
  handler_ = MakeHandler(&events_);
  FrameRecorder recorder;
  handler_->SetFrameEntry(&FrameRecorder::Entry, &recorder);

  // A member asks for the host's MAC (the kernel answers and learns the
  // member's), then pings it: two answers of different lengths, each read
  // into the same receive buffer.
  const Bytes member = Mac(10, 1, 2, 7);
  const Bytes host = Mac(10, 1, 2, 3);
  const Bytes request = EchoRequestFrame(host, member, {10, 1, 2, 7}, {10, 1, 2, 3}, 100);
  Write(handler_.get(), BufferOf(ArpFrame(1, kBroadcastMac, member, {10, 1, 2, 7}, {10, 1, 2, 3})));
  Write(handler_.get(), BufferOf(request));

  ASSERT_TRUE(PumpUntil([&] { return recorder.FindArp(2) != nullptr && recorder.FindEchoReply() != nullptr; }));
  const Bytes& reply = recorder.FindArp(2)->frame;
  ASSERT_EQ(reply.size(), 42u);
  EXPECT_EQ(Slice(reply, 0, 6), member);
  EXPECT_EQ(Slice(reply, 6, 6), host);
  EXPECT_EQ(Slice(reply, 28, 4), Bytes({10, 1, 2, 3}));
  EXPECT_EQ(Slice(reply, 38, 4), Bytes({10, 1, 2, 7}));

  const Bytes& echo = recorder.FindEchoReply()->frame;
  ASSERT_EQ(echo.size(), request.size());
  EXPECT_EQ(Slice(echo, 0, 6), member);
  EXPECT_EQ(Slice(echo, 6, 6), host);
  EXPECT_EQ(Slice(echo, 26, 4), Bytes({10, 1, 2, 3}));
  EXPECT_EQ(Slice(echo, 30, 4), Bytes({10, 1, 2, 7}));
  EXPECT_EQ(Slice(echo, 42, 100), Slice(request, 42, 100));
}

TEST_F(TapHandlerTest, ReInitialisationMakesTheInterfaceAnewWithTheNewAddress) {
  handler_ = MakeHandler(&events_);
  const InterfaceState before = ReadInterface();
  ASSERT_TRUE(before.exists);

  SetClientAddress("10.9.8.7", "255.255.0.0");
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    handler_->ReInitTapInterface();
  }
  const InterfaceState after = ReadInterface();
  ASSERT_TRUE(after.exists);
  EXPECT_NE(after.index, before.index);
  EXPECT_EQ(after.address, "10.9.8.7");
  EXPECT_EQ(after.netmask, "255.255.0.0");
  EXPECT_EQ(after.hwAddress, Mac(10, 9, 8, 7));
  EXPECT_EQ(after.mtu, 1200);
  ASSERT_EQ(Registrations(), 1);
  EXPECT_NE(events_.findRecord(handler_->GetTapInterface()->GetTapFd()), nullptr);

  // The new descriptor is the one read.
  FrameRecorder recorder;
  handler_->SetFrameEntry(&FrameRecorder::Entry, &recorder);
  Write(handler_.get(), BufferOf(ArpFrame(1, kBroadcastMac, Mac(10, 9, 0, 1), {10, 9, 0, 1}, {10, 9, 8, 7})));
  EXPECT_TRUE(PumpUntil([&] { return recorder.FindArp(2) != nullptr; }));
}

TEST_F(TapHandlerTest, LoginOpensTheDeviceAndANewAddressReopensIt) {
  auto login = [&](const char* ip, const char* mask) {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    client_->AuthResult("Success", IPMaskPair(ip, mask), "00", 30, "", "", "0", "2", "0");
  };
  login("10.4.0.2", "255.255.255.0");
  CTapEventHandler* first = client_->m_pTapHandler;
  ASSERT_NE(first, nullptr);
  const InterfaceState opened = ReadInterface();
  ASSERT_TRUE(opened.exists);
  EXPECT_EQ(opened.address, "10.4.0.2");
  EXPECT_NE(client_->m_pEventHandler->findRecord(first->GetTapInterface()->GetTapFd()), nullptr);

  // The same address again leaves the device alone.
  login("10.4.0.2", "255.255.255.0");
  EXPECT_EQ(client_->m_pTapHandler, first);
  EXPECT_EQ(ReadInterface().index, opened.index);

  // Another address makes the interface anew in the same handler.
  login("10.4.0.9", "255.255.0.0");
  EXPECT_EQ(client_->m_pTapHandler, first);
  const InterfaceState moved = ReadInterface();
  EXPECT_NE(moved.index, opened.index);
  EXPECT_EQ(moved.address, "10.4.0.9");
  EXPECT_EQ(moved.netmask, "255.255.0.0");

  // The client's end takes the device with it.
  client_.reset();
  EXPECT_FALSE(ReadInterface().exists);
}

TEST_F(TapHandlerTest, AnInterfaceNameInUseMovesTheClientToNicError) {
  handler_ = MakeHandler(&events_);
  const InterfaceState held = ReadInterface();
  ASSERT_TRUE(held.exists);
  ASSERT_NE(Status(), NICERROR_STATUS);

  TraceLevel trace(kMainCategory);
  testsupport::LogCapture log;
  ::testing::internal::CaptureStdout();
  second_ = MakeHandler(&events_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Can not open virtual NIC card!\n\n");

  EXPECT_EQ(log.Count("iocl error, return code=-1,errcode=16\n"), 1);
  int nicLines = 0;
  for (const testsupport::LoggedRecord& r : log.Records())
    if (r.text == kNicMessage && r.category == TapCategory() && r.level == ERROR) ++nicLines;
  EXPECT_EQ(nicLines, 1);
  EXPECT_EQ(Status(), NICERROR_STATUS);
  EXPECT_EQ(client_->GetStopFlag(), 1);
  EXPECT_EQ(second_->GetNicError(), 1);
  ASSERT_NE(second_->GetTapInterface(), nullptr);
  EXPECT_FALSE(second_->GetTapInterface()->IsOpen());
  EXPECT_EQ(Registrations(), 1);  // only the first handler's
  EXPECT_EQ(ReadInterface().index, held.index);

  // Nothing is written from then on, not even attempted.
  Write(second_.get(), BufferOf(ArpFrame(1, kBroadcastMac, Mac(10, 1, 2, 7), {10, 1, 2, 7}, {10, 1, 2, 3})));
  EXPECT_EQ(log.Count("Write data to TAP device error\n"), 0);

  // Its descriptor was closed when the open failed: closing again must not
  // close whatever took the number since.
  const int unrelated = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unrelated, 0);
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    second_->CloseTapInterface();
  }
  EXPECT_NE(::fcntl(unrelated, F_GETFD), -1);
  ::close(unrelated);
  EXPECT_TRUE(ReadInterface().exists);
}

// Deleting vexNet under the handler leaves its descriptor reporting an error
// for ever, so a wait on it would return at once, again and again. The
// handler opens the device again, once per kMinReopenIntervalMs of the
// project clock; a device that fails again sooner takes the nicerror path.
// Either way the wait that follows has nothing to report.
TEST_F(TapHandlerTest, DeletedInterfaceIsMadeAgainOrEndsInNicError) {
  const std::string ip = testsupport::SystemProgram("ip");
  if (ip.empty()) GTEST_SKIP() << "no ip program to delete the interface with";
  testsupport::ManualClock clock;
  handler_ = MakeHandler(&events_);
  struct Case {
    const char* name;
    int64_t sinceLastMs;  // project time since the previous failure
    bool reopened;
  };
  const Case cases[] = {
      {"first failure: opened again", 0, true},
      {"again after the interval: opened again", CTapEventHandler::kMinReopenIntervalMs, true},
      {"again sooner: nicerror", CTapEventHandler::kMinReopenIntervalMs - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advanceMs(c.sinceLastMs);
    const InterfaceState before = ReadInterface();
    ASSERT_TRUE(before.exists);
    ASSERT_EQ(testsupport::RunProcess({ip, "link", "del", TAP_Interface::kInterfaceName}).status, 0);

    ::testing::internal::CaptureStdout();
    events_.handleEvents(client_->m_Mutex, 1000);  // returns as soon as the failure shows
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(TableReportsAnything());

    const InterfaceState after = ReadInterface();
    if (c.reopened) {
      ASSERT_TRUE(after.exists);
      EXPECT_NE(after.index, before.index);
      EXPECT_EQ(after.address, "10.1.2.3");
      EXPECT_EQ(after.hwAddress, Mac(10, 1, 2, 3));
      ASSERT_EQ(Registrations(), 1);
      EXPECT_NE(events_.findRecord(handler_->GetTapInterface()->GetTapFd()), nullptr);
      EXPECT_NE(Status(), NICERROR_STATUS);
      EXPECT_EQ(client_->GetStopFlag(), 0);
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_FALSE(after.exists);
      EXPECT_EQ(Registrations(), 0);
      EXPECT_EQ(Status(), NICERROR_STATUS);
      EXPECT_EQ(client_->GetStopFlag(), 1);
      EXPECT_EQ(handler_->GetNicError(), 1);
      EXPECT_EQ(printed, "Can not open virtual NIC card!\n\n");
    }
  }
}

TEST_F(TapHandlerTest, WithoutAnEventHandlerOrAClientNoDeviceIsMade) {
  testsupport::LogCapture log;
  const ClientStatus status = Status();
  std::unique_ptr<CTapEventHandler> noEvents = MakeHandler(nullptr);
  std::unique_ptr<CTapEventHandler> noClient;
  {
    std::lock_guard<std::mutex> lock(client_->m_Mutex);
    noClient = std::make_unique<CTapEventHandler>(&events_, nullptr);
  }
  for (CTapEventHandler* h : {noEvents.get(), noClient.get()}) {
    EXPECT_EQ(h->GetTapInterface(), nullptr);
    EXPECT_EQ(h->GetNicError(), 0);
  }
  EXPECT_EQ(log.Count("In InitTapInterface,the pointer is null\n"), 2);
  EXPECT_FALSE(ReadInterface().exists);
  EXPECT_EQ(Registrations(), 0);
  EXPECT_EQ(Status(), status);
  EXPECT_EQ(client_->GetStopFlag(), 0);
}

// ---- The diagnostic dumps ----

// A heap copy of exactly the first `n` bytes, so that the address sanitizer
// catches a read past them.
std::unique_ptr<uint8_t[]> Exactly(const Bytes& bytes, size_t n) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
  std::memcpy(copy.get(), bytes.data(), n);
  return copy;
}

TEST(TapFrameDump, LinesStayWithinTheBytesGiven) {
  const Bytes request = ArpFrame(1, kBroadcastMac, Mac(10, 1, 2, 3), {10, 1, 2, 3}, {10, 1, 2, 7});
  const Bytes reply = ArpFrame(2, Mac(10, 1, 2, 3), Mac(10, 1, 2, 7), {10, 1, 2, 7}, {10, 1, 2, 3});
  const Bytes udp = UdpFrame(Mac(10, 1, 2, 7), Mac(10, 1, 2, 3), {10, 1, 2, 3}, {10, 1, 2, 7});
  Bytes counting;
  for (uint8_t i = 0; i < 18; ++i) counting.push_back(i);

  struct Case {
    const char* name;
    void (*dump)(const unsigned char*, int);
    const Bytes& bytes;
    size_t length;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ARP request", DumpEthernetFrame, request, 42,
       {"Ethernet frame 00:00:0a:01:02:03 -> ff:ff:ff:ff:ff:ff, 42 bytes\n", "ARP request: who has 10.1.2.7\n"}},
      {"ARP reply", DumpEthernetFrame, reply, 42,
       {"Ethernet frame 00:00:0a:01:02:07 -> 00:00:0a:01:02:03, 42 bytes\n",
        "ARP reply: 10.1.2.7 is at 00:00:0a:01:02:07\n"}},
      {"ARP cut short", DumpEthernetFrame, request, 41,
       {"Ethernet frame 00:00:0a:01:02:03 -> ff:ff:ff:ff:ff:ff, 41 bytes\n", "ARP packet too short: 41 bytes\n"}},
      {"UDP", DumpEthernetFrame, udp, 60,
       {"Ethernet frame 00:00:0a:01:02:03 -> 00:00:0a:01:02:07, 60 bytes\n",
        "IPv4 10.1.2.3 -> 10.1.2.7, protocol UDP\n"}},
      {"IPv4 cut short", DumpEthernetFrame, udp, 33,
       {"Ethernet frame 00:00:0a:01:02:03 -> 00:00:0a:01:02:07, 33 bytes\n", "IPv4 packet too short: 33 bytes\n"}},
      {"no Ethernet header", DumpEthernetFrame, udp, 13, {"Ethernet frame too short: 13 bytes\n"}},
      {"hex", DumpHexBytes, counting, 18, {"00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f\n", "10 11\n"}},
      {"hex of eight", DumpHexBytes, counting, 8, {"00 01 02 03 04 05 06 07\n"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<uint8_t[]> bytes = Exactly(c.bytes, c.length);
    testsupport::LogCapture log;
    {
      TraceLevel trace(TapCategory());
      c.dump(bytes.get(), static_cast<int>(c.length));
    }
    EXPECT_EQ(log.Texts(), c.lines);
    // At the default level nothing is logged.
    testsupport::LogCapture quiet;
    c.dump(bytes.get(), static_cast<int>(c.length));
    EXPECT_TRUE(quiet.Texts().empty());
  }
}

}  // namespace
